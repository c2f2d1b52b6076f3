// The payload JSON in both renderings: member order and omission, floats,
// strings, nesting, and agreement between the two renderings.
#include <cmath>

#include <gtest/gtest.h>

#include "cal/payload/payload.h"

namespace ombry_cal {
namespace {

std::string text(const CalResultPayload& p) {
  std::string out;
  write_payload_text(p, out);
  return out;
}
std::string value_text(const CalResultPayload& p) {
  std::string out;
  write_payload_json(payload_to_json(p), out);
  return out;
}
template <class R>
CalResultPayload make(R r) {
  CalResultPayload p;
  p.body = std::move(r);
  return p;
}

CalGrainResult plain_grain() {
  CalGrainResult g;
  g.hash = std::string(64, 'a');
  g.grain_type = "fact";
  g.score = 1.0;
  g.fields = {{"subject", "s"}, {"confidence", 0.5}};
  return g;
}

TEST(PayloadJson, FloatText) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1.25e-5, "0.0000125"},
      {1.23e-6, "1.23e-6"},
      {5e-324, "5e-324"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_float_text(c.v), c.want) << c.v;
}

TEST(PayloadJson, StringEscapes) {
  std::string out;
  write_payload_json(PayloadJson("q\"b\\/\b\f\n\r\t\x01\x7f\xC3\xA9"), out);
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\x7f\xC3\xA9\"");
}

TEST(PayloadJson, MemberOrderAndOmission) {
  payload::Grains empty;
  EXPECT_EQ(text(make(empty)), R"({"type":"grains","grains":[],"total_available":null})");
  EXPECT_EQ(value_text(make(empty)), R"({"grains":[],"total_available":null,"type":"grains"})");

  payload::EntityAt e;
  e.axis = "valid";
  e.at_ms = -5;
  EXPECT_EQ(text(make(e)), R"({"type":"entity_at","grain":null,"axis":"valid","at_ms":-5})");
  e.grains.push_back(PayloadJson{{"k", 1}});
  EXPECT_EQ(text(make(e)),
            R"({"type":"entity_at","grain":null,"axis":"valid","at_ms":-5,"grains":[{"k":1}]})");

  payload::Added a;
  a.hash = "h";
  a.grain_type = "fact";
  EXPECT_EQ(text(make(a)), R"({"type":"added","hash":"h","grain_type":"fact"})");
  a.extracted_count = 2;
  a.extraction_warnings.push_back("w");
  EXPECT_EQ(
      text(make(a)),
      R"({"type":"added","hash":"h","grain_type":"fact","extracted_count":2,"extraction_warnings":["w"]})");

  CalGrainResult g = plain_grain();
  std::string gt;
  write_payload_json(grain_result_to_json(g), gt);
  EXPECT_EQ(gt, R"({"fields":{"confidence":0.5,"subject":"s"},"grain_type":"fact","hash":")" +
                    std::string(64, 'a') + R"(","score":1.0})");
  g.score = NAN;
  g.is_deterministic = true;
  g.contested_by = std::vector<std::string>{};
  g.explanation = "why";
  payload::Grains one;
  one.grains.push_back(g);
  one.total_available = 7;
  EXPECT_EQ(
      text(make(one)),
      R"({"type":"grains","grains":[{"hash":")" + std::string(64, 'a') +
          R"(","grain_type":"fact","score":null,"fields":{"confidence":0.5,"subject":"s"},"explanation":"why","is_deterministic":true,"contested_by":[]}],"total_available":7})");
  EXPECT_TRUE(payload_to_json(make(one))["grains"][0]["score"].is_null());

  payload::Forks f;
  EXPECT_EQ(text(make(f)), R"({"type":"forks","forks":[]})");

  payload::Explain x;
  x.plan.statement_type = "recall";
  x.plan.estimated_cost = "low";
  EXPECT_EQ(
      text(make(x)),
      R"({"type":"explain","plan":{"statement_type":"recall","grain_type":null,"query_routing":"","index_usage":[],"estimated_cost":"low","filters":[],"pipeline":[]}})");

  payload::Assembled as;
  as.sources.push_back({"a", 100, 40, 2, {}});
  as.total_tokens = 40;
  EXPECT_EQ(
      text(make(as)),
      R"({"type":"assembled","grains":[],"sources":[{"label":"a","tokens_allocated":100,"tokens_used":40,"grain_count":2}],"total_tokens":40,"budget_limit":null,"progressive":false,"total_available":null})");
  EXPECT_EQ(sources_to_json(as.sources).dump(),
            R"([{"grain_count":2,"label":"a","tokens_allocated":100,"tokens_used":40}])");

  payload::History h;
  h.versions.push_back({"h1", "o", 1700000000000, 1.0, std::nullopt});
  EXPECT_EQ(
      text(make(h)),
      R"({"type":"history","versions":[{"hash":"h1","object":"o","created_at":1700000000000,"confidence":1.0,"superseded_by":null}]})");

  payload::Accumulated acc;
  acc.deltas.push_back({"count", 1.0, 1e16});
  EXPECT_EQ(
      text(make(acc)),
      R"({"type":"accumulated","old_hash":"","new_hash":"","deltas":[{"field":"count","old_value":1.0,"new_value":1e+16}]})");
}

TEST(PayloadJson, BatchNestingAndAgreement) {
  payload::Batch b;
  EXPECT_EQ(text(make(b)), R"({"type":"batch","results":{}})");
  b.results.emplace("z", Box<CalResultPayload>(make(payload::Count{3})));
  b.results.emplace("a", Box<CalResultPayload>(make(payload::Purged{1})));
  EXPECT_EQ(
      text(make(b)),
      R"({"type":"batch","results":{"a":{"type":"purged","count":1},"z":{"type":"count","count":3}}})");
  EXPECT_EQ(
      value_text(make(b)),
      R"({"results":{"a":{"count":1,"type":"purged"},"z":{"count":3,"type":"count"}},"type":"batch"})");

  // Both renderings hold the same document.
  payload::Aggregate ag{"avg", "confidence", PayloadJson(0.75), 3, 1, 0};
  auto p = make(ag);
  EXPECT_EQ(PayloadJson::parse(text(p)), payload_to_json(p));
  EXPECT_EQ(text(p).rfind("{\"type\":\"aggregate\"", 0), 0u);

  // Deep free-form values are written without recursion.
  PayloadJson deep = 1;
  for (int i = 0; i < 100000; ++i) deep = PayloadJson::array({std::move(deep)});
  payload::Describe d{std::move(deep)};
  std::string out = text(make(std::move(d)));
  EXPECT_EQ(out.size(), std::string(R"({"type":"describe","info":})").size() + 200001);
}

}  // namespace
}  // namespace ombry_cal
