// Arbitrary bytes as one term's positions: reads at offsets chosen by the
// input either fill the buffer or fail, never read outside the bytes.
#include <cstddef>
#include <cstdint>

#include "fulltext/postings_serializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  if (size < 2) return 0;
  const size_t reads = data[0] % 8;
  auto bytes = OwnedBytes::from_vec(std::vector<uint8_t>(data + 1, data + size));
  auto r = PositionReader::open(bytes);
  if (!r.ok()) return 0;
  uint64_t offset = 0;
  for (size_t i = 0; i < reads; ++i) {
    std::vector<uint32_t> out(1 + (data[1 + (i % (size - 1))] % 300));
    if (!r->read(offset, out).ok()) return 0;
    offset = (offset * 7 + out.size()) % 1000;
  }
  return 0;
}
