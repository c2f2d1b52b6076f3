// Arbitrary bytes as an embed or rerank command's standard output: read as
// finite 32-bit floats or refused with a message naming where reading
// stopped.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto numbers = ombry_store::json_read::float_array(text);
  if (numbers.ok()) {
    for (float f : numbers.value()) {
      if (!std::isfinite(f)) std::abort();
    }
  } else if (numbers.error().find(" at line ") == std::string::npos) {
    std::abort();
  }
  auto value = ombry_store::json_read::value(text);
  if (!value.ok() && value.error().find(" at line ") == std::string::npos) std::abort();
  return 0;
}
