#include <gtest/gtest.h>

#include <map>

#include "fulltext/index.h"
#include "fulltext/inverted_index_serializer.h"
#include "fulltext/postings_reader.h"
#include "fulltext/postings_writer.h"
#include "fulltext/ram_directory.h"
#include "fulltext/term_dictionary.h"

namespace ombry::fulltext {
namespace {

struct Posting {
  uint32_t doc;
  uint32_t tf;
  std::vector<uint32_t> positions;
  bool operator==(const Posting&) const = default;
};
using FieldPostings = std::map<std::string, std::vector<Posting>>;

Schema text_schema(IndexRecordOption opt) {
  SchemaBuilder b;
  TextOptions o;
  o.indexing = TextFieldIndexing{opt, true, "default"};
  (void)b.add_field(*FieldEntry::create("body", FieldType::text(o)));
  JsonObjectOptions j;
  j.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, false, "default"};
  (void)b.add_field(*FieldEntry::create("attrs", FieldType::json_object(j)));
  return b.build();
}

// Tokens at explicit positions and lengths, for position arithmetic.
std::unique_ptr<TokenStream> tokens(std::vector<std::pair<std::string, uint64_t>> toks,
                                    uint64_t pos_len_of_last = 1) {
  PreTokenizedString s;
  uint64_t p = 0;
  for (size_t i = 0; i < toks.size(); ++i) {
    Token t;
    t.text = toks[i].first;
    t.position = p + toks[i].second;
    p = t.position;
    t.position_length = i + 1 == toks.size() ? pos_len_of_last : 1;
    s.tokens.push_back(t);
  }
  return pre_tokenized_stream(std::move(s));
}

// Writes one segment's inverted index from the writers, then reads every
// term of `field` back through the dictionary and postings readers.
class SegmentFixture {
 public:
  explicit SegmentFixture(Schema schema)
      : index_(IndexBuilder().schema(schema).create(std::make_unique<RamDirectory>()).value()),
        segment_(index_.new_segment()) {
    for (const auto& e : schema.fields())
      writers_.push_back(postings_writer_for_field(e.field_type));
  }
  PostingsWriter& writer(Field f) { return *writers_[f]; }
  IndexingContext& ctx() { return ctx_; }

  void serialize() {
    auto ser = InvertedIndexSerializer::open(segment_).value();
    const auto order = ctx_.path_to_unordered_id.unordered_id_to_ordered_id();
    const auto paths = ctx_.path_to_unordered_id.ordered_id_to_path();
    const auto terms = sorted_terms(ctx_, index_.schema(), order);
    for (Field f = 0; f < writers_.size(); ++f) {
      auto fs = ser.new_field(f, writers_[f]->total_num_tokens(), std::nullopt).value();
      std::vector<TermEntry> mine;
      for (const auto& t : terms)
        if (t.field == f) mine.push_back(t);
      ASSERT_TRUE(writers_[f]->serialize(mine, paths, ctx_, *fs).ok());
      ASSERT_TRUE(fs->close().ok());
    }
    ASSERT_TRUE(ser.close().ok());
  }

  OwnedBytes section(SegmentComponent c, Field f) {
    auto slice = segment_.open_read(c).value();
    auto composite = CompositeFile::open(slice).value();
    return composite.open_read(f)->read_bytes().value();
  }

  FieldPostings read(Field f) {
    const auto field_opt = serialized_record_option(index_.schema().entry(f).field_type);
    const bool json = index_.schema().entry(f).field_type.kind() == FieldType::Kind::JsonObject;
    auto slice = segment_.open_read(SegmentComponent::Terms).value();
    auto dict = TermDictionary::open(*CompositeFile::open(slice).value().open_read(f)).value();
    auto postings = section(SegmentComponent::Postings, f).slice_from(8);
    auto positions = section(SegmentComponent::Positions, f);
    FieldPostings out;
    auto s = dict.stream();
    while (s.advance()) {
      const auto& info = s.value();
      // Non-text JSON leaves are written without frequencies.
      const auto key_bytes = s.key();
      const auto zero = std::find(key_bytes.begin(), key_bytes.end(), uint8_t{0});
      const bool text_leaf =
          zero != key_bytes.end() && zero + 1 != key_bytes.end() && zero[1] == 's';
      const auto opt = json && !text_leaf ? IndexRecordOption::Basic : field_opt;
      auto block = BlockSegmentPostings::open(
          info.doc_freq, postings.slice(info.postings_range.start, info.postings_range.end), opt,
          opt);
      std::optional<PositionReader> pos;
      if (opt == IndexRecordOption::WithFreqsAndPositions &&
          info.positions_range.start != info.positions_range.end) {
        pos = PositionReader::open(
                  positions.slice(info.positions_range.start, info.positions_range.end))
                  .value();
      }
      const bool with_positions = pos.has_value();
      SegmentPostings p(std::move(block), std::move(pos));
      auto& list = out[std::string(s.key().begin(), s.key().end())];
      for (; p.doc() != kTerminated; p.advance()) {
        Posting x{p.doc(), opt == IndexRecordOption::Basic ? 0 : p.term_freq(), {}};
        if (with_positions) EXPECT_TRUE(p.append_positions_with_offset(0, x.positions).ok());
        list.push_back(x);
      }
      EXPECT_EQ(list.size(), info.doc_freq);
    }
    return out;
  }

