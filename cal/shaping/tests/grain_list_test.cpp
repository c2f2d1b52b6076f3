// The built-in grain-list layouts byte for byte, flat and grouped.
#include <gtest/gtest.h>

#include "cal/shaping/grain_list.h"

namespace ombry_cal::shaping {
namespace {

using K = FormatSpec::Kind;

CalGrainResult grain(const char* hash, const char* type, const char* fields) {
  CalGrainResult g;
  g.hash = hash;
  g.grain_type = type;
  g.score = 1.0;
  g.fields = nlohmann::json::parse(fields);
  return g;
}

std::string flat(K kind, const std::vector<CalGrainResult>& gs) {
  return render_grain_list(kind, gs, nullptr, std::nullopt);
}

TEST(GrainList, EmptyLists) {
  EXPECT_EQ(flat(K::sml, {}), "<grains>\n</grains>");
  EXPECT_EQ(flat(K::json, {}), "[]");
  EXPECT_EQ(flat(K::csv, {}), "hash,grain_type,subject,relation,object,confidence\n");
  EXPECT_EQ(flat(K::table, {}),
            "| hash | grain_type | subject | relation | object | confidence |\n"
            "| --- | --- | --- | --- | --- | --- |\n");
  for (K k : {K::markdown, K::yaml, K::text, K::triples, K::toon}) EXPECT_EQ(flat(k, {}), "");
  EXPECT_EQ(flat(K::preset, {}), "");
}

TEST(GrainList, FlatLayouts) {
  const std::vector<CalGrainResult> gs = {
      grain(
          "0123456789abcdef", "fact",
          R"({"subject": "a, \"b\"|c", "relation": "likes", "object": "tea", "confidence": 0.9})"),
      grain("ffff", "event", R"({"content": "hi", "created_at": 1700000000123})"),
  };
  EXPECT_EQ(flat(K::sml, gs),
            "<grains>\n  <fact confidence=\"0.90\">a, &quot;b&quot;|c likes tea</fact>\n"
            "  <event date=\"2023-11-14\">hi</event>\n</grains>");
  EXPECT_EQ(flat(K::markdown, gs), "- **a, \"b\"|c** likes tea *(0.90)*\n- hi *(2023-11-14)*\n");
  EXPECT_EQ(flat(K::text, gs), "a, \"b\"|c likes tea\nhi\n");
  EXPECT_EQ(flat(K::triples, gs), "a, \"b\"|c\tlikes\ttea\n_\t_\t_\n");
  EXPECT_EQ(flat(K::csv, gs),
            "hash,grain_type,subject,relation,object,confidence\n"
            "0123456789abcdef,fact,\"a, \"\"b\"\"|c\",likes,tea,0.9\n"
            "ffff,event,,,,\n");
  EXPECT_EQ(flat(K::table, gs),
            "| hash | grain_type | subject | relation | object | confidence |\n"
            "| --- | --- | --- | --- | --- | --- |\n"
            "| 01234567 | fact | a, \"b\"\\|c | likes | tea | 0.9 |\n"
            "| ffff | event |  |  |  |  |\n");
  EXPECT_EQ(flat(K::yaml, gs),
            "- hash: \"0123456789abcdef\"\n  grain_type: \"fact\"\n  fields:\n"
            "    confidence: 0.9\n    object: \"tea\"\n    relation: \"likes\"\n"
            "    subject: \"a, \\\"b\\\"|c\"\n\n"
            "- hash: \"ffff\"\n  grain_type: \"event\"\n  fields:\n"
            "    content: \"hi\"\n    created_at: 1700000000123\n");
  EXPECT_EQ(flat(K::json, {gs[1]}),
            "[\n  {\n    \"hash\": \"ffff\",\n    \"grain_type\": \"event\",\n    \"score\": 1.0,\n"
            "    \"fields\": {\n      \"content\": \"hi\",\n      \"created_at\": 1700000000123\n"
            "    }\n  }\n]");
  // A field object that is not an object.
  auto odd = grain("aa", "note", "[1, 2]");
  EXPECT_EQ(flat(K::yaml, {odd}), "- hash: \"aa\"\n  grain_type: \"note\"\n");
  EXPECT_EQ(flat(K::triples, {odd}), "");
  EXPECT_EQ(flat(K::csv, {odd}),
            "hash,grain_type,subject,relation,object,confidence\naa,note,,,,\n");
}

TEST(GrainList, GroupedLayouts) {
  const std::vector<CalGrainResult> gs = {
      grain("h1", "fact", R"({"subject": "s1", "relation": "r", "object": "o"})"),
      grain("h2", "fact", R"({"subject": "s2", "relation": "r", "object": "o"})"),
      grain("h3", "fact", R"({"subject": "s3", "relation": "r", "object": "o"})"),
  };
  std::vector<GrainGroup> groups = {{"a<&\"", {&gs[0]}}, {"b", {&gs[1], &gs[2]}}};
  auto grouped = [&](K k) { return render_grain_list(k, gs, &groups, std::nullopt); };
  EXPECT_EQ(grouped(K::sml),
            "<grains>\n  <group key=\"a&lt;&amp;&quot;\" count=\"1\">\n    <fact>s1 r o</fact>\n"
            "  </group>\n  <group key=\"b\" count=\"2\">\n    <fact>s2 r o</fact>\n"
            "    <fact>s3 r o</fact>\n  </group>\n</grains>");
  EXPECT_EQ(
      grouped(K::markdown),
      "### a<&\" (1 memory)\n\n- **s1** r o\n### b (2 memories)\n\n- **s2** r o\n- **s3** r o\n");
  EXPECT_EQ(grouped(K::text),
            "--- Group 1/2: a<&\" (1 memory) ---\n[1] s1 r o\n\n"
            "--- Group 2/2: b (2 memories) ---\n[1] s2 r o\n[2] s3 r o\n");
  std::vector<GrainGroup> one = {{"k", {&gs[0]}}};
  EXPECT_EQ(render_grain_list(K::json, gs, &one, std::nullopt),
            "[\n  {\n    \"count\": 1,\n    \"grains\": [\n      {\n        \"fields\": {\n"
            "          \"object\": \"o\",\n          \"relation\": \"r\",\n          \"subject\": "
            "\"s1\"\n"
            "        },\n        \"grain_type\": \"fact\",\n        \"hash\": \"h1\",\n"
            "        \"score\": 1.0\n      }\n    ],\n    \"group_key\": \"k\"\n  }\n]");
  // Layouts that do not group ignore the groups.
  for (K k : {K::yaml, K::csv, K::table, K::triples, K::toon}) {
    EXPECT_EQ(grouped(k), flat(k, gs));
  }
}

TEST(GrainList, PrettyJsonKeepsStrings) {
  EXPECT_EQ(pretty_json(R"({"a,b":"x:{y}[,]\"","c":[],"d":{}})"),
            "{\n  \"a,b\": \"x:{y}[,]\\\"\",\n  \"c\": [],\n  \"d\": {}\n}");
}

}  // namespace
}  // namespace ombry_cal::shaping
