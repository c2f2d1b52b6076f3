// The facade over a real memory file: rights checks before writes and
// reads, the write namespaces, the all-or-nothing batch and the early
// answers and refusals of recall.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "cal/ombry_facade/ombry_facade.h"
#include "core/authz/grant.h"

namespace ombry_cal::ombry_facade {
namespace {

namespace fs = std::filesystem;
using ombry_core::authz::Grant;

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("ombry-facade-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    facade_.reset();
    fs::remove_all(dir_);
  }
  OmbryFacade& open(std::optional<std::string> ns) {
    auto store = ombry_store::Ombry::open_internal((dir_ / "m.db").string(), std::nullopt,
                                                   ombry_store::TelemetryMode::Off);
    EXPECT_TRUE(store.ok()) << store.error().message();
    facade_ = OmbryFacade::with_session(std::move(*store), std::move(ns), std::nullopt);
    return *facade_;
  }
  static AuthzSet rights(std::vector<Grant> grants) {
    AuthzSet s;
    s.principal = "p";
    s.grants = std::move(grants);
    return s;
  }
  static Grant grant(std::vector<Verb> verbs, std::vector<std::string> namespaces) {
    return Grant{std::move(verbs), std::move(namespaces)};
  }
  static Json fact(const char* s, std::optional<std::string> ns = {}) {
    Json f = {{"subject", s}, {"relation", "likes"}, {"object", "tea"}};
    if (ns) f["namespace"] = *ns;
    return f;
  }
  std::uint64_t grains() {
    return facade_->with_store([](ombry_store::Ombry& s) { return *s.grain_count(); });
  }

  fs::path dir_;
  std::shared_ptr<OmbryFacade> facade_;
};

TEST_F(FacadeTest, CheckVerbScansGrantsForAnExactNamespace) {
  OmbryFacade& f = open("team");
  EXPECT_TRUE(f.check_verb(Verb::Write, "team.notes").ok());  // unbound: unrestricted
  f.bind(rights({grant({Verb::Read}, {"team"}), grant({Verb::Write}, {"a"}),
                 grant({Verb::Read, Verb::Write}, {"b"})}));
  EXPECT_TRUE(f.check_verb(Verb::Read, "team").ok());
  auto refused = f.check_verb(Verb::Read, "team.sub");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "AUT-E001: authorization denied: principal p lacks read on namespace \"team.sub\"");
  EXPECT_TRUE(f.check_verb(Verb::Write, "b").ok());
  f.bind(rights({}));
  EXPECT_FALSE(f.check_verb(Verb::Read, "team").ok());
}

