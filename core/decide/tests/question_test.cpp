// Decision questions and requests: validation texts, wire forms, round trips.
#include <gtest/gtest.h>

#include "core/decide/wire.h"

namespace ombry_core::decide {
namespace {

const std::string kInvalid = "DEC-E006: invalid decision question: ";

Json J(const char* text) { return Json::parse(text); }

TEST(Question, FromWireErrors) {
  struct Case {
    const char* json;
    std::string message;  // after the quoted id q1 and ": "
  };
  std::string opts255 = "{";
  for (int i = 0; i < 255; ++i) opts255 += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
  opts255 += "}";
  const Case cases[] = {
      {"[]", "a question must be a JSON object"},
      {R"({"type":"noul"})", "missing string `instructions`"},
      {"{}", "missing string `instructions`"},
      {R"({"instructions":"x"})", "missing `type` (noul|choice|score)"},
      {R"({"instructions":"x","type":"Noul"})",
       "unknown question type \"Noul\" (noul|choice|score)"},
      {R"({"instructions":"x","type":"noul","criteria":[]})", "noul `criteria` must be an object"},
      {R"({"instructions":"x","type":"noul","criteria":{"true":1,"yes":"y","false":"n"}})",
       "noul `criteria` needs a \"true\" string"},
      {R"({"instructions":"x","type":"noul","criteria":{"true":"t"}})",
       "noul `criteria` needs a \"false\" string"},
      {R"({"instructions":"x","type":"choice","criteria":null})",
       "choice `criteria` must be an object of option \u2192 description"},
      {R"({"instructions":"x","type":"choice","criteria":{"a":1,"b":"2"}})",
       "choice option descriptions must be strings"},
      {R"({"instructions":"x","type":"choice","criteria":{"a":""}})",
       "a choice needs 2..=255 options, got 1"},
      {R"({"instructions":"x","type":"choice","criteria":{" ":"","b":""}})",
       "a choice option key is empty"},
      {R"({"instructions":"x","type":"score","criteria":{}})",
       "score `criteria` must be an array of levels, lowest first"},
      {R"({"instructions":"x","type":"score","criteria":["a",2]})", "score levels must be strings"},
      {R"({"instructions":"x","type":"score","criteria":[]})",
       "a score needs 2..=10 levels, got 0"},
      {R"({"instructions":"x","type":"score","criteria":["1","2","3","4","5","6","7","8","9","10","11"]})",
       "a score needs 2..=10 levels, got 11"},
      {R"({"instructions":"   ","type":"noul"})", "instructions are empty"},
  };
  for (const auto& c : cases) {
    auto r = Question::from_wire("q1", J(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().code(), std::string("DEC-E006"));
    EXPECT_EQ(r.error().text(), kInvalid + "\"q1\": " + c.message) << c.json;
  }
  // 255 options are valid; a 256th fails.
  auto ok = Question::from_wire(
      "q", J((R"({"instructions":"x","type":"choice","criteria":)" + opts255 + "}").c_str()));
  EXPECT_TRUE(ok.ok());
  std::string opts256 = opts255;
  opts256.back() = ',';
  opts256 += "\"zz\":\"\"}";
  auto bad = Question::from_wire(
      "q", J((R"({"instructions":"x","type":"choice","criteria":)" + opts256 + "}").c_str()));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().detail(), "\"q\": a choice needs 2..=255 options, got 256");
}

TEST(Question, CanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"instructions":"i","type":"noul","criteria":{"yes":"Y","no":"N"},"extra":1})",
       R"({"criteria":{"false":"N","true":"Y"},"instructions":"i","type":"noul"})"},
      {R"({"instructions":"i","type":"noul","criteria":null})",
       R"({"instructions":"i","type":"noul"})"},
      {R"({"instructions":"i","type":"choice","criteria":{"b":"","a":"A"}})",
       R"({"criteria":{"a":"A","b":""},"instructions":"i","type":"choice"})"},
      {R"({"instructions":"i","type":"score","criteria":["lo","hi"]})",
       R"({"criteria":["lo","hi"],"instructions":"i","type":"score"})"},
  };
  for (const auto& c : cases) {
    auto q = Question::from_wire("q", J(c.in));
    ASSERT_TRUE(q.ok()) << q.error().text();
    EXPECT_EQ(json_text(q->to_wire()), c.out);
    auto again = Question::from_wire("q", q->to_wire());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *q);
  }
}

