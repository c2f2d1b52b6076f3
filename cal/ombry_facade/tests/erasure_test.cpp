// Destruction and disclosure through the facade over a fresh memory
// (default "team", principal "agent:x", the facade clock at 1000 ms):
// FORGET by hash and by subject with and without a legal hold, PURGE and
// its targets, REPORT SUBJECT, token reveals, and the Tier-2 records each
// leaves on the audit chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "cal/ombry_facade/ombry_facade.h"

namespace ombry_cal::ombry_facade {
namespace {

namespace fs = std::filesystem;
using ombry_core::authz::Grant;

constexpr const char* kActor = "agent:x";
// The first 8 bytes of SHA-256("ann"), as the Parts fingerprint subjects.
constexpr const char* kAnnPrint = "49915e0d7d4b402e";
constexpr std::int64_t kDayMs = 86'400'000;

class ErasureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("ombry-erasure-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    facade_.reset();
    fs::remove_all(dir_);
  }
  OmbryFacade& open(std::optional<ombry_store::OmbryOptions> options = std::nullopt,
                    std::int64_t clock = 1000) {
    facade_.reset();
    auto store = ombry_store::Ombry::open_internal((dir_ / "m.db").string(), std::move(options),
                                                   ombry_store::TelemetryMode::Off);
    EXPECT_TRUE(store.ok()) << store.error().message();
    facade_ = OmbryFacade::with_session(std::move(*store), "team", std::nullopt);
    facade_->set_clock([clock] { return clock; });
    return *facade_;
  }
  static AuthzSet rights(std::vector<Grant> grants) {
    return AuthzSet{kActor, std::move(grants), false};
  }
  static AuthzSet unrestricted() { return AuthzSet{"user:local", {}, true}; }
  static Json fact(const std::string& s, const std::string& o = "tea",
                   const std::string& ns = "team") {
    return {{"subject", s}, {"relation", "likes"}, {"object", o}, {"namespace", ns}};
  }
  Hash add(const Json& fields, const char* kind = "fact") {
    auto h = facade_->cal_add(kind, fields);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? *h : Hash{};
  }
  bool stored(const Hash& h) {
    return facade_->with_store(
        [&](ombry_store::Ombry& s) { return *ombry_store::Ombry::has_grain(s.db(), h); });
  }
  void hold(const std::string& ns) {
    auto put = facade_->with_store([&](ombry_store::Ombry& s) {
      return s.meta_put("hold:" + ns,
                        R"({"because":"litigation 7","placed_by":"legal:ann","at_ms":5})");
    });
    ASSERT_TRUE(put.ok()) << put.error().message();
  }
  // The fields of every Tier-2 record, oldest first.
  std::vector<Json> audits() {
    auto grains = facade_->with_store([](ombry_store::Ombry& s) {
      return s.recent_ordered("agent:authz",
                              static_cast<std::uint8_t>(ombry_core::types::GrainType::Observation),
                              1000, false, 0);
    });
    EXPECT_TRUE(grains.ok()) << grains.error().message();
    std::vector<Json> out;
    for (auto it = grains->rbegin(); it != grains->rend(); ++it)
      out.push_back(grain_json(*it).at("fields"));
    return out;
  }

