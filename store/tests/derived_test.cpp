// The link-index rebuild on a fixture of every link kind, add-if-novel,
// fact drafts, capture, the replayed oplog row and the store's counts.
#include <sqlite3.h>

#include "core/types/event.h"
#include "core/types/observation.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::dump;
using testing::fact;
using testing::open_ok;
using testing::StoreDir;

constexpr std::string_view kLinkTables[] = {
    "SELECT ns, parent, seq FROM prov_idx ORDER BY seq",
    "SELECT ns, run, seq FROM run_idx ORDER BY seq",
    "SELECT seq FROM corpus_idx ORDER BY seq",
    "SELECT ns, s, p, o, seq, cur FROM triples ORDER BY seq, s, p, o",
    "SELECT ns, o, s, p, seq, cur FROM osp ORDER BY seq, o, s, p",
};

std::vector<std::string> link_rows(Db& db) {
  std::vector<std::string> out;
  for (std::string_view sql : kLinkTables) {
    out.push_back(std::string(sql));
    for (auto& line : dump(db, sql)) out.push_back(std::move(line));
  }
  return out;
}

// One grain of each link kind: a run event, a subject-only event, a
// derived fact (provenance), a corpus observation, a fact with a
// related_to link, an entity fact, a harness fact and a superseded
// entity fact.
std::uint64_t write_link_fixture(Ombry& h) {
  using namespace ombry_core::types;
  const Hash source = h.add(fact("alice", "knows", "bob", 10)).value();
  CaptureOptions c;
  c.run_id = "run-7";
  c.session_id = "s1";
  EXPECT_TRUE(h.capture("shared", "hello there", c).ok());
  Event subject_only("about carol");
  subject_only.subject = "carol";
  subject_only.common.created_at = 11;
  EXPECT_TRUE(h.add(subject_only).ok());
  EXPECT_TRUE(h.attach_facts("shared", source, {FactDraft{"bob", "likes", "tea", 0.5}}, {}).ok());
  Observation corpus("cam", "sensor");
  corpus.common.created_at = 12;
  corpus.common.context = ombry_core::Json::parse("{\"corpus_export\": true}");
  EXPECT_TRUE(h.add(corpus).ok());
  auto linked = fact("dave", "owns", "car", 13);
  linked.common.related_to.push_back(RelatedTo{source.to_hex(), "mentions", std::nullopt});
  EXPECT_TRUE(h.add(linked).ok());
  EXPECT_TRUE(h.add(fact("agent", "mg:harness", "tool", 14)).ok());
  const Hash old = h.add(fact("erin", "knows", "frank", 15)).value();
  EXPECT_TRUE(h.supersede(old, fact("erin", "knows", "gina", 16)).ok());
  // run 1, parents 2 (attached fact, successor), corpus 1, subject-only
  // 1, entity osp 4 (alice, harness, erin old and new), link 1.
  return 10;
}

