// Conditions read back from their JSON form: tags, key order, array forms,
// comparators, the exact failure texts and the nesting bound.
#include <gtest/gtest.h>

#include "cal/ast_json.h"
#include "cal/condition_read.h"

namespace ombry_cal {
namespace {

std::string read(const char* text, bool root = true) {
  auto j = nlohmann::json::parse(text);
  auto r = root ? root_condition_from_json(j) : condition_from_json(j);
  return r.ok() ? "ok " + to_json_text(*r) : r.error().message;
}

TEST(ConditionRead, Cases) {
  const std::string tags =
      "expected one of `comparison`, `in`, `not_in`, `is_null`, `is_not_null`, `contains`, "
      "`starts_with`, `and`, `or`, `not`, `is_category`";
  struct Case {
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"field":"subject","comparator":"eq","kind":"comparison","value":{"kind":"string","value":"a"}})",
       R"(ok {"kind":"comparison","field":"subject","comparator":"eq","value":{"kind":"string","value":"a"}})"},
      {R"({"kind":"is_null","field":"x","note":true})", R"(ok {"kind":"is_null","field":"x"})"},
      {R"({"kind":"is_null","field":"x","value":5})", R"(ok {"kind":"is_null","field":"x"})"},
      {R"({"kind":"contains","field":"content","value":"abc"})",
       R"(ok {"kind":"contains","field":"content","value":"abc"})"},
      {R"({"kind":"contains","field":"content","value":{"kind":"string","value":"abc"}})",
       "invalid type: map, expected a string"},
      {R"({"kind":"comparison","field":"f","comparator":{"gte":null},"value":{"kind":"number","value":1}})",
       R"(ok {"kind":"comparison","field":"f","comparator":"gte","value":{"kind":"number","value":1.0}})"},
      {R"({"kind":"comparison","field":"f","comparator":{"gte":{}},"value":{"kind":"number","value":1}})",
       R"(ok {"kind":"comparison","field":"f","comparator":"gte","value":{"kind":"number","value":1.0}})"},
      {R"({"kind":"comparison","field":"f","comparator":{"gte":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"kind":"comparison","field":"f","comparator":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"comparison","field":"f","comparator":{"eq":null,"gt":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"comparison","field":"f","comparator":"EQ"})",
       "unknown variant `EQ`, expected one of `eq`, `not_eq`, `gte`, `lte`, `gt`, `lt`"},
      {R"({"kind":"comparison","field":"f","comparator":2})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"kind":"comparison","comparator":2,"field":7,"value":{"kind":"number","value":1}})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"kind":"in","field":"f","values":[]})", R"(ok {"kind":"in","field":"f","values":[]})"},
      {R"({"kind":"in","field":"f"})", "missing field `values`"},
      {R"({"kind":"in","field":"f","values":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"kind":"comparison"})", "missing field `field`"},
      {R"({"kind":"Comparison","field":"f"})", "unknown variant `Comparison`, " + tags},
      {R"({"kind":3,"field":"x"})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"not","inner":{"kind":3,"field":"x"}})",
       R"(ok {"kind":"not","inner":{"kind":"is_null","field":"x"}})"},
      {R"({"kind":"not","inner":{"kind":11,"field":"x"}})",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"(["comparison","subject","eq",{"kind":"string","value":"a"}])",
       R"(ok {"kind":"comparison","field":"subject","comparator":"eq","value":{"kind":"string","value":"a"}})"},
      {R"(["not",["is_null","x"]])", R"(ok {"kind":"not","inner":{"kind":"is_null","field":"x"}})"},
      {R"(["comparison","subject","eq"])",
       "invalid length 2, expected struct variant Condition::Comparison with 3 elements"},
      {R"(["is_null","x","y"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["in","x",[],5])", "invalid length 3, expected 2 elements in sequence"},
      {R"([5,"x"])", "invalid type: integer `5`, expected variant identifier"},
      {"[]", "missing field `kind`"},
      {"{}", "missing field `kind`"},
      {"null", "invalid type: null, expected internally tagged enum Condition"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Condition"},
      {R"("comparison")",
       "invalid type: string \"comparison\", expected internally tagged enum Condition"},
      {R"({"kind":"not","inner":null})",
       "invalid type: null, expected internally tagged enum Condition"},
      {R"({"kind":"and","left":{"kind":"is_null","field":"a"}})", "missing field `right`"},
      {R"({"kind":"and","left":{"kind":"x"},"right":5})", "unknown variant `x`, " + tags},
      {R"({"kind":"is_category","field":"","category":""})",
       R"(ok {"kind":"is_category","field":"","category":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.json), c.want) << c.json;
}

TEST(ConditionRead, NestingIsBounded) {
  auto chain = [](int depth) {
    nlohmann::json c = {{"kind", "is_null"}, {"field", "x"}};
    for (int i = 1; i < depth; ++i) c = nlohmann::json{{"kind", "not"}, {"inner", std::move(c)}};
    return c;
  };
  EXPECT_TRUE(root_condition_from_json(chain(128)).ok());
  auto r = root_condition_from_json(chain(129));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // Far deeper input is refused without recursion.
  auto deep =
      nlohmann::json::parse(std::string(100000, '[') + std::string(100000, ']'), nullptr, false);
  ASSERT_FALSE(deep.is_discarded());
  EXPECT_FALSE(condition_from_json(deep).ok());
}

}  // namespace
}  // namespace ombry_cal