  fs::path dir_;
  std::shared_ptr<OmbryFacade> facade_;
};

TEST_F(ErasureTest, ForgetByHashChecksDeleteAndLeavesOneRecord) {
  OmbryFacade& f = open();
  const Hash h = add(fact("ann"));
  const Hash other = add(fact("bob", "tea", "work"));
  Hash absent = *Hash::from_hex(std::string(64, 'a'));
  f.bind(rights({Grant{{Verb::Delete}, {"team"}}}));
  EXPECT_EQ(f.cal_delete(absent, std::nullopt).error().code(), "MEM-E001");
  EXPECT_EQ(f.cal_delete(other, std::nullopt).error().message(),
            "AUT-E001: authorization denied: principal agent:x lacks delete on namespace \"work\"");
  EXPECT_TRUE(audits().empty());

  ASSERT_TRUE(f.cal_delete(h, std::nullopt).ok());
  EXPECT_FALSE(stored(h));
  auto records = audits();
  ASSERT_EQ(records.size(), 1u);
  const Json& r = records[0];
  EXPECT_EQ(r.at("namespace"), "agent:authz");
  EXPECT_EQ(r.at("observer_id"), kActor);
  EXPECT_EQ(r.at("observer_type"), "agent");
  EXPECT_EQ(r.at("subject"), "hash:" + h.to_hex());
  EXPECT_EQ(r.at("object"), "delete");
  EXPECT_EQ(r.at("created_at"), 1000);
  EXPECT_EQ(r.at("context"), Json({{"audit", "tier2"},
                                   {"verb", "delete"},
                                   {"target", "hash:" + h.to_hex()},
                                   {"because", ""},
                                   {"grains_erased", 1},
                                   {"subject_ref", "sha256-64/hex"},
                                   {"seq", 1},
                                   {"chain_root", true}}));

  // An unrestricted FORGET of an absent hash: the store's own refusal.
  f.bind(unrestricted());
  EXPECT_EQ(f.cal_delete(absent, "r").error().code(), "MEM-E001");
  // The destruction trail is not deletable by hash, and the refusal is no
  // hold refusal: nothing is appended.
  auto head = f.with_store([](ombry_store::Ombry& s) { return s.meta_get("audit_head:tier2"); });
  ASSERT_TRUE(head.ok() && head->has_value());
  const Hash record = *Hash::from_hex(head->value().substr(head->value().find(':') + 1));
  auto trail = f.cal_delete(record, "tidy");
  ASSERT_FALSE(trail.ok());
  EXPECT_EQ(trail.error().message(),
            "VAL-E001: validation error: grain " + record.to_hex() +
                " is a chained Tier-2 audit record — the destruction trail is not deletable by "
                "hash; an age-based purge of the audit namespace is the supported path");
  EXPECT_EQ(audits().size(), 1u);
}

TEST_F(ErasureTest, AGrainWithoutANamespaceIsCheckedOnShared) {
  OmbryFacade& f = open();
  const Hash h = add({{"subject", "ann"}, {"relation", "likes"}, {"object", "tea"}});
  f.bind(rights({Grant{{Verb::Delete, Verb::Write}, {"team"}}}));
  EXPECT_EQ(f.cal_delete(h, std::nullopt).error().message(),
            "AUT-E001: authorization denied: principal agent:x lacks delete on namespace "
            "\"shared\"");
  f.bind(rights({Grant{{Verb::Delete}, {"shared"}}}));
  EXPECT_TRUE(f.cal_delete(h, std::nullopt).ok());
}

TEST_F(ErasureTest, AHoldRefusesForgetUntilOverriddenByAdmin) {
  OmbryFacade& f = open();
  const Hash h = add(fact("ann"));
  hold("team");
  f.bind(rights({Grant{{Verb::Delete}, {"team"}}}));
  const std::string refusal =
      "STO-E009: namespace 'team' is under a legal hold placed by legal:ann (litigation 7) — "
      "destruction refuses until the hold is released, or is overridden explicitly";
  auto held = f.cal_delete(h, "cleanup");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message(), refusal);
  EXPECT_TRUE(stored(h));
  auto records = audits();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("object"), "delete.refused");
  EXPECT_EQ(records[0].at("context").at("grains_erased"), 0);
  EXPECT_EQ(records[0].at("context").at("because"), refusal);

  // The override needs admin on the namespace as well, and a reason.
  EXPECT_EQ(f.cal_delete_overriding(h, "court order 9").error().message(),
            "AUT-E001: authorization denied: principal agent:x lacks admin on namespace \"team\"");
  f.bind(rights({Grant{{Verb::Delete, Verb::Admin}, {"team"}}}));
  EXPECT_EQ(f.cal_delete_overriding(h, " \t ").error().message(),
            "VAL-E001: validation error: overriding a legal hold requires a non-empty authority "
            "and because");
  EXPECT_TRUE(stored(h));
  EXPECT_EQ(audits().size(), 1u);

  ASSERT_TRUE(f.cal_delete_overriding(h, "court order 9").ok());
  EXPECT_FALSE(stored(h));
  records = audits();
  ASSERT_EQ(records.size(), 2u);
  const Json& c = records[1].at("context");
  EXPECT_EQ(records[1].at("object"), "delete");
  EXPECT_EQ(c.at("because"), "court order 9");
  EXPECT_EQ(c.at("grains_erased"), 1);
  EXPECT_EQ(c.at("hold_overridden"),
            Json({{"ns", "team"}, {"placed_by", "legal:ann"}, {"because", "litigation 7"}}));
  EXPECT_EQ(c.at("seq"), 2);
  EXPECT_FALSE(c.contains("chain_root"));

  // An override where no hold applies leaves a plain record.
  f.bind(unrestricted());
  const Hash free = add(fact("bob", "tea", "work"));
  f.bind(rights({Grant{{Verb::Delete, Verb::Admin}, {"work"}}}));
  ASSERT_TRUE(f.cal_delete_overriding(free, "tidy").ok());
  records = audits();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_FALSE(records[2].at("context").contains("hold_overridden"));
  EXPECT_EQ(records[2].at("context").at("because"), "tidy");
}

