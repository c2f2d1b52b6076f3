#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "fulltext/bitpacker.h"
#include "fulltext/postings_reader.h"
#include "fulltext/postings_serializer.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {
namespace {

struct Doc {
  uint32_t id;
  std::vector<uint32_t> positions;  // absolute, increasing
};

struct Written {
  std::vector<uint8_t> terms, postings, positions;
};

std::vector<uint32_t> deltas_of(const std::vector<uint32_t>& pos) {
  std::vector<uint32_t> d;
  uint32_t prev = 0;
  for (uint32_t p : pos) {
    d.push_back(p - prev);
    prev = p;
  }
  return d;
}

Written write_field(const std::vector<std::pair<std::string, std::vector<Doc>>>& terms,
                    IndexRecordOption opt, std::optional<FieldNormReader> norms) {
  Written w;
  CompositeWrite t(std::make_unique<VecWriter>(w.terms));
  CompositeWrite p(std::make_unique<VecWriter>(w.postings));
  CompositeWrite q(std::make_unique<VecWriter>(w.positions));
  auto fs = std::move(FieldSerializer::create(t, p, q, 0, opt, 1000, norms)).value();
  for (const auto& [term, docs] : terms) {
    EXPECT_TRUE(fs->new_term({reinterpret_cast<const uint8_t*>(term.data()), term.size()},
                             static_cast<uint32_t>(docs.size()), true)
                    .ok());
    for (const auto& d : docs) {
      auto deltas = deltas_of(d.positions);
      fs->write_doc(d.id, static_cast<uint32_t>(d.positions.size()),
                    opt == IndexRecordOption::WithFreqsAndPositions
                        ? std::span<const uint32_t>(deltas)
                        : std::span<const uint32_t>());
    }
    EXPECT_TRUE(fs->close_term().ok());
  }
  EXPECT_TRUE(fs->close().ok());
  EXPECT_TRUE(t.close().ok());
  EXPECT_TRUE(p.close().ok());
  EXPECT_TRUE(q.close().ok());
  return w;
}

// Decodes one term's postings as the format describes.
std::vector<std::pair<uint32_t, uint32_t>> decode(std::span<const uint8_t> bytes, uint32_t n,
                                                  bool freqs, size_t entry_len) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  ByteReader r(bytes);
  std::vector<uint8_t> skip;
  if (n >= 128) {
    uint64_t len = *VInt::deserialize(r);
    EXPECT_EQ(len, (n / 128) * entry_len);
    auto s = *r.read_bytes(len);
    skip.assign(s.begin(), s.end());
  }
  uint32_t prev = 0;
  for (uint32_t b = 0; b < n / 128; ++b) {
    const uint8_t* e = skip.data() + b * entry_len;
    uint8_t dw = e[4] & 0x1f;
    EXPECT_EQ(e[4] & 0x40, 0x40);
    uint32_t docs[128], fr[128];
    bitpack128::unpack_strictly_sorted(prev == 0 ? ~0u : prev, r.rest().data(), dw, docs);
    r.advance(16 * dw);
    if (freqs) {
      uint8_t fw = e[5];
      bitpack128::unpack(r.rest().data(), fw, fr);
      r.advance(16 * fw);
    }
    for (int i = 0; i < 128; ++i) out.push_back({docs[i], freqs ? fr[i] + 1 : 0});
    EXPECT_EQ(load_u32_le(e), docs[127]);
    prev = docs[127];
  }
  std::vector<uint32_t> tail;
  for (uint32_t i = 0; i < n % 128; ++i) tail.push_back(prev += *VInt::deserialize_u32(r));
  for (uint32_t i = 0; i < n % 128; ++i)
    out.push_back({tail[i], freqs ? *VInt::deserialize_u32(r) : 0});
  EXPECT_TRUE(r.at_end());
  return out;
}

std::vector<Doc> make_docs(uint32_t n, std::mt19937& rng, uint32_t first = 0) {
  std::vector<Doc> docs;
  uint32_t id = first;
  for (uint32_t i = 0; i < n; ++i) {
    Doc d{id, {}};
    uint32_t pos = rng() % 5;
    for (uint32_t k = 0, tf = 1 + rng() % (i % 50 == 0 ? 300 : 4); k < tf; ++k)
      d.positions.push_back(pos += 1 + rng() % 3);
    docs.push_back(d);
    id += 1 + rng() % 9;
  }
  return docs;
}

