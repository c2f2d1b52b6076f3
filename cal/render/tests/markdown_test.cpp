// Markdown items of every kind: headlines, the general rules and the note.
#include <gtest/gtest.h>

#include "cal/render/markdown.h"

namespace ombry_cal::render {
namespace {

using L = std::optional<DisclosureLevel>;

TEST(Markdown, Items) {
  struct Case {
    const char* type;
    const char* fields;
    std::uint32_t secs;
    L level;
    std::string want;
  };
  const L none = std::nullopt;
  const Case cases[] = {
      {"fact", R"({"subject": "alice", "relation": "likes", "object": "tea", "confidence": 0.9})",
       1700000000, none, "- **alice** likes tea *(0.90, 2023-11-14)*"},
      {"fact", R"({"subject": "alice", "relation": "likes", "object": "tea", "confidence": 1.0})",
       0, none, "- **alice** likes tea"},
      {"fact", R"({"subject": "a", "relation": "r", "object": "o", "confidence": -0.5})", 0, none,
       "- **a** r o *(-0.50)*"},
      {"note", R"({"superseded_by": null})", 0, none, "-  *(superseded)*"},
      {"event", R"({"relation": "said", "content": "hello"})", 0, none, "- **said**: hello"},
      {"event", R"({"content": "hello"})", 0, none, "- hello"},
      {"tool", R"({"tool_name": "search", "is_error": false, "tool_content": "3 rows"})", 0, none,
       "- **search** returned: 3 rows"},
      {"tool", R"({"tool_name": "search"})", 0, none, "- **search** returned"},
      {"tool", R"({"tool_name": "search", "is_error": true})", 0, none, "- **search** failed"},
      {"skill",
       R"({"name": "sql", "description": "Query tables", "proficiency": 0.8, "practice_count": 3, "when_to_use": "reports"})",
       0, DisclosureLevel::Headlines,
       "- **sql** \xE2\x80\x94 Query tables (proficiency 0.80, practised 3\xC3\x97)"},
      {"skill",
       R"({"name": "sql", "description": "Query tables", "proficiency": 0.8, "practice_count": 3, "when_to_use": "reports", "instructions": "be careful"})",
       0, DisclosureLevel::Full,
       "- **sql** \xE2\x80\x94 Query tables (proficiency 0.80, practised 3\xC3\x97)\n\n*Use when*: "
       "reports\n\nbe careful"},
      {"goal",
       R"({"subject": "alice", "description": "ship it", "goal_state": "active", "progress": 0.5})",
       0, none, "- **alice**: ship it (active, 50% done)"},
      {"goal", R"({"subject": "alice", "description": "ship it", "goal_state": "active"})", 0, none,
       "- **alice**: ship it (active)"},
      {"goal", R"({"description": "ship it"})", 0, none, "- ship it"},
      {"observation", R"({"subject": "sensor", "object": "ok"})", 0, none, "- **sensor**"},
      {"trigger", R"({"name": "nightly"})", 0, none, "- **nightly**"},
      {"note", R"({"a": 1, "b": "x", "type": "t", "namespace": "n"})", 0, none, "- a: 1, b: x"},
      {"note", "[1]", 0, none, ""},
      {"consent", R"({"subject_did": "did:x", "is_withdrawal": true, "scope": "email"})", 0, none,
       "- **did:x** withdraws for email"},
      {"consent", R"({"subject_did": "did:x", "is_withdrawal": true, "scope": ""})", 0, none,
       "- **did:x** withdraws"},
      {"workflow",
       R"({"name": "deploy", "trigger": "nightly", "edges": [{"src": "a", "dst": "b"}]})", 0, none,
       "- **deploy** (on: nightly): a -> b"},
      {"workflow", "{}", 0, none, "- **workflow** (on: workflow)"},
      {"reasoning", R"({"inference_method": "deduction", "premises": [1, 2]})", 0, none,
       "- Reasoning (deduction) (2 premises)"},
      {"reasoning", R"({"conclusion": "c", "inference_method": ""})", 0, none, "- c ()"},
      {"consensus", R"({"agreed_content": "yes", "agreement_count": 3, "dissent_count": 0})", 0,
       none, "- yes (3 agreed, 0 dissent)"},
      {"consensus", R"({"agreement_count": 0})", 0, none, "- Consensus"},
      {"recommendation", R"({"summary": {"args": {"n": 3}}})", 0, none,
       "- [info] n=3 \xE2\x86\x92 ``"},
      {"literal", R"({"content": "hello"})", 0, none, "- hello"},
      {"state", R"({"context": {"title": "T"}})", 0, none, "- **State**: T"},
  };
  const std::string hash(64, 'a');
  for (const auto& c : cases) {
    Json f = Json::parse(c.fields);
    EXPECT_EQ(render_grain_markdown_at(GrainView{c.type, hash, f, c.secs}, c.level), c.want)
        << c.type << " " << c.fields;
  }
}

}  // namespace
}  // namespace ombry_cal::render
