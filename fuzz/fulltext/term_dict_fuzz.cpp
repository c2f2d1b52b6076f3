// Arbitrary bytes as a term dictionary: open, look up, stream with term infos.
#include <cstddef>
#include <cstdint>

#include "fulltext/term_dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  auto d = TermDictionary::open(FileSlice::from_vec(std::vector<uint8_t>(data, data + size)));
  if (!d.ok()) return 0;
  (void)d->get(std::span<const uint8_t>(data, size < 4 ? size : 4));
  auto s = d->stream();
  for (int i = 0; i < 512 && s.advance(); ++i) {
  }
  for (uint64_t o = 0; o < 300 && o < d->num_terms(); ++o) (void)d->term_info_from_ord(o);
  return 0;
}
