// Reopening a store from its logical log: committed transactions come
// back exactly, frames the B-trees already hold are skipped, a torn tail
// is cut off and appends continue the chain; and the replay rules of one
// frame, from tombstones to the schema-table rows.
#include <gtest/gtest.h>

#include <map>

#include "engine/core/mvcc/database/recovery.h"
#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/mvcc/tests/store_support.h"

namespace qorda_core::mvcc {
namespace {

using testing::LoggedStore;
using testing::record_of;
using testing::schema_record;

// A second store over the same disk, recovered from its log.
std::unique_ptr<LoggedStore> reopen(const std::shared_ptr<io::SimIO>& io,
                                    std::uint64_t persistent = 0, std::uint64_t* frames = nullptr) {
  auto s = std::make_unique<LoggedStore>(io);
  LogRecovery rec(*s->store, persistent);
  for (;;) {
    auto r = rec.step();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok() || r.value().is_done()) break;
    EXPECT_TRUE(r.value().io().wait(*io).ok());
  }
  if (frames) *frames = rec.frames_replayed();
  return s;
}

std::map<std::int64_t, std::int64_t> contents(LoggedStore& s, std::int64_t keys) {
  const auto tx = s.store->begin_tx().value();
  std::map<std::int64_t, std::int64_t> out;
  for (std::int64_t k = 0; k < keys; ++k) {
    const auto v = s.get(tx, k);
    if (v >= 0) out[k] = v;
  }
  s.store->rollback_tx(tx);
  return out;
}

TEST(MvccRecovery, ReopenGivesBackTheCommittedTransactions) {
  auto io = testing::sim();
  std::uint64_t last_ts = 0;
  {
    LoggedStore s(io);
    auto run = [&](auto writes) {
      const auto tx = s.store->begin_tx().value();
      writes(tx);
      auto o = s.commit(tx);
      ASSERT_TRUE(o.result.ok());
      last_ts = o.end_ts;
    };
    run([&](std::uint64_t tx) {
      for (std::int64_t k = 0; k < 5; ++k) s.put(tx, k, k * 10);
    });
    run([&](std::uint64_t tx) {
      s.del(tx, 1);
      s.del(tx, 2);
      s.put(tx, 2, 222);
    });
    // Rolled back: never in the log.
    const auto gone = s.store->begin_tx().value();
    s.put(gone, 9, 9);
    s.store->rollback_tx(gone);
    run([&](std::uint64_t tx) { s.put(tx, 7, 70); });
  }
  std::uint64_t frames = 0;
  auto again = reopen(io, 0, &frames);
  EXPECT_EQ(frames, 3u);
  const std::map<std::int64_t, std::int64_t> want = {{0, 0}, {2, 222}, {3, 30}, {4, 40}, {7, 70}};
  EXPECT_EQ(contents(*again, 10), want);
  EXPECT_EQ(again->store->last_committed_tx_ts.load(), last_ts);
  EXPECT_GT(again->store->clock.get_timestamp(), last_ts);
  EXPECT_EQ(again->store->get_rowid_allocator(-2)->get_next_rowid()->first, 8);
  // A truncation up to an older commit keeps the log.
  testing::wait(*io, again->storage->truncate(last_ts - 1));
  EXPECT_EQ(testing::read_back(*io).frames.size(), 3u);
  // The next commit continues the chain: a third open reads all four frames.
  const auto tx = again->store->begin_tx().value();
  again->put(tx, 8, 80);
  ASSERT_TRUE(again->commit(tx).result.ok());
  EXPECT_EQ(testing::read_back(*io).frames.size(), 4u);
  auto third = reopen(io);
  EXPECT_EQ(contents(*third, 10).at(8), 80);
  epoch::flush();
}

TEST(MvccRecovery, FramesTheBtreesHoldAreSkipped) {
  auto io = testing::sim();
  std::vector<std::uint64_t> ts;
  {
    LoggedStore s(io);
    for (std::int64_t k = 0; k < 3; ++k) {
      const auto tx = s.store->begin_tx().value();
      s.put(tx, k, k);
      ts.push_back(s.commit(tx).end_ts);
    }
  }
  std::uint64_t frames = 0;
  auto again = reopen(io, ts[1], &frames);
  EXPECT_EQ(frames, 3u);  // read, but the first two change nothing
  EXPECT_EQ(contents(*again, 3), (std::map<std::int64_t, std::int64_t>{{2, 2}}));
  EXPECT_EQ(again->store->durable_txid_max.load(), ts[1]);
  // The metadata value equal to the last frame: nothing applied, the clock
  // still moves past it.
  auto all = reopen(io, ts[2]);
  EXPECT_EQ(all->store->clock.get_timestamp(), ts[2] + 1);
  EXPECT_TRUE(contents(*all, 3).empty());
  epoch::flush();
}

TEST(MvccRecovery, ATornTailIsCutAndAppendsContinueBeforeIt) {
  auto io = testing::sim();
  {
    LoggedStore s(io);
    for (std::int64_t k = 0; k < 3; ++k) {
      const auto tx = s.store->begin_tx().value();
      s.put(tx, k, k);
      ASSERT_TRUE(s.commit(tx).result.ok());
    }
  }
  auto image = io->volatile_image(testing::kLogPath).value();
  image.resize(image.size() - 3);
  io->set_file(testing::kLogPath, image);
  const auto two = testing::read_back(*io);
  ASSERT_EQ(two.frames.size(), 2u);
  auto again = reopen(io);
  EXPECT_EQ(contents(*again, 3), (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 1}}));
  EXPECT_EQ(again->storage->logical_log_offset(), two.last_valid_offset);
  const auto tx = again->store->begin_tx().value();
  again->put(tx, 5, 5);
  ASSERT_TRUE(again->commit(tx).result.ok());
  EXPECT_EQ(testing::read_back(*io).frames.size(), 3u);
  EXPECT_EQ(contents(*reopen(io), 6),
            (std::map<std::int64_t, std::int64_t>{{0, 0}, {1, 1}, {5, 5}}));
  epoch::flush();
}