TEST(Postings, TermsOfEveryShapeRoundTrip) {
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, std::vector<Doc>>> terms = {
      {"a", {}},
      {"b", make_docs(127, rng)},
      {"c", make_docs(128, rng)},
      {"d", make_docs(129, rng)},
      {"e", make_docs(1000, rng, 0)},
  };
  std::vector<uint8_t> norm_bytes(20000, 7);
  struct Shape {
    IndexRecordOption opt;
    size_t entry;
    bool freqs;
  } shapes[] = {{IndexRecordOption::Basic, 5, false},
                {IndexRecordOption::WithFreqs, 8, true},
                {IndexRecordOption::WithFreqsAndPositions, 12, true}};
  for (const auto& s : shapes) {
    auto norms = FieldNormReader::open(FileSlice::from_vec(norm_bytes)).value();
    auto w = write_field(terms, s.opt, norms);
    auto idx = CompositeFile::open(FileSlice::from_vec(w.postings)).value();
    auto body = idx.open_read(0)->read_bytes().value();
    EXPECT_EQ(load_u64_le(body.data()), 1000u);
    auto dict =
        TermDictionary::open(*CompositeFile::open(FileSlice::from_vec(w.terms))->open_read(0))
            .value();
    auto pos_file = CompositeFile::open(FileSlice::from_vec(w.positions)).value();
    auto pos_body = pos_file.open_read(0)->read_bytes().value();
    for (const auto& [term, docs] : terms) {
      auto info = dict.get({reinterpret_cast<const uint8_t*>(term.data()), term.size()})->value();
      EXPECT_EQ(info.doc_freq, docs.size());
      auto got =
          decode(body.as_span().subspan(8 + info.postings_range.start, info.postings_range.len()),
                 info.doc_freq, s.freqs, s.entry);
      ASSERT_EQ(got.size(), docs.size());
      for (size_t i = 0; i < docs.size(); ++i) {
        EXPECT_EQ(got[i].first, docs[i].id);
        if (s.freqs) {
          EXPECT_EQ(got[i].second, docs[i].positions.size());
        }
      }
      if (s.opt != IndexRecordOption::WithFreqsAndPositions) {
        EXPECT_EQ(info.positions_range.len(), 0u);
        continue;
      }
      auto reader =
          PositionReader::open(pos_body.slice(info.positions_range.start, info.positions_range.end))
              .value();
      // Forward, then backward: a read before the anchor starts over.
      std::vector<uint64_t> offsets;
      uint64_t off = 0;
      for (const auto& d : docs) {
        offsets.push_back(off);
        off += d.positions.size();
      }
      for (size_t pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < docs.size(); ++k) {
          size_t i = pass == 0 ? k : docs.size() - 1 - k;
          std::vector<uint32_t> out(docs[i].positions.size());
          ASSERT_TRUE(reader.read(offsets[i], out).ok());
          EXPECT_EQ(out, deltas_of(docs[i].positions)) << term << " " << i;
        }
      }
    }
  }
}

TEST(Postings, PinnedLayoutOfA128DocTerm) {
  std::vector<Doc> docs;
  for (uint32_t i = 0; i < 128; ++i) docs.push_back({i, {1}});
  docs[5].positions = {1, 2, 3};
  auto w = write_field({{"x", docs}}, IndexRecordOption::WithFreqsAndPositions, std::nullopt);
  auto body =
      CompositeFile::open(FileSlice::from_vec(w.postings))->open_read(0)->read_bytes().value();
  const uint8_t* p = body.data() + 8;
  EXPECT_EQ(p[0], 0x8C);  // skip length 12
  EXPECT_EQ(load_u32_le(p + 1), 127u);
  EXPECT_EQ(p[5], 0x40);  // consecutive ids from 0: strict deltas all 0
  EXPECT_EQ(p[6], 2);     // frequencies minus 1: largest 2
  EXPECT_EQ(load_u32_le(p + 7), 130u);
  EXPECT_EQ(p[11], 0);  // no fieldnorm reader: block max (0, 0)
  EXPECT_EQ(p[12], 0);
  EXPECT_EQ(body.len(), 8u + 13 + 0 + 32);
}

TEST(Postings, BlockMaxPrefersTheLaterOfEqualFactorsAndCapsFrequency) {
  std::vector<Doc> docs;
  for (uint32_t i = 0; i < 128; ++i) docs.push_back({i, {1}});
  docs[100].positions.clear();
  for (uint32_t k = 0; k < 300; ++k) docs[100].positions.push_back(k + 1);
  std::vector<uint8_t> norms(128, 10);
  auto reader = FieldNormReader::open(FileSlice::from_vec(norms)).value();
  auto w = write_field({{"x", docs}}, IndexRecordOption::WithFreqs, reader);
  auto body =
      CompositeFile::open(FileSlice::from_vec(w.postings))->open_read(0)->read_bytes().value();
  const uint8_t* e = body.data() + 8 + 1;
  EXPECT_EQ(e[6], 10);
  EXPECT_EQ(e[7], 255);
  // All equal: the last document wins.
  std::vector<Doc> flat;
  for (uint32_t i = 0; i < 128; ++i) flat.push_back({i * 2, {1, 2}});
  std::vector<uint8_t> varied(256, 10);
  varied[254] = 10;
  auto w2 = write_field({{"x", flat}}, IndexRecordOption::WithFreqs,
                        FieldNormReader::open(FileSlice::from_vec(varied)).value());
  auto b2 =
      CompositeFile::open(FileSlice::from_vec(w2.postings))->open_read(0)->read_bytes().value();
  EXPECT_EQ(b2.data()[8 + 1 + 7], 2);
}

