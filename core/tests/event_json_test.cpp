// The JSON readers and writers of content blocks and token usage: which
// inputs read, and the exact message of the first fault otherwise.
#include <gtest/gtest.h>

#include <span>

#include "core/types/event.h"

namespace ombry_core {
namespace {

using types::ContentBlock;
using types::TokenUsage;

struct ReadCase {
  const char* json;
  const char* error;              // nullptr: reads
  const char* written = nullptr;  // the to_json form, when it reads
};

// Each case reads to its written form, which reads back as an equal value,
// or fails with its exact message.
template <class T>
void expect_reads(std::span<const ReadCase> cases) {
  for (const auto& c : cases) {
    auto r = T::from_json(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(r->to_json(), Json::parse(c.written)) << c.json;
      auto again = T::from_json(r->to_json());
      ASSERT_TRUE(again.ok()) << c.json;
      EXPECT_EQ(*again, *r) << c.json;
    }
  }
}

TEST(ContentBlock, FromJson) {
  const ReadCase cases[] = {
      {R"({"type":"text","text":"hi","extra":1,"id":5})", nullptr,
       R"({"text":"hi","type":"text"})"},
      {R"({"text":"hi"})", "missing field `type`"},
      {R"({"id":"1","name":"n","input":{}})", "missing field `type`"},
      {R"({"type":"Text","text":"x"})",
       "unknown variant `Text`, expected one of `text`, `tool_use`, `tool_result`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"tool_use","id":"1","name":"n"})", "missing field `input`"},
      {R"({"type":"tool_use","id":"1","name":"n","input":null})", nullptr,
       R"({"id":"1","input":null,"name":"n","type":"tool_use"})"},
      {R"({"type":"tool_use","id":1,"name":2,"input":{}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"tool_result","tool_use_id":"1","content":"c","is_error":null})", nullptr,
       R"({"content":"c","tool_use_id":"1","type":"tool_result"})"},
      {R"({"type":"tool_result","tool_use_id":"1","content":"c","is_error":false})", nullptr,
       R"({"content":"c","is_error":false,"tool_use_id":"1","type":"tool_result"})"},
      {R"({"type":"tool_result","tool_use_id":"1","content":"c","is_error":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"type":"tool_result","tool_use_id":"1","content":[{"type":"text"}]})",
       "invalid type: sequence, expected a string"},
      {R"({"type":"tool_result","content":"c"})", "missing field `tool_use_id`"},
      {R"({"type":"text","text":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"(["text","a"])", nullptr, R"({"text":"a","type":"text"})"},
      {R"(["text"])",
       "invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `type`"},
      {R"(["tool_use","1","n"])",
       "invalid length 2, expected struct variant ContentBlock::ToolUse with 3 elements"},
      {R"(["tool_result","1","c"])", nullptr,
       R"({"content":"c","tool_use_id":"1","type":"tool_result"})"},
      {R"(["tool_result","1"])",
       "invalid length 1, expected struct variant ContentBlock::ToolResult with 3 elements"},
      {R"(["tool_result","1","c",true,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
      {R"(null)", "invalid type: null, expected internally tagged enum ContentBlock"},
      {R"("a\"b\n")",
       "invalid type: string \"a\\\"b\\n\", expected internally tagged enum ContentBlock"},
  };
  expect_reads<ContentBlock>(cases);
}

TEST(ContentBlock, ListFromJson) {
  auto as_map = ContentBlock::list_from_json(Json::object());
  ASSERT_FALSE(as_map.ok());
  EXPECT_EQ(as_map.error(), "invalid type: map, expected a sequence");
  auto second_bad = ContentBlock::list_from_json(Json::parse(R"([["text","a"],{"type":"x"}])"));
  ASSERT_FALSE(second_bad.ok());
  EXPECT_EQ(second_bad.error(),
            "unknown variant `x`, expected one of `text`, `tool_use`, `tool_result`");
  auto empty = ContentBlock::list_from_json(Json::array());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(TokenUsage, FromJson) {
  const ReadCase cases[] = {
      {R"({"input_tokens":10,"output_tokens":20})", nullptr,
       R"({"input_tokens":10,"output_tokens":20})"},
      {R"({"input_tokens":10,"output_tokens":20,"cache_read_tokens":0,"x":"y"})", nullptr,
       R"({"cache_read_tokens":0,"input_tokens":10,"output_tokens":20})"},
      {R"({"input_tokens":1,"output_tokens":2,"cache_creation_tokens":null})", nullptr,
       R"({"input_tokens":1,"output_tokens":2})"},
      {R"({"output_tokens":20})", "missing field `input_tokens`"},
      {R"({})", "missing field `input_tokens`"},
      {R"({"input_tokens":1})", "missing field `output_tokens`"},
      {R"({"input_tokens":4294967295,"output_tokens":0})", nullptr,
       R"({"input_tokens":4294967295,"output_tokens":0})"},
      {R"({"input_tokens":4294967296,"output_tokens":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"input_tokens":-1,"output_tokens":0})", "invalid value: integer `-1`, expected u32"},
      {R"({"input_tokens":10.0,"output_tokens":0})",
       "invalid type: floating point `10.0`, expected u32"},
      {R"({"input_tokens":null,"output_tokens":0})", "invalid type: null, expected u32"},
      {R"({"cache_read_tokens":"x","input_tokens":1,"output_tokens":0})",
       "invalid type: string \"x\", expected u32"},
      {R"([3,4])", nullptr, R"({"input_tokens":3,"output_tokens":4})"},
      {R"([3,4,null,5])", nullptr,
       R"({"cache_creation_tokens":5,"input_tokens":3,"output_tokens":4})"},
      {R"([3])", "invalid length 1, expected struct TokenUsage with 4 elements"},
      {R"([])", "invalid length 0, expected struct TokenUsage with 4 elements"},
      {R"([1,2,3,4,5])", "invalid length 5, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct TokenUsage"},
  };
  expect_reads<TokenUsage>(cases);
}

}  // namespace
}  // namespace ombry_core
