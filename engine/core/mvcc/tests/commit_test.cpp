// The commit as far as the log: what one frame holds for a write set, when
// nothing is logged, that a commit counts as committed only after its
// frame is written (and synced under FULL), the slices a large commit
// yields between, what dropping an unfinished commit leaves behind, and
// the automatic checkpoint.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/mvcc/tests/store_support.h"

namespace qorda_core::mvcc {
namespace {

using testing::LoggedStore;
using testing::record_of;
using testing::schema_record;
using K = TransactionState::Kind;

struct WantOp {
  OpTag kind;
  std::int64_t table_id;
  std::int64_t rowid;
  bool resident;
  // The row's single integer column for a table upsert.
  std::optional<std::int64_t> value;
};

void expect_ops(const std::vector<ParsedOp>& got, const std::vector<WantOp>& want,
                std::uint64_t ts) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].table_id, want[i].table_id);
    EXPECT_EQ(got[i].rowid, want[i].rowid);
    EXPECT_EQ(got[i].btree_resident, want[i].resident);
    EXPECT_EQ(got[i].commit_ts, ts);
    if (want[i].value) {
      EXPECT_EQ(got[i].record, record_of({types::Value::integer(*want[i].value)}));
    }
  }
}

std::uint64_t committed_tx(LoggedStore& s, const std::function<void(std::uint64_t)>& writes) {
  const auto tx = s.store->begin_tx().value();
  writes(tx);
  auto o = s.commit(tx);
  EXPECT_TRUE(o.result.ok()) << o.result.error().to_string();
  return o.end_ts;
}

