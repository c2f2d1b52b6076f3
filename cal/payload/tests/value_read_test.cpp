// The value and parameter readers: every layout they accept and the exact
// message of every refusal, from parsed values and from text.
#include <gtest/gtest.h>

#include "cal/payload/value_read.h"

namespace ombry_cal::payload {
namespace {

using json = nlohmann::json;

std::string shown(const ReadResult<Value>& r) {
  return r.ok() ? r->debug() : "error: " + r.error().message;
}
std::string shown(const ReadResult<std::optional<Value>>& r) {
  if (!r.ok()) return "error: " + r.error().message;
  return *r ? (*r)->debug() : "absent";
}
std::string shown(const ReadResult<std::vector<QueryParam>>& r) {
  if (!r.ok()) return "error: " + r.error().message;
  std::string s;
  for (const auto& p : *r) {
    s += "[" + p.name + (p.default_value ? " = " + p.default_value->debug() : "") + "]";
  }
  return s;
}

const char* kTags = "expected one of `string`, `number`, `boolean`, `array`, `hash`, `parameter`";

struct Case {
  const char* in;
  std::string nested;  // value_from_json (below the top level)
  std::string top;     // optional_value_from_json; "same" repeats `nested`
};

TEST(ValueRead, Table) {
  const Case cases[] = {
      {R"({"value":"a","kind":"string"})", R"(String { value: "a" })", "same"},
      {R"({"kind":"string","value":"a","note":[1,2]})", R"(String { value: "a" })", "same"},
      {R"(["number",3])", "Number { value: 3.0 }", "same"},
      {R"({"kind":"number","value":3})", "Number { value: 3.0 }", "same"},
      {R"({"kind":"number","value":-2})", "Number { value: -2.0 }", "same"},
      {R"({"kind":"number","value":"3"})", "error: invalid type: string \"3\", expected f64",
       "same"},
      {R"({"kind":"number","value":null})", "error: invalid type: null, expected f64", "same"},
      {R"({"kind":"boolean","value":1})", "error: invalid type: integer `1`, expected a boolean",
       "same"},
      {R"({"kind":"hash","value":"not hex"})", R"(Hash { value: "not hex" })", "same"},
      {R"({"kind":"String","value":"a"})", std::string("error: unknown variant `String`, ") + kTags,
       "same"},
      {R"({"kind":0,"value":"a"})", R"(String { value: "a" })",
       "error: invalid type: integer `0`, expected variant identifier"},
      {R"({"kind":5,"name":"p"})", R"(Parameter { name: "p" })",
       "error: invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":6,"value":"a"})",
       "error: invalid value: integer `6`, expected variant index 0 <= i < 6",
       "error: invalid type: integer `6`, expected variant identifier"},
      {R"({"kind":-1,"value":"a"})",
       "error: invalid type: integer `-1`, expected variant identifier", "same"},
      {R"({"kind":1.0,"value":"a"})",
       "error: invalid type: floating point `1.0`, expected variant identifier", "same"},
      {R"({"kind":true,"value":"a"})",
       "error: invalid type: boolean `true`, expected variant identifier", "same"},
      {R"({"kind":"array","values":[]})", "Array { values: [] }", "same"},
      {R"({"kind":"array"})", "error: missing field `values`", "same"},
      {R"({"kind":"array","values":"x"})", "error: invalid type: string \"x\", expected a sequence",
       "same"},
      {R"({"kind":"array","values":["a"]})",
       "error: invalid type: string \"a\", expected internally tagged enum Value", "same"},
      {R"({"kind":"array","values":[{"kind":0,"value":"a"},["boolean",true]]})",
       R"(Array { values: [String { value: "a" }, Boolean { value: true }] })", "same"},
      {R"({"kind":"parameter","value":"x"})", "error: missing field `name`", "same"},
      {R"({"kind":"parameter","name":7})", "error: invalid type: integer `7`, expected a string",
       "same"},
      {R"(["string"])",
       "error: invalid length 0, expected struct variant Value::String with 1 element", "same"},
      {R"(["parameter"])",
       "error: invalid length 0, expected struct variant Value::Parameter with 1 element", "same"},
      {R"(["string","a","b"])", "error: invalid length 2, expected 1 element in sequence", "same"},
      {"[]", "error: missing field `kind`", "same"},
      {"{}", "error: missing field `kind`", "same"},
      {R"("a")", "error: invalid type: string \"a\", expected internally tagged enum Value",
       "same"},
      {"5", "error: invalid type: integer `5`, expected internally tagged enum Value", "same"},
      {"null", "error: invalid type: null, expected internally tagged enum Value", "absent"},
  };
  for (const auto& c : cases) {
    json v = json::parse(c.in);
    EXPECT_EQ(shown(value_from_json(v)), c.nested) << c.in;
    std::string top = c.top == "same" ? c.nested : c.top;
    EXPECT_EQ(shown(optional_value_from_json(v)), top) << c.in;
    // The text reader agrees with the parsed one, adding the position.
    JsonTextReader r{c.in};
    auto text = shown(optional_value_from_json_text(r));
    if (top.starts_with("error: ")) {
      EXPECT_TRUE(text.starts_with(top + " at line 1 column ")) << c.in << " -> " << text;
    } else {
      EXPECT_EQ(text, top) << c.in;
      EXPECT_EQ(r.pos, std::string_view(c.in).size()) << c.in;
    }
  }
}