TEST(Question, MapErrorsAndQuoting) {
  auto arr = questions_from_wire(J("[]"));
  EXPECT_EQ(arr.error().text(),
            kInvalid + "`questions` must be a JSON object of id \u2192 question");
  EXPECT_EQ(questions_from_wire(J("{}")).error().text(), kInvalid + "no questions");
  auto two = questions_from_wire(J(R"({"b":[],"a":{}})"));
  EXPECT_EQ(two.error().detail(), "\"a\": missing string `instructions`");
  auto quoted = questions_from_wire(J(R"({"x\"y\n":{}})"));
  EXPECT_EQ(quoted.error().detail(), "\"x\\\"y\\n\": missing string `instructions`");
}

TEST(DecideRequest, Validate) {
  Questions one{{"q", Question::noul("is it?")}};
  struct Case {
    Json state;
    Questions questions;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {Json(3), {}, "no questions"},
      {Json(3), one, "`state` must be a string, object or array"},
      {Json(nullptr), one, "`state` must be a string, object or array"},
      {Json(true), one, "`state` must be a string, object or array"},
      {Json(""), one, nullptr},
      {Json::object(), one, nullptr},
      {Json::array(), one, nullptr},
      {Json("s"), {{"  ", Question::noul("ok")}}, "a question id is empty"},
      {Json("s"), {{"a", Question::noul(" ")}}, "\"a\": instructions are empty"},
  };
  for (const auto& c : cases) {
    DecideRequest r{c.state, c.questions, {}};
    auto v = r.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(v.ok()) << v.error().text();
    } else {
      ASSERT_FALSE(v.ok()) << c.error;
      EXPECT_EQ(v.error().text(), kInvalid + c.error);
    }
  }
  DecideRequest r{Json("s"), one, {}};
  EXPECT_EQ(json_text(r.to_wire(std::nullopt)),
            R"({"questions":{"q":{"instructions":"is it?","type":"noul"}},"state":"s"})");
  EXPECT_EQ(
      json_text(r.to_wire(std::string("m"))),
      R"({"model":"m","questions":{"q":{"instructions":"is it?","type":"noul"}},"state":"s"})");
}

