// Supersession reads (map, chain, parents), superseding across kinds, the
// latest row after a supersession that leaves a damaged head, open forks and
// the term reverse map.
#include "core/types/event.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::dump;
using testing::fact;
using testing::open_ok;
using testing::StoreDir;

std::string hex_of(const Hash& h) { return h.to_hex(); }

TEST(StoreSupersession, MapChainAndTheBoundedWalk) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash a = h.add(fact("alice", "likes", "tea", 10)).value();
  const Hash other = h.add(fact("bob", "likes", "tea", 10)).value();
  const Hash b = h.supersede(a, fact("alice", "likes", "coffee", 20)).value();
  const Hash c = h.supersede(b, fact("alice", "likes", "water", 30)).value();

  EXPECT_TRUE(h.supersession_map({}).value().empty());
  EXPECT_TRUE(h.supersession_map({other, c, Hash()}).value().empty());
  const auto m = h.supersession_map({a, other, b, c}).value();
  EXPECT_EQ(m, (std::unordered_map<Hash, Hash>{{a, b}, {b, c}}));

  EXPECT_EQ(h.supersession_chain(other).value(), std::vector<Hash>{other});
  EXPECT_EQ(h.supersession_chain(c).value(), (std::vector<Hash>{c, b, a}));
  // Unknown hashes are a chain of one.
  EXPECT_EQ(h.supersession_chain(Hash()).value(), std::vector<Hash>{Hash()});

  // 63 predecessors give 64 hashes; one more link is the bounded walk.
  Hash head = c;
  for (int i = 0; i < 61; ++i) {
    head = h.supersede(head, fact("alice", "likes", "v" + std::to_string(i), 40 + i)).value();
  }
  auto chain = h.supersession_chain(head);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  EXPECT_EQ(chain.value().size(), 64u);
  EXPECT_EQ(chain.value().back(), a);
  const Hash past = h.supersede(head, fact("alice", "likes", "last", 200)).value();
  auto long_chain = h.supersession_chain(past);
  ASSERT_FALSE(long_chain.ok());
  EXPECT_EQ(long_chain.error().message(),
            "STO-E006: supersession chain from " + hex_of(past) +
                " did not terminate within the bounded walk — the supersedes links may be cyclic "
                "or corrupt");

  // A cycle, and a short supersedes blob that ends the walk quietly.
  ASSERT_TRUE(h.db()
                  .execute("UPDATE grains SET supersedes = hash WHERE hash = ?1",
                           {Value::blob({other.bytes().begin(), other.bytes().end()})})
                  .ok());
  EXPECT_EQ(h.supersession_chain(other).error().kind(), ErrorKind::SupersessionUnbounded);
  ASSERT_TRUE(h.db()
                  .execute("UPDATE grains SET supersedes = x'0102' WHERE hash = ?1",
                           {Value::blob({other.bytes().begin(), other.bytes().end()})})
                  .ok());
  EXPECT_EQ(h.supersession_chain(other).value(), std::vector<Hash>{other});
}

TEST(StoreSupersession, ParentsAndTheFlipRowDecoder) {
  const std::string p1(64, 'a');
  const std::string p2(64, 'b');
  ombry_core::types::Fact f("x", "y", "z");
  f.common.created_at = 1;
  f.common.derived_from = p1;
  f.common.context = ombry_core::Json::parse("{\"merge_parents\": [\"" + p2 + "\", \"" + p1 +
                                             "\", 7, \"not-a-hash\", \"" + p2 + "\"]}");
  auto ser = f.serialize_dyn().value();
  auto grain = ombry_core::format::deserialize::deserialize_blob(ser.blob).value();
  EXPECT_EQ(superseded_parents(grain),
            (std::vector<Hash>{Hash::from_hex(p1).value(), Hash::from_hex(p2).value()}));

  ombry_core::types::Fact plain("x", "y", "z");
  plain.common.created_at = 1;
  plain.common.derived_from = "nope";
  auto g2 = ombry_core::format::deserialize::deserialize_blob(plain.serialize_dyn().value().blob);
  EXPECT_TRUE(superseded_parents(g2.value()).empty());

  const Row row({Value::integer(4), Value::text("x"), Value::null(), Value::integer(-2)});
  EXPECT_EQ(supersession_flip_row(row), (std::array<std::int64_t, 6>{4, 0, 0, -2, 0, 0}));
}

