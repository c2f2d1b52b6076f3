// The serialiser's frame and common fields: creation time, NFC, context
// compaction, references, extra fields, and refused input.
#include <functional>

#include <gtest/gtest.h>

#include "core/tests/test_util.h"
#include "core/types/event.h"
#include "core/types/fact.h"
#include "core/types/state.h"
#include "core/types/tool.h"
#include "core/types/trigger.h"

namespace ombry_core {
namespace {

using format::serialize::serialize_grain;
using testing::raw_get;
using testing::raw_hex;
using testing::raw_keys;
using testing::raw_payload;
using types::Fact;

Fact fact() {
  Fact f("s", "r", "o");
  f.common.created_at = 0;
  return f;
}

std::int64_t clock_a() { return 1000; }
std::int64_t clock_b() { return 2000; }
std::int64_t clock_before_epoch() { return -5; }

TEST(Serialize, CreationTimeComesFromTheClockOnlyWhenAbsent) {
  Fact f("s", "r", "o");
  auto a = serialize_grain(f, clock_a);
  auto b = serialize_grain(f, clock_b);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->hash, b->hash);
  EXPECT_EQ(a->blob[8], 1);  // 1 second
  auto early = serialize_grain(f, clock_before_epoch);
  ASSERT_TRUE(early.ok());
  auto d = format::deserialize::deserialize_blob(early->blob);
  EXPECT_EQ(d->get_i64("created_at"), 0);

  f.common.created_at = 7;
  EXPECT_EQ(serialize_grain(f, clock_a)->hash, serialize_grain(f, clock_b)->hash);
}

TEST(Serialize, NfcEquivalentTextsGiveOneBlob) {
  Fact composed("caf\xc3\xa9", "r", "o");
  Fact decomposed("cafe\xcc\x81", "r", "o");
  composed.common.created_at = decomposed.common.created_at = 0;
  composed.common.context = Json{{"k\xc3\xa9", "v\xc3\xa9"}};
  decomposed.common.context = Json{{"ke\xcc\x81", "ve\xcc\x81"}};
  composed.common.structural_tags = {"t\xc3\xa9"};
  decomposed.common.structural_tags = {"te\xcc\x81"};
  auto a = serialize_grain(composed);
  auto b = serialize_grain(decomposed);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->blob, b->blob);
  EXPECT_EQ(a->hash, b->hash);
  EXPECT_EQ(raw_hex(*raw_get(raw_payload(decomposed), "s")), "a5636166c3a9");
}

TEST(Serialize, NamespaceDigestIsTakenOverTheStoredSpelling) {
  // Two spellings of one namespace must not disagree between header and payload.
  Fact a = fact().with_namespace("caf\xc3\xa9");
  Fact b = fact().with_namespace("cafe\xcc\x81");
  auto ra = serialize_grain(a);
  auto rb = serialize_grain(b);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->blob, rb->blob);
  auto expected = format::header::namespace_digest("caf\xc3\xa9");
  EXPECT_EQ((rb->blob[3] << 8) | rb->blob[4], expected);
}

TEST(Serialize, ContextCompaction) {
  struct Case {
    Json context;
    const char* stored_hex;
  };
  const Case cases[] = {
      {Json{{"int:base_url", "x"}}, "81a26962a178"},  // {"ib": "x"}
      {Json{{"subject", 1}}, "81a17301"},             // {"s": 1}
      {Json{{"s", 2}, {"subject", 1}}, "81a17301"},   // the later compacted key wins
      {Json{{"a", Json{{"subject", 1}}}}, "81a16181a77375626a65637401"},  // inner keys stay
      {Json("e\xcc\x81"), "a2c3a9"},                                      // a JSON text, in NFC
      {Json::object(), "80"},
      {Json(2.0), "cb4000000000000000"},
      {Json(2), "02"},
  };
  for (const auto& c : cases) {
    Fact f = fact();
    f.common.context = c.context;
    auto raw = raw_payload(f);
    ASSERT_NE(raw_get(raw, "ctx"), nullptr) << c.context.dump();
    EXPECT_EQ(raw_hex(*raw_get(raw, "ctx")), c.stored_hex) << c.context.dump();
  }
  // A state holds "ctx" itself, so its common context moves to "cctx".
  types::State s;
  s.context = Json{{"own", 1}};
  s.common.created_at = 0;
  s.common.context = Json{{"common", 2}};
  auto raw = raw_payload(s);
  EXPECT_EQ(raw_hex(*raw_get(raw, "ctx")), "81a36f776e01");
  EXPECT_EQ(raw_hex(*raw_get(raw, "cctx")), "81a6636f6d6d6f6e02");
}

