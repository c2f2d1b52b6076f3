// The facade over a fresh memory (default namespace "team", principal
// "agent:x", the facade clock at 1000 ms): mounts, grants and their
// revocation, the guarded rights namespaces, supersession, saved
// definitions and the refusals that must come before any store work.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "cal/ombry_facade/ombry_facade.h"

namespace ombry_cal::ombry_facade {
namespace {

namespace fs = std::filesystem;
using ombry_core::authz::Grant;

constexpr const char* kP = "agent:x";

class PartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("ombry-parts-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    facade_.reset();
    fs::remove_all(dir_);
  }
  static ombry_store::Ombry open_store(const fs::path& path) {
    auto store = ombry_store::Ombry::open_internal(path.string(), std::nullopt,
                                                   ombry_store::TelemetryMode::Off);
    EXPECT_TRUE(store.ok()) << store.error().message();
    return std::move(*store);
  }
  OmbryFacade& open() {
    facade_.reset();
    facade_ = OmbryFacade::with_session(open_store(dir_ / "m.db"), "team", std::nullopt);
    facade_->set_clock([] { return std::int64_t{1000}; });
    return *facade_;
  }
  static AuthzSet rights(std::vector<Grant> grants) {
    AuthzSet s;
    s.principal = kP;
    s.grants = std::move(grants);
    return s;
  }
  static Json fact(const char* s, const std::string& ns = "team") {
    return {{"subject", s}, {"relation", "likes"}, {"object", "tea"}, {"namespace", ns}};
  }
  std::vector<std::string> objects(const std::optional<std::string>& principal) {
    auto rows = facade_->cal_show_grants(principal);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.object);
    return out;
  }

  fs::path dir_;
  std::shared_ptr<OmbryFacade> facade_;
};

TEST_F(PartsTest, MountsServeReadsAndRefuseEveryOtherVerb) {
  {
    auto other = OmbryFacade::with_session(open_store(dir_ / "arch.db"), "notes", std::nullopt);
    ASSERT_TRUE(other->cal_add("fact", fact("ann", "notes")).ok());
  }
  OmbryFacade& f = open();
  EXPECT_TRUE(f.check_verb(Verb::Write, "team.notes").ok());
  for (const char* alias : {"", "a.b", "\xC3\xA9t\xC3\xA9"}) {
    auto r = f.mount_read_only(alias, (dir_ / "arch.db").string(), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "VAL-E001: validation error: mount alias " + Json(alias).dump() +
                  " is not a name: an alias is [A-Za-z0-9_-]+ and becomes a namespace prefix "
                  "(\"alias.inner\")");
  }
  ASSERT_TRUE(f.mount_read_only("arch", (dir_ / "arch.db").string(), std::nullopt).ok());
  auto again = f.mount_read_only("arch", (dir_ / "m2.db").string(), std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "VAL-E001: validation error: mount alias \"arch\" is already mounted on this handle");

  auto write = f.check_verb(Verb::Write, "arch.notes");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message(),
            "STO-E004: refusing write on a read-only memory: namespace \"arch.notes\" is served "
            "by the read-only mount \"arch\" — a mount is never written through; write to the "
            "mounted memory's own handle");
  EXPECT_TRUE(f.check_verb(Verb::Read, "arch.notes").ok());
  EXPECT_FALSE(f.check_verb(Verb::Delete, "arch").ok());
  EXPECT_TRUE(f.check_verb(Verb::Write, "archive.notes").ok());

  // Reads of the mount go to the mounted memory, on the inner name.
  RecallParams p;
  p.namespace_ = "arch.notes";
  p.subject = "ann";
  auto hits = f.recall(p);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().grain.at("namespace"), "notes");
  // Mounted reads are checked on the inner name (kept as stated).
  f.bind(rights({Grant{{Verb::Read}, {"arch.notes"}}}));
  auto inner = f.recall(p);
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().message(),
            "AUT-E001: authorization denied: principal agent:x lacks read on namespace \"notes\"");
  p.namespace_.reset();
  p.namespaces = std::vector<std::string>{"team", "arch.notes"};
  auto span = f.recall(p);
  ASSERT_FALSE(span.ok());
  EXPECT_EQ(span.error().message(),
            "VAL-E001: validation error: a namespace set cannot span mounted memories in one "
            "RECALL — query each store separately, or ASSEMBLE with one source per store");

  // Superseding into a mount is refused even when unrestricted.
  f.bind(AuthzSet{"user:local", {}, true});
  auto own = f.cal_add("fact", fact("bob"));
  ASSERT_TRUE(own.ok());
  auto through = f.cal_supersede(*own, "fact", fact("bob", "arch.notes"));
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().code(), "STO-E004");
}

