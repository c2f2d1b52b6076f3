// Files in the SQLite format, checked against the stock SQLite library as a
// black box: a file whose table and index were filled by our B-tree (with
// its schema rows written into page 1) passes its integrity check and reads
// back the same rows in the same order; a file filled by that library (rows
// spilling to overflow pages, an index, deleted rows) reads back through
// our cursors with the same rows and seeks, and stays sound after our
// cursors change it.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "engine/core/storage/btree/tests/btree_test_util.h"

namespace qorda_core::storage::btree::testing {
namespace {

using types::SeekKey;
using types::SeekOp;
using types::SeekResult;

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      ADD_FAILURE() << "cannot open " << path;
  }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (msg ? msg : "?");
      sqlite3_free(msg);
    }
  }
  // Every row of a query, each column as text (blobs as their bytes).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const void* p = sqlite3_column_blob(st, i);
        row.emplace_back(static_cast<const char*>(p), p ? sqlite3_column_bytes(st, i) : 0);
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
};

std::string temp_path(const char* name) {
  return ::testing::TempDir() + "btree_interop_" + std::to_string(getpid()) + "_" + name;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string text_of(const ValueRef& v) {
  if (v.is_integer()) return std::to_string(*v.as_integer());
  if (v.is_null()) return "";
  auto b = v.bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The table's rows as text through our cursor: rowid, then each column.
std::vector<std::vector<std::string>> our_rows(MemoryPager& pager, BTreeCursor& c) {
  std::vector<std::vector<std::string>> out;
  must(pager, [&] { return c.rewind(); });
  while (c.has_record()) {
    std::vector<std::string> row = {std::to_string(*must(pager, [&] { return c.rowid(); }))};
    const ImmutableRecord* rec = must(pager, [&] { return c.record(); });
    const std::vector<ValueRef> values = rec->get_values().value();
    for (const ValueRef& v : values) row.push_back(text_of(v));
    out.push_back(std::move(row));
    must(pager, [&] { return c.next(); });
  }
  return out;
}

std::string text_column(std::size_t n, std::uint64_t seed) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed * 131 + i * 7) % 26);
  return s;
}

