// Programs built with the builder and run by the step loop over a real
// database file: rows written in an autocommit transaction, read back by a
// scan and by rowid, aggregates, seeks that find nothing, BEGIN/COMMIT/
// ROLLBACK errors, and the stock library reading the file we wrote.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/core/functions/functions.h"
#include "engine/core/io/unix.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_scan.h"
#include "engine/core/vdbe/builder.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {
namespace {

namespace fs = std::filesystem;
using namespace storage;

class TestPort final : public ConnectionPort {
 public:
  bool is_interrupted() const override { return false; }
  bool is_closed() const override { return closed; }
  bool should_interrupt_for_progress(std::uint64_t) override { return false; }
  bool trace_enabled() const override { return false; }
  PagerConnection& pager_connection() override { return conn; }
  std::shared_ptr<Pager> pager_for_database(std::size_t db) override {
    return db == 0 ? pager : nullptr;
  }
  std::uintptr_t database_identity() const override { return 1; }
  std::uint64_t schema_generation() const override { return 0; }
  bool auto_commit() const override { return autocommit; }
  void set_auto_commit(bool on) override { autocommit = on; }
  std::int64_t changes() const override { return changes_; }
  std::int64_t total_changes() const override { return total; }
  void set_changes(std::int64_t n) override { changes_ = n; }
  void add_total_changes(std::int64_t n) override { total += n; }
  std::int64_t last_insert_rowid() const override { return last_rowid; }
  void set_last_insert_rowid(std::int64_t r) override { last_rowid = r; }
  std::shared_ptr<const schema::Schema> schema(std::size_t) const override { return nullptr; }
  VResult<schema::Schema*> schema_for_change(std::size_t) override {
    return ombry::err(VarloError::internal("no schema here"));
  }
  VResult<void> reparse_schema(std::size_t, const std::optional<std::string>&) override {
    return {};
  }
  const CollationLookup* collations() const override { return nullptr; }
  VResult<void> push_named_savepoint_frame(std::string, bool) override { return {}; }
  void release_named_savepoint_frame(std::string_view) override {}
  VResult<bool> rollback_to_named_savepoint_frame(std::string_view) override { return false; }
  void clear_named_savepoint_frames() override {}
  std::int32_t active_writes() const override { return 0; }
  bool read_only() const override { return false; }

  ConnectionState conn;
  std::shared_ptr<Pager> pager;
  bool autocommit = true;
  bool closed = false;
  std::int64_t changes_ = 0, total = 0, last_rowid = 0;
};

struct Db {
  std::shared_ptr<io::IO> io = std::make_shared<io::UnixIO>();
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<Pager> pager;
  std::shared_ptr<TestPort> port = std::make_shared<TestPort>();

  explicit Db(const std::string& path) {
    pool = BufferPool::begin_init(io, 1 << 22);
    auto file = io->open_file(path, io::OpenFlags::Create | io::OpenFlags::NoLock, false);
    EXPECT_TRUE(file.ok());
    auto db = std::make_shared<DatabaseFile>(file.value());
    const bool fresh = file.value()->size().value() == 0;
    if (!fresh) {
      EXPECT_TRUE(pool->finalize_with_page_size(4096).ok());
    }
    auto shared =
        open_shared_if_exists(*io, path + "-wal", io::OpenFlags::Create | io::OpenFlags::NoLock);
    EXPECT_TRUE(shared.ok());
    auto wal = WalFile::create(io, shared.value(), shared.value()->last_checksum,
                               shared.value()->max_frame.load(), pool);
    Pager::Options o;
    o.db_file = db;
    o.wal = wal;
    o.io = io;
    o.buffer_pool = pool;
    o.init_page_1 = std::make_shared<InitPage1>(fresh ? default_page1() : nullptr);
    pager = std::make_shared<Pager>(std::move(o));
    pager->set_page_size_cache(4096);
    port->pager = pager;
  }

