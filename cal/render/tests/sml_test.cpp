// SML elements of every kind, with the disclosure cuts and escaping.
#include <gtest/gtest.h>

#include "cal/render/sml.h"

namespace ombry_cal::render {
namespace {

const std::string kHash(64, 'a');
using L = std::optional<DisclosureLevel>;
constexpr L kNone = std::nullopt;
constexpr L kSummary = DisclosureLevel::Summary;
constexpr L kHeadlines = DisclosureLevel::Headlines;
constexpr L kFull = DisclosureLevel::Full;

std::string sml(const char* type, const Json& fields, L level = kNone, std::uint32_t secs = 0) {
  return render_grain_sml_at(GrainView{type, kHash, fields, secs}, level);
}
Json j(const char* text) { return Json::parse(text); }

TEST(Sml, Elements) {
  struct Case {
    const char* type;
    const char* fields;
    std::uint32_t secs;
    L level;
    std::string want;
  };
  const Case cases[] = {
      {"fact", R"({"subject": "alice", "relation": "likes", "object": "tea", "confidence": 0.9})",
       1700000000, kNone, R"(<fact confidence="0.90" date="2023-11-14">alice likes tea</fact>)"},
      {"fact", "{}", 0, kNone, "<fact>? ? ?</fact>"},
      {"fact", R"({"confidence": 1})", 0, kNone, R"(<fact confidence="1.00">? ? ?</fact>)"},
      {"fact", R"({"confidence": "0.9"})", 0, kNone, "<fact>? ? ?</fact>"},
      {"fact", R"({"subject": "s", "relation": "r", "object": "a<b & c"})", 0, kNone,
       "<fact>s r a&lt;b &amp; c</fact>"},
      {"fact", "5", 0, kNone, "<fact>? ? ?</fact>"},
      {"tool", R"({"is_error": true, "error": "boom", "tool_content": "out"})", 0, kNone,
       R"(<tool tool="unknown" status="fail">boom</tool>)"},
      {"tool", R"({"is_error": true, "error": "boom", "duration_ms": 12})", 0, kNone,
       R"(<tool tool="unknown" status="fail">boom (12ms)</tool>)"},
      {"tool", R"({"is_error": false, "error": "boom", "tool_content": "out", "tool_name": "t"})",
       0, kNone, R"(<tool tool="t" status="ok">out</tool>)"},
      {"tool", R"({"content": "c", "duration_ms": -3})", 0, kNone,
       R"(<tool tool="unknown" status="ok">c</tool>)"},
      {"tool", R"({"duration_ms": 1.5})", 0, kNone, R"(<tool tool="unknown" status="ok"></tool>)"},
      {"tool", R"({"duration_ms": 0, "is_error": "true"})", 0, kNone,
       R"(<tool tool="unknown" status="ok"> (0ms)</tool>)"},
      {"goal", R"({"criteria": "done"})", 0, kNone,
       R"(<goal state="active" priority="medium">?<criteria>done</criteria></goal>)"},
      {"goal", R"({"goal_state": "failed", "priority": "high", "description": "d"})", 1700000000,
       kNone, R"(<goal state="failed" priority="high" date="2023-11-14">d</goal>)"},
      {"event", R"({"relation": "", "role": "user", "content": "x"})", 0, kNone,
       "<event>x</event>"},
      {"event", R"({"role": "user", "content": "x"})", 1700000000, kNone,
       R"(<event role="user" date="2023-11-14">x</event>)"},
      {"event",
       R"({"content_blocks": [{"type": "text", "text": "hi"}, {"type": "image"}, {"type": "tool_use", "name": "search", "id": "t1"}], "content": "ignored"})",
       0, kNone,
       R"(<event><text>hi</text><tool_use name="search" id="t1"><args format="json">{}</args></tool_use></event>)"},
      {"event", R"({"content_blocks": [{"type": "tool_use", "input": {"q": "a<b"}}]})", 0, kNone,
       R"(<event><tool_use name="" id=""><args format="json">{&quot;q&quot;:&quot;a&lt;b&quot;}</args></tool_use></event>)"},
      {"event",
       R"({"content_blocks": [{"type": "tool_result", "tool_use_id": "t1", "is_error": true, "content": ["x"]}]})",
       0, kNone, R"(<event><tool_result tool_use_id="t1" is_error="true"></tool_result></event>)"},
      {"event", R"({"content_blocks": [], "content": "x"})", 0, kNone, "<event>x</event>"},
      {"event", R"({"content_blocks": [{"type": "image"}], "content": "x"})", 0, kNone,
       "<event>x</event>"},
      {"state", R"({"context": {"label": "l<"}})", 0, kNone, "<state>l&lt;</state>"},
      {"skill",
       R"({"name": "x", "domain": "", "when_to_use": "w", "instructions": "i", "description": "d"})",
       0, kHeadlines, R"(<skill name="x" domain="">d</skill>)"},
      {"skill", R"({"name": "x", "when_to_use": "w", "instructions": "i"})", 0, kFull,
       R"(<skill name="x"><when_to_use>w</when_to_use><instructions>i</instructions></skill>)"},
      {"literal", R"({"content": "a<b"})", 0, kNone, "a<b"},
      {"literal", R"({"content": 5})", 0, kNone, ""},
      {"consent", R"({"is_withdrawal": "true", "grantee_did": "", "scope": ""})", 0, kNone,
       R"(<consent action="grants" subject="?"><grantee></grantee></consent>)"},
      {"consent", R"({"is_withdrawal": true, "subject_did": "d", "scope": "s"})", 0, kNone,
       R"(<consent action="withdraws" subject="d"><scope>s</scope></consent>)"},
      {"workflow",
       R"({"bindings": {"b": "2", "a": "1", "n": 5}, "nodes": ["a", "b"], "edges": [{"src": "a", "dst": "b"}]})",
       0, kNone,
       R"(<workflow trigger="workflow" nodes="2" edges="1" bindings="a=1, b=2">a -&gt; b</workflow>)"},
      {"workflow", R"({"bindings": {"n": 5}})", 0, kNone,
       R"(<workflow trigger="workflow" nodes="0" edges="0" bindings=""></workflow>)"},
      {"workflow", R"({"bindings": {}, "trigger": "t"})", 0, kNone,
       R"(<workflow trigger="t" nodes="0" edges="0"></workflow>)"},
      {"reasoning", R"({"conclusion": "", "premises": [1, 2]})", 0, kNone,
       R"(<reasoning><premises count="2"/></reasoning>)"},
      {"reasoning", "{}", 0, kNone, "<reasoning></reasoning>"},
      {"consensus", R"({"agreement_count": 3.0, "dissent_count": -2, "agreed_content": "yes"})", 0,
       kNone, R"(<consensus agreed="0" dissent="-2">yes</consensus>)"},
      {"observation", R"({"subject": "s", "object": "o", "observer_id": "x"})", 0, kNone,
       R"(<observation observer="x">s: o</observation>)"},
      {"observation", R"({"object": "o"})", 0, kNone,
       R"(<observation observer="?">o</observation>)"},
      {"recommendation", R"({"target_ref": "t", "summary": {"args": {"k": "v"}}})", 0, kNone,
       R"(<recommendation target="t" severity="info">k=v</recommendation>)"},
      {"trigger", R"({"name": "nightly", "kind": "schedule"})", 0, kNone,
       R"(<grain type="trigger"><kind>schedule</kind><name>nightly</name></grain>)"},
      {"Fact", R"({"subject": "s", "n": 1.5, "l": [1, "a"]})", 0, kNone,
       R"(<grain type="Fact"><l>[1,&quot;a&quot;]</l><n>1.5</n><subject>s</subject></grain>)"},
      // Keys from host JSON cannot close the element or open another.
      {"note", R"({"a></grain><fact": "x"})", 0, kNone,
       R"(<grain type="note"><a&gt;&lt;/grain&gt;&lt;fact>x</a&gt;&lt;/grain&gt;&lt;fact></grain>)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sml(c.type, j(c.fields), c.level, c.secs), c.want) << c.type << " " << c.fields;
  }
}

TEST(Sml, DisclosureCuts) {
  const std::string t400(400, 'x');
  auto tool = [&](L level) { return sml("tool", Json{{"tool_content", t400}}, level); };
  const std::string open = R"(<tool tool="unknown" status="ok">)";
  EXPECT_EQ(tool(kNone), open + std::string(297, 'x') + "</tool>");
  EXPECT_EQ(tool(kHeadlines), open + std::string(77, 'x') + "</tool>");
  EXPECT_EQ(tool(kSummary), open + std::string(37, 'x') + "</tool>");
  EXPECT_EQ(tool(kFull), open + t400 + "</tool>");
  const std::string e600(600, 'e');
  EXPECT_EQ(sml("event", Json{{"content", e600}}), "<event>" + std::string(497, 'e') + "</event>");
  EXPECT_EQ(sml("event", Json{{"content", e600}}, kFull), "<event>" + e600 + "</event>");
  const std::string d100(100, 'd');
  const std::string gopen = R"(<goal state="active" priority="medium">)";
  EXPECT_EQ(sml("goal", Json{{"description", d100}}), gopen + d100 + "</goal>");
  EXPECT_EQ(sml("goal", Json{{"description", d100}}, kSummary),
            gopen + std::string(37, 'd') + "</goal>");
  // 40 two-byte characters under summary: 37 bytes would split one.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";
  std::string want;
  for (int i = 0; i < 18; ++i) want += "\xC3\xA9";
  EXPECT_EQ(sml("goal", Json{{"description", wide}}, kSummary), gopen + want + "</goal>");
  // The cut is made before escaping.
  EXPECT_EQ(
      sml("goal", Json{{"description", std::string(50, '<')}}, kSummary), gopen + [] {
        std::string s;
        for (int i = 0; i < 37; ++i) s += "&lt;";
        return s;
      }() + "</goal>");
}

}  // namespace
}  // namespace ombry_cal::render
