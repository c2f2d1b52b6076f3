#include "fulltext/columnar_values.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ombry::fulltext::columnar {
namespace {

IoError short_body() {
  return IoError::invalid_data("Column values are shorter than their rows need");
}

uint64_t ceil_bytes(uint64_t rows, uint32_t width) { return (rows * width + 7) / 8; }

// Values of an intact column always lie within its statistics; a damaged
// body could decode beyond them, and callers size lookups (term ordinals,
// value rows) by the statistics, so reads stay inside them.
uint64_t in_stats(const ColumnStats& s, uint64_t v) {
  return std::clamp(v, s.min_value, s.max_value);
}

// The ids of [from, to) whose value lies in [low, high], one read per row.
void scan_range(const ColumnValues<uint64_t>& c, uint64_t low, uint64_t high, uint32_t from,
                uint32_t to, std::vector<uint32_t>& out) {
  out.clear();
  if (to > c.num_vals()) to = c.num_vals();
  for (uint32_t r = from; r < to; ++r) {
    const uint64_t v = c.get_val(r);
    if (low <= v && v <= high) out.push_back(r);
  }
}

class BitpackedReader final : public ColumnValues<uint64_t> {
 public:
  BitpackedReader(OwnedBytes data, ColumnStats stats, BitUnpacker unpacker)
      : data_(std::move(data)), stats_(stats), unpacker_(unpacker) {}
  uint64_t get_val(uint32_t i) const override {
    return in_stats(stats_, stats_.min_value + stats_.gcd * unpacker_.get(i, data_.as_span()));
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, uint32_t from, uint32_t to,
                                   std::vector<uint32_t>& out) const override {
    out.clear();
    if (high < low || high < stats_.min_value) return;
    const uint64_t lo_off = low > stats_.min_value ? low - stats_.min_value : 0;
    const uint64_t hi_off = high - stats_.min_value;
    const uint64_t lo = lo_off / stats_.gcd + (lo_off % stats_.gcd != 0 ? 1 : 0);
    const uint64_t hi = hi_off / stats_.gcd;
    if (to > stats_.num_rows) to = stats_.num_rows;
    if (from >= to) return;
    if (!unpacker_.get_ids_for_value_range(lo, hi, from, to, data_.as_span(), out).ok()) {
      out.clear();
    }
  }

 private:
  OwnedBytes data_;
  ColumnStats stats_;
  BitUnpacker unpacker_;
};

class LinearReader final : public ColumnValues<uint64_t> {
 public:
  LinearReader(OwnedBytes data, ColumnStats stats, Line line, BitUnpacker unpacker)
      : data_(std::move(data)), stats_(stats), line_(line), unpacker_(unpacker) {}
  uint64_t get_val(uint32_t i) const override {
    return in_stats(stats_, line_.eval(i) + unpacker_.get(i, data_.as_span()));
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, uint32_t from, uint32_t to,
                                   std::vector<uint32_t>& out) const override {
    scan_range(*this, low, high, from, to, out);
  }

 private:
  OwnedBytes data_;
  ColumnStats stats_;
  Line line_;
  BitUnpacker unpacker_;
};

struct BlockwiseLinearBlock {
  Line line;
  BitUnpacker unpacker;
  uint64_t data_start;
};

class BlockwiseLinearReader final : public ColumnValues<uint64_t> {
 public:
  BlockwiseLinearReader(std::shared_ptr<const std::vector<BlockwiseLinearBlock>> blocks,
                        OwnedBytes data, ColumnStats stats)
      : blocks_(std::move(blocks)), data_(std::move(data)), stats_(stats) {}
  uint64_t get_val(uint32_t i) const override {
    const size_t b = i >> 9;
    if (b >= blocks_->size()) return stats_.min_value;  // outside the rows: never asked
    const BlockwiseLinearBlock& blk = (*blocks_)[b];
    const uint32_t j = i & (kBlockwiseBlockLen - 1);
    const uint64_t n =
        blk.line.eval(j) + blk.unpacker.get(j, data_.as_span().subspan(blk.data_start));
    return in_stats(stats_, stats_.min_value + stats_.gcd * n);
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, uint32_t from, uint32_t to,
                                   std::vector<uint32_t>& out) const override {
    scan_range(*this, low, high, from, to, out);
  }

