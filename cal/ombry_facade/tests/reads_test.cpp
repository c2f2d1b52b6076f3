// The facade's reads over the store's own (history, walks, time axes, runs,
// derivations, sessions, multi-hop) and its anonymisation: the rights each
// one checks, the clamps it applies and the namespace filters that keep
// other namespaces' grains out.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "cal/ombry_facade/ombry_facade.h"
#include "core/types/fact.h"

namespace ombry_cal::ombry_facade {
namespace {

namespace fs = std::filesystem;
using ombry_core::authz::Grant;

class ReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("ombry-reads-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    facade_.reset();
    fs::remove_all(dir_);
  }
  OmbryFacade& open(std::optional<ombry_store::OmbryOptions> options = std::nullopt) {
    auto store = ombry_store::Ombry::open_internal((dir_ / "m.db").string(), std::move(options),
                                                   ombry_store::TelemetryMode::Off);
    EXPECT_TRUE(store.ok()) << store.error().message();
    facade_ = OmbryFacade::with_session(std::move(*store), "team", std::nullopt);
    facade_->set_clock([] { return std::int64_t{1000}; });
    return *facade_;
  }
  static AuthzSet reader(std::vector<std::string> namespaces) {
    return AuthzSet{"agent:x", {Grant{{Verb::Read}, std::move(namespaces)}}, false};
  }
  static Json fact(const char* s, const char* r, const char* o, const std::string& ns = "team") {
    return {{"subject", s}, {"relation", r}, {"object", o}, {"namespace", ns}};
  }
  Hash add(const Json& f) {
    auto h = facade_->cal_add("fact", f);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return *h;
  }
  fs::path dir_;
  std::shared_ptr<OmbryFacade> facade_;
};

TEST_F(ReadsTest, HistoryNewestFirstAndCheckedOnTheNamespace) {
  OmbryFacade& f = open();
  Json v1 = fact("ann", "likes", "tea");
  v1["created_at"] = 10;
  Hash h1 = add(v1);
  Json v2 = fact("ann", "likes", "coffee");
  v2["created_at"] = 20;
  auto h2 = f.cal_supersede(h1, "fact", v2);
  ASSERT_TRUE(h2.ok());
  auto history = f.get_history("team", "ann", "likes");
  ASSERT_TRUE(history.ok()) << history.error().message();
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].object, "coffee");
  EXPECT_EQ((*history)[0].created_at, 20);
  EXPECT_FALSE((*history)[0].superseded_by);
  EXPECT_EQ((*history)[1].superseded_by, *h2);
  EXPECT_TRUE(f.get_history("team", "nobody", "likes")->empty());
  f.bind(reader({"other"}));
  EXPECT_EQ(f.get_history("team", "ann", "likes").error().code(), "AUT-E001");
}

