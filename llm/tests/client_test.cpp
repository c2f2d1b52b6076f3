// What each client sends to a loopback fake, and how it reads replies and
// scripted streams (cut mid-stream, stalled, oversized).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "llm/provider.h"
#include "llm/tests/fake_server.h"

namespace ombry_llm {
namespace {

using testing::FakeServer;
using testing::Gate;
using testing::reply;

std::shared_ptr<const Credential> key() { return std::make_shared<StaticKey>("sk"); }

OpenAiCompat openai(const std::string& base) {
  OpenAiCompat c;
  c.base_url = base + "//";
  c.model_id = "gpt-x";
  c.credential = key();
  return c;
}
Anthropic anthropic(const std::string& base, std::string model = "claude-3-5-sonnet") {
  Anthropic c;
  c.base_url = base + "/";
  c.model_id = std::move(model);
  c.credential = key();
  return c;
}
Ollama ollama(const std::string& base) {
  Ollama c;
  c.base_url = base + "///";
  c.model_id = "llama3:8b";
  return c;
}

std::string header(const testing::Seen& s, const char* name) {
  auto it = s.headers.find(name);
  return it == s.headers.end() ? "" : it->second;
}

const char* kGround = R"({"claims":[],"instructions":"sys","loop":1,"op":"ground"})";

TEST(Completion, RequestBodies) {
  FakeServer oa(reply(200, R"({"choices":[{"message":{"content":"A"}}]})"));
  auto r = openai(oa.base()).complete(kGround);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "A");
  auto s = oa.seen().at(0);
  EXPECT_EQ(s.path, "/chat/completions");
  EXPECT_EQ(header(s, "Authorization"), "Bearer sk");
  Json body = Json::parse(s.body);
  EXPECT_EQ(
      dump(body["messages"]),
      R"([{"content":"sys","role":"system"},{"content":"{\"claims\":[],\"loop\":1,\"op\":\"ground\"}","role":"user"}])");
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  EXPECT_EQ(
      dump(body["response_format"]["json_schema"]["schema"]),
      R"({"additionalProperties":false,"properties":{"results":{"items":{"additionalProperties":false,"properties":{"id":{"type":"integer"},"reason":{"type":"string"},"supported":{"type":"boolean"}},"required":["id","supported","reason"],"type":"object"},"type":"array"}},"required":["results"],"type":"object"})");
  EXPECT_EQ(body["temperature"], 0);

  FakeServer an(reply(200, R"({"content":[{"type":"tool_use"},{"type":"text","text":"B"}]})"));
  EXPECT_EQ(*anthropic(an.base()).complete(R"({"op":"discover","x":1})"), "B");
  auto as = an.seen().at(0);
  EXPECT_EQ(as.path, "/v1/messages");
  EXPECT_EQ(header(as, "x-api-key"), "sk");
  EXPECT_EQ(header(as, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(
      as.body,
      R"({"max_tokens":4096,"messages":[{"content":"{\"op\":\"discover\",\"x\":1}","role":"user"}],"model":"claude-3-5-sonnet","system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}]})");

  FakeServer ol(reply(200, R"({"message":{"content":"C"}})"));
  EXPECT_EQ(*ollama(ol.base()).complete(R"({"op":"Discover","instructions":5})"), "C");
  auto os = ol.seen().at(0);
  EXPECT_EQ(os.path, "/api/chat");
  EXPECT_EQ(
      os.body,
      R"({"format":"json","messages":[{"content":"","role":"system"},{"content":"{\"op\":\"Discover\"}","role":"user"}],"model":"llama3:8b","stream":false})");
}

