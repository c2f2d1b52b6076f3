// Sessions and threads, history and the two time axes, related walks and
// derivation, run reads, the change feed and structured recall.
#include "core/types/tool.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using ombry_core::types::Fact;
using testing::fact;
using testing::open_ok;
using testing::StoreDir;

Fact in_session(std::string turn, std::string session, std::string ns = "shared",
                std::int64_t at = 1700000000000) {
  Fact f = fact("user", "said", std::move(turn), at);
  f.common.extra_fields["session_id"] = session;
  f.common.namespace_ = std::move(ns);
  return f;
}

std::vector<std::string> objects(const std::vector<DeserializedGrain>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.emplace_back(g.get_str("object").value_or("?"));
  return out;
}

bool is_validation(const OmbryError& e) { return e.kind() == ErrorKind::Validation; }

TEST(StoreReads, ThreadTailAndSessions) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  for (int i = 1; i <= 30; ++i)
    ASSERT_TRUE(h.add(in_session("turn " + std::to_string(i), "s1")).ok());
  ASSERT_TRUE(h.add(in_session("other", "s2")).ok());
  ASSERT_TRUE(h.add(in_session("team a", "s1", "team.a")).ok());
  ASSERT_TRUE(h.add(in_session("team b", "s1", "team.b")).ok());

  auto tail = h.thread_tail("shared", "s1", 20).value();
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(objects(tail).front(), "turn 11");
  EXPECT_EQ(objects(tail).back(), "turn 30");
  EXPECT_TRUE(h.thread_tail("shared", "never", 5).value().empty());
  EXPECT_TRUE(h.thread_tail("nowhere", "s1", 5).value().empty());
  auto pattern = h.thread_tail("team.*", "s1", 5);
  ASSERT_FALSE(pattern.ok());
  EXPECT_TRUE(is_validation(pattern.error()));
  EXPECT_NE(pattern.error().message().find("thread_tail takes an exact namespace"),
            std::string::npos);

  // Newest first within a session; across a scope, by seq over both.
  EXPECT_EQ(objects(h.recent_in_session("shared", "s1", std::nullopt, 2, false).value()),
            (std::vector<std::string>{"turn 30", "turn 29"}));
  EXPECT_EQ(objects(h.recent_in_session("team.*", "s1", std::nullopt, 5, false).value()),
            (std::vector<std::string>{"team b", "team a"}));
  EXPECT_EQ(objects(h.recent_in_session_scoped({"team.a", "shared", "missing"}, "s1", std::nullopt,
                                               2, false)
                        .value()),
            (std::vector<std::string>{"team a", "turn 30"}));
  EXPECT_TRUE(h.recent_in_session("shared", "s1", std::uint8_t{4}, 5, false).value().empty());
  EXPECT_EQ(h.recent_in_session("shared", "s1", std::uint8_t{0}, 100, true).value().size(), 30u);
  EXPECT_TRUE(h.recent_in_session("shared", "nope", std::nullopt, 5, false).value().empty());
  EXPECT_FALSE(h.recent_in_session_scoped({"team.*"}, "s1", std::nullopt, 5, false).ok());
}

TEST(StoreReads, HistoryNewestFirstWithLinks) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash a = h.add(fact("alice", "lives_in", "paris", 100)).value();
  const Hash b = h.supersede(a, fact("alice", "lives_in", "rome", 200)).value();
  Fact cf = fact("alice", "lives_in", "oslo", 300);
  cf.common.confidence = 0.25;
  const Hash c = h.supersede(b, cf).value();
  auto hist = h.history("shared", "alice", "lives_in").value();
  ASSERT_EQ(hist.size(), 3u);
  EXPECT_EQ(hist[0].hash, c);
  EXPECT_EQ(hist[0].object, "oslo");
  EXPECT_EQ(hist[0].confidence, 0.25);
  EXPECT_EQ(hist[0].created_at, 300);
  EXPECT_FALSE(hist[0].superseded_by);
  EXPECT_EQ(hist[1].hash, b);
  EXPECT_EQ(hist[1].superseded_by, c);
  EXPECT_EQ(hist[2].hash, a);
  EXPECT_EQ(hist[2].superseded_by, b);
  EXPECT_EQ(hist[2].confidence, 1.0);
  EXPECT_TRUE(h.history("shared", "bob", "lives_in").value().empty());
  auto pattern = h.history("team.*", "alice", "lives_in");
  ASSERT_FALSE(pattern.ok());
  EXPECT_NE(pattern.error().message().find("latest takes an exact namespace"), std::string::npos);
}

