// The JSON-schema subset (schema check, instance check, tool names) and the
// rendering of tool definitions for LLM providers.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/format/tool_schema/openai.h"
#include "core/format/tool_schema/tool_schema.h"
#include "core/types/json_schema_subset.h"

namespace ombry_core {
namespace {

using namespace types::json_schema_subset;
using format::tool_schema::render_json;
using format::tool_schema::ToolSchemaFormat;

std::string check(const Json& schema) {
  auto r = SchemaValidator::standard().validate(schema);
  return r.ok() ? "ok" : r.error().message();
}

Json nested(int levels) {
  Json s = Json{{"type", "string"}};
  for (int i = 0; i < levels; ++i) s = Json{{"type", "object"}, {"properties", Json{{"p", s}}}};
  return s;
}

TEST(SchemaSubset, SchemaCheck) {
  struct Case {
    const char* schema;
    const char* result;
  };
  const Case cases[] = {
      {R"({"type":"object"})", "ok"},
      {R"({"type":"object","properties":{}})", "ok"},
      {R"("object")", "MEM-E101: schema root must be an object with type=\"object\""},
      {R"([])", "MEM-E101: schema root must be an object with type=\"object\""},
      {R"({"type":["object"]})", "MEM-E101: schema root must be an object with type=\"object\""},
      {R"({"type":"object","properties":{"a":{"type":"string","format":"email"}}})", "ok"},
      {R"({"type":"object","properties":{"a":{"format":"ipv4"}}})",
       "MEM-E102: schema uses unsupported format value `ipv4`"},
      {R"({"type":"object","oneOf":[],"$ref":"#/x"})",
       "MEM-E102: schema uses unsupported keyword `$ref`"},
      {R"({"type":"object","properties":{"a":{"":1}}})",
       "MEM-E102: schema uses unsupported keyword ``"},
      {R"({"type":"object","additionalProperties":false})", "ok"},
      {R"({"type":"object","items":[1]})", "ok"},
      {R"({"type":"object","required":"x","enum":{}})", "ok"},
      {R"({"type":"object","properties":{"a":{"pattern":"^[a-z]+$"}}})", "ok"},
      // A misspelt type would otherwise accept every instance.
      {R"({"type":"object","properties":{"a":{"type":"strin"}}})",
       "MEM-E102: schema uses unsupported type `strin`"},
      {R"({"type":"object","properties":{"a":{"type":["string","any"]}}})",
       "MEM-E102: schema uses unsupported type `any`"},
      {R"({"type":"object","properties":{"a":{"type":5}}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(Json::parse(c.schema)), c.result) << c.schema;

  EXPECT_EQ(
      check(Json::parse(R"({"type":"object","properties":{"a":{"pattern":"(a"}}})")).substr(0, 32),
      "MEM-E106: schema pattern invalid");
  EXPECT_EQ(check(Json::parse(R"j({"type":"object","properties":{"a":{"pattern":"^a(?=b)"}}})j"))
                .substr(0, 8),
            "MEM-E106");
  std::string huge;
  for (int i = 0; i < 1000; ++i) huge += "[a-z]{1000}";
  EXPECT_EQ(
      check(Json{{"type", "object"}, {"properties", Json{{"a", Json{{"pattern", huge}}}}}}),
      "MEM-E106: schema pattern invalid: Compiled regex exceeds size limit of 10485760 bytes");
  EXPECT_EQ(check(nested(16)), "ok");
  EXPECT_EQ(check(nested(17)), "MEM-E105: schema recursion depth 17 exceeds limit 16");
}

TEST(SchemaSubset, InstanceCheck) {
  using V = SchemaViolation;
  struct Case {
    const char* instance;
    const char* schema;
    std::optional<V> result;
  };
  const Case cases[] = {
      {"3.0", R"({"type":"integer"})", V::Type},
      {"3", R"({"type":"integer"})", std::nullopt},
      {"-3", R"({"type":"integer"})", std::nullopt},
      {"\"abc\"", R"({"type":"string","maxLength":2})", V::Size},
      {"\"abc\"", R"({"maxLength":2.0})", std::nullopt},
      {"\"\\u00e9\"", R"({"maxLength":1})", std::nullopt},
      {R"({"a":1})", R"({"type":"object","properties":{"b":{}},"additionalProperties":false})",
       V::Shape},
      {R"({"a":1})", R"({"type":"object","required":["b"]})", V::Required},
      {R"({"a":"x"})", R"({"additionalProperties":{"type":"number"}})", V::Type},
      {"0.3", R"({"multipleOf":0.1})", std::nullopt},
      {"0.35", R"({"multipleOf":0.1})", V::Size},
      {"\"xaby\"", R"({"pattern":"ab"})", std::nullopt},
      {"\"xy\"", R"({"pattern":"ab"})", V::Shape},
      {"\"xy\"", R"({"pattern":"(a"})", V::Shape},
      {"\"xy\"", R"({"pattern":5})", std::nullopt},
      {"1", R"({"enum":[]})", V::Type},
      {"1", R"({"enum":[1.0]})", V::Type},
      {"1", R"({"const":1})", std::nullopt},
      {"1", R"({"type":["string","any"]})", std::nullopt},
      {"[1,\"a\"]", R"({"items":{"type":"number"}})", V::Type},
      {"[1,2,3]", R"({"maxItems":2})", V::Size},
      {"5", R"({"exclusiveMaximum":5})", V::Size},
      {"5", R"({"minimum":6})", V::Size},
      {"null", R"({"minimum":6})", std::nullopt},
      {R"({"a":1})", R"({"minProperties":2})", V::Size},
  };
  for (const auto& c : cases) {
    auto r = validate_instance_rec(Json::parse(c.instance), Json::parse(c.schema), 0);
    EXPECT_EQ(r, c.result) << c.instance << " against " << c.schema;
  }
  EXPECT_EQ(validate_instance_rec(Json(1), Json::object(), 17), SchemaViolation::Shape);
  EXPECT_EQ(as_str(SchemaViolation::Required), "required");
}

TEST(SchemaSubset, ToolNamePattern) {
  for (const std::string& ok :
       {std::string("fetch_url"), std::string("a.b-c"), std::string(64, 'x')})
    EXPECT_TRUE(re2::RE2::FullMatch(ok, tool_name_re())) << ok;
  for (const std::string& bad :
       {std::string(""), std::string(65, 'x'), std::string("a b"), std::string("tool/x")})
    EXPECT_FALSE(re2::RE2::FullMatch(bad, tool_name_re())) << bad;
  EXPECT_EQ(&tool_name_re(), &tool_name_re());
}

types::Tool definition(const char* schema) {
  types::Tool t("fs.read.file");
  t.kind = types::ToolKind::Definition;
  t.input_schema = Json::parse(schema);
  return t;
}

TEST(ToolSchema, RefusalsInOrder) {
  types::Tool exec("web.search");
  auto text = render_json(exec, ToolSchemaFormat::Llama31);
  EXPECT_EQ(text.error().message(),
            "MEM-E110: tool render unsupported: provider llama31 is text-shaped; use render_text");
  EXPECT_EQ(render_json(exec, ToolSchemaFormat::MarkdownTools).error().text(),
            "provider markdown-tools is text-shaped; use render_text");
  for (auto f : {ToolSchemaFormat::OpenAiTools, ToolSchemaFormat::OpenAiResponses,
                 ToolSchemaFormat::Anthropic, ToolSchemaFormat::Gemini, ToolSchemaFormat::Mcp}) {
    EXPECT_EQ(render_json(exec, f).error().message(),
              "MEM-E110: tool render unsupported: action web.search is not kind=definition");
  }
  types::Tool no_schema = exec;
  no_schema.kind = types::ToolKind::Definition;
  EXPECT_EQ(render_json(no_schema, ToolSchemaFormat::Gemini).error().text(),
            "action web.search missing input_schema");
  EXPECT_EQ(format::tool_schema::normalize_tool_name("a..b"), "a__b");
  EXPECT_EQ(format::tool_schema::normalize_tool_name(""), "");
}

TEST(ToolSchema, Forms) {
  const char* complete =
      R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})";
  auto t = definition(complete);
  t.tool_content = "from content";
  EXPECT_EQ(*render_json(t, ToolSchemaFormat::OpenAiTools), Json::parse(R"({
    "type":"function","function":{"name":"fs_read_file","description":"from content","strict":true,
    "parameters":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"],
                  "additionalProperties":false}}})"));
  t.tool_description = "";
  EXPECT_EQ(*render_json(t, ToolSchemaFormat::OpenAiResponses), Json::parse(R"({
    "type":"function","name":"fs_read_file","description":"","strict":true,
    "parameters":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"],
                  "additionalProperties":false}})"));
  t.strict = false;
  EXPECT_EQ((*render_json(t, ToolSchemaFormat::OpenAiTools))["function"]["parameters"],
            Json::parse(complete));
  t.strict = true;
  EXPECT_EQ(
      *render_json(t, ToolSchemaFormat::Gemini),
      (Json{{"description", ""}, {"name", "fs_read_file"}, {"parameters", Json::parse(complete)}}));
  auto anthropic = *render_json(t, ToolSchemaFormat::Anthropic);
  EXPECT_EQ(anthropic["input_schema"], Json::parse(complete));
  EXPECT_FALSE(anthropic.contains("input_examples"));
  t.examples = std::vector<Json>{};
  EXPECT_EQ((*render_json(t, ToolSchemaFormat::Anthropic))["input_examples"], Json::array());

  auto bare = definition(R"({"type":"object"})");
  EXPECT_EQ(
      *render_json(bare, ToolSchemaFormat::Mcp),
      Json::parse(R"({"description":"","inputSchema":{"type":"object"},"name":"fs_read_file"})"));
  bare.annotations = types::ToolAnnotations{};
  bare.output_schema = Json{{"type", "string"}};
  EXPECT_EQ(*render_json(bare, ToolSchemaFormat::Mcp), Json::parse(R"({
    "annotations":{"destructiveHint":false,"idempotentHint":false,"readOnlyHint":false},
    "description":"","inputSchema":{"type":"object"},"name":"fs_read_file",
    "outputSchema":{"type":"string"}})"));
}

TEST(ToolSchema, StrictMode) {
  using format::tool_schema::openai::qualifies_for_strict;
  struct Case {
    const char* schema;
    bool strict;
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"q":{}},"required":["q"]})", true},
      {R"({"type":"object","properties":{"q":{}},"required":[]})", false},
      {R"({"type":"object","properties":{"q":{}}})", false},
      {R"({"type":"object"})", true},
      {R"({"type":"object","properties":{},"required":["extra"]})", true},
      {R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"object",
          "properties":{"x":{}}}}},"required":["l"]})",
       false},
      {R"({"type":["object"],"properties":{"q":{}}})", true},
      {R"({"type":"object","properties":{},"default":{"type":"object","properties":{"z":1}}})",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qualifies_for_strict(Json::parse(c.schema)), c.strict) << c.schema;

  auto open = definition(R"({"type":"object","additionalProperties":true,
                             "enum":[{"type":"object"}]})");
  auto r = *render_json(open, ToolSchemaFormat::OpenAiTools);
  EXPECT_EQ(r["function"]["strict"], true);
  EXPECT_EQ(r["function"]["parameters"]["additionalProperties"], false);
  EXPECT_EQ(r["function"]["parameters"]["enum"][0]["additionalProperties"], false);

  // The walks are iterative: a deep schema neither qualifies wrongly nor overflows.
  Json deep = Json::object();
  for (int i = 0; i < 20000; ++i) {
    Json next = Json::array();
    next.push_back(std::move(deep));
    deep = std::move(next);
  }
  EXPECT_TRUE(qualifies_for_strict(deep));
  format::tool_schema::openai::close_objects(deep);
}

}  // namespace
}  // namespace ombry_core