TEST_F(PartsTest, GrantStoresTheGrantTextAndBindingReadsItBack) {
  OmbryFacade& f = open();
  auto epoch0 = f.authz_epoch();
  ASSERT_TRUE(epoch0.ok());
  EXPECT_EQ(*epoch0, 0);
  auto h = f.cal_grant(kP, {"write", "read", "read"}, {}, std::nullopt);
  ASSERT_TRUE(h.ok()) << h.error().message();
  auto stored = f.get(*h);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->at("object"), "read,write ON *");
  EXPECT_EQ(stored->at("namespace"), "agent:authz");
  EXPECT_EQ(stored->at("relation"), "mg:permits");
  EXPECT_EQ(stored->at("created_at"), 1000);
  EXPECT_EQ(stored->at("context"), Json({{"because", ""}, {"grantor", "user:local"}}));
  EXPECT_NE(*f.authz_epoch(), 0);

  ASSERT_TRUE(f.cal_grant(" agent:y ", {"read"}, {"b", "a", "b"}, "audit").ok());
  EXPECT_EQ(objects(" agent:y "), std::vector<std::string>{"read ON a,b"});
  // A comma namespace is joined into the list and reads back as two.
  ASSERT_TRUE(f.cal_grant("agent:z", {"read"}, {"c,d"}, std::nullopt).ok());
  auto z = f.resolve_rights("agent:z");
  ASSERT_TRUE(z.ok());
  ASSERT_EQ(z->grants.size(), 1u);
  EXPECT_EQ(z->grants[0].namespaces, (std::vector<std::string>{"c", "d"}));

  struct Refusal {
    std::string principal;
    std::vector<std::string> verbs;
    std::vector<std::string> namespaces;
    std::string message;
  };
  const Refusal refusals[] = {
      {"  ", {"read"}, {}, "empty principal"},
      {kP, {}, {}, "no verbs named"},
      {kP,
       {"Read"},
       {},
       "unknown verb \"Read\" — one of: read, write, supersede, delete, erase, loop.run, "
       "loop.review, loop.apply, admin, run.execute, run.respond, run.cancel"},
      {kP, {"read"}, {" "}, "empty namespace"},
      {kP,
       {"read"},
       {"team.*"},
       "grants take exact namespaces or `*` (got \"team.*\"): prefix patterns are a recall "
       "scope, not a grant scope — grant each namespace, or `*`"},
      {kP,
       {"read"},
       {"a", "*x"},
       "grants take exact namespaces or `*` (got \"*x\"): prefix patterns are a recall scope, "
       "not a grant scope — grant each namespace, or `*`"},
  };
  for (const Refusal& r : refusals) {
    auto got = f.cal_grant(r.principal, r.verbs, r.namespaces, std::nullopt);
    ASSERT_FALSE(got.ok()) << r.message;
    EXPECT_EQ(got.error().message(), "VAL-E001: validation error: " + r.message);
  }

  ASSERT_TRUE(f.bind_principal(kP).ok());
  EXPECT_TRUE(f.check_verb(Verb::Write, "anything").ok());
  EXPECT_FALSE(f.check_verb(Verb::Admin, "*").ok());
  auto denied = f.cal_grant(kP, {"admin"}, {}, std::nullopt);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(),
            "AUT-E001: authorization denied: principal agent:x lacks admin on namespace \"*\"");
  // No grant facts: a restricted, empty set.
  ASSERT_TRUE(f.bind_principal("agent:none").ok());
  EXPECT_FALSE(f.check_verb(Verb::Read, "team").ok());
  EXPECT_FALSE(f.rights().unrestricted);
}