 private:
  std::shared_ptr<const std::vector<BlockwiseLinearBlock>> blocks_;
  OwnedBytes data_;
  ColumnStats stats_;
};

Result<BitUnpacker, IoError> unpacker_for(uint8_t width) {
  auto u = BitUnpacker::create(width);
  if (!u.ok()) return err(IoError::invalid_data("Invalid bit width in column values"));
  return *u;
}

Result<ColumnValuesPtr<uint64_t>, IoError> open_blockwise(const OwnedBytes& rest,
                                                          const ColumnStats& stats) {
  if (rest.len() < 4) return err(short_body());
  const uint32_t meta_len = load_u32_le(rest.data() + rest.len() - 4);
  if (meta_len > rest.len() - 4) return err(short_body());
  const size_t data_len = rest.len() - 4 - meta_len;
  OwnedBytes data = rest.slice(0, data_len);
  ByteReader meta(rest.as_span().subspan(data_len, meta_len));
  const uint64_t num_blocks =
      (uint64_t{stats.num_rows} + kBlockwiseBlockLen - 1) / kBlockwiseBlockLen;
  // Every block entry takes at least 3 bytes; a count the metadata cannot
  // hold is refused before anything is reserved.
  if (num_blocks * 3 > meta_len)
    return err(IoError::invalid_data("Reach end of buffer while reading VInt"));
  auto blocks = std::make_shared<std::vector<BlockwiseLinearBlock>>();
  blocks->reserve(num_blocks);
  uint64_t offset = 0;
  for (uint64_t b = 0; b < num_blocks; ++b) {
    Line line;
    line.slope = TRY(VInt::deserialize(meta));
    line.intercept = TRY(VInt::deserialize(meta));
    const uint8_t width = TRY(meta.read_u8());
    const BitUnpacker u = TRY(unpacker_for(width));
    const uint64_t len =
        std::min<uint64_t>(kBlockwiseBlockLen, stats.num_rows - b * kBlockwiseBlockLen);
    if (offset + ceil_bytes(len, width) > data_len) return err(short_body());
    blocks->push_back({line, u, offset});
    offset += uint64_t{64} * width;
  }
  return ColumnValuesPtr<uint64_t>(
      std::make_shared<BlockwiseLinearReader>(std::move(blocks), std::move(data), stats));
}

// ---- estimators ----

struct LinearEstimator {
  std::optional<Line> line;
  std::vector<uint64_t> first_values;
  uint64_t min_offset = ~uint64_t{0};
  uint64_t max_offset = 0;
  uint32_t count = 0;

  LinearEstimator() { first_values.reserve(kBlockwiseBlockLen); }
  void account(uint32_t i, uint64_t v) {
    const uint64_t off = v + (~uint64_t{0} >> 1) - line->eval(i);
    min_offset = std::min(min_offset, off);
    max_offset = std::max(max_offset, off);
  }
  void collect(uint64_t v) {
    if (line) {
      account(count, v);
    } else {
      first_values.push_back(v);
      if (first_values.size() == kBlockwiseBlockLen) {
        line = Line::train(first_values);
        for (uint32_t i = 0; i < kBlockwiseBlockLen; ++i) account(i, first_values[i]);
        first_values = {};
      }
    }
    ++count;
  }
  void finalize() {
    if (line) line->intercept = line->intercept + min_offset - (~uint64_t{0} >> 1);
  }
  uint8_t width() const { return codec_num_bits(max_offset - min_offset); }
  std::optional<uint64_t> estimate(const ColumnStats& stats) const {
    if (!line) return std::nullopt;
    return stats.num_bytes() + vint_len(line->slope) + vint_len(line->intercept) + 1 +
           ceil_bytes(stats.num_rows, width());
  }
};

struct BlockwiseEstimator {
  std::vector<uint64_t> block;
  uint64_t data_bytes = 0;
  uint64_t meta_bytes = 0;