TEST_F(ReadsTest, WalksAndTimeAxesReadTheWorkingNamespace) {
  OmbryFacade& f = open();
  add(fact("ann", "knows", "bob"));
  add(fact("bob", "knows", "cid"));
  auto out = f.cal_related("ann", {"knows"}, "out", 0, 10);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out->is_array());
  EXPECT_NE(out->dump().find("bob"), std::string::npos) << out->dump();
  auto in = f.cal_related("bob", {"knows"}, "IN", 1, 10);  // upper case walks outward
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(*in, *f.cal_related("bob", {"knows"}, "out", 1, 10));
  EXPECT_EQ(*in, Json::array({"cid"}));
  EXPECT_EQ(*f.cal_related("bob", {"knows"}, "in", 1, 10), Json::array({"ann"}));
  // Depth 0 walks one hop.
  EXPECT_EQ(*out, Json::array({"bob"}));
  f.bind(reader({"team"}));
  auto scoped = f.cal_related_scoped({"team", "secret"}, "ann", {}, "out", 1, 10);
  ASSERT_FALSE(scoped.ok());
  EXPECT_EQ(scoped.error().message(),
            "AUT-E001: authorization denied: principal agent:x lacks read on namespace "
            "\"secret\"");
  auto at = f.cal_entity_at("ann", "knows", 1'000'000'000'000'000, "Knowledge");
  ASSERT_TRUE(at.ok()) << at.error().message();
  ASSERT_TRUE(at->has_value());
  EXPECT_EQ((**at)["fields"]["object"], "bob");
  auto wrapped = f.cal_entity_at_scoped({}, "ann", "knows", 1'000'000'000'000'000, "world");
  ASSERT_TRUE(wrapped.ok());
  ASSERT_EQ(wrapped->size(), at->has_value() ? 1u : 0u);
  if (at->has_value()) {
    EXPECT_EQ((*wrapped)[0].first, "");
    EXPECT_EQ((*wrapped)[0].second, **at);
  }
}

TEST_F(ReadsTest, RunTraceShowsOnlyReadableProducts) {
  OmbryFacade& f = open();
  Json step = fact("g1", "step", "did");
  step["run_id"] = "r1";
  Hash h = add(step);
  Json mine = fact("d1", "from", "g1");
  mine["derived_from"] = h.to_hex();
  add(mine);
  Json theirs = fact("d2", "from", "g1", "secret");
  theirs["derived_from"] = h.to_hex();
  add(theirs);

  auto all = f.cal_run_trace("r1", 10);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->at("recorded").size(), 1u);
  EXPECT_EQ(all->at("produced").size(), 2u);
  f.bind(reader({"team"}));
  auto filtered = f.cal_run_trace("r1", 10);
  ASSERT_TRUE(filtered.ok());
  ASSERT_EQ(filtered->at("produced").size(), 1u);
  EXPECT_EQ(filtered->at("produced")[0]["fields"]["subject"], "d1");
  auto children = f.cal_derived_from(h);
  ASSERT_TRUE(children.ok());
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0]["fields"]["subject"], "d1");
  Hash absent = *Hash::from_hex(std::string(64, 'e'));
  EXPECT_EQ(f.cal_derived_from(absent).error().code(), "MEM-E001");
  f.bind(reader({"*"}));
  EXPECT_TRUE(f.cal_derived_from(absent)->empty());
  EXPECT_EQ(*f.cal_run_trace("never", 10),
            Json({{"produced", Json::array()}, {"recorded", Json::array()}}));
}

TEST_F(ReadsTest, SessionReadsAndMultiHop) {
  OmbryFacade& f = open();
  Json turn = fact("ann", "said", "hello");
  turn["session_id"] = "s1";
  add(turn);
  add(fact("ann", "knows", "bob"));
  add(fact("bob", "likes", "tea"));
  add(fact("cid", "knows", "bob"));
  RecallParams session;
  session.session_id = "s1";
  auto in_session = f.recall(session);
  ASSERT_TRUE(in_session.ok()) << in_session.error().message();
  ASSERT_EQ(in_session->size(), 1u);
  EXPECT_EQ(in_session->front().score, 1.0);

  RecallParams hop;
  hop.subject = "ann";
  hop.relation = "knows";
  hop.multi_hop = true;
  hop.hops = 1;
  auto hops = f.recall(hop);
  ASSERT_TRUE(hops.ok()) << hops.error().message();
  std::set<std::string> subjects;
  for (const auto& h : *hops) subjects.insert(h.grain.at("subject").get<std::string>());
  // bob's own grains by subject, and cid's that name bob as object.
  EXPECT_TRUE(subjects.count("bob")) << hops->size();
  EXPECT_TRUE(subjects.count("cid"));
  EXPECT_EQ(hops->front().grain.at("subject"), "ann");
}

TEST_F(ReadsTest, IngressTransformsFieldsBeforeTheyAreStored) {
  ombry_store::OmbryOptions o;
  o.anon_key.emplace();
  o.anon_key->fill(7);
  OmbryFacade& f = open(o);
  auto set = f.with_store([](ombry_store::Ombry& s) {
    return s.set_anon_policy("team", R"({"mode":"ingress","categories":{"person":"pseudonym"}})");
  });
  ASSERT_TRUE(set.ok()) << set.error().message();
  Json fields = {{"subject", "Ann Lee"},
                 {"relation", "mailto"},
                 {"object", "write to ann@example.org"},
                 {"session_id", "ann@example.org"},
                 {"user_id", 7},
                 {"namespace", "team"}};
  auto out = f.ingress_fields(fields);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(out->has_value());
  const Json& t = **out;
  EXPECT_NE(t.at("subject"), "Ann Lee");
  EXPECT_EQ(t.at("relation"), "mailto");
  EXPECT_EQ(t.at("session_id"), "ann@example.org");
  EXPECT_EQ(t.at("user_id"), 7);
  EXPECT_EQ(t.at("object").get<std::string>().find("ann@"), std::string::npos);
  Json elsewhere = fields;
  elsewhere["namespace"] = "work";
  EXPECT_FALSE(f.ingress_fields(elsewhere)->has_value());
}