TEST(StoreReads, HistoryOfSixHundredVersionsAnswersTheNewest513) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  Hash cur = h.add(fact("k", "v", "0", 1)).value();
  for (int i = 1; i < 600; ++i)
    cur = h.supersede(cur, fact("k", "v", std::to_string(i), 1 + i)).value();
  auto hist = h.history("shared", "k", "v").value();
  ASSERT_EQ(hist.size(), 513u);
  EXPECT_EQ(hist.front().object, "599");
  EXPECT_EQ(hist.back().object, "87");
}

TEST(StoreReads, WorldAxis) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  Fact bounded = fact("car", "colour", "red", 500);
  bounded.common.valid_from = 1000;
  bounded.common.valid_to = 2000;
  ASSERT_TRUE(h.add(bounded).ok());
  ASSERT_TRUE(h.add(fact("car", "wheels", "four", 500)).ok());
  auto at = [&](std::string rel, std::int64_t t) {
    auto g = h.entity_at("shared", "car", rel, t, Axis::World).value();
    return g ? std::string(g->get_str("object").value_or("?")) : std::string("none");
  };
  EXPECT_EQ(at("colour", 1000), "red");
  EXPECT_EQ(at("colour", 1999), "red");
  EXPECT_EQ(at("colour", 2000), "none");
  EXPECT_EQ(at("colour", 999), "none");
  EXPECT_EQ(at("wheels", -5), "four");
  EXPECT_EQ(at("wheels", 1LL << 50), "four");
  // Of two open facts the later validity start wins; a superseded one is
  // never found, even when its interval holds.
  Fact early = fact("bike", "colour", "blue", 10);
  early.common.valid_from = 100;
  Fact late = fact("bike", "colour", "green", 5);
  late.common.valid_from = 300;
  ASSERT_TRUE(h.add(early).ok());
  ASSERT_TRUE(h.add(late).ok());
  EXPECT_EQ(at("colour", 1000), "red");
  auto bike = h.entity_at("shared", "bike", "colour", 400, Axis::World).value();
  ASSERT_TRUE(bike);
  EXPECT_EQ(bike->get_str("object"), "green");
  EXPECT_EQ(h.entity_at("shared", "bike", "colour", 200, Axis::World).value()->get_str("object"),
            "blue");
  // Equal validity starts: the later write wins; an unset start counts as
  // the creation time.
  auto lamp = [&](std::int64_t t) {
    auto g = h.entity_at("shared", "lamp", "state", t, Axis::World).value();
    return g ? std::string(g->get_str("object").value_or("?")) : std::string("none");
  };
  Fact on = fact("lamp", "state", "on", 10);
  on.common.valid_from = 50;
  Fact off = fact("lamp", "state", "off", 10);
  off.common.valid_from = 50;
  ASSERT_TRUE(h.add(on).ok());
  ASSERT_TRUE(h.add(off).ok());
  EXPECT_EQ(lamp(55), "off");
  EXPECT_EQ(lamp(40), "none");
  ASSERT_TRUE(h.add(fact("lamp", "state", "dim", 60)).ok());
  EXPECT_EQ(lamp(55), "dim");
  EXPECT_EQ(lamp(40), "dim");
  const Hash old_hat = h.add(fact("hat", "size", "small", 10)).value();
  ASSERT_TRUE(h.supersede(old_hat, fact("hat", "size", "large", 20)).ok());
  EXPECT_EQ(h.entity_at("shared", "hat", "size", 15, Axis::World).value()->get_str("object"),
            "large");
  EXPECT_FALSE(h.entity_at("shared", "ghost", "size", 15, Axis::World).value());
  auto pattern = h.entity_at("a.*", "hat", "size", 15, Axis::World);
  ASSERT_FALSE(pattern.ok());
  EXPECT_NE(pattern.error().message().find("entity_at takes"), std::string::npos);
}