TEST_F(FacadeTest, AddNeedsWriteOnTheStoredNamespaceToo) {
  OmbryFacade& f = open("team");
  f.bind(rights({grant({Verb::Write}, {"team"})}));
  // No "namespace" in the fields: checked on "team" and on "shared", where
  // the grain would be stored.
  auto refused = f.cal_add("fact", fact("alice"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "AUT-E001: authorization denied: principal p lacks write on namespace \"shared\"");
  // A number is no namespace: the same two checks.
  Json numbered = fact("alice");
  numbered["namespace"] = 5;
  EXPECT_FALSE(f.cal_add("fact", numbered).ok());
  EXPECT_TRUE(f.cal_add("fact", fact("alice", "team")).ok());
  EXPECT_EQ(grains(), 1u);
}

TEST_F(FacadeTest, BatchIsAllOrNothing) {
  OmbryFacade& f = open(std::nullopt);
  f.bind(rights({grant({Verb::Write}, {"a", "b"})}));
  std::vector<OmbryFacade::BatchItem> refused = {
      {"fact", fact("x", "a")}, {"fact", fact("y", "b")}, {"fact", fact("z", "c")}};
  auto r = f.cal_add_batch(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "AUT-E001: authorization denied: principal p lacks write on namespace \"c\"");
  Json incomplete = {{"subject", "y"}, {"namespace", "b"}};
  auto bad = f.cal_add_batch({{"fact", fact("x", "a")}, {"fact", incomplete}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), "VAL-E001");
  EXPECT_EQ(grains(), 0u);
  auto ok = f.cal_add_batch({{"fact", fact("x", "a")}, {"fact", fact("y", "b")}});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ(grains(), 2u);
  auto none = f.cal_add_batch({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(FacadeTest, BatchRepeatsAreStoredOnce) {
  OmbryFacade& f = open("team");
  // Stamped, so that the two items build the same grain.
  auto stamped = [](const char* s) {
    Json j = fact(s, "team");
    j["created_at"] = 1000;
    return j;
  };
  auto r = f.cal_add_batch({{"fact", stamped("x")}, {"fact", stamped("x")}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (*r)[1]);
  EXPECT_EQ(grains(), 1u);
  // An item already stored keeps its place in the answer.
  auto again = f.cal_add_batch({{"fact", stamped("y")}, {"fact", stamped("x")}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[1], (*r)[0]);
  EXPECT_EQ(grains(), 2u);
}

TEST_F(FacadeTest, EveryAddRoadRefusesAReadOnlyHandle) {
  { open("team"); }
  facade_.reset();
  ombry_store::OmbryOptions o;
  o.read_only = true;
  auto store = ombry_store::Ombry::open_internal((dir_ / "m.db").string(), o,
                                                 ombry_store::TelemetryMode::Off);
  ASSERT_TRUE(store.ok()) << store.error().message();
  facade_ = OmbryFacade::with_session(std::move(*store), "team", std::nullopt);
  OmbryFacade& f = *facade_;
  const std::string refusal =
      "STO-E004: refusing write on a read-only memory: cannot add a grain — this memory handle "
      "was opened with read_only: true";
  EXPECT_EQ(f.cal_add("fact", fact("x", "team")).error().message(), refusal);
  EXPECT_EQ(f.cal_add_if_novel("fact", fact("x", "team")).error().message(), refusal);
  EXPECT_EQ(f.cal_add_batch({{"fact", fact("x", "team")}}).error().message(), refusal);
  EXPECT_EQ(f.cal_add_batch({}).error().message(), refusal);
  // The right check comes first.
  f.bind(rights({}));
  EXPECT_EQ(f.cal_add("fact", fact("x", "team")).error().code(), "AUT-E001");
}

TEST_F(FacadeTest, RecallEarlyAnswersAndRefusals) {
  OmbryFacade& f = open(std::nullopt);
  f.bind(rights({}));
  RecallParams empty_list;
  empty_list.subjects = std::vector<std::string>{};
  auto none = f.recall(empty_list);
  ASSERT_TRUE(none.ok());  // before any rights check
  EXPECT_TRUE(none->empty());

  RecallParams anything;
  anything.query = "tea";
  auto star = f.recall(anything);
  ASSERT_FALSE(star.ok());
  EXPECT_EQ(star.error().message(),
            "AUT-E001: authorization denied: principal p lacks read on namespace \"*\"");

  f.bind(rights({grant({Verb::Read}, {"*"})}));
  RecallParams structural;
  auto refusal = f.recall(structural);
  ASSERT_FALSE(refusal.ok());
  EXPECT_EQ(refusal.error().message(),
            "VAL-E001: validation error: RECALL needs a subject filter, a free-text (LIKE) query, "
            "or a specific grain type with RECENT/LIMIT");
}

TEST_F(FacadeTest, RecallReadsTheTextLegAndFilters) {
  OmbryFacade& f = open("team");
  ASSERT_TRUE(f.cal_add("fact", fact("alice", "team")).ok());
  Json other = fact("bob", "team");
  other["object"] = "green tea";
  other["relation"] = "drinks";
  ASSERT_TRUE(f.cal_add("fact", other).ok());
  RecallParams p;
  p.query = "tea";
  auto both = f.recall(p);
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->size(), 2u);
  p.relations = std::vector<std::string>{"drinks"};
  auto one = f.recall(p);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().grain.at("subject"), "bob");
  // Without a query every hit carries the sentinel score 1.0.
  RecallParams by_subject;
  by_subject.subject = "alice";
  auto anchored = f.recall(by_subject);
  ASSERT_TRUE(anchored.ok()) << anchored.error().message();
  ASSERT_EQ(anchored->size(), 1u);
  EXPECT_EQ(anchored->front().score, 1.0);
  // A prefix scope with a member the principal may not read.
  ASSERT_TRUE(f.cal_add("fact", fact("carol", "org.a")).ok());
  ASSERT_TRUE(f.cal_add("fact", fact("dave", "org.b")).ok());
  f.bind(rights({grant({Verb::Read}, {"org.*", "org.a"})}));
  RecallParams scoped;
  scoped.query = "tea";
  scoped.namespace_ = "org.*";
  auto partial = f.recall(scoped);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message(),
            "AUT-E001: authorization denied: principal p lacks read on part of scope \"org.*\" — "
            "the prefix covers a namespace outside this session's grants");
}

}  // namespace
}  // namespace ombry_cal::ombry_facade
