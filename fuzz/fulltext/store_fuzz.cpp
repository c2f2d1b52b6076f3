// Arbitrary bytes as a document store: open, checkpoints, block reads and raw
// iteration give values or errors; a declared block size is capped before
// allocating.
#include <cstddef>
#include <cstdint>

#include "fulltext/doc_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  auto r = StoreReader::open(FileSlice::from_vec(std::vector<uint8_t>(data, data + size)), 2);
  if (!r.ok()) return 0;
  (void)(*r)->block_checkpoints();
  auto it = (*r)->iter_raw();
  for (int i = 0; i < 256; ++i) {
    auto d = it.next();
    if (!d || !d->ok()) break;
  }
  return 0;
}
