// Harness records over a fresh memory: adapter registrations checked
// against a corpus export, content-addressed run manifests, tool-call
// fields, and the assembly manifest that only a writer of "agent:harness"
// leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "cal/ombry_facade/ombry_facade.h"

namespace ombry_cal::ombry_facade {
namespace {

namespace fs = std::filesystem;
using ombry_core::authz::Grant;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("ombry-records-" + std::to_string(rd()));
    fs::create_directories(dir_);
    auto store = ombry_store::Ombry::open_internal((dir_ / "m.db").string(), std::nullopt,
                                                   ombry_store::TelemetryMode::Off);
    ASSERT_TRUE(store.ok()) << store.error().message();
    facade_ = OmbryFacade::with_session(std::move(*store), "team", std::nullopt);
    facade_->set_clock([] { return std::int64_t{1000}; });
  }
  void TearDown() override {
    facade_.reset();
    fs::remove_all(dir_);
  }
  std::uint64_t grains() {
    return facade_->with_store([](ombry_store::Ombry& s) { return *s.grain_count(); });
  }
  fs::path dir_;
  std::shared_ptr<OmbryFacade> facade_;
};

TEST_F(RecordsTest, AdapterNeedsAReplyAManifestAndAPin) {
  OmbryFacade& f = *facade_;
  auto plain = f.cal_add("observation", {{"observer_id", "me"},
                                         {"observer_type", "human"},
                                         {"content", "c"},
                                         {"namespace", "agent:harness"}});
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  auto exported = f.cal_add("observation", {{"observer_id", "me"},
                                            {"observer_type", "corpus_export"},
                                            {"content", "c"},
                                            {"namespace", "agent:harness"}});
  ASSERT_TRUE(exported.ok());
  const std::string good =
      R"({"adapter":{"uri":"file:a","sha256":"ab"},"base_model":"  m1 ","serves_as":"x"})";
  const std::string absent(64, 'c');
  struct Case {
    std::string reply, manifest, evalset, message;
  };
  const Case cases[] = {
      {R"({"adapter":"file:a"})", exported->to_hex(), "e",
       "trainer reply is missing required field adapter.uri"},
      {R"({"adapter":{"uri":"u"}})", exported->to_hex(), "e",
       "trainer reply is missing required field adapter.sha256"},
      {R"({"adapter":{"uri":"u","sha256":"s"},"base_model":"   "})", exported->to_hex(), "e",
       "trainer reply is missing required field base_model"},
      {good, "nothex", "e", "corpus manifest \"nothex\" is not a grain hash"},
      {good, absent, "e", "corpus manifest " + absent + " not found in this memory"},
      {good, plain->to_hex(), "e",
       plain->to_hex() + " is not a corpus export manifest — use the hash from `ombry corpus` / "
                         "record_corpus_export"},
      {good, exported->to_hex(), " ", "an adapter registration requires the evalset pin (Rule E1)"},
  };
  for (const Case& c : cases) {
    auto r = f.record_adapter(c.reply, c.manifest, c.evalset, 5);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), "VAL-E001: validation error: " + c.message);
  }
  EXPECT_EQ(grains(), 2u);
  auto h = f.record_adapter(good, exported->to_hex(), "pin", 5);
  ASSERT_TRUE(h.ok()) << h.error().message();
  auto g = f.get(*h);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->at("subject"), "model:m1");
  EXPECT_EQ(g->at("relation"), "mg:adapter");
  EXPECT_EQ(g->at("derived_from"), exported->to_hex());
  EXPECT_EQ(g->at("evalset_hash"), "pin");
  EXPECT_EQ(g->at("created_at"), 5);
  Json object = Json::parse(g->at("object").get<std::string>());
  EXPECT_EQ(object.at("corpus_manifest"), exported->to_hex());
  EXPECT_EQ(object.at("evalset_hash"), "pin");
}

TEST_F(RecordsTest, RunManifestsShareOneConfigurationGrain) {
  OmbryFacade& f = *facade_;
  auto a = f.record_run_manifest("run-a", R"({"model":"m","temperature":0})");
  auto b = f.record_run_manifest("run-b", R"({"temperature":0,"model":"m"})");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->first, b->first);
  EXPECT_NE(a->second, b->second);
  EXPECT_EQ(grains(), 3u);
  EXPECT_EQ(f.get(a->second)->at("object"), a->first.to_hex());
  EXPECT_EQ(f.record_run_manifest("run-c", "[1]").error().message(),
            "VAL-E001: validation error: run manifest config must be a JSON object");
  EXPECT_EQ(f.record_run_manifest("", "{}").error().code(), "VAL-E001");
  f.bind(AuthzSet{"agent:x", {Grant{{Verb::Write}, {"team"}}}, false});
  EXPECT_EQ(f.record_run_manifest("run-d", "{}").error().code(), "AUT-E001");
}

