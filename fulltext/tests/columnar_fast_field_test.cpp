#include <gtest/gtest.h>

#include "fulltext/alive_bitset.h"
#include "fulltext/fast_field_merge.h"
#include "fulltext/fast_field_reader.h"
#include "fulltext/fast_field_writer.h"

namespace ombry::fulltext {
namespace {

using columnar::ColumnType;

struct Fixture {
  Schema schema;
  Field text, tokenized, price, rowid, ratio, flag, when, tags, blob, attrs, flat, ip, stored_only;
};

Fixture make_schema() {
  Fixture f;
  SchemaBuilder b;
  auto add = [&](const char* name, FieldType t) {
    return *b.add_field(*FieldEntry::create(name, std::move(t)));
  };
  TextOptions fast_text;
  fast_text.fast.enabled = true;
  f.text = add("title", FieldType::text(fast_text));
  TextOptions tok;
  tok.fast.with_tokenizer = "default";
  f.tokenized = add("body", FieldType::text(tok));
  NumericOptions fast_num;
  fast_num.fast = true;
  f.price = add("price", FieldType::numeric(FieldType::Kind::U64, fast_num));
  f.rowid = add("rowid", FieldType::numeric(FieldType::Kind::I64, fast_num));
  f.ratio = add("ratio", FieldType::numeric(FieldType::Kind::F64, fast_num));
  f.flag = add("flag", FieldType::numeric(FieldType::Kind::Bool, fast_num));
  DateOptions date;
  date.fast = true;
  f.when = add("when", FieldType::date(date));
  f.tags = add("tags", FieldType::facet(FacetOptions{}));
  BytesOptions bytes;
  bytes.fast = true;
  f.blob = add("blob", FieldType::bytes(bytes));
  JsonObjectOptions json;
  json.fast.enabled = true;
  json.expand_dots_enabled = true;
  f.attrs = add("attrs", FieldType::json_object(json));
  JsonObjectOptions flat = json;
  flat.expand_dots_enabled = false;
  f.flat = add("flat", FieldType::json_object(flat));
  IpAddrOptions ip;
  ip.fast = true;
  f.ip = add("ip", FieldType::ip_addr(ip));
  TextOptions stored;
  stored.stored = true;
  f.stored_only = add("note", FieldType::text(stored));
  f.schema = b.build();
  return f;
}

OwnedValue v(auto x) { return OwnedValue{x}; }
OwnedValue obj(std::vector<ObjectEntry> e) { return OwnedValue{OwnedObject(std::move(e))}; }

FastFieldsWriter make_writer(const Schema& s) {
  auto r =
      FastFieldsWriter::from_schema_and_tokenizer_manager(s, TokenizerManager::default_manager());
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

FastFieldReaders finish(FastFieldsWriter& w, const Schema& s) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  EXPECT_TRUE(w.serialize(sink).ok());
  auto r = FastFieldReaders::open(FileSlice::from_vec(out), s);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

TEST(FastFields, WriterRecordsEveryFieldKind) {
  Fixture f = make_schema();
  auto w = make_writer(f.schema);
  // doc 0
  ASSERT_TRUE(w.add_doc_value(0, f.rowid, v(int64_t{41})).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.text, v(std::string("Hello World"))).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.tokenized, v(std::string("Hello World"))).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.when, v(DateTime{1'500'000'000})).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.tags, v(*Facet::from_text("/b/c"))).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.tags, v(*Facet::from_text("/a"))).ok());
  ASSERT_TRUE(
      w.add_doc_value(0, f.attrs, obj({{"a.b", v(int64_t{1})}, {"s", v(std::string("12"))}})).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.flat, obj({{"a.b", v(int64_t{2})}})).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.stored_only, v(std::string("ignored"))).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.ratio, v(OwnedArray{v(0.5), v(1.5)})).ok());
  w.end_document();
  // doc 1
  ASSERT_TRUE(w.add_doc_value(1, f.rowid, v(int64_t{-7})).ok());
  ASSERT_TRUE(w.add_doc_value(1, f.when, v(DateTime{-1'500'000'000})).ok());
  IpV6 ip;
  ip.bytes[15] = 1;
  ASSERT_TRUE(w.add_doc_value(1, f.ip, v(ip)).ok());
  ASSERT_TRUE(w.add_doc_value(1, f.blob, v(BytesValue{{1, 2}})).ok());
  ASSERT_TRUE(w.add_doc_value(1, f.flag, v(true)).ok());
  w.end_document();
  EXPECT_EQ(w.doc_count(), 2u);
  EXPECT_GT(w.mem_usage(), 7'000'000u);

  auto r = finish(w, f.schema);
  EXPECT_EQ(r.columnar().num_rows(), 2u);
  auto rowid = *r.i64("rowid");
  EXPECT_EQ(rowid.values_for_doc(0).to_vec(), (std::vector<int64_t>{41}));
  EXPECT_EQ(rowid.values_for_doc(1).to_vec(), (std::vector<int64_t>{-7}));

  auto title = **r.str("title");
  EXPECT_EQ(*title.terms(), (std::vector<std::string>{"Hello World"}));
  auto body = **r.str("body");
  EXPECT_EQ(*body.terms(), (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(body.term_ords(0).to_vec().size(), 2u);
  EXPECT_TRUE(body.term_ords(1).to_vec().empty());

  // Date precision truncates toward zero: 1.5 s -> 1 s, -1.5 s -> -1 s.
  auto when = **r.column_opt<DateTime>("when");
  EXPECT_EQ(when.values_for_doc(0).to_vec(), (std::vector<DateTime>{DateTime{1'000'000'000}}));
  EXPECT_EQ(when.values_for_doc(1).to_vec(), (std::vector<DateTime>{DateTime{-1'000'000'000}}));

  // Facets: sorted within the row.
  auto tags = **r.str("tags");
  auto tag_terms = *tags.terms();
  auto ords = tags.term_ords(0).to_vec();
  ASSERT_EQ(ords.size(), 2u);
  EXPECT_LT(ords[0], ords[1]);

  // JSON paths: 0x01 between keys; dots split only with expand-dots on.
  auto handles = *r.columnar().all_columns();
  std::set<std::pair<std::string, ColumnType>> names;
  for (auto& [n, h] : handles) names.insert({n, h.column_type()});
  EXPECT_TRUE(
      names.count({"attrs\x01"
                   "a\x01"
                   "b",
                   ColumnType::I64}));
  EXPECT_TRUE(names.count({"attrs\x01s", ColumnType::Str}));  // a string stays text
  EXPECT_TRUE(
      names.count({"flat\x01"
                   "a.b",
                   ColumnType::I64}));
  EXPECT_FALSE(names.count({"note", ColumnType::Str}));
  // A fast u64 field no document fills still has its column.
  EXPECT_TRUE(names.count({"price", ColumnType::U64}));
  auto price = **r.column_opt<uint64_t>("price");
  EXPECT_EQ(price.num_values(), 0u);

  auto ratio = **r.column_opt<double>("ratio");
  EXPECT_EQ(ratio.values_for_doc(0).to_vec(), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ((**r.column_opt<IpV6>("ip")).values_for_doc(1).to_vec(), (std::vector<IpV6>{ip}));
  EXPECT_EQ((**r.column_opt<bool>("flag")).values_for_doc(1).to_vec(), (std::vector<bool>{true}));
  EXPECT_EQ((**r.bytes("blob")).num_terms(), 1u);
}

TEST(FastFields, ResolveAndTypedLookups) {
  Fixture f = make_schema();
  auto w = make_writer(f.schema);
  ASSERT_TRUE(w.add_doc_value(0, f.attrs, obj({{"a.b", v(int64_t{1})}})).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.flat, obj({{"a.b", v(std::string("x"))}})).ok());
  w.end_document();
  auto r = finish(w, f.schema);

  struct Case {
    const char* name;
    std::optional<std::string> column;
  } cases[] = {
      {"attrs.a.b", std::string("attrs\x01"
                                "a\x01"
                                "b")},
      {"flat.a\\.b", std::string("flat\x01"
                                 "a.b")},
      {"price", std::string("price")},
      {"unknown", std::nullopt},
      {"price.x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = r.resolve_field(c.name);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.column) << c.name;
  }
  auto not_fast = r.resolve_field("note");
  ASSERT_FALSE(not_fast.ok());
  EXPECT_EQ(not_fast.error().display(),
            "An invalid argument was passed: 'Field \"note\" is not configured as fast field'");

  EXPECT_EQ((**r.column_opt<int64_t>("attrs.a.b")).values_for_doc(0).to_vec(),
            (std::vector<int64_t>{1}));
  EXPECT_FALSE(r.column_opt<uint64_t>("attrs.a.b")->has_value());
  // "price" holds a U64 column: i64 of it is a schema error.
  auto wrong = r.i64("price");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display(),
            "Schema error: 'Field `price` is missing or is not configured as a fast field.'");

  // Lenient u64: the allowed list picks the Str column of a name with two types.
  auto both = make_writer(f.schema);
  ASSERT_TRUE(both.add_doc_value(0, f.attrs, obj({{"k", v(uint64_t{5})}})).ok());
  both.end_document();
  ASSERT_TRUE(both.add_doc_value(1, f.attrs, obj({{"k", v(std::string("z"))}})).ok());
  both.end_document();
  auto rb = finish(both, f.schema);
  auto any = **rb.u64_lenient_for_type(std::nullopt, "attrs.k");
  EXPECT_EQ(any.second, ColumnType::I64);
  auto only_str = **rb.u64_lenient_for_type(std::vector<ColumnType>{ColumnType::Str}, "attrs.k");
  EXPECT_EQ(only_str.second, ColumnType::Str);
  EXPECT_EQ(only_str.first.values_for_doc(1).to_vec(), (std::vector<uint64_t>{0}));
}

TEST(FastFields, NumberOfAnotherTypeIsRefused) {
  Fixture f = make_schema();
  auto w = make_writer(f.schema);
  auto bad = w.add_doc_value(0, f.price, v(int64_t{-1}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "An invalid argument was passed: 'Fast field \"price\" holds U64 values, not I64'");
  EXPECT_FALSE(w.add_doc_value(0, f.rowid, v(OwnedArray{v(int64_t{1}), v(2.5)})).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.price, v(uint64_t{3})).ok());
  w.end_document();
  auto r = finish(w, f.schema);
  EXPECT_EQ((**r.column_opt<uint64_t>("price")).values_for_doc(0).to_vec(),
            (std::vector<uint64_t>{3}));
  EXPECT_TRUE((*r.i64("rowid")).values_for_doc(0).empty());  // nothing of the refused array
}

TEST(FastFields, JsonDepthBudgetAndTokenizers) {
  Fixture f = make_schema();
  auto w = make_writer(f.schema);
  // A leaf under 19 nested levels below the top object is kept, under 20 dropped.
  auto nest = [](int levels, const std::string& key) {
    OwnedValue leaf = v(int64_t{9});
    for (int i = 0; i < levels; ++i) leaf = (i % 2) ? obj({{"n", leaf}}) : v(OwnedArray{leaf});
    return obj({{key, leaf}});
  };
  ASSERT_TRUE(w.add_doc_value(0, f.attrs, nest(19, "kept")).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.attrs, nest(20, "dropped")).ok());
  ASSERT_TRUE(w.add_doc_value(0, f.attrs, obj({{"facet", v(*Facet::from_text("/x"))}})).ok());
  w.end_document();
  auto r = finish(w, f.schema);
  bool kept = false, dropped = false, facet = false;
  const auto all = *r.columnar().all_columns();
  for (const auto& [n, h] : all) {
    kept |= n.rfind("attrs\x01kept", 0) == 0;
    dropped |= n.rfind(
                   "attrs\x01"
                   "dropped",
                   0) == 0;
    facet |= n.rfind(
                 "attrs\x01"
                 "facet",
                 0) == 0;
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(dropped);
  EXPECT_FALSE(facet);  // no column for facets inside JSON

  SchemaBuilder b;
  TextOptions o;
  o.fast.with_tokenizer = "x";
  (void)b.add_field(*FieldEntry::create("t", FieldType::text(o)));
  auto missing = FastFieldsWriter::from_schema_and_tokenizer_manager(
      b.build(), TokenizerManager::default_manager());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "An invalid argument was passed: 'Tokenizer \"x\" not found'");
}

// Segments of documents (rowid, title, price); a merge keeps the survivors.
TEST(FastFields, SegmentMergeEqualsWritingTheSurvivors) {
  Fixture f = make_schema();
  struct Doc {
    int64_t rowid;
    std::string title;
    std::optional<uint64_t> price;
  };
  const std::vector<std::vector<Doc>> segments{
      {{1, "a", 5}, {2, "b", std::nullopt}, {3, "c", 7}},
      {{4, "c", std::nullopt}, {5, "d", 9}},
  };
  auto write = [&](const std::vector<const Doc*>& docs) {
    auto w = make_writer(f.schema);
    for (uint32_t d = 0; d < docs.size(); ++d) {
      EXPECT_TRUE(w.add_doc_value(d, f.rowid, v(docs[d]->rowid)).ok());
      EXPECT_TRUE(w.add_doc_value(d, f.text, v(docs[d]->title)).ok());
      if (docs[d]->price) EXPECT_TRUE(w.add_doc_value(d, f.price, v(*docs[d]->price)).ok());
      w.end_document();
    }
    std::vector<uint8_t> out;
    VecWriter sink(out);
    EXPECT_TRUE(w.serialize(static_cast<uint32_t>(docs.size()), sink).ok());
    return out;
  };
  std::vector<FileSlice> files;
  std::vector<uint32_t> counts;
  for (const auto& seg : segments) {
    std::vector<const Doc*> docs;
    for (const auto& d : seg) docs.push_back(&d);
    files.push_back(FileSlice::from_vec(write(docs)));
    counts.push_back(static_cast<uint32_t>(docs.size()));
  }
  // Delete rowid 3 (the only "c" of segment 0 besides segment 1's) and rowid 5.
  const std::vector<std::pair<uint32_t, uint32_t>> new_to_old{{0, 0}, {0, 1}, {1, 0}};
  std::vector<uint8_t> merged;
  VecWriter sink(merged);
  ASSERT_TRUE(merge_fast_field_files(f.schema, files, counts, false, new_to_old, sink).ok());
  std::vector<const Doc*> live{&segments[0][0], &segments[0][1], &segments[1][0]};
  EXPECT_EQ(merged, write(live));
  auto r = *FastFieldReaders::open(FileSlice::from_vec(merged), f.schema);
  EXPECT_EQ((*r.i64("rowid")).values->to_vec(), (std::vector<int64_t>{1, 2, 4}));

  std::vector<uint8_t> stacked;
  VecWriter ssink(stacked);
  ASSERT_TRUE(merge_fast_field_files(f.schema, files, counts, true, {}, ssink).ok());
  std::vector<const Doc*> all;
  for (const auto& seg : segments) {
    for (const auto& d : seg) all.push_back(&d);
  }
  EXPECT_EQ(stacked, write(all));
  const std::vector<std::pair<uint32_t, uint32_t>> outside{{0, 3}};
  std::vector<uint8_t> junk;
  VecWriter jsink(junk);
  EXPECT_FALSE(merge_fast_field_files(f.schema, files, counts, false, outside, jsink).ok());
}

std::vector<uint8_t> del_body(uint32_t bound, std::vector<uint64_t> words) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bound >> (8 * i)));
  for (uint64_t w : words) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

TEST(AliveBitSet, OpenCountAndIntersect) {
  auto a = AliveBitSet::open(OwnedBytes::copy_of(del_body(10, {0b1011})), 10, "seg.3.del");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->alive_count(), 3u);
  for (uint32_t d = 0; d < 12; ++d) EXPECT_EQ(a->is_alive(d), d == 0 || d == 1 || d == 3) << d;
  auto b = AliveBitSet::open(OwnedBytes::copy_of(del_body(10, {0b1110})), 10, "seg.4.del");
  auto both = intersect_alive_bitsets(*a, *b);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->alive_count(), 2u);
  EXPECT_TRUE(both->is_alive(1));
  EXPECT_TRUE(both->is_alive(3));
  EXPECT_FALSE(both->is_alive(0));
  auto c = AliveBitSet::open(OwnedBytes::copy_of(del_body(70, {1, 1})), 70, "seg.5.del");
  EXPECT_FALSE(intersect_alive_bitsets(*a, *c).ok());
  EXPECT_EQ(AliveBitSet::all_alive(130).alive_count(), 130u);
  EXPECT_FALSE(AliveBitSet::all_alive(130).is_alive(130));
}

TEST(AliveBitSet, CorruptBodiesNameTheFile) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    uint32_t max_doc;
  } cases[] = {
      {"under 4 bytes", {1, 0, 0}, 3},
      {"not whole words", {3, 0, 0, 0, 1, 2, 3}, 3},
      {"fewer words than max_doc needs", del_body(100, {~uint64_t{0}}), 100},
      {"a live bit at max_doc", del_body(10, {uint64_t{1} << 10}), 10},
      {"a live bit in an extra word", del_body(10, {1, 1}), 10},
      {"bound below max_doc", del_body(5, {1}), 10},
  };
  for (const Case& c : cases) {
    auto r = AliveBitSet::open(OwnedBytes::copy_of(c.body), c.max_doc, "abc.7.del");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), TindrelError::Kind::DataCorruption) << c.what;
    ASSERT_NE(r.error().data_corruption(), nullptr);
    EXPECT_EQ(r.error().data_corruption()->filepath, std::optional<std::string>("abc.7.del"))
        << c.what;
  }
  // A full last word below max_doc and zero padding words are fine.
  EXPECT_TRUE(
      AliveBitSet::open(OwnedBytes::copy_of(del_body(64, {~uint64_t{0}, 0})), 64, "x").ok());
}

}  // namespace
}  // namespace ombry::fulltext