TEST_F(PartsTest, RevokeNarrowsByVerbAndRefusesBeforeSupersedingAnything) {
  OmbryFacade& f = open();
  ASSERT_TRUE(f.cal_grant(kP, {"read", "write"}, {"team"}, std::nullopt).ok());
  auto one = f.cal_revoke(kP, {"write"}, {}, "done");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(*one, 1u);
  EXPECT_EQ(objects(kP), std::vector<std::string>{"read ON team"});
  EXPECT_EQ(*f.cal_revoke(kP, {"read", "write"}, {}, std::nullopt), 1u);
  EXPECT_TRUE(objects(kP).empty());  // the tombstone is no grant
  EXPECT_EQ(*f.cal_revoke(kP, {"read"}, {}, std::nullopt), 0u);
  // Without a principal: superseded versions too, never the tombstone.
  EXPECT_EQ(objects(std::nullopt),
            (std::vector<std::string>{"read ON team", "read,write ON team"}));

  // The older grant spans more namespaces than the revoke; the newer one
  // alone would pass. Nothing is superseded.
  ASSERT_TRUE(f.cal_grant("agent:w", {"write"}, {"team", "work"}, std::nullopt).ok());
  ASSERT_TRUE(f.cal_grant("agent:w", {"write"}, {"team"}, std::nullopt).ok());
  auto spans = f.cal_revoke("agent:w", {"write"}, {"team"}, std::nullopt);
  ASSERT_FALSE(spans.ok());
  EXPECT_EQ(spans.error().message(),
            "VAL-E001: validation error: grant \"write ON team,work\" for agent:w spans more "
            "namespaces than the revoke — revoke at the grant's own scope");
  EXPECT_EQ(objects("agent:w"), (std::vector<std::string>{"write ON team", "write ON team,work"}));
  auto wide = f.cal_revoke("agent:w", {"write"}, {"team", "work", "other"}, std::nullopt);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(*wide, 2u);
}

TEST_F(PartsTest, MoreThan256GrantFactsAreRefusedByRevokeAndBinding) {
  OmbryFacade& f = open();
  for (int i = 0; i < 257; ++i)
    ASSERT_TRUE(f.cal_grant(kP, {"read"}, {"ns" + std::to_string(i)}, std::nullopt).ok());
  const std::string refusal =
      "VAL-E001: validation error: principal \"agent:x\" holds more than 256 grant grains — "
      "refusing to resolve a SILENT SUBSET of its rights. Pack namespaces into fewer grants (one "
      "grant may name many namespaces) and retire the rest";
  auto revoke = f.cal_revoke(kP, {"read"}, {}, std::nullopt);
  ASSERT_FALSE(revoke.ok());
  EXPECT_EQ(revoke.error().message(), refusal);
  EXPECT_EQ(objects(kP).size(), 256u);  // nothing superseded
  auto bind = f.bind_principal(kP);
  ASSERT_FALSE(bind.ok());
  EXPECT_EQ(bind.error().message(), refusal);
  EXPECT_TRUE(f.rights().unrestricted);  // the previous rights stay
}

TEST_F(PartsTest, OrdinaryWritesIntoRightsNamespacesNeedAdmin) {
  OmbryFacade& f = open();
  f.bind(rights({Grant{{Verb::Write, Verb::Supersede}, {"*"}}}));
  const std::string refusal =
      "AUT-E001: authorization denied: principal agent:x lacks admin on namespace \"*\"";
  Json forged = {{"subject", kP},
                 {"relation", "mg:permits"},
                 {"object", "admin ON *"},
                 {"namespace", "agent:authz"}};
  auto add = f.cal_add("fact", forged);
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message(), refusal);
  Json manifest = fact("run", "agent:harness");
  EXPECT_EQ(f.cal_add("fact", manifest).error().message(), refusal);
  EXPECT_EQ(f.cal_add_batch({{"fact", fact("a")}, {"fact", forged}}).error().message(), refusal);
  auto mine = f.cal_add("fact", fact("a"));
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(f.cal_supersede(*mine, "fact", forged).error().message(), refusal);
  EXPECT_EQ(f.with_store([](ombry_store::Ombry& s) { return *s.grain_count(); }), 1u);
  // The rights still do not reach the grant facts through the binding.
  EXPECT_TRUE(f.resolve_rights(kP)->grants.empty());
  // An unbound facade is unrestricted (kept as stated).
  f.bind(AuthzSet{"user:local", {}, true});
  EXPECT_TRUE(f.cal_add("fact", forged).ok());
}

