// Field resolution and three-valued condition truth over grain results,
// with conditions written in CAL so the cases read as queries do.
#include <gtest/gtest.h>

#include "cal/executor/field.h"
#include "cal/parser.h"

namespace ombry_cal::executor {
namespace {

using json = nlohmann::json;

CalGrainResult grain(const char* type, const char* fields, double score = 0.5) {
  CalGrainResult g;
  g.hash = std::string(64, 'a');
  g.grain_type = type;
  g.score = score;
  g.fields = json::parse(fields);
  return g;
}

Condition where(const std::string& cond) {
  auto q = parse_with_params("RECALL facts WHERE " + cond);
  if (!q.ok()) {
    ADD_FAILURE() << cond << ": " << q.error().text();
    return Condition();
  }
  return q->statement.as<RecallStmt>().where_clause->condition;
}

const char* name(Truth t) {
  return t == Truth::true_ ? "true" : t == Truth::false_ ? "false" : "unknown";
}

struct TruthCase {
  const char* type;
  const char* fields;
  const char* condition;
  Truth expected;
};

TEST(ConditionTruth, Table) {
  const std::string hex(64, 'a');
  const TruthCase cases[] = {
      {"fact", "{}", "confidence > 0.5", Truth::unknown},
      {"fact", R"({"confidence":null})", "confidence > 0.5", Truth::unknown},
      {"fact", "{}", "NOT (confidence > 0.5)", Truth::unknown},
      {"fact", R"({"confidence":0.7})", "confidence > 0.5", Truth::true_},
      {"fact", R"({"confidence":0.7})", "confidence <= 0.5", Truth::false_},
      {"fact", "{}", "x IS NULL", Truth::true_},
      {"fact", R"({"x":null})", "x IS NULL", Truth::true_},
      {"fact", "{}", "x IS NOT NULL", Truth::false_},
      {"fact", R"({"x":0})", "x IS NOT NULL", Truth::true_},
      {"fact", R"({"a":1})", "b = 1 OR a = 1", Truth::true_},
      {"fact", R"({"a":1})", "b = 1 AND a = 2", Truth::false_},
      {"fact", R"({"a":1})", "b = 1 AND a = 1", Truth::unknown},
      {"fact", R"({"a":1})", "b = 1 OR a = 2", Truth::unknown},
      {"fact", R"({"importance":1})", "importance = 1", Truth::true_},
      {"fact", R"({"importance":1.0})", "importance = 1", Truth::true_},
      {"fact", R"({"subject":"alice"})", "subject = \"Alice\"", Truth::false_},
      {"fact", R"({"subject":"alice"})", "subject != \"Alice\"", Truth::true_},
      {"fact", R"({"title":"z"})", "title > \"m\"", Truth::false_},
      {"fact", R"({"metadata":{"source":"web"}})", "metadata.source = \"web\"", Truth::true_},
      {"fact", R"({"metadata":"{\"source\":\"web\"}"})", "metadata.source = \"web\"", Truth::true_},
      {"fact", R"({"metadata":"{not json"})", "metadata.source = \"web\"", Truth::unknown},
      {"tool", "{}", "status = \"complete\"", Truth::true_},
      {"tool", "{}", "kind = \"execution\"", Truth::true_},
      {"tool", R"({"status":"failed"})", "status = \"complete\"", Truth::false_},
      {"fact", "{}", "status = \"complete\"", Truth::unknown},
      {"fact", "{}", "score >= 0.5", Truth::true_},
      {"fact", R"({"relation":"PREFERENCE"})", "relation IS Preference", Truth::true_},
      {"fact", R"({"relation":"preferences"})", "relation IS Preference", Truth::false_},
      {"fact", R"({"relation":null})", "relation IS Preference", Truth::false_},
      {"fact", R"({"c":"hello world"})", "c CONTAINS \"lo w\"", Truth::true_},
      {"fact", R"({"c":"hello world"})", "c CONTAINS \"Lo\"", Truth::false_},
      {"fact", R"({"c":null})", "c CONTAINS \"x\"", Truth::false_},
      {"fact", "{}", "c CONTAINS \"x\"", Truth::unknown},
      {"fact", R"({"c":"hello"})", "c STARTS WITH \"he\"", Truth::true_},
      {"fact", R"({"c":5})", "c STARTS WITH \"5\"", Truth::false_},
      {"fact", R"({"k":"b"})", "k IN (\"a\", \"b\")", Truth::true_},
      {"fact", R"({"k":"c"})", "k IN (\"a\", \"b\")", Truth::false_},
      {"fact", R"({"k":"c"})", "k NOT IN (\"a\", \"b\")", Truth::true_},
      {"fact", "{}", "k NOT IN (\"a\")", Truth::unknown},
      {"fact", "{}",
       "hash = \"sha256:"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"",
       Truth::true_},
      {"fact", "{}",
       "hash = \"sha256:"
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"",
       Truth::false_},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(name(grain_condition_truth(grain(c.type, c.fields), where(c.condition))),
                 name(c.expected))
        << c.condition << " on " << c.fields;
  }
}

TEST(ConditionTruth, DeepChainsUseNoRecursion) {
  // A left-leaning AND chain far deeper than any call stack would allow.
  Condition chain = Condition::comparison("a", Comparator::eq, Value::of_number(1));
  for (int i = 0; i < 200000; ++i) {
    chain = Condition::binary(Condition::Kind::and_, std::move(chain),
                              Condition::comparison("a", Comparator::eq, Value::of_number(1)));
  }
  EXPECT_EQ(grain_condition_truth(grain("fact", R"({"a":1})"), chain), Truth::true_);
  EXPECT_EQ(grain_condition_truth(grain("fact", "{}"), chain), Truth::unknown);
}

TEST(FieldResolution, RecordMembersPathsAndBounds) {
  auto g = grain("fact", R"({"a":{"b":{"c":[1,{"d":"x"}]}},"hash":"own"})", 0.25);
  EXPECT_EQ(resolve_grain_field(g, "hash"), json(std::string(64, 'a')));
  EXPECT_EQ(resolve_grain_field(g, "type"), json("fact"));
  EXPECT_EQ(resolve_grain_field(g, "grain_type"), json("fact"));
  EXPECT_EQ(resolve_grain_field(g, "score"), json(0.25));
  EXPECT_EQ(resolve_grain_field(g, "a.b.c.1.d"), json("x"));
  EXPECT_FALSE(resolve_grain_field(g, "a.b.c.1.d.e").has_value());
  EXPECT_FALSE(resolve_grain_field(g, "a.+").has_value());
  // Array indexes: decimal digits with at most one leading "+".
  auto items = grain("fact", R"({"items":[5,6]})");
  EXPECT_EQ(resolve_grain_field(items, "items.+1"), json(6));
  EXPECT_EQ(resolve_grain_field(items, "items.01"), json(6));
  for (const char* bad : {"items.-1", "items.++1", "items.-", "items.1x", "items.2", "items.+"})
    EXPECT_FALSE(resolve_grain_field(items, bad).has_value()) << bad;
  g.score = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(resolve_grain_field(g, "score").has_value());
  // Eight levels below the first segment, not nine.
  auto deep = grain("fact", R"({"p":{"1":{"2":{"3":{"4":{"5":{"6":{"7":{"8":{"9":true}}}}}}}}}})");
  EXPECT_TRUE(resolve_grain_field(deep, "p.1.2.3.4.5.6.7.8").has_value());
  EXPECT_FALSE(resolve_grain_field(deep, "p.1.2.3.4.5.6.7.8.9").has_value());
  // JSON text nested past the bound counts as absent; just inside it reads.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  CalGrainResult t = grain("fact", "{}");
  t.fields["m"] = "{\"k\":" + nested(127) + "}";
  EXPECT_TRUE(resolve_grain_field(t, "m.k").has_value());
  t.fields["m"] = "{\"k\":" + nested(128) + "}";
  EXPECT_FALSE(resolve_grain_field(t, "m.k").has_value());
  t.fields["m"] = std::string(1 << 20, '[');
  EXPECT_FALSE(resolve_grain_field(t, "m.k").has_value());
}

TEST(FieldHelpers, KnownFieldsDedupKeysWordPairs) {
  for (const char* n : {"role", "participating_observers", "created_at", "rec_status"})
    EXPECT_TRUE(is_known_type_specific_field(n)) << n;
  for (const char* n : {"colour", "", "Subject", "created_at_sec"})
    EXPECT_FALSE(is_known_type_specific_field(n)) << n;
  auto g = grain("fact", R"({"s":"x","n":[1, 2]})");
  EXPECT_EQ(dedup_key(g, "s"), "x");
  EXPECT_EQ(dedup_key(g, "n"), "[1,2]");
  EXPECT_FALSE(dedup_key(g, "missing").has_value());
  EXPECT_EQ(json_field(json::parse(R"({"kind":"x"})")), "x");
  EXPECT_FALSE(json_field(json::parse("[1]")).has_value());
  using P = std::set<std::pair<std::string, std::string>>;
  EXPECT_EQ(word_pairs({"Tea"}), (P{{"tea", ""}}));
  EXPECT_EQ(word_pairs({"A", "b", "A", "b"}), (P{{"a", "b"}, {"b", "a"}}));
  EXPECT_TRUE(word_pairs({}).empty());
}

}  // namespace
}  // namespace ombry_cal::executor
