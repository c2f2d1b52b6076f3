#include "fulltext/postings_serializer.h"

#include "fulltext/bitpacker.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {

// ---------------------------------------------------------------- positions

void PositionSerializer::write_position_deltas(std::span<const uint32_t> deltas) {
  for (uint32_t d : deltas) {
    block_.push_back(d);
    if (block_.size() == bitpack128::kBlockLen) flush_block();
  }
}

void PositionSerializer::flush_block() {
  if (block_.empty()) return;
  if (block_.size() == bitpack128::kBlockLen) {
    uint8_t width = bitpack128::num_bits(block_.data());
    size_t at = bytes_.size();
    bytes_.resize(at + bitpack128::packed_len(width));
    bitpack128::pack(block_.data(), width, bytes_.data() + at);
    widths_.push_back(width);
  } else {
    for (uint32_t d : block_) VInt::serialize_into_vec(d, bytes_);
  }
  block_.clear();
}

Result<uint64_t, IoError> PositionSerializer::close_term() {
  flush_block();
  std::vector<uint8_t> head;
  VInt::serialize_into_vec(widths_.size(), head);
  TRY(out_->write_all(head));
  TRY(out_->write_all(widths_));
  TRY(out_->write_all(bytes_));
  widths_.clear();
  bytes_.clear();
  return written();
}

Result<PositionReader, IoError> PositionReader::open(OwnedBytes bytes) {
  ByteReader r(bytes.as_span());
  const uint64_t m = TRY(VInt::deserialize(r));
  const size_t head = bytes.len() - r.remaining();
  if (m > r.remaining()) {
    return err(IoError::invalid_data("positions claim " + std::to_string(m) +
                                     " blocks beyond their bytes"));
  }
  PositionReader p;
  p.orig_widths_ = p.widths_ = bytes.slice(head, head + static_cast<size_t>(m));
  p.orig_packed_ = p.packed_ = bytes.slice_from(head + static_cast<size_t>(m));
  return p;
}

Result<void, IoError> PositionReader::load_block(uint64_t k) {
  uint64_t offset = 0;
  const uint64_t nw = widths_.len();
  for (uint64_t i = 0; i < std::min(k, nw); ++i) offset += 16 * uint64_t{widths_[i]};
  if (k < nw) {
    uint8_t w = widths_[k];
    if (w > 32 || offset + bitpack128::packed_len(w) > packed_.len()) {
      return err(IoError::invalid_data("positions block beyond the term's bytes"));
    }
    bitpack128::unpack(packed_.data() + offset, w, block_);
    block_len_ = 128;
  } else {
    if (k > nw || offset > packed_.len()) {
      return err(IoError::invalid_data("positions read beyond the term's bytes"));
    }
    ByteReader r(packed_.as_span().subspan(static_cast<size_t>(offset)));
    block_len_ = 0;
    while (!r.at_end() && block_len_ < 128) block_[block_len_++] = TRY(VInt::deserialize_u32(r));
  }
  block_offset_ = static_cast<int64_t>(anchor_offset_ + 128 * k);
  return {};
}

Result<void, IoError> PositionReader::read(uint64_t offset, std::span<uint32_t> out) {
  auto drop_blocks = [&](uint64_t n) -> Result<void, IoError> {
    if (n > widths_.len()) return err(IoError::invalid_data("positions skip beyond the term"));
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < n; ++i) bytes += 16 * uint64_t{widths_[i]};
    if (bytes > packed_.len()) return err(IoError::invalid_data("positions skip beyond the term"));
    widths_ = widths_.slice_from(static_cast<size_t>(n));
    packed_ = packed_.slice_from(static_cast<size_t>(bytes));
    anchor_offset_ += 128 * n;
    return {};
  };
  if (offset < anchor_offset_) {
    widths_ = orig_widths_;
    packed_ = orig_packed_;
    anchor_offset_ = 0;
    block_offset_ = INT64_MAX;
  }
  if (block_offset_ != INT64_MAX && offset >= static_cast<uint64_t>(block_offset_) &&
      offset - static_cast<uint64_t>(block_offset_) < 128) {
    TRY(drop_blocks((static_cast<uint64_t>(block_offset_) - anchor_offset_) / 128));
  } else {
    TRY(drop_blocks((offset - anchor_offset_) / 128));
    TRY(load_block(0));
  }
  size_t in_block = static_cast<size_t>(offset - static_cast<uint64_t>(block_offset_));
  size_t done = 0;
  uint64_t next = 1;
  while (done < out.size()) {
    if (in_block >= block_len_) {
      if (block_len_ < 128) return err(IoError::invalid_data("positions read past the term"));
      TRY(load_block(next++));
      in_block = 0;
      continue;
    }
    size_t n = std::min(out.size() - done, block_len_ - in_block);
    std::copy(block_ + in_block, block_ + in_block + n, out.begin() + static_cast<ptrdiff_t>(done));
    done += n;
    in_block += n;
  }
  return {};
}

// ---------------------------------------------------------------- postings

FieldSerializer::FieldSerializer(IndexRecordOption option, CountingWriter& postings,
                                 TermDictionaryBuilder dict,
                                 std::optional<FieldNormReader> fieldnorms, float avg_len)
    : option_(option),
      postings_(&postings),
      postings_start_(postings.bytes_written()),
      dict_(std::move(dict)),
      fieldnorms_(std::move(fieldnorms)),
      avg_len_(avg_len) {}

