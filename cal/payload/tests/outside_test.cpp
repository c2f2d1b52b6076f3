// The JSON forms that leave the query language: the hash scan over payload
// JSON and the pinned parameter declarations, with the reader taking the
// pinned form back.
#include <gtest/gtest.h>

#include "cal/ast_json.h"
#include "cal/parser.h"
#include "cal/payload/outside.h"
#include "cal/payload/payload.h"
#include "cal/payload/value_read.h"

namespace ombry_cal::payload {
namespace {

using json = nlohmann::json;

TEST(HashScan, MembersInAscendingOrderNotSearchedFurther) {
  struct Case {
    json doc;
    std::vector<std::string> hashes;
  };
  const Case cases[] = {
      {json::parse(R"({"type":"count","count":3})"), {}},
      {json::parse(R"({"new_hash":"n","old_hash":"o","hash":"h"})"), {"h", "n"}},
      {json::parse(R"([{"hash":"a"},[{"x":{"hash":"b"}}],"hash"])"), {"a", "b"}},
      // A non-string "hash" is searched like any other member.
      {json::parse(R"({"hash":{"hash":"inner"}})"), {"inner"}},
      // A hash literal in a condition stands under "value".
      {json::parse(R"({"value":{"kind":"hash","value":"abc"}})"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_hashes(c.doc), c.hashes) << c.doc;
}

TEST(HashScan, DeepDocuments) {
  json deep = {{"hash", "top"}};
  json* at = &deep;
  for (int i = 0; i < 20000; ++i) {
    (*at)["z"] = json::array({json::object()});
    at = &(*at)["z"][0];
  }
  (*at)["hash"] = "bottom";
  EXPECT_EQ(collect_hashes(deep), (std::vector<std::string>{"top", "bottom"}));
}

TEST(HashScan, StreamAssembleCarriesItsStatementsHashes) {
  const std::string h(64, 'a');
  NamedSource hist;
  hist.label = "b";
  hist.query = CalStatement::make(StatementKind::history, HistoryStmt{h, {}, {}});
  auto parsed = parse_with_params("STREAM ASSEMBLE FROM a: RECALL facts");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  ASSERT_EQ(parsed->statement.kind, StatementKind::assemble);
  AssembleStmt a = parsed->statement.as<AssembleStmt>();
  a.sources->push_back(hist);
  CalResultPayload p{StreamAssemble{a, {}}};
  json doc = payload_to_json(p);
  // The statement inside is written by the syntax-tree writer, unchanged.
  EXPECT_EQ(doc["assemble"], to_json_value(a));
  EXPECT_EQ(collect_hashes(doc), std::vector<std::string>{h});
  // The value form and the compact text form agree member for member.
  std::string text;
  write_payload_text(p, text);
  EXPECT_EQ(json::parse(text), doc);
}

TEST(DeclaredParams, PinnedFormReadsBack) {
  std::vector<QueryParam> params = {
      {"who", std::nullopt},
      {"n", Value::of_number(10)},
      {"tags", Value::of_array({Value::of_string("a"), Value::of_bool(true)})},
      {"h", Value::of_hash("abc")},
  };
  json declared = declared_params_json(params);
  ASSERT_EQ(declared.size(), 4u);
  EXPECT_EQ(declared[0].dump(), R"({"name":"who"})");
  EXPECT_EQ(declared[1]["default"], to_json_value(Value::of_number(10)));
  auto back = query_params_from_json(declared);
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_EQ(back->size(), 4u);
  for (std::size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ((*back)[i].name, params[i].name);
    ASSERT_EQ((*back)[i].default_value.has_value(), params[i].default_value.has_value());
    if (params[i].default_value)
      EXPECT_EQ((*back)[i].default_value->debug(), params[i].default_value->debug());
  }
}

}  // namespace
}  // namespace ombry_cal::payload
