// Arbitrary bytes as a deleted-documents file: open, iterate, count, intersect.
#include <cstddef>
#include <cstdint>

#include "fulltext/bitset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  auto r = ReadOnlyBitSet::open(OwnedBytes::from_vec(std::vector<uint8_t>(data, data + size)));
  if (!r.ok()) return 0;
  uint32_t n = 0;
  auto it = r->iter();
  while (auto v = it.next()) {
    if (*v >= r->max_value() || !r->contains(*v)) __builtin_trap();
    ++n;
  }
  if (n != r->len()) __builtin_trap();
  (void)intersect_bitsets(*r, *r);
  return 0;
}