TEST(MvccRecovery, DamagedHeaderFailsTheOpen) {
  auto io = testing::sim();
  std::vector<std::uint8_t> bad(56, 0x5a);
  io->set_file(testing::kLogPath, bad);
  LoggedStore s(io);
  LogRecovery rec(*s.store, 0);
  auto r = rec.step();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VarloError::Kind::Corrupt);
  EXPECT_NE(r.error().to_string().find("Logical log header corrupt"), std::string::npos);
}

ParsedOp table_op(OpTag kind, std::int64_t t, std::int64_t rowid, std::uint64_t ts,
                  std::vector<std::uint8_t> record = {}) {
  ParsedOp op;
  op.kind = kind;
  op.table_id = t;
  op.rowid = rowid;
  op.commit_ts = ts;
  op.record = std::move(record);
  return op;
}

const std::vector<RowVersion>& chain_of(MvStore& s, MVTableId t, std::int64_t k) {
  return s.rows.get(RowID{t, RowKey(k)})->value()->versions;
}

TEST(MvccRecovery, FrameReplayRules) {
  using O = OpTag;
  const auto one = record_of({types::Value::integer(1)});
  MvStore store;
  RecoverCtx ctx;
  // A delete of a row only the B-tree holds: a resident tombstone.
  ASSERT_TRUE(recover_process_frame(store, ctx, {table_op(O::DeleteTableRow, -2, 4, 10)}).ok());
  {
    const auto& c = chain_of(store, -2, 4);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].begin.is_none());
    EXPECT_EQ(c[0].end, PackedTs::timestamp(10));
    EXPECT_TRUE(c[0].btree_resident);
  }
  // A delete and an upsert of one rowid, in either order, in one frame.
  for (bool delete_first : {true, false}) {
    const std::int64_t k = delete_first ? 20 : 21;
    ASSERT_TRUE(
        recover_process_frame(store, ctx, {table_op(O::UpsertTableRow, -2, k, 11, one)}).ok());
    std::vector<ParsedOp> frame = {table_op(O::DeleteTableRow, -2, k, 12),
                                   table_op(O::UpsertTableRow, -2, k, 12, one)};
    if (!delete_first) std::swap(frame[0], frame[1]);
    ASSERT_TRUE(recover_process_frame(store, ctx, frame).ok());
    const auto& c = chain_of(store, -2, k);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].end, PackedTs::timestamp(12));
    EXPECT_EQ(c[1].begin, PackedTs::timestamp(12));
    EXPECT_TRUE(c[1].end.is_none());
  }
  // Rowid allocators only rise.
  ASSERT_TRUE(recover_process_frame(store, ctx,
                                    {table_op(O::UpsertTableRow, -2, 1000, 13, one),
                                     table_op(O::UpsertTableRow, -2, 3, 13, one)})
                  .ok());
  EXPECT_EQ(store.get_rowid_allocator(-2)->max_rowid.load(), 1000);
  // A table unknown so far joins the root-page map with no B-tree.
  EXPECT_EQ(store.current_root_page(-2), std::nullopt);
  EXPECT_TRUE(store.table_id_to_rootpage.get(-2));
  EXPECT_LE(store.next_table_id.load(), -3);
  // The cached header.
  std::vector<std::uint8_t> header(100, 0);
  const std::string magic("SQLite format 3");
  std::copy(magic.begin(), magic.end(), header.begin());
  header[43] = 9;
  ParsedOp h;
  h.kind = O::UpdateHeader;
  h.commit_ts = 14;
  h.header = header;
  ASSERT_TRUE(recover_process_frame(store, ctx, {h}).ok());
  EXPECT_EQ(store.global_header, header);
  EXPECT_EQ(ctx.max_commit_ts_seen, 14u);
  epoch::flush();
}

