// Raw answers to typed answers: strict and lenient paths, every message.
#include <gtest/gtest.h>

#include <cmath>

#include "core/decide/answer.h"

namespace ombry_core::decide {
namespace {

Json J(const char* text) { return Json::parse(text); }

Questions questions() {
  return {
      {"c", Question::choice("pick", {{"a", "A"}, {"b", "B"}})},
      {"c3", Question::choice("pick", {{"a", ""}, {"b", ""}, {"c", ""}})},
      {"n", Question::noul("true?")},
      {"s", Question::score("rate", {"low", "mid", "high"})},
  };
}

// One question's answer through parse_answer; "" when it parses.
std::string error_of(const char* id, const char* raw, bool lenient) {
  auto qs = questions();
  auto r = parse_answer(id, qs.at(id), J(raw), lenient);
  return r.ok() ? "" : r.error().text();
}

TEST(ParseAnswer, Errors) {
  struct Case {
    const char* id;
    const char* raw;
    bool lenient;
    const char* message;  // after `"id": `
  };
  const Case cases[] = {
      {"n", "0.7", false, "an answer must be a JSON object"},
      {"c", "0.7", true, "an answer must be a JSON object"},
      {"s", "1", true, "an answer must be a JSON object"},
      {"n", "\"x\"", true, "an answer must be a JSON object"},
      {"n", R"({"type":1})", false, "`type` is not a string"},
      {"n", R"({"type":"Noul"})", false, "unknown answer type \"Noul\""},
      {"n", R"({"type":"score"})", false, "answered as \"score\" but asked as \"noul\""},
      {"n", "{}", false, "noul answer has no `noul` probability"},
      {"n", R"({"noul":"0.3","p":0.3})", false, "noul probability is not a finite number"},
      {"n", R"({"noul":1e300})", false, "noul probability is not a finite number"},
      {"n", R"({"noul":1.02})", false, "noul probability 1.02 is outside 0..=1"},
      {"c", R"({"choice":"a"})", false, "choice answer has no `probabilities`"},
      {"c", R"({"choice":"z"})", true, "choice answer has no `probabilities`"},
      {"c", R"({"probabilities":{"z":1}})", false, "probability for unknown option \"z\""},
      {"c", R"({"probabilities":{"a":"1"}})", false,
       "probability for \"a\" is not a finite number"},
      {"c", R"({"probabilities":{"a":0.5}})", false, "probabilities sum to 0.5, not 1"},
      {"c", R"({"probabilities":{}})", true, "probabilities sum to 0, not 1"},
      {"c", R"({"probabilities":{"a":0.51,"b":0.51}})", false, "probabilities sum to 1.02, not 1"},
      {"c", R"({"probabilities":{"a":-0.1,"b":1.1}})", false,
       "negative probability -0.1 for \"a\""},
      {"c", R"({"probabilities":{"a":1,"b":0},"choice":"z"})", false,
       "choice \"z\" is not an option"},
      {"c", R"({"probabilities":{"a":1,"b":0},"confidence":"high"})", false,
       "confidence is not a finite number"},
      {"s", "{}", false, "score answer has no `probabilities`"},
      {"s", R"({"score":1})", false, "score answer has no `probabilities`"},
      {"s", R"({"score":2.5})", true, "score answer has no `probabilities`"},
      {"s", R"({"score":-1})", true, "score answer has no `probabilities`"},
      {"s", R"({"probabilities":{"mid":1}})", false, "probability for unknown level \"mid\""},
      {"s", R"({"probabilities":{"3":1}})", false, "probability for unknown level \"3\""},
      {"s", R"({"probabilities":{"-1":1}})", false, "probability for unknown level \"-1\""},
      {"s", R"({"probabilities":{"+":1}})", false, "probability for unknown level \"+\""},
      {"s", R"({"probabilities":{"99999999999999999999999":1}})", false,
       "probability for unknown level \"99999999999999999999999\""},
      {"s", R"({"probabilities":{"1":1},"score":5})", false, "score 5 is outside 0..=2"},
  };
  for (const auto& c : cases) {
    std::string want =
        std::string("DEC-E003: malformed decision answer: \"") + c.id + "\": " + c.message;
    EXPECT_EQ(error_of(c.id, c.raw, c.lenient), want) << c.raw << " lenient=" << c.lenient;
  }
}

TEST(ParseAnswer, Noul) {
  auto qs = questions();
  const std::pair<const char*, float> ok[] = {{R"({"noul":1.005})", 1.0f},
                                              {R"({"noul":-0.005})", 0.0f},
                                              {R"({"p":0.3})", 0.3f},
                                              {R"({"probability":0.3,"confidence":"x"})", 0.3f},
                                              {R"({"type":"noul","noul":1.01})", 1.0f}};
  for (const auto& [raw, p] : ok) {
    for (bool lenient : {false, true}) {
      auto a = parse_answer("n", qs.at("n"), J(raw), lenient);
      ASSERT_TRUE(a.ok()) << raw << ": " << a.error().text();
      EXPECT_EQ(a->p, p) << raw;
    }
  }
  auto bare = parse_answer("n", qs.at("n"), J("0.7"), true);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->p, 0.7f);
  EXPECT_EQ(json_text(bare->to_wire()), R"({"noul":0.7,"type":"noul"})");
}

TEST(ParseAnswer, Choice) {
  auto qs = questions();
  struct Case {
    const char* id;
    const char* raw;
    bool lenient;
    const char* wire;
  };
  const Case cases[] = {
      {"c", R"({"probabilities":{"a":0.4,"b":0.6},"choice":"a"})", false,
       R"({"choice":"a","confidence":0.20000005,"probabilities":{"a":0.4,"b":0.6},"type":"choice"})"},
      {"c", R"({"probabilities":{"a":0.5,"b":0.5}})", false,
       R"({"choice":"a","confidence":0.0,"probabilities":{"a":0.5,"b":0.5},"type":"choice"})"},
      {"c3", R"({"probabilities":{"a":1,"b":1,"c":1}})", true,
       R"({"choice":"a","confidence":0.0,"probabilities":{"a":0.33333334,"b":0.33333334,"c":0.33333334},"type":"choice"})"},
      {"c", R"({"probabilities":{"a":0.5}})", true,
       R"({"choice":"a","confidence":1.0,"probabilities":{"a":1.0,"b":0.0},"type":"choice"})"},
      {"c", R"({"choice":"b"})", true,
       R"({"choice":"b","confidence":1.0,"probabilities":{"a":0.0,"b":1.0},"type":"choice"})"},
      {"c", R"({"probabilities":{"a":0.505,"b":0.505}})", false,
       R"({"choice":"a","confidence":0.0,"probabilities":{"a":0.5,"b":0.5},"type":"choice"})"},
      {"c", R"({"probabilities":{"a":1,"b":0},"confidence":1.4})", false,
       R"({"choice":"a","confidence":1.0,"probabilities":{"a":1.0,"b":0.0},"type":"choice"})"},
      {"c", R"({"probabilities":{"a":0.75,"b":0.25},"confidence":null})", false,
       R"({"choice":"a","confidence":0.5,"probabilities":{"a":0.75,"b":0.25},"type":"choice"})"},
      {"c", R"({"probabilities":{"a":0.75,"b":0.25},"confidence":"high"})", true,
       R"({"choice":"a","confidence":0.5,"probabilities":{"a":0.75,"b":0.25},"type":"choice"})"},
      {"c", R"({"probabilities":{"a":0.75,"b":0.25},"choice":"z"})", true,
       R"({"choice":"a","confidence":0.5,"probabilities":{"a":0.75,"b":0.25},"type":"choice"})"},
  };
  for (const auto& c : cases) {
    auto a = parse_answer(c.id, qs.at(c.id), J(c.raw), c.lenient);
    ASSERT_TRUE(a.ok()) << c.raw << ": " << a.error().text();
    EXPECT_EQ(json_text(a->to_wire()), c.wire) << c.raw;
  }
}

TEST(ParseAnswer, Score) {
  auto qs = questions();
  struct Case {
    const char* raw;
    bool lenient;
    float score;
    float confidence;
    const char* legend;
  };
  const char* dflt = R"({"0":"low","1":"mid","2":"high"})";
  const Case cases[] = {
      {R"({"probabilities":{"0":0.2,"2":0.8}})", false, 1.6f, 0.7f, dflt},
      {R"({"probabilities":{"+1":1}})", false, 1.0f, 1.0f, dflt},
      {R"({"probabilities":{"01":1}})", false, 1.0f, 1.0f, dflt},
      {R"({"probabilities":{"mid":1}})", true, 1.0f, 1.0f, dflt},
      {R"({"score":1.5})", true, 2.0f, 1.0f, dflt},
      {R"({"probabilities":{"1":1},"score":1.25})", false, 1.25f, 1.0f, dflt},
      {R"({"probabilities":{"1":1},"score":1.25})", true, 1.0f, 1.0f, dflt},
      {R"({"probabilities":{"1":1},"score":"x"})", false, 1.0f, 1.0f, dflt},
      {R"({"probabilities":{"1":1},"legend":{"a":"A","b":"B"}})", false, 1.0f, 1.0f, dflt},
      {R"({"probabilities":{"1":1},"legend":{"a":"A","b":"B","c":"C"}})", false, 1.0f, 1.0f,
       R"({"a":"A","b":"B","c":"C"})"},
      {R"({"probabilities":{"1":1},"legend":{"a":"A","b":"B","c":"C"}})", true, 1.0f, 1.0f, dflt},
      {R"({"probabilities":{"1":1},"legend":{"a":"A","b":"B","c":3,"d":"D"}})", false, 1.0f, 1.0f,
       R"({"a":"A","b":"B","d":"D"})"},
  };
  for (const auto& c : cases) {
    auto a = parse_answer("s", qs.at("s"), J(c.raw), c.lenient);
    ASSERT_TRUE(a.ok()) << c.raw << ": " << a.error().text();
    EXPECT_NEAR(a->score, c.score, 1e-6) << c.raw;
    EXPECT_NEAR(a->confidence, c.confidence, 1e-6) << c.raw;
    Json leg = Json::object();
    for (const auto& [k, v] : a->legend) leg[k] = v;
    EXPECT_EQ(json_text(leg), c.legend) << c.raw;
  }
}

TEST(ParseAnswers, Map) {
  auto qs = questions();
  for (const char* bad : {"[]", "null"}) {
    EXPECT_EQ(parse_answers({}, J(bad), false).error().text(),
              "DEC-E003: malformed decision answer: `answers` is not a JSON object");
  }
  auto empty = parse_answers({}, J(R"({"x":1})"), false);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Unanswered "c" and "n": the first id in byte order is named.
  EXPECT_EQ(parse_answers(qs, J(R"({"s":{}})"), false).error().text(),
            "DEC-E003: malformed decision answer: no answer for question \"c\"");
  auto all = parse_answers(
      qs, J(R"({"c":{"choice":"b"},"c3":{"choice":"c"},"n":0.2,"s":{"score":0},"extra":5})"), true);
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(all->at("c3").choice, "c");
}

TEST(Num, ShortestForms) {
  EXPECT_EQ(json_text(num(0.1f)), "0.1");
  EXPECT_EQ(json_text(num(0.7f)), "0.7");
  EXPECT_EQ(json_text(num(NAN)), "null");
  EXPECT_EQ(json_text(num(INFINITY)), "null");
  EXPECT_EQ(f32_text(2.0f), "2");
  EXPECT_EQ(f32_text(1.5f), "1.5");
  EXPECT_EQ(f32_text(0.0000001f), "0.0000001");
  auto [k, v] = argmax({});
  EXPECT_EQ(k, "");
  EXPECT_TRUE(std::isinf(v) && v < 0);
}

}  // namespace
}  // namespace ombry_core::decide