TEST(StoreLinks, RebuildRestoresEveryLinkRowOfAnOlderFile) {
  StoreDir dir;
  std::vector<std::string> written;
  {
    Ombry h = open_ok(dir.file("m.db"));
    EXPECT_EQ(write_link_fixture(h), h.rebuild_link_indexes().value());
    written = link_rows(h.db());
    // Run twice: the same rows and the same count.
    EXPECT_EQ(h.rebuild_link_indexes().value(), 10u);
    EXPECT_EQ(link_rows(h.db()), written);
  }
  // The old grain's rows are not current.
  EXPECT_NE(std::find(written.begin(), written.end(), "1|20|19|3|8|0"), written.end())
      << ::testing::PrintToString(written);
  // An older file: no link rows beyond the full triples, no mark.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("m.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "DELETE FROM prov_idx; DELETE FROM run_idx; DELETE FROM corpus_idx; "
                           "DELETE FROM osp; DELETE FROM triples WHERE p IS NULL; "
                           "DELETE FROM triples WHERE seq = 6 AND s <> (SELECT s FROM grains "
                           "WHERE seq = 6); DELETE FROM meta WHERE k = 'link_index'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  {
    Ombry h = open_ok(dir.file("m.db"));
    ASSERT_EQ(h.open_warnings().size(), 1u);
    EXPECT_EQ(h.open_warnings()[0],
              "link indexes rebuilt on open (10 rows across 9 grains): this file was written "
              "before reverse provenance, run correlation and related_to cross-links were "
              "indexed. One-time; later opens skip it");
    EXPECT_EQ(link_rows(h.db()), written);
  }
  EXPECT_TRUE(open_ok(dir.file("m.db")).open_warnings().empty());

  // Another relation set: only the harness keeps its osp row; back again.
  {
    OmbryOptions none;
    none.entity_relations = {};
    Ombry h = open_ok(dir.file("m.db"), none);
    EXPECT_EQ(h.rebuild_link_indexes().value(), 7u);
    EXPECT_EQ(dump(h.db(),
                   "SELECT count(*) FROM osp WHERE p = (SELECT id FROM terms WHERE term = "
                   "'mg:harness')"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM osp"), std::vector<std::string>{"2"});
  }
  Ombry h = open_ok(dir.file("m.db"), OmbryOptions{});
  EXPECT_EQ(h.rebuild_link_indexes().value(), 10u);
  EXPECT_EQ(link_rows(h.db()), written);
}

TEST(StoreLinks, EmptyMemoryAndReadOnlyHandle) {
  StoreDir dir;
  {
    Ombry h = open_ok(dir.file("m.db"));
    ASSERT_TRUE(h.meta_delete("link_index").ok());
    EXPECT_EQ(h.rebuild_link_indexes().value(), 0u);
    EXPECT_EQ(h.meta_get("link_index").value(), "3");
  }
  OmbryOptions ro;
  ro.read_only = true;
  Ombry h = open_ok(dir.file("m.db"), ro);
  EXPECT_EQ(h.rebuild_link_indexes().error().message(),
            "STO-E004: refusing write on a read-only memory: cannot reindex the link indexes — "
            "this memory handle was opened with read_only: true");
}

TEST(StoreDerived, AddIfNovel) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  auto first = h.add_dyn_if_novel(fact("alice", "likes", "tea", 10));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first.value().second);
  // The same value again, even written at another time: not novel.
  auto again = h.add_dyn_if_novel(fact("alice", "likes", "tea", 99));
  EXPECT_EQ(again.value(), std::make_pair(first.value().first, false));
  auto other = h.add_dyn_if_novel(fact("alice", "likes", "coffee", 20));
  ASSERT_TRUE(other.value().second);
  EXPECT_EQ(h.latest("shared", "alice", "likes").value()->get_str("object"), "coffee");
  // The first blob is stored but no longer latest: a retry answers it
  // instead of failing on the unique hash.
  auto retry = h.add_dyn_if_novel(fact("alice", "likes", "tea", 10));
  ASSERT_TRUE(retry.ok()) << retry.error().message();
  EXPECT_EQ(retry.value(), std::make_pair(first.value().first, false));
  // Without a triple a grain is always novel.
  ombry_core::types::Event e("note");
  e.common.created_at = 5;
  EXPECT_TRUE(h.add_dyn_if_novel(e).value().second);
  EXPECT_EQ(h.stats().value().grains, 3);
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM oplog"), std::vector<std::string>{"3"});
}

TEST(StoreDerived, FactDraftsFromJson) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case refused[] = {
      {"{\"subject\": \"a\"}",
       "VAL-E001: validation error: facts must be a JSON array of "
       "{subject, relation, object, confidence}: "},
      {"not json", "VAL-E001: validation error: facts must be a JSON array of "},
      {"[{\"subject\": \"  \", \"relation\": \"r\", \"object\": \"o\"}]",
       "VAL-E001: validation error: facts[0] needs a non-empty subject, relation, and object"},
      {"[{\"subject\": \"a\", \"relation\": \"r\", \"object\": \"o\"}, 7]",
       "VAL-E001: validation error: facts[1] needs a non-empty subject, relation, and object"},
      {"[{\"subject\": \"a\", \"relation\": 5, \"object\": \"o\"}]",
       "VAL-E001: validation error: facts[0] needs a non-empty subject, relation, and object"},
  };
  for (const Case& c : refused) {
    auto r = FactDraft::from_json_array(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  EXPECT_TRUE(FactDraft::from_json_array("[]").value().empty());
  auto drafts = FactDraft::from_json_array(
      "[{\"subject\": \" a \", \"relation\": \"r\", \"object\": \"o\", \"confidence\": 7},"
      " {\"subject\": \"b\", \"relation\": \"r\", \"object\": \"o\", \"confidence\": -1},"
      " {\"subject\": \"c\", \"relation\": \"r\", \"object\": \"o\", \"confidence\": \"0.1\"},"
      " {\"subject\": \"d\", \"relation\": \"r\", \"object\": \"o\", \"confidence\": 0.25},"
      " {\"subject\": \"e\", \"relation\": \"r\", \"object\": \"o\"}]");
  ASSERT_TRUE(drafts.ok());
  std::vector<std::pair<std::string, double>> got;
  for (const auto& d : drafts.value()) got.emplace_back(d.subject, d.confidence);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"a", 1.0}, {"b", 0.0}, {"c", 0.8}, {"d", 0.25}, {"e", 0.8}}));
}

