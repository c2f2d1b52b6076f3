// Arbitrary bytes as a footed file: extraction and the format check give a
// value or an error, never a read outside the file.
#include <cstddef>
#include <cstdint>

#include "fulltext/footer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  auto file = FileSlice::from_vec(std::vector<uint8_t>(data, data + size));
  auto r = Footer::extract_footer(file);
  if (r.ok()) {
    (void)r->first.is_compatible();
    if (r->second.len() + 8 > size) __builtin_trap();
  }
  return 0;
}
