#include "fulltext/columnar_compact_space.h"

#include <algorithm>
#include <queue>
#include <set>

namespace ombry::fulltext::columnar {
namespace {

uint32_t bit_width_u128(u128 v) {
  uint32_t n = 0;
  while (v != 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

IoError damaged_area() {
  return IoError::invalid_data("Compact space value area does not match its trailer");
}

}  // namespace

std::optional<uint32_t> CompactSpace::value_to_compact(u128 v, size_t* insert_pos) const {
  size_t lo = 0, hi = ranges.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const RangeMapping& r = ranges[mid];
    if (v < r.value_low) {
      hi = mid;
    } else if (v > r.value_high) {
      lo = mid + 1;
    } else {
      return r.first_compact + static_cast<uint32_t>(v - r.value_low);
    }
  }
  if (insert_pos != nullptr) *insert_pos = lo;
  return std::nullopt;
}

u128 CompactSpace::compact_to_value(uint32_t c) const {
  if (ranges.empty()) return 0;
  // The last stretch whose first compact value is <= c.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](uint32_t x, const RangeMapping& r) { return x < r.first_compact; });
  const RangeMapping& r = it == ranges.begin() ? ranges.front() : *(it - 1);
  return r.value_low + (c - std::min(c, r.first_compact));
}

void CompactSpace::serialize(std::vector<uint8_t>& out) const {
  VInt::serialize_into_vec(ranges.size(), out);
  u128 prev_high = 0;
  for (const RangeMapping& r : ranges) {
    VIntU128::serialize_into_vec(r.value_low - prev_high, out);
    VIntU128::serialize_into_vec(r.value_high - r.value_low, out);
    prev_high = r.value_high;
  }
}

CompactSpace compact_space_from_blanks(std::vector<BlankRange> blanks) {
  std::sort(blanks.begin(), blanks.end(),
            [](const BlankRange& a, const BlankRange& b) { return a.low < b.low; });
  std::vector<std::pair<u128, u128>> stretches;
  if (!blanks.empty()) {
    if (blanks.front().low != 0) stretches.emplace_back(0, blanks.front().low - 1);
    for (size_t i = 0; i + 1 < blanks.size(); ++i) {
      if (!(blanks[i].high < blanks[i + 1].low)) fatal("overlapping or adjacent ranges detected");
      stretches.emplace_back(blanks[i].high + 1, blanks[i + 1].low - 1);
    }
    if (blanks.back().high != kU128Max) stretches.emplace_back(blanks.back().high + 1, kU128Max);
  }
  if (stretches.empty()) stretches.emplace_back(0, 0);
  CompactSpace space;
  uint32_t next = 1;
  for (auto [lo, hi] : stretches) {
    space.ranges.push_back({lo, hi, next});
    next = next + static_cast<uint32_t>(hi - lo + 1);
  }
  return space;
}

Result<CompactSpace, IoError> get_compact_space(const std::vector<u128>& values,
                                                uint32_t value_count, uint64_t blank_cost) {
  if (values.empty()) return compact_space_from_blanks({});
  struct BySize {
    bool operator()(const BlankRange& a, const BlankRange& b) const { return a.size() < b.size(); }
  };
  std::priority_queue<BlankRange, std::vector<BlankRange>, BySize> heap;
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    const u128 a = values[i], b = values[i + 1];
    if (b - a >= 4) heap.push({a + 1, b - 1});
  }
  std::vector<BlankRange> builder;
  const u128 min = values.front(), max = values.back();
  if (min != 0) builder.push_back({0, min - 1});
  if (max != kU128Max) builder.push_back({max + 1, kU128Max});
  u128 amplitude = (max - min == kU128Max) ? kU128Max : (max - min) + 1;
  uint32_t bits = bit_width_u128(amplitude);
  std::vector<BlankRange> staged;
  u128 staged_sum = 0;
  while (!heap.empty()) {
    const BlankRange blank = heap.top();
    heap.pop();
    staged.push_back(blank);
    staged_sum += blank.size();
    const u128 new_amplitude = amplitude - staged_sum;
    const uint32_t new_bits = bit_width_u128(new_amplitude);
    if (new_bits == bits) continue;
    if (bits <= 32 && static_cast<uint64_t>(staged.size()) * blank_cost >=
                          static_cast<uint64_t>(bits - new_bits) * value_count) {
      continue;
    }
    builder.insert(builder.end(), staged.begin(), staged.end());
    staged.clear();
    staged_sum = 0;
    amplitude = new_amplitude;
    bits = new_bits;
  }
  if (bits > 32) {
    return err(IoError{IoErrorKind::InvalidInput,
                       "Column values need more than 32 bits of compact space"});
  }
  if (builder.empty() && !staged.empty()) builder.push_back(staged.front());
  return compact_space_from_blanks(std::move(builder));
}

Result<void, IoError> write_u128_value_area(const Iterable<u128>& values,
                                            std::vector<uint8_t>& out) {
  std::set<u128> distinct;
  uint32_t count = 0;
  values([&](u128 v) {
    distinct.insert(v);
    ++count;
  });
  const std::vector<u128> sorted(distinct.begin(), distinct.end());
  const u128 min_value = sorted.empty() ? 0 : sorted.front();
  const u128 max_value = sorted.empty() ? 0 : sorted.back();
  const CompactSpace space = TRY(get_compact_space(sorted, count, BLANK_COST_BITS));
  const uint32_t amplitude = space.amplitude();
  auto max_compact = space.value_to_compact(max_value);
  if (!max_compact) fatal("could not convert max value to compact space");
  if (*max_compact != amplitude) fatal("assertion `left == right` failed: compact amplitude");
  const uint8_t num_bits = static_cast<uint8_t>(32 - __builtin_clz(amplitude));
  VInt::serialize_into_vec(count, out);
  out.push_back(1);
  BitPacker packer;
  bool outside = false;
  values([&](u128 v) {
    auto c = space.value_to_compact(v);
    if (!c) {
      outside = true;
      return;
    }
    packer.write(*c, num_bits, out);
  });
  if (outside) {
    return err(IoError::invalid_data("Could not convert value to compact_space. This is a bug."));
  }
  packer.flush(out);
  const size_t trailer_start = out.size();
  append_u64_le(out, 0);
  VIntU128::serialize_into_vec(min_value, out);
  VIntU128::serialize_into_vec(max_value, out);
  VIntU128::serialize_into_vec(count, out);
  out.push_back(num_bits);
  space.serialize(out);
  append_u32_le(out, static_cast<uint32_t>(out.size() - trailer_start));
  return {};
}

Result<std::shared_ptr<const CompactSpaceDecompressor>, IoError> CompactSpaceDecompressor::open(
    OwnedBytes rest) {
  if (rest.len() < 4) return err(damaged_area());
  const uint32_t trailer_len = load_u32_le(rest.data() + rest.len() - 4);
  if (trailer_len > rest.len() - 4) return err(damaged_area());
  const size_t data_len = rest.len() - 4 - trailer_len;
  ByteReader r(rest.as_span().subspan(data_len, trailer_len));
  TRY(r.read_bytes(8));
  const u128 min_value = TRY(VIntU128::deserialize(r));
  const u128 max_value = TRY(VIntU128::deserialize(r));
  const uint32_t num_vals = static_cast<uint32_t>(TRY(VIntU128::deserialize(r)));
  const uint8_t num_bits = TRY(r.read_u8());
  // The writer never packs more than 32 bits: compact values are u32.
  if (num_bits > 32) return err(damaged_area());
  const uint64_t num_ranges = TRY(VInt::deserialize(r));
  CompactSpace space;
  u128 prev_high = 0;
  uint64_t next_compact = 1;
  for (uint64_t i = 0; i < num_ranges; ++i) {
    const u128 d_low = TRY(VIntU128::deserialize(r));
    const u128 d_high = TRY(VIntU128::deserialize(r));
    if (d_low > kU128Max - prev_high || (i > 0 && d_low == 0)) return err(damaged_area());
    const u128 low = prev_high + d_low;
    if (d_high > kU128Max - low) return err(damaged_area());
    const u128 high = low + d_high;
    if (d_high >= (u128{1} << 32) || next_compact + static_cast<uint64_t>(d_high) > UINT32_MAX) {
      return err(damaged_area());
    }
    space.ranges.push_back({low, high, static_cast<uint32_t>(next_compact)});
    next_compact += static_cast<uint64_t>(d_high) + 1;
    prev_high = high;
  }
  if (!space.value_to_compact(min_value) || !space.value_to_compact(max_value)) {
    return err(damaged_area());
  }
  if ((uint64_t{num_vals} * num_bits + 7) / 8 > data_len) return err(damaged_area());
  auto u = BitUnpacker::create(num_bits);
  if (!u.ok()) return err(damaged_area());
  std::shared_ptr<CompactSpaceDecompressor> d(
      new CompactSpaceDecompressor(rest.slice(0, data_len), *u));
  d->space_ = std::move(space);
  d->min_value_ = min_value;
  d->max_value_ = max_value;
  d->num_vals_ = num_vals;
  return std::shared_ptr<const CompactSpaceDecompressor>(std::move(d));
}

void CompactSpaceDecompressor::get_row_ids_for_value_range(u128 low, u128 high, uint32_t from,
                                                           uint32_t to,
                                                           std::vector<uint32_t>& out) const {
  if (low > high) return;
  if (to > num_vals_) to = num_vals_;
  size_t lo_pos = 0, hi_pos = 0;
  auto lo = space_.value_to_compact(low, &lo_pos);
  auto hi = space_.value_to_compact(high, &hi_pos);
  if (!lo && !hi && lo_pos == hi_pos) return;
  if (!lo) lo = space_.ranges[lo_pos].first_compact;
  if (!hi) hi = space_.ranges[hi_pos - 1].last_compact();
  out.clear();
  if (from >= to) return;
  if (!unpacker_.get_ids_for_value_range(*lo, *hi, from, to, data_.as_span(), out).ok())
    out.clear();
}

uint64_t CompactSpaceU64Accessor::min_value() const {
  return d_->space().value_to_compact(d_->min_value()).value_or(1);
}
uint64_t CompactSpaceU64Accessor::max_value() const {
  return d_->space().value_to_compact(d_->max_value()).value_or(1);
}

void CompactSpaceU64Accessor::get_row_ids_for_value_range(uint64_t low, uint64_t high,
                                                          uint32_t from, uint32_t to,
                                                          std::vector<uint32_t>& out) const {
  // Compact value 0 stands for nothing: a lower bound of 0 starts at 1, and
  // bounds above the u32 range are clamped rather than wrapped.
  if (high < low || high == 0) {
    out.clear();
    return;
  }
  const uint32_t lo = static_cast<uint32_t>(std::clamp<uint64_t>(low, 1, UINT32_MAX));
  const uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>(high, UINT32_MAX));
  const CompactSpace& s = d_->space();
  u128 hi_value = s.compact_to_value(hi);
  if (hi > s.amplitude()) hi_value = kU128Max;
  d_->get_row_ids_for_value_range(s.compact_to_value(lo), hi_value, from, to, out);
}

namespace {
Result<OwnedBytes, IoError> skip_area_header(const OwnedBytes& area) {
  ByteReader r(area.as_span());
  TRY(VInt::deserialize(r));
  const uint8_t codec = TRY(r.read_u8());
  if (codec != 1) {
    return err(IoError::invalid_data("Unknown compact space codec code " + std::to_string(codec)));
  }
  return area.slice_from(area.len() - r.remaining());
}
}  // namespace

Result<std::shared_ptr<const CompactSpaceDecompressor>, IoError> open_u128_values(
    const OwnedBytes& area) {
  return CompactSpaceDecompressor::open(TRY(skip_area_header(area)));
}

Result<ColumnValuesPtr<uint64_t>, IoError> open_u128_as_compact_u64(const OwnedBytes& area) {
  auto d = TRY(open_u128_values(area));
  return ColumnValuesPtr<uint64_t>(std::make_shared<CompactSpaceU64Accessor>(std::move(d)));
}

}  // namespace ombry::fulltext::columnar
