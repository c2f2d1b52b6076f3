// Arbitrary bytes as an FST image: open, look keys up and stream a bounded
// number of keys; damage ends a lookup or stream, never reads outside.
#include <cstddef>
#include <cstdint>

#include "fulltext/fst.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  auto f = Fst::open(OwnedBytes::from_vec(std::vector<uint8_t>(data, data + size)));
  if (!f.ok()) return 0;
  (void)f->get(std::span<const uint8_t>(data, size < 8 ? size : 8));
  (void)f->get("");
  (void)f->empty_final_output();
  auto s = f->stream(Bound::included(std::span<const uint8_t>(data, size < 2 ? size : 2)));
  for (int i = 0; i < 512 && s->next(); ++i) {
  }
  return 0;
}