TEST(MvccCommitLog, WhatAFrameHolds) {
  using O = OpTag;
  struct Case {
    const char* name;
    // Committed before the transaction under test (its frames not checked).
    std::function<void(LoggedStore&)> before;
    std::function<void(LoggedStore&, std::uint64_t)> writes;
    // Empty: the transaction writes no frame at all.
    std::vector<WantOp> want;
  };
  auto none = [](LoggedStore&) {};
  auto committed_row = [](std::int64_t k, MVTableId t = -2) {
    return [k, t](LoggedStore& s) {
      committed_tx(s, [&](std::uint64_t tx) { s.put(tx, k, 100, t); });
    };
  };
  const std::vector<Case> cases = {
      {"insert",
       none,
       [](LoggedStore& s, std::uint64_t tx) { s.put(tx, 1, 10); },
       {{O::UpsertTableRow, -2, 1, false, 10}}},
      {"insert then update logs the last value once",
       none,
       [](LoggedStore& s, std::uint64_t tx) {
         s.put(tx, 1, 10);
         s.del(tx, 1);
         s.put(tx, 1, 11);
       },
       {{O::UpsertTableRow, -2, 1, false, 11}}},
      {"insert then delete logs nothing",
       none,
       [](LoggedStore& s, std::uint64_t tx) {
         s.put(tx, 1, 10);
         s.del(tx, 1);
       },
       {}},
      {"delete of a committed row",
       committed_row(4),
       [](LoggedStore& s, std::uint64_t tx) { s.del(tx, 4); },
       {{O::DeleteTableRow, -2, 4, false, std::nullopt}}},
      {"update of a row only the B-tree holds",
       none,
       [](LoggedStore& s, std::uint64_t tx) {
         const auto old = record_of({types::Value::integer(1)});
         const RowID id{-2, RowKey(std::int64_t{9})};
         ASSERT_TRUE(
             s.store->insert_tombstone_to_table_or_index(tx, id, Row::table_row(id, old, 1), false)
                 .ok());
         s.put(tx, 9, 2);
       },
       {{O::DeleteTableRow, -2, 9, true, std::nullopt}, {O::UpsertTableRow, -2, 9, false, 2}}},
      {"a table with a B-tree is logged under its root page",
       [](LoggedStore& s) {
         RootEntry e;
         e.root_page = 7;
         s.store->table_id_to_rootpage.insert(-5, e);
       },
       [](LoggedStore& s, std::uint64_t tx) { s.put(tx, 1, 3, -5); },
       {{O::UpsertTableRow, -7, 1, false, 3}}},
      {"a table created, filled and dropped logs nothing",
       none,
       [](LoggedStore& s, std::uint64_t tx) {
         const auto row = schema_record("table", "t", -3);
         const RowID id{-1, RowKey(std::int64_t{1})};
         ASSERT_TRUE(s.store->insert_to_table_or_index(tx, Row::table_row(id, row, 5), false).ok());
         s.put(tx, 1, 1, -3);
         s.put(tx, 2, 2, -3);
         s.del(tx, 1, -1);
       },
       {}},
      {"dropping a table logs its deletes, not the rows put in before the drop",
       [](LoggedStore& s) {
         RootEntry e;
         e.root_page = 4;
         s.store->table_id_to_rootpage.insert(-4, e);
         committed_tx(s, [&](std::uint64_t tx) {
           const auto row = schema_record("table", "t", 4);
           const RowID id{-1, RowKey(std::int64_t{1})};
           ASSERT_TRUE(
               s.store->insert_to_table_or_index(tx, Row::table_row(id, row, 5), false).ok());
           s.put(tx, 1, 1, -4);
         });
       },
       [](LoggedStore& s, std::uint64_t tx) {
         s.del(tx, 1, -4);
         s.put(tx, 2, 2, -4);
         s.del(tx, 1, -1);
       },
       // The schema row first, then the other rows.
       {{O::DeleteTableRow, -1, 1, false, std::nullopt},
        {O::DeleteTableRow, -4, 1, false, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedStore s;
    c.before(s);
    const std::size_t frames_before = testing::read_back(*s.io).frames.size();
    const auto offset_before = s.storage->logical_log_offset();
    const auto tx = s.store->begin_tx().value();
    c.writes(s, tx);
    auto o = s.commit(tx);
    ASSERT_TRUE(o.result.ok()) << o.result.error().to_string();
    const auto back = testing::read_back(*s.io);
    if (c.want.empty()) {
      EXPECT_EQ(back.frames.size(), frames_before);
      EXPECT_EQ(s.storage->logical_log_offset(), offset_before);
      continue;
    }
    ASSERT_EQ(back.frames.size(), frames_before + 1);
    EXPECT_EQ(back.frames.back().commit_ts, o.end_ts);
    expect_ops(back.frames.back().ops, c.want, o.end_ts);
    EXPECT_EQ(s.storage->logical_log_offset(), back.last_valid_offset);
    EXPECT_EQ(s.store->txs.len(), 0u);
  }
  epoch::flush();
}

TEST(MvccCommitLog, HeaderOnlyTransactionLogsTheHeader) {
  LoggedStore s;
  const auto tx = s.store->begin_exclusive_tx(std::nullopt).value();
  {
    auto t = s.store->get_tx(tx);
    std::unique_lock lock(t->header_mu);
    const std::string magic("SQLite format 3");
    std::copy(magic.begin(), magic.end(), t->header.begin());
    t->header[60] = 0x2a;
    t->header_dirty.store(true);
  }
  auto o = s.commit(tx);
  ASSERT_TRUE(o.result.ok()) << o.result.error().to_string();
  const auto back = testing::read_back(*s.io);
  ASSERT_EQ(back.frames.size(), 1u);
  ASSERT_EQ(back.frames[0].ops.size(), 1u);
  EXPECT_EQ(back.frames[0].ops[0].kind, OpTag::UpdateHeader);
  ASSERT_EQ(back.frames[0].ops[0].header.size(), 100u);
  EXPECT_EQ(back.frames[0].ops[0].header[60], 0x2a);
  EXPECT_EQ(s.store->global_header[60], 0x2a);
  EXPECT_EQ(s.store->pager_commit_lock.word(), 0u);
  EXPECT_EQ(s.store->exclusive_tx.load(), 0u);
}

TEST(MvccCommitLog, CommittedOnlyAfterTheFrameIsDurable) {
  for (std::uint8_t mode : {SYNC_OFF, SYNC_NORMAL, SYNC_FULL}) {
    SCOPED_TRACE(static_cast<int>(mode));
    LoggedStore s(testing::sim(3, /*defer=*/true));
    const auto tx = s.store->begin_tx().value();
    s.put(tx, 1, 5);
    auto m = s.store->commit_tx(tx, mode);
    int waits = 0;
    for (;;) {
      auto r = m->step();
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      if (r.value().is_done()) break;
      const auto& c = r.value().io().single;
      if (!c.finished()) {
        ++waits;
        // Pending I/O: not yet committed, and nothing is durable before the sync.
        EXPECT_EQ(s.store->get_tx(tx)->state.load().kind(), K::Preparing);
      }
      ASSERT_TRUE(r.value().io().wait(*s.io).ok());
    }
    EXPECT_EQ(waits, mode == SYNC_FULL ? 2 : 1);
    EXPECT_EQ(s.io->sync_count(testing::kLogPath), mode == SYNC_FULL ? 1u : 0u);
    const auto durable =
        s.io->durable_image(testing::kLogPath).value_or(std::vector<std::uint8_t>{});
    if (mode == SYNC_FULL) {
      EXPECT_EQ(durable, s.io->volatile_image(testing::kLogPath).value());
    } else {
      EXPECT_TRUE(durable.empty());
    }
  }
}

TEST(MvccCommitLog, LargeCommitsYieldBetweenSlices) {
  // 2500 rows: two yields in each pass of the record building and two in
  // the rewrite of the stamps (1024, 1024, 452).
  LoggedStore s;
  const auto tx = s.store->begin_tx().value();
  for (std::int64_t k = 1; k <= 2500; ++k) s.put(tx, k, k);
  auto o = s.commit(tx, SYNC_OFF);
  ASSERT_TRUE(o.result.ok());
  EXPECT_EQ(o.yields, 6);
  const auto back = testing::read_back(*s.io);
  ASSERT_EQ(back.frames.size(), 1u);
  EXPECT_EQ(back.frames[0].ops.size(), 2500u);
  // Every version now carries the commit timestamp.
  auto e = s.store->rows.get(RowID{-2, RowKey(std::int64_t{2500})});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value()->versions.back().begin, PackedTs::timestamp(o.end_ts));
  epoch::flush();
}

TEST(MvccCommitLog, BusyCommitLockYields) {
  LoggedStore s;
  const auto tx = s.store->begin_tx().value();
  s.put(tx, 1, 1);
  ASSERT_TRUE(s.store->pager_commit_lock.try_write());
  auto m = s.store->commit_tx(tx);
  for (int i = 0; i < 3; ++i) {
    auto r = m->step();
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value().is_io());
    EXPECT_TRUE(r.value().io().single.finished());
    EXPECT_EQ(m->state(), CommitStateMachine::State::BeginCommitLogicalLog);
  }
  s.store->pager_commit_lock.write_unlock();
  for (;;) {
    auto r = m->step();
    ASSERT_TRUE(r.ok());
    if (r.value().is_done()) break;
    ASSERT_TRUE(r.value().io().wait(*s.io).ok());
  }
  EXPECT_EQ(testing::read_back(*s.io).frames.size(), 1u);
  EXPECT_EQ(s.store->pager_commit_lock.word(), 0u);
}

TEST(MvccCommitLog, DroppingAnUnfinishedCommit) {
  for (bool after_commit_end : {false, true}) {
    SCOPED_TRACE(after_commit_end);
    LoggedStore s;
    const auto tx = s.store->begin_tx().value();
    s.put(tx, 1, 7);
    auto m = s.store->commit_tx(tx, SYNC_OFF);
    const auto stop = after_commit_end ? CommitStateMachine::State::RewriteLiveVersions
                                       : CommitStateMachine::State::BuildLogRecord;
    std::uint64_t reader = 0;
    while (m->state() != stop) {
      ASSERT_TRUE(m->transition().ok());
      if (!reader && s.store->get_tx(tx)->state.load().kind() == K::Preparing) {
        // Began after the commit timestamp was drawn: reads speculatively.
        reader = s.store->begin_tx().value();
        EXPECT_EQ(s.get(reader, 1), 7);
        EXPECT_EQ(s.store->get_tx(reader)->pending_dependencies.load(), 1u);
      }
    }
    m.reset();
    EXPECT_FALSE(s.store->get_tx(tx));
    EXPECT_EQ(s.store->pager_commit_lock.word(), 0u);
    EXPECT_EQ(s.store->get_tx(reader)->pending_dependencies.load(), 0u);
    EXPECT_EQ(s.store->get_tx(reader)->dependency_aborted.load(), !after_commit_end);
    const auto later = s.store->begin_tx().value();
    EXPECT_EQ(s.get(later, 1), after_commit_end ? 7 : -1);
    if (after_commit_end) {
      auto e = s.store->rows.get(RowID{-2, RowKey(std::int64_t{1})});
      EXPECT_FALSE(e->value()->versions.back().begin.unpack()->kind == TxTimestampOrID::Kind::TxID);
    }
    s.store->rollback_tx(later);
    s.store->rollback_tx(reader);
  }
  epoch::flush();
}

class FakeCheckpoint : public AutoCheckpoint {
 public:
  explicit FakeCheckpoint(int& steps, bool fail) : steps_(steps), fail_(fail) {}
  VResult<io::IOResult<void>> step() override {
    if (++steps_ == 1) return io::IOResult<void>::IO(testing_yield());
    if (fail_) return ombry::err(VarloError::internal("checkpoint broke"));
    return io::IOResult<void>();
  }
  VResult<void> cleanup_after_external_io_error(const VarloError&) override { return {}; }

 private:
  static io::Completion testing_yield() {
    io::Completion c = io::Completion::new_yield();
    c.complete(0);
    return c;
  }
  int& steps_;
  bool fail_;
};

TEST(MvccCommitLog, AutomaticCheckpointWhenTheLogIsDue) {
  struct Case {
    std::int64_t threshold;
    bool fail;
    int steps;
  };
  for (const Case& c :
       {Case{-1, false, 0}, Case{0, false, 2}, Case{0, true, 2}, Case{1 << 20, false, 0}}) {
    SCOPED_TRACE(c.threshold);
    LoggedStore s;
    int steps = 0;
    s.storage->set_checkpoint_threshold(c.threshold);
    s.store->make_auto_checkpoint = [&](std::uint8_t, bool) {
      return std::make_unique<FakeCheckpoint>(steps, c.fail);
    };
    const auto tx = s.store->begin_tx().value();
    s.put(tx, 1, 1);
    auto o = s.commit(tx);
    EXPECT_TRUE(o.result.ok());  // a failed checkpoint does not fail the commit
    EXPECT_EQ(steps, c.steps);
    EXPECT_FALSE(s.store->get_tx(tx));
  }
}

}  // namespace
}  // namespace qorda_core::mvcc