  // Runs the program to its end; the rows it returned, or the error.
  VResult<std::vector<std::vector<types::Value>>> run(const Program& program) {
    ProgramState state(program.prepared->max_registers, program.prepared->cursor_count());
    std::vector<std::vector<types::Value>> rows;
    for (;;) {
      auto r = TRY(program.step(state, pager, QueryMode::Normal));
      switch (r) {
        case StepResult::Row: {
          auto [start, count] = *state.result_row;
          rows.push_back(TRY(row_to_owned_values(
              std::span<const Register>(state.registers).subspan(start, count))));
          break;
        }
        case StepResult::IO:
        case StepResult::IoPending:
          TRY(io->step());
          break;
        case StepResult::Done:
          return rows;
        default:
          return ombry::err(VarloError::internal("unexpected step result"));
      }
    }
  }
};

std::string temp_path(const std::string& name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("vdbe_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::remove(dir / name);
  fs::remove(dir / (name + "-wal"));
  return (dir / name).string();
}

Program build(ProgramBuilder&& b, const std::shared_ptr<TestPort>& port) {
  auto p = ProgramBuilder::build(std::move(b), port, true, "");
  EXPECT_TRUE(p.ok()) << p.error().to_string();
  return std::move(p).value();
}

// CREATE-like program: a new table B-tree with rows (rowid, value) inserted;
// returns the root page as its one row.
Program create_and_fill(const std::shared_ptr<TestPort>& port,
                        const std::vector<std::pair<std::int64_t, std::int64_t>>& rows,
                        const std::string& name = "t") {
  ProgramBuilder b(QueryMode::Normal);
  b.prologue();
  const std::size_t root = b.alloc_register(), val = b.alloc_register(), rec = b.alloc_register(),
                    key = b.alloc_register();
  const std::size_t cur = b.alloc_cursor_id(CursorType::btree_table(nullptr));
  b.emit_insn(insn::CreateBtree{0, root, kCreateBTreeTable});
  b.emit_insn(insn::OpenWrite{cur, RegisterOrLiteral::reg(root), 0});
  for (auto [rowid, v] : rows) {
    b.emit_insn(insn::Integer{v, val});
    b.emit_insn(insn::MakeRecord{static_cast<std::uint16_t>(val), 1,
                                 static_cast<std::uint16_t>(rec), std::nullopt, std::nullopt});
    b.emit_insn(insn::Integer{rowid, key});
    BranchOffset fresh = b.allocate_label();
    b.emit_insn(insn::NotExists{cur, key, fresh});
    b.emit_insn(insn::Halt{1555, "t.rowid", std::nullopt, std::nullopt});
    EXPECT_TRUE(b.preassign_label_to_next_insn(fresh).ok());
    b.emit_insn(insn::Insert{cur, key, rec, InsertFlags{}, "t"});
  }
  // Name the tree in the schema table, so the stock library can read it.
  const std::size_t schema = b.alloc_cursor_id(CursorType::btree_table(nullptr));
  const std::size_t cols = b.alloc_registers(5), srec = b.alloc_register(),
                    srowid = b.alloc_register();
  b.emit_insn(insn::OpenWrite{schema, RegisterOrLiteral::literal(1), 0});
  b.emit_insn(insn::String8{"table", cols});
  b.emit_insn(insn::String8{name, cols + 1});
  b.emit_insn(insn::String8{name, cols + 2});
  b.emit_insn(insn::Copy{root, cols + 3, 0});
  b.emit_insn(insn::String8{"CREATE TABLE " + name + "(v)", cols + 4});
  b.emit_insn(insn::MakeRecord{static_cast<std::uint16_t>(cols), 5,
                               static_cast<std::uint16_t>(srec), std::nullopt, std::nullopt});
  b.emit_insn(insn::NewRowid{schema, srowid, 0});
  b.emit_insn(insn::Insert{schema, srowid, srec, InsertFlags{}, "sqlite_schema"});
  b.emit_insn(insn::ResultRow{root, 1});
  b.begin_write_on_database(0, 0);
  EXPECT_TRUE(b.epilogue(0).ok());
  return build(std::move(b), port);
}

Program scan(const std::shared_ptr<TestPort>& port, std::int64_t root) {
  ProgramBuilder b(QueryMode::Normal);
  b.prologue();
  const std::size_t out = b.alloc_registers(2);
  const std::size_t cur = b.alloc_cursor_id(CursorType::btree_table(nullptr));
  BranchOffset end = b.allocate_label(), loop = b.allocate_label();
  b.emit_insn(insn::OpenRead{cur, root, 0});
  b.emit_insn(insn::Rewind{cur, end});
  EXPECT_TRUE(b.preassign_label_to_next_insn(loop).ok());
  b.emit_insn(insn::RowId{cur, out});
  b.emit_insn(insn::Column{cur, 0, out + 1, std::nullopt});
  b.emit_insn(insn::ResultRow{out, 2});
  b.emit_insn(insn::Next{cur, loop});
  EXPECT_TRUE(b.preassign_label_to_next_insn(end).ok());
  b.begin_read_on_database(0, 0);
  EXPECT_TRUE(b.epilogue(0).ok());
  return build(std::move(b), port);
}

std::vector<std::vector<std::int64_t>> ints(const std::vector<std::vector<types::Value>>& rows) {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& r : rows) {
    out.emplace_back();
    for (const auto& v : r) out.back().push_back(v.is_null() ? -999 : *v.as_integer());
  }
  return out;
}

TEST(Step, WritesCommitAndReadsBack) {
  const std::string path = temp_path("rw.db");
  std::int64_t root = 0;
  {
    Db db(path);
    auto created = db.run(create_and_fill(db.port, {{1, 10}, {2, 20}, {5, 50}}));
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    root = *created.value()[0][0].as_integer();
    EXPECT_EQ(db.port->changes_, 3);
    EXPECT_EQ(db.port->last_rowid, 5);
    auto rows = db.run(scan(db.port, root));
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    EXPECT_EQ(ints(rows.value()),
              (std::vector<std::vector<std::int64_t>>{{1, 10}, {2, 20}, {5, 50}}));
  }
  // The stock library sees a sound file with the same rows.
  sqlite3* s = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &s), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(s, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_prepare_v2(s, "SELECT rowid, v FROM t", -1, &st, nullptr), SQLITE_OK);
  std::vector<std::vector<std::int64_t>> seen;
  while (sqlite3_step(st) == SQLITE_ROW) {
    seen.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)});
  }
  EXPECT_EQ(seen, (std::vector<std::vector<std::int64_t>>{{1, 10}, {2, 20}, {5, 50}}));
  sqlite3_finalize(st);
  sqlite3_close(s);
}