TEST(StoreReads, KnowledgeAxis) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash a = h.add(fact("alice", "role", "intern", 100)).value();
  ASSERT_TRUE(h.supersede(a, fact("alice", "role", "lead", 200)).ok());
  auto at = [&](std::int64_t t) {
    auto g = h.entity_at("shared", "alice", "role", t, Axis::Knowledge).value();
    return g ? std::string(g->get_str("object").value_or("?")) : std::string("none");
  };
  EXPECT_EQ(at(150), "intern");
  EXPECT_EQ(at(250), "lead");
  EXPECT_EQ(at(200), "lead");
  EXPECT_EQ(at(50), "none");
}

TEST(StoreReads, KnowledgeAxisOnACyclicChainStopsWithStoE006) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash a = h.add(fact("x", "y", "one", 500)).value();
  const Hash b = h.supersede(a, fact("x", "y", "two", 600)).value();
  // Corrupt the links into a cycle b -> a -> b.
  Params p;
  p.push_back(Value::blob(std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end())));
  p.push_back(Value::blob(std::vector<std::uint8_t>(a.bytes().begin(), a.bytes().end())));
  ASSERT_TRUE(h.db().execute("UPDATE grains SET supersedes=?1 WHERE hash=?2", std::move(p)).ok());
  auto r = h.entity_at("shared", "x", "y", 10, Axis::Knowledge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::SupersessionUnbounded);
  EXPECT_EQ(r.error().code(), std::string("STO-E006"));
  // A short link is a format error on the knowledge axis.
  Params q;
  q.push_back(Value::blob(std::vector<std::uint8_t>(5, 1)));
  q.push_back(Value::blob(std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end())));
  ASSERT_TRUE(h.db().execute("UPDATE grains SET supersedes=?1 WHERE hash=?2", std::move(q)).ok());
  auto s = h.entity_at("shared", "x", "y", 10, Axis::Knowledge);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "FMT-E001: format error: hash requires 32 bytes, got 5");
}

TEST(StoreReads, AxisAndDirectionWords) {
  EXPECT_EQ(Axis::parse("  World "), Axis(Axis::World));
  EXPECT_EQ(Axis::parse("KNOWLEDGE"), Axis(Axis::Knowledge));
  EXPECT_EQ(Axis::parse(" \t"), Axis(Axis::World));
  EXPECT_EQ(Axis::parse(""), Axis(Axis::World));
  EXPECT_FALSE(Axis::parse("valid"));
  EXPECT_EQ(Direction::parse(" In "), Direction(Direction::In));
  EXPECT_EQ(Direction::parse("BOTH"), Direction(Direction::Both));
  EXPECT_EQ(Direction::parse("out"), Direction(Direction::Out));
  EXPECT_EQ(Direction::parse(""), Direction(Direction::Out));
  EXPECT_FALSE(Direction::parse("sideways"));
}

TEST(StoreReads, EntityAtScopedQueriesEachNamespaceOnce) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  Fact fa = fact("s", "r", "in a", 10);
  fa.common.namespace_ = "a";
  Fact fb = fact("s", "r", "in b", 10);
  fb.common.namespace_ = "b";
  ASSERT_TRUE(h.add(fa).ok());
  ASSERT_TRUE(h.add(fb).ok());
  auto got = h.entity_at_scoped({"a", "b", "a", "c"}, "s", "r", 100, Axis::World).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "a");
  EXPECT_EQ(got[1].first, "b");
  EXPECT_EQ(got[1].second.get_str("object"), "in b");
  EXPECT_FALSE(h.entity_at_scoped({"a", "x.*"}, "s", "r", 100, Axis::World).ok());
}

