// A connection's own collations: registered by name (ASCII case folded),
// used by COLLATE in comparisons, ORDER BY (in memory and across spilled
// runs) and min/max, replaced and removed with their destroy callbacks run
// once, and refused once removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/io/memory.h"

#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/statement.h"

namespace qorda_core {
namespace {

// Compares texts backwards (reverse byte order) and counts calls.
struct Reverse {
  int calls = 0;
  int destroyed = 0;
  static std::int32_t compare(void* ctx, const char* a, std::size_t al, const char* b,
                              std::size_t bl) {
    ++static_cast<Reverse*>(ctx)->calls;
    const int c = std::string_view(a, al).compare(std::string_view(b, bl));
    return c < 0 ? 1 : (c > 0 ? -1 : 0);
  }
  static void destroy(void* ctx) { ++static_cast<Reverse*>(ctx)->destroyed; }
};

// Answers at random: no order at all.
std::int32_t chaos(void* ctx, const char*, std::size_t, const char*, std::size_t) {
  auto* state = static_cast<std::uint64_t*>(ctx);
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<std::int32_t>((*state >> 33) % 3) - 1;
}

class OwnCollation : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Database::open_file(std::make_shared<io::MemoryIO>(), ":memory:").value();
    conn_ = db_->connect().value();
    ASSERT_TRUE(conn_->execute("CREATE TABLE t(a)").ok());
    ASSERT_TRUE(
        conn_->execute("INSERT INTO t VALUES ('b'), ('d'), (7), ('a'), ('c'), (NULL)").ok());
  }
  // Every row of a query, values in their display form joined by ",".
  std::vector<std::string> rows(const std::string& sql) {
    auto s = conn_->prepare(sql);
    EXPECT_TRUE(s.ok()) << sql << ": " << s.error().to_string();
    if (!s.ok()) return {"error: " + s.error().to_string()};
    auto all = s.value()->run_collect_rows();
    if (!all.ok()) return {"error: " + all.error().to_string()};
    std::vector<std::string> out;
    for (const auto& r : all.value()) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) line += (i ? "," : "") + r[i].display();
      out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<Database> db_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(OwnCollation, OrdersComparesAndPicksThroughTheCallback) {
  Reverse rev;
  conn_->register_external_collation("MyColl", &rev, &Reverse::compare, &Reverse::destroy);
  using V = std::vector<std::string>;
  // NULL first, the integer before every text, texts backwards.
  EXPECT_EQ(rows("SELECT a FROM t ORDER BY a COLLATE mycoll"), (V{"", "7", "d", "c", "b", "a"}));
  EXPECT_EQ(rows("SELECT a FROM t ORDER BY a COLLATE MYCOLL DESC"),
            (V{"a", "b", "c", "d", "7", ""}));
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE a > 'b' COLLATE mycoll"), (V{"1"}));
  EXPECT_EQ(rows("SELECT max(a COLLATE mycoll), min(a COLLATE mycoll) FROM t"), (V{"a,7"}));
  EXPECT_GT(rev.calls, 0);

  const int before = rev.calls;
  EXPECT_EQ(rows("SELECT 7 < 'x' COLLATE mycoll, 'x' > 7 COLLATE mycoll"), (V{"1,1"}));
  // The integer met texts only through the value order.
  EXPECT_EQ(rev.calls, before);
  EXPECT_EQ(rev.destroyed, 0);
}

TEST_F(OwnCollation, ASpilledSortMergesRunsThroughTheCallback) {
  Reverse rev;
  conn_->register_external_collation("rev", &rev, &Reverse::compare);
  ASSERT_TRUE(conn_->execute("CREATE TABLE big(s)").ok());
  ASSERT_TRUE(conn_->execute("BEGIN").ok());
  // About 3 MB of keys, past the sorter's 2 MB budget.
  auto ins = conn_->prepare("INSERT INTO big VALUES (printf('%08d', ?1) || ?2)");
  ASSERT_TRUE(ins.ok()) << ins.error().to_string();
  const std::string pad(200, 'x');
  for (int i = 0; i < 15000; ++i) {
    const int k = (i * 7919) % 15000;
    ASSERT_TRUE(ins.value()->bind_at(1, types::Value::integer(k)).ok());
    ASSERT_TRUE(ins.value()->bind_at(2, types::Value::text(pad)).ok());
    ASSERT_TRUE(ins.value()->run_collect_rows().ok());
    ASSERT_TRUE(ins.value()->reset().ok());
  }
  ASSERT_TRUE(conn_->execute("COMMIT").ok());
  auto out = rows("SELECT substr(s, 1, 8) FROM big ORDER BY s COLLATE rev");
  ASSERT_EQ(out.size(), 15000u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char want[16];
    std::snprintf(want, sizeof want, "%08zu", 14999 - i);
    ASSERT_EQ(out[i], want) << "row " << i;
  }
}

TEST_F(OwnCollation, AComparisonWithoutAnOrderStillReturnsEveryRowOnce) {
  std::uint64_t seed = 42;
  conn_->register_external_collation("chaos", &seed, &chaos);
  ASSERT_TRUE(conn_->execute("CREATE TABLE many(s)").ok());
  ASSERT_TRUE(conn_->execute("BEGIN").ok());
  auto ins = conn_->prepare("INSERT INTO many VALUES (printf('%06d', ?1))");
  ASSERT_TRUE(ins.ok());
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(ins.value()->bind_at(1, types::Value::integer(i)).ok());
    ASSERT_TRUE(ins.value()->run_collect_rows().ok());
    ASSERT_TRUE(ins.value()->reset().ok());
  }
  ASSERT_TRUE(conn_->execute("COMMIT").ok());
  auto out = rows("SELECT s FROM many ORDER BY s COLLATE chaos");
  ASSERT_EQ(out.size(), 3000u);
  std::sort(out.begin(), out.end());
  for (int i = 0; i < 3000; ++i) {
    char want[16];
    std::snprintf(want, sizeof want, "%06d", i);
    ASSERT_EQ(out[static_cast<std::size_t>(i)], want);
  }
}

