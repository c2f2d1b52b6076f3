// The write path: rows of a batch, its operation-log and clock values, the
// skips, the read-only and clock refusals, and supersession.
#include "core/types/observation.h"
#include "store/clock.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::dump;
using testing::fact;
using testing::LoopNow;
using testing::open_ok;
using testing::StoreDir;

std::string hex(const Hash& h) { return "x'" + h.to_hex() + "'"; }

TEST(StoreWrite, TwoFactBatchTakesConsecutiveNumbersAndClockValues) {
  StoreDir dir;
  LoopNow now("1000");
  Ombry h = open_ok(dir.file("m.db"));
  const auto a = fact("alice", "likes", "tea");
  const auto b = fact("bob", "knows", "alice");
  auto hashes = h.add_batch_inner({&a, &b});
  ASSERT_TRUE(hashes.ok()) << hashes.error().message();
  ASSERT_EQ(hashes.value().size(), 2u);
  const std::string ha = hex(hashes.value()[0]);
  const std::string hb = hex(hashes.value()[1]);
  // Terms: shared 1; alice, likes, tea 2-4; bob 5, knows 6.
  EXPECT_EQ(dump(h.db(), "SELECT op_seq, hlc, op, hash, ns FROM oplog ORDER BY op_seq"),
            (std::vector<std::string>{"1|65536000|1|" + ha + "|1", "2|65536001|1|" + hb + "|1"}));
  EXPECT_EQ(
      dump(h.db(), "SELECT seq, hash, ns, gtype, created_at, s, p, o, svf, svt, text FROM grains"),
      (std::vector<std::string>{
          "1|" + ha + "|1|0|1700000000000|2|3|4|1700000000000|NULL|alice likes tea",
          "2|" + hb + "|1|0|1700000000000|5|6|2|1700000000000|NULL|bob knows alice"}));
  EXPECT_EQ(
      dump(h.db(), "SELECT id, term FROM terms ORDER BY id"),
      (std::vector<std::string>{"1|shared", "2|alice", "3|likes", "4|tea", "5|bob", "6|knows"}));
  EXPECT_EQ(dump(h.db(), "SELECT ns, n FROM ns_reg"), std::vector<std::string>{"1|2"});
  // "knows" is an entity relation: its triple also gets an object-first row.
  EXPECT_EQ(dump(h.db(), "SELECT ns, s, p, o, seq, cur FROM triples ORDER BY seq"),
            (std::vector<std::string>{"1|2|3|4|1|1", "1|5|6|2|2|1"}));
  EXPECT_EQ(dump(h.db(), "SELECT ns, o, s, p, seq, cur FROM osp"),
            std::vector<std::string>{"1|2|5|6|2|1"});
  EXPECT_EQ(dump(h.db(), "SELECT ns, s, p, o, seq FROM entity_latest ORDER BY seq"),
            (std::vector<std::string>{"1|2|3|4|1", "1|5|6|2|2"}));
  EXPECT_EQ(dump(h.db(), "SELECT seq, len FROM fts_doc"), (std::vector<std::string>{"1|3", "2|3"}));
  EXPECT_EQ(h.next_seq(), 3);
  EXPECT_EQ(h.next_op_seq(), 3);
  EXPECT_EQ(h.last_hlc(), 65536001);
  EXPECT_EQ(h.text_doc_count(), 2);
  EXPECT_EQ(h.text_len_total(), 6);
}