TEST(Completion, ProbeFallbackAndEmptyAnswers) {
  // Probes never touch the network, even for an unreachable endpoint.
  const char* probe = R"({"loop":1,"op":"probe"})";
  EXPECT_EQ(*openai("http://127.0.0.1:1").complete(probe), R"({"model":"gpt-x"})");
  EXPECT_EQ(*anthropic("http://127.0.0.1:1").complete(probe), R"({"model":"claude-3-5-sonnet"})");
  EXPECT_EQ(*ollama("http://127.0.0.1:1").complete(probe), R"({"model":"llama3:8b"})");

  int calls = 0;
  FakeServer picky([&](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    bool schema = req.body.find("json_schema") != std::string::npos;
    res.status = schema ? 400 : 200;
    res.set_content(R"({"choices":[{"message":{"content":"ok"}}]})", "application/json");
  });
  EXPECT_EQ(*openai(picky.base()).complete(kGround), "ok");
  EXPECT_EQ(calls, 2);
  FakeServer down(reply(500, "{}"));
  EXPECT_FALSE(openai(down.base()).complete(R"({"op":"other"})").ok());
  EXPECT_EQ(down.seen().size(), 1u);  // no schema: one failure is final
  EXPECT_FALSE(openai(down.base()).complete(kGround).ok());
  EXPECT_EQ(down.seen().size(), 3u);

  FakeServer empty(reply(200, R"({"content":[{"type":"tool_use"}],"message":1})"));
  EXPECT_EQ(*openai(empty.base()).complete(kGround), "");
  EXPECT_EQ(*anthropic(empty.base()).complete(kGround), "");
  EXPECT_EQ(*ollama(empty.base()).complete(kGround), "");
}

TEST(Classified, Statuses) {
  struct Case {
    int status;
    std::string body;
    std::string suffix;
    bool transient, overflow;
  };
  std::string longmsg(1000, 'm');
  const std::string u = "\xc3\xa9";  // one two-byte character
  std::string multi;
  for (int i = 0; i < 400; ++i) multi += u;
  const Case cases[] = {
      {400, R"({"error":{"code":"context_length_exceeded","message":"too long"}})",
       ": HTTP 400 \u2014 too long", false, true},
      {503, R"({"error":{"code":"context_length_exceeded"}})", ": HTTP 503", false, true},
      {429, "slow down", ": HTTP 429", true, false},
      {404, R"({"error":{"message":"nope"}})", ": HTTP 404 \u2014 nope", false, false},
      {500, R"({"error":"flat"})", ": HTTP 500", true, false},
      {400, R"({"error":{"message":")" + longmsg + "\"}}",
       ": HTTP 400 \u2014 " + longmsg.substr(0, 300), false, false},
      {400, R"({"error":{"message":")" + multi + "\"}}",
       ": HTTP 400 \u2014 " + multi.substr(0, 600), false, false},
  };
  for (const auto& c : cases) {
    FakeServer s(reply(c.status, c.body));
    auto r = post_bytes_classified(s.base() + "/p", {}, "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, s.base() + "/p" + c.suffix);
    EXPECT_EQ(r.error().transient, c.transient) << c.body;
    EXPECT_EQ(r.error().context_overflow, c.overflow) << c.body;
  }
  FakeServer empty(reply(200, ""));
  auto e = post_bytes_classified(empty.base(), {}, "{}");
  EXPECT_EQ(e.error().message.rfind("decode response: ", 0), 0u);
  EXPECT_FALSE(e.error().transient);
  FakeServer big(reply(200, std::string(kMaxBody + 10, ' ')));
  auto b = post_bytes_classified(big.base(), {}, "{}");
  EXPECT_EQ(b.error().message.rfind("read response: ", 0), 0u);
  EXPECT_TRUE(b.error().transient);
  auto refused = post_bytes_classified("http://127.0.0.1:1/x", {}, "{}");
  EXPECT_EQ(refused.error().message.rfind("http://127.0.0.1:1/x: ", 0), 0u);
  EXPECT_TRUE(refused.error().transient);
  EXPECT_EQ(args_pair("{\"a\":1}").second, std::nullopt);
  EXPECT_EQ(args_pair("").second, std::optional<std::string>(""));
  EXPECT_EQ(args_pair("[1]").second, std::optional<std::string>("[1]"));
  EXPECT_TRUE(args_pair("[1]").first.is_null());
}

ToolCallRequest conversation() {
  ToolCallRequest r;
  r.system = "be brief";
  r.messages.push_back(UserMessage{"hi"});
  AssistantMessage a;
  a.text = "";
  a.tool_calls.push_back({"c1", "fs.read", Json{{"p", 1}}, std::nullopt});
  a.tool_calls.push_back({"c2", "x", Json(nullptr), std::string("not json")});
  r.messages.push_back(a);
  r.messages.push_back(ToolResultMessage{"c1", "out1", true});
  r.messages.push_back(ToolResultMessage{"c2", "out2", false});
  r.tool_choice = {ToolChoice::Kind::Named, "fs.read"};
  r.temperature = 0.5;
  r.max_tokens = 100;
  return r;
}