Result<std::unique_ptr<FieldSerializer>, IoError> FieldSerializer::create(
    CompositeWrite& terms, CompositeWrite& postings, CompositeWrite& positions, Field field,
    IndexRecordOption option, uint64_t total_num_tokens,
    std::optional<FieldNormReader> fieldnorms) {
  CountingWriter& tw = terms.start_section(field);
  CountingWriter& pw = postings.start_section(field);
  CountingWriter& qw = positions.start_section(field);
  TRY(write_u64_le(pw, total_num_tokens));
  auto dict = TRY(TermDictionaryBuilder::create(tw));
  float avg = 0;
  if (fieldnorms) {
    avg = static_cast<float>(total_num_tokens) / static_cast<float>(fieldnorms->num_docs());
  }
  auto fs = std::unique_ptr<FieldSerializer>(
      new FieldSerializer(option, pw, std::move(dict), std::move(fieldnorms), avg));
  if (option == IndexRecordOption::WithFreqsAndPositions) fs->positions_.emplace(qw);
  return fs;
}

uint8_t FieldSerializer::fieldnorm_id(uint32_t doc) const {
  return fieldnorms_ ? fieldnorms_->fieldnorm_id(doc) : 0;
}

Result<void, IoError> FieldSerializer::new_term(std::span<const uint8_t> term,
                                                uint32_t term_doc_freq, bool record_term_freq) {
  if (term_open_) fatal("Called new_term, while the previous term was not closed.");
  term_open_ = true;
  block_len_ = 0;
  last_encoded_doc_ = 0;
  const uint64_t p = postings_->bytes_written() - postings_start_;
  const uint64_t q = positions_ ? positions_->written() : 0;
  info_ = TermInfo{0, {p, p}, {q, q}};
  TRY(dict_.insert_key(term));
  bm25_.reset();
  term_has_freqs_ = record_term_freq && option_ != IndexRecordOption::Basic;
  if (term_has_freqs_ && fieldnorms_ && fieldnorms_->num_docs() != 0) {
    auto w =
        Bm25Weight::for_one_term_without_explain(term_doc_freq, fieldnorms_->num_docs(), avg_len_);
    // A caller's doc freq above the segment's documents only loses block maxima.
    if (w.ok()) bm25_ = *w;
  }
  return {};
}

void FieldSerializer::write_doc(uint32_t doc, uint32_t term_freq,
                                std::span<const uint32_t> position_deltas) {
  info_.doc_freq += 1;
  docs_[block_len_] = doc;
  freqs_[block_len_] = term_freq;
  if (++block_len_ == bitpack128::kBlockLen) write_block();
  if (positions_) {
    if (position_deltas.size() != term_freq) {
      fatal("assertion `left == right` failed: term_freq and position deltas");
    }
    positions_->write_position_deltas(position_deltas);
  }
}

void FieldSerializer::write_block() {
  const uint32_t prev = last_encoded_doc_ == 0 ? ~0u : last_encoded_doc_;
  const uint8_t dw = bitpack128::num_bits_strictly_sorted(prev, docs_);
  if (dw >= 32) fatal("bitwidth needs to be less than 32, but got " + std::to_string(dw));
  size_t at = out_.size();
  out_.resize(at + bitpack128::packed_len(dw));
  bitpack128::pack_strictly_sorted(prev, docs_, dw, out_.data() + at);
  last_encoded_doc_ = docs_[127];
  append_u32_le(skip_, last_encoded_doc_);
  skip_.push_back(static_cast<uint8_t>(dw | 0x40));
  if (term_has_freqs_) {
    uint32_t minus1[128];
    uint32_t sum = 0;
    for (size_t i = 0; i < 128; ++i) {
      minus1[i] = freqs_[i] - 1;
      sum += freqs_[i];
    }
    const uint8_t fw = bitpack128::num_bits(minus1);
    at = out_.size();
    out_.resize(at + bitpack128::packed_len(fw));
    bitpack128::pack(minus1, fw, out_.data() + at);
    skip_.push_back(fw);
    if (option_ == IndexRecordOption::WithFreqsAndPositions) append_u32_le(skip_, sum);
    if (bm25_ && fieldnorms_) {
      auto factor = [&](size_t i) {
        float t = static_cast<float>(freqs_[i]);
        return t / (t + bm25_->length_norm(fieldnorm_id(docs_[i])));
      };
      size_t best = 0;
      for (size_t i = 1; i < 128; ++i)
        if (!(factor(best) > factor(i))) best = i;
      skip_.push_back(fieldnorm_id(docs_[best]));
      skip_.push_back(static_cast<uint8_t>(std::min<uint32_t>(freqs_[best], 255)));
    } else {
      skip_.push_back(0);
      skip_.push_back(0);
    }
  }
  block_len_ = 0;
}

Result<void, IoError> FieldSerializer::close_term() {
  if (!term_open_) return {};
  if (block_len_ > 0) {
    uint32_t prev = last_encoded_doc_;
    for (size_t i = 0; i < block_len_; ++i) {
      VInt::serialize_into_vec(docs_[i] - prev, out_);
      prev = docs_[i];
    }
    if (term_has_freqs_)
      for (size_t i = 0; i < block_len_; ++i) VInt::serialize_into_vec(freqs_[i], out_);
    block_len_ = 0;
  }
  if (info_.doc_freq >= 128) {
    std::vector<uint8_t> len;
    VInt::serialize_into_vec(skip_.size(), len);
    TRY(postings_->write_all(len));
    TRY(postings_->write_all(skip_));
  }
  TRY(postings_->write_all(out_));
  out_.clear();
  skip_.clear();
  bm25_.reset();
  info_.postings_range.end = postings_->bytes_written() - postings_start_;
  if (positions_) info_.positions_range.end = TRY(positions_->close_term());
  dict_.insert_value(info_);
  term_open_ = false;
  return {};
}

Result<void, IoError> FieldSerializer::close() {
  TRY(close_term());
  TRY(postings_->flush());
  return dict_.finish();
}

}  // namespace ombry::fulltext