namespace qorda_core::mvcc {
namespace {

// The fields of a portable change payload: the varint length, then fields
// 1 and 2 (end offset, commit timestamp), strings, object map, metadata.
struct PortablePayload {
  std::uint64_t end_offset = 0;
  std::uint64_t commit_ts = 0;
  std::vector<std::string> strings;
  std::vector<std::pair<std::int64_t, std::string>> objects;
  std::vector<std::pair<std::string, std::string>> metadata;
};

PortablePayload parse_portable(const std::vector<std::uint8_t>& b) {
  PortablePayload out;
  std::size_t pos = 0;
  auto varint = [&] { return read_proto_varint_from_buf(b, pos).value(); };
  const std::uint64_t len = varint();
  EXPECT_EQ(pos + len, b.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> objects, meta;
  while (pos < b.size()) {
    const std::uint64_t key = varint();
    if (key == 0x08) {
      out.end_offset = varint();
    } else if (key == 0x10) {
      out.commit_ts = varint();
    } else {
      const std::uint64_t n = varint();
      const std::size_t start = pos;
      pos += n;
      if (key == 0x62) {
        out.strings.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(start),
                                 b.begin() + static_cast<std::ptrdiff_t>(pos));
        continue;
      }
      std::size_t p = start;
      EXPECT_EQ(b[p++], 0x08);
      const std::uint64_t first = read_proto_varint_from_buf(b, p).value();
      EXPECT_EQ(b[p++], 0x10);
      const std::uint64_t second = read_proto_varint_from_buf(b, p).value();
      (key == 0x6A ? objects : meta).emplace_back(first, second);
    }
  }
  for (auto [id, name] : objects) out.objects.emplace_back(zigzag_decode(id), out.strings.at(name));
  for (auto [k, v] : meta) out.metadata.emplace_back(out.strings.at(k), out.strings.at(v));
  return out;
}

TEST(MvccCommitLog, PortableChanges) {
  LoggedStore s;
  RootEntry e;
  e.root_page = 6;
  s.store->table_id_to_rootpage.insert(-6, e);
  committed_tx(s, [&](std::uint64_t tx) { s.put(tx, 1, 1, -6); });
  const auto tx = s.store->begin_tx().value();
  // A table made here gets its name from its schema row; rows of it are
  // not needed for that. An internal table gets no entry.
  const RowID made{-1, RowKey(std::int64_t{2})};
  const auto made_row = schema_record("table", "made", -30);
  ASSERT_TRUE(s.store->insert_to_table_or_index(tx, Row::table_row(made, made_row, 5), false).ok());
  const RowID internal{-1, RowKey(std::int64_t{3})};
  ASSERT_TRUE(
      s.store
          ->insert_to_table_or_index(
              tx, Row::table_row(internal, schema_record("table", "sqlite_stat1", -31), 5), false)
          .ok());
  s.del(tx, 1, -6);  // a row of "old", named by the connection
  auto m = s.store->commit_tx(tx, SYNC_OFF);
  CommitStateMachine::PortableChanges p;
  p.metadata = {{"z", "last"}, {"a", "first"}};
  p.table_name = [](std::int64_t root) -> std::optional<std::string> {
    if (root == 6) return "old";
    return std::nullopt;
  };
  p.primary_key = [](const std::string& table,
                     const Row&) -> VResult<std::optional<std::vector<std::uint8_t>>> {
    EXPECT_EQ(table, "old");
    return std::optional<std::vector<std::uint8_t>>(record_of({types::Value::integer(1)}));
  };
  m->enable_portable_changes(std::move(p));
  for (;;) {
    auto r = m->step();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    if (r.value().is_done()) break;
    ASSERT_TRUE(r.value().io().wait(*s.io).ok());
  }
  const std::uint64_t end_ts = m->end_ts();
  m.reset();
  const auto back = testing::read_back(*s.io);
  ASSERT_EQ(back.frames.size(), 2u);
  const ParsedFrame& f = back.frames[1];
  EXPECT_EQ(f.extension_count, 1u);
  const auto pp = parse_portable(f.portable_payload);
  EXPECT_EQ(pp.commit_ts, end_ts);
  EXPECT_EQ(pp.end_offset, f.end_offset);
  EXPECT_EQ(pp.metadata,
            (std::vector<std::pair<std::string, std::string>>{{"a", "first"}, {"z", "last"}}));
  auto objects = pp.objects;
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(objects,
            (std::vector<std::pair<std::int64_t, std::string>>{{-30, "made"}, {-6, "old"}}));
  // The delete carries the primary key and rowid of the row it removed.
  bool saw_delete = false;
  for (const ParsedOp& op : f.ops) {
    if (op.kind != OpTag::DeleteTableRow) continue;
    saw_delete = true;
    ASSERT_TRUE(op.extension);
    EXPECT_EQ(op.extension->rowid, std::optional<std::int64_t>(1));
    EXPECT_EQ(op.extension->primary_key, record_of({types::Value::integer(1)}));
  }
  EXPECT_TRUE(saw_delete);
  epoch::flush();
}

TEST(MvccCommitLog, PortableDropOfATableCarriesItsSchemaRow) {
  LoggedStore s;
  RootEntry e;
  e.root_page = 8;
  s.store->table_id_to_rootpage.insert(-8, e);
  const auto old_row = schema_record("table", "gone", 8);
  const RowID id{-1, RowKey(std::int64_t{4})};
  committed_tx(s, [&](std::uint64_t tx) {
    ASSERT_TRUE(s.store->insert_to_table_or_index(tx, Row::table_row(id, old_row, 5), false).ok());
    s.put(tx, 1, 1, -8);
  });
  const auto tx = s.store->begin_tx().value();
  s.del(tx, 1, -8);
  s.del(tx, 4, -1);
  auto m = s.store->commit_tx(tx, SYNC_OFF);
  m->enable_portable_changes({});
  for (;;) {
    auto r = m->step();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    if (r.value().is_done()) break;
    ASSERT_TRUE(r.value().io().wait(*s.io).ok());
  }
  m.reset();
  const auto back = testing::read_back(*s.io);
  ASSERT_EQ(back.frames.size(), 2u);
  const ParsedFrame& f = back.frames[1];
  ASSERT_EQ(f.ops.size(), 2u);
  // The schema row first: its old record rides in the delete.
  EXPECT_EQ(f.ops[0].table_id, -1);
  ASSERT_TRUE(f.ops[0].extension);
  EXPECT_EQ(f.ops[0].extension->identity, old_row);
  EXPECT_EQ(f.ops[0].extension->rowid, std::optional<std::int64_t>(4));
  // The dropped table's row is named from the deleted schema row; without a
  // primary-key source it carries no extension.
  EXPECT_EQ(f.ops[1].table_id, -8);
  EXPECT_FALSE(f.ops[1].extension);
  const auto pp = parse_portable(f.portable_payload);
  EXPECT_EQ(pp.objects, (std::vector<std::pair<std::int64_t, std::string>>{{-8, "gone"}}));
  EXPECT_TRUE(pp.metadata.empty());
  epoch::flush();
}

// A reader that read a preparing writer's rows waits for that commit; once
// the writer has committed and left, a full collection pass forgets the
// writer's state (no version names it any more), and the reader's commit
// must still go through.
TEST(MvccCommitLog, ReaderOfAPreparingWriterCommitsAfterAFullPass) {
  struct Case {
    const char* name;
    bool update;  // the writer replaces a committed row instead of adding one
  };
  for (const Case& c : {Case{"new row", false}, Case{"replaced row", true}}) {
    SCOPED_TRACE(c.name);
    LoggedStore s;
    if (c.update) {
      const auto t0 = s.store->begin_tx().value();
      s.put(t0, 1, 3);
      ASSERT_TRUE(s.commit(t0, SYNC_OFF).result.ok());
    }
    const auto writer = s.store->begin_tx().value();
    if (c.update) s.del(writer, 1);
    s.put(writer, 1, 7);
    auto m = s.store->commit_tx(writer, SYNC_OFF);
    std::uint64_t reader = 0;
    while (!reader) {
      ASSERT_TRUE(m->transition().ok());
      if (s.store->get_tx(writer)->state.load().kind() == K::Preparing) {
        reader = s.store->begin_tx().value();
        EXPECT_EQ(s.get(reader, 1), 7);
        EXPECT_EQ(s.store->get_tx(reader)->pending_dependencies.load(), 1u);
      }
    }
    for (;;) {
      auto r = m->step();
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      if (r.value().is_done()) break;
      ASSERT_TRUE(r.value().io().wait(*s.io).ok());
    }
    m.reset();
    ASSERT_FALSE(s.store->get_tx(writer));
    ASSERT_TRUE(s.store->finalized_tx_states.get(writer));
    s.store->drop_unused_row_versions_inner(false);
    EXPECT_FALSE(s.store->finalized_tx_states.get(writer));
    EXPECT_EQ(s.get(reader, 1), 7);
    EXPECT_FALSE(s.store->get_tx(reader)->dependency_aborted.load());
    const auto o = s.commit(reader, SYNC_OFF);
    EXPECT_TRUE(o.result.ok()) << o.result.error().to_string();
    const auto later = s.store->begin_tx().value();
    EXPECT_EQ(s.get(later, 1), 7);
    epoch::flush();
  }
}

}  // namespace
}  // namespace qorda_core::mvcc
