// The JSON form of the syntax tree: member order and omission in the text
// writer, key order in the document writer, number and string forms, and
// reading values and parameter declarations back.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "cal/ast_json.h"
#include "cal/ast_read.h"
#include "cal/parser.h"

namespace ombry_cal {
namespace {

CalStatement parse_statement(std::string_view text) {
  auto q = parse_with_params(text);
  EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().text());
  return q.ok() ? q->statement : CalStatement{};
}

// The text form, and the document form printed, for one CAL text.
struct Forms {
  std::string text;
  std::string value;
};
Forms forms(std::string_view cal) {
  CalStatement s = parse_statement(cal);
  return {to_json_text(s), write_json(to_json_value(s))};
}

TEST(JsonForm, TextKeepsTableOrderAndDocumentSortsKeys) {
  struct Case {
    const char* cal;
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      {"SHOW FORKS", R"({"kind":"show_forks"})", R"({"kind":"show_forks"})"},
      {"EXISTS facts", R"({"kind":"exists","grain_type":"facts","where_clause":null,"about":null})",
       R"({"about":null,"grain_type":"facts","kind":"exists","where_clause":null})"},
      {"HISTORY sha256:aaaaaaaa", R"({"kind":"history","hash":"aaaaaaaa"})",
       R"({"hash":"aaaaaaaa","kind":"history"})"},
      {"PURGE OLDER THAN 1d BECAUSE \"r\"",
       R"({"kind":"purge","min_age_days":1.0,"namespace":null,"limit":null,"reason":"r"})",
       R"({"kind":"purge","limit":null,"min_age_days":1.0,"namespace":null,"reason":"r"})"},
      {"ADD fact SET a = 5 BECAUSE \"r\"",
       R"({"kind":"add","grain_type":"fact","fields":[{"field":"a","value":{"kind":"number","value":5.0}}],"reason":"r","with_options":[]})",
       R"({"fields":[{"field":"a","value":{"kind":"number","value":5.0}}],"grain_type":"fact","kind":"add","reason":"r","with_options":[]})"},
      {"RECALL *",
       R"({"kind":"recall","grain_type":"all","about":null,"where_clause":null,"recent":null,"since":null,"until":null,"like":null,"between":null,"contradictions":null,"limit":null})",
       R"({"about":null,"between":null,"contradictions":null,"grain_type":"all","kind":"recall","like":null,"limit":null,"recent":null,"since":null,"until":null,"where_clause":null})"},
      {"RUN \"q\"", R"({"kind":"run_query","name":"q"})", R"({"kind":"run_query","name":"q"})"},
      {"ASSEMBLE FROM $p",
       R"({"kind":"assemble","topic":"","from":{"kind":"parameter","name":"p"},"where_clause":null})",
       R"({"from":{"kind":"parameter","name":"p"},"kind":"assemble","topic":"","where_clause":null})"},
  };
  for (const auto& c : cases) {
    Forms f = forms(c.cal);
    EXPECT_EQ(f.text, c.text) << c.cal;
    EXPECT_EQ(f.value, c.value) << c.cal;
  }
}

TEST(JsonForm, NumbersAndStrings) {
  struct Case {
    double v;
    const char* json;
  };
  const Case numbers[] = {{5, "5.0"},
                          {0.8, "0.8"},
                          {-0.0, "-0.0"},
                          {1e20, "1e+20"},
                          {0.1 + 0.2, "0.30000000000000004"},
                          {1e-7, "1e-07"},
                          {std::numeric_limits<double>::quiet_NaN(), "null"},
                          {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : numbers) {
    Value v = Value::of_number(c.v);
    std::string want = std::string(R"({"kind":"number","value":)") + c.json + "}";
    EXPECT_EQ(to_json_text(v), want);
    EXPECT_EQ(write_json(to_json_value(v)), want);
  }
  Value s = Value::of_string(std::string("q\"b\\s\b\t\n\f\r\x01\x7f é") + std::string(1, '\0'));
  const char* want = R"({"kind":"string","value":"q\"b\\s\b\t\n\f\r\u0001)"
                     "\x7f"
                     R"( é\u0000"})";
  EXPECT_EQ(to_json_text(s), want);
  EXPECT_EQ(write_json(to_json_value(s)), want);
}