TEST(StoreWrite, RepeatsAndStoredGrainsAreSkippedButAnswered) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const auto a = fact("alice", "likes", "tea");
  auto twice = h.add_batch_inner({&a, &a});
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice.value()[0], twice.value()[1]);
  auto again = h.add(a);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), twice.value()[0]);
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM grains"), std::vector<std::string>{"1"});
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM oplog"), std::vector<std::string>{"1"});
  EXPECT_EQ(h.next_seq(), 2);
  auto empty = h.add_batch_inner({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(StoreWrite, SubjectOnlyGrainAndTextIndexOff) {
  StoreDir dir;
  OmbryOptions off;
  off.index_text = false;
  off.entity_relations = {};
  Ombry h = open_ok(dir.file("m.db"), off);
  ombry_core::types::Observation obs("sensor-1", "device");
  obs.subject = "alice";
  obs.common.created_at = 5;
  ASSERT_TRUE(h.add(obs).ok());
  ASSERT_TRUE(h.add(fact("cpu", "mg:harness", "box")).ok());
  EXPECT_EQ(dump(h.db(), "SELECT seq, s, p, o, text FROM grains ORDER BY seq"),
            (std::vector<std::string>{"1|NULL|NULL|NULL|NULL", "2|3|4|5|NULL"}));
  EXPECT_EQ(dump(h.db(), "SELECT ns, s, p, o, seq FROM triples ORDER BY seq"),
            (std::vector<std::string>{"1|2|NULL|NULL|1", "1|3|4|5|2"}));
  // mg:harness is an entity relation whatever the set holds.
  EXPECT_EQ(dump(h.db(), "SELECT seq FROM osp"), std::vector<std::string>{"2"});
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM fts_post"), std::vector<std::string>{"0"});
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM fts_doc"), std::vector<std::string>{"0"});
}

TEST(StoreWrite, ReservedNamespaceAndBadClockVariableWriteNothing) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  auto attest = h.add(fact("a", "b", "c").with_namespace("agent:attest"));
  ASSERT_FALSE(attest.ok());
  EXPECT_EQ(attest.error().message(),
            "VAL-E001: validation error: namespace \"agent:attest\" is reserved for attestations "
            "the store writes itself — use set_signing_key / attest, not add");
  {
    LoopNow bad(" 12x ");
    auto r = h.add(fact("a", "b", "c"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "VAL-E001: validation error: OMBRY_LOOP_NOW_MS is set but not epoch milliseconds: "
              "\" 12x \"");
  }
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM grains"), std::vector<std::string>{"0"});
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM oplog"), std::vector<std::string>{"0"});
}

TEST(StoreWrite, FailedBatchLeavesNoTermsAndNoStaleCache) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const auto ok = fact("alice", "likes", "tea");
  const auto refused = fact("x", "y", "z").with_namespace("agent:attest");
  ASSERT_FALSE(h.add_batch_inner({&ok, &refused}).ok());
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM terms"), std::vector<std::string>{"0"});
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM fts_vocab"), std::vector<std::string>{"0"});
  // The next write interns its terms again: every index row names a term
  // that exists.
  ASSERT_TRUE(h.add(ok).ok());
  EXPECT_EQ(dump(h.db(),
                 "SELECT ts.term, tp.term, tn.term FROM triples t JOIN terms ts ON ts.id = t.s "
                 "JOIN terms tp ON tp.id = t.p JOIN terms tn ON tn.id = t.ns"),
            std::vector<std::string>{"alice|likes|shared"});
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM fts_post p JOIN fts_vocab v ON v.id = p.term"),
            std::vector<std::string>{"3"});
}

TEST(StoreClock, ValuesAreCheckedNotWrapped) {
  struct Case {
    std::int64_t now, last, count;
    std::optional<std::int64_t> base;
  };
  const std::int64_t max = INT64_MAX;
  const Case cases[] = {
      {1000, 0, 1, 65536000},
      {1000, 65536005, 3, 65536006},  // a clock that stands still still moves on
      {-5, 0, 1, 1},
      {max / 65536 + 1, 0, 1, std::nullopt},  // no 48-bit millisecond field for it
      {0, max, 1, std::nullopt},              // last + 1 overflows
      {0, max - 2, 3, std::nullopt},          // the block's end overflows
      {0, max - 2, 2, max - 1},
  };
  for (const Case& c : cases) {
    auto r = next_hlc(c.now, c.last, c.count);
    if (c.base) {
      ASSERT_TRUE(r.ok()) << c.now << " " << c.last;
      EXPECT_EQ(r.value(), *c.base);
    } else {
      ASSERT_FALSE(r.ok()) << c.now << " " << c.last;
      EXPECT_EQ(r.error().code(), "STO-E001");
    }
  }
  LoopNow signed_now(" -42 ");
  EXPECT_EQ(now_ms().value(), -42);
}

