// RECALL through the facade over a fresh memory (default namespace "team",
// principal "agent:x", the facade clock at 1000 ms): the effective limit
// and its cap, the namespace texts that decide where a recall reads, the
// choice of store read, the filter chain and the shaping marks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "cal/ombry_facade/ombry_facade.h"
#include "core/types/registry.h"

namespace ombry_cal::ombry_facade {
namespace {

namespace fs = std::filesystem;
using ombry_core::authz::Grant;
using ombry_core::types::GrainType;

constexpr const char* kP = "agent:x";
constexpr std::uint8_t kFact = static_cast<std::uint8_t>(GrainType::Fact);
constexpr std::uint8_t kEvent = static_cast<std::uint8_t>(GrainType::Event);

class RecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("ombry-recall-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    facade_.reset();
    fs::remove_all(dir_);
  }
  OmbryFacade& open(std::optional<std::string> ns = "team", bool read_only = false) {
    facade_.reset();
    ombry_store::OmbryOptions o;
    o.read_only = read_only;
    auto store = ombry_store::Ombry::open_internal((dir_ / "m.db").string(), o,
                                                   ombry_store::TelemetryMode::Off);
    EXPECT_TRUE(store.ok()) << store.error().message();
    facade_ = OmbryFacade::with_session(std::move(*store), std::move(ns), std::nullopt);
    facade_->set_clock([] { return std::int64_t{1000}; });
    return *facade_;
  }
  static Json fact(const std::string& s, const std::string& r, const std::string& o,
                   std::int64_t at, const std::string& ns = "team") {
    return {{"subject", s}, {"relation", r}, {"object", o}, {"namespace", ns}, {"created_at", at}};
  }
  Hash add(const Json& fields, const std::string& kind = "fact") {
    auto h = facade_->cal_add(kind, fields);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? *h : Hash{};
  }
  static RecallParams facts() {
    RecallParams p;
    p.grain_type = kFact;
    return p;
  }
  // The "object" texts of a recall's hits, in order; "error <text>" when
  // the recall fails.
  std::vector<std::string> objects(const RecallParams& p) {
    auto hits = facade_->recall(p);
    if (!hits.ok()) return {"error " + hits.error().message()};
    std::vector<std::string> out;
    for (const auto& h : *hits) {
      auto it = h.grain.find("object");
      out.push_back(it == h.grain.end() ? "-" : it->second.get<std::string>());
    }
    return out;
  }

  fs::path dir_;
  std::shared_ptr<OmbryFacade> facade_;
};

TEST_F(RecallTest, TheLimitIsCappedByTheKindOfHandle) {
  OmbryFacade& f = open();
  std::vector<OmbryFacade::BatchItem> items;
  for (int i = 0; i < 1100; ++i)
    items.emplace_back("fact", fact("s" + std::to_string(i), "r", "o" + std::to_string(i), i + 1));
  ASSERT_TRUE(f.cal_add_batch(items).ok());

  auto count = [&](std::optional<std::uint64_t> limit) {
    RecallParams p = facts();
    p.limit = limit;
    auto hits = facade_->recall(p);
    EXPECT_TRUE(hits.ok()) << hits.error().message();
    return hits.ok() ? hits->size() : 0;
  };
  EXPECT_EQ(count(std::nullopt), 16u);
  EXPECT_EQ(count(3), 3u);
  EXPECT_EQ(count(5000), 1000u);  // a writable memory caps at 1,000
  open("team", true);
  EXPECT_EQ(count(5000), 1100u);  // a read-only one at 100,000
  EXPECT_EQ(count(std::nullopt), 16u);
}

TEST_F(RecallTest, NamespaceTextsDecideWhereTheRecallReads) {
  open(std::nullopt);
  add({{"subject", "ann"}, {"relation", "r"}, {"object", "in shared"}, {"created_at", 1}});
  add(fact("ann", "r", "in team", 2));
  add(fact("ann", "r", "in x.y", 3, "x.y"));
  add(fact("ann", "r", "in x.z", 4, "x.z"));

  struct Case {
    const char* title;
    std::optional<std::string> default_ns;
    std::optional<std::string> ns;
    std::optional<std::vector<std::string>> namespaces;
    std::vector<std::string> want;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"no namespace anywhere reads shared", std::nullopt, std::nullopt, std::nullopt,
       V{"in shared"}},
      {"the default namespace", "team", std::nullopt, std::nullopt, V{"in team"}},
      {"an empty list is no namespace, not the default", "team", std::nullopt, V{}, V{"in shared"}},
      {"a dotted name without a mount is one own namespace", std::nullopt, "x.y", std::nullopt,
       V{"in x.y"}},
      {"a prefix scope, newest first", std::nullopt, "x.*", std::nullopt, V{"in x.z", "in x.y"}},
      {"a prefix scope matching nothing", "team", "nothing.*", std::nullopt, V{}},
      {"two exact names", std::nullopt, std::nullopt, V{"team", "x.z"}, V{"in x.z", "in team"}},
      {"an exact name that holds nothing", std::nullopt, "empty", std::nullopt, V{}},
  };
  for (const Case& c : cases) {
    open(c.default_ns);
    RecallParams p = facts();
    p.namespace_ = c.ns;
    p.namespaces = c.namespaces;
    EXPECT_EQ(objects(p), c.want) << c.title;
  }

