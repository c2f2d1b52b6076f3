#include <gtest/gtest.h>

#include "fulltext/schema.h"

namespace ombry::fulltext {
namespace {

Result<FieldType, std::string> read_type(const std::string& type, const std::string& options) {
  auto s =
      Schema::from_json(R"([{"name":"f","type":")" + type + R"(","options":)" + options + "}]");
  if (!s.ok()) return err(s.error());
  return s->entry(0).field_type;
}

TEST(FieldType, ReadsDefaultsAndRequiredMembers) {
  auto u = *read_type("u64", R"({"indexed": true, "stored": false})");
  EXPECT_EQ(u.index_record_option(), IndexRecordOption::Basic);
  EXPECT_TRUE(u.has_fieldnorms());
  EXPECT_FALSE(u.is_fast());
  EXPECT_FALSE(u.is_stored());
  EXPECT_FALSE(read_type("u64", R"({"indexed": false, "stored": true})")->has_fieldnorms());
  EXPECT_FALSE(read_type("u64", R"({"indexed": false, "stored": true})")
                   ->options<NumericOptions>()
                   ->fieldnorms);
  EXPECT_EQ(read_type("date", R"({"indexed": true, "stored": false})").error(),
            "missing field `fieldnorms`");
  EXPECT_EQ(read_type("date", R"({"indexed": true, "fieldnorms": true, "stored": false})")
                ->options<DateOptions>()
                ->precision,
            DateTimePrecision::Seconds);
  EXPECT_EQ(read_type("bytes", R"({"indexed": true, "stored": false})").error(),
            "missing field `fast`");
  EXPECT_TRUE(read_type("bytes", R"({"indexed": true, "fast": false, "stored": false})")
                  ->options<BytesOptions>()
                  ->fieldnorms);
  auto t = *read_type("text", "{}");
  EXPECT_FALSE(t.is_indexed());
  EXPECT_FALSE(t.is_stored());
  EXPECT_FALSE(t.is_fast());
  auto wt = *read_type("text", R"({"fast": {"with_tokenizer": "raw"}, "zzz": 1})");
  EXPECT_EQ(wt.fast_value_tokenizer(), "raw");
  EXPECT_EQ(read_type("text", R"({"fast": "raw"})").error(),
            "data did not match any variant of untagged enum FastFieldTextOptions");
  auto facet = *read_type("facet", R"({"stored": false})");
  EXPECT_TRUE(facet.is_indexed());
  EXPECT_TRUE(facet.is_fast());
  EXPECT_FALSE(facet.has_fieldnorms());
  auto js = *read_type("json_object",
                       R"({"stored": true, "fast": false, "indexing": {"record": "position"}})");
  EXPECT_FALSE(js.has_fieldnorms());
  EXPECT_EQ(js.index_record_option(), IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(js.indexing_tokenizer(), "default");
  // The array form of a record, shorter arrays taking defaults.
  auto arr = *read_type("u64", "[true, false, true, true]");
  EXPECT_TRUE(arr.is_fast());
  EXPECT_FALSE(arr.has_fieldnorms());
  EXPECT_FALSE(read_type("u64", "[true]").ok());
  EXPECT_FALSE(read_type("u32", "{}").ok());
  EXPECT_FALSE(
      read_type("date", R"({"indexed":true,"fieldnorms":true,"stored":true,"precision":"hours"})")
          .ok());
  EXPECT_EQ(read_type("u64", R"({"indexed": true, "indexed": false, "stored": true})").error(),
            "duplicate field `indexed`");
  EXPECT_EQ(read_type("u64", R"({"indexed": 1, "stored": true})").error(),
            "invalid type: integer `1`, expected a boolean");
}

TEST(Schema, JsonFormWritesInTheFixedOrderAndReadsBack) {
  SchemaBuilder b;
  ASSERT_TRUE(b.add_field(*FieldEntry::create("rowid",
                                              FieldType::numeric(FieldType::Kind::I64,
                                                                 {true, true, true, false, false})))
                  .ok());
  TextOptions body;
  body.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  ASSERT_TRUE(b.add_field(*FieldEntry::create("body", FieldType::text(body))).ok());
  ASSERT_TRUE(b.add_field(*FieldEntry::create("t", FieldType::text({}))).ok());
  ASSERT_TRUE(b.add_field(*FieldEntry::create("j", FieldType::json_object({}))).ok());
  EXPECT_FALSE(b.add_field(*FieldEntry::create("t", FieldType::text({}))).ok());
  EXPECT_FALSE(FieldEntry::create("", FieldType::text({})).ok());
  EXPECT_FALSE(FieldEntry::create("-x", FieldType::text({})).ok());
  Schema s = b.build();
  const std::string json = s.to_json();
  EXPECT_EQ(
      json,
      R"([{"name":"rowid","type":"i64","options":{"indexed":true,"fieldnorms":true,"fast":true,"stored":false}},)"
      R"({"name":"body","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"default"},"stored":true,"fast":false}},)"
      R"({"name":"t","type":"text","options":{"stored":false,"fast":false}},)"
      R"({"name":"j","type":"json_object","options":{"stored":false,"indexing":null,"fast":false,"expand_dots_enabled":false}}])");
  auto back = Schema::from_json(json);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->to_json(), json);
  EXPECT_EQ(back->get_field("body"), 1u);
  EXPECT_EQ(Schema::from_json("[]")->num_fields(), 0u);
  EXPECT_EQ(Schema().to_json(), "[]");
  auto reordered = Schema::from_json(R"([{"options":{"stored":true},"type":"facet","name":"f"}])");
  ASSERT_TRUE(reordered.ok());
  EXPECT_EQ(reordered->entry(0).name, "f");
  EXPECT_EQ(
      Schema::from_json(
          R"([{"name":"a","type":"facet","options":{"stored":true}},{"name":"b","type":"facet","options":{"stored":true}},{"type":"facet","options":{"stored":true}}])")
          .error(),
      "missing field `name`");
  EXPECT_EQ(Schema::from_json("{}").error(), "invalid type: map, expected struct Schema");
  EXPECT_FALSE(
      Schema::from_json(
          R"([{"name":"a","type":"facet","options":{"stored":true}},{"name":"a","type":"facet","options":{"stored":true}}])")
          .ok());
}

