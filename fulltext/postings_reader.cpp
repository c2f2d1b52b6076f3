#include "fulltext/postings_reader.h"

#include <cmath>

#include "fulltext/bitpacker.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {

namespace {

size_t entry_len(IndexRecordOption o) {
  switch (o) {
    case IndexRecordOption::Basic:
      return 5;
    case IndexRecordOption::WithFreqs:
      return 8;
    case IndexRecordOption::WithFreqsAndPositions:
      return 12;
  }
  return 5;
}

}  // namespace

SkipReader::SkipReader(OwnedBytes skip, uint32_t doc_freq, IndexRecordOption layout)
    : skip_(std::move(skip)), remaining_(doc_freq), layout_(layout) {
  if (doc_freq >= 128) {
    if (!read_block_info()) {
      damaged_ = true;
      info_ = BlockInfo{};
      remaining_ = 0;
      last_doc_in_block_ = kTerminated;
    }
  } else {
    info_.tail_docs = doc_freq;
    last_doc_in_block_ = kTerminated;
  }
}

bool SkipReader::read_block_info() {
  const size_t len = entry_len(layout_);
  if (skip_.len() < len) return false;
  const uint8_t* e = skip_.data();
  info_ = BlockInfo{};
  info_.bitpacked = true;
  last_doc_in_block_ = load_u32_le(e);
  // Blocks end at increasing documents; anything else is a damaged entry.
  if (last_doc_in_block_ >= kTerminated ||
      (last_doc_in_prev_ != 0 && last_doc_in_block_ <= last_doc_in_prev_)) {
    return false;
  }
  info_.doc_width = e[4] & 0x1f;
  info_.strict = (e[4] & 0x40) != 0;
  auto tf = [](uint8_t b) { return b == 255 ? UINT32_MAX : uint32_t{b}; };
  if (layout_ == IndexRecordOption::WithFreqs) {
    info_.freq_width = e[5];
    info_.block_max_fieldnorm_id = e[6];
    info_.block_max_tf = tf(e[7]);
  } else if (layout_ == IndexRecordOption::WithFreqsAndPositions) {
    info_.freq_width = e[5];
    info_.tf_sum = load_u32_le(e + 6);
    info_.block_max_fieldnorm_id = e[10];
    info_.block_max_tf = tf(e[11]);
  }
  skip_ = skip_.slice_from(len);
  return true;
}

void SkipReader::advance() {
  if (!info_.bitpacked) {
    remaining_ = 0;
    byte_offset_ = UINT64_MAX;
    last_doc_in_prev_ = last_doc_in_block_;
    last_doc_in_block_ = kTerminated;
    info_ = BlockInfo{};
    return;
  }
  remaining_ -= 128;
  byte_offset_ += 16 * (uint64_t{info_.doc_width} + info_.freq_width);
  position_offset_ += info_.tf_sum;
  last_doc_in_prev_ = last_doc_in_block_;
  if (remaining_ >= 128) {
    if (!read_block_info()) {
      damaged_ = true;
      remaining_ = 0;
      info_ = BlockInfo{};
      last_doc_in_block_ = kTerminated;
    }
  } else {
    last_doc_in_block_ = kTerminated;
    info_ = BlockInfo{};
    info_.tail_docs = remaining_;
  }
}

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings b;
  std::fill(std::begin(b.docs_), std::end(b.docs_), kTerminated);
  std::fill(std::begin(b.freqs_), std::end(b.freqs_), 1u);
  b.loaded_ = true;
  return b;
}

BlockSegmentPostings BlockSegmentPostings::open(uint32_t doc_freq, OwnedBytes data,
                                                IndexRecordOption field_option,
                                                IndexRecordOption requested) {
  BlockSegmentPostings b = empty();
  b.loaded_ = false;
  b.doc_freq_ = doc_freq;
  if (field_option == IndexRecordOption::Basic) {
    b.mode_ = FreqReadingOption::NoFreq;
  } else {
    b.mode_ = requested == IndexRecordOption::Basic ? FreqReadingOption::SkipFreq
                                                    : FreqReadingOption::ReadFreq;
  }
  OwnedBytes skip;
  if (doc_freq >= 128) {
    ByteReader r(data.as_span());
    auto len = VInt::deserialize(r);
    size_t head = data.len() - r.remaining();
    if (!len.ok() || *len > r.remaining()) {
      b.damaged_ = true;
      b.doc_freq_ = 0;
      b.skip_ = SkipReader(OwnedBytes(), 0, IndexRecordOption::Basic);
      b.loaded_ = true;
      b.doc_len_ = 0;
      return b;
    }
    skip = data.slice(head, head + static_cast<size_t>(*len));
    data = data.slice_from(head + static_cast<size_t>(*len));
    const uint64_t blocks = doc_freq / 128;
    IndexRecordOption layout = skip.len() < 8 * blocks ? IndexRecordOption::Basic : field_option;
    b.skip_ = SkipReader(std::move(skip), doc_freq, layout);
  } else {
    b.skip_ = SkipReader(OwnedBytes(), doc_freq, field_option);
  }
  b.data_ = std::move(data);
  b.load_block();
  return b;
}