TEST(Bodies, OpenAiAnthropicOllama) {
  auto req = conversation();
  RequestProfile prof;
  EXPECT_EQ(
      dump(*openai_body(req, "m", prof)),
      R"({"max_tokens":100,"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"},{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"p\":1}","name":"fs_read"},"id":"c1","type":"function"},{"function":{"arguments":"not json","name":"x"},"id":"c2","type":"function"}]},{"content":"out1","role":"tool","tool_call_id":"c1"},{"content":"out2","role":"tool","tool_call_id":"c2"}],"model":"m","stream":false,"temperature":0.5})");
  RequestProfile custom;
  custom.token_limit = TokenLimit::MaxCompletionTokens;
  custom.temperature = TemperatureMode::Omit;
  custom.extra_body["stream"] = true;
  auto b = *openai_body(req, "m", custom);
  EXPECT_TRUE(b.contains("max_completion_tokens"));
  EXPECT_FALSE(b.contains("max_tokens"));
  EXPECT_FALSE(b.contains("temperature"));
  EXPECT_EQ(b["stream"], true);
  req.temperature = NAN;
  EXPECT_TRUE((*openai_body(req, "m", prof))["temperature"].is_null());

  req.temperature = 0.5;
  EXPECT_EQ(
      dump(*anthropic_body(req, "claude-3-5-x", prof)),
      R"({"max_tokens":100,"messages":[{"content":"hi","role":"user"},{"content":[{"text":"","type":"text"},{"id":"c1","input":{"p":1},"name":"fs_read","type":"tool_use"},{"id":"c2","input":null,"name":"x","type":"tool_use"}],"role":"assistant"},{"content":[{"content":"out1","is_error":true,"tool_use_id":"c1","type":"tool_result"}],"role":"user"},{"content":[{"content":"out2","is_error":false,"tool_use_id":"c2","type":"tool_result"}],"role":"user"}],"model":"claude-3-5-x","system":[{"cache_control":{"type":"ephemeral"},"text":"be brief","type":"text"}],"temperature":0.5})");
  EXPECT_FALSE(anthropic_body(req, "claude-opus-4-7", prof)->contains("temperature"));
  AssistantMessage replay;
  replay.provider_content =
      Json::array({Json{{"type", "thinking"}, {"thinking", "t"}, {"signature", "s"}}});
  req.messages = {replay};
  EXPECT_EQ(
      dump((*anthropic_body(req, "m", prof))["messages"]),
      R"([{"content":[{"signature":"s","thinking":"t","type":"thinking"}],"role":"assistant"}])");
  EXPECT_EQ(
      dump(*ollama_body(req, "llama")),
      R"({"messages":[{"content":"be brief","role":"system"},{"role":"assistant"}],"model":"llama","options":{"num_predict":100,"temperature":0.5},"stream":false})");
  Anthropic a = anthropic("http://x", "claude-opus-4-7");
  EXPECT_EQ(a.effective_temperature(0.3), std::nullopt);
  EXPECT_EQ(a.context_window(), 200000u);
  EXPECT_EQ(anthropic("http://x", "my-claude-3-5").context_window(), std::nullopt);
  EXPECT_TRUE(anthropic_accepts_temperature("my-claude-3-5"));
}