TEST(Schema, FindFieldWithJsonPaths) {
  SchemaBuilder b;
  for (const char* n : {"a", "a.b", "attrs", "k8s.node"})
    ASSERT_TRUE(b.add_field(*FieldEntry::create(n, FieldType::json_object({}))).ok());
  Schema s = b.build();
  struct Case {
    std::string path;
    std::optional<std::pair<Field, std::string>> want;
  } cases[] = {
      {"a.b.c", std::pair<Field, std::string>{1, "c"}},
      {"a.x.y", std::pair<Field, std::string>{0, "x.y"}},
      {"attrs.", std::pair<Field, std::string>{2, ""}},
      {"k8s\\.node", std::nullopt},
      {"k8s\\.node.id", std::pair<Field, std::string>{3, "id"}},
      {"zzz", std::nullopt},
      {"a", std::pair<Field, std::string>{0, ""}},
  };
  for (const auto& c : cases) {
    auto r = s.find_field(c.path);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.path;
    if (r) {
      EXPECT_EQ(r->first, c.want->first) << c.path;
      EXPECT_EQ(std::string(r->second), c.want->second) << c.path;
    }
  }
  SchemaBuilder b2;
  ASSERT_TRUE(b2.add_field(*FieldEntry::create("a\\", FieldType::json_object({}))).ok());
  // A backslash before a backslash leaves the following dot a splitting dot.
  auto r = b2.build().find_field("a\\\\.x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(r->second), "x");
}

}  // namespace
}  // namespace ombry::fulltext