void BlockSegmentPostings::mark_damaged() {
  damaged_ = true;
  std::fill(std::begin(docs_), std::end(docs_), kTerminated);
  doc_len_ = 0;
  freq_len_ = 0;
  skip_ = SkipReader(OwnedBytes(), 0, IndexRecordOption::Basic);
  loaded_ = true;
}

void BlockSegmentPostings::load_block() {
  if (loaded_) return;
  loaded_ = true;
  const auto& info = skip_.block_info();
  const uint64_t off = skip_.byte_offset();
  if (!info.bitpacked) {
    const uint32_t k = info.tail_docs;
    std::fill(std::begin(docs_), std::end(docs_), kTerminated);
    doc_len_ = k;
    if (k == 0) return;
    if (off > data_.len()) return mark_damaged();
    ByteReader r(data_.as_span().subspan(static_cast<size_t>(off)));
    uint64_t doc = skip_.last_doc_in_previous_block();
    const bool after_block = doc != 0;
    for (uint32_t i = 0; i < k; ++i) {
      auto d = VInt::deserialize_u32(r);
      if (!d.ok()) return mark_damaged();
      doc += *d;
      // Ids strictly increase, also across the previous full block.
      if (doc >= kTerminated || ((i > 0 || after_block) && *d == 0)) return mark_damaged();
      docs_[i] = static_cast<uint32_t>(doc);
    }
    if (mode_ == FreqReadingOption::ReadFreq && !r.at_end()) {
      std::fill(std::begin(freqs_), std::end(freqs_), kTerminated);
      freq_len_ = k;
      for (uint32_t i = 0; i < k; ++i) {
        auto f = VInt::deserialize_u32(r);
        if (!f.ok()) return mark_damaged();
        freqs_[i] = *f;
      }
    }
    return;
  }
  const uint64_t need = 16 * (uint64_t{info.doc_width} + info.freq_width);
  if (info.freq_width > 32 || off > data_.len() || need > data_.len() - off) {
    return mark_damaged();
  }
  const uint8_t* p = data_.data() + off;
  uint32_t vals[128];
  bitpack128::unpack(p, info.doc_width, vals);
  uint64_t doc = skip_.last_doc_in_previous_block();
  const bool first = doc == 0;
  for (size_t i = 0; i < 128; ++i) {
    if (info.strict) {
      doc = (i == 0 && first) ? vals[0] : doc + vals[i] + 1;
    } else {
      doc += vals[i];
    }
    if (doc >= kTerminated) return mark_damaged();
    // Ids strictly increase (unflagged blocks may carry zero deltas) and the
    // block ends where its skip entry says.
    if ((i > 0 || !first) && doc <= (i > 0 ? docs_[i - 1] : skip_.last_doc_in_previous_block())) {
      return mark_damaged();
    }
    docs_[i] = static_cast<uint32_t>(doc);
  }
  if (docs_[127] != skip_.last_doc_in_block()) return mark_damaged();
  doc_len_ = 128;
  if (mode_ == FreqReadingOption::ReadFreq) {
    bitpack128::unpack(p + 16 * info.doc_width, info.freq_width, freqs_);
    if (info.strict)
      for (auto& f : freqs_) f += 1;
    freq_len_ = 128;
  }
}

void BlockSegmentPostings::advance() {
  skip_.advance();
  loaded_ = false;
  block_max_.reset();
  load_block();
}

bool BlockSegmentPostings::skip_to(uint32_t target) {
  bool passed = false;
  while (skip_.last_doc_in_block() < target) {
    skip_.advance();
    passed = true;
  }
  if (passed) {
    block_max_.reset();
    loaded_ = false;
  }
  return passed;
}

void BlockSegmentPostings::shallow_seek(uint32_t target) { skip_to(target); }

size_t BlockSegmentPostings::seek(uint32_t target) {
  skip_to(target);
  load_block();
  size_t i = docs_[63] < target ? 64 : 0;
  for (size_t step : {32u, 16u, 8u, 4u, 2u, 1u}) i += docs_[i + step - 1] < target ? step : 0;
  return i;
}

