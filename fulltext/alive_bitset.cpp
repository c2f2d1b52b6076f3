#include "fulltext/alive_bitset.h"

#include <bit>
#include <vector>

#include "fulltext/vint.h"

namespace ombry::fulltext {
namespace {

// Serialized form with the bound max_doc: what ReadOnlyBitSet opens.
OwnedBytes bitset_bytes(uint32_t max_doc, const std::vector<uint64_t>& words) {
  std::vector<uint8_t> out;
  append_u32_le(out, max_doc);
  for (uint64_t w : words) append_u64_le(out, w);
  return OwnedBytes::from_vec(std::move(out));
}

}  // namespace

Result<AliveBitSet, TindrelError> AliveBitSet::open(OwnedBytes body, uint32_t max_doc,
                                                    std::string_view path) {
  auto bits = ReadOnlyBitSet::open(std::move(body));
  if (!bits.ok())
    return err(TindrelError(DataCorruption::in_file(std::string(path), bits.error().message)));
  const size_t need = (uint64_t{max_doc} + 63) / 64;
  if (bits->num_words() < need) {
    return err(TindrelError(DataCorruption::in_file(
        std::string(path), "deleted-documents bit set has " + std::to_string(bits->num_words()) +
                               " words; " + std::to_string(max_doc) + " documents need " +
                               std::to_string(need))));
  }
  // The stored bound only has to cover max_doc; docs are read by bit.
  if (bits->max_value() < max_doc) {
    return err(TindrelError(DataCorruption::in_file(
        std::string(path), "deleted-documents bit set bound " + std::to_string(bits->max_value()) +
                               " is below the " + std::to_string(max_doc) + " documents")));
  }
  uint32_t count = 0;
  for (size_t w = 0; w < bits->num_words(); ++w) {
    uint64_t word = bits->word(w);
    const uint64_t first = uint64_t{w} * 64;
    if (first + 64 > max_doc) {
      const uint64_t keep = first >= max_doc ? 0 : max_doc - first;
      const uint64_t mask = keep == 0 ? 0 : (keep == 64 ? ~uint64_t{0} : (uint64_t{1} << keep) - 1);
      if ((word & ~mask) != 0) {
        return err(TindrelError(DataCorruption::in_file(
            std::string(path), "deleted-documents bit set marks a document at or above " +
                                   std::to_string(max_doc) + " alive")));
      }
      word &= mask;
    }
    count += static_cast<uint32_t>(std::popcount(word));
  }
  return AliveBitSet(std::move(*bits), max_doc, count);
}

AliveBitSet AliveBitSet::all_alive(uint32_t max_doc) {
  std::vector<uint64_t> words((uint64_t{max_doc} + 63) / 64, ~uint64_t{0});
  if (max_doc % 64 != 0) words.back() = (uint64_t{1} << (max_doc % 64)) - 1;
  return AliveBitSet(*ReadOnlyBitSet::open(bitset_bytes(max_doc, words)), max_doc, max_doc);
}

Result<AliveBitSet, TindrelError> intersect_alive_bitsets(const AliveBitSet& a,
                                                          const AliveBitSet& b) {
  if (a.max_doc() != b.max_doc()) {
    return err(TindrelError::internal_error("alive bit sets over " + std::to_string(a.max_doc()) +
                                            " and " + std::to_string(b.max_doc()) +
                                            " documents cannot be intersected"));
  }
  const size_t n = (uint64_t{a.max_doc()} + 63) / 64;
  std::vector<uint64_t> words(n);
  uint32_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    words[i] = a.bitset().word(i) & b.bitset().word(i);
    count += static_cast<uint32_t>(std::popcount(words[i]));
  }
  return AliveBitSet(*ReadOnlyBitSet::open(bitset_bytes(a.max_doc(), words)), a.max_doc(), count);
}

}  // namespace ombry::fulltext