TEST_F(PartsTest, SupersedeOnceAndOnlyOnce) {
  OmbryFacade& f = open();
  auto old = f.cal_add("fact", fact("ann"));
  ASSERT_TRUE(old.ok());
  Json next = fact("ann");
  next["object"] = "coffee";
  auto h = f.cal_supersede(*old, "fact", next);
  ASSERT_TRUE(h.ok()) << h.error().message();
  auto again = f.cal_supersede(*old, "fact", next);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "MEM-E002: already superseded: " + old->to_hex());
  Hash absent = *Hash::from_hex(std::string(64, 'a'));
  EXPECT_EQ(f.cal_supersede(absent, "fact", next).error().message(),
            "MEM-E001: grain not found: " + std::string(64, 'a'));
  EXPECT_EQ(f.get(*h)->at("derived_from"), old->to_hex());
  // A restricted principal needs supersede on the old and the new namespace.
  f.bind(rights({Grant{{Verb::Supersede}, {"team"}}}));
  Json moved = fact("ann", "work");
  EXPECT_EQ(f.cal_supersede(*h, "fact", moved).error().message(),
            "AUT-E001: authorization denied: principal agent:x lacks supersede on namespace "
            "\"work\"");
}

TEST_F(PartsTest, MergeClosesEveryHeadOfAForkWithOneFact) {
  OmbryFacade& f = open();
  std::vector<Hash> made;
  for (auto [object, at] : {std::pair{"tea", 10}, {"coffee", 30}, {"water", 20}}) {
    Json j = fact("ann");
    j["object"] = object;
    j["created_at"] = at;
    made.push_back(*f.cal_add("fact", j));
  }
  auto one = f.cal_merge("ann", "likes", "juice", 0.9, "pick one");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message(),
            "VAL-E001: validation error: merge_heads needs an open fork; 1 head(s) present");
  // An import leaves the two older versions as heads beside the newest.
  auto sql = [&](const std::string& text) {
    auto r = f.with_store([&](ombry_store::Ombry& s) { return s.db().execute(text, {}); });
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  sql("INSERT INTO heads(ns,s,p,seq,hash,created_at) SELECT ns,s,p,seq,hash,created_at FROM "
      "grains WHERE seq IN (1, 2)");
  ASSERT_EQ(f.open_forks()->size(), 1u);
  const Hash tea = made[0], coffee = made[1], water = made[2];

  f.bind(rights({Grant{{Verb::Read, Verb::Write}, {"team"}}}));
  EXPECT_EQ(f.cal_merge("ann", "likes", "juice", 0.9, "pick one").error().message(),
            "AUT-E001: authorization denied: principal agent:x lacks supersede on namespace "
            "\"team\"");
  f.bind(rights({Grant{{Verb::Supersede}, {"team"}}}));
  // No confidence guard as ADD has (kept as stated).
  auto merged = f.cal_merge("ann", "likes", "juice", 1.5, "pick one");
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  f.bind(AuthzSet{"user:local", {}, true});
  Json g = *f.get(*merged);
  EXPECT_EQ(g.at("object"), "juice");
  EXPECT_EQ(g.at("namespace"), "team");
  EXPECT_EQ(g.at("confidence"), 1.5);
  EXPECT_EQ(g.at("created_at"), 1000);
  EXPECT_EQ(g.at("supersession_justification"), "pick one");
  EXPECT_EQ(g.at("derived_from"), coffee.to_hex());
  EXPECT_EQ(g.at("context").at("merge_parents"),
            Json::array({coffee.to_hex(), water.to_hex(), tea.to_hex()}));
  EXPECT_TRUE(f.open_forks()->empty());

  auto rows = [&](const std::string& text) {
    auto r = f.with_store([&](ombry_store::Ombry& s) { return s.db().query(text, {}); });
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> out;
    for (const auto& row : *r) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i)
        line += (i ? "|" : "") + std::to_string(row.integer(i).value_or(-1));
      out.push_back(line);
    }
    return out;
  };
  // The three heads closed by the new fact at one time, their index rows
  // no longer current, one head left.
  EXPECT_EQ(rows("SELECT count(*), count(DISTINCT svt) FROM grains WHERE superseded_by = (SELECT "
                 "hash FROM grains WHERE seq = 4) AND seq IN (1, 2, 3)"),
            std::vector<std::string>{"3|1"});
  EXPECT_EQ(rows("SELECT count(*) FROM triples WHERE seq IN (1, 2, 3) AND cur = 1"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT seq FROM heads"), std::vector<std::string>{"4"});
  EXPECT_EQ(rows("SELECT count(*) FROM grains WHERE supersedes IS NOT NULL"),
            std::vector<std::string>{"0"});
  // One add and one supersession row for the merge, consecutive numbers.
  EXPECT_EQ(rows("SELECT op, op_seq - (SELECT min(op_seq) FROM oplog o2 WHERE o2.hash = "
                 "oplog.hash) FROM oplog WHERE hash = (SELECT hash FROM grains WHERE seq = 4) "
                 "ORDER BY op_seq"),
            (std::vector<std::string>{"1|0", "2|1"}));
}

TEST_F(PartsTest, MergeSkipsAHeadClosedMeanwhileAndWritesNoRightsFacts) {
  OmbryFacade& f = open();
  for (const char* object : {"tea", "coffee", "water"}) {
    Json j = fact("ann");
    j["object"] = object;
    ASSERT_TRUE(f.cal_add("fact", j).ok());
  }
  auto sql = [&](const std::string& text) {
    auto r = f.with_store([&](ombry_store::Ombry& s) { return s.db().execute(text, {}); });
    ASSERT_TRUE(r.ok()) << r.error().message();
  };
  sql("INSERT INTO heads(ns,s,p,seq,hash,created_at) SELECT ns,s,p,seq,hash,created_at FROM "
      "grains WHERE seq IN (1, 2)");
  sql("UPDATE grains SET svt = 5 WHERE seq = 1");
  auto merged = f.cal_merge("ann", "likes", "juice", 0.9, "pick one");
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  auto closed = f.with_store([](ombry_store::Ombry& s) {
    return s.db().query("SELECT seq, svt, superseded_by IS NULL FROM grains ORDER BY seq", {});
  });
  ASSERT_TRUE(closed.ok());
  ASSERT_EQ(closed->size(), 4u);
  EXPECT_EQ((*closed)[0].integer(1), 5);  // left as the other writer closed it
  EXPECT_EQ((*closed)[0].integer(2), 1);
  EXPECT_EQ((*closed)[1].integer(2), 0);
  EXPECT_EQ((*closed)[2].integer(2), 0);

  // A fork in the rights namespace is merged only with admin on "*".
  auto rights_facade =
      OmbryFacade::with_session(open_store(dir_ / "authz.db"), "agent:authz", std::nullopt);
  rights_facade->bind(rights({Grant{{Verb::Supersede}, {"*"}}}));
  EXPECT_EQ(rights_facade->cal_merge(kP, "mg:permits", "admin ON *", 1.0, "mine").error().message(),
            "AUT-E001: authorization denied: principal agent:x lacks admin on namespace \"*\"");
}

TEST_F(PartsTest, MergeOnAReadOnlyMemory) {
  { open(); }
  facade_.reset();
  ombry_store::OmbryOptions o;
  o.read_only = true;
  auto store = ombry_store::Ombry::open_internal((dir_ / "m.db").string(), o,
                                                 ombry_store::TelemetryMode::Off);
  ASSERT_TRUE(store.ok()) << store.error().message();
  facade_ = OmbryFacade::with_session(std::move(*store), "team", std::nullopt);
  EXPECT_EQ(facade_->cal_merge("ann", "likes", "tea", 0.9, "r").error().message(),
            "STO-E004: refusing write on a read-only memory: cannot merge heads — this memory "
            "handle was opened with read_only: true");
}

TEST_F(PartsTest, DirectReadsTellRefusalFromAbsence) {
  OmbryFacade& f = open();
  auto h = f.cal_add("fact", fact("ann", "secret"));
  ASSERT_TRUE(h.ok());
  f.bind(rights({Grant{{Verb::Read}, {"team"}}}));
  Hash absent = *Hash::from_hex(std::string(64, 'b'));
  EXPECT_EQ(f.get(absent).error().code(), "MEM-E001");
  EXPECT_EQ(f.get(*h).error().code(), "AUT-E001");
  EXPECT_FALSE(*f.exists(absent));
  EXPECT_EQ(f.exists(*h).error().code(), "AUT-E001");
  f.bind(AuthzSet{"user:local", {}, true});
  EXPECT_TRUE(*f.exists(*h));
}

TEST_F(PartsTest, PurgeRefusesAnAgeThatWouldMeanEverything) {
  OmbryFacade& f = open();
  for (double age : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    auto r = f.cal_purge_stale(std::nullopt, 10, std::nullopt, age, "r");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "VAL-E001") << age;
  }
}