  OwnedBytes term_postings(Field f, const std::string& key) {
    auto slice = segment_.open_read(SegmentComponent::Terms).value();
    auto dict = TermDictionary::open(*CompositeFile::open(slice).value().open_read(f)).value();
    auto info = dict.get({reinterpret_cast<const uint8_t*>(key.data()), key.size()})->value();
    return section(SegmentComponent::Postings, f)
        .slice_from(8)
        .slice(info.postings_range.start, info.postings_range.end);
  }

  uint64_t token_count(Field f) {
    auto b = section(SegmentComponent::Postings, f);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<size_t>(i)];
    return v;
  }

 private:
  Index index_;
  Segment segment_;
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
  IndexingContext ctx_;
};

void index_text(SegmentFixture& s, uint32_t doc, std::unique_ptr<TokenStream> stream,
                IndexingPosition& pos) {
  IndexingTerm term;
  term.set_field(0);
  s.writer(0).index_text(doc, *stream, term, s.ctx(), pos);
}

TEST(PostingsWriter, RecordersKeepWhatTheirOptionAsks) {
  // "a" twice in doc 0, "b" in docs 0, 2 and 3 times in doc 5.
  struct Case {
    IndexRecordOption opt;
    FieldPostings want;
  };
  const std::vector<Case> cases = {
      {IndexRecordOption::Basic,
       {{"a", {{0, 0, {}}}}, {"b", {{0, 0, {}}, {2, 0, {}}, {5, 0, {}}}}}},
      {IndexRecordOption::WithFreqs,
       {{"a", {{0, 2, {}}}}, {"b", {{0, 1, {}}, {2, 1, {}}, {5, 3, {}}}}}},
      {IndexRecordOption::WithFreqsAndPositions,
       {{"a", {{0, 2, {0, 2}}}}, {"b", {{0, 1, {1}}, {2, 1, {0}}, {5, 3, {0, 1, 2}}}}}},
  };
  for (const auto& c : cases) {
    SegmentFixture s(text_schema(c.opt));
    IndexingPosition p0, p2, p5;
    index_text(s, 0, tokens({{"a", 0}, {"b", 1}, {"a", 1}}), p0);
    index_text(s, 2, tokens({{"b", 0}}), p2);
    index_text(s, 5, tokens({{"b", 0}, {"b", 1}, {"b", 1}}), p5);
    EXPECT_EQ(s.writer(0).total_num_tokens(), 7u);
    s.serialize();
    EXPECT_EQ(s.read(0), c.want) << record_option_name(c.opt);
    EXPECT_EQ(s.token_count(0), 7u);
  }
}

TEST(PostingsWriter, ValuesOfOneFieldLeaveAGapAndLongTokensAreDropped) {
  SegmentFixture s(text_schema(IndexRecordOption::WithFreqsAndPositions));
  IndexingPosition pos;
  // First value ends at position 1 (length 1): the next starts at 1 + 2.
  index_text(s, 0, tokens({{"x", 0}, {"y", 1}}), pos);
  EXPECT_EQ(pos.end_position, 3u);
  index_text(s, 0, tokens({{"z", 0}}, 2), pos);  // at 3, length 2: ends at 5, next at 6
  EXPECT_EQ(pos.end_position, 6u);
  index_text(s, 0,
             tokens({{std::string(kMaxTokenLen + 1, 'l'), 0}, {std::string(kMaxTokenLen, 'k'), 1}}),
             pos);
  EXPECT_EQ(pos.num_tokens, 4u);
  s.serialize();
  auto got = s.read(0);
  EXPECT_EQ(got["x"], (std::vector<Posting>{{0, 1, {0}}}));
  EXPECT_EQ(got["y"], (std::vector<Posting>{{0, 1, {1}}}));
  EXPECT_EQ(got["z"], (std::vector<Posting>{{0, 1, {3}}}));
  // The dropped token neither counts nor moves positions.
  EXPECT_EQ(got[std::string(kMaxTokenLen, 'k')], (std::vector<Posting>{{0, 1, {7}}}));
  EXPECT_EQ(got.count(std::string(kMaxTokenLen + 1, 'l')), 0u);
}

TEST(PostingsWriter, ManyDocumentsRoundTripThroughFullBlocks) {
  SegmentFixture s(text_schema(IndexRecordOption::WithFreqsAndPositions));
  std::vector<Posting> want;
  for (uint32_t d = 0; d < 300; ++d) {
    if (d % 3 == 1) continue;
    IndexingPosition pos;
    const uint32_t n = 1 + d % 4;
    std::vector<std::pair<std::string, uint64_t>> toks;
    Posting p{d, n, {}};
    for (uint32_t k = 0; k < n; ++k) {
      toks.push_back({"t", k == 0 ? 0 : 2});
      p.positions.push_back(2 * k);
    }
    index_text(s, d, tokens(toks), pos);
    want.push_back(p);
  }
  s.serialize();
  EXPECT_EQ(s.read(0)["t"], want);
}