TEST(Calls, OneReply) {
  FakeServer oa(reply(
      200,
      R"({"model":"gpt-served","choices":[{"finish_reason":"tool_calls","message":{"content":"","tool_calls":[{"id":"a","function":{"name":"fs_read","arguments":"{\"x\":1}"}},{"id":"b","function":{"name":"n"}}]}}],"usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":1}}})"));
  auto r = openai(oa.base()).call(conversation());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->text);
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0].name, "fs_read");
  EXPECT_EQ(dump(r->tool_calls[0].arguments), R"({"x":1})");
  EXPECT_TRUE(r->tool_calls[1].arguments.is_null());
  EXPECT_EQ(r->tool_calls[1].raw_arguments, std::optional<std::string>(""));
  EXPECT_EQ(r->stop_reason.kind, StopReason::Kind::ToolUse);
  EXPECT_EQ(r->input_tokens, 5u);
  EXPECT_EQ(r->cached_input_tokens, 1u);
  EXPECT_EQ(r->served_model, std::optional<std::string>("gpt-served"));
  EXPECT_EQ(oa.seen().at(0).path, "/chat/completions");
  EXPECT_EQ(header(oa.seen().at(0), "authorization"), "Bearer sk");

  FakeServer nousage(reply(
      200, R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":-1,"completion_tokens":2}})"));
  EXPECT_EQ(openai(nousage.base()).call(conversation()).error().message,
            "openai-compatible response carries no token usage \u2014 a backend that cannot report "
            "usage cannot serve budgeted runs");

  FakeServer an(reply(
      200,
      R"({"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"fs_read","input":[1]}],"stop_reason":null,"usage":{"input_tokens":3,"output_tokens":4}})"));
  auto ar = anthropic(an.base()).call(conversation());
  ASSERT_TRUE(ar.ok()) << ar.error().message;
  EXPECT_EQ(ar->text, std::optional<std::string>("hi"));
  EXPECT_EQ(ar->stop_reason, (StopReason{StopReason::Kind::Other, "unknown"}));
  EXPECT_EQ(dump(ar->tool_calls.at(0).arguments), "[1]");
  ASSERT_TRUE(ar->provider_content);
  EXPECT_EQ(ar->provider_content->size(), 3u);
  EXPECT_EQ(header(an.seen().at(0), "x-api-key"), "sk");
  FakeServer nocontent(reply(200, R"({"usage":{}})"));
  EXPECT_EQ(anthropic(nocontent.base()).call(conversation()).error().message,
            "response has no content blocks");

  FakeServer ol(reply(
      200,
      R"({"model":"","message":{"content":"","tool_calls":[{"function":{"name":"a","arguments":"str"}},{"id":"","function":{"name":"b"}}]},"done_reason":"stop","prompt_eval_count":12,"eval_count":3})"));
  auto orr = ollama(ol.base()).call(conversation());
  ASSERT_TRUE(orr.ok()) << orr.error().message;
  EXPECT_EQ(orr->tool_calls.at(0).id, "call_0");
  EXPECT_EQ(orr->tool_calls.at(0).arguments, Json("str"));
  EXPECT_EQ(orr->tool_calls.at(1).id, "");
  EXPECT_EQ(orr->stop_reason.kind, StopReason::Kind::ToolUse);
  EXPECT_EQ(orr->served_model, std::optional<std::string>(""));
  EXPECT_EQ(ol.seen().at(0).path, "/api/chat");
  FakeServer olbad(reply(200, R"({"message":{},"prompt_eval_count":12,"eval_count":3.0})"));
  EXPECT_EQ(ollama(olbad.base()).call(conversation()).error().message,
            "ollama response carries no token usage \u2014 a backend that cannot report usage "
            "cannot serve budgeted runs");
}

struct Collected {
  std::vector<std::string> fragments;
  OnText sink() {
    return [this](std::string_view t) { fragments.emplace_back(t); };
  }
};

TEST(Streams, OpenAiAccumulator) {
  const char* stream =
      "event: x\n\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"content\":\"He\",\"tool_calls\":[{\"index\":1,\"id\":\"b\","
      "\"function\":{\"name\":\"tw\",\"arguments\":\"{\\\"q\\\"\"}}]}}]}\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"content\":\"\",\"tool_calls\":[{\"id\":\"a\",\"function\":{"
      "\"name\":\"o\",\"arguments\":\"[\"}},{\"index\":1,\"function\":{\"name\":\"o\","
      "\"arguments\":\":1}\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"},\"finish_reason\":\"stop\"}]}\n"
      "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n"
      "data:  [DONE] \n"
      "data: not json\n";
  TextLineReader lines(stream);
  Collected c;
  auto r = openai_accumulate(lines, c.sink());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(c.fragments, (std::vector<std::string>{"He", "llo"}));
  EXPECT_EQ(r->text, std::optional<std::string>("Hello"));
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0].id, "a");
  EXPECT_EQ(r->tool_calls[0].raw_arguments, std::optional<std::string>("["));
  EXPECT_EQ(r->tool_calls[1].name, "two");
  EXPECT_EQ(dump(r->tool_calls[1].arguments), R"({"q":1})");
  EXPECT_EQ(r->stop_reason.kind, StopReason::Kind::EndTurn);
  EXPECT_EQ(r->input_tokens, 7u);

  struct Bad {
    const char* stream;
    const char* prefix;
  };
  const Bad bad[] = {
      {"data: {\"usage\":null}\n",
       "stream ended without usage \u2014 the request must set stream_options.include_usage"},
      {"data: [DONE]x\n", "stream chunk does not parse: "},
      {"data:\n", "stream chunk does not parse: "},
  };
  for (const auto& b : bad) {
    TextLineReader l(b.stream);
    auto e = openai_accumulate(l, c.sink());
    ASSERT_FALSE(e.ok()) << b.stream;
    EXPECT_EQ(e.error().message.rfind(b.prefix, 0), 0u) << e.error().message;
  }
  TextLineReader no_done("data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n");
  EXPECT_TRUE(openai_accumulate(no_done, c.sink()).ok());
}

