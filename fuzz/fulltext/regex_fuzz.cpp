// Arbitrary bytes as a pattern (up to the first 0 byte) and keys (the rest):
// compiling either builds a bounded automaton or fails with an error, and
// matching reads only its tables.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fulltext/regex_automaton.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string_view pattern = all.substr(0, cut);
  const std::string_view keys = cut == std::string_view::npos ? "" : all.substr(cut + 1);
  auto re = Regex::with_size_limit(1 << 20, std::string(pattern));
  if (!re.ok()) return 0;
  size_t from = 0;
  while (from <= keys.size()) {
    const size_t to = std::min(keys.find('\n', from), keys.size());
    (void)(*re)->matches(keys.substr(from, to - from));
    from = to + 1;
  }
  return 0;
}