TEST(PostingsWriter, JsonKeysCarryThePathAndOnlyTextHasFrequencies) {
  SegmentFixture s(text_schema(IndexRecordOption::Basic));
  auto& ctx = s.ctx();
  auto& w = s.writer(1);
  auto term_at = [&](const std::string& path) {
    IndexingTerm t;
    t.set_field(1);
    t.append_path_id(ctx.path_to_unordered_id.get_or_allocate_unordered_id(path));
    return t;
  };
  for (uint32_t d = 0; d < 130; ++d) {
    IndexingTerm n = term_at("k");
    n.append_type_and_i64(7);
    w.subscribe(d, 0, n, ctx);
  }
  IndexingPosition pos;
  IndexingTerm t = term_at("k");
  t.push('s');
  auto stream = tokens({{"hi", 0}, {"hi", 1}});
  w.index_text(3, *stream, t, ctx, pos);
  IndexingTerm z = term_at(std::string("a\0b", 3));
  z.append_type_and_f64(1.5);
  w.subscribe(1, 0, z, ctx);
  EXPECT_EQ(w.total_num_tokens(), 133u);
  s.serialize();
  auto got = s.read(1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : got) keys.push_back(k);
  std::string i7 = std::string("k\0i", 3) + std::string("\x80\0\0\0\0\0\0\x07", 8);
  std::string f15(std::string("a0b\0f", 5));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].substr(0, 5), f15);
  EXPECT_EQ(keys[1], i7);
  EXPECT_EQ(keys[2], std::string("k\0shi", 5));
  EXPECT_EQ(got[keys[2]], (std::vector<Posting>{{3, 2, {0, 1}}}));
  EXPECT_EQ(got[i7].size(), 130u);
  // The numeric term carries no frequencies: one skip entry of 5 bytes.
  EXPECT_EQ(s.term_postings(1, i7)[0], 0x85);
}

TEST(PostingsWriter, JsonPathSerializerReplacesZeroBytes) {
  JsonTermSerializer k;
  k.append_json_path(
      std::string("a\0b\x01"
                  "c",
                  5));
  EXPECT_EQ(std::string(k.bytes().begin(), k.bytes().end()), std::string("a0b\x01"
                                                                         "c\0",
                                                                         6));
}

TEST(InvertedIndexSerializer, EmptyTermsAndNonIndexedFieldsAreBasic) {
  SchemaBuilder b;
  (void)b.add_field(*FieldEntry::create("n", FieldType::numeric(FieldType::Kind::U64, {true})));
  TextOptions stored_only;
  stored_only.stored = true;
  (void)b.add_field(*FieldEntry::create("t", FieldType::text(stored_only)));
  const Schema schema = b.build();
  EXPECT_EQ(serialized_record_option(schema.entry(0).field_type), IndexRecordOption::Basic);
  EXPECT_EQ(serialized_record_option(schema.entry(1).field_type), IndexRecordOption::Basic);
  EXPECT_EQ(serialized_record_option(text_schema(IndexRecordOption::WithFreqs).entry(0).field_type),
            IndexRecordOption::WithFreqs);
  std::vector<uint8_t> t, p, q;
  InvertedIndexSerializer ser(std::make_unique<VecWriter>(t), std::make_unique<VecWriter>(p),
                              std::make_unique<VecWriter>(q), schema);
  auto fs = ser.new_field(0, 0, std::nullopt).value();
  const uint8_t key[] = {1};
  ASSERT_TRUE(fs->new_term(key, 0, true).ok());
  ASSERT_TRUE(fs->close_term().ok());
  ASSERT_TRUE(fs->close().ok());
  ASSERT_TRUE(ser.close().ok());
  auto dict =
      TermDictionary::open(*CompositeFile::open(FileSlice::from_vec(t))->open_read(0)).value();
  auto info = dict.get(key)->value();
  EXPECT_EQ(info.doc_freq, 0u);
  EXPECT_EQ(info.postings_range.start, info.postings_range.end);
}

TEST(InvertedIndexSerializer, OpenFailsWhenAComponentCannotBeCreated) {
  auto index = IndexBuilder()
                   .schema(text_schema(IndexRecordOption::Basic))
                   .create(std::make_unique<RamDirectory>())
                   .value();
  Segment seg = index.new_segment();
  ASSERT_TRUE(terminate(index.directory()
                            .open_write(seg.meta().relative_path(SegmentComponent::Postings))
                            .value())
                  .ok());
  auto r = InvertedIndexSerializer::open(seg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TindrelError::Kind::OpenWriteError);
}

}  // namespace
}  // namespace ombry::fulltext
