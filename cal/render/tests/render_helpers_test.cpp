// The grain view and the helpers, the token estimate and the one-line text,
// pinned to their exact outputs.
#include <gtest/gtest.h>

#include "cal/render/grain_view.h"
#include "cal/render/text_line.h"
#include "cal/render/token_estimate.h"

namespace ombry_cal::render {
namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Json j(const char* text) { return Json::parse(text); }

CalGrainResult result(Json fields) {
  CalGrainResult r;
  r.hash = kHash;
  r.grain_type = "fact";
  r.fields = std::move(fields);
  return r;
}

TEST(GrainView, CreationSecondsFromMilliseconds) {
  struct Case {
    Json created;
    std::uint32_t secs;
  };
  const Case cases[] = {
      {1700000000123, 1700000000u}, {999, 0}, {0, 0}, {-5, 0}, {12.5, 0}, {"1700000000000", 0},
      {18446744073709551615ull, 0}};
  for (const auto& c : cases) {
    CalGrainResult r = result({{"created_at", c.created}});
    EXPECT_EQ(GrainView::of(r).created_secs, c.secs) << c.created.dump();
  }
  CalGrainResult none = result(Json::object());
  EXPECT_EQ(GrainView::of(none).created_secs, 0u);
}

TEST(RenderHelpers, FixedTexts) {
  EXPECT_EQ(sml_escape("a<b & \"c\" 'd'>"), "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;");
  EXPECT_EQ(sml_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(sml_escape("line\nbreak\t\xC3\xA9"), "line\nbreak\t\xC3\xA9");

  EXPECT_EQ(state_label(j("{}")), "state");
  EXPECT_EQ(state_label(j(R"({"context": {"label": "", "title": "Draft"}})")), "Draft");
  EXPECT_EQ(state_label(j(R"({"context": {"a": 1, "b": 2}})")), "2 keys");
  EXPECT_EQ(state_label(j(R"({"context": {}})")), "0 keys");
  EXPECT_EQ(state_label(j(R"({"context": "s"})")), "state");
  EXPECT_EQ(state_label(j(R"({"context": {"name": "n", "description": "d"}})")), "d");

  EXPECT_EQ(
      workflow_topology(j(
          R"({"edges": [{"src": "a", "dst": "b", "cond": "ok", "max_cycles": 3}, {"src": "b"}]})")),
      "a -> b [when ok] [max 3x]");
  EXPECT_EQ(workflow_topology(j(R"({"edges": [{"src": "a", "dst": "b", "max_cycles": -1},
                                               {"src": "a", "dst": "c", "max_cycles": 2.5}]})")),
            "a -> b; a -> c");
  Json many = {{"edges", Json::array()}};
  std::string want;
  for (int i = 0; i < 15; ++i) {
    many["edges"].push_back({{"src", "s" + std::to_string(i)}, {"dst", "d"}});
    if (i < 12) want += (i ? "; s" : "s") + std::to_string(i) + " -> d";
  }
  want += "; \xE2\x80\xA6 +3 more";
  EXPECT_EQ(workflow_topology(many), want);
  EXPECT_EQ(workflow_topology(j(R"({"nodes": ["a", 7, "b"]})")), "a, b");
  EXPECT_EQ(workflow_topology(j(R"({"edges": [], "nodes": ["a"]})")), "");
  EXPECT_EQ(workflow_topology(j("5")), "");

  EXPECT_EQ(recommendation_summary(j(R"({"summary": {"args": {"n": 3, "who": "bob"}}})")),
            "n=3, who=bob");
  EXPECT_EQ(recommendation_summary(j(R"({"summary": {"args": {"a": 1, "a-b": true}}})")),
            "a-b=true, a=1");
  EXPECT_EQ(recommendation_summary(j(R"({"summary": {"args": {}}, "target_ref": "grain:1"})")),
            "grain:1");
  EXPECT_EQ(recommendation_summary(j("{}")), "recommendation");
  EXPECT_EQ(recommendation_summary(j(R"({"target_ref": 5})")), "recommendation");
}

TEST(Humanize, TimesRelationsAndDates) {
  using namespace ombry_cal::humanize;
  EXPECT_EQ(humanize_time(0, 100), "unknown");
  EXPECT_EQ(humanize_time(100, 99), "in the future");
  const std::int64_t t = 1700000000;
  struct Case {
    std::int64_t d;
    const char* want;
  };
  const Case cases[] = {{0, "just now"},     {59, "just now"},     {60, "1m ago"},
                        {3599, "59m ago"},   {3600, "1h ago"},     {86400, "1d ago"},
                        {604800, "~1w ago"}, {2591999, "~4w ago"}, {2592000, "2023-11-14"}};
  for (const auto& c : cases) EXPECT_EQ(humanize_time(t, t + c.d), c.want) << c.d;
  EXPECT_EQ(humanize_time(INT64_MIN + 1, INT64_MAX), epoch_to_date_string(INT64_MIN + 1));
  EXPECT_EQ(humanize_relation("rel:has_part"), "has part");
  EXPECT_EQ(humanize_relation("works_at"), "works at");
  EXPECT_EQ(humanize_relation(":x"), "x");
  EXPECT_EQ(humanize_relation("a:b:c"), "b:c");
  EXPECT_EQ(humanize_relation(""), "");
  EXPECT_EQ(epoch_to_date_string(0), "1970-01-01");
  EXPECT_EQ(epoch_to_date_string(86399), "1970-01-01");
  EXPECT_EQ(epoch_to_date_string(86400), "1970-01-02");
  EXPECT_EQ(epoch_to_date_string(951782400), "2000-02-29");
  EXPECT_EQ(epoch_to_date_string(1700000000), "2023-11-14");
}

TEST(TokenEstimate, CountsAndClasses) {
  struct Case {
    const char* fields;
    std::uint64_t chars;  // json_display_len of an object; ignored otherwise
    std::uint32_t c0, c1, c2;
  };
  const Case cases[] = {
      {R"({"subject": "alice", "relation": "likes", "object": "tea"})", 46, 11, 19, 31},
      {"{}", 0, 1, 7, 20},
      {R"({"a": "b"})", 6, 1, 9, 21},
      {R"({"n": null})", 9, 2, 9, 22},
      {R"({"f": false})", 10, 2, 10, 22},
      {R"({"tags": ["a", "bc"]})", 15, 3, 11, 23},
      {R"({"ctx": {"k": "v"}})", 13, 3, 10, 23},
      {"{\"t\": \"\xC3\xA9\xC3\xA9\"}", 9, 2, 9, 22},
      {R"({"c": 0.9, "i": -12})", 16, 4, 11, 24},
  };
  for (const auto& c : cases) {
    Json f = Json::parse(c.fields);
    GrainView v{"fact", kHash, f, 0};
    EXPECT_EQ(json_display_len(f), c.chars) << c.fields;
    EXPECT_EQ(estimate_tokens(v, 0), c.c0) << c.fields;
    EXPECT_EQ(estimate_tokens(v, 1), c.c1) << c.fields;
    EXPECT_EQ(estimate_tokens(v, 2), c.c2) << c.fields;
  }
  // Fields that are no object: the compact JSON text is measured.
  Json s = "ab";
  EXPECT_EQ(estimate_tokens(GrainView{"fact", kHash, s, 0}, 0), 1u);
  Json n = 12345678;
  EXPECT_EQ(estimate_tokens(GrainView{"fact", kHash, n, 0}, 0), 2u);
  // Deep values are measured without recursion.
  Json deep = 1;
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  EXPECT_EQ(json_display_len(deep), 200001u);
}

TEST(TextLine, EveryKind) {
  struct Case {
    const char* type;
    const char* fields;
    std::optional<std::uint64_t> index;
    std::string want;
  };
  const Case cases[] = {
      {"fact", "\"not an object\"", 1, ""},
      {"fact", "null", std::nullopt, ""},
      {"fact", R"({"subject": "alice", "relation": "likes", "object": "tea"})", 3,
       "[3] alice likes tea"},
      {"observation",
       R"({"subject": "sensor-1", "relation": "", "object": "", "observer_id": "o"})", std::nullopt,
       "sensor-1  "},
      {"event", R"({"subject": "", "relation": "", "object": "", "content": "hello"})", 1,
       "[1] hello"},
      {"event", R"({"content": 5})", std::nullopt, ""},
      {"event", "{}", 2, "[2] "},
      {"literal", R"({"content": "rules"})", std::nullopt, "rules"},
      {"fact", R"({"subject": ""})", std::nullopt, " ? ?"},
      {"fact", "{}", std::nullopt, "? ? ?"},
      {"tool", R"({"is_error": true})", std::nullopt, "unknown [FAIL]"},
      {"tool", R"({"is_error": "true", "tool_name": "t"})", std::nullopt, "t [OK]"},
      {"workflow", R"({"trigger": "nightly", "nodes": [1, 2, 3]})", std::nullopt,
       "nightly (3 nodes, 0 edges)"},
      {"workflow", "{}", std::nullopt, "workflow (0 nodes, 0 edges)"},
      {"goal", "{}", std::nullopt, "[medium/active] ?"},
      {"goal", R"({"priority": "high", "goal_state": "failed", "description": "ship"})", 1,
       "[1] [high/failed] ship"},
      {"consent", R"({"subject_did": "did:a", "is_withdrawal": true, "scope": ""})", std::nullopt,
       "did:a withdraws"},
      {"consent", R"({"subject_did": "did:a", "scope": "email"})", std::nullopt,
       "did:a grants email"},
      {"skill", R"({"name": "sql", "domain": ""})", std::nullopt, "sql []"},
      {"skill", R"({"name": "sql"})", std::nullopt, "sql"},
      {"recommendation", R"({"target_ref": "grain:1"})", std::nullopt, "[info] grain:1"},
      {"recommendation", R"({"severity": "", "summary": {"args": {"n": 1}}})", std::nullopt,
       "[] n=1"},
      {"state", R"({"context": {"label": "draft"}})", std::nullopt, "draft"},
      {"reasoning", "{}", std::nullopt, "reasoning"},
      {"consensus", R"({"agreed_content": "yes"})", std::nullopt, "yes"},
      {"observation", "{}", std::nullopt, "?"},
      {"trigger", "{}", std::nullopt, "[trigger: 01234567]"},
      {"note", "{}", 4, "[4] [note: 01234567]"},
      {"Fact", R"({"relation": ""})", std::nullopt, "[Fact: 01234567]"},
  };
  for (const auto& c : cases) {
    Json f = Json::parse(c.fields);
    EXPECT_EQ(render_grain_text_line(GrainView{c.type, kHash, f, 0}, c.index), c.want)
        << c.type << " " << c.fields;
  }
  Json f = Json::object();
  EXPECT_EQ(render_grain_text_line(GrainView{"note", "abc", f, 0}, std::nullopt), "[note: abc]");
}

}  // namespace
}  // namespace ombry_cal::render
