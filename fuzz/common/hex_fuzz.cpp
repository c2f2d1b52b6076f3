// Decoding arbitrary text must never crash, and what decodes must encode
// back to the same digits in lower case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = ombry::hex::decode(text);
  if (bytes) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ombry::hex::encode(*bytes) != lower) std::abort();
  }
  return 0;
}