TEST(StoreDerived, AttachFactsAndCapture) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash source = h.add(fact("doc", "is", "note", 1)).value();
  AttachFactsOptions o;
  o.verification_status = "unverified";
  o.extractor_model = "small-model";
  auto facts = h.attach_facts("team", source, {FactDraft{"a", "r", "o", 0.4}}, o);
  ASSERT_TRUE(facts.ok()) << facts.error().message();
  auto g = h.get(facts.value()[0]).value();
  EXPECT_EQ(g.get_str("namespace"), "team");
  EXPECT_EQ(g.get_str("derived_from"), source.to_hex());
  EXPECT_EQ(g.get_str("source_type"), "derived");
  EXPECT_EQ(g.get_str("verification_status"), "unverified");
  EXPECT_EQ(g.get_f64("confidence"), 0.4);
  EXPECT_EQ(g.find("context")->at("extractor_model"), "small-model");

  CaptureOptions c;
  c.role = "User";  // not in the table: no role
  c.run_id = "";
  c.observer = "ear";
  c.session_id = "s9";
  auto ev = h.get(h.capture("team", "hi", c).value()).value();
  EXPECT_FALSE(ev.find("role"));
  EXPECT_FALSE(ev.find("run_id"));
  EXPECT_EQ(ev.get_str("session_id"), "s9");
  EXPECT_EQ(ev.find("context")->at("observer"), "ear");
  c.role = "assistant";
  c.run_id = "r1";
  auto ev2 = h.get(h.capture("team", "hello", c).value()).value();
  EXPECT_EQ(ev2.get_str("role"), "assistant");
  EXPECT_EQ(ev2.get_str("run_id"), "r1");
  c.run_id = std::string("bad\nrun");
  EXPECT_EQ(h.capture("team", "x", c).error().kind(), ErrorKind::Validation);
}

TEST(StoreDerived, LogOpStatsAndRelationLists) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  EXPECT_EQ(h.stats().value(), StoreStats{});
  const Hash a = h.add(fact("alice", "likes", "tea", 10)).value();
  ASSERT_TRUE(h.supersede(a, fact("alice", "likes", "coffee", 20)).ok());
  ASSERT_TRUE(h.capture("shared", "hi", CaptureOptions{{}, "s1", {}, {}}).ok());
  ASSERT_TRUE(h.log_op(a, 777).ok());
  ASSERT_TRUE(h.log_op(Hash(), 778).ok());
  EXPECT_EQ(dump(h.db(), "SELECT op_seq, hlc, op, ns FROM oplog WHERE op_seq > 4"),
            (std::vector<std::string>{"5|777|2|1", "6|778|2|NULL"}));
  const StoreStats s = h.stats().value();
  EXPECT_EQ(s.grains, 3);
  EXPECT_EQ(s.current, 2);
  EXPECT_EQ(s.triples, 2);
  EXPECT_EQ(s.ops, 6);
  EXPECT_EQ(s.events_indexed, 1);
  EXPECT_EQ(s.terms, std::stoll(dump(h.db(), "SELECT count(*) FROM terms")[0]));

  EXPECT_TRUE(parse_relations("").empty());
  EXPECT_EQ(parse_relations(" knows , part_of,, knows ,\treports_to "),
            (std::vector<std::string>{"knows", "part_of", "knows", "reports_to"}));
}

}  // namespace
}  // namespace ombry_store
