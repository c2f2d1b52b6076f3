#include <gtest/gtest.h>

#include "run-core/cond.h"

namespace ombry_run::cond {
namespace {

TEST(CondEval, Table) {
  struct Case {
    const char* cond;
    const char* doc;
    bool result;
  };
  const Case cases[] = {
      {R"(status == "done")", R"({"status": "done"})", true},
      {R"(status == "done")", R"({"status": "Done"})", false},
      {R"(status == "done")", R"({})", false},
      {R"(status != "done")", R"({})", true},
      {R"(status != "done")", R"({"status": "done"})", false},
      {"n == 1", R"({"n": 1})", true},
      {"n == 1", R"({"n": 1.0})", false},
      {"n == 1.0", R"({"n": 1.0})", true},
      {"n == -1", R"({"n": -1})", true},
      {"n == 18446744073709551616", R"({"n": 18446744073709551616})", true},
      {"n == null", R"({"n": null})", true},
      {"n == true", R"({"n": [true]})", false},
      {"a.b exists", R"({"a": {"b": null}})", true},
      {"a.b exists", R"({"a": [1]})", false},
      {"a.b", R"({"a": {"b": 0}})", false},
      {"a.b", R"({"a": {"b": -0.0}})", false},
      {"a.b", R"({"a": {"b": 0.5}})", true},
      {"a.b", R"({"a": {"b": "x"}})", true},
      {"a.b", R"({"a": {"b": ""}})", false},
      {"a.b", R"({"a": {"b": []}})", false},
      {"a.b", R"({"a": {"b": {"c": 1}}})", true},
      {"a.b", R"({"a": {"b": null}})", false},
      {"!a.b", R"({})", true},
      {"!a.b", R"({"a": {"b": true}})", false},
      {"a.0", R"({"a": [true]})", false},
      {"a==1", R"({"a": 1})", true},
      {"exists", R"({"exists": 1})", true},
      {"x exists", R"({"x": false})", true},
      {"x", R"([1])", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.cond);
    ASSERT_TRUE(parsed.ok()) << c.cond << ": " << parsed.error();
    EXPECT_EQ(eval(*parsed, Json::parse(c.doc)), c.result) << c.cond << " on " << c.doc;
  }
}

TEST(CondParse, Rejections) {
  const std::string path_tail = "' is invalid: segments are [A-Za-z0-9_-]+ joined by '.'";
  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {"", "empty condition"},
      {" \t ", "empty condition"},
      {"a = 1", "path 'a = 1" + path_tail},
      {"a == [1]", "object/array literals are not in the v1 grammar"},
      {"a == {}", "object/array literals are not in the v1 grammar"},
      {"a ==", "'==' needs a JSON literal on the right"},
      {"a !=  ", "'!=' needs a JSON literal on the right"},
      {"== 1", "path '" + path_tail},
      {"!x exists", "path '!x" + path_tail},
      {"x\texists", "path 'x\texists" + path_tail},
      {"a..b", "path 'a..b" + path_tail},
      {".a", "path '.a" + path_tail},
      {"a.", "path 'a." + path_tail},
      {"a.b c", "path 'a.b c" + path_tail},
      {"é", "path 'é" + path_tail},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
  for (const char* text : {"a === 1", "a != b == c", "a == 1 2", "a == tru"}) {
    auto parsed = parse(text);
    ASSERT_FALSE(parsed.ok()) << text;
    std::string op = std::string(text).find("!=") != std::string::npos ? "!=" : "==";
    EXPECT_EQ(parsed.error().rfind("right side of '" + op +
                                       "' must be a JSON literal (string/number/true/false/null): ",
                                   0),
              0u)
        << parsed.error();
  }
}

TEST(CondParse, Shapes) {
  auto exists = parse("x exists");
  ASSERT_TRUE(exists.ok());
  EXPECT_EQ(exists->kind, Cond::Kind::Exists);
  EXPECT_EQ(exists->path, Path{"x"});
  auto truthy = parse("exists");
  ASSERT_TRUE(truthy.ok());
  EXPECT_EQ(truthy->kind, Cond::Kind::Truthy);
  auto path = parse_path("a-b.c_d.9");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, (Path{"a-b", "c_d", "9"}));
  auto ne = parse("a != 1 == 2");
  EXPECT_FALSE(ne.ok());
  auto neg = parse("!  a");
  ASSERT_TRUE(neg.ok());
  EXPECT_TRUE(neg->negated);
  EXPECT_EQ(neg->path, Path{"a"});
}

}  // namespace
}  // namespace ombry_run::cond
