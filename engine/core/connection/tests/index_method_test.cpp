// CREATE INDEX ... USING a method: the experimental switch and the
// statement's refusals in their order, and the backing-B-tree method, whose
// index is an ordinary B-tree filled at creation that the table's row
// writes leave alone, kept across a reopen and dropped with its table.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/connection/tests/connection_test_support.h"
#include "engine/core/io/io.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"

namespace qorda_core {
namespace {

using lib_test::ScratchDir;

lib_test::Session index_method_open(const std::string& path, bool index_method) {
  DatabaseFeatures f;
  f.index_method = index_method;
  return lib_test::Session::open_with(path, f);
}

// The entries of the index B-tree at `root`, each as "a,rowid", in key
// order, read straight from the file.
std::string index_method_entries(Connection& conn, std::int64_t root, std::size_t key_columns) {
  auto pager = conn.pager();
  if (!pager->begin_read_tx().ok()) return "no read transaction";
  auto info = std::make_shared<types::IndexInfo>();
  for (std::size_t i = 0; i < key_columns + 1; ++i) info->key_info.push_back(types::KeyInfo{});
  info->has_rowid = true;
  info->num_cols = info->key_info.size();
  auto port = std::make_shared<storage::btree::PagerAdapter>(pager);
  auto cursor = storage::btree::BTreeCursor::create_index(port, root, info);
  std::string out;
  if (!cursor.ok()) {
    out = cursor.error().to_string();
  } else {
    io::IO& io = pager->io();
    auto& c = *cursor.value();
    auto moved = io::block(io, [&] { return c.rewind(); });
    while (moved.ok() && c.has_record()) {
      auto rec = io::block(io, [&] { return c.record(); });
      if (!rec.ok() || !rec.value()) break;
      auto values = rec.value()->get_values();
      if (!values.ok()) break;
      if (!out.empty()) out += ";";
      for (std::size_t i = 0; i < values.value().size(); ++i) {
        out += (i ? "," : "") + values.value()[i].display();
      }
      moved = io::block(io, [&] { return c.next(); });
    }
  }
  pager->end_read_tx();
  return out;
}

TEST(IndexMethodDdl, TheSwitchAndTheRefusalsInTheirOrder) {
  ScratchDir dir("index_method_ddl");
  struct Case {
    bool switched_on;
    const char* sql;
    const char* error;
  } const cases[] = {
      {false, "CREATE INDEX i ON t USING backing_btree (a)",
       "Parse error: index method is an experimental feature. Enable with "
       "--experimental-index-method flag"},
      // Off, a WITH list alone meets the switch first.
      {false, "CREATE INDEX i ON t(a) WITH (k = 1)",
       "Parse error: index method is an experimental feature. Enable with "
       "--experimental-index-method flag"},
      {true, "CREATE INDEX i ON t(a) WITH (k = 1)",
       "Parse error: Error: additional parameters are allowed only for custom module indices: "
       "'i' is not custom module index"},
      {true, "CREATE INDEX i ON t USING nosuch (a)",
       "Parse error: Error: unknown module name 'nosuch'"},
      // Method names match exactly.
      {true, "CREATE INDEX i ON t USING BACKING_BTREE (a)",
       "Parse error: Error: unknown module name 'BACKING_BTREE'"},
      {true, "CREATE INDEX i ON t USING backing_btree (a) WITH (k = CURRENT_TIME)",
       "Parse error: parameters must be constant literals"},
      {true, "CREATE INDEX i ON missing USING backing_btree (a)",
       "Parse error: Error: table 'missing' does not exist."},
  };
  for (bool on : {false, true}) {
    auto s = index_method_open(dir.file(on ? "on.db" : "off.db"), on);
    ASSERT_TRUE(s.conn);
    ASSERT_EQ(s.run("CREATE TABLE t(a, b)"), "");
    for (const auto& c : cases) {
      if (c.switched_on != on) continue;
      EXPECT_EQ(s.run(c.sql), c.error) << c.sql;
    }
    // Nothing of the refused statements reached the schema.
    EXPECT_EQ(s.rows("SELECT count(*) FROM sqlite_schema WHERE type = 'index'"), "0");
    s.close();
  }
}

TEST(BackingBtree, FilledAtCreationThenLeftAloneByRowWrites) {
  ScratchDir dir("index_method_backing");
  const std::string path = dir.file("main.db");
  std::int64_t root = 0;
  {
    auto s = index_method_open(path, true);
    ASSERT_TRUE(s.conn);
    ASSERT_EQ(s.run("CREATE TABLE t(a, b); INSERT INTO t VALUES (30, 'x'), (10, 'y'), (20, 'z')"),
              "");
    // Parameters are accepted and ignored.
    ASSERT_EQ(s.run("CREATE INDEX i ON t USING backing_btree (a) WITH (k = 1, name = 'v')"), "");
    EXPECT_EQ(s.rows("SELECT sql FROM sqlite_schema WHERE name = 'i'"),
              "CREATE INDEX i ON t USING backing_btree (a) WITH (k = 1, name = 'v')");
    root = std::stoll(s.rows("SELECT rootpage FROM sqlite_schema WHERE name = 'i'"));
    ASSERT_GT(root, 1);
    // One entry per row, as a plain index on t(a) would hold.
    EXPECT_EQ(index_method_entries(*s.conn, root, 1), "10,2;20,3;30,1");

    ASSERT_EQ(s.run("INSERT INTO t VALUES (5, 'w'); DELETE FROM t WHERE a = 30; "
                    "UPDATE t SET a = 25 WHERE a = 20"),
              "");
    EXPECT_EQ(index_method_entries(*s.conn, root, 1), "10,2;20,3;30,1");
    // Queries read the table, never the unmaintained index.
    EXPECT_EQ(s.rows("SELECT a FROM t WHERE a = 25"), "25");
    EXPECT_EQ(s.rows("SELECT a FROM t WHERE a >= 10 ORDER BY a"), "10;25");
    EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
    s.close();
  }
  {
    // Reopened, the schema binds the method again: the index is there.
    auto s = index_method_open(path, true);
    ASSERT_TRUE(s.conn);
    EXPECT_EQ(s.run("CREATE INDEX i ON t USING backing_btree (a)"),
              "Parse error: Error: index with name 'i' already exists.");
    EXPECT_EQ(index_method_entries(*s.conn, root, 1), "10,2;20,3;30,1");
    // REINDEX builds it anew from the rows as they are now.
    ASSERT_EQ(s.run("REINDEX i"), "");
    EXPECT_EQ(index_method_entries(*s.conn, root, 1), "5,4;10,2;25,3");
    // DROP INDEX gives a backing index's pages back like any index's.
    ASSERT_EQ(s.run("CREATE INDEX j ON t USING backing_btree (b); DROP INDEX j"), "");
    EXPECT_EQ(s.rows("SELECT name FROM sqlite_schema WHERE type = 'index'"), "i");
    EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
    ASSERT_EQ(s.run("DROP TABLE t"), "");
    EXPECT_EQ(s.rows("SELECT count(*) FROM sqlite_schema"), "0");
    EXPECT_EQ(s.rows("PRAGMA integrity_check"), "ok");
    s.close();
  }
}

}  // namespace
}  // namespace qorda_core