TEST(Step, AggregatesAndEmptySeeks) {
  const std::string path = temp_path("agg.db");
  Db db(path);
  auto created = db.run(create_and_fill(db.port, {{1, 7}, {2, 3}, {3, 9}}));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  const std::int64_t root = *created.value()[0][0].as_integer();
  auto empty = db.run(create_and_fill(db.port, {}, "e"));
  ASSERT_TRUE(empty.ok());
  const std::int64_t empty_root = *empty.value()[0][0].as_integer();

  // count(*), max(v), sum(v) over the table.
  auto aggregate = [&](std::int64_t table) {
    ProgramBuilder b(QueryMode::Normal);
    b.prologue();
    const std::size_t acc = b.alloc_registers(3), v = b.alloc_register();
    const std::size_t cur = b.alloc_cursor_id(CursorType::btree_table(nullptr));
    BranchOffset end = b.allocate_label(), loop = b.allocate_label();
    AccumulatorFunc count{functions::resolve_aggregate("count", 0), 0};
    AccumulatorFunc max{functions::resolve_aggregate("max", 1), 1};
    AccumulatorFunc sum{functions::resolve_aggregate("sum", 1), 1};
    b.emit_insn(insn::Null{acc, acc + 2});
    b.emit_insn(insn::OpenRead{cur, table, 0});
    b.emit_insn(insn::Rewind{cur, end});
    EXPECT_TRUE(b.preassign_label_to_next_insn(loop).ok());
    b.emit_insn(insn::Column{cur, 0, v, std::nullopt});
    b.emit_insn(insn::AggStep{acc, v, 0, count, std::nullopt});
    b.emit_insn(insn::AggStep{acc + 1, v, 0, max, std::nullopt});
    b.emit_insn(insn::AggStep{acc + 2, v, 0, sum, std::nullopt});
    b.emit_insn(insn::Next{cur, loop});
    EXPECT_TRUE(b.preassign_label_to_next_insn(end).ok());
    b.emit_insn(insn::AggFinal{acc, count});
    b.emit_insn(insn::AggFinal{acc + 1, max});
    b.emit_insn(insn::AggFinal{acc + 2, sum});
    b.emit_insn(insn::ResultRow{acc, 3});
    b.begin_read_on_database(0, 0);
    EXPECT_TRUE(b.epilogue(0).ok());
    return db.run(build(std::move(b), db.port));
  };
  auto full = aggregate(root);
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(ints(full.value()), (std::vector<std::vector<std::int64_t>>{{3, 9, 19}}));
  auto none = aggregate(empty_root);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(ints(none.value()), (std::vector<std::vector<std::int64_t>>{{0, -999, -999}}));

  // SeekLT with a text key: all rows lie below it, so the last row on a
  // filled table; on an empty table the not-found jump, never a row.
  auto seek_lt_text = [&](std::int64_t table) {
    ProgramBuilder b(QueryMode::Normal);
    b.prologue();
    const std::size_t key = b.alloc_register(), out = b.alloc_register();
    const std::size_t cur = b.alloc_cursor_id(CursorType::btree_table(nullptr));
    BranchOffset end = b.allocate_label();
    b.emit_insn(insn::OpenRead{cur, table, 0});
    b.emit_insn(insn::String8{"abc", key});
    b.emit_insn(insn::SeekLT{false, cur, key, 1, end});
    b.emit_insn(insn::RowId{cur, out});
    b.emit_insn(insn::ResultRow{out, 1});
    EXPECT_TRUE(b.preassign_label_to_next_insn(end).ok());
    b.begin_read_on_database(0, 0);
    EXPECT_TRUE(b.epilogue(0).ok());
    return db.run(build(std::move(b), db.port));
  };
  auto last = seek_lt_text(root);
  ASSERT_TRUE(last.ok()) << last.error().to_string();
  EXPECT_EQ(ints(last.value()), (std::vector<std::vector<std::int64_t>>{{3}}));
  auto nothing = seek_lt_text(empty_root);
  ASSERT_TRUE(nothing.ok()) << nothing.error().to_string();
  EXPECT_TRUE(nothing.value().empty());
}

