#include "fulltext/sstable.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

#include "fulltext/vint.h"

namespace ombry::fulltext::sstable {

IoError corruption() { return IoError::invalid_data("SSTable corruption"); }

void leb128_append(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

std::optional<uint64_t> leb128_read(std::span<const uint8_t> bytes, size_t& pos) {
  uint64_t v = 0;
  for (unsigned i = 0; pos < bytes.size(); ++i) {
    const uint8_t b = bytes[pos++];
    if (i == 10 || (i == 9 && (b & 0x7F) > 1)) return std::nullopt;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return v;  // the end of the bytes ends the value
}

namespace {

size_t common_prefix(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::string quoted_key(std::span<const uint8_t> key) {
  std::string s;
  for (size_t i = 0; i < key.size();) {
    const uint8_t c = key[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= key.size();
    for (size_t j = 1; ok && j < n; ++j) ok = (key[i + j] & 0xC0) == 0x80;
    if (ok) {
      s.append(reinterpret_cast<const char*>(key.data() + i), n);
      i += n;
    } else {
      s += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return debug_quote(s);
}

}  // namespace

void shorten_upper_key(std::vector<uint8_t>& upper, std::span<const uint8_t> next) {
  const size_t p = common_prefix(upper, next);
  for (size_t j = p + 1; j < upper.size(); ++j) {
    if (upper[j] != 0xFF) {
      ++upper[j];
      upper.resize(j + 1);
      return;
    }
  }
}

// ---- values

Result<void, IoError> RangeValueWriter::write(const ValueRange& range) {
  if (range.end < range.start)
    return err(IoError{IoErrorKind::InvalidInput, "range ends before it starts"});
  if (ends_.empty()) {
    first_start_ = range.start;
  } else if (ends_.back() != range.start) {
    return err(IoError{IoErrorKind::InvalidInput, "ranges of a block must be contiguous"});
  }
  ends_.push_back(range.end);
  return {};
}

void RangeValueWriter::serialize_block(std::vector<uint8_t>& out) const {
  leb128_append(out, ends_.size() + 1);
  if (ends_.empty()) return;
  leb128_append(out, first_start_);
  uint64_t s = first_start_;
  for (uint64_t e : ends_) {
    leb128_append(out, e - s);
    s = e;
  }
}

Result<size_t, IoError> RangeValueReader::load(std::span<const uint8_t> section) {
  ranges_.clear();
  size_t pos = 0;
  auto c = leb128_read(section, pos);
  if (!c) return err(corruption());
  if (*c == 0) return pos;
  auto s = leb128_read(section, pos);
  if (!s) return err(corruption());
  uint64_t start = *s;
  // Each value takes at least one byte, so a count beyond the bytes is damage.
  if (*c - 1 > section.size() - pos) return err(corruption());
  for (uint64_t i = 0; i + 1 < *c; ++i) {
    auto len = leb128_read(section, pos);
    if (!len) return err(corruption());
    ranges_.push_back({start, start + *len});
    start += *len;
  }
  return pos;
}

std::optional<ValueRange> RangeValueReader::value(size_t i) const {
  if (i >= ranges_.size()) return std::nullopt;
  return ranges_[i];
}

Result<size_t, IoError> IndexValueReader::load(std::span<const uint8_t> section) {
  addrs_.clear();
  size_t pos = 0;
  auto n = leb128_read(section, pos);
  if (!n) return err(corruption());
  if (*n == 0) return pos;
  auto s = leb128_read(section, pos);
  if (!s) return err(corruption());
  if (*n > (section.size() - pos) / 2) return err(corruption());
  uint64_t start = *s, ord = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    auto len = leb128_read(section, pos);
    auto inc = leb128_read(section, pos);
    if (!len || !inc) return err(corruption());
    ord += *inc;
    addrs_.push_back({start, start + *len, ord});
    start += *len;
  }
  return pos;
}

std::optional<BlockAddr> IndexValueReader::value(size_t i) const {
  if (i >= addrs_.size()) return std::nullopt;
  return addrs_[i];
}

// ---- block-address store

namespace {

uint32_t line_slope(const std::vector<std::pair<uint64_t, uint64_t>>& pts) {
  if (pts.empty()) return 0;
  size_t lo = 0, hi = 0;
  uint32_t lo_r = UINT32_MAX, hi_r = 0;
  for (size_t k = 0; k < pts.size(); ++k) {
    const uint32_t r = static_cast<uint32_t>(pts[k].second / pts[k].first);
    if (r <= lo_r) lo_r = r, lo = k;
    if (r >= hi_r) hi_r = r, hi = k;
  }
  const uint64_t ix = pts[lo].first + pts[hi].first;
  return static_cast<uint32_t>((pts[lo].second + pts[hi].second + ix / 2) / ix);
}

uint8_t residual_width(const std::vector<std::pair<uint64_t, uint64_t>>& pts, uint32_t slope) {
  uint64_t d = 0;
  for (auto [i, y] : pts) {
    const int64_t diff = static_cast<int64_t>(y - uint64_t{slope} * i);
    const uint64_t a = diff < 0 ? uint64_t(0) - static_cast<uint64_t>(diff) : uint64_t(diff);
    d = std::max(d, a);
  }
  if (d == 0) return 1;
  uint8_t bits = 0;
  while (d) ++bits, d >>= 1;
  return static_cast<uint8_t>(bits + 1);
}

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint64_t v, uint8_t w) {
    v &= w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
    word_ |= v << fill_;
    if (fill_ + w >= 64) {
      append_u64_le(out_, word_);
      word_ = fill_ == 0 ? 0 : v >> (64 - fill_);
      fill_ = static_cast<uint8_t>(fill_ + w - 64);
    } else {
      fill_ = static_cast<uint8_t>(fill_ + w);
    }
  }
  void finish() {
    for (unsigned b = 0; b * 8 < fill_; ++b) out_.push_back(static_cast<uint8_t>(word_ >> (8 * b)));
    word_ = 0;
    fill_ = 0;
  }

 private:
  std::vector<uint8_t>& out_;
  uint64_t word_ = 0;
  uint8_t fill_ = 0;
};

uint64_t read_bits(std::span<const uint8_t> run, uint64_t q, uint8_t w) {
  uint8_t b[8] = {};
  const uint64_t at = q / 8;
  if (at < run.size()) std::memcpy(b, run.data() + at, std::min<uint64_t>(8, run.size() - at));
  return (load_u64_le(b) >> (q % 8)) & ((uint64_t{1} << w) - 1);
}

}  // namespace

Result<void, IoError> BlockAddrStoreWriter::write_block_meta(const BlockAddr& addr) {
  pending_.push_back(addr);
  if (pending_.size() == kBlockGroupLen) return flush_block();
  return {};
}

Result<void, IoError> BlockAddrStoreWriter::flush_block() {
  if (pending_.empty()) return {};
  const size_t n = pending_.size();
  const uint64_t rs = pending_[0].start, ro = pending_[0].first_ordinal;
  std::vector<std::pair<uint64_t, uint64_t>> p, q;
  for (size_t i = 1; i < n; ++i) {
    p.emplace_back(i, pending_[i].start - rs);
    q.emplace_back(i, pending_[i].first_ordinal - ro);
  }
  p.emplace_back(n, pending_[n - 1].end - rs);
  const uint32_t ps = line_slope(p), qs = line_slope(q);
  const uint8_t w = residual_width(p, ps);
  const uint8_t v = n == 1 ? 1 : residual_width(q, qs);
  if (w > 56 || v > 56) {
    return err(IoError::other("block addresses deviate too far to be stored"));
  }
  append_u64_le(meta_, data_.size());
  append_u64_le(meta_, rs);
  append_u64_le(meta_, ro);
  append_u32_le(meta_, ps);
  append_u32_le(meta_, qs);
  meta_.push_back(v);
  meta_.push_back(w);
  const uint16_t count = static_cast<uint16_t>(n - 1);
  meta_.push_back(static_cast<uint8_t>(count));
  meta_.push_back(static_cast<uint8_t>(count >> 8));
  BitWriter bits(data_);
  const uint64_t wb = uint64_t{1} << (w - 1), vb = uint64_t{1} << (v - 1);
  for (size_t i = 1; i < n; ++i) {
    bits.put(p[i - 1].second - uint64_t{ps} * i + wb, w);
    bits.put(q[i - 1].second - uint64_t{qs} * i + vb, v);
  }
  bits.put(p[n - 1].second - uint64_t{ps} * n + wb, w);
  bits.finish();
  pending_.clear();
  return {};
}

Result<void, IoError> BlockAddrStoreWriter::serialize(Write& out) const {
  TRY(write_u64_le(out, meta_.size()));
  TRY(out.write_all(meta_));
  return out.write_all(data_);
}

Result<uint64_t, IoError> SSTableIndexBuilder::serialize(Write& out) const {
  auto b = FstBuilder::create(out);
  if (!b.ok()) return err(b.error().to_io());
  for (size_t i = 0; i < blocks_.size(); ++i) {
    auto r = b->insert(blocks_[i].upper_key, i);
    if (!r.ok()) return err(r.error().to_io());
  }
  auto f = b->finish();
  if (!f.ok()) return err(f.error().to_io());
  const uint64_t fst_len = b->bytes_written();
  BlockAddrStoreWriter store;
  for (const auto& m : blocks_) TRY(store.write_block_meta(m.addr));
  TRY(store.flush_block());
  TRY(store.serialize(out));
  return fst_len;
}

struct BlockAddrStore::Group {
  uint64_t offset, ref_start, ref_ord;
  uint32_t offset_slope, ord_slope;
  uint8_t ord_width, offset_width;
  uint16_t inner;  // blocks in the group minus 1
  std::span<const uint8_t> run;
};

Result<BlockAddrStore, IoError> BlockAddrStore::open(OwnedBytes store) {
  if (store.len() < 8) return err(corruption());
  const uint64_t m = load_u64_le(store.data());
  if (m > store.len() - 8) return err(corruption());
  BlockAddrStore s;
  s.meta_ = store.slice(8, 8 + m);
  s.data_ = store.slice_from(8 + m);
  return s;
}

auto BlockAddrStore::group(uint64_t g) const -> std::optional<Group> {
  if (g >= num_groups()) return std::nullopt;
  const uint8_t* r = meta_.data() + g * kGroupRecordLen;
  Group gr;
  gr.offset = load_u64_le(r);
  gr.ref_start = load_u64_le(r + 8);
  gr.ref_ord = load_u64_le(r + 16);
  gr.offset_slope = load_u32_le(r + 24);
  gr.ord_slope = load_u32_le(r + 28);
  gr.ord_width = r[32];
  gr.offset_width = r[33];
  gr.inner = static_cast<uint16_t>(r[34] | (r[35] << 8));
  if (gr.offset > data_.len()) return std::nullopt;
  if (gr.ord_width == 0 || gr.ord_width > 56 || gr.offset_width == 0 || gr.offset_width > 56) {
    return std::nullopt;
  }
  gr.run = data_.as_span().subspan(gr.offset);
  return gr;
}

std::optional<BlockAddr> BlockAddrStore::get(uint64_t block) const {
  auto g = group(block / kBlockGroupLen);
  if (!g) return std::nullopt;
  const uint64_t k = block % kBlockGroupLen;
  const uint8_t w = g->offset_width, v = g->ord_width;
  const uint64_t wb = uint64_t{1} << (w - 1), vb = uint64_t{1} << (v - 1);
  BlockAddr a;
  if (k == 0) {
    a.start = g->ref_start;
    a.end = g->ref_start + g->offset_slope + read_bits(g->run, 0, w) - wb;
    a.first_ordinal = g->ref_ord;
    return a;
  }
  if (k - 1 >= g->inner) return std::nullopt;
  const uint64_t s = (k - 1) * (w + v);
  if (g->run.size() < (k * (w + v) + w + 7) / 8) return std::nullopt;
  a.start = g->ref_start + uint64_t{g->offset_slope} * k + read_bits(g->run, s, w) - wb;
  a.first_ordinal = g->ref_ord + uint64_t{g->ord_slope} * k + read_bits(g->run, s + w, v) - vb;
  a.end =
      g->ref_start + uint64_t{g->offset_slope} * (k + 1) + read_bits(g->run, k * (w + v), w) - wb;
  return a;
}

std::optional<std::pair<uint64_t, BlockAddr>> BlockAddrStore::binary_search_ord(
    uint64_t ordinal) const {
  const size_t groups = num_groups();
  if (groups == 0) return std::nullopt;
  // The last group whose first ordinal is below the ordinal (group 0 if none).
  size_t lo = 0, hi = groups;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    auto g = group(mid);
    if (!g) return std::nullopt;
    if (g->ref_ord == ordinal) {
      auto a = get(mid * kBlockGroupLen);
      if (!a) return std::nullopt;
      return std::pair{uint64_t{mid * kBlockGroupLen}, *a};
    }
    if (g->ref_ord < ordinal) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const size_t gi = lo == 0 ? 0 : lo - 1;
  auto g = group(gi);
  if (!g) return std::nullopt;
  // The last inner block whose first ordinal is at most the ordinal.
  uint64_t best = 0;
  size_t a = 1, b = size_t{g->inner} + 1;
  while (a < b) {
    const size_t mid = a + (b - a) / 2;
    auto addr = get(gi * kBlockGroupLen + mid);
    if (!addr) {
      b = mid;  // unreadable inner blocks count as beyond
      continue;
    }
    if (addr->first_ordinal <= ordinal) {
      best = mid;
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  const uint64_t block = gi * kBlockGroupLen + best;
  auto addr = get(block);
  if (!addr) return std::nullopt;
  return std::pair{block, *addr};
}

Result<SSTableIndexV3, IoError> SSTableIndexV3::load(OwnedBytes index, uint64_t fst_len) {
  if (fst_len > index.len()) return err(corruption());
  auto fst = Fst::open(index.slice(0, fst_len));
  if (!fst.ok()) return err(corruption());
  auto store = TRY(BlockAddrStore::open(index.slice_from(fst_len)));
  SSTableIndexV3 v;
  v.fst_ = std::make_shared<const Fst>(std::move(*fst));
  v.store_ = std::move(store);
  return v;
}

std::optional<uint64_t> SSTableIndexV3::locate_with_key(std::span<const uint8_t> key) const {
  auto s = fst_->stream(Bound::included(key));
  auto e = s->next();
  if (!e) return std::nullopt;
  return e->second;
}

uint64_t SSTableIndexV3::block_of_ord(uint64_t ordinal) const {
  auto r = store_.binary_search_ord(ordinal);
  return r ? r->first : 0;
}

Result<SSTableIndex, IoError> SSTableIndex::load_v2(OwnedBytes index) {
  std::vector<BlockMeta> metas;
  DeltaReader<IndexValueReader> r(std::move(index));
  std::vector<uint8_t> key;
  for (;;) {
    auto more = r.advance();
    if (!more.ok()) return err(corruption());
    if (!*more) break;
    if (r.keep() > key.size()) return err(corruption());
    key.resize(r.keep());
    auto suf = r.suffix();
    key.insert(key.end(), suf.begin(), suf.end());
    auto v = r.value();
    if (!v) return err(corruption());  // more keys than values
    metas.push_back({key, *v});
  }
  return SSTableIndex(std::move(metas));
}

std::optional<uint64_t> SSTableIndex::locate_with_key(std::span<const uint8_t> key) const {
  if (auto* v2 = std::get_if<std::vector<BlockMeta>>(&repr_)) {
    auto it = std::partition_point(v2->begin(), v2->end(),
                                   [&](const BlockMeta& m) { return less(m.upper_key, key); });
    if (it == v2->end()) return std::nullopt;
    return static_cast<uint64_t>(it - v2->begin());
  }
  if (auto* v3 = std::get_if<SSTableIndexV3>(&repr_)) return v3->locate_with_key(key);
  return uint64_t{0};
}

std::optional<BlockAddr> SSTableIndex::block_addr(uint64_t block) const {
  if (auto* v2 = std::get_if<std::vector<BlockMeta>>(&repr_)) {
    if (block >= v2->size()) return std::nullopt;
    return (*v2)[block].addr;
  }
  if (auto* v3 = std::get_if<SSTableIndexV3>(&repr_)) return v3->block_addr(block);
  return std::get<Empty>(repr_).addr;
}

std::optional<BlockAddr> SSTableIndex::block_addr_with_key(std::span<const uint8_t> key) const {
  auto b = locate_with_key(key);
  if (!b) return std::nullopt;
  return block_addr(*b);
}

uint64_t SSTableIndex::block_of_ord(uint64_t ordinal) const {
  if (auto* v2 = std::get_if<std::vector<BlockMeta>>(&repr_)) {
    auto it = std::partition_point(v2->begin(), v2->end(), [&](const BlockMeta& m) {
      return m.addr.first_ordinal <= ordinal;
    });
    return it == v2->begin() ? 0 : static_cast<uint64_t>(it - v2->begin() - 1);
  }
  if (auto* v3 = std::get_if<SSTableIndexV3>(&repr_)) return v3->block_of_ord(ordinal);
  return 0;
}

// ---- writer

template <class T>
Writer<T>::Writer(Write& out) : out_(&out) {
  out_buf_.reserve(8192);
  previous_key_.reserve(50);
  block_.reserve(8000);
}

template <class T>
Result<void, IoError> Writer<T>::drain() {
  if (out_buf_.empty()) return {};
  TRY(out_->write_all(out_buf_));
  out_buf_.clear();
  return {};
}

template <class T>
Result<void, IoError> Writer<T>::emit(std::span<const uint8_t> bytes) {
  written_ += bytes.size();
  if (out_buf_.size() + bytes.size() > 8192) TRY(drain());
  if (bytes.size() >= 8192) return out_->write_all(bytes);
  out_buf_.insert(out_buf_.end(), bytes.begin(), bytes.end());
  return {};
}

// Lets the FST builder and the address store write through the buffer.
template <class T>
class Writer<T>::Sink final : public Write {
 public:
  explicit Sink(Writer& w) : w_(w) {}
  Result<size_t, IoError> write(std::span<const uint8_t> buf) override {
    TRY(w_.emit(buf));
    return buf.size();
  }
  Result<void, IoError> flush() override { return {}; }

 private:
  Writer& w_;
};

template <class T>
Result<void, IoError> Writer<T>::insert(std::span<const uint8_t> key,
                                        const typename T::Value& value) {
  const auto& blocks = index_.blocks();
  if (!block_has_key_ && !blocks.empty() && !less(blocks.back().upper_key, key)) {
    return err(IoError{IoErrorKind::InvalidInput, "Keys should be increasing. (" +
                                                      quoted_key(blocks.back().upper_key) + " > " +
                                                      quoted_key(key) + ")"});
  }
  if (block_has_key_ && !less(previous_key_, key)) {
    return err(IoError{IoErrorKind::InvalidInput, "Keys should be increasing. (" +
                                                      quoted_key(previous_key_) + " > " +
                                                      quoted_key(key) + ")"});
  }
  TRY(value_writer_.write(value));
  if (!block_has_key_ && !blocks.empty()) shorten_upper_key(index_.blocks().back().upper_key, key);
  const size_t keep = block_has_key_ ? common_prefix(previous_key_, key) : 0;
  const size_t add = key.size() - keep;
  if (keep <= 15 && add <= 15) {
    block_.push_back(static_cast<uint8_t>(keep | (add << 4)));
  } else {
    block_.push_back(0x01);
    leb128_append(block_, keep);
    leb128_append(block_, add);
  }
  block_.insert(block_.end(), key.begin() + static_cast<ptrdiff_t>(keep), key.end());
  previous_key_.assign(key.begin(), key.end());
  block_has_key_ = true;
  ++num_terms_;
  if (block_.size() > kBlockLenThreshold) {
    auto range = TRY(flush_block());
    if (range) {
      index_.add_block({previous_key_, {range->start, range->end, first_ordinal_of_block_}});
      first_ordinal_of_block_ = num_terms_;
      previous_key_.clear();
    }
  }
  return {};
}

template <class T>
Result<std::optional<ByteRange>, IoError> Writer<T>::flush_block() {
  if (!block_has_key_) return std::optional<ByteRange>{};
  const uint64_t start = written_;
  values_.clear();
  value_writer_.serialize_block(values_);
  value_writer_.clear();
  const size_t total = values_.size() + block_.size();
  if (total + 1 > UINT32_MAX) {
    return err(IoError{IoErrorKind::InvalidInput, "SSTable block exceeds 4 GiB"});
  }
  std::vector<uint8_t> head;
  bool stored = false;
  if (total > kCompressAbove && total <= kMaxDecompressedBlock) {
    values_.insert(values_.end(), block_.begin(), block_.end());
    std::vector<uint8_t> comp(ZSTD_compressBound(total));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (cctx == nullptr) return err(IoError::other("Allocation error : not enough memory"));
    size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kZstdLevel);
    if (!ZSTD_isError(rc))
      rc = ZSTD_compress2(cctx, comp.data(), comp.size(), values_.data(), total);
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(rc)) return err(IoError::other(ZSTD_getErrorName(rc)));
    if (rc < total) {
      append_u32_le(head, static_cast<uint32_t>(rc + 1));
      head.push_back(1);
      TRY(emit(head));
      TRY(emit({comp.data(), rc}));
    } else {
      append_u32_le(head, static_cast<uint32_t>(total + 1));
      head.push_back(0);
      TRY(emit(head));
      TRY(emit(values_));
    }
    stored = true;
  }
  if (!stored) {
    append_u32_le(head, static_cast<uint32_t>(total + 1));
    head.push_back(0);
    TRY(emit(head));
    TRY(emit(values_));
    TRY(emit(block_));
  }
  block_.clear();
  values_.clear();
  block_has_key_ = false;
  return std::optional<ByteRange>{ByteRange{start, written_}};
}

template <class T>
Result<void, IoError> Writer<T>::finish() {
  auto range = TRY(flush_block());
  if (range) {
    index_.add_block({previous_key_, {range->start, range->end, first_ordinal_of_block_}});
    first_ordinal_of_block_ = num_terms_;
    previous_key_.clear();
  }
  std::vector<uint8_t> word;
  append_u32_le(word, 0);
  TRY(emit(word));
  const uint64_t index_offset = written_;
  uint64_t fst_len = 0;
  if (index_.blocks().size() >= 2) {
    Sink sink(*this);
    auto len = TRY(index_.serialize(sink));
    fst_len = len;
  }
  std::vector<uint8_t> footer;
  append_u64_le(footer, fst_len);
  append_u64_le(footer, index_offset);
  append_u64_le(footer, num_terms_);
  append_u32_le(footer, kVersion);
  TRY(emit(footer));
  TRY(drain());
  return out_->flush();
}

// ---- readers

Result<bool, IoError> BlockReader::read_block() {
  buffer_.clear();
  if (rest_.is_empty()) return false;
  if (rest_.len() < 4) return err(IoError::unexpected_eof("failed to read block_len"));
  const uint32_t len = load_u32_le(rest_.data());
  if (len <= 1) return false;
  if (rest_.len() < 5) return err(corruption());  // a length with no flag byte
  const uint8_t flag = rest_[4];
  const size_t payload = len - 1;
  if (rest_.len() - 5 < payload) {
    return err(IoError::unexpected_eof("failed to read block content"));
  }
  const uint8_t* p = rest_.data() + 5;
  if (flag == 1) {
    const unsigned long long declared = ZSTD_getFrameContentSize(p, payload);
    if (declared == ZSTD_CONTENTSIZE_ERROR) {
      return err(IoError::other(ZSTD_getErrorString(ZSTD_error_prefix_unknown)));
    }
    size_t cap = kUnknownFrameBuffer;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
      // The declared size comes from the file: refuse it before allocating.
      if (declared > kMaxDecompressedBlock) return err(corruption());
      cap = static_cast<size_t>(declared);
    }
    buffer_.resize(cap);
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (dctx == nullptr) return err(IoError::other("Allocation error : not enough memory"));
    const size_t rc = ZSTD_decompressDCtx(dctx, buffer_.data(), cap, p, payload);
    ZSTD_freeDCtx(dctx);
    if (ZSTD_isError(rc)) {
      buffer_.clear();
      return err(IoError::other(ZSTD_getErrorName(rc)));
    }
    buffer_.resize(rc);
  } else {
    buffer_.assign(p, p + payload);
  }
  rest_ = rest_.slice_from(5 + payload);
  return true;
}

template <class R>
Result<bool, IoError> DeltaReader<R>::advance() {
  auto payload = blocks_.buffer();
  if (!loaded_ || pos_ >= payload.size()) {
    auto more = TRY(blocks_.read_block());
    if (!more) {
      loaded_ = false;
      return false;
    }
    payload = blocks_.buffer();
    auto used = TRY(values_.load(payload));
    if (used > payload.size()) return err(corruption());
    pos_ = used;
    index_ = 0;
    loaded_ = true;
  } else {
    ++index_;
  }
  if (pos_ >= payload.size()) return false;
  const uint8_t h = payload[pos_++];
  if (h == 0x01) {
    auto k = leb128_read(payload, pos_);
    auto a = leb128_read(payload, pos_);
    if (!k || !a) return err(corruption());
    keep_ = static_cast<size_t>(*k);
    suffix_len_ = static_cast<size_t>(*a);
    if (*k != keep_ || *a != suffix_len_) return err(corruption());
  } else {
    keep_ = h & 0x0F;
    suffix_len_ = h >> 4;
  }
  if (suffix_len_ > payload.size() - pos_) return err(corruption());
  suffix_start_ = pos_;
  pos_ += suffix_len_;
  return true;
}

template class DeltaReader<VoidValueReader>;
template class DeltaReader<RangeValueReader>;
template class DeltaReader<IndexValueReader>;

template <class T>
Result<Dictionary<T>, IoError> Dictionary<T>::open(const FileSlice& slice) {
  const size_t len = slice.len();
  if (len < 20) return err(fill_error());
  auto tail = TRY(slice.read_bytes_slice({len - 20, len}));
  if (tail.len() < 20) return err(fill_error());
  const uint64_t index_offset = load_u64_le(tail.data());
  const uint64_t num_terms = load_u64_le(tail.data() + 8);
  const uint32_t version = load_u32_le(tail.data() + 16);
  if (version != 2 && version != 3) {
    return err(IoError::other("Unsupported sstable version, expected one of [2, 3], found " +
                              std::to_string(version)));
  }
  if (index_offset > len - 20) return err(corruption());
  FileSlice data = slice.sub_slice(0, index_offset);
  auto index_bytes = TRY(slice.read_bytes_slice({index_offset, len - 20}));
  if (index_bytes.len() != len - 20 - index_offset) return err(corruption());
  std::shared_ptr<const SSTableIndex> index;
  if (version == 2) {
    auto v2 = TRY(SSTableIndex::load_v2(std::move(index_bytes)));
    index = std::make_shared<const SSTableIndex>(std::move(v2));
  } else {
    if (index_bytes.len() < 8) return err(corruption());
    const size_t body = index_bytes.len() - 8;
    const uint64_t fst_len = load_u64_le(index_bytes.data() + body);
    if (fst_len == 0) {
      index = std::make_shared<const SSTableIndex>(SSTableIndex::empty_v3(index_offset));
    } else {
      auto v3 = TRY(SSTableIndexV3::load(index_bytes.slice(0, body), fst_len));
      index = std::make_shared<const SSTableIndex>(SSTableIndex::v3(std::move(v3)));
    }
  }
  return Dictionary(std::move(data), std::move(index), num_terms);
}

template <class T>
Result<OwnedBytes, IoError> Dictionary<T>::read_range(uint64_t start, uint64_t end) const {
  if (start > end || end > data_.len()) return err(corruption());
  auto bytes = TRY(data_.read_bytes_slice({static_cast<size_t>(start), static_cast<size_t>(end)}));
  if (bytes.len() != end - start) return err(corruption());
  return bytes;
}

template <class T>
Result<TermOrdLookup, IoError> Dictionary<T>::term_ord_or_next(std::span<const uint8_t> key) const {
  using K = TermOrdLookup::Kind;
  auto addr = index_->block_addr_with_key(key);
  if (!addr) return TermOrdLookup{K::Greater, UINT64_MAX};
  auto bytes = TRY(read_range(addr->start, addr->end));
  DeltaReader<typename T::ValueReader> r(std::move(bytes));
  size_t m = 0;
  uint64_t o = addr->first_ordinal;
  for (;;) {
    auto more = TRY(r.advance());
    if (!more) return TermOrdLookup{K::Greater, o};
    const size_t keep = r.keep();
    if (keep > m) {
      ++o;
      continue;
    }
    if (keep < m) return TermOrdLookup{K::Greater, o};
    auto suf = r.suffix();
    const size_t n = std::min(suf.size(), key.size() - m);
    size_t i = 0;
    while (i < n && suf[i] == key[m + i]) ++i;
    if (i < n) {
      if (suf[i] > key[m + i]) return TermOrdLookup{K::Greater, o};
      m += i;
      ++o;
      continue;
    }
    m += n;
    if (m == key.size()) {
      return TermOrdLookup{keep + suf.size() == key.size() ? K::Exact : K::Greater, o};
    }
    ++o;
  }
}

template <class T>
Result<std::pair<OrdBound, OrdBound>, IoError> Dictionary<T>::term_bounds_to_ord(
    const Bound& lower, const Bound& upper) const {
  using B = OrdBound::Kind;
  std::pair<OrdBound, OrdBound> out;
  if (lower.kind != Bound::Kind::Unbounded) {
    auto l = TRY(term_ord_or_next(lower.key));
    const bool exclusive =
        lower.kind == Bound::Kind::Excluded && l.kind == TermOrdLookup::Kind::Exact;
    out.first = {exclusive ? B::Excluded : B::Included, l.ordinal};
  }
  if (upper.kind != Bound::Kind::Unbounded) {
    auto u = TRY(term_ord_or_next(upper.key));
    const bool inclusive =
        upper.kind == Bound::Kind::Included && u.kind == TermOrdLookup::Kind::Exact;
    out.second = {inclusive ? B::Included : B::Excluded, u.ordinal};
  }
  return out;
}

template <class T>
Result<Streamer<T>, IoError> StreamerBuilder<T>::into_stream() const {
  const SSTableIndex& idx = *dict_->index_;
  const bool has_lower = lower_.kind != Bound::Kind::Unbounded;
  auto empty = [&]() { return Streamer<T>(OwnedBytes::empty(), aut_, lower_, upper_, {}); };
  uint64_t start = 0;
  std::optional<uint64_t> start_block;
  std::optional<BlockAddr> start_addr;
  if (has_lower) {
    start_block = idx.locate_with_key(lower_.key);
    if (!start_block) return empty();
    start_addr = idx.block_addr(*start_block);
    if (!start_addr) return empty();
    start = start_addr->start;
  }
  std::optional<uint64_t> upper_block;
  if (upper_.kind != Bound::Kind::Unbounded) upper_block = idx.locate_with_key(upper_.key);
  std::optional<uint64_t> last = upper_block;
  if (limit_) {
    const uint64_t after = start_block ? *start_block + 1 : 0;
    if (auto a = idx.block_addr(after)) {
      const uint64_t b = idx.block_of_ord(
          *limit_ > UINT64_MAX - a->first_ordinal ? UINT64_MAX : a->first_ordinal + *limit_);
      last = upper_block ? std::min(b, *upper_block) : b;
    }
  }
  uint64_t end = dict_->data_.len();
  if (last) {
    auto a = idx.block_addr(*last);
    if (!a) return err(corruption());
    end = a->end;
  }
  auto bytes = TRY(dict_->read_range(start, end));
  std::optional<uint64_t> before;
  if (start_addr && start_addr->first_ordinal > 0) before = start_addr->first_ordinal - 1;
  return Streamer<T>(std::move(bytes), aut_, lower_, upper_, before);
}

template <class T>
Streamer<T>::Streamer(OwnedBytes bytes, const Automaton* aut, Bound lower, Bound upper,
                      std::optional<uint64_t> ord_before)
    : reader_(std::move(bytes)),
      aut_(aut),
      term_ord_(ord_before),
      lower_(std::move(lower)),
      upper_(std::move(upper)) {
  const Automaton& a = aut_ ? *aut_ : always_;
  states_.push_back(a.start());
}

template <class T>
bool Streamer<T>::advance() {
  if (error_) return false;
  const Automaton& a = aut_ ? *aut_ : always_;
  for (;;) {
    auto more = reader_.advance();
    if (!more.ok()) {
      error_ = std::move(more).error();
      return false;
    }
    if (!*more) return false;
    term_ord_ = term_ord_ ? *term_ord_ + 1 : 0;
    const size_t keep = reader_.keep();
    if (keep > key_.size()) {
      error_ = corruption();
      return false;
    }
    states_.resize(keep + 1);
    key_.resize(keep);
    for (uint8_t b : reader_.suffix()) {
      states_.push_back(a.accept(states_.back(), b));
      key_.push_back(b);
    }
    if (lower_.kind != Bound::Kind::Unbounded) {
      const bool below =
          lower_.kind == Bound::Kind::Included ? less(key_, lower_.key) : !less(lower_.key, key_);
      if (below) continue;
      lower_ = Bound::unbounded();
    }
    if (upper_.kind != Bound::Kind::Unbounded) {
      const bool above =
          upper_.kind == Bound::Kind::Included ? less(upper_.key, key_) : !less(key_, upper_.key);
      if (above) return false;
    }
    if (!a.is_match(states_.back())) continue;
    return true;
  }
}

template class Writer<VoidSSTable>;
template class Writer<RangeSSTable>;
template class Dictionary<VoidSSTable>;
template class Dictionary<RangeSSTable>;
template class StreamerBuilder<VoidSSTable>;
template class StreamerBuilder<RangeSSTable>;
template class Streamer<VoidSSTable>;
template class Streamer<RangeSSTable>;

}  // namespace ombry::fulltext::sstable
