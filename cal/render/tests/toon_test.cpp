// TOON documents, rows of every kind, cell escaping and number text.
#include <gtest/gtest.h>

#include "cal/render/toon.h"

namespace ombry_cal::render {
namespace {

const std::string kHash(64, 'a');

std::string row(const char* type, const char* fields, std::uint32_t secs = 0) {
  Json f = Json::parse(fields);
  return toon_row(GrainView{type, kHash, f, secs});
}

TEST(Toon, Rows) {
  struct Case {
    const char* type;
    const char* fields;
    std::uint32_t secs;
    std::string want;
  };
  const Case cases[] = {
      {"fact", R"({"subject": "alice", "relation": "likes", "object": "tea", "confidence": 0.9})",
       0, "alice,likes tea,0.9"},
      {"fact", R"({"subject": "alice", "relation": "likes", "object": "tea", "confidence": 1})", 0,
       "alice,likes tea,1"},
      {"fact", R"({"subject": "alice", "relation": "likes", "object": "tea"})", 0,
       "alice,likes tea,"},
      {"fact", "{}", 0, R"("","",)"},
      {"fact", R"({"subject": "a,b", "object": "o"})", 0, R"("a,b",o,)"},
      {"event", R"({"speaker": "bot", "content": "c"})", 0, R"(bot,"",c)"},
      {"event", R"({"role": null, "speaker": "bot", "content": "c"})", 86400, "user,1970-01-02,c"},
      {"event", R"({"created_at": "2024-01-02T03:04:05Z", "content": "c"})", 0,
       R"(user,"2024-01-02T03:04:05Z",c)"},
      {"state", R"({"context": {"name": "x", "a": 1, "b": "two", "c": true, "d": 4}})", 0,
       "x,a=1; b=two; c=true"},
      {"state", R"({"context": {"label": "L"}})", 0, "L,L"},
      {"workflow", "{}", 0, R"("","0 nodes, 0 edges")"},
      {"tool", R"({"tool_name": "grep", "is_error": true, "tool_content": "no match"})", 0,
       "grep,fail,no match"},
      {"tool", R"({"tool_content": null, "content": "c"})", 0, R"(unknown,ok,"")"},
      {"observation", R"({"subject": "door", "object": "open"})", 0, R"(?,"door: open")"},
      {"goal", "{}", 0, R"("","",active)"},
      {"goal", R"({"description": "d", "state": "done"})", 0, "d,d,done"},
      {"consensus", "{}", 0, R"("-",0,"")"},
      {"consensus", R"({"agreement_count": -3, "threshold": 0.5})", 0, R"("-",-3,"")"},
      {"recommendation", R"({"summary": {"args": {"n": 2, "b": "x"}}})", 0, R"("",info,b=x; n=2)"},
      {"recommendation", "{}", 0, R"("",info,"")"},
      {"literal", R"({"content": "a,b"})", 0, ",a,b,"},
      {"trigger", R"({"kind": "cron", "workflow": "w1"})", 0, "cron,w1"},
      {"trigger", "{}", 0, ""},
      {"note", "[1, 2]", 0, R"("[1,2]")"},
      {"consent", R"({"subject_did": "s", "is_withdrawal": true})", 0, R"(s,"",withdraws,"")"},
      {"skill", R"({"name": "sql", "domain": "db", "proficiency": 0.8})", 0, "sql,db,0.8"},
      {"reasoning", R"({"inference_method": "", "conclusion": "c"})", 0, "reasoning,c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(row(c.type, c.fields, c.secs), c.want) << c.type << " " << c.fields;
}

TEST(Toon, EscapeAndNumbers) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},         {" a", R"(" a")"},   {"a ", R"("a ")"},
      {"null", R"("null")"}, {"Null", "Null"},    {"-x", R"("-x")"},
      {"42", "42"},          {"a:b", R"("a:b")"}, {"\"\\\n", R"("\"\\\n")"},
      {"a\tb", R"("a\tb")"}, {"x]", R"("x]")"},   {"\xC2\xA0x", "\"\xC2\xA0x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toon_escape(c.in), c.want) << c.in;
  EXPECT_EQ(toon_canonicalize(0.75), "0.75");
  EXPECT_EQ(toon_canonicalize(3.0), "3");
  EXPECT_EQ(toon_canonicalize(1e21), "1000000000000000000000");
  EXPECT_EQ(toon_canonicalize(1e-7), "0.0000001");
  EXPECT_EQ(toon_canonicalize(-0.0), "-0");
  EXPECT_EQ(toon_canonicalize(std::nan("")), "null");
  EXPECT_EQ(toon_canonicalize(INFINITY), "null");
}

TEST(Toon, Documents) {
  EXPECT_EQ(render_toon({}), "");
  Json e1 = Json::parse(R"({"role": "user", "content": "a"})");
  Json e2 = Json::parse(R"({"role": "assistant", "content": "b"})");
  Json f1 = Json::parse(R"({"subject": "s", "relation": "r", "object": "o"})");
  std::vector<GrainView> views = {
      {"event", kHash, e1, 0}, {"fact", kHash, f1, 0}, {"event", kHash, e2, 0}};
  EXPECT_EQ(render_toon(views),
            "events[2]{role,time,content}:\nuser,\"\",a\nassistant,\"\",b\n\n"
            "facts[1]{subject,content,confidence}:\ns,r o,");
  Json n = Json::parse(R"({"x": 1})");
  EXPECT_EQ(render_toon({{"note", kHash, n, 0}}), "note[1]{content}:\n1");
  EXPECT_EQ(render_toon({{"Fact", kHash, n, 0}}), "Fact[1]{content}:\n1");
  Json t = Json::parse(R"({"kind": "manual"})");
  EXPECT_EQ(
      render_toon({{"trigger", kHash, t, 0}, {"trigger", kHash, t, 0}, {"trigger", kHash, t, 0}}),
      "triggers[3]{kind,content}:\nmanual\nmanual\nmanual");
  Json c = Json::object();
  auto doc = render_toon({{"consent", kHash, c, 0}, {"consensus", kHash, c, 0}});
  EXPECT_LT(doc.find("consensuses["), doc.find("consents["));
  EXPECT_EQ(doc.substr(0, doc.find('\n')), "consensuses[1]{threshold,count,content}:");
}

}  // namespace
}  // namespace ombry_cal::render