TEST_F(ReadsTest, MergeWritesItsFactWithoutTheIngressTransform) {
  ombry_store::OmbryOptions o;
  o.anon_key.emplace();
  o.anon_key->fill(7);
  OmbryFacade& f = open(o);
  ASSERT_TRUE(f.with_store([](ombry_store::Ombry& s) {
                 return s.set_anon_policy("team",
                                          R"({"mode":"ingress","categories":{"email":"redact"}})");
               }).ok());
  // Two current heads of one entity: the newer fact, and the older one
  // put back as a head, as an import leaves them.
  for (auto [object, at] : {std::pair{"tea", 10}, {"coffee", 20}}) {
    ombry_core::types::Fact fact("ann", "likes", object);
    fact.common.namespace_ = "team";
    fact.common.created_at = at;
    auto h = f.with_store([&](ombry_store::Ombry& s) { return s.add(fact); });
    ASSERT_TRUE(h.ok()) << h.error().message();
  }
  ASSERT_TRUE(f.with_store([](ombry_store::Ombry& s) {
                 return s.db().execute(
                     "INSERT INTO heads(ns,s,p,seq,hash,created_at) SELECT ns,s,p,seq,hash,"
                     "created_at FROM grains WHERE seq = 1",
                     {});
               }).ok());
  const std::string object = "write to ann@example.org";
  auto merged = f.cal_merge("ann", "likes", object, 0.9, "one address");
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  // The stored text, before any egress gate: MERGE writes the object as
  // given (kept as stated), while ADD of the same object is transformed.
  auto stored_text = [&](const Hash& h) {
    auto rows = f.with_store([&](ombry_store::Ombry& s) {
      ombry_store::Params p;
      p.push_back(
          ombry_store::Value::blob(std::vector<std::uint8_t>(h.bytes().begin(), h.bytes().end())));
      return s.db().query("SELECT text FROM grains WHERE hash = ?1", std::move(p));
    });
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    return rows.ok() && !rows->empty() ? (*rows)[0].text(0).value_or("") : std::string();
  };
  EXPECT_EQ(stored_text(*merged), "ann likes " + object);
  auto added = f.cal_add("fact", fact("cid", "likes", object.c_str()));
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(stored_text(*added).find("ann@example.org"), std::string::npos) << stored_text(*added);
}

TEST_F(ReadsTest, AnonymisationToolsAndTheEgressFloor) {
  OmbryFacade& f = open();
  auto a = f.anonymize_text("mail ann@example.org", std::nullopt, std::nullopt);
  ASSERT_TRUE(a.ok()) << a.error().message();
  Json j = Json::parse(*a);
  EXPECT_EQ(j.at("text").get<std::string>().find("ann@"), std::string::npos);
  ASSERT_EQ(j.at("mapping").size(), 1u);
  EXPECT_EQ(j.at("mapping").begin().value(), "ann@example.org");
  EXPECT_EQ(f.anonymize_text("x", std::nullopt, "abc").error().message(),
            "VAL-E001: validation error: anonymize key must be hex: Odd number of digits");
  EXPECT_EQ(f.anonymize_text("x", std::nullopt, "zz").error().message(),
            "VAL-E001: validation error: anonymize key must be hex: Invalid character 'z' at "
            "position 0");
  auto scanned = f.scan_text("nothing here", std::nullopt);
  ASSERT_TRUE(scanned.ok());
  EXPECT_EQ(*scanned, R"({"text":"nothing here","detections":[]})");
  auto back = OmbryFacade::rehydrate_text("[EMAIL_1] and [EMAIL_2]", R"({"[EMAIL_1]":"a@b.c"})");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(Json::parse(*back).at("unmatched"), Json::array({"[EMAIL_2]"}));

  EXPECT_FALSE(f.anon_egress_report());
  f.bind(reader({"team"}));
  EXPECT_TRUE(f.set_anonymize_egress_floor(true).ok());
  EXPECT_TRUE(f.anonymize_egress_floor());
  EXPECT_EQ(f.set_anonymize_egress_floor(false).error().code(), "AUT-E001");
  EXPECT_EQ(*f.anon_egress_report(),
            Json({{"floor", true}, {"mappings", Json::array()}, {"namespaces", Json::array()}}));
}

}  // namespace
}  // namespace ombry_cal::ombry_facade