TEST(StoreWrite, ExhaustedClockIsAStorageErrorAndWritesNothing) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  LoopNow far("140737488355328");  // 2^47 ms: times 65536 does not fit
  auto r = h.add(fact("a", "b", "c"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "STO-E001: storage error: hybrid logical clock exhausted: no room for more values");
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM grains"), std::vector<std::string>{"0"});
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM oplog"), std::vector<std::string>{"0"});
  EXPECT_EQ(h.next_seq(), 1);
  EXPECT_EQ(h.next_op_seq(), 1);
  EXPECT_EQ(h.last_hlc(), 0);
}

TEST(StoreWrite, SupersedeMovesHeadAndLogsOpTwoRightAfter) {
  StoreDir dir;
  LoopNow now("1000");
  Ombry h = open_ok(dir.file("m.db"));
  const Hash old_hash = h.add(fact("alice", "likes", "tea", 10)).value();
  auto r = h.supersede(old_hash, fact("alice", "likes", "coffee", 20));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Hash new_hash = r.value();
  EXPECT_EQ(dump(h.db(), "SELECT op_seq, hlc, op, hash, ns FROM oplog ORDER BY op_seq"),
            (std::vector<std::string>{"1|65536000|1|" + hex(old_hash) + "|1",
                                      "2|65536001|1|" + hex(new_hash) + "|1",
                                      "3|65536002|2|" + hex(new_hash) + "|1"}));
  EXPECT_EQ(dump(h.db(), "SELECT seq, svt, superseded_by, supersedes FROM grains ORDER BY seq"),
            (std::vector<std::string>{"1|1000|" + hex(new_hash) + "|NULL",
                                      "2|NULL|NULL|" + hex(old_hash)}));
  EXPECT_EQ(dump(h.db(), "SELECT seq, cur FROM triples ORDER BY seq"),
            (std::vector<std::string>{"1|0", "2|1"}));
  EXPECT_EQ(dump(h.db(), "SELECT seq, hash FROM heads"),
            std::vector<std::string>{"2|" + hex(new_hash)});
  EXPECT_EQ(dump(h.db(), "SELECT seq, hash FROM entity_latest"),
            std::vector<std::string>{"2|" + hex(new_hash)});
  EXPECT_EQ(dump(h.db(), "SELECT seq, parent FROM prov_idx"),
            std::vector<std::string>{"2|" + hex(old_hash)});
  auto successor = h.get(new_hash);
  ASSERT_TRUE(successor.ok());
  EXPECT_EQ(successor.value().get_str("derived_from"), old_hash.to_hex());
  EXPECT_EQ(h.current_head(old_hash).value(), new_hash);

  auto second = h.supersede(old_hash, fact("alice", "likes", "water", 30));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "MEM-E002: already superseded: " + old_hash.to_hex());
  auto missing = h.supersede(Hash(), fact("x", "y", "z"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "MEM-E001: grain not found: " + Hash().to_hex());
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM grains"), std::vector<std::string>{"2"});
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM oplog"), std::vector<std::string>{"3"});
}

TEST(StoreWrite, SupersedeWithAnotherKeyReturnsTheOldKeyToItsOtherHead) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash a = h.add(fact("alice", "likes", "tea", 10)).value();
  ASSERT_TRUE(h.supersede(a, fact("alice", "hates", "tea", 20)).ok());
  EXPECT_EQ(h.latest("shared", "alice", "likes").value(), std::nullopt);
  EXPECT_TRUE(h.heads("shared", "alice", "likes").value().empty());
  auto hated = h.latest("shared", "alice", "hates");
  ASSERT_TRUE(hated.ok() && hated.value());
  EXPECT_EQ(hated.value()->get_str("relation"), "hates");
}

}  // namespace
}  // namespace ombry_store