Program one(const std::shared_ptr<TestPort>& port, Insn insn) {
  ProgramBuilder b(QueryMode::Normal);
  b.prologue();
  b.emit_insn(std::move(insn));
  EXPECT_TRUE(b.epilogue(0).ok());
  return build(std::move(b), port);
}

TEST(Step, TransactionControlTexts) {
  Db db(temp_path("txn.db"));
  auto commit = one(db.port, insn::AutoCommit{true, false});
  auto rollback = one(db.port, insn::AutoCommit{true, true});
  auto begin = one(db.port, insn::AutoCommit{false, false});
  EXPECT_EQ(db.run(commit).error().to_string(),
            "Transaction error: cannot commit - no transaction is active");
  EXPECT_EQ(db.run(rollback).error().to_string(),
            "Transaction error: cannot rollback - no transaction is active");
  ASSERT_TRUE(db.run(begin).ok());
  EXPECT_FALSE(db.port->autocommit);
  EXPECT_EQ(db.run(begin).error().to_string(),
            "Transaction error: cannot start a transaction within a transaction");
  auto created = db.run(create_and_fill(db.port, {{1, 1}}));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  ASSERT_TRUE(db.run(rollback).ok());
  EXPECT_TRUE(db.port->autocommit);
  EXPECT_EQ(TransactionState::decode(db.port->conn.transaction_state_byte())->kind,
            TransactionState::Kind::None);
}

// Inserts (rowid, value) rows into an existing table; a rowid that exists
// ends the statement with the constraint error.
Program insert_rows(const std::shared_ptr<TestPort>& port, std::int64_t root,
                    const std::vector<std::pair<std::int64_t, std::int64_t>>& rows) {
  ProgramBuilder b(QueryMode::Normal);
  b.prologue();
  const std::size_t val = b.alloc_register(), rec = b.alloc_register(), key = b.alloc_register();
  const std::size_t cur = b.alloc_cursor_id(CursorType::btree_table(nullptr));
  b.emit_insn(insn::OpenWrite{cur, RegisterOrLiteral::literal(root), 0});
  for (auto [rowid, v] : rows) {
    b.emit_insn(insn::Integer{v, val});
    b.emit_insn(insn::MakeRecord{static_cast<std::uint16_t>(val), 1,
                                 static_cast<std::uint16_t>(rec), std::nullopt, std::nullopt});
    b.emit_insn(insn::Integer{rowid, key});
    BranchOffset fresh = b.allocate_label();
    b.emit_insn(insn::NotExists{cur, key, fresh});
    b.emit_insn(insn::Halt{1555, "t.rowid", std::nullopt, std::nullopt});
    EXPECT_TRUE(b.preassign_label_to_next_insn(fresh).ok());
    b.emit_insn(insn::Insert{cur, key, rec, InsertFlags{}, "t"});
  }
  b.begin_write_on_database(0, 0);
  EXPECT_TRUE(b.epilogue(0).ok());
  return build(std::move(b), port);
}

TEST(Step, FailedStatementInsideTransactionUndoesOnlyItself) {
  Db db(temp_path("stmt.db"));
  auto created = db.run(create_and_fill(db.port, {{1, 10}}));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  const std::int64_t root = *created.value()[0][0].as_integer();
  ASSERT_TRUE(db.run(one(db.port, insn::AutoCommit{false, false})).ok());
  ASSERT_TRUE(db.run(insert_rows(db.port, root, {{2, 20}})).ok());
  EXPECT_EQ(db.run(insert_rows(db.port, root, {{3, 30}, {1, 11}})).error().to_string(),
            "Runtime error: UNIQUE constraint failed: t.rowid (19)");
  EXPECT_FALSE(db.port->autocommit);
  ASSERT_TRUE(db.run(one(db.port, insn::AutoCommit{true, false})).ok());
  auto rows = db.run(scan(db.port, root));
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  EXPECT_EQ(ints(rows.value()), (std::vector<std::vector<std::int64_t>>{{1, 10}, {2, 20}}));
}

TEST(Step, ClosedConnection) {
  Db db(temp_path("closed.db"));
  db.port->closed = true;
  EXPECT_EQ(db.run(one(db.port, insn::Noop{})).error().to_string(),
            "Internal error: Connection closed");
}

}  // namespace
}  // namespace qorda_core::vdbe