TEST_F(ErasureTest, ForgetSubjectNamesStaleExportsAndTheirAdapters) {
  OmbryFacade& f = open();
  const Hash a1 = add(fact("ann"));
  const Hash a2 = add(fact("ann", "coffee", "team"));
  add(fact("bob"));
  auto manifest = f.record_corpus_export("RECALL facts", "s3://bucket", std::nullopt, 900,
                                         {kAnnPrint}, {a1.to_hex()});
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  auto adapter = f.record_adapter(
      R"({"adapter":{"uri":"file:a","sha256":"ab"},"base_model":"m1","serves_as":"x"})",
      manifest->to_hex(), "eval-1", 950);
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();

  f.bind(rights({Grant{{Verb::Erase}, {"team"}}}));
  auto erased = f.cal_forget_user("ann", false, "request 12");
  ASSERT_TRUE(erased.ok()) << erased.error().message();
  EXPECT_EQ(erased->count, 2u);
  EXPECT_EQ(erased->detail, Json({{"subject", "ann"},
                                  {"note", ""},
                                  {"grains_erased", 2},
                                  {"erased_at_ms", 1000},
                                  {"erased", true}}));
  EXPECT_FALSE(stored(a1));
  EXPECT_FALSE(stored(a2));
  auto records = audits();
  ASSERT_EQ(records.size(), 1u);
  const Json& c = records[0].at("context");
  const std::string target = std::string("subject:") + kAnnPrint + " ns:team";
  EXPECT_EQ(records[0].at("subject"), target);
  EXPECT_EQ(records[0].at("object"), "erase");
  EXPECT_EQ(c.at("because"), "request 12");
  EXPECT_EQ(c.at("grains_erased"), 2);
  ASSERT_TRUE(c.contains("stale_corpora"));
  ASSERT_EQ(c.at("stale_corpora").size(), 1u);
  const Json& e = c.at("stale_corpora")[0];
  EXPECT_EQ(e.at("manifest_hash"), manifest->to_hex());
  EXPECT_EQ(e.at("destination"), "s3://bucket");
  EXPECT_EQ(e.at("recipient"), nullptr);
  EXPECT_EQ(e.at("exported_at_ms"), 900);
  EXPECT_EQ(e.at("subject_fingerprints"), Json::array({kAnnPrint}));
  EXPECT_EQ(e.at("source_hashes"), Json::array({a1.to_hex()}));
  EXPECT_EQ(c.at("stale_adapters"), Json::array({{{"subject", "model:m1"},
                                                  {"grain_hash", adapter->to_hex()},
                                                  {"export_id", e.at("export_id")}}}));

  // Nothing left to name: zero erased, still one record.
  auto again = f.cal_forget_user("ann", false, "request 12");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->count, 0u);
  EXPECT_EQ(again->detail.at("erased"), false);
  ASSERT_EQ(audits().size(), 2u);
  EXPECT_EQ(audits()[1].at("subject"), target);

  // The override path looks up no exports.
  f.bind(unrestricted());
  add(fact("ann"));
  f.bind(rights({Grant{{Verb::Erase, Verb::Admin}, {"team"}}}));
  auto over = f.cal_forget_user_overriding("ann", false, "dpo says so");
  ASSERT_TRUE(over.ok()) << over.error().message();
  EXPECT_EQ(over->count, 1u);
  const Json last = audits().back().at("context");
  EXPECT_FALSE(last.contains("stale_corpora"));
  EXPECT_FALSE(last.contains("stale_adapters"));
  EXPECT_FALSE(last.contains("hold_overridden"));
  EXPECT_EQ(last.at("because"), "dpo says so");

  f.bind(rights({Grant{{Verb::Delete}, {"team"}}}));
  EXPECT_EQ(f.cal_forget_user("bob", false, "r").error().message(),
            "AUT-E001: authorization denied: principal agent:x lacks erase on namespace \"team\"");
}