TEST_F(PartsTest, SavedDefinitionsLiveInMetaRows) {
  OmbryFacade& f = open();
  auto listed = f.list_templates();
  ASSERT_EQ(listed.size(), 3u);  // the built-in presets
  ASSERT_TRUE(f.define_template("brief", "ELEMENT {{{grain.subject}}}", std::nullopt, std::nullopt,
                                {"fact"})
                  .ok());
  auto refused =
      f.define_template("brief", "ELEMENT {{{grain.subject", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "VAL-E001");
  EXPECT_EQ(f.get_template("brief")->source, "ELEMENT {{{grain.subject}}}");
  ASSERT_TRUE(
      f.define_query("mine", "RECALL facts WHERE subject = $who", "who likes what", {}).ok());
  auto write = f.define_query("bad", "ADD fact SET subject = \"a\" BECAUSE \"r\"", {}, {});
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(write.error().message().starts_with("VAL-E001: validation error: CAL-E058"))
      << write.error().message();
  auto planted = f.with_store([](ombry_store::Ombry& s) {
    return s.meta_put("qry:sneaky", R"({"body":"FORGET sha256:)" + std::string(64, 'a') +
                                        R"( BECAUSE \"r\"","description":"","params":[]})");
  });
  ASSERT_TRUE(planted.ok());
  f.bind(rights({}));
  EXPECT_EQ(f.drop_query("mine").error().code(), "AUT-E001");

  OmbryFacade& g = open();
  EXPECT_EQ(g.get_template("brief")->source, "ELEMENT {{{grain.subject}}}");
  EXPECT_EQ(g.get_query("mine")->body, "RECALL facts WHERE subject = $who");
  EXPECT_FALSE(g.get_query("sneaky"));
  auto warnings = g.meta_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("saved query \"sneaky\" is in the file but could not be "
                              "loaded (CAL-E058"))
      << warnings[0];
  ASSERT_TRUE(g.drop_template("brief").ok());
  EXPECT_FALSE(g.get_template("brief"));
}