namespace {

// The stored (fieldnorm id, tf) pair maximises tf / c(L) over the block,
// with c(L) = K1 * (0.25 + 0.75 * L / A) under the segment's average A.
// Under another average A', c'(L) >= c(L) * min(1, A / A') for every L, so
// tf / c'(L) <= (tf* / c(L*)) * max(1, A' / A) for every document of the
// block. A stored tf of 0 carries no maximum (no norms or no weight at
// write time): only the term's own upper estimate is a bound then.
float widened_block_max(const Bm25Weight& bm25, uint8_t id, uint32_t tf,
                        const std::optional<float>& seg_avg) {
  const float cap = bm25.max_score();
  if (tf == 0 || !seg_avg || !(*seg_avg > 0) || !std::isfinite(*seg_avg)) return cap;
  const double idf = bm25.scaled_idf();
  if (!(idf > 0)) return cap;
  const double a = *seg_avg;
  const double len = id_to_fieldnorm(id);
  const double c = 1.2 * (0.25 + 0.75 * len / a);
  const double q = bm25.avg_field_length();
  const double m = (q > a && std::isfinite(q)) ? q / a : 1.0;
  const double r = (static_cast<double>(tf) / c) * m;
  // A relative margin well above the rounding of the f32 score formula.
  const double bound = idf * (r / (1.0 + r)) * (1.0 + 1e-5);
  const float b = static_cast<float>(bound);
  return std::isfinite(b) ? std::min(b, cap) : cap;
}

}  // namespace

float BlockSegmentPostings::block_max_score(const FieldNormReader& norms, const Bm25Weight& bm25) {
  if (block_max_) return *block_max_;
  const auto& info = skip_.block_info();
  if (info.bitpacked) {
    block_max_ =
        widened_block_max(bm25, info.block_max_fieldnorm_id, info.block_max_tf, segment_avg_);
    return *block_max_;
  }
  if (!loaded_) return bm25.max_score();
  size_t n = std::min(doc_len_, freq_len_);
  float best = 0;
  for (size_t i = 0; i < n; ++i) {
    float s = bm25.score(norms.fieldnorm_id(docs_[i]), freqs_[i]);
    if (!std::isnan(s) && s > best) best = s;
  }
  block_max_ = best;
  return best;
}

SegmentPostings::SegmentPostings(BlockSegmentPostings block,
                                 std::optional<PositionReader> positions)
    : block_(std::move(block)), positions_(std::move(positions)) {}

uint32_t SegmentPostings::advance() {
  if (cursor_ == 127) {
    cursor_ = 0;
    block_.advance();
  } else {
    ++cursor_;
  }
  return doc();
}

uint32_t SegmentPostings::seek(uint32_t target) {
  if (doc() >= target) return doc();
  size_t next = std::min<size_t>(cursor_ + 1, 127);
  if (block_.doc(next) >= target) {
    cursor_ = next;
    return doc();
  }
  size_t i = block_.seek(target);
  if (i >= 128) {
    // Every slot below the target although the skip entry said otherwise:
    // only a damaged block does this.
    block_.mark_damaged();
    cursor_ = 0;
    return doc();
  }
  cursor_ = i;
  return doc();
}

uint32_t SegmentPostings::doc_freq_given_deletes(const ReadOnlyBitSet& alive) const {
  SegmentPostings copy = *this;
  uint32_t n = 0;
  for (uint32_t d = copy.doc(); d != kTerminated; d = copy.advance()) n += alive.contains(d);
  return n;
}

Result<void, IoError> SegmentPostings::append_positions_with_offset(uint32_t offset,
                                                                    std::vector<uint32_t>& out) {
  if (!positions_) return {};
  const uint32_t tf = term_freq();
  uint64_t index = block_.skip_reader().position_offset();
  for (size_t i = 0; i < cursor_; ++i) index += block_.freq(i);
  // A damaged term frequency must not size the buffer beyond what the
  // positions can hold.
  if (index > positions_->max_deltas() || tf > positions_->max_deltas() - index) {
    return err(IoError::invalid_data("positions read beyond the term's bytes"));
  }
  const size_t at = out.size();
  out.resize(at + tf);
  TRY(positions_->read(index, std::span<uint32_t>(out.data() + at, tf)));
  uint32_t sum = offset;
  for (size_t i = at; i < out.size(); ++i) {
    sum += out[i];
    out[i] = sum;
  }
  return {};
}

}  // namespace ombry::fulltext
