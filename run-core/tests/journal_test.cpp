#include <gtest/gtest.h>

#include "core/json.h"
#include "run-core/journal.h"

namespace ombry_run {
namespace {

JournalKey key(std::string task_path, std::string node, std::uint32_t attempt,
               std::uint32_t seq = 0, EffectKind kind = EffectKind::Tool) {
  return JournalKey{"r1", std::move(task_path), std::move(node), attempt, seq, kind};
}

TEST(JournalKeyIdentity, KnownDigests) {
  EXPECT_EQ(key("", "a", 1).tool_call_id(),
            "8fba18faac2d4d75b9d48b28b8e37f491ac77f077a53154e6d31f3be3c89a7db");
  EXPECT_EQ(key("", "a", 1, 0, EffectKind::Llm).tool_call_id(),
            "c2acb06e26c37e4396bb6dcec3e9f28d08c9bc983e08050789cc0c33c2d29138");
  EXPECT_NE(key("", "a", 1).tool_call_id(), key("t", "a", 1).tool_call_id());
  // Numbers are hashed as 4 big-endian bytes, not as text.
  EXPECT_NE(key("", "a", 256).tool_call_id(), key("", "a", 1).tool_call_id());
  EXPECT_EQ(key("", "a", 256).tool_call_id().size(), 64u);
  // Digests of the same byte layout computed apart from the engine.
  EXPECT_EQ(key("", "a", 256).tool_call_id(),
            "edb45ac20222a8a6b36349a366ca65d8dc8c8cbd39314720e5e5a20f9ea38c54");
  EXPECT_EQ(key("t", "a", 1).tool_call_id(),
            "6014cb3eb00a7421a45efa3e7529bba8bae6a2ea08fc5ec9a6f0485e029e7f28");
  EXPECT_EQ(
      JournalKey({"run-9", "/0000", "\xc3\xa9", 4294967295u, 7, EffectKind::Llm}).tool_call_id(),
      "012b03defcb36127b2ad87cdb817add42925f790e3dba4aa044779adfdd54f6c");
}

TEST(JournalKeyOrder, FieldsInDeclarationOrder) {
  EXPECT_LT(key("", "a", 1), key("t", "a", 1));
  EXPECT_LT(key("", "ab", 1), key("", "b", 1));
  EXPECT_LT(key("", "a", 2), key("", "a", 10));
  EXPECT_LT(key("", "a", 1, 3), key("", "a", 1, 4));
  EXPECT_LT(key("", "a", 1, 0, EffectKind::Tool), key("", "a", 1, 0, EffectKind::Llm));
  // Bytes compare unsigned: a high byte sorts after ASCII.
  EXPECT_LT(key("", "z", 1), key("", "\xc3\xa9", 1));
}

TEST(JournalKeyJson, WriteAndRead) {
  JournalKey k = key("s1", "a", 1);
  EXPECT_EQ(
      ombry_core::json_text(k.to_json()),
      R"({"attempt":1,"effect_seq":0,"kind":"Tool","node":"a","run_id":"r1","task_path":"s1"})");
  auto back = JournalKey::from_json(k.to_json());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, k);
  EXPECT_EQ(ombry_core::json_text(key("", "a", 1).to_json()).find(R"("task_path":"")") !=
                std::string::npos,
            true);
  auto arr = JournalKey::from_json(Json::parse(R"(["r1","s1","a",1,0,{"Llm":null}])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->kind, EffectKind::Llm);

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"attempt":1,"effect_seq":0,"kind":"Tool","node":"a","run_id":"r1"})",
       "missing field `task_path`"},
      {R"({"attempt":1,"effect_seq":0,"kind":"tool","node":"a","run_id":"r1","task_path":""})",
       "unknown variant `tool`, expected `Tool` or `Llm`"},
      {R"({"attempt":4294967296,"effect_seq":0,"kind":"Tool","node":"a","run_id":"r1","task_path":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"attempt":-1,"effect_seq":0,"kind":"Tool","node":"a","run_id":"r1","task_path":""})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"attempt":1.5,"effect_seq":0,"kind":"Tool","node":"a","run_id":"r1","task_path":""})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"(["r1","s1","a",1,0])", "invalid length 5, expected struct JournalKey with 6 elements"},
      {R"(["r1","s1","a",1,0,"Tool",1])", "invalid length 7, expected fewer elements in array"},
      {R"("k")", "invalid type: string \"k\", expected struct JournalKey"},
      {R"({"Llm":1})", "missing field `run_id`"},
  };
  for (const auto& c : cases) {
    auto r = JournalKey::from_json(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(EdgeResultsJson, Reader) {
  auto one = edge_results_from_json(Json::parse(R"([[2,0,"CondFalse"]])"));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], EdgeResult(2, 0, EdgeOutcome::CondFalse));
  EXPECT_EQ(edge_results_from_json(Json::parse("[[2,0]]")).error(),
            "invalid length 2, expected a tuple of size 3");
  EXPECT_EQ(edge_results_from_json(Json::parse("{}")).error(),
            "invalid type: map, expected a sequence");
  EXPECT_FALSE(edge_results_from_json(Json::parse(R"([[2,4294967296,"Fired"]])")).ok());
  EXPECT_FALSE(edge_results_from_json(Json::parse(R"([[2,0,"Dead"]])")).ok());
  std::vector<EdgeResult> list = {{0, 0, EdgeOutcome::Fired}, {3, 1, EdgeOutcome::DeadPath}};
  EXPECT_EQ(ombry_core::json_text(edge_results_to_json(list)),
            R"([[0,0,"Fired"],[3,1,"DeadPath"]])");
  EXPECT_EQ(effect_kind_from_json(Json::parse(R"({"Llm":null})")).value_or(EffectKind::Tool),
            EffectKind::Llm);
  EXPECT_EQ(fail_cause_name(FailCause::ContextOverflow), "ContextOverflow");
}

}  // namespace
}  // namespace ombry_run