TEST(StoreReads, RelatedWalks) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const std::pair<const char*, const char*> chain[] = {{"a", "b"}, {"b", "c"}, {"c", "d"},
                                                       {"d", "e"}, {"e", "f"}, {"b", "a"}};
  for (const auto& [s, o] : chain) ASSERT_TRUE(h.add(fact(s, "knows", o)).ok());
  ASSERT_TRUE(h.add(fact("z", "knows", "c")).ok());
  ASSERT_TRUE(h.add(fact("a", "likes", "tea")).ok());  // not entity-valued
  const std::vector<std::string> knows{"knows"};
  EXPECT_EQ(h.related("shared", "a", knows, Direction::Out, 10, 64).value(),
            (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_EQ(h.related("shared", "a", knows, Direction::Out, 0, 64).value(),
            std::vector<std::string>{});
  EXPECT_EQ(h.related("shared", "c", knows, Direction::In, 1, 64).value(),
            (std::vector<std::string>{"b", "z"}));
  EXPECT_EQ(h.related("shared", "c", knows, Direction::Both, 1, 64).value(),
            (std::vector<std::string>{"d", "b", "z"}));
  EXPECT_EQ(h.related("shared", "c", knows, Direction::Both, 1, 2).value(),
            (std::vector<std::string>{"d", "b"}));
  EXPECT_TRUE(h.related("shared", "tea", {"likes"}, Direction::In, 2, 64).value().empty());
  EXPECT_EQ(h.related("shared", "a", {"likes", "nope"}, Direction::Out, 2, 64).value(),
            std::vector<std::string>{"tea"});
  EXPECT_TRUE(h.related("shared", "a", {"nope"}, Direction::Out, 2, 64).value().empty());
  EXPECT_TRUE(h.related("shared", "nobody", knows, Direction::Out, 2, 64).value().empty());
  EXPECT_TRUE(h.related("elsewhere", "a", knows, Direction::Out, 2, 64).value().empty());
  EXPECT_FALSE(h.related("s.*", "a", knows, Direction::Out, 2, 64).ok());

  Fact other = fact("a", "knows", "q");
  other.common.namespace_ = "other";
  ASSERT_TRUE(h.add(other).ok());
  EXPECT_EQ(
      h.related_scoped({"other", "shared", "other", "gone"}, "a", knows, Direction::Out, 1, 64)
          .value(),
      (std::vector<std::string>{"b", "q"}));
  EXPECT_EQ(h.related_scoped({"other"}, "a", knows, Direction::Out, 1, 64).value(),
            std::vector<std::string>{"q"});
  EXPECT_FALSE(h.related_scoped({"other", "x.*"}, "a", knows, Direction::Out, 1, 64).ok());
}

TEST(StoreReads, RelatedTakesAtMost64PerStep) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  std::vector<Fact> facts;
  for (int i = 0; i < 100; ++i) facts.push_back(fact("hub", "knows", "n" + std::to_string(i)));
  std::vector<const AddableDyn*> ptrs;
  for (const auto& f : facts) ptrs.push_back(&f);
  ASSERT_TRUE(h.add_batch_inner(ptrs).ok());
  EXPECT_EQ(h.related("shared", "hub", {"knows"}, Direction::Out, 1, 512).value().size(), 64u);
}

TEST(StoreReads, GrainsByObjectAndDerivedFrom) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash k1 = h.add(fact("ann", "knows", "bob", 1)).value();
  ASSERT_TRUE(h.add(fact("cid", "knows", "bob", 2)).ok());
  ASSERT_TRUE(h.supersede(k1, fact("ann", "knows", "eve", 3)).ok());
  auto by = h.grains_by_object("shared", "bob", 5000).value();
  ASSERT_EQ(by.size(), 1u);
  EXPECT_EQ(by[0].get_str("subject"), "cid");
  EXPECT_TRUE(h.grains_by_object("shared", "nobody", 10).value().empty());
  EXPECT_FALSE(h.grains_by_object("x.*", "bob", 10).ok());

  const Hash parent = h.add(fact("p", "is", "root", 10)).value();
  Fact c1 = fact("c1", "is", "child", 11);
  c1.common.derived_from = parent.to_hex();
  Fact c2 = fact("c2", "is", "child", 12);
  c2.common.derived_from = parent.to_hex();
  c2.common.namespace_ = "elsewhere";
  ASSERT_TRUE(h.add(c1).ok());
  ASSERT_TRUE(h.add(c2).ok());
  auto kids = h.grains_derived_from(parent).value();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].get_str("subject"), "c2");
  EXPECT_EQ(kids[1].get_str("subject"), "c1");
  EXPECT_TRUE(h.grains_derived_from(Hash()).value().empty());
}

Fact in_run(std::string s, std::string run, std::int64_t at = 1) {
  Fact f = fact(std::move(s), "step", "did", at);
  f.common.extra_fields["run_id"] = run;
  return f;
}