TEST_F(ErasureTest, ForgetSubjectUnderAHold) {
  OmbryFacade& f = open();
  const Hash h = add(fact("ann"));
  hold("team");
  auto held = f.cal_forget_user("ann", false, "request");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().code(), "STO-E009");
  EXPECT_TRUE(stored(h));
  auto records = audits();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("object"), "erase.refused");
  EXPECT_EQ(records[0].at("subject"), std::string("subject:") + kAnnPrint + " ns:team");
  EXPECT_EQ(records[0].at("context").at("because"), held.error().message());

  auto over = f.cal_forget_user_overriding("ann", false, "court");
  ASSERT_TRUE(over.ok()) << over.error().message();
  EXPECT_EQ(over->count, 1u);
  EXPECT_EQ(audits().back().at("context").at("hold_overridden").at("placed_by"), "legal:ann");
  // A blank subject is the store's refusal, passed on with no record.
  EXPECT_EQ(f.cal_forget_user(" ", false, "r").error().message(),
            "VAL-E001: validation error: forget_subject needs a non-empty subject");
  EXPECT_EQ(audits().size(), 2u);
}

TEST_F(ErasureTest, PurgeTargetsKindsAndLimits) {
  // The clock at day 40: grains stamped at day 1 are older than 30 days.
  OmbryFacade& f = open(std::nullopt, 40 * kDayMs);
  auto old = [&](const std::string& s, const std::string& ns) {
    Json j = fact(s, "tea", ns);
    j["created_at"] = kDayMs;
    return add(j);
  };
  const Hash s1 = old("ann", "shared");
  const Hash s2 = old("bob", "shared");
  Json ev = {{"content", "met"}, {"namespace", "shared"}, {"created_at", kDayMs}};
  const Hash e1 = add(ev, "event");
  Json fresh = fact("cid", "tea", "shared");
  fresh["created_at"] = 39 * kDayMs;
  const Hash young = add(fresh);
  auto manifest =
      f.record_corpus_export("RECALL facts", "file:/x", std::string("lab"), 900, {}, {s2.to_hex()});
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();

  EXPECT_EQ(f.cal_purge_stale("shared", 10, std::string("Event"), 30, "r").error().message(),
            "VAL-E001: validation error: unknown grain type for PURGE: \"Event\"");
  auto events = f.cal_purge_stale("shared", 10, std::string("event"), 30, "tidy");
  ASSERT_TRUE(events.ok()) << events.error().message();
  EXPECT_EQ(*events, 1u);
  EXPECT_FALSE(stored(e1));
  EXPECT_TRUE(stored(s1));
  auto none = f.cal_purge_stale("shared", 0, std::nullopt, 30, "tidy");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(stored(s1));
  auto facts = f.cal_purge_stale("shared", 10, std::nullopt, 30, "tidy");
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(*facts, 2u);
  EXPECT_TRUE(stored(young));
  EXPECT_EQ(*f.cal_purge_stale(std::nullopt, 10, std::nullopt, 0.5, "tidy"), 0u);

  auto records = audits();
  ASSERT_EQ(records.size(), 4u);
  const std::pair<std::string, std::uint64_t> want[] = {
      {"older_than:30d ns:shared type:event", 1},
      {"older_than:30d ns:shared", 0},
      {"older_than:30d ns:shared", 2},
      {"older_than:0.5d ns:team", 0},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].at("subject"), want[i].first) << i;
    EXPECT_EQ(records[i].at("object"), "erase") << i;
    EXPECT_EQ(records[i].at("context").at("grains_erased"), want[i].second) << i;
    EXPECT_EQ(records[i].at("context").at("because"), "tidy") << i;
  }
  // Only the sweep that erased an export's source names it.
  EXPECT_FALSE(records[0].at("context").contains("stale_corpora"));
  ASSERT_TRUE(records[2].at("context").contains("stale_corpora"));
  EXPECT_EQ(records[2].at("context").at("stale_corpora")[0].at("recipient"), "lab");

  f.bind(rights({Grant{{Verb::Delete}, {"shared"}}}));
  EXPECT_EQ(f.cal_purge_stale("shared", 10, std::nullopt, 30, "r").error().code(), "AUT-E001");
}

TEST_F(ErasureTest, PurgeRefusalsOfTheStoreLeaveNoRecord) {
  OmbryFacade& f = open(std::nullopt, 40 * kDayMs);
  Json j = fact("ann");
  j["created_at"] = kDayMs;
  const Hash h = add(j);
  hold("team");
  auto held = f.cal_purge_stale(std::nullopt, 10, std::nullopt, 30, "r");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().message(),
            "STO-E009: namespace 'team' is under a legal hold placed by legal:ann (litigation 7) "
            "— age-based destruction refuses until the hold is released");
  EXPECT_EQ(f.cal_purge_stale("team.*", 10, std::nullopt, 30, "r").error().code(), "VAL-E001");
  EXPECT_TRUE(stored(h));
  EXPECT_TRUE(audits().empty());
}