TEST(Streams, AnthropicAccumulator) {
  const char* stream =
      "event: message_start\n"
      "data: "
      "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":9,\"cache_read_input_"
      "tokens\":2}}}\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\","
      "\"thinking\":\"\"}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\","
      "\"thinking\":\"hm\"}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\","
      "\"signature\":\"sig\"}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"B\"}}\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"text\",\"text\":"
      "\"\"}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"\"}}\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\","
      "\"id\":\"t\",\"name\":\"fs_read\"}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"{\\\"a\\\":\"}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
      "\"partial_json\":\"2}\"}}\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"future_block\","
      "\"x\":1}}\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":7,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"lost\"}}\n"
      "data: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"},\"usage\":{\"output_"
      "tokens\":1}}\n"
      "data: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_"
      "tokens\":5}}\n"
      "data: {\"type\":\"message_stop\"}\n"
      "data: {\"type\":\"error\",\"error\":{}}\n";
  TextLineReader lines(stream);
  Collected c;
  auto r = anthropic_accumulate(lines, c.sink());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(c.fragments, (std::vector<std::string>{"B", "", "lost"}));
  EXPECT_EQ(r->text, std::optional<std::string>("B"));
  EXPECT_EQ(dump(r->tool_calls.at(0).arguments), R"({"a":2})");
  EXPECT_EQ(r->stop_reason.kind, StopReason::Kind::ToolUse);
  EXPECT_EQ(r->input_tokens, 9u);
  EXPECT_EQ(r->output_tokens, 5u);
  EXPECT_EQ(r->cached_input_tokens, 2u);
  ASSERT_TRUE(r->provider_content);
  EXPECT_EQ(
      dump(*r->provider_content),
      R"([{"signature":"sig","thinking":"hm","type":"thinking"},{"id":"t","input":{"a":2},"name":"fs_read","type":"tool_use"},{"text":"B","type":"text"},{"type":"future_block","x":1}])");

  struct Bad {
    const char* stream;
    const char* message;
    bool transient;
  };
  const Bad bad[] = {
      {"data: {\"type\":\"message_stop\"}\n",
       "anthropic stream carried no usage \u2014 cannot serve budgeted runs", false},
      {"data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded\"}}\n",
       "stream error event: {\"type\":\"overloaded\"}", false},
      {"data: {\"type\":\"error\"}\n", "stream error event: ", false},
      // Cut mid-stream: never a success with partial output.
      {"data: {\"type\":\"message_start\",\"message\":{\"usage\":{}}}\n"
       "data: "
       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
       "\"par\"}}\n",
       "stream read: the stream ended before message_stop", true},
  };
  for (const auto& b : bad) {
    TextLineReader l(b.stream);
    auto e = anthropic_accumulate(l, c.sink());
    ASSERT_FALSE(e.ok()) << b.stream;
    EXPECT_EQ(e.error().message, b.message);
    EXPECT_EQ(e.error().transient, b.transient);
  }
  TextLineReader data_only("data:\n");
  EXPECT_EQ(anthropic_accumulate(data_only, c.sink())
                .error()
                .message.rfind("stream event does not parse: ", 0),
            0u);
  TextLineReader empty_usage(
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{}}}\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":"
      "\"\"}}\n"
      "data: {\"type\":\"message_stop\"}\n");
  auto eu = anthropic_accumulate(empty_usage, c.sink());
  ASSERT_TRUE(eu.ok());
  EXPECT_EQ(eu->input_tokens, 0u);
  EXPECT_FALSE(eu->text);
  EXPECT_FALSE(eu->provider_content);
}