TEST(StoreReads, RunGrainsTraceAndYield) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  std::vector<Hash> run;
  for (int i = 0; i < 5; ++i) run.push_back(h.add(in_run("g" + std::to_string(i), "r1")).value());
  auto page = h.run_grains("shared", "r1", 0, 2).value();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].second.get_str("subject"), "g0");
  auto rest = h.run_grains("shared", "r1", page[1].first, 100).value();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[2].second.get_str("subject"), "g4");
  EXPECT_TRUE(h.run_grains("shared", "r1", rest[2].first, 100).value().empty());
  EXPECT_EQ(h.run_grains("shared", "r1", 0, 0).value().size(), 1u);
  EXPECT_TRUE(h.run_grains("shared", "never", 0, 10).value().empty());
  EXPECT_FALSE(h.run_grains("a.*", "r1", 0, 10).ok());
  auto trace = h.run_trace("shared", "r1", 3).value();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].get_str("subject"), "g4");
  EXPECT_TRUE(h.run_trace("shared", "r1", 0).value().empty());

  // Yield: a grain derived from two trace grains counts once; a trace
  // grain derived from another is not yield.
  Fact d1 = fact("d1", "from", "g4", 5);
  d1.common.derived_from = run[4].to_hex();
  const Hash d1h = h.add(d1).value();
  Fact d1b = fact("d1", "from", "g3", 6);
  d1b.common.derived_from = run[3].to_hex();
  ASSERT_TRUE(h.add(d1b).ok());
  Fact inner = in_run("g5", "r1", 7);
  inner.common.derived_from = run[0].to_hex();
  ASSERT_TRUE(h.add(inner).ok());
  Fact d2 = fact("d2", "from", "g4", 8);
  d2.common.derived_from = run[4].to_hex();
  ASSERT_TRUE(h.add(d2).ok());
  auto yield = h.run_yield("shared", "r1", 10).value();
  std::vector<std::string> names;
  for (const auto& g : yield) names.emplace_back(g.get_str("object").value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"g4", "g4", "g3"}));
  EXPECT_EQ(h.run_yield("shared", "r1", 2).value().size(), 2u);
  (void)d1h;
}

TEST(StoreReads, RunsTouchingWalksBothWaysWithinTheNamespace) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash root = h.add(in_run("root", "r-root")).value();
  Fact child = in_run("child", "r-child");
  child.common.derived_from = root.to_hex();
  const Hash ch = h.add(child).value();
  Fact grand = in_run("grand", "r-grand");
  grand.common.derived_from = ch.to_hex();
  ASSERT_TRUE(h.add(grand).ok());
  Fact foreign = in_run("foreign", "r-foreign");
  foreign.common.derived_from = ch.to_hex();
  foreign.common.namespace_ = "other";
  ASSERT_TRUE(h.add(foreign).ok());
  EXPECT_EQ(h.runs_touching("shared", ch, 0).value(), std::vector<std::string>{"r-child"});
  EXPECT_EQ(h.runs_touching("shared", ch, 1).value(),
            (std::vector<std::string>{"r-child", "r-root", "r-grand"}));
  EXPECT_EQ(h.runs_touching("shared", root, 100).value(),
            (std::vector<std::string>{"r-root", "r-child", "r-grand"}));
  EXPECT_TRUE(h.runs_touching("shared", Hash(), 3).value().empty());
  EXPECT_FALSE(h.runs_touching("x.*", root, 3).ok());
}

