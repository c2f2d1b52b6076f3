#include "fulltext/columnar_optional_index.h"

#include <algorithm>
#include <bit>

namespace ombry::fulltext::columnar {
namespace {

IoError damaged() {
  return IoError::invalid_data("Optional index blocks do not match their bytes");
}

uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

size_t block_size(const OptionalIndex::BlockMeta& m) {
  return m.dense ? kDenseBlockBytes : size_t{2} * m.sparse_count;
}

// Position of the first stored id >= v in a sparse block.
size_t sparse_lower_bound(std::span<const uint8_t> d, uint16_t count, uint16_t v) {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (load_u16(d.data() + 2 * mid) < v) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

uint64_t dense_word(std::span<const uint8_t> d, uint32_t mini) {
  return load_u64_le(d.data() + 10 * size_t{mini});
}
uint16_t dense_rank(std::span<const uint8_t> d, uint32_t mini) {
  return load_u16(d.data() + 10 * size_t{mini} + 8);
}

}  // namespace

OptionalIndex OptionalIndex::empty(uint32_t num_rows) {
  OptionalIndex idx;
  idx.num_rows_ = num_rows;
  const size_t n = (uint64_t{num_rows} + kOptionalBlockLen - 1) / kOptionalBlockLen;
  idx.blocks_ = std::make_shared<const std::vector<BlockMeta>>(n);
  return idx;
}

std::span<const uint8_t> OptionalIndex::block_data(const BlockMeta& m) const {
  return data_.as_span().subspan(m.offset, block_size(m));
}

// A stored mini-block rank is only trusted up to the index's own count: a
// damaged block must not rank a row past every non-null row.
uint32_t OptionalIndex::dense_total(const BlockMeta& m, uint16_t mini_rank, uint64_t below) const {
  const uint64_t r =
      uint64_t{m.rows_before} + mini_rank + static_cast<uint64_t>(std::popcount(below));
  return static_cast<uint32_t>(std::min<uint64_t>(r, num_non_null_rows_));
}

bool OptionalIndex::contains(uint32_t row) const { return rank_if_exists(row).has_value(); }

uint32_t OptionalIndex::rank(uint32_t row) const {
  if (row >= num_rows_) return num_non_null_rows_;
  const BlockMeta& m = (*blocks_)[row >> 16];
  const uint16_t v = static_cast<uint16_t>(row & 0xFFFF);
  auto d = block_data(m);
  if (!m.dense)
    return m.rows_before + static_cast<uint32_t>(sparse_lower_bound(d, m.sparse_count, v));
  const uint32_t mini = v >> 6;
  const uint64_t below = dense_word(d, mini) & ((uint64_t{1} << (v & 63)) - 1);
  return dense_total(m, dense_rank(d, mini), below);
}

std::optional<uint32_t> OptionalIndex::rank_if_exists(uint32_t row) const {
  // No intact index stores a row at or past num_rows; a damaged one that does
  // must still agree with rank(), which ranks such rows past every row.
  if (row >= num_rows_) return std::nullopt;
  const size_t b = row >> 16;
  if (b >= blocks_->size()) return std::nullopt;
  const BlockMeta& m = (*blocks_)[b];
  const uint16_t v = static_cast<uint16_t>(row & 0xFFFF);
  auto d = block_data(m);
  if (!m.dense) {
    const size_t pos = sparse_lower_bound(d, m.sparse_count, v);
    if (pos < m.sparse_count && load_u16(d.data() + 2 * pos) == v) {
      return m.rows_before + static_cast<uint32_t>(pos);
    }
    return std::nullopt;
  }
  const uint32_t mini = v >> 6;
  const uint64_t word = dense_word(d, mini);
  if (((word >> (v & 63)) & 1) == 0) return std::nullopt;
  const uint64_t below = word & ((uint64_t{1} << (v & 63)) - 1);
  return dense_total(m, dense_rank(d, mini), below);
}

void OptionalIndex::SelectCursor::load_block(uint32_t rank) {
  const auto& blocks = *idx_->blocks_;
  size_t b = block_;
  while (b < blocks.size() && blocks[b].rows_before <= rank) ++b;
  block_ = b == 0 ? 0 : b - 1;
  block_first_rank_ = blocks[block_].rows_before;
  end_rank_ = block_ + 1 < blocks.size() ? blocks[block_ + 1].rows_before : uint64_t{UINT32_MAX};
  mini_ = 0;
  loaded_ = true;
}

uint32_t OptionalIndex::SelectCursor::select(uint32_t rank) {
  const auto& blocks = *idx_->blocks_;
  if (blocks.empty()) return 0;
  if (!loaded_ || rank >= end_rank_) load_block(rank);
  const BlockMeta& m = blocks[block_];
  const uint32_t first_row = static_cast<uint32_t>(block_ * kOptionalBlockLen);
  const uint32_t r = rank - block_first_rank_;
  auto d = idx_->block_data(m);
  if (!m.dense) {
    if (r >= m.sparse_count) return first_row;  // only a damaged index gets here
    return first_row + load_u16(d.data() + 2 * size_t{r});
  }
  while (mini_ + 1 < 1024 && dense_rank(d, mini_ + 1) <= r) ++mini_;
  uint64_t bits = dense_word(d, mini_);
  for (uint32_t k = r - dense_rank(d, mini_); k > 0 && bits != 0; --k) bits &= bits - 1;
  const uint32_t pos = bits == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(bits));
  return first_row + 64 * mini_ + pos;
}

uint32_t OptionalIndex::select(uint32_t rank) const { return select_cursor().select(rank); }

void OptionalIndex::select_batch(std::span<uint32_t> ranks) const {
  auto cursor = select_cursor();
  for (uint32_t& r : ranks) r = cursor.select(r);
}

std::vector<uint32_t> OptionalIndex::non_null_rows() const {
  std::vector<uint32_t> out;
  iter_non_null_docs()([&](uint32_t r) { out.push_back(r); });
  return out;
}

Iterable<uint32_t> OptionalIndex::iter_non_null_docs() const {
  return [idx = *this](const std::function<void(uint32_t)>& sink) {
    const auto& blocks = *idx.blocks_;
    for (size_t b = 0; b < blocks.size(); ++b) {
      const BlockMeta& m = blocks[b];
      const uint32_t first_row = static_cast<uint32_t>(b * kOptionalBlockLen);
      auto d = idx.block_data(m);
      if (!m.dense) {
        for (size_t i = 0; i < m.sparse_count; ++i) sink(first_row + load_u16(d.data() + 2 * i));
        continue;
      }
      for (uint32_t mini = 0; mini < 1024; ++mini) {
        for (uint64_t w = dense_word(d, mini); w != 0; w &= w - 1) {
          sink(first_row + 64 * mini + static_cast<uint32_t>(std::countr_zero(w)));
        }
      }
    }
  };
}

Result<OptionalIndex, IoError> open_optional_index(const OwnedBytes& bytes) {
  if (bytes.len() < 2) return err(damaged());
  const uint16_t num_metas = load_u16(bytes.data() + bytes.len() - 2);
  ByteReader r(bytes.as_span().first(bytes.len() - 2));
  const uint32_t num_rows = static_cast<uint32_t>(TRY(VInt::deserialize(r)));
  const size_t body_start = bytes.len() - 2 - r.remaining();
  if (size_t{4} * num_metas > r.remaining()) return err(damaged());
  const size_t data_len = r.remaining() - size_t{4} * num_metas;
  const uint8_t* metas = bytes.data() + body_start + data_len;
  const size_t num_blocks = (uint64_t{num_rows} + kOptionalBlockLen - 1) / kOptionalBlockLen;

  auto blocks = std::make_shared<std::vector<OptionalIndex::BlockMeta>>();
  blocks->reserve(num_blocks);
  uint32_t rows_before = 0;
  uint64_t offset = 0;
  for (size_t i = 0; i < num_metas; ++i) {
    const uint32_t meta = load_u32_le(metas + 4 * i);
    const size_t id = meta & 0xFFFF;
    const uint32_t count = (meta >> 16) + 1;
    // Ids strictly increase and stay below the block count of num_rows.
    if (id < blocks->size() || id >= num_blocks) return err(damaged());
    while (blocks->size() < id)
      blocks->push_back({false, 0, rows_before, static_cast<uint32_t>(offset)});
    OptionalIndex::BlockMeta m;
    m.dense = count >= kDenseBlockThreshold;
    m.sparse_count = m.dense ? 0 : static_cast<uint16_t>(count);
    m.rows_before = rows_before;
    m.offset = static_cast<uint32_t>(offset);
    offset += block_size(m);
    if (offset > data_len) return err(damaged());
    blocks->push_back(m);
    rows_before += count;
  }
  if (offset != data_len) return err(damaged());
  while (blocks->size() < num_blocks)
    blocks->push_back({false, 0, rows_before, static_cast<uint32_t>(offset)});

  OptionalIndex idx;
  idx.data_ = bytes.slice(body_start, body_start + data_len);
  idx.blocks_ = std::move(blocks);
  idx.num_rows_ = num_rows;
  idx.num_non_null_rows_ = rows_before;
  return idx;
}

void serialize_optional_index_block(std::span<const uint16_t> ids, std::vector<uint8_t>& out) {
  if (ids.size() < kDenseBlockThreshold) {
    for (uint16_t id : ids) {
      out.push_back(static_cast<uint8_t>(id));
      out.push_back(static_cast<uint8_t>(id >> 8));
    }
    return;
  }
  std::vector<uint64_t> words(1024, 0);
  for (uint16_t id : ids) words[id >> 6] |= uint64_t{1} << (id & 63);
  uint16_t rank = 0;
  for (uint64_t w : words) {
    append_u64_le(out, w);
    out.push_back(static_cast<uint8_t>(rank));
    out.push_back(static_cast<uint8_t>(rank >> 8));
    rank = static_cast<uint16_t>(rank + std::popcount(w));
  }
}

void serialize_optional_index(const Iterable<uint32_t>& rows, uint32_t num_rows,
                              std::vector<uint8_t>& out) {
  VInt::serialize_into_vec(num_rows, out);
  std::vector<uint32_t> metas;
  std::vector<uint16_t> ids;
  uint32_t current_block = 0;
  auto flush = [&] {
    if (ids.empty()) fatal("assertion failed: self.num_non_null_rows > 0");
    serialize_optional_index_block(ids, out);
    metas.push_back(current_block | (static_cast<uint32_t>(ids.size() - 1) << 16));
    ids.clear();
  };
  rows([&](uint32_t row) {
    const uint32_t b = row >> 16;
    if (!ids.empty() && b != current_block) flush();
    current_block = b;
    ids.push_back(static_cast<uint16_t>(row & 0xFFFF));
  });
  if (!ids.empty()) flush();
  for (uint32_t m : metas) append_u32_le(out, m);
  out.push_back(static_cast<uint8_t>(metas.size()));
  out.push_back(static_cast<uint8_t>(metas.size() >> 8));
}

}  // namespace ombry::fulltext::columnar
