// What each kind writes into the payload: keys, presence rules and value
// forms, checked on the stored bytes.
#include <limits>

#include <gtest/gtest.h>

#include "core/tests/test_util.h"
#include "core/types/consensus.h"
#include "core/types/consent.h"
#include "core/types/event.h"
#include "core/types/goal.h"
#include "core/types/observation.h"
#include "core/types/reasoning.h"
#include "core/types/skill.h"
#include "core/types/state.h"
#include "core/types/tool.h"
#include "core/types/trigger.h"
#include "core/types/workflow.h"

namespace ombry_core {
namespace {

using namespace types;
using testing::raw_get;
using testing::raw_hex;
using testing::raw_keys;
using testing::raw_payload;

// Keys a kind writes beyond "c", "ca" and "t".
template <class G>
std::vector<std::string> kind_keys(G g) {
  g.common.created_at = 0;
  std::vector<std::string> out;
  for (auto& k : raw_keys(raw_payload(g)))
    if (k != "c" && k != "ca" && k != "t") out.push_back(k);
  return out;
}

template <class G>
std::string stored(G g, std::string_view key) {
  g.common.created_at = 0;
  auto raw = raw_payload(g);
  const auto* v = raw_get(raw, key);
  return v ? raw_hex(*v) : "absent";
}

using Keys = std::vector<std::string>;

TEST(KindPayload, Observation) {
  Observation o("sensor-1", "probe");
  EXPECT_EQ(kind_keys(o), (Keys{"oid", "otype"}));
  o.observation_scope = ObservationScope::Public;
  EXPECT_EQ(stored(o, "oscope"), "a67075626c6963");
  EXPECT_EQ(stored(o, "t"), "ab6f62736572766174696f6e");
}

TEST(KindPayload, Goal) {
  Goal g("g");
  EXPECT_EQ(kind_keys(g), (Keys{"desc", "gs"}));
  g.parent_goals = std::vector<std::string>{};
  g.allowed_transitions = std::vector<std::string>{};
  g.progress = 0.5;
  g.criteria = "";
  EXPECT_EQ(stored(g, "pgs"), "90");
  EXPECT_EQ(stored(g, "atr"), "90");
  EXPECT_EQ(stored(g, "prog"), "cb3fe0000000000000");
  EXPECT_EQ(stored(g, "crit"), "a0");
  EXPECT_EQ(stored(g, "gs"), "a6616374697665");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Goal n("g");
    n.progress = bad;
    auto r = format::serialize::serialize_grain(n, testing::fixed_clock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "FMT-E001: format error: non-finite float (NaN/Inf) cannot be serialized");
  }
}

TEST(KindPayload, FactSubjectIsNfc) {
  Fact a("e\xcc\x81", "r", "o"), b("\xc3\xa9", "r", "o");
  a.common.created_at = b.common.created_at = 0;
  EXPECT_EQ(stored(a, "s"), "a2c3a9");
  EXPECT_EQ(format::serialize::serialize_grain(a)->hash,
            format::serialize::serialize_grain(b)->hash);
}

TEST(KindPayload, Tool) {
  Tool t("search");
  EXPECT_EQ(kind_keys(t), (Keys{"tn"}));
  Tool def = t;
  def.kind = ToolKind::Definition;
  EXPECT_EQ(stored(def, "aknd"), "aa646566696e6974696f6e");
  def.common.created_at = t.common.created_at = 0;
  EXPECT_NE(format::serialize::serialize_grain(def)->hash,
            format::serialize::serialize_grain(t)->hash);

  Tool host = t;
  host.executor_kind = ExecutorKind::Host;
  host.common.created_at = 0;
  EXPECT_EQ(format::serialize::serialize_grain(host)->hash,
            format::serialize::serialize_grain(t)->hash);
  Tool client = t;
  client.executor_kind = ExecutorKind::Client;
  EXPECT_EQ(stored(client, "exk"), "a6636c69656e74");

  Tool full = t;
  std::array<std::uint8_t, 32> raw{};
  raw[0] = 0xAB;
  full.transient_definition_hash = Hash(raw);
  full.duration_ms = 1500;
  full.expires_at_sec = -1;
  full.annotations = ToolAnnotations{};
  full.input = Json{{"description", "kept"}};
  full.examples = std::vector<Json>{};
  EXPECT_EQ(stored(full, "tdh"), "c420ab" + std::string(62, '0'));
  EXPECT_EQ(stored(full, "dur"), "cd05dc");
  EXPECT_EQ(stored(full, "axp"), "ff");
  EXPECT_EQ(stored(full, "exmp"), "90");
  // Three booleans in byte order: destructive, idempotent, read_only.
  EXPECT_EQ(stored(full, "anno"),
            "83ab6465737472756374697665c2aa6964656d706f74656e74c2a9726561645f6f6e6c79c2");
  // Keys inside JSON values are never compacted.
  EXPECT_EQ(stored(full, "inp"), "81ab6465736372697074696f6ea46b657074");
}

TEST(KindPayload, Event) {
  Event e("");
  EXPECT_EQ(kind_keys(e), (Keys{"content"}));
  EXPECT_EQ(stored(e, "content"), "a0");
  e.content_blocks = std::vector<ContentBlock>{};
  EXPECT_EQ(stored(e, "cblocks"), "90");
  e.content_blocks = std::vector<ContentBlock>{{ContentBlock::ToolResult{"1", "c", std::nullopt}},
                                               {ContentBlock::ToolResult{"1", "c", false}}};
  auto d = testing::roundtrip(e);
  EXPECT_EQ(d.fields().at("content_blocks"),
            Json::parse(R"([{"content":"c","tool_use_id":"1","type":"tool_result"},
                           {"content":"c","is_error":false,"tool_use_id":"1","type":"tool_result"}])"));
  e.token_usage = TokenUsage{10, 20, {}, {}};
  EXPECT_EQ(stored(e, "toku"), "82ac696e7075745f746f6b656e730aad6f75747075745f746f6b656e7314");
  e.token_usage->cache_read_tokens = 0;
  auto toku = stored(e, "toku");
  EXPECT_EQ(toku.substr(0, 2), "83");
  EXPECT_EQ(toku.substr(2, 36), "b163616368655f726561645f746f6b656e73");  // first entry
  e.role = Role::Tool;
  EXPECT_EQ(stored(e, "role"), "a4746f6f6c");
}

TEST(KindPayload, StateAndWorkflow) {
  State s;
  s.context = nullptr;
  s.plan = std::vector<std::string>{};
  s.history = std::vector<Json>{};
  EXPECT_EQ(kind_keys(s), (Keys{"ctx"}));
  EXPECT_EQ(stored(s, "ctx"), "c0");

  Workflow empty({});
  EXPECT_EQ(kind_keys(empty), (Keys{"nodes"}));
  EXPECT_EQ(stored(empty, "nodes"), "90");
  Workflow w({"a", "b"});
  w.edges.push_back({"a", "b", {}, {}});
  w.edges.push_back({"b", "a", "x", 0});
  w = std::move(w).bind("b", "h2").bind("a", "h1").retry("a", 300);
  EXPECT_EQ(stored(w, "edges"),
            "9282a3647374a162a3737263a16184a4636f6e64a178a3647374a161a36d786300a3737263a162");
  EXPECT_EQ(stored(w, "bind"), "82a161a26831a162a26832");
  EXPECT_EQ(stored(w, "retries"), "81a161cd012c");
  // Node names are keys held as written; the binding values are NFC.
  Workflow nf({"x"});
  nf = std::move(nf).bind("e\xcc\x81", "e\xcc\x81");
  EXPECT_EQ(stored(nf, "bind"), "81a365cc81a2c3a9");
}

TEST(KindPayload, SkillConsentConsensusReasoning) {
  Skill sk("n", "d");
  sk.common.confidence = 0.75;
  EXPECT_EQ(kind_keys(sk), (Keys{"desc", "skname"}));
  sk.practice_count = 3;
  EXPECT_EQ(kind_keys(sk), (Keys{"desc", "prcnt", "prof", "skname"}));
  EXPECT_EQ(stored(sk, "prof"), "cb3fe8000000000000");
  sk.strategies.push_back({"c", "w", {}});
  EXPECT_EQ(stored(sk, "strat"), "9182a9636f6e646974696f6ea163a8776f726b666c6f77a177");

  Consent c("did:s");
  c.grantee_did = "";
  c.is_withdrawal = false;
  EXPECT_EQ(kind_keys(c), (Keys{"gdid", "isw", "sdid"}));
  EXPECT_EQ(stored(c, "gdid"), "a0");
  EXPECT_EQ(stored(c, "isw"), "c2");

  Consensus cs;
  cs.threshold = 0.5;
  cs.agreement_count = -1;
  EXPECT_EQ(kind_keys(cs), (Keys{"agrc", "thr"}));
  EXPECT_EQ(stored(cs, "agrc"), "ff");
  cs.threshold = std::nan("");
  cs.common.created_at = 0;
  EXPECT_FALSE(format::serialize::serialize_grain(cs).ok());

  Reasoning r;
  EXPECT_EQ(kind_keys(r), Keys{});
  r.premises = {"p"};
  r.thinking_redacted = true;
  EXPECT_EQ(kind_keys(r), (Keys{"prem", "tredact"}));
}

TEST(KindPayload, Trigger) {
  Trigger t(TriggerKind::Schedule, "wf");
  EXPECT_EQ(kind_keys(t), (Keys{"aknd", "tena", "twf"}));
  t.concurrency = TriggerConcurrency::Replace;
  t.catchup = TriggerCatchup::All;
  t.dedup_key = {"k"};
  t.scope = "s";
  t.interval_secs = 300;
  t.at_ms = -1;
  t.config = Json{{"description", "x"}, {"nested", Json{{"description", 1}}}};
  t.predicate = Json{{"subject", 1}};
  t.members = {{"e\xcc\x81", "e\xcc\x81"}, {"b", "c"}};
  EXPECT_EQ(stored(t, "tconc"), "a77265706c616365");
  EXPECT_EQ(stored(t, "tcatch"), "a3616c6c");
  EXPECT_EQ(stored(t, "ddk"), "91a16b");
  EXPECT_EQ(stored(t, "scope"), "a173");
  EXPECT_EQ(stored(t, "tint"), "cd012c");
  EXPECT_EQ(stored(t, "tat"), "ff");
  // Top-level config keys are compacted, nested ones and predicate keys are not.
  EXPECT_EQ(stored(t, "tcfg"), "82a464657363a178a66e657374656481ab6465736372697074696f6e01");
  EXPECT_EQ(stored(t, "tpred"), "81a77375626a65637401");
  EXPECT_EQ(stored(t, "tmem"), "82a162a163a365cc81a2c3a9");
}

}  // namespace
}  // namespace ombry_core