TEST(StoreReads, RunsExecutingATool) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  using ombry_core::types::Tool;
  using ombry_core::types::ToolKind;
  Tool def("web.search");
  def.kind = ToolKind::Definition;
  def.common.created_at = 1;
  const Hash d = h.add(def).value();
  Tool other_def("web.fetch");
  other_def.kind = ToolKind::Definition;
  other_def.common.created_at = 1;
  const Hash od = h.add(other_def).value();
  auto call = [&](const char* run, const Hash& spec, std::int64_t at, const char* ns = "shared") {
    Tool t("web.search");
    t.spec_hash = spec.to_hex();
    t.common.created_at = at;
    t.common.namespace_ = ns;
    t.common.extra_fields["run_id"] = run;
    return h.add(t).value();
  };
  const Hash first_call = call("r1", d, 2);
  call("r2", d, 3);
  call("r1", d, 4);         // the same run again: listed once
  call("r3", od, 5);        // another tool's calls
  call("r4", d, 6, "ns2");  // calls in another namespace
  // Newest stored first.
  EXPECT_EQ(h.runs_executing("shared", d).value(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(h.runs_executing("ns2", d).value(), std::vector<std::string>{"r4"});
  EXPECT_EQ(h.runs_executing("shared", od).value(), std::vector<std::string>{"r3"});
  // Not a definition, or not stored: no runs, no error.
  EXPECT_TRUE(h.runs_executing("shared", first_call).value().empty());
  EXPECT_TRUE(h.runs_executing("shared", Hash()).value().empty());
  EXPECT_EQ(h.runs_executing("a.*", d).error().message().rfind("VAL-E001: validation error: "
                                                               "runs_executing",
                                                               0),
            0u);
  // A definition's own callers join the runs that touch it.
  EXPECT_EQ(h.runs_touching("shared", d, 0).value(), (std::vector<std::string>{"r1", "r2"}));
}

TEST(StoreReads, StepActionsNewestFirst) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash wf = h.add(fact("plan", "is", "workflow", 1)).value();
  const Hash wf2 = h.add(fact("plan2", "is", "workflow", 1)).value();
  auto exec = [&](const char* name, const char* node, const Hash& plan, const char* ns = "shared") {
    Fact f = fact(name, "ran", "node", 2);
    f.common.namespace_ = ns;
    f.common.related_to.push_back({plan.to_hex(), std::string("mg:step_action:") + node, {}});
    return h.add(f).value();
  };
  const Hash e1 = exec("e1", "fetch", wf);
  const Hash e2 = exec("e2", "parse", wf);
  const Hash e3 = exec("e3", "fetch", wf);  // a retried node
  exec("e4", "fetch", wf2);
  exec("e5", "fetch", wf, "ns2");
  using Actions = std::vector<std::pair<std::string, Hash>>;
  EXPECT_EQ(h.step_actions("shared", wf, std::nullopt, 10).value(),
            (Actions{{"fetch", e3}, {"parse", e2}, {"fetch", e1}}));
  EXPECT_EQ(h.step_actions("shared", wf, std::string("fetch"), 10).value(),
            (Actions{{"fetch", e3}, {"fetch", e1}}));
  EXPECT_EQ(h.step_actions("shared", wf, std::nullopt, 2).value(),
            (Actions{{"fetch", e3}, {"parse", e2}}));
  EXPECT_EQ(h.step_actions("ns2", wf, std::nullopt, 10).value().size(), 1u);
  EXPECT_EQ(h.step_actions("shared", wf2, std::nullopt, 10).value().size(), 1u);
  for (const auto& none : {h.step_actions("shared", wf, std::string("never"), 10),
                           h.step_actions("shared", e1, std::nullopt, 10),
                           h.step_actions("nowhere", wf, std::nullopt, 10),
                           h.step_actions("shared", wf, std::nullopt, 0)})
    EXPECT_TRUE(none.value().empty());
  EXPECT_EQ(h.step_actions("a.*", wf, std::nullopt, 10)
                .error()
                .message()
                .rfind("VAL-E001: validation error: step_actions", 0),
            0u);
  // A superseded record no longer counts.
  ASSERT_TRUE(h.supersede(e2, fact("e2", "ran", "node", 3)).ok());
  EXPECT_EQ(h.step_actions("shared", wf, std::nullopt, 10).value(),
            (Actions{{"fetch", e3}, {"fetch", e1}}));
}

TEST(StoreReads, ChangeFeedPagesEveryOperationOnce) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  Fact fa = fact("a", "r", "1", 1);
  fa.common.namespace_ = "team.a";
  const Hash h1 = h.add(fa).value();
  const Hash h2 = h.add(fact("b", "r", "2", 2)).value();
  const Hash h3 = h.supersede(h2, fact("b", "r", "3", 3)).value();
  // A supersede logs the new grain's add, then the supersede.
  auto all = h.changes_since_inner(0, {}, 100).value();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].hash, h1);
  EXPECT_EQ(all[0].ns, "team.a");
  EXPECT_EQ(all[0].op, 1);
  EXPECT_EQ(all[2].hash, h3);
  EXPECT_EQ(all[2].op, 1);
  EXPECT_EQ(all[3].hash, h3);
  EXPECT_EQ(all[3].op, 2);
  EXPECT_LT(all[0].hlc, all[1].hlc);
  // One at a time visits each operation once, in order.
  std::vector<std::int64_t> seen;
  std::int64_t cursor = 0;
  for (;;) {
    auto page = h.changes_since_inner(cursor, {}, 1).value();
    if (page.empty()) break;
    ASSERT_EQ(page.size(), 1u);
    cursor = page[0].op_seq;
    seen.push_back(cursor);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{all[0].op_seq, all[1].op_seq, all[2].op_seq,
                                             all[3].op_seq}));
  EXPECT_TRUE(h.changes_since_inner(all[3].op_seq, {}, 10).value().empty());
  EXPECT_EQ(h.changes_since_inner(0, {"shared", "shared", "never"}, 10).value().size(), 3u);
  EXPECT_TRUE(h.changes_since_inner(0, {"never"}, 10).value().empty());
  auto pattern = h.changes_since_inner(0, {"shared", "team.*"}, 10);
  ASSERT_FALSE(pattern.ok());
  EXPECT_NE(pattern.error().message().find("changes_since takes"), std::string::npos);
  // A NULL namespace gives no name; a short hash fails the whole read.
  ASSERT_TRUE(h.db().execute("UPDATE oplog SET ns=NULL WHERE op_seq=1", {}).ok());
  EXPECT_FALSE(h.changes_since_inner(0, {}, 10).value()[0].ns);
  ASSERT_TRUE(h.db().execute("UPDATE oplog SET hash=x'0102' WHERE op_seq=2", {}).ok());
  auto bad = h.changes_since_inner(0, {}, 10);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "FMT-E001: format error: hash requires 32 bytes, got 2");
}