TEST(MvccRecovery, SchemaRowsAndRootPages) {
  using O = OpTag;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> record;
    // Empty: accepted.
    std::string error;
  };
  auto row = [](std::string type, std::int64_t root, std::string sql) {
    return record_of({types::Value::text(type), types::Value::text("x"), types::Value::text("x"),
                      types::Value::integer(root), types::Value::text(std::move(sql))});
  };
  const std::vector<Case> cases = {
      {"a view without a B-tree", row("view", 0, "CREATE VIEW x AS SELECT 1"), ""},
      {"a trigger", row("trigger", 0, "CREATE TRIGGER x ..."), ""},
      {"a virtual table", row("table", 0, "create  virtual table x using fts5(a)"), ""},
      {"a view with a root page", row("view", 3, "CREATE VIEW x AS SELECT 1"),
       "sqlite_schema root_page must be 0 for view, got 3"},
      {"a table without a root page", row("table", 0, "CREATE TABLE x(a)"),
       "sqlite_schema root_page=0 for btree table"},
      {"four columns",
       record_of({types::Value::text("table"), types::Value::text("x"), types::Value::text("x"),
                  types::Value::integer(2)}),
       "sqlite_schema row must have at least 5 columns, got 4"},
      {"a type that is no text",
       record_of({types::Value::integer(1), types::Value::text("x"), types::Value::text("x"),
                  types::Value::integer(0), types::Value::text("")}),
       "sqlite_schema type must be text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MvStore store;
    RecoverCtx ctx;
    auto r = recover_process_frame(store, ctx, {table_op(O::UpsertTableRow, -1, 1, 5, c.record)});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(ctx.schema_rows.count(1), 1u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), VarloError::Kind::Corrupt);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  // A new table with its rows; dropping a table with a B-tree and
  // creating one on the same page again.
  MvStore store;
  RecoverCtx ctx;
  const auto one = record_of({types::Value::integer(1)});
  ASSERT_TRUE(recover_process_frame(
                  store, ctx,
                  {table_op(O::UpsertTableRow, -1, 1, 5, schema_record("table", "t", -30)),
                   table_op(O::UpsertTableRow, -30, 1, 5, one)})
                  .ok());
  ASSERT_TRUE(store.table_id_to_rootpage.get(-30));
  EXPECT_EQ(store.current_root_page(-30), std::nullopt);
  EXPECT_LE(store.next_table_id.load(), -31);
  EXPECT_EQ(chain_of(store, -30, 1).size(), 1u);
  RootEntry five;
  five.root_page = 5;
  store.table_id_to_rootpage.insert(-5, five);
  ctx.schema_rows[2] = schema_record("table", "old", 5);
  ASSERT_TRUE(recover_process_frame(store, ctx, {table_op(O::DeleteTableRow, -1, 2, 6)}).ok());
  EXPECT_EQ(ctx.dropped_root_pages, std::set<std::int64_t>{5});
  EXPECT_EQ(ctx.schema_rows.count(2), 0u);
  // The schema-table tombstone keeps the deleted row's record.
  EXPECT_EQ(chain_of(store, -1, 2).back().row.payload().size(),
            schema_record("table", "old", 5).size());
  ASSERT_TRUE(
      recover_process_frame(store, ctx,
                            {table_op(O::UpsertTableRow, -1, 3, 7, schema_record("table", "n", 5))})
          .ok());
  EXPECT_TRUE(ctx.dropped_root_pages.empty());
  // An index operation whose index no schema knows.
  ParsedOp ix;
  ix.kind = O::UpsertIndexRow;
  ix.table_id = -40;
  ix.commit_ts = 8;
  ix.record = one;
  auto r = recover_process_frame(store, ctx, {ix});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VarloError::Kind::InternalError);
  EXPECT_NE(r.error().to_string().find("Index with root page -40 not found in current schema"),
            std::string::npos);
  epoch::flush();
}

}  // namespace
}  // namespace qorda_core::mvcc

namespace qorda_core::mvcc {
namespace {

TEST(MvccRecovery, CheckpointThresholdCountsFromTheLastCheckpoint) {
  auto io = testing::sim();
  {
    LoggedStore s(io);
    s.storage->set_checkpoint_threshold(1);
    EXPECT_FALSE(s.storage->should_checkpoint());
    const auto tx = s.store->begin_tx().value();
    s.put(tx, 1, 1);
    ASSERT_TRUE(s.commit(tx).result.ok());
    EXPECT_EQ(s.storage->bytes_since_checkpoint(), s.storage->logical_log_offset());
    EXPECT_TRUE(s.storage->should_checkpoint());
    // A truncation that keeps the frames keeps the count too.
    testing::wait(*io, s.storage->truncate(0));
    EXPECT_TRUE(s.storage->should_checkpoint());
  }
  // A reopened log counts what it holds.
  auto again = reopen(io);
  EXPECT_GT(again->storage->bytes_since_checkpoint(), 0u);
  EXPECT_EQ(again->storage->bytes_since_checkpoint(), again->storage->logical_log_offset());
  again->storage->set_checkpoint_threshold(1);
  testing::wait(*io, again->storage->truncate(UINT64_MAX));
  EXPECT_EQ(again->storage->logical_log_offset(), 0u);
  EXPECT_EQ(again->storage->bytes_since_checkpoint(), 0u);
  EXPECT_FALSE(again->storage->should_checkpoint());
  epoch::flush();
}

}  // namespace
}  // namespace qorda_core::mvcc
