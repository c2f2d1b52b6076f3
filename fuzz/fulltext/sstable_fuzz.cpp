// Arbitrary bytes as sorted-string tables of both value kinds: open, look up,
// map bounds to ordinals, and stream whole and bounded.
#include <cstddef>
#include <cstdint>

#include "fulltext/sstable.h"

namespace {

using namespace ombry::fulltext;

template <class T>
void run(const uint8_t* data, size_t size) {
  auto d =
      sstable::Dictionary<T>::open(FileSlice::from_vec(std::vector<uint8_t>(data, data + size)));
  if (!d.ok()) return;
  const std::span<const uint8_t> probe(data, size < 3 ? size : 3);
  (void)d->term_ord_or_next(probe);
  (void)d->term_ord_or_next({});
  (void)d->term_bounds_to_ord(Bound::excluded(probe), Bound::included(probe));
  if (auto s = d->stream(); s.ok()) {
    for (int i = 0; i < 4096 && s->advance(); ++i) (void)s->value();
  }
  auto b = d->stream_builder();
  b.ge(probe).limit(size % 7);
  if (auto s = b.into_stream(); s.ok()) {
    for (int i = 0; i < 512 && s->advance(); ++i) (void)s->value();
  }
  for (uint64_t o : {uint64_t{0}, uint64_t{1}, uint64_t{200}, UINT64_MAX}) {
    (void)d->index().block_of_ord(o);
    (void)d->index().block_addr(o);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run<sstable::VoidSSTable>(data, size);
  run<sstable::RangeSSTable>(data, size);
  return 0;
}