  // With no namespace at all the read right is checked on "*".
  OmbryFacade& g = open(std::nullopt);
  g.bind(AuthzSet{kP, {Grant{{Verb::Read}, {"shared"}}}, false});
  EXPECT_EQ(objects(facts()),
            V{"error AUT-E001: authorization denied: principal agent:x lacks read on namespace "
              "\"*\""});
  RecallParams bad = facts();
  bad.namespace_ = "x.*.y";
  EXPECT_EQ(g.recall(bad).error().code(), "VAL-E001");
}

TEST_F(RecallTest, TheStoreReadFollowsTheParameters) {
  OmbryFacade& f = open();
  add(fact("ann", "likes", "tea", 300));
  add(fact("bob", "likes", "milk", 100));
  add(fact("bob", "likes", "water", 200));
  add(fact("cid", "hates", "soup", 50));
  using V = std::vector<std::string>;

  // The ordered read takes the oldest first and fetches only L.
  RecallParams asc = facts();
  asc.order = std::pair<std::string, bool>{"created_at", false};
  asc.limit = 2;
  EXPECT_EQ(objects(asc), (V{"soup", "milk"}));
  asc.order->second = true;
  EXPECT_EQ(objects(asc), (V{"tea", "water"}));
  // Another order field falls back to the newest stored first.
  asc.order = std::pair<std::string, bool>{"confidence", false};
  asc.limit = 4;
  EXPECT_EQ(objects(asc), (V{"soup", "water", "milk", "tea"}));

  // Several subjects: one read each, every grain once, newest first
  // whatever the fused score.
  RecallParams two;
  two.subjects = V{"bob", "ann", "bob"};
  two.query = "likes";
  EXPECT_EQ(objects(two), (V{"tea", "water", "milk"}));

  // A relation on a structural read is a filter; every structural hit and
  // every hit without a query scores 1.0.
  RecallParams liked = facts();
  liked.relation = "hates";
  EXPECT_EQ(objects(liked), V{"soup"});
  RecallParams anchored;
  anchored.subject = "bob";
  for (const auto* p : {&liked, &anchored, &asc}) {
    auto hits = f.recall(*p);
    ASSERT_TRUE(hits.ok());
    for (const auto& h : *hits) EXPECT_EQ(h.score, 1.0);
  }
}