TEST(Postings, DamagedPositionsAreRefused) {
  // Two blocks claimed, one width byte present.
  std::vector<uint8_t> two = {0x82, 5};
  EXPECT_FALSE(PositionReader::open(OwnedBytes::from_vec(two)).ok());
  EXPECT_FALSE(PositionReader::open(OwnedBytes::from_vec({})).ok());
  // One block of width 20 but no packed bytes.
  auto r = PositionReader::open(OwnedBytes::from_vec({0x81, 20})).value();
  uint32_t out[4];
  EXPECT_FALSE(r.read(0, out).ok());
  // A tail of two deltas: reading three is refused.
  auto t = PositionReader::open(OwnedBytes::from_vec({0x80, 0x81, 0x82})).value();
  uint32_t three[3];
  EXPECT_FALSE(t.read(0, three).ok());
  uint32_t ok2[2];
  ASSERT_TRUE(t.read(0, ok2).ok());
  EXPECT_EQ(ok2[1], 2u);
}

}  // namespace
}  // namespace ombry::fulltext

namespace ombry::fulltext {
namespace {

struct Opened {
  Written w;
  TermDictionary dict;
  OwnedBytes postings, positions;
};

Opened open_field(const std::vector<std::pair<std::string, std::vector<Doc>>>& terms,
                  IndexRecordOption opt) {
  std::vector<uint8_t> norms(20000, 9);
  auto w = write_field(terms, opt, FieldNormReader::open(FileSlice::from_vec(norms)).value());
  auto dict = TermDictionary::open(*CompositeFile::open(FileSlice::from_vec(w.terms))->open_read(0))
                  .value();
  auto p = CompositeFile::open(FileSlice::from_vec(w.postings))->open_read(0)->read_bytes().value();
  auto q =
      CompositeFile::open(FileSlice::from_vec(w.positions))->open_read(0)->read_bytes().value();
  return {std::move(w), std::move(dict), p.slice_from(8), q};
}

SegmentPostings postings_of(const Opened& o, const std::string& term, IndexRecordOption field,
                            IndexRecordOption requested) {
  auto info = o.dict.get({reinterpret_cast<const uint8_t*>(term.data()), term.size()})->value();
  auto block = BlockSegmentPostings::open(
      info.doc_freq, o.postings.slice(info.postings_range.start, info.postings_range.end), field,
      requested);
  std::optional<PositionReader> pos;
  if (field == IndexRecordOption::WithFreqsAndPositions)
    pos = PositionReader::open(
              o.positions.slice(info.positions_range.start, info.positions_range.end))
              .value();
  return SegmentPostings(std::move(block), std::move(pos));
}

TEST(PostingsReader, IteratesSeeksAndReadsPositions) {
  std::mt19937 rng(12);
  std::vector<std::pair<std::string, std::vector<Doc>>> terms = {
      {"few", make_docs(5, rng)}, {"many", make_docs(1000, rng)}, {"one28", make_docs(128, rng)}};
  auto opt = IndexRecordOption::WithFreqsAndPositions;
  auto o = open_field(terms, opt);
  for (const auto& [term, docs] : terms) {
    auto p = postings_of(o, term, opt, opt);
    EXPECT_EQ(p.doc_freq(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      ASSERT_EQ(p.doc(), docs[i].id) << term << " " << i;
      EXPECT_EQ(p.term_freq(), docs[i].positions.size());
      std::vector<uint32_t> pos;
      ASSERT_TRUE(p.append_positions_with_offset(10, pos).ok());
      std::vector<uint32_t> want;
      for (uint32_t x : docs[i].positions) want.push_back(x + 10);
      EXPECT_EQ(pos, want) << term << " " << i;
      p.advance();
    }
    EXPECT_EQ(p.doc(), kTerminated);
    EXPECT_EQ(p.advance(), kTerminated);
    // Seeks to random targets land on the first doc not below them.
    auto s = postings_of(o, term, opt, IndexRecordOption::WithFreqs);
    uint32_t target = 0;
    for (int k = 0; k < 30; ++k) {
      target += rng() % 200;
      uint32_t want = kTerminated;
      for (const auto& d : docs)
        if (d.id >= target) {
          want = d.id;
          break;
        }
      ASSERT_EQ(s.seek(target), want) << term << " " << target;
    }
    EXPECT_EQ(s.seek(kTerminated), kTerminated);
  }
}

TEST(PostingsReader, FrequenciesBlockMaxAndDeletes) {
  std::mt19937 rng(13);
  auto docs = make_docs(300, rng);
  auto o = open_field({{"t", docs}}, IndexRecordOption::WithFreqs);
  auto p = postings_of(o, "t", IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqs);
  auto bm25 = *Bm25Weight::for_one_term(300, 20000, 9.0f);
  std::vector<uint8_t> nb(20000, 9);
  auto norms = FieldNormReader::open(FileSlice::from_vec(nb)).value();
  auto& block = p.block_postings();
  for (int b = 0; b < 3; ++b) {
    float bound = block.block_max_score(norms, bm25);
    for (size_t i = 0; i < block.docs().size(); ++i)
      EXPECT_LE(bm25.score(norms.fieldnorm_id(block.doc(i)), block.freq(i)), bound);
    block.advance();
  }
  // Basic reading of a WithFreqs field: no frequencies decoded.
  auto basic = postings_of(o, "t", IndexRecordOption::WithFreqs, IndexRecordOption::Basic);
  EXPECT_EQ(basic.doc(), docs[0].id);
  BitSet alive = BitSet::with_all(20000);
  auto all = *ReadOnlyBitSet::open(OwnedBytes::from_vec(alive.serialize()));
  EXPECT_EQ(p.doc_freq_given_deletes(all), 0u);  // p is exhausted: from the current state
  auto fresh = postings_of(o, "t", IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqs);
  EXPECT_EQ(fresh.doc_freq_given_deletes(all), 300u);
  alive.remove(docs[0].id);
  alive.remove(docs[299].id);
  auto some = *ReadOnlyBitSet::open(OwnedBytes::from_vec(alive.serialize()));
  EXPECT_EQ(fresh.doc_freq_given_deletes(some), 298u);
}

TEST(PostingsReader, RepeatedOrMisplacedIdsEndThePostings) {
  // 129 documents: one full block ending at 127, then a tail of one.
  std::vector<Doc> docs;
  for (uint32_t d = 0; d < 129; ++d) docs.push_back({d, {0}});
  auto o = open_field({{"t", docs}}, IndexRecordOption::Basic);
  auto good = o.postings.to_vec();
  ASSERT_EQ(good.back(), 0x81);  // the tail's delta 1 from doc 127
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const std::vector<Case> cases = {
      {"tail repeats the block's last id", [](auto& b) { b.back() = 0x80; }},
      {"skip entry names another last id", [](auto& b) { b[1] = 100; }},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.damage(b);
    SegmentPostings p(
        BlockSegmentPostings::open(129, OwnedBytes::from_vec(b), IndexRecordOption::Basic,
                                   IndexRecordOption::Basic),
        std::nullopt);
    std::vector<uint32_t> seen;
    for (; p.doc() != kTerminated && seen.size() < 200; p.advance()) seen.push_back(p.doc());
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_GT(seen[i], seen[i - 1]) << c.what;
    EXPECT_LT(seen.size(), 129u) << c.what;
    EXPECT_TRUE(p.damaged()) << c.what;
  }
}

TEST(PostingsReader, DamagedPostingsEndWithoutReadingOutside) {
  std::mt19937 rng(14);
  auto docs = make_docs(700, rng);
  auto o = open_field({{"t", docs}}, IndexRecordOption::WithFreqsAndPositions);
  auto bytes = o.postings.to_vec();
  for (int trial = 0; trial < 500; ++trial) {
    auto b = bytes;
    for (int i = 0; i < 3; ++i) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    size_t cut = rng() % (b.size() + 1);
    auto block = BlockSegmentPostings::open(
        700, OwnedBytes::from_vec(std::vector<uint8_t>(b.begin(), b.begin() + cut)),
        IndexRecordOption::WithFreqsAndPositions, IndexRecordOption::WithFreqs);
    SegmentPostings p(std::move(block), std::nullopt);
    uint32_t prev = 0;
    for (int i = 0; i < 2000 && p.doc() != kTerminated; ++i) {
      ASSERT_LT(p.doc(), kTerminated);
      // Damage never makes ids repeat or run backwards.
      if (i > 0) ASSERT_GT(p.doc(), prev) << trial;
      prev = p.doc();
      if (i % 7 == 0) {
        p.seek(prev + 50);
      } else {
        p.advance();
      }
    }
  }
}

}  // namespace
}  // namespace ombry::fulltext