TEST_F(OwnCollation, ReplacingAndRemovingRunDestroyOnceAndBumpTheGeneration) {
  Reverse first, second;
  const auto g0 = conn_->schema_generation();
  conn_->register_external_collation("twice", &first, &Reverse::compare, &Reverse::destroy);
  EXPECT_GT(conn_->schema_generation(), g0);
  conn_->register_external_collation("TWICE", &second, &Reverse::compare, &Reverse::destroy);
  EXPECT_EQ(first.destroyed, 1);
  EXPECT_EQ(second.destroyed, 0);
  EXPECT_EQ(rows("SELECT a FROM t WHERE typeof(a) = 'text' ORDER BY a COLLATE twice LIMIT 1"),
            std::vector<std::string>{"d"});
  EXPECT_EQ(first.calls, 0);
  EXPECT_GT(second.calls, 0);

  const auto g1 = conn_->schema_generation();
  conn_->unregister_external_collation("never_registered_anywhere");
  EXPECT_EQ(conn_->schema_generation(), g1);

  conn_->unregister_external_collation("Twice");
  EXPECT_EQ(second.destroyed, 1);
  EXPECT_GT(conn_->schema_generation(), g1);
  const auto id = types::CustomCollationNames::global().find("twice");
  ASSERT_TRUE(id);
  auto gone = conn_->get_external_collation(types::CollationSeq::custom(*id));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), "Parse error: no such collation sequence: twice");
  EXPECT_EQ(rows("SELECT a FROM t ORDER BY a COLLATE twice"),
            std::vector<std::string>{"error: Parse error: no such collation sequence: twice"});
  conn_.reset();
  EXPECT_EQ(first.destroyed, 1);
  EXPECT_EQ(second.destroyed, 1);
}

TEST_F(OwnCollation, DestroyRunsWhenTheConnectionGoes) {
  Reverse rev;
  conn_->register_external_collation("goes", &rev, &Reverse::compare, &Reverse::destroy);
  EXPECT_EQ(rows("SELECT a FROM t WHERE a = 'a' COLLATE goes"), std::vector<std::string>{"a"});
  ASSERT_TRUE(conn_->close().ok());
  conn_.reset();
  EXPECT_EQ(rev.destroyed, 1);
}

}  // namespace
}  // namespace qorda_core
