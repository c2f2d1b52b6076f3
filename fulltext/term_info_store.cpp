#include "fulltext/term_info_store.h"

#include <cstring>

#include "fulltext/bitpacker.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {

namespace {

uint8_t offset_bits(uint64_t v) {
  uint8_t n = compute_num_bits(v);
  return n > 56 ? 64 : n;
}

}  // namespace

void TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  block_.push_back(info);
  ++num_terms_;
  if (block_.size() == kTermInfoBlockLen) flush_block();
}

void TermInfoStoreWriter::flush_block() {
  if (block_.empty()) return;
  const TermInfo& ref = block_[0];
  const TermInfo& last = block_.back();
  const uint64_t p0 = ref.postings_range.start, q0 = ref.positions_range.start;
  uint32_t max_df = 0;
  for (size_t j = 1; j < block_.size(); ++j) max_df = std::max(max_df, block_[j].doc_freq);
  const uint8_t dn = compute_num_bits(max_df);
  const uint8_t pn = offset_bits(last.postings_range.end - p0);
  const uint8_t qn = offset_bits(last.positions_range.end - q0);
  const uint64_t plen = ref.postings_range.len(), qlen = ref.positions_range.len();
  if (plen > UINT32_MAX || qlen > UINT32_MAX) fatal("term info reference range above 4 GiB");
  append_u64_le(headers_, bits_.size());
  append_u32_le(headers_, ref.doc_freq);
  append_u64_le(headers_, p0);
  append_u32_le(headers_, static_cast<uint32_t>(plen));
  append_u64_le(headers_, q0);
  append_u32_le(headers_, static_cast<uint32_t>(qlen));
  headers_.push_back(dn);
  headers_.push_back(pn);
  headers_.push_back(qn);
  BitPacker p;
  for (size_t j = 1; j < block_.size(); ++j) {
    p.write(block_[j].postings_range.start - p0, pn, bits_);
    p.write(block_[j].positions_range.start - q0, qn, bits_);
    p.write(block_[j].doc_freq, dn, bits_);
  }
  p.write(last.postings_range.end - p0, pn, bits_);
  p.write(last.positions_range.end - q0, qn, bits_);
  p.flush(bits_);
  block_.clear();
}

std::vector<uint8_t> TermInfoStoreWriter::serialize_to_vec() {
  flush_block();
  std::vector<uint8_t> out;
  append_u64_le(out, headers_.size());
  append_u64_le(out, num_terms_);
  out.insert(out.end(), headers_.begin(), headers_.end());
  out.insert(out.end(), bits_.begin(), bits_.end());
  return out;
}

Result<void, IoError> TermInfoStoreWriter::serialize(Write& w) {
  return w.write_all(serialize_to_vec());
}

Result<TermInfoStore, IoError> TermInfoStore::open(const FileSlice& data) {
  if (data.len() < 16) return err(fill_error());
  OwnedBytes head = TRY(data.read_bytes_slice({0, 16}));
  if (head.len() < 16) return err(fill_error());
  const uint64_t l = load_u64_le(head.data());
  const uint64_t n = load_u64_le(head.data() + 8);
  if (l > data.len() - 16) {
    return err(IoError::invalid_data("term info store headers of " + std::to_string(l) +
                                     " bytes exceed the store"));
  }
  const uint64_t blocks = (n + kTermInfoBlockLen - 1) / kTermInfoBlockLen;
  if (l % kTermInfoHeaderLen != 0 || l / kTermInfoHeaderLen != blocks) {
    return err(IoError::invalid_data("term info store headers of " + std::to_string(l) +
                                     " bytes do not cover " + std::to_string(n) + " terms"));
  }
  TermInfoStore s;
  s.num_terms_ = n;
  s.headers_ = TRY(data.read_bytes_slice({16, 16 + static_cast<size_t>(l)}));
  s.bits_ = TRY(data.read_bytes_slice({16 + static_cast<size_t>(l), data.len()}));
  return s;
}

Result<TermInfo, IoError> TermInfoStore::get(uint64_t ord) const {
  if (ord >= num_terms_) {
    return err(IoError::invalid_data("term ordinal " + std::to_string(ord) +
                                     " beyond the store of " + std::to_string(num_terms_)));
  }
  const uint64_t block = ord / kTermInfoBlockLen;
  const uint64_t k = ord % kTermInfoBlockLen;
  if ((block + 1) * kTermInfoHeaderLen > headers_.len()) {
    return err(IoError::invalid_data("Failed to deserialize terminfoblockmeta"));
  }
  const uint8_t* h = headers_.data() + block * kTermInfoHeaderLen;
  const uint64_t bit_offset = load_u64_le(h);
  const uint32_t df0 = load_u32_le(h + 8);
  const uint64_t p0 = load_u64_le(h + 12);
  const uint32_t plen = load_u32_le(h + 20);
  const uint64_t q0 = load_u64_le(h + 24);
  const uint32_t qlen = load_u32_le(h + 32);
  const uint8_t dn = h[36], pn = h[37], qn = h[38];
  if (k == 0) return TermInfo{df0, {p0, p0 + plen}, {q0, q0 + qlen}};
  if (dn > 56 || pn > 56 || qn > 56) {
    return err(IoError::invalid_data("term info block width above 56 bits"));
  }
  if (bit_offset > bits_.len()) {
    return err(IoError::invalid_data("term info block starts beyond the bit data"));
  }
  auto data = bits_.as_span().subspan(static_cast<size_t>(bit_offset));
  const uint64_t w = uint64_t{pn} + qn + dn;
  auto read = [&](uint64_t bit, uint8_t width) -> uint64_t {
    if (width == 0) return 0;
    uint64_t byte = bit / 8;
    uint32_t shift = static_cast<uint32_t>(bit % 8);
    uint8_t buf[8] = {};
    if (byte < data.size()) {
      std::memcpy(buf, data.data() + byte, std::min<size_t>(8, data.size() - byte));
    }
    uint64_t v;
    std::memcpy(&v, buf, 8);
    return (v >> shift) & ((uint64_t{1} << width) - 1);
  };
  TermInfo t;
  t.postings_range = {p0 + read((k - 1) * w, pn), p0 + read(k * w, pn)};
  t.positions_range = {q0 + read((k - 1) * w + pn, qn), q0 + read(k * w + pn, qn)};
  t.doc_freq = static_cast<uint32_t>(read((k - 1) * w + pn + qn, dn));
  return t;
}

}  // namespace ombry::fulltext