TEST(DecideError, Texts) {
  std::vector<DecideFailure> list;
  list.push_back({"a:m", DecideError::rate_limited("a", 30)});
  list.push_back({"b:m", DecideError::provider_failed("b", "boom", 503, true)});
  struct Case {
    DecideError e;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {DecideError::not_configured("x"), "DEC-E001",
       "DEC-E001: decision backend not configured: x"},
      {DecideError::provider_failed("p", "m", std::nullopt, false), "DEC-E002",
       "DEC-E002: decision provider p: m"},
      {DecideError::provider_failed("p", "m", 503, true), "DEC-E002",
       "DEC-E002: decision provider p HTTP 503 (retryable): m"},
      {DecideError::malformed_answer("x"), "DEC-E003", "DEC-E003: malformed decision answer: x"},
      {DecideError::deadline_exceeded("x"), "DEC-E004", "DEC-E004: decision deadline exceeded: x"},
      {DecideError::all_failed({}), "DEC-E005", "DEC-E005: every decision backend failed"},
      {DecideError::all_failed(list), "DEC-E005",
       "DEC-E005: every decision backend failed: a:m \u2192 DEC-E007: decision provider a rate "
       "limited (retry after 30s); b:m \u2192 DEC-E002: decision provider b HTTP 503 (retryable): "
       "boom"},
      {DecideError::invalid_question("x"), "DEC-E006", "DEC-E006: invalid decision question: x"},
      {DecideError::rate_limited("p", std::nullopt), "DEC-E007",
       "DEC-E007: decision provider p rate limited"},
      {DecideError::pseudonymization_failed("x"), "DEC-E008",
       "DEC-E008: egress pseudonymization failed; the decision request was not sent: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code(), std::string(c.code));
    EXPECT_EQ(c.e.text(), c.text);
  }
}

TEST(Decision, FromWireAndJson) {
  DecideRequest req{Json("s"), {{"q", Question::noul("is it?")}}, {}};
  auto start = Clock::now();
  struct Case {
    const char* reply;
    const char* json;  // with latency_ms forced to 0
  };
  const Case cases[] = {
      {R"({"answers":{"q":{"noul":0.7}}})",
       R"({"answers":{"q":{"noul":0.7,"type":"noul"}},"calibrated":true,"latency_ms":0,"model":"dm","provider":"p"})"},
      {R"({"answers":{"q":{"noul":0.7}},"model":""})",
       R"({"answers":{"q":{"noul":0.7,"type":"noul"}},"calibrated":true,"latency_ms":0,"model":"dm","provider":"p"})"},
      {R"({"answers":{"q":{"noul":1}},"model":"m2","usage":{"input_tokens":12,"output_tokens":3.0}})",
       R"({"answers":{"q":{"noul":1.0,"type":"noul"}},"calibrated":true,"latency_ms":0,"model":"m2","provider":"p","usage":{"input_tokens":12,"output_tokens":null}})"},
      {R"({"answers":{"q":{"noul":0}},"usage":{"cost":0}})",
       R"({"answers":{"q":{"noul":0.0,"type":"noul"}},"calibrated":true,"latency_ms":0,"model":"dm","provider":"p","usage":{"input_tokens":null,"output_tokens":null,"usd_micros":0}})"},
      {R"({"answers":{"q":{"noul":0}},"usage":{"cost":-0.01,"input_tokens":-1}})",
       R"({"answers":{"q":{"noul":0.0,"type":"noul"}},"calibrated":true,"latency_ms":0,"model":"dm","provider":"p"})"},
      {R"({"answers":{"q":{"noul":0}},"usage":{"cost":"1"}})",
       R"({"answers":{"q":{"noul":0.0,"type":"noul"}},"calibrated":true,"latency_ms":0,"model":"dm","provider":"p"})"},
  };
  for (const auto& c : cases) {
    auto d = Decision::from_wire(req, J(c.reply), "p", "dm", true, start);
    ASSERT_TRUE(d.ok()) << d.error().text();
    d->latency_ms = 0;
    EXPECT_EQ(json_text(d->to_json()), c.json) << c.reply;
  }
  const std::pair<const char*, std::uint64_t> costs[] = {
      {"0.0000011", 2}, {"0.0000001", 1}, {"0.5", 500000}};
  for (const auto& [cost, micros] : costs) {
    auto d2 = Decision::from_wire(
        req,
        J((std::string(R"({"answers":{"q":{"p":0.5}},"usage":{"cost":)") + cost + "}}").c_str()),
        "p", "dm", true, start);
    ASSERT_TRUE(d2.ok());
    EXPECT_EQ(d2->usd_micros, micros) << cost;
  }
  auto huge = Decision::from_wire(req, J(R"({"answers":{"q":{"p":0.5}},"usage":{"cost":1e20}})"),
                                  "p", "dm", true, start);
  EXPECT_FALSE(huge->usd_micros.has_value());
  for (const char* bad : {"[]", "{}", R"({"model":"x"})"}) {
    auto d = Decision::from_wire(req, J(bad), "p", "dm", true, start);
    EXPECT_EQ(d.error().text(), "DEC-E003: malformed decision answer: response has no `answers`");
  }
}

}  // namespace
}  // namespace ombry_core::decide