  BlockwiseEstimator() { block.reserve(kBlockwiseBlockLen); }
  void flush_block_estimate() {
    if (block.empty()) return;
    const Line line = Line::train(block);
    uint64_t r_max = 0;
    for (uint32_t j = 0; j < block.size(); ++j) r_max = std::max(r_max, block[j] - line.eval(j));
    data_bytes += ceil_bytes(block.size(), codec_num_bits(r_max));
    meta_bytes += vint_len(line.slope) + 1 + vint_len(line.intercept);
    block.clear();
  }
  void collect(uint64_t v) {
    block.push_back(v);
    if (block.size() == kBlockwiseBlockLen) flush_block_estimate();
  }
  void finalize() { flush_block_estimate(); }
  uint64_t estimate(const ColumnStats& stats) const {
    uint64_t est = stats.num_bytes() + data_bytes + meta_bytes + 4;
    if (stats.gcd >= 2) {
      const float saving_f = static_cast<float>(stats.num_rows) *
                             std::floor(std::log2(static_cast<float>(stats.gcd))) * 0.125f;
      uint64_t saving = 0;
      if (saving_f >= 18446744073709551615.0f) {
        saving = ~uint64_t{0};
      } else if (saving_f > 0) {
        saving = static_cast<uint64_t>(saving_f);
      }
      est = est > saving ? est - saving : 0;
    }
    return est;
  }
};

void write_bitpacked(const ColumnStats& stats, const Iterable<uint64_t>& values,
                     std::vector<uint8_t>& out) {
  stats.serialize(out);
  const uint8_t w = codec_num_bits(stats.amplitude());
  BitPacker p;
  values([&](uint64_t v) { p.write((v - stats.min_value) / stats.gcd, w, out); });
  p.flush(out);
}

void write_linear(const ColumnStats& stats, const LinearEstimator& est,
                  const Iterable<uint64_t>& values, std::vector<uint8_t>& out) {
  stats.serialize(out);
  if (!est.line) fatal("assertion failed: linear codec written without a line");
  VInt::serialize_into_vec(est.line->slope, out);
  VInt::serialize_into_vec(est.line->intercept, out);
  const uint8_t w = est.width();
  out.push_back(w);
  BitPacker p;
  uint32_t i = 0;
  values([&](uint64_t v) { p.write(v - est.line->eval(i++), w, out); });
  p.flush(out);
}

void write_blockwise(const ColumnStats& stats, const Iterable<uint64_t>& values,
                     std::vector<uint8_t>& out) {
  stats.serialize(out);
  const uint64_t num_blocks =
      (uint64_t{stats.num_rows} + kBlockwiseBlockLen - 1) / kBlockwiseBlockLen;
  std::vector<uint8_t> meta;
  std::vector<uint64_t> buffer;
  buffer.reserve(kBlockwiseBlockLen);
  BitPacker p;
  uint64_t blocks_written = 0;
  auto flush = [&] {
    if (buffer.empty()) fatal("assertion failed: !buffer.is_empty()");
    const Line line = Line::train(buffer);
    uint8_t w = 0;
    for (uint32_t j = 0; j < buffer.size(); ++j) {
      buffer[j] -= line.eval(j);
      w = std::max(w, codec_num_bits(buffer[j]));
    }
    for (uint64_t r : buffer) p.write(r, w, out);
    VInt::serialize_into_vec(line.slope, meta);
    VInt::serialize_into_vec(line.intercept, meta);
    meta.push_back(w);
    buffer.clear();
    ++blocks_written;
  };
  values([&](uint64_t v) {
    buffer.push_back((v - stats.min_value) / stats.gcd);
    if (buffer.size() == kBlockwiseBlockLen) flush();
  });
  if (!buffer.empty()) flush();
  p.flush(out);
  if (blocks_written != num_blocks) fatal("assertion failed: blockwise block count changed");
  out.insert(out.end(), meta.begin(), meta.end());
  append_u32_le(out, static_cast<uint32_t>(meta.size()));
}

}  // namespace

size_t vint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 128) {
    v >>= 7;
    ++n;
  }
  return n;
}

void ColumnStats::serialize(std::vector<uint8_t>& out) const {
  VInt::serialize_into_vec(min_value, out);
  VInt::serialize_into_vec(gcd, out);
  VInt::serialize_into_vec(amplitude(), out);
  VInt::serialize_into_vec(num_rows, out);
}

Result<ColumnStats, IoError> ColumnStats::deserialize(ByteReader& r) {
  ColumnStats s;
  s.min_value = TRY(VInt::deserialize(r));
  s.gcd = TRY(VInt::deserialize(r));
  if (s.gcd == 0) return err(IoError::invalid_data("GCD of 0 is forbidden"));
  const uint64_t amplitude = TRY(VInt::deserialize(r));
  s.max_value = s.min_value + s.gcd * amplitude;
  s.num_rows = static_cast<uint32_t>(TRY(VInt::deserialize(r)));
  return s;
}

size_t ColumnStats::num_bytes() const {
  return vint_len(min_value) + vint_len(gcd) + vint_len(amplitude()) + vint_len(num_rows);
}

void StatsCollector::collect(uint64_t v) {
  if (!min_max_) {
    min_max_ = {v, v};
  } else {
    min_max_->first = std::min(min_max_->first, v);
    min_max_->second = std::max(min_max_->second, v);
  }
  ++count_;
  if (!first_) {
    first_ = v;
    return;
  }
  const uint64_t d = v > *first_ ? v - *first_ : *first_ - v;
  if (d == 0) return;
  if (!gcd_) {
    gcd_ = d;
  } else if (*gcd_ != 1 && d % *gcd_ != 0) {
    gcd_ = std::gcd(d, *gcd_);
  }
}

ColumnStats StatsCollector::stats() const {
  ColumnStats s;
  s.gcd = gcd_.value_or(1);
  if (min_max_) {
    s.min_value = min_max_->first;
    s.max_value = min_max_->second;
  }
  s.num_rows = count_;
  return s;
}

