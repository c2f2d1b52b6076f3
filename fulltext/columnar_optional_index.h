// The optional index: the set of non-null rows among 0..num_rows-1, with rank
// and select. Rows are grouped in blocks of 65,536; a block holding 5,120 or
// more rows is a dense bit set (1,024 mini-blocks of a u64 and a u16 rank),
// a smaller one a sorted list of u16 in-block ids.
//
// Stored: VInt num_rows, the non-empty blocks' data, one u32 meta per
// non-empty block (block id | (count - 1) << 16), u16 count of metas. Opening
// checks block order and sizes against the bytes; the index is immutable and
// shared by many threads, each with select cursors of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/columnar_values.h"
#include "fulltext/error.h"

namespace ombry::fulltext::columnar {

inline constexpr uint32_t kOptionalBlockLen = 65536;
inline constexpr uint32_t kDenseBlockThreshold = 5120;
inline constexpr uint32_t kDenseBlockBytes = 10240;

class OptionalIndex {
 public:
  struct BlockMeta {
    bool dense = false;
    uint16_t sparse_count = 0;  // sparse blocks; 0 for an empty block
    uint32_t rows_before = 0;
    uint32_t offset = 0;
  };

  // An index over num_rows rows none of which is non-null.
  static OptionalIndex empty(uint32_t num_rows);

  uint32_t num_rows() const { return num_rows_; }
  uint32_t num_non_null_rows() const { return num_non_null_rows_; }
  bool contains(uint32_t row) const;
  uint32_t rank(uint32_t row) const;
  std::optional<uint32_t> rank_if_exists(uint32_t row) const;
  // A fresh cursor's select; ranks below num_non_null_rows().
  uint32_t select(uint32_t rank) const;

  class SelectCursor {
   public:
    // Ranks must not decrease from one call to the next.
    uint32_t select(uint32_t rank);

   private:
    friend class OptionalIndex;
    explicit SelectCursor(const OptionalIndex* idx) : idx_(idx) {}
    void load_block(uint32_t rank);
    const OptionalIndex* idx_;
    size_t block_ = 0;
    uint32_t block_first_rank_ = 0;
    uint64_t end_rank_ = 0;
    uint32_t mini_ = 0;
    bool loaded_ = false;
  };
  SelectCursor select_cursor() const { return SelectCursor(this); }
  void select_batch(std::span<uint32_t> ranks) const;
  // The non-null rows in increasing order.
  std::vector<uint32_t> non_null_rows() const;
  Iterable<uint32_t> iter_non_null_docs() const;

 private:
  friend Result<OptionalIndex, IoError> open_optional_index(const OwnedBytes& bytes);
  std::span<const uint8_t> block_data(const BlockMeta& m) const;
  uint32_t dense_total(const BlockMeta& m, uint16_t mini_rank, uint64_t below) const;
  OwnedBytes data_;
  std::shared_ptr<const std::vector<BlockMeta>> blocks_;
  uint32_t num_rows_ = 0;
  uint32_t num_non_null_rows_ = 0;
};

Result<OptionalIndex, IoError> open_optional_index(const OwnedBytes& bytes);

// Appends the stored form of the strictly increasing rows below num_rows.
void serialize_optional_index(const Iterable<uint32_t>& rows, uint32_t num_rows,
                              std::vector<uint8_t>& out);
// One block's data: sparse u16 ids under the threshold, else the dense form.
void serialize_optional_index_block(std::span<const uint16_t> ids, std::vector<uint8_t>& out);

}  // namespace ombry::fulltext::columnar