TEST(StoreReads, StructuredRecall) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const char* spaces[] = {"org.a", "org.b", "org.c"};
  const int counts[] = {5, 2, 4};
  for (int n = 0; n < 3; ++n) {
    for (int i = 0; i < counts[n]; ++i) {
      Fact f = fact("sam", "r" + std::to_string(i), std::string(spaces[n]) + std::to_string(i));
      f.common.namespace_ = spaces[n];
      ASSERT_TRUE(h.add(f).ok());
    }
  }
  auto exact = h.recall("org.a", "sam", std::nullopt, 3).value();
  EXPECT_EQ(objects(exact), (std::vector<std::string>{"org.a4", "org.a3", "org.a2"}));
  EXPECT_EQ(objects(h.recall("org.a", "sam", std::string("r1"), 3).value()),
            std::vector<std::string>{"org.a1"});
  EXPECT_TRUE(h.recall("org.a", "sam", std::string("zz"), 3).value().empty());
  EXPECT_TRUE(h.recall("org.a", "nobody", std::nullopt, 3).value().empty());
  auto scope = h.recall("org.*", "sam", std::nullopt, 4).value();
  EXPECT_EQ(objects(scope), (std::vector<std::string>{"org.c3", "org.c2", "org.c1", "org.c0"}));
  EXPECT_TRUE(h.recall("org.*", "sam", std::nullopt, 0).value().empty());
  EXPECT_TRUE(h.recall("none.*", "sam", std::nullopt, 4).value().empty());
}

TEST(StoreReads, RecallAtOnePerRelation) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  Fact a = fact("u", "alpha", "A", 50);
  Fact b = fact("u", "beta", "B", 50);
  Fact c = fact("u", "gamma", "C", 10);
  c.common.valid_from = 70;
  const Hash ah = h.add(a).value();
  ASSERT_TRUE(h.add(b).ok());
  ASSERT_TRUE(h.add(c).ok());
  EXPECT_EQ(objects(h.recall_at("shared", "u", std::nullopt, 10, 100, Axis::World).value()),
            (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(objects(h.recall_at("shared", "u", std::nullopt, 2, 100, Axis::World).value()),
            (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(objects(h.recall_at("shared", "u", std::nullopt, 10, 100, Axis::Knowledge).value()),
            (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(
      h.recall_at("shared", "u", std::string("delta"), 10, 100, Axis::World).value().empty());
  EXPECT_TRUE(h.recall_at("shared", "u", std::nullopt, 0, 100, Axis::World).value().empty());
  auto pattern = h.recall_at("s.*", "u", std::nullopt, 0, 100, Axis::World);
  ASSERT_FALSE(pattern.ok());
  EXPECT_NE(pattern.error().message().find("recall_at takes"), std::string::npos);
  // A superseded relation still counts: its current version answers.
  ASSERT_TRUE(h.supersede(ah, fact("u", "alpha", "A2", 60)).ok());
  EXPECT_EQ(objects(h.recall_at("shared", "u", std::nullopt, 10, 100, Axis::Knowledge).value()),
            (std::vector<std::string>{"A2", "B", "C"}));
}

}  // namespace
}  // namespace ombry_store