TEST(StoreSupersession, AnyKindSupersedesAndTheLogKeepsItsOrder) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  ombry_core::types::Event e("first draft");
  e.common.created_at = 10;
  const Hash old_event = h.add(e).value();
  ombry_core::types::Event e2("second draft");
  e2.common.created_at = 20;
  auto r = h.supersede(old_event, e2);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A grain without subject and relation leaves heads and latest alone.
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM heads"), std::vector<std::string>{"0"});
  EXPECT_EQ(
      dump(h.db(), "SELECT op, hash FROM oplog ORDER BY op_seq"),
      (std::vector<std::string>{"1|x'" + hex_of(old_event) + "'", "1|x'" + hex_of(r.value()) + "'",
                                "2|x'" + hex_of(r.value()) + "'"}));
  EXPECT_EQ(h.get(r.value()).value().get_str("derived_from"), old_event.to_hex());
  // A fact may be superseded by an event, too: the old key loses its head.
  const Hash f = h.add(fact("alice", "likes", "tea", 10)).value();
  ombry_core::types::Event e3("alice now likes nothing");
  e3.common.created_at = 30;
  ASSERT_TRUE(h.supersede(f, e3).ok());
  EXPECT_EQ(h.latest("shared", "alice", "likes").value(), std::nullopt);
}

TEST(StoreSupersession, RemainingHeadWithoutAHashLeavesNoLatestRow) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash a = h.add(fact("alice", "likes", "tea", 10)).value();
  // A second head of the key whose hash cell is an empty blob, as a damaged
  // import could leave it.
  ASSERT_TRUE(h.db()
                  .execute("INSERT INTO heads(ns,s,p,seq,hash,created_at) "
                           "SELECT ns, s, p, 99, x'', 5 FROM heads",
                           {})
                  .ok());
  ASSERT_TRUE(h.db()
                  .execute("INSERT INTO triples(ns,s,p,o,seq,cur) "
                           "SELECT ns, s, p, o, 99, 1 FROM triples WHERE seq = 1",
                           {})
                  .ok());
  ASSERT_TRUE(h.supersede(a, fact("alice", "hates", "tea", 20)).ok());
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM entity_latest WHERE hash = x''"),
            std::vector<std::string>{"0"});
  auto latest = h.latest("shared", "alice", "likes");
  ASSERT_TRUE(latest.ok()) << latest.error().message();
  EXPECT_EQ(latest.value(), std::nullopt);
}

TEST(StoreForks, KeysWithSeveralHeadsNewestFirst) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  EXPECT_TRUE(h.open_forks().value().empty());
  const Hash a = h.add(fact("alice", "likes", "tea", 10)).value();
  const Hash b = h.add(fact("alice", "likes", "coffee", 20)).value();
  const Hash c = h.add(fact("alice", "likes", "water", 20)).value();
  ASSERT_TRUE(h.add(fact("bob", "likes", "tea", 10)).ok());
  EXPECT_TRUE(h.open_forks().value().empty());
  // An import adds heads without removing the current one.
  ASSERT_TRUE(h.db()
                  .execute("INSERT INTO heads(ns,s,p,seq,hash,created_at) "
                           "SELECT ns, s, p, seq, hash, created_at FROM grains WHERE seq IN (1, 2)",
                           {})
                  .ok());
  // A fork whose namespace term is unknown is left out.
  ASSERT_TRUE(h.db()
                  .execute("INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES "
                           "(999, 1, 2, 50, x'00', 1), (999, 1, 2, 51, x'01', 2)",
                           {})
                  .ok());
  auto forks = h.open_forks();
  ASSERT_TRUE(forks.ok()) << forks.error().message();
  ASSERT_EQ(forks.value().size(), 1u);
  const ForkGroup& g = forks.value()[0];
  EXPECT_EQ(g.ns, "shared");
  EXPECT_EQ(g.subject, "alice");
  EXPECT_EQ(g.relation, "likes");
  const Hash first = std::max(b, c);
  const Hash second = std::min(b, c);
  EXPECT_EQ(g.heads, (std::vector<Hash>{first, second, a}));
}

TEST(StoreTerms, TermStrAnswersFromTheReverseMapAndForgetsRolledBackTerms) {
  StoreDir dir;
  std::int64_t alice = 0;
  {
    Ombry h = open_ok(dir.file("m.db"));
    ASSERT_TRUE(h.add(fact("alice", "likes", "tea")).ok());
    alice = h.term_lookup("alice").value().value();
    EXPECT_EQ(h.term_str(alice).value(), "alice");
    EXPECT_EQ(h.term_str(12345).value(), std::nullopt);
    // A batch that fails takes its new terms out of both directions.
    const std::int64_t next = h.next_term_id();
    ombry_core::types::Fact bad("carol", "likes", "tea");
    bad.common.namespace_ = "agent:attest";
    EXPECT_FALSE(h.add(bad).ok());
    EXPECT_EQ(h.term_str(next).value(), std::nullopt);
  }
  Ombry h = open_ok(dir.file("m.db"));
  EXPECT_EQ(h.term_str(alice).value(), "alice");
}

}  // namespace
}  // namespace ombry_store