TEST_F(PartsTest, ReadOnlyMemoryRefusesDefinitionsWithTheStoreError) {
  { open(); }
  facade_.reset();
  ombry_store::OmbryOptions o;
  o.read_only = true;
  auto store = ombry_store::Ombry::open_internal((dir_ / "m.db").string(), o,
                                                 ombry_store::TelemetryMode::Off);
  ASSERT_TRUE(store.ok()) << store.error().message();
  facade_ = OmbryFacade::with_session(std::move(*store), "team", std::nullopt);
  auto r = facade_->define_query("mine", "RECALL facts", std::nullopt, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "STO-E004");
  EXPECT_FALSE(facade_->get_query("mine"));
}

TEST(IngressValueTree, WalksDeepValuesWithoutRecursion) {
  Json v = Json::array();
  Json* at = &v;
  for (int i = 0; i < 100000; ++i) {
    at->push_back(Json::array());
    at = &at->back();
  }
  at->push_back("alice");
  int calls = 0;
  auto upper = [&](const std::string& s) -> StoreResult<std::optional<std::string>> {
    ++calls;
    return std::optional<std::string>("<" + s + ">");
  };
  ASSERT_TRUE(ingress_value_tree(v, upper).ok());
  EXPECT_EQ(calls, 1);
  Json o = {{"note", "x"}, {"session_id", "s"}, {"inner", {{"subject", "y"}, {"parent", "p"}}}};
  ASSERT_TRUE(ingress_value_tree(o, upper).ok());
  EXPECT_EQ(o, Json({{"note", "<x>"},
                     {"session_id", "s"},
                     {"inner", {{"subject", "<y>"}, {"parent", "p"}}}}));
  auto failing = [](const std::string&) -> StoreResult<std::optional<std::string>> {
    return ombry::err(OmbryError::validation("no"));
  };
  EXPECT_FALSE(ingress_value_tree(o, failing).ok());
}

TEST_F(PartsTest, TheFacadeClockStampsRelativeTimes) {
  OmbryFacade& f = open();
  Json old = fact("ann");
  old["created_at"] = 1000;
  ASSERT_TRUE(f.cal_add("fact", old).ok());
  f.set_clock([] { return std::int64_t{1000 + 2 * 3'600'000}; });
  RecallParams p;
  p.subject = "ann";
  p.annotate_relative_time = true;
  auto hits = f.recall(p);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().relative_time, "2 hours ago");
  const facade::CalStoreFacade& iface = f;
  EXPECT_EQ(std::any_cast<const OmbryFacade*>(iface.as_any()), &f);
}

}  // namespace
}  // namespace ombry_cal::ombry_facade