TEST(ValueRead, DeepArraysNeedNoRecursion) {
  // Built from text: the JSON library's parser keeps its own stack.
  std::string text;
  const int depth = 50000;
  for (int i = 0; i < depth; ++i) text += R"({"kind":"array","values":[)";
  text += R"({"kind":"string","value":"x"})";
  for (int i = 0; i < depth; ++i) text += "]}";
  json v = json::parse(text);
  auto r = value_from_json(v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, Value::Kind::array);
}

TEST(ValueRead, TextPositionsDuplicatesAndTheReaderLeftBehind) {
  struct TextCase {
    const char* in;
    std::string expected;
    std::size_t end;  // reader position afterwards, on success
  };
  const TextCase cases[] = {
      {"  null, 1", "absent", 6},
      {"null", "absent", 4},
      {R"({"kind":"string","value":"a"}, "next")", R"(String { value: "a" })", 29},
      {R"({"kind":"string","kind":"string","value":"a"})",
       "error: duplicate field `kind` at line 1 column 45", 0},
      {R"({"kind":"string","value":"a","value":"b"})",
       "error: duplicate field `value` at line 1 column 41", 0},
      {"\n  {\"kind\":\"number\"}", "error: missing field `value` at line 2 column 19", 0},
      {R"("abc")",
       "error: invalid type: string \"abc\", expected internally tagged enum Value at "
       "line 1 column 5",
       0},
  };
  for (const auto& c : cases) {
    JsonTextReader r{c.in};
    EXPECT_EQ(shown(optional_value_from_json_text(r)), c.expected) << c.in;
    if (!c.expected.starts_with("error")) {
      EXPECT_EQ(r.pos, c.end) << c.in;
    }
  }
  // Malformed text keeps the JSON reader's own wording, with a position.
  JsonTextReader bad{"{\"kind\":tru}"};
  auto r = optional_value_from_json_text(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
  // A backslash as the last byte of an unterminated string is a syntax error.
  for (const char* cut : {"\"\\", "[-1,\"on\\"}) {
    JsonTextReader tail{cut};
    EXPECT_FALSE(optional_value_from_json_text(tail).ok()) << cut;
    JsonTextReader params{cut};
    EXPECT_FALSE(query_params_from_json_text(params).ok()) << cut;
    EXPECT_LE(params.pos, std::string_view(cut).size()) << cut;
  }
  // The nesting limit counts the document around the reader.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  JsonTextReader ok{deep};
  EXPECT_EQ(shown(optional_value_from_json_text(ok)),
            "error: invalid type: sequence, expected variant identifier at line 1 column 254");
  std::string deeper = std::string(128, '[') + std::string(128, ']');
  JsonTextReader over{deeper};
  EXPECT_EQ(shown(optional_value_from_json_text(over)),
            "error: recursion limit exceeded at line 1 column 128");
  JsonTextReader inside{deep, 0, 1};
  EXPECT_EQ(shown(optional_value_from_json_text(inside)),
            "error: recursion limit exceeded at line 1 column 127");
}

TEST(QueryParamsRead, Table) {
  struct ParamCase {
    const char* in;
    std::string parsed;  // from a parsed value
    std::string text;    // from text; "same" when equal apart from the position
  };
  const ParamCase cases[] = {
      {R"([{"name":"n"}])", "[n]", "same"},
      {R"([{"name":"n","default":null}])", "[n]", "same"},
      {R"([{"default":{"kind":"number","value":2},"name":"n","x":[{}]}])",
       "[n = Number { value: 2.0 }]", "same"},
      {R"([["n",{"kind":"boolean","value":true}]])", "[n = Boolean { value: true }]", "same"},
      {R"([["n",null],{"name":""}])", "[n][]", "same"},
      {"[]", "", "same"},
      {R"([["n"]])", "error: invalid length 1, expected struct QueryParam with 2 elements", "same"},
      {"[[]]", "error: invalid length 0, expected struct QueryParam with 2 elements", "same"},
      {R"([["n",null,1]])", "error: invalid length 3, expected fewer elements in array",
       "error: trailing characters at line 1 column 12"},
      {R"([{"default":null}])", "error: missing field `name`", "same"},
      {R"({"name":"n"})", "error: invalid type: map, expected a sequence", "same"},
      {"[5]", "error: invalid type: integer `5`, expected struct QueryParam", "same"},
      {R"([{"name":1}])", "error: invalid type: integer `1`, expected a string", "same"},
      {R"([{"name":"n","default":"abc"}])",
       "error: invalid type: string \"abc\", expected internally tagged enum Value", "same"},
      {R"([{"name":"n","default":5}])",
       "error: invalid type: integer `5`, expected internally tagged enum Value", "same"},
      {R"([{"name":"n","default":{"kind":0,"value":"a"}}])",
       "error: invalid type: integer `0`, expected variant identifier", "same"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(query_params_from_json(json::parse(c.in))), c.parsed) << c.in;
    JsonTextReader r{c.in};
    auto text = shown(query_params_from_json_text(r));
    if (c.text != "same") {
      EXPECT_EQ(text, c.text) << c.in;
    } else if (c.parsed.starts_with("error: ")) {
      EXPECT_TRUE(text.starts_with(c.parsed + " at line 1 column ")) << c.in << " -> " << text;
    } else {
      EXPECT_EQ(text, c.parsed) << c.in;
      EXPECT_EQ(r.pos, std::string_view(c.in).size()) << c.in;
    }
  }
  // Duplicates exist only in text.
  JsonTextReader dup{R"([{"name":"a","name":"b"}])"};
  EXPECT_EQ(shown(query_params_from_json_text(dup)),
            "error: duplicate field `name` at line 1 column 20");
  JsonTextReader dup_default{R"([{"name":"a","default":null,"default":null}])"};
  EXPECT_TRUE(shown(query_params_from_json_text(dup_default))
                  .starts_with("error: duplicate field `default` at line 1"));
  // The reader stops behind the closing bracket of a member's value.
  JsonTextReader member{R"([{"name":"a"}] , "rest")"};
  ASSERT_TRUE(query_params_from_json_text(member).ok());
  EXPECT_EQ(member.pos, 14u);
}

}  // namespace
}  // namespace ombry_cal::payload
