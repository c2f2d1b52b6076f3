// Arbitrary bytes as a composite file body: open and every lookup stay inside.
#include <cstddef>
#include <cstdint>

#include "fulltext/composite_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  auto r = CompositeFile::open(FileSlice::from_vec(std::vector<uint8_t>(data, data + size)));
  if (!r.ok()) return 0;
  for (uint32_t f = 0; f < 8; ++f) {
    if (auto s = r->open_read(f)) {
      auto b = s->read_bytes();
      if (!b.ok() || b->len() > size) __builtin_trap();
    }
  }
  return 0;
}