TEST(Serialize, CommonFieldsAndNestedRecords) {
  Fact f = fact();
  f.common.structural_tags = {"b", "a", "b"};
  f.common.importance = 0.5;
  f.common.temporal_type = types::TemporalType::Interval;
  f.common.valid_from = -1;
  f.common.consolidation_level = 300;
  f.common.invalidation_policy = types::InvalidationPolicy{"lock", {}, {}, {}, {}, {}, {}};
  auto raw = raw_payload(f);
  EXPECT_EQ(raw_hex(*raw_get(raw, "tags")), "93a162a161a162");
  EXPECT_EQ(raw_hex(*raw_get(raw, "im")), "cb3fe0000000000000");
  EXPECT_EQ(raw_hex(*raw_get(raw, "tt")), "a8696e74657276616c");
  EXPECT_EQ(raw_hex(*raw_get(raw, "vf")), "ff");
  EXPECT_EQ(raw_hex(*raw_get(raw, "cl")), "cd012c");
  EXPECT_EQ(raw_hex(*raw_get(raw, "ip")), "81a46d6f6465a46c6f636b");

  f.common.invalidation_policy->authorized = std::vector<std::string>{};
  EXPECT_EQ(raw_hex(*raw_get(raw_payload(f), "ip")),
            "82aa617574686f72697a656490a46d6f6465a46c6f636b");

  Fact empty = fact();
  empty.common.structural_tags = {};
  auto keys = raw_keys(raw_payload(empty));
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "ca", "o", "r", "s", "t"}));

  Fact refs = fact();
  refs.common.content_refs.push_back({"u", "image", {}, 10, {}, Json{{"b", 1}}});
  refs.common.embedding_refs.push_back({"v", "m", 3, {}, "cos"});
  refs.common.related_to.push_back({"h", "rel", {}});
  refs.common.provenance_chain.push_back({Json("p")});
  auto rr = raw_payload(refs);
  EXPECT_EQ(raw_hex(*raw_get(rr, "cr")), "9184a16da5696d616765a26d6481a16201a2737a0aa175a175");
  auto d = testing::roundtrip(refs);
  EXPECT_EQ(d.fields().at("content_refs"),
            Json::parse(R"([{"m":"image","md":{"b":1},"sz":10,"u":"u"}])"));
  EXPECT_EQ(d.fields().at("embedding_refs"),
            Json::parse(R"([{"di":"cos","dm":3,"mo":"m","vi":"v"}])"));
  EXPECT_EQ(d.fields().at("related_to"), Json::parse(R"([{"hash":"h","relation_type":"rel"}])"));
  EXPECT_EQ(d.fields().at("provenance_chain"), Json::parse(R"(["p"])"));
}

TEST(Serialize, ExtraFields) {
  Fact f = fact()
               .with_extra_field("subject", "shadow")  // the fact already holds "s"
               .with_extra_field("t", "x")
               .with_extra_field("ca", 1)
               .with_extra_field("c", 2)
               .with_extra_field("my_field", Json{{"subject", 1}})
               .with_extra_field("tool_name", "kept on a fact");
  auto d = testing::roundtrip(f);
  EXPECT_EQ(d.fields().at("subject"), "s");
  EXPECT_EQ(d.fields().at("type"), "fact");
  EXPECT_EQ(d.fields().at("my_field"), Json::parse(R"({"subject":1})"));
  EXPECT_EQ(d.fields().at("tool_name"), "kept on a fact");
  EXPECT_EQ(d.fields().count("t"), 0u);

  // Of two names that normalise alike, the first in name order is written.
  Fact twins = fact().with_extra_field("e\xcc\x81x", 1).with_extra_field("\xc3\xa9x", 2);
  EXPECT_EQ(testing::roundtrip(twins).fields().at("\xc3\xa9x"), 1);
}