TEST(Streams, OllamaAccumulator) {
  TextLineReader lines(
      "{\"message\":{\"content\":\"a\",\"tool_calls\":[{\"function\":{\"name\":\"x\"}}]}}\n"
      "   \n"
      "{\"message\":{\"content\":\"\"}}\n"
      "{\"message\":{\"content\":\"b\",\"tool_calls\":[{\"function\":{\"name\":\"y\"}}]},\"done\":"
      "true,\"done_reason\":\"length\",\"prompt_eval_count\":1,\"eval_count\":2}\n"
      "{never read\n");
  Collected c;
  auto r = ollama_accumulate(lines, c.sink());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(c.fragments, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->tool_calls.at(1).id, "call_1");
  EXPECT_EQ(r->stop_reason.kind, StopReason::Kind::MaxTokens);
  EXPECT_EQ(lines.lines_read(), 4u);
  TextLineReader cut("{\"message\":{\"content\":\"t\"}}\n");
  EXPECT_EQ(ollama_accumulate(cut, c.sink()).error().message,
            "ollama stream carried no eval counts \u2014 cannot serve budgeted runs");
  TextLineReader brace("{\n");
  EXPECT_EQ(
      ollama_accumulate(brace, c.sink()).error().message.rfind("stream line does not parse: ", 0),
      0u);
}

TEST(Streams, OverTheWire) {
  // A stream that arrives in pieces, then stalls: the reader gives up after
  // its idle limit with a transient read error, keeping the text it passed on.
  Gate stalled;
  FakeServer stall([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n";
      sink.write(first.data(), first.size());
      stalled.hold(std::chrono::milliseconds(2500));
      sink.done();
      return true;
    });
  });
  HttpOptions idle;
  idle.idle_timeout = std::chrono::seconds(1);
  auto lines = post_stream_lines(stall.base() + "/s", {}, "{}", idle);
  ASSERT_TRUE(lines.ok()) << lines.error().message;
  Collected c;
  auto start = std::chrono::steady_clock::now();
  auto r = openai_accumulate(**lines, c.sink());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("stream read: ", 0), 0u) << r.error().message;
  EXPECT_TRUE(r.error().transient);
  EXPECT_EQ(c.fragments, std::vector<std::string>{"hi"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));
  stalled.open();

  // A line beyond the line cap is a read error, not unbounded memory.
  FakeServer huge(reply(200, "data: " + std::string(2 << 20, 'x')));
  HttpOptions small;
  small.max_line = 1 << 20;
  auto hl = post_stream_lines(huge.base(), {}, "{}", small);
  ASSERT_TRUE(hl.ok());
  auto hr = openai_accumulate(**hl, c.sink());
  EXPECT_EQ(hr.error().message, "stream read: line exceeds 1048576 bytes");
  HttpOptions turn;
  turn.max_turn = 1 << 20;
  FakeServer many(reply(200, std::string(3 << 20, '\n')));
  auto ml = post_stream_lines(many.base(), {}, "{}", turn);
  ASSERT_TRUE(ml.ok());
  EXPECT_EQ(openai_accumulate(**ml, c.sink()).error().message,
            "stream read: stream exceeds 1048576 bytes");

  FakeServer busy(reply(503, "{}"));
  auto bl = post_stream_lines(busy.base() + "/s", {}, "{}");
  ASSERT_FALSE(bl.ok());
  EXPECT_EQ(bl.error().message, busy.base() + "/s: HTTP 503");
  EXPECT_TRUE(bl.error().transient);

  // A whole streamed Anthropic turn, with the body the client sent.
  FakeServer an(
      reply(200,
            "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1}}}\n"
            "data: "
            "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
            "\"text\":\"\"}}\n"
            "data: "
            "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
            "\"text\":\"ok\"}}\n"
            "data: {\"type\":\"message_stop\"}\n"));
  Anthropic client = anthropic(an.base());
  client.profile.extra_body["stream"] = false;
  auto ar = client.call_streaming(conversation(), c.sink());
  ASSERT_TRUE(ar.ok()) << ar.error().message;
  EXPECT_EQ(ar->text, std::optional<std::string>("ok"));
  EXPECT_EQ(Json::parse(an.seen().at(0).body)["stream"], true);

  FakeServer oa(reply(200,
                      "data: "
                      "{\"choices\":[{\"delta\":{\"content\":\"x\"}}],\"usage\":{\"prompt_tokens\":"
                      "1,\"completion_tokens\":1}}\n"));
  auto orr = openai(oa.base()).call_streaming(conversation(), c.sink());
  ASSERT_TRUE(orr.ok()) << orr.error().message;
  Json sent = Json::parse(oa.seen().at(0).body);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(dump(sent["stream_options"]), R"({"include_usage":true})");
}

}  // namespace
}  // namespace ombry_llm
