// Arbitrary bytes as a ".del" file as the segment reader opens it: the footer
// check, then the live-document set; every input gives a set or an error.
#include <cstddef>
#include <cstdint>

#include "fulltext/bitset.h"
#include "fulltext/footer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  auto file = FileSlice::from_vec(std::vector<uint8_t>(data, data + size));
  auto footed = Footer::extract_footer(file);
  // Without a valid footer the body is tried as it is, as a damaged file could be.
  FileSlice body = footed.ok() ? footed->second : file;
  auto bytes = body.read_bytes();
  if (!bytes.ok()) return 0;
  auto set = ReadOnlyBitSet::open(*bytes);
  if (!set.ok()) return 0;
  uint32_t live = 0;
  auto it = set->iter();
  while (auto d = it.next()) {
    if (*d >= set->max_value()) __builtin_trap();
    ++live;
  }
  if (live != set->len()) __builtin_trap();
  return 0;
}