Line Line::train(std::span<const uint64_t> ys) {
  if (ys.empty()) fatal("assertion failed: a line needs at least one value");
  const uint32_t n = static_cast<uint32_t>(ys.size());
  if (n == 1) return Line{};
  const uint64_t first = ys.front();
  const uint64_t last = ys[n - 1];
  Line line;
  const uint64_t d = last - first;
  if (d <= (uint64_t{1} << 63)) {
    line.slope = d < (uint64_t{1} << 32) ? (d << 32) / (n - 1) : 0;
  } else {
    const uint64_t e = first - last;
    line.slope = e < (uint64_t{1} << 32) ? ~((e << 32) / (n - 1)) : 0;
  }
  const uint64_t c = first - 0xFFFFFFFFull;
  std::optional<std::pair<uint64_t, uint64_t>> best;  // (key, candidate)
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t p = static_cast<int64_t>(line.slope * static_cast<uint64_t>(i));
    const uint64_t cand = ys[i] - static_cast<uint64_t>(p >> 32);
    const uint64_t key = cand - c;
    if (!best || key < best->first) best = {key, cand};
  }
  line.intercept = best->second;
  return line;
}

Result<void, IoError> serialize_u64_based_column_values(const Iterable<uint64_t>& values,
                                                        std::span<const CodecType> codecs,
                                                        std::vector<uint8_t>& out) {
  StatsCollector stats_collector;
  std::optional<LinearEstimator> linear;
  std::optional<BlockwiseEstimator> blockwise;
  for (CodecType c : codecs) {
    if (c == CodecType::Linear) linear.emplace();
    if (c == CodecType::BlockwiseLinear) blockwise.emplace();
  }
  values([&](uint64_t v) {
    stats_collector.collect(v);
    if (linear) linear->collect(v);
    if (blockwise) blockwise->collect(v);
  });
  if (linear) linear->finalize();
  if (blockwise) blockwise->finalize();
  const ColumnStats stats = stats_collector.stats();
  std::optional<std::pair<uint64_t, CodecType>> best;
  for (CodecType c : codecs) {
    std::optional<uint64_t> est;
    switch (c) {
      case CodecType::Bitpacked:
        est = stats.num_bytes() + ceil_bytes(stats.num_rows, codec_num_bits(stats.amplitude()));
        break;
      case CodecType::Linear:
        est = linear->estimate(stats);
        break;
      case CodecType::BlockwiseLinear:
        est = blockwise->estimate(stats);
        break;
    }
    if (est && (!best || *est < best->first)) best = {*est, c};
  }
  if (!best) return err(IoError::invalid_data("No available applicable codec."));
  out.push_back(static_cast<uint8_t>(best->second));
  switch (best->second) {
    case CodecType::Bitpacked:
      write_bitpacked(stats, values, out);
      break;
    case CodecType::Linear:
      write_linear(stats, *linear, values, out);
      break;
    case CodecType::BlockwiseLinear:
      write_blockwise(stats, values, out);
      break;
  }
  return {};
}

Result<void, IoError> serialize_u32_based_column_values(const Iterable<uint32_t>& values,
                                                        std::span<const CodecType> codecs,
                                                        std::vector<uint8_t>& out) {
  Iterable<uint64_t> wide = [&values](const std::function<void(uint64_t)>& sink) {
    values([&](uint32_t v) { sink(v); });
  };
  return serialize_u64_based_column_values(wide, codecs, out);
}

Result<ColumnValuesPtr<uint64_t>, IoError> load_u64_column_values(const OwnedBytes& bytes) {
  if (bytes.is_empty() || bytes[0] > 2)
    return err(IoError::invalid_data("Failed to read codec type"));
  const auto codec = static_cast<CodecType>(bytes[0]);
  ByteReader r(bytes.as_span().subspan(1));
  const ColumnStats stats = TRY(ColumnStats::deserialize(r));
  if (codec == CodecType::Bitpacked) {
    const uint8_t w = codec_num_bits(stats.amplitude());
    OwnedBytes data = bytes.slice_from(bytes.len() - r.remaining());
    if (ceil_bytes(stats.num_rows, w) > data.len()) return err(short_body());
    return ColumnValuesPtr<uint64_t>(
        std::make_shared<BitpackedReader>(std::move(data), stats, TRY(unpacker_for(w))));
  }
  if (codec == CodecType::Linear) {
    Line line;
    line.slope = TRY(VInt::deserialize(r));
    line.intercept = TRY(VInt::deserialize(r));
    const uint8_t w = TRY(r.read_u8());
    const BitUnpacker u = TRY(unpacker_for(w));
    OwnedBytes data = bytes.slice_from(bytes.len() - r.remaining());
    if (ceil_bytes(stats.num_rows, w) > data.len()) return err(short_body());
    return ColumnValuesPtr<uint64_t>(
        std::make_shared<LinearReader>(std::move(data), stats, line, u));
  }
  return open_blockwise(bytes.slice_from(bytes.len() - r.remaining()), stats);
}

int64_t f64_to_i64_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

uint64_t f64_to_u64_saturating(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace ombry::fulltext::columnar