TEST(JsonForm, SubRecords) {
  EXPECT_EQ(to_json_text(GraphEdge{"a", "b", std::nullopt, std::nullopt}),
            R"({"src":"a","dst":"b","cond":null,"repeat":null})");
  PipelineStage agg;
  agg.kind = PipelineStage::Kind::aggregate;
  agg.function = AggregateFn{AggregateFn::avg};
  agg.field = "confidence";
  EXPECT_EQ(to_json_text(agg), R"({"stage":"aggregate","function":"avg","field":"confidence"})");
  PipelineStage order;
  order.kind = PipelineStage::Kind::order_by;
  order.field = "created_at";
  order.descending = true;
  EXPECT_EQ(write_json(to_json_value(order)),
            R"({"descending":true,"field":"created_at","stage":"order_by"})");
  EXPECT_EQ(to_json_text(BudgetSpec{20, BudgetSpec::Unit::grains, std::nullopt}),
            R"({"tokens":20,"unit":"grains"})");
  EXPECT_EQ(to_json_text(AssembleWithOption{}), R"({"kind":"dedup","field":null})");
  QueryParam p{"limit", Value::of_number(10)};
  EXPECT_EQ(to_json_text(p), R"({"name":"limit","default":{"kind":"number","value":10.0}})");
  EXPECT_EQ(to_json_text(QueryParam{"subject", std::nullopt}), R"({"name":"subject"})");
  TemplateSectionSources none;
  EXPECT_EQ(to_json_text(none), "{}");
  DescribeTarget fields;
  fields.kind = DescribeTarget::Kind::fields;
  EXPECT_EQ(to_json_text(fields), R"({"fields":null})");
  EXPECT_EQ(to_json_text(ForgetTarget{ForgetTarget::Kind::user, "u1"}),
            R"({"kind":"user","user_id":"u1"})");
  FieldDiff changed;
  changed.kind = FieldDiff::Kind::changed;
  changed.field = "score";
  changed.old_value = 1.5;
  changed.new_value = {{"b", 1}, {"a", nullptr}};
  EXPECT_EQ(to_json_text(changed),
            R"({"kind":"changed","field":"score","old":1.5,"new":{"a":null,"b":1}})");
  EXPECT_EQ(write_json(to_json_value(changed)),
            R"({"field":"score","kind":"changed","new":{"a":null,"b":1},"old":1.5})");
}

TEST(JsonForm, AssembleAloneCarriesNoKind) {
  CalStatement s = parse_statement("STREAM ASSEMBLE \"t\" FROM facts BUDGET 10");
  EXPECT_EQ(
      to_json_text(s.as<AssembleStmt>()),
      R"({"topic":"t","from":{"kind":"query","grain_type":"facts","about":null,"where_clause":null,"recent":null,"since":null,"until":null,"like":null,"between":null,"contradictions":null,"limit":null},"where_clause":null,"context_name":"t","budget":{"tokens":10,"unit":"tokens"},"streaming":true})");
}