TEST(ToolCallFields, IdsAreNeverShared) {
  ToolCall call;
  call.ns = "team";
  call.tool_name = "grep";
  call.result = "ok";
  auto one = build_tool_call_fields(call);
  auto two = build_tool_call_fields(call);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(one->at("tool_call_id").get<std::string>().starts_with("auto:"));
  EXPECT_NE(one->at("tool_call_id"), two->at("tool_call_id"));
  EXPECT_FALSE(one->contains("input"));
  call.input = "{\"q\":1}";
  call.node_id = "n1";
  auto half = build_tool_call_fields(call);
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().message(),
            "VAL-E001: validation error: record_tool_call takes workflow_hash and node_id "
            "together (both or neither) — half an mg:step_action link is meaningless");
  call.workflow_hash = "w";
  call.call_id = "c1";
  auto full = build_tool_call_fields(call);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->at("input"), Json({{"q", 1}}));
  EXPECT_EQ(full->at("tool_call_id"), "c1");
  EXPECT_EQ(full->at("related_to"),
            Json::array({{{"hash", "w"}, {"relation_type", "mg:step_action:n1"}}}));
  call.input = "{";
  EXPECT_TRUE(build_tool_call_fields(call).error().message().starts_with(
      "VAL-E001: validation error: record_tool_call input must be valid JSON: "));
}

TEST_F(RecordsTest, CorpusExportsAreRecordedByAHarnessWriter) {
  OmbryFacade& f = *facade_;
  f.bind(AuthzSet{"agent:x", {Grant{{Verb::Write}, {"team"}}}, false});
  EXPECT_EQ(
      f.record_corpus_export("RECALL facts", "s3://b", std::nullopt, 7, {}, {}).error().message(),
      "AUT-E001: authorization denied: principal agent:x lacks write on namespace "
      "\"agent:harness\"");
  f.bind(AuthzSet{"agent:x", {Grant{{Verb::Write}, {"agent:harness"}}}, false});
  auto h = f.record_corpus_export("RECALL facts", "s3://b", std::string("lab"), 7, {}, {});
  ASSERT_TRUE(h.ok()) << h.error().message();
  auto listed = f.with_store([](ombry_store::Ombry& s) { return s.corpus_exports(); });
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().hash, h->to_hex());
  EXPECT_EQ(listed->front().recipient, "lab");
  // The export is a manifest an adapter can be registered against.
  EXPECT_TRUE(f.record_adapter(R"({"adapter":{"uri":"u","sha256":"s"},"base_model":"m",)"
                               R"("serves_as":"x"})",
                               h->to_hex(), "pin", 9)
                  .ok());
}

TEST_F(RecordsTest, BudgetSamplesReachTheTelemetryStore) {
  // Without telemetry the note has nowhere to go and changes nothing.
  facade_->note_assembly_budget(true);
  EXPECT_EQ(grains(), 0u);
  facade_.reset();
  auto store = ombry_store::Ombry::open_internal((dir_ / "t.db").string(), std::nullopt,
                                                 ombry_store::TelemetryMode::Aggregate);
  ASSERT_TRUE(store.ok()) << store.error().message();
  facade_ = OmbryFacade::with_session(std::move(*store), "team", std::nullopt);
  for (bool overflowed : {false, true, false}) facade_->note_assembly_budget(overflowed);
  auto stats =
      facade_->with_store([](ombry_store::Ombry& s) { return s.telemetry_budget_stats(); });
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(*stats, (std::pair<std::int64_t, std::int64_t>{3, 1}));
  EXPECT_EQ(grains(), 0u);
}

TEST_F(RecordsTest, AssemblyManifestOnlyWithAHarnessWriteRight) {
  OmbryFacade& f = *facade_;
  facade::AssemblyManifest m;
  m.query_sha256 = "q";
  m.rendered_sha256 = "r";
  m.included_hashes = {"a"};
  m.budget = Json::object();
  m.sources = Json::array();
  f.bind(AuthzSet{"agent:x", {Grant{{Verb::Write}, {"team"}}}, false});
  f.note_assembly_manifest(m);
  EXPECT_EQ(grains(), 0u);
  f.bind(AuthzSet{"agent:x", {Grant{{Verb::Write}, {"agent:harness"}}}, false});
  f.note_assembly_manifest(m);
  ASSERT_EQ(grains(), 1u);
  f.bind(AuthzSet{"user:local", {}, true});
  RecallParams p;
  p.namespace_ = "agent:harness";
  p.subject = "r";
  auto hits = f.recall(p);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  const auto& g = hits->front().grain;
  EXPECT_EQ(g.at("object"), "assembly_manifest");
  EXPECT_EQ(g.at("observer_id"), "ombry:assemble");
  EXPECT_EQ(g.at("created_at"), 1000);
  EXPECT_EQ(g.at("manifest"), m.to_json());
}

}  // namespace
}  // namespace ombry_cal::ombry_facade