TEST(Interop, OurFileIsSoundForTheStockLibrary) {
  auto pager = MemoryPager::create({.page_size = 4096, .seed = 3, .io_probability = 0.2});
  const std::uint32_t table_root = pager->create_btree(PageType::TableLeaf);
  const std::uint32_t index_root = pager->create_btree(PageType::IndexLeaf);
  auto table = table_cursor(pager, table_root);
  auto info = index_info(1);
  auto index = index_cursor(pager, index_root, info);
  std::mt19937_64 rng(5);
  std::map<std::int64_t, std::string> b_of;
  for (std::int64_t id = 1; id <= 600; ++id) {
    const std::string b = text_column(1 + rng() % 40, id);
    const std::size_t c_len = rng() % 8 == 0 ? 3000 + rng() % 9000 : rng() % 100;
    const std::string c_text = text_column(c_len, id + 7);
    ImmutableRecord row =
        record_of({ValueRef::integer(id * 3), ValueRef::text(b),
                   ValueRef::blob(std::span(reinterpret_cast<const std::uint8_t*>(c_text.data()),
                                            c_text.size()))});
    put_row(*pager, *table, id, row);
    put_index(*pager, *index, record_of({ValueRef::text(b), ValueRef::integer(id)}));
    b_of[id] = b;
  }
  // Deleted rows leave free pages behind.
  for (std::int64_t id = 1; id <= 600; id += 3) {
    ASSERT_TRUE(delete_row(*pager, *table, id));
    ImmutableRecord key = record_of({ValueRef::text(b_of[id]), ValueRef::integer(id)});
    ASSERT_TRUE(seek_index_entry(*pager, *index, key));
    must(*pager, [&] { return index->delete_entry(); });
  }
  ASSERT_FALSE(pager->freelist().empty());
  // The schema rows in page 1 and the schema cookie.
  auto schema = table_cursor(pager, 1);
  const std::string table_sql = "CREATE TABLE t(a INTEGER, b TEXT, c BLOB)";
  const std::string index_sql = "CREATE INDEX ti ON t(b)";
  put_row(*pager, *schema, 1,
          record_of({ValueRef::text("table"), ValueRef::text("t"), ValueRef::text("t"),
                     ValueRef::integer(table_root), ValueRef::text(table_sql)}));
  put_row(*pager, *schema, 2,
          record_of({ValueRef::text("index"), ValueRef::text("ti"), ValueRef::text("t"),
                     ValueRef::integer(index_root), ValueRef::text(index_sql)}));
  auto header = pager->peek(1)->get().as_ptr();
  header[43] = 1;  // schema cookie
  ASSERT_TRUE(check_file(*pager, {{1}, {table_root}, {index_root, info.get()}}).empty());

  const std::string path = temp_path("ours.db");
  write_file(path, pager->file_image());
  Db db(path);
  EXPECT_EQ(db.rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(db.rows("SELECT rowid, a, b, c FROM t ORDER BY rowid"), our_rows(*pager, *table));
  // The index in its own order.
  std::vector<std::vector<std::string>> ours;
  for (const auto& e : scan_index(*pager, *index)) {
    auto v = types::immutable_record::values(e).value();
    ours.push_back({text_of(v[0]), text_of(v[1])});
  }
  EXPECT_EQ(db.rows("SELECT b, rowid FROM t INDEXED BY ti ORDER BY b, rowid"), ours);
  EXPECT_EQ(db.rows("SELECT count(*) FROM t"),
            (std::vector<std::vector<std::string>>{{std::to_string(ours.size())}}));
}

// The root pages named in the schema table, by name, read with our cursor.
std::map<std::string, std::int64_t> roots_of(MemoryPager& pager) {
  std::map<std::string, std::int64_t> roots;
  auto schema = table_cursor(std::shared_ptr<MemoryPager>(&pager, [](MemoryPager*) {}), 1);
  must(pager, [&] { return schema->rewind(); });
  while (schema->has_record()) {
    const ImmutableRecord* rec = must(pager, [&] { return schema->record(); });
    auto v = rec->get_values().value();
    roots[std::string(v[1].text_view())] = *v[3].as_integer();
    must(pager, [&] { return schema->next(); });
  }
  return roots;
}

TEST(Interop, TheStockLibrarysFileReadsBackAndStaysSound) {
  const std::string path = temp_path("theirs.db");
  write_file(path, {});
  {
    Db db(path);
    db.exec("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE;");
    db.exec("CREATE TABLE t(a INTEGER, b TEXT, c BLOB); CREATE INDEX tb ON t(b, a);");
    db.exec("BEGIN");
    for (int i = 1; i <= 800; ++i) {
      const std::string b = text_column(1 + (i * 13) % 60, i);
      const int blob = i % 9 == 0 ? 5000 + (i * 97) % 7000 : (i * 31) % 200;
      db.exec("INSERT INTO t(rowid, a, b, c) VALUES (" + std::to_string(i * 2) + ", " +
              std::to_string(i) + ", '" + b + "', randomblob(" + std::to_string(blob) + "))");
    }
    db.exec("DELETE FROM t WHERE a % 4 = 1");
    db.exec("COMMIT");
  }
  auto pager = MemoryPager::from_file(read_file(path),
                                      {.seed = 1, .io_probability = 0.3, .evict_probability = 0.3})
                   .value();
  ASSERT_EQ(pager->page_size(), 1024u);
  ASSERT_FALSE(pager->freelist().empty());
  auto roots = roots_of(*pager);
  ASSERT_TRUE(roots.count("t") && roots.count("tb"));
  auto table = table_cursor(pager, roots["t"]);
  auto info = index_info(2);
  auto index = index_cursor(pager, roots["tb"], info);
  Db db(path);
  EXPECT_EQ(our_rows(*pager, *table), db.rows("SELECT rowid, a, b, c FROM t ORDER BY rowid"));
  // Rowid seeks: hits and misses.
  for (std::int64_t id = 0; id < 1700; id += 7) {
    const bool ours = must(*pager, [&] { return table->exists(types::Value::integer(id)); });
    const bool theirs = !db.rows("SELECT 1 FROM t WHERE rowid = " + std::to_string(id)).empty();
    EXPECT_EQ(ours, theirs) << id;
  }
  // Index seeks by the first column.
  for (int i = 1; i <= 800; i += 11) {
    const std::string b = text_column(1 + (i * 13) % 60, i);
    ImmutableRecord key = record_of({ValueRef::text(b)});
    auto r = must(*pager, [&] { return index->seek(SeekKey::index_key(key), SeekOp::ge(false)); });
    if (r == SeekResult::TryAdvance) must(*pager, [&] { return index->next(); });
    std::vector<std::vector<std::string>> ours;
    if (index->has_record()) {
      const ImmutableRecord* rec = must(*pager, [&] { return index->record(); });
      auto v = rec->get_values().value();
      ours.push_back({text_of(v[0]), text_of(v[1]), text_of(v[2])});
    }
    EXPECT_EQ(ours, db.rows("SELECT b, a, rowid FROM t INDEXED BY tb WHERE b >= '" + b +
                            "' ORDER BY b, a, rowid LIMIT 1"))
        << b;
  }
  // Our cursors change the file; the stock library still finds it sound.
  for (std::int64_t id = 2; id <= 1600; id += 6) delete_row(*pager, *table, id);
  // Keep the index in step: its entries are (b, a, rowid) of the rows gone.
  auto theirs_after = db.rows("SELECT b, a, rowid FROM t WHERE rowid % 6 = 2");
  for (const auto& row : theirs_after) {
    ImmutableRecord key = record_of({ValueRef::text(row[0]), ValueRef::integer(std::stoll(row[1])),
                                     ValueRef::integer(std::stoll(row[2]))});
    ASSERT_TRUE(seek_index_entry(*pager, *index, key)) << row[0];
    must(*pager, [&] { return index->delete_entry(); });
  }
  for (std::int64_t id = 5001; id <= 5100; ++id)
    put_row(*pager, *table, id,
            record_of({ValueRef::integer(id), ValueRef::null(), ValueRef::null()}));
  for (std::int64_t id = 5001; id <= 5100; ++id)
    put_index(*pager, *index,
              record_of({ValueRef::null(), ValueRef::integer(id), ValueRef::integer(id)}));
  auto problems = check_file(*pager, {{1},
                                      {static_cast<std::uint32_t>(roots["t"])},
                                      {static_cast<std::uint32_t>(roots["tb"]), info.get()}});
  EXPECT_TRUE(problems.empty()) << join_problems(problems);
  const std::string changed = temp_path("changed.db");
  write_file(changed, pager->file_image());
  Db after(changed);
  EXPECT_EQ(after.rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(after.rows("SELECT rowid, a, b, c FROM t ORDER BY rowid"), our_rows(*pager, *table));
}

}  // namespace
}  // namespace qorda_core::storage::btree::testing