TEST_F(RecallTest, TheFilterChainDropsGrainsThatFailAnyTest) {
  OmbryFacade& f = open();
  Json a = fact("a", "likes", "tea", 100);
  a["structural_tags"] = {"x", "y"};
  a["confidence"] = 0.9;
  Json b = fact("b", "hates", "tea", 200);
  b["structural_tags"] = {"x"};
  b["confidence"] = 0.2;
  Json c = {{"subject", "c"}, {"relation", "likes"}, {"object", "milk"}, {"namespace", "team"}};
  add(a);
  add(b);
  add(c);
  auto stored_c = f.recall([] {
    RecallParams p;
    p.subject = "c";
    return p;
  }());
  ASSERT_TRUE(stored_c.ok());
  ASSERT_EQ(stored_c->size(), 1u);
  // What the grain model defaults c's time and confidence to decides where
  // c falls below; the facade adds neither.
  const auto& cg = stored_c->front().grain;
  const std::int64_t c_time =
      cg.count("created_at") ? ombry_core::json_as_i64(cg.at("created_at")).value_or(0) : 0;
  const double c_conf =
      cg.count("confidence") ? ombry_core::json_as_f64(cg.at("confidence")).value_or(0.0) : 0.0;

  using V = std::vector<std::string>;
  struct Case {
    const char* title;
    std::function<void(RecallParams&)> set;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"object", [](RecallParams& p) { p.object = "tea"; }, V{"tea", "tea"}},
      {"objects",
       [](RecallParams& p) {
         p.objects = V{"milk", "juice"};
       },
       V{"milk"}},
      {"relations", [](RecallParams& p) { p.relations = V{"likes"}; }, V{"milk", "tea"}},
      {"every required tag",
       [](RecallParams& p) {
         p.required_tags = V{"x", "y"};
       },
       V{"tea"}},
      {"no tags required", [](RecallParams& p) { p.required_tags = V{}; }, V{"milk", "tea", "tea"}},
      {"an excluded tag; no tags pass", [](RecallParams& p) { p.excluded_tags = V{"y"}; },
       V{"milk", "tea"}},
      {"another kind", [](RecallParams& p) { p.grain_type = kEvent; }, V{}},
      {"since and until bound the time",
       [](RecallParams& p) {
         p.since = 150;
         p.until = 250;
       },
       V{"tea"}},
      {"a NaN confidence floor fails every grain",
       [](RecallParams& p) { p.min_confidence = std::nan(""); }, V{}},
  };
  for (const Case& cs : cases) {
    RecallParams p = facts();
    cs.set(p);
    auto got = objects(p);
    // c is newest stored, so it comes first where it passes.
    EXPECT_EQ(got, cs.want) << cs.title;
  }
  // The bounds and the floor on c follow its stored time and confidence.
  RecallParams until = facts();
  until.until = 150;
  EXPECT_EQ(objects(until), (c_time <= 150 ? V{"milk", "tea"} : V{"tea"}));
  RecallParams floor = facts();
  floor.min_confidence = 0.5;
  EXPECT_EQ(objects(floor), (c_conf >= 0.5 ? V{"milk", "tea"} : V{"tea"}));
  // A subject list is a filter on top of its anchored reads.
  RecallParams subjects;
  subjects.subjects = V{"b"};
  subjects.object = "tea";
  EXPECT_EQ(objects(subjects), V{"tea"});
}

TEST_F(RecallTest, MultiHopGrainsFollowAndNeverOutscoreTheWeakestHit) {
  OmbryFacade& f = open();
  // "knows" joins the object index, which the hop's object read uses.
  add(fact("ann", "knows", "bob", 10));
  add(fact("bob", "part_of", "crew", 20));
  add(fact("dan", "knows", "bob", 30));
  RecallParams p;
  p.query = "ann";
  p.subject = "ann";
  auto first = f.recall(p);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  const double floor = std::min(1.0, first->front().score);
  p.multi_hop = true;
  p.hops = 1;
  auto hops = f.recall(p);
  ASSERT_TRUE(hops.ok()) << hops.error().message();
  ASSERT_GE(hops->size(), 2u);
  EXPECT_EQ(hops->front().grain.at("object"), "bob");
  std::set<std::string> subjects;
  for (std::size_t i = 1; i < hops->size(); ++i) {
    const SearchHit& h = (*hops)[i];
    subjects.insert(h.grain.at("subject").get<std::string>());
    EXPECT_LE(h.score, floor) << i;
    // The object read scores 1.0, times the floor.
    if (h.grain.at("subject") == "dan") EXPECT_EQ(h.score, floor);
  }
  // The text met ("bob") brings the grain whose subject it is by the
  // subject read and the one whose object it is by the object read.
  EXPECT_EQ(subjects, (std::set<std::string>{"bob", "dan"}));
}

TEST_F(RecallTest, HistoryMarksOnlyWhenSupersededGrainsAreAsked) {
  OmbryFacade& f = open();
  const Hash old = add(fact("ann", "likes", "tea", 10));
  auto next = f.cal_supersede(old, "fact", fact("ann", "likes", "coffee", 20));
  ASSERT_TRUE(next.ok()) << next.error().message();
  add(fact("bob", "likes", "milk", 30));

  RecallParams current = facts();
  auto plain = f.recall(current);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->size(), 2u);
  for (const auto& h : *plain) {
    EXPECT_FALSE(h.superseded.has_value());
    EXPECT_FALSE(h.superseded_by.has_value());
  }
  RecallParams history = facts();
  history.current_only = false;
  auto all = f.recall(history);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  for (const auto& h : *all) {
    ASSERT_TRUE(h.superseded.has_value()) << h.hash.to_hex();
    EXPECT_EQ(*h.superseded, h.hash == old);
    EXPECT_EQ(h.superseded_by, h.hash == old ? std::optional<Hash>(*next) : std::nullopt);
  }
  // History asked, nothing superseded among the hits: every mark false.
  history.subject = "bob";
  history.grain_type.reset();
  auto bob = f.recall(history);
  ASSERT_TRUE(bob.ok());
  ASSERT_EQ(bob->size(), 1u);
  EXPECT_EQ(bob->front().superseded, false);
}

}  // namespace
}  // namespace ombry_cal::ombry_facade
