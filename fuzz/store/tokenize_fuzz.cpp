// Arbitrary bytes through the text-index tokenizer: no crash; no empty
// token; the frequencies count every token once and sum to the total.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokens = ombry_store::tokenize(text);
  for (const auto& t : tokens) {
    if (t.empty()) std::abort();
  }
  const auto tf = ombry_store::token_freqs(text);
  std::uint64_t sum = 0;
  for (const auto& [token, n] : tf.freqs) {
    if (n <= 0) std::abort();
    sum += static_cast<std::uint64_t>(n);
  }
  if (sum != tf.total || tf.total != tokens.size()) std::abort();
  return 0;
}