TEST(Serialize, ExtraFieldsNeverImpersonateRealFields) {
  // An execution tool must not read back as a definition through an extra
  // field, whether under the full name, the compact key, or a fixed key.
  for (const char* name : {"kind", "aknd", "content", "executor_kind", "exk"}) {
    types::Tool t("t");
    t.common.created_at = 0;
    t = std::move(t).with_extra_field(name, name == std::string("content") ? "x" : "definition");
    auto d = testing::roundtrip(t);
    EXPECT_EQ(d.fields().count("kind"), 0u) << name;
    EXPECT_EQ(d.fields().count("executor_kind"), 0u) << name;
    EXPECT_EQ(d.fields().count("tool_content"), 0u) << name;
    auto tool = d.to_tool();
    ASSERT_TRUE(tool.ok());
    EXPECT_EQ(tool->kind, types::ToolKind::Execution) << name;
    EXPECT_FALSE(tool->tool_content) << name;
  }
  // Nor a common field, nor another field through its compact key.
  Fact f = fact()
               .with_extra_field("user", "u")
               .with_extra_field("author_did", "did:x")
               .with_extra_field("context", 1)
               .with_extra_field("tn", "tool");
  auto d = testing::roundtrip(f);
  for (const char* name : {"user_id", "user", "author_did", "context", "tool_name", "tn"})
    EXPECT_EQ(d.fields().count(name), 0u) << name;
}

TEST(Serialize, InvalidUtf8IsRefusedNotRewritten) {
  struct Case {
    const char* what;
    std::function<void(Fact&)> spoil;
    const char* message;
  };
  const std::string bad = "a\xff";
  const Case cases[] = {
      {"subject", [&](Fact& f) { f.subject = bad; },
       "FMT-E002: serialization error: field `subject`: text is not valid UTF-8"},
      {"tag", [&](Fact& f) { f.common.structural_tags = {bad}; },
       "FMT-E002: serialization error: field `structural_tags`: text is not valid UTF-8"},
      {"context key",
       [&](Fact& f) {
         f.common.context = Json{{bad, 1}};
       },
       "FMT-E002: serialization error: field `context`: text is not valid UTF-8"},
      {"extra name", [&](Fact& f) { f.common.extra_fields[bad] = 1; },
       "FMT-E002: serialization error: extra field name is not valid UTF-8"},
      {"extra value", [&](Fact& f) { f.common.extra_fields["x"] = bad; },
       "FMT-E002: serialization error: field `x`: text is not valid UTF-8"},
      {"namespace", [&](Fact& f) { f.common.namespace_ = bad; },
       "FMT-E002: serialization error: field `namespace`: text is not valid UTF-8"},
      {"provenance",
       [&](Fact& f) {
         f.common.provenance_chain = {{Json(1)}, {Json{{"k", bad}}}};
       },
       "FMT-E002: serialization error: field `provenance_chain`: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    Fact f = fact();
    c.spoil(f);
    auto r = serialize_grain(f);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // Structures written in their JSON form, lists of JSON values and compacted
  // JSON fail the write too, not just their key or element.
  using Written = ombry::Result<types::SerializedGrain, OmbryError>;
  const struct {
    const char* field;
    std::function<Written()> write;
  } kinds[] = {
      {"content_blocks",
       [&] {
         types::Event e("x");
         e.content_blocks = std::vector<types::ContentBlock>{{types::ContentBlock::Text{bad}}};
         return serialize_grain(e);
       }},
      {"examples",
       [&] {
         types::Tool t("t");
         t.examples = std::vector<Json>{Json(1), Json(bad)};
         return serialize_grain(t);
       }},
      {"history",
       [&] {
         types::State st;
         st.history = std::vector<Json>{Json{{"k", bad}}};
         return serialize_grain(st);
       }},
      {"config",
       [&] {
         types::Trigger t(types::TriggerKind::Schedule, "wf");
         t.interval_secs = 60;
         t.config = Json{{"description", Json{{bad, 1}}}};
         return serialize_grain(t);
       }},
  };
  for (const auto& k : kinds) {
    auto r = k.write();
    ASSERT_FALSE(r.ok()) << k.field;
    EXPECT_EQ(r.error().message(), "FMT-E002: serialization error: field `" + std::string(k.field) +
                                       "`: text is not valid UTF-8");
  }
}

}  // namespace
}  // namespace ombry_core
