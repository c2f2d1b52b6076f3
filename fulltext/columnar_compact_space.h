// The compact space of 128-bit columns (IP addresses): large gaps between a
// column's distinct values are cut out and the remaining stretches numbered
// from compact value 1 (0 is reserved), so each row stores a small integer.
//
// Value area: VInt value count, codec byte 1, the compact values bit-packed
// at num_bits, then the trailer (u64 flags 0, VIntU128 min, max, count, u8
// num_bits, VInt stretch count, per stretch VIntU128 low - previous high and
// high - low) and the trailer's length as u32. Opening checks the trailer,
// the stretches and the packed length against the bytes. Readers are
// immutable and shared across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "fulltext/columnar_values.h"

namespace ombry::fulltext::columnar {

inline constexpr uint64_t BLANK_COST_BITS = 36;
inline constexpr u128 kU128Max = ~u128{0};

struct RangeMapping {
  u128 value_low = 0;
  u128 value_high = 0;
  uint32_t first_compact = 1;
  uint32_t last_compact() const {
    return first_compact + static_cast<uint32_t>(value_high - value_low);
  }
  bool operator==(const RangeMapping&) const = default;
};

struct CompactSpace {
  std::vector<RangeMapping> ranges;

  // The compact value of v, or (in `insert_pos`) the first stretch above v.
  std::optional<uint32_t> value_to_compact(u128 v, size_t* insert_pos = nullptr) const;
  // c at least 1.
  u128 compact_to_value(uint32_t c) const;
  uint32_t amplitude() const { return ranges.empty() ? 0 : ranges.back().last_compact(); }
  void serialize(std::vector<uint8_t>& out) const;
};

struct BlankRange {
  u128 low = 0;
  u128 high = 0;
  u128 size() const { return high - low + 1; }
};

// Turns the chosen blanks into numbered stretches.
CompactSpace compact_space_from_blanks(std::vector<BlankRange> blanks);

// `sorted_values`: the distinct values ascending; `value_count` counts
// repetitions. Fails when the values need more than 32 bits of compact space.
Result<CompactSpace, IoError> get_compact_space(const std::vector<u128>& sorted_values,
                                                uint32_t value_count, uint64_t blank_cost);

// Appends the whole value area of the values (walked twice).
Result<void, IoError> write_u128_value_area(const Iterable<u128>& values,
                                            std::vector<uint8_t>& out);

class CompactSpaceDecompressor final : public ColumnValues<u128> {
 public:
  // `rest`: the area after its value count and codec byte.
  static Result<std::shared_ptr<const CompactSpaceDecompressor>, IoError> open(OwnedBytes rest);

  uint32_t compact_at(uint32_t row) const {
    return static_cast<uint32_t>(unpacker_.get(row, data_.as_span()));
  }
  const CompactSpace& space() const { return space_; }
  u128 get_val(uint32_t row) const override { return space_.compact_to_value(compact_at(row)); }
  u128 min_value() const override { return min_value_; }
  u128 max_value() const override { return max_value_; }
  uint32_t num_vals() const override { return num_vals_; }
  void get_row_ids_for_value_range(u128 low, u128 high, uint32_t from, uint32_t to,
                                   std::vector<uint32_t>& out) const override;

 private:
  CompactSpaceDecompressor(OwnedBytes data, BitUnpacker u) : data_(std::move(data)), unpacker_(u) {}
  OwnedBytes data_;
  BitUnpacker unpacker_;
  CompactSpace space_;
  u128 min_value_ = 0;
  u128 max_value_ = 0;
  uint32_t num_vals_ = 0;
};

// Compact values as u64: they order like the 128-bit values.
class CompactSpaceU64Accessor final : public ColumnValues<uint64_t> {
 public:
  explicit CompactSpaceU64Accessor(std::shared_ptr<const CompactSpaceDecompressor> d)
      : d_(std::move(d)) {}
  uint64_t get_val(uint32_t row) const override { return d_->compact_at(row); }
  uint64_t min_value() const override;
  uint64_t max_value() const override;
  uint32_t num_vals() const override { return d_->num_vals(); }
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, uint32_t from, uint32_t to,
                                   std::vector<uint32_t>& out) const override;

 private:
  std::shared_ptr<const CompactSpaceDecompressor> d_;
};

// Both read the value count and the codec byte of a whole value area first.
Result<std::shared_ptr<const CompactSpaceDecompressor>, IoError> open_u128_values(
    const OwnedBytes& area);
Result<ColumnValuesPtr<uint64_t>, IoError> open_u128_as_compact_u64(const OwnedBytes& area);

}  // namespace ombry::fulltext::columnar