namespace ombry_cal::ombry_facade {
namespace {

TEST_F(ReadsTest, KnownIdentitiesJoinTheTextToolsOnlyWithARightToRead) {
  ombry_store::OmbryOptions o;
  o.anon_key.emplace();
  o.anon_key->fill(7);
  OmbryFacade& f = open(o);
  auto set = f.with_store(
      [](ombry_store::Ombry& s) { return s.set_anon_policy("team", R"({"mode":"egress"})"); });
  ASSERT_TRUE(set.ok()) << set.error().message();
  add(fact("zqx-77", "likes", "tea"));
  ASSERT_EQ(f.known_identities(), std::vector<std::string>{"zqx-77"});
  auto seen = f.scan_text("ask zqx-77 today", std::nullopt);
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(Json::parse(*seen).at("detections").size(), 1u) << *seen;
  f.bind(reader({"work"}));
  auto unseen = f.scan_text("ask zqx-77 today", std::nullopt);
  ASSERT_TRUE(unseen.ok());
  EXPECT_TRUE(Json::parse(*unseen).at("detections").empty()) << *unseen;
  auto plain = f.anonymize_text("ask zqx-77 today", std::nullopt, std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(Json::parse(*plain).at("text"), "ask zqx-77 today");
}

}  // namespace
}  // namespace ombry_cal::ombry_facade

namespace ombry_cal::ombry_facade {
namespace {

TEST_F(ReadsTest, IfNovelForksRememberStatsAndHistoryMarks) {
  OmbryFacade& f = open();
  auto first = f.cal_add_if_novel("fact", fact("ann", "likes", "tea"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->second);
  Json again_fields = fact("ann", "likes", "tea");
  again_fields["confidence"] = 0.5;
  auto again = f.cal_add_if_novel("fact", again_fields);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first, first->first);

  auto forks = f.open_forks();
  ASSERT_TRUE(forks.ok()) << forks.error().message();
  EXPECT_TRUE(forks->empty());

  auto remembered = f.cal_remember("hello there", "s1", "user", std::nullopt);
  ASSERT_TRUE(remembered.ok()) << remembered.error().message();
  auto event = f.get(*remembered);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->at("namespace"), "team");
  EXPECT_EQ(event->at("context").at("observer"), "user:local");

  auto stats = f.cal_stats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->at("grains"), 2);
  for (const char* k : {"current", "events_indexed", "grains", "ops", "terms", "triples"})
    EXPECT_TRUE(stats->contains(k)) << k;
  auto verified = f.cal_verify();
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_EQ(verified->at("hash_mismatches"), 0);

  Json next = fact("ann", "likes", "coffee");
  auto h2 = f.cal_supersede(first->first, "fact", next);
  ASSERT_TRUE(h2.ok());
  RecallParams p;
  p.subject = "ann";
  p.relation = "likes";
  p.current_only = false;
  p.explanation = true;
  auto hits = f.recall(p);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& h : *hits) {
    if (h.hash == first->first) {
      EXPECT_EQ(h.superseded_by, *h2);
      EXPECT_TRUE(h.explanation->ends_with("; included as history by WITH superseded"))
          << *h.explanation;
    } else {
      EXPECT_FALSE(h.superseded_by);
    }
  }

  f.bind(reader({"team"}));
  EXPECT_EQ(f.open_forks().error().code(), "AUT-E001");
  EXPECT_EQ(f.cal_stats().error().code(), "AUT-E001");
  EXPECT_EQ(f.cal_remember("x", std::nullopt, std::nullopt, std::nullopt).error().code(),
            "AUT-E001");
}

}  // namespace
}  // namespace ombry_cal::ombry_facade