TEST(JsonRead, Values) {
  struct Case {
    const char* json;
    const char* display;  // or the error message
    bool ok;
  };
  const Case cases[] = {
      {R"({"value":"x","kind":"string"})", R"("x")", true},
      {R"({"kind":"number","value":3})", "3", true},
      {R"({"kind":"number","value":2.5,"extra":[1]})", "2.5", true},
      {R"({"kind":"boolean","value":true})", "true", true},
      {R"({"kind":"array","values":[]})", "[]", true},
      {R"({"kind":"array","values":[{"kind":"hash","value":"ab"},{"kind":"array","values":[{"kind":"parameter","name":"p"}]}]})",
       "[#ab, [$p]]", true},
      {"null", "", true},
      {R"({"kind":"String","value":"x"})",
       "unknown variant `String`, expected one of `string`, `number`, `boolean`, `array`, `hash`, "
       "`parameter`",
       false},
      {R"({"kind":"number","value":null})", "invalid type: null, expected f64", false},
      {R"({"kind":"number","value":"3"})", "invalid type: string \"3\", expected f64", false},
      {R"({"kind":"parameter","value":"p"})", "missing field `name`", false},
      {R"({"value":1})", "missing field `kind`", false},
      {R"({"kind":"string","value":"a","value":"b"})", "duplicate field `value`", false},
      {R"({"kind":"array","values":{}})", "invalid type: a map, expected a sequence", false},
      {R"([1])", "invalid type: a sequence, expected a Value object", false},
  };
  for (const auto& c : cases) {
    auto r = read_optional_value(c.json);
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_EQ(r.error().message, c.display) << c.json;
    } else if (r->has_value()) {
      EXPECT_EQ((*r)->display(), c.display) << c.json;
    } else {
      EXPECT_STREQ(c.display, "") << c.json;
    }
  }
  EXPECT_FALSE(read_optional_value("{").ok());  // the JSON reader's own message
}

TEST(JsonRead, QueryParams) {
  auto params = read_query_params(
      R"([{"name":"a"},{"name":"b","default":{"kind":"boolean","value":true}},{"name":"c","default":null,"note":1}])");
  ASSERT_TRUE(params.ok());
  ASSERT_EQ(params->size(), 3u);
  EXPECT_FALSE((*params)[0].default_value.has_value());
  EXPECT_TRUE((*params)[1].default_value->boolean);
  EXPECT_FALSE((*params)[2].default_value.has_value());
  EXPECT_TRUE(read_query_params("[]")->empty());
  EXPECT_EQ(read_query_params(R"([{"default":null}])").error().message, "missing field `name`");
  EXPECT_EQ(read_query_params(R"({"name":"a"})").error().message,
            "invalid type: a map, expected a sequence");
}

// What the writers write, the readers read back.
TEST(JsonRead, ReadsBackWhatTheWritersWrote) {
  auto q = parse_with_params(
      R"(DEFINE QUERY "q" ($a, $b = [1.5, "x", TRUE, sha256:abcdef01, $c, [[]]], $n = -0.1) AS { RECALL facts })");
  ASSERT_TRUE(q.ok()) << q.error().text();
  const auto& params = q->statement.as<DefineQueryStmt>().params;
  std::string text = "[";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) text += ",";
    to_json_text(params[i], text);
  }
  text += "]";
  auto back = read_query_params(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_EQ(back->size(), params.size());
  for (std::size_t i = 0; i < params.size(); ++i)
    EXPECT_EQ(to_json_text((*back)[i]), to_json_text(params[i]));
  // The document form reads back the same.
  auto via_value = read_value(to_json_value(*params[1].default_value));
  ASSERT_TRUE(via_value.ok());
  EXPECT_EQ(via_value->debug(), params[1].default_value->debug());
}

TEST(JsonRead, EdgesAndDeltas) {
  std::vector<GraphEdge> edges = {{"a", "b", std::nullopt, 3}, {"b", "c", "ok", std::nullopt}};
  auto j = edges_to_json(edges);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(write_json(j[0]), R"({"dst":"b","src":"a"})");
  EXPECT_EQ(write_json(j[1]), R"({"cond":"ok","dst":"c","src":"b"})");
  auto d = delta_pairs({DeltaOp{"n", 2.5, std::nullopt}});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].first, "n");
  EXPECT_EQ(d[0].second, 2.5);
}

}  // namespace
}  // namespace ombry_cal