TEST_F(ErasureTest, SubjectReportNeedsReadAndWritesNothing) {
  OmbryFacade& f = open();
  const Hash h = add(fact("ann"));
  add(fact("bob"));
  f.bind(rights({Grant{{Verb::Read}, {"team"}}}));
  auto report = f.cal_subject_report("ann", false);
  ASSERT_TRUE(report.ok()) << report.error().message();
  ASSERT_EQ(report->grains.size(), 1u);
  EXPECT_EQ(report->grains[0].at("hash"), h.to_hex());
  EXPECT_EQ(report->grains[0].at("type"), "fact");
  EXPECT_EQ(report->grains[0].at("fields").at("subject"), "ann");
  EXPECT_TRUE(audits().empty());
  f.bind(rights({Grant{{Verb::Erase}, {"team"}}}));
  EXPECT_EQ(f.cal_subject_report("ann", false).error().code(), "AUT-E001");
}

TEST_F(ErasureTest, RevealDisclosesAfterTheRecordAndRecordsOnlyFingerprints) {
  ombry_store::OmbryOptions o;
  o.anon_key.emplace();
  o.anon_key->fill(7);
  OmbryFacade& f = open(o);
  auto set = f.with_store([](ombry_store::Ombry& s) {
    return s.set_anon_policy("team", R"({"mode":"ingress","scope":"memory","vault":true})");
  });
  ASSERT_TRUE(set.ok()) << set.error().message();
  const Hash h = add(fact("ann", "write to ann@example.org"));
  const std::string object = f.get(h)->at("object");
  ASSERT_EQ(object.find("ann@"), std::string::npos) << object;
  const std::size_t open_at = object.find('[');
  ASSERT_NE(open_at, std::string::npos) << object;
  const std::string token = object.substr(open_at, object.find(']', open_at) + 1 - open_at);

  f.bind(rights({Grant{{Verb::Read}, {"team"}}}));
  EXPECT_EQ(f.reveal_tokens("team", {token}).error().code(), "AUT-E001");
  EXPECT_TRUE(audits().empty());

  f.bind(rights({Grant{{Verb::Admin}, {"team"}}}));
  auto shown = f.reveal_tokens("team", {token, "[EMAIL_999]"});
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(Json::parse(*shown),
            Json({{"revealed", {{token, "ann@example.org"}, {"[EMAIL_999]", nullptr}}}}));
  auto records = audits();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("object"), "reveal");
  EXPECT_EQ(records[0].at("subject"), "team");
  EXPECT_EQ(records[0].at("context").at("grains_erased"), 1);
  EXPECT_EQ(records[0].at("context").at("because"), "");
  EXPECT_EQ(records[0].at("context").at("revealed_fingerprints"),
            Json::array({"438c4c7afe600cdf"}));  // SHA-256("ann@example.org"), 8 bytes
  EXPECT_EQ(records[0].dump().find("ann@example.org"), std::string::npos);

  auto nothing = f.reveal_tokens("team", {"[EMAIL_999]"});
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(audits().back().at("context").contains("revealed_fingerprints"));

  // A vault row that does not open stops the reveal: no values, no record.
  ASSERT_TRUE(f.with_store([](ombry_store::Ombry& s) {
                 return s.meta_put("vault:team:[EMAIL_bad]", R"({"at":1,"v":"00"})");
               }).ok());
  EXPECT_FALSE(f.reveal_tokens("team", {token, "[EMAIL_bad]"}).ok());
  EXPECT_EQ(audits().size(), 2u);
}

TEST_F(ErasureTest, AnAuditFailureAfterTheEraseIsTheAnswerAndTheEraseStands) {
  OmbryFacade& f = open();
  const Hash h = add(fact("ann"));
  ASSERT_TRUE(f.with_store([](ombry_store::Ombry& s) {
                 return s.meta_put("audit_head:tier2", "garbage");
               }).ok());
  auto r = f.cal_delete(h, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "VAL-E001: validation error: unreadable audit chain head \"garbage\"");
  EXPECT_FALSE(stored(h));
}

}  // namespace
}  // namespace ombry_cal::ombry_facade
