// A file made by SQL, then changed by transactions of the multi-version
// store and checkpointed into its B-trees: our engine and the stock library
// both find it sound and read the same committed rows through the table and
// its index.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/core/mvcc/checkpoint/tests/checkpoint_fixture.h"
#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

namespace mv = qorda_core::mvcc;
namespace ct = qorda_core::mvcc::checkpoint_testing;

std::vector<std::string> expected_rows(const ct::Table& t) {
  std::vector<std::string> out;
  for (const auto& [rowid, r] : t) {
    out.push_back(std::to_string(rowid) + " | " + std::to_string(r.a) + " | '" + r.b + "'");
  }
  return out;
}

TEST(MvccCheckpointFile, ChangesCheckpointedIntoASqlFileReadTheSameOnBothEngines) {
  const std::string path = fresh_dir("mvcc_checkpoint_file") + "/m.db";
  std::int64_t table_root = 0, index_root = 0;
  ct::Table committed;
  {
    auto ours = make_our_engine(path);
    ASSERT_FALSE(ours->run("PRAGMA journal_mode = WAL", {}).error);
    ASSERT_FALSE(ours->run("CREATE TABLE t(a INTEGER, b TEXT)", {}).error);
    ASSERT_FALSE(ours->run("CREATE INDEX t_a ON t(a)", {}).error);
    for (int i = 1; i <= 50; ++i) {
      const std::string b = "seed" + std::to_string(i);
      ASSERT_FALSE(ours->run("INSERT INTO t(rowid, a, b) VALUES (" + std::to_string(i) + ", " +
                                 std::to_string(i % 7) + ", '" + b + "')",
                             {})
                       .error);
      committed[i] = ct::Row2{i % 7, b};
    }
    const auto roots = rows_of(*ours, "SELECT rootpage FROM sqlite_schema ORDER BY name");
    ASSERT_EQ(roots.size(), 2u);
    table_root = std::stoll(roots[0]);
    index_root = std::stoll(roots[1]);
    ASSERT_FALSE(ours->run("PRAGMA wal_checkpoint(TRUNCATE)", {}).error);
  }
  {
    ct::Db d(path);
    auto store = std::make_shared<mv::MvStore>();
    const std::int64_t roots[] = {table_root, index_root};
    store->bootstrap_map_root_pages(roots);
    auto info = ct::index_info();
    mv::CheckpointOptions opts;
    opts.resolve = [&](mv::MVTableId id) -> std::optional<mv::CheckpointTarget> {
      if (id == -table_root) return mv::CheckpointTarget{table_root, nullptr};
      if (id == -index_root) return mv::CheckpointTarget{index_root, info};
      return std::nullopt;
    };
    std::mt19937_64 rng(3);
    for (int round = 0; round < 3; ++round) {
      for (int t = 0; t < 3; ++t) {
        ASSERT_TRUE(d.pager->begin_read_tx().ok());
        const auto tx = store->begin_tx().value();
        ct::Writer w{
            d,
            mv::MvccLazyCursor::create(store, tx, -table_root, nullptr,
                                       ct::bt::BTreeCursor::create(d.port, table_root).value())
                .value(),
            mv::MvccLazyCursor::create(
                store, tx, -index_root, info,
                ct::bt::BTreeCursor::create_index(d.port, index_root, info).value())
                .value()};
        ct::Table mine = committed;
        for (int op = 0; op < 40; ++op) {
          const std::int64_t rowid = static_cast<std::int64_t>(rng() % 120) + 1;
          auto it = mine.find(rowid);
          if (it != mine.end() && rng() % 3 == 0) {
            w.erase(rowid, it->second);
            mine.erase(it);
          } else {
            const ct::Row2 row{static_cast<std::int64_t>(rng() % 9),
                               "r" + std::to_string(round) + "_" + std::to_string(op)};
            w.put(rowid, row, it == mine.end() ? std::nullopt : std::optional(it->second));
            mine[rowid] = row;
          }
        }
        w.table.reset();
        w.index.reset();
        d.pager->end_read_tx();
        ASSERT_TRUE(ct::commit(*store, tx).ok());
        committed = mine;
      }
      mv::CheckpointStateMachine m(d.pager, d.port, d.conn, store, opts);
      auto r = qorda_core::io::block(*d.io, [&] { return m.step(); });
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
  }
  qorda_core::mvcc::epoch::flush();
  const std::vector<std::string> ok = {"'ok'"};
  const std::string rows_sql = "SELECT rowid, a, b FROM t ORDER BY rowid";
  const std::string index_sql =
      "SELECT a, rowid FROM t INDEXED BY t_a WHERE a >= 0 ORDER BY a, rowid";
  std::vector<std::string> by_index;
  {
    auto ours = make_our_engine(path);
    EXPECT_EQ(rows_of(*ours, "PRAGMA integrity_check"), ok);
    EXPECT_EQ(rows_of(*ours, rows_sql), expected_rows(committed));
    by_index = rows_of(*ours, index_sql);
    EXPECT_EQ(by_index.size(), committed.size());
  }
  auto stock = make_sqlite_engine(path);
  EXPECT_EQ(rows_of(*stock, "PRAGMA integrity_check"), ok);
  EXPECT_EQ(rows_of(*stock, rows_sql), expected_rows(committed));
  EXPECT_EQ(rows_of(*stock, index_sql), by_index);
}

}  // namespace
}  // namespace qorda_sdk::testing
