// Random transactions from several connections against a reference of
// snapshot isolation, with statement savepoints that fail and roll back,
// named savepoints rolled back to and released, and every commit written
// to a logical log that a reopened store must replay to the same state. Every read of a transaction
// that commits must equal the state committed before it began, overlaid with its own earlier
// writes; no two transactions that overlap in time and wrote a common key
// may both commit; a conflict is only ever reported when some other
// transaction overlapping it wrote a common key (or held the exclusive
// writer's slot); and the store ends as the
// committed transactions applied in commit order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/mvcc/database/recovery.h"
#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/mvcc/tests/store_support.h"

namespace qorda_core::mvcc {
namespace {

constexpr MVTableId kTable = -2;
using Value = std::optional<std::int64_t>;  // nullopt: no row

struct Read {
  std::int64_t key;
  Value got;
  // The transaction's own writes before this read.
  std::map<std::int64_t, Value> own;
};

struct TxRecord {
  std::uint64_t begin_ts = 0;
  std::uint64_t end_ts = 0;  // commit timestamp; 0 when it did not commit
  bool committed = false;
  VarloError::Kind failure = VarloError::Kind::Corrupt;
  bool failed = false;
  bool exclusive = false;
  std::vector<Read> reads;
  std::map<std::int64_t, Value> writes;
  // Keys it tried to write (the one refused included).
  std::set<std::int64_t> touched;
  // A delete that disagreed with the transaction's own earlier writes. A
  // transaction that read a preparing writer's rows speculatively can see
  // this when that writer aborts, and must then fail its own commit.
  bool own_write_mismatch = false;
  // Wall order of begin and end, to tell who overlapped whom.
  std::uint64_t seq_begin = 0;
  std::uint64_t seq_end = 0;
};

std::vector<std::uint8_t> encode(std::int64_t v) {
  return testing::record_of({types::Value::integer(v)});
}
std::int64_t decode(const Row& r) {
  return types::immutable_record::value(r.payload(), 0).value().as_integer().value();
}

RowID rid(std::int64_t k) { return RowID{kTable, RowKey(k)}; }

// One connection's transaction, driven op by op.
class Driver {
 public:
  Driver(MvStore& store, std::atomic<std::uint64_t>& seq) : store_(store), seq_(seq) {}

  bool open() const { return open_; }
  TxRecord& rec() { return rec_; }

  // false when begin was refused (Busy), which is allowed for exclusive.
  bool begin(bool exclusive) {
    rec_ = TxRecord{};
    // Taken before the begin, so that the wall order never shows two
    // transactions apart that overlapped.
    rec_.seq_begin = seq_.fetch_add(1);
    auto r = exclusive ? store_.begin_exclusive_tx(std::nullopt) : store_.begin_tx();
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), VarloError::Kind::Busy);
      // A refused exclusive begin may still have held the writer's slot
      // for a moment, long enough to refuse another's commit.
      rec_.exclusive = exclusive;
      rec_.seq_end = seq_.fetch_add(1);
      return false;
    }
    id_ = r.value();
    rec_.exclusive = exclusive;
    rec_.begin_ts = store_.get_tx(id_)->begin_ts;
    open_ = true;
    return true;
  }

  void read(std::int64_t k) {
    auto r = store_.read_from_table_or_index(id_, rid(k), false);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    rec_.reads.push_back(Read{k, r.value() ? Value(decode(*r.value())) : Value(), rec_.writes});
  }

  // Update or insert (v) or delete (nullopt). False when the write failed
  // and the transaction was rolled back.
  bool write(std::int64_t k, Value v) {
    rec_.touched.insert(k);
    auto d = store_.delete_from_table_or_index(id_, rid(k), false);
    if (!d.ok()) return fail(d.error());
    // The delete finds a row exactly when the transaction sees one.
    auto own = rec_.writes.find(k);
    if (own != rec_.writes.end() && d.value() != own->second.has_value()) {
      rec_.own_write_mismatch = true;
    }
    if (v) {
      const auto bytes = encode(*v);
      auto in = store_.insert_to_table_or_index(id_, Row::table_row(rid(k), bytes, 1), false);
      if (!in.ok()) return fail(in.error());
    }
    // Deleting a row it does not see changes nothing, and is no write.
    if (v || d.value()) rec_.writes[k] = v;
    return true;
  }

  // A write as one statement: its savepoint is released, or, when the
  // statement fails, rolled back, which undoes only this write.
  bool statement_write(std::int64_t k, Value v, bool statement_fails) {
    store_.begin_savepoint(id_);
    const auto before = rec_.writes;
    if (!write(k, v)) return false;
    if (statement_fails) {
      EXPECT_TRUE(store_.rollback_first_savepoint(id_));
      rec_.writes = before;
    } else {
      store_.release_savepoint(id_);
    }
    return true;
  }

  void savepoint() {
    store_.begin_named_savepoint(id_, "sp", false, static_cast<std::int64_t>(named_.size()));
    named_.push_back(rec_.writes);
  }
  void rollback_to() {
    const auto fk = store_.rollback_to_named_savepoint(id_, "sp");
    ASSERT_EQ(fk.has_value(), !named_.empty());
    if (!fk) return;
    EXPECT_EQ(*fk, static_cast<std::int64_t>(named_.size() - 1));
    rec_.writes = named_.back();
  }
  void release() {
    const auto out = store_.release_named_savepoint(id_, "sp");
    EXPECT_EQ(out, named_.empty() ? ReleaseOutcome::NotFound : ReleaseOutcome::Released);
    if (!named_.empty()) named_.pop_back();
  }

  void commit() {
    named_.clear();
    auto m = store_.commit_tx(id_);
    for (;;) {
      auto s = m->step();
      if (!s.ok()) {
        fail(s.error());
        return;
      }
      if (s.value().is_done()) break;
      std::this_thread::yield();
    }
    rec_.committed = true;
    rec_.end_ts = m->end_ts();
    rec_.seq_end = seq_.fetch_add(1);
    open_ = false;
  }

  void rollback() {
    named_.clear();
    store_.rollback_tx(id_);
    rec_.seq_end = seq_.fetch_add(1);
    open_ = false;
  }

 private:
  bool fail(const VarloError& e) {
    rec_.failed = true;
    rec_.failure = e.kind();
    EXPECT_TRUE(e.kind() == VarloError::Kind::WriteWriteConflict ||
                e.kind() == VarloError::Kind::CommitDependencyAborted)
        << e.to_string();
    named_.clear();
    store_.rollback_tx(id_);
    rec_.seq_end = seq_.fetch_add(1);
    open_ = false;
    return false;
  }

  MvStore& store_;
  std::atomic<std::uint64_t>& seq_;
  std::uint64_t id_ = 0;
  bool open_ = false;
  TxRecord rec_;
  // The transaction's own writes when each open named savepoint began.
  std::vector<std::map<std::int64_t, Value>> named_;
};

std::map<std::int64_t, std::int64_t> committed_before(const std::vector<TxRecord>& history,
                                                      std::uint64_t ts) {
  std::vector<const TxRecord*> c;
  for (const auto& t : history) {
    if (t.committed && t.end_ts < ts) c.push_back(&t);
  }
  std::sort(c.begin(), c.end(), [](auto* a, auto* b) { return a->end_ts < b->end_ts; });
  std::map<std::int64_t, std::int64_t> state;
  for (const auto* t : c) {
    for (const auto& [k, v] : t->writes) {
      if (v) {
        state[k] = *v;
      } else {
        state.erase(k);
      }
    }
  }
  return state;
}

bool overlap(const TxRecord& a, const TxRecord& b) {
  return a.seq_begin < b.seq_end && b.seq_begin < a.seq_end;
}

// The checks of the header comment over a finished history.
void check_history(const std::vector<TxRecord>& h, MvStore& store) {
  int read_faults = 0, write_faults = 0, conflict_faults = 0;
  for (const auto& t : h) {
    if (!t.committed) continue;
    EXPECT_FALSE(t.own_write_mismatch) << "a committed transaction lost its own write";
    const auto snap = committed_before(h, t.begin_ts);
    for (const auto& r : t.reads) {
      Value want;
      if (auto o = r.own.find(r.key); o != r.own.end()) {
        want = o->second;
      } else if (auto s = snap.find(r.key); s != snap.end()) {
        want = s->second;
      }
      if (r.got != want && ++read_faults < 5) {
        ADD_FAILURE() << "read of " << r.key << " at " << t.begin_ts << " got "
                      << (r.got ? std::to_string(*r.got) : "none") << " want "
                      << (want ? std::to_string(*want) : "none");
      }
    }
  }
  for (std::size_t i = 0; i < h.size(); ++i) {
    for (std::size_t j = i + 1; j < h.size(); ++j) {
      const TxRecord &a = h[i], &b = h[j];
      if (!a.committed || !b.committed || a.writes.empty() || b.writes.empty()) continue;
      // Timestamps order a commit against a snapshot: a before b's snapshot
      // or b before a's, else they ran side by side.
      const bool side_by_side = !(a.end_ts < b.begin_ts || b.end_ts < a.begin_ts);
      if (!side_by_side) continue;
      for (const auto& [k, v] : a.writes) {
        if (b.writes.count(k) != 0 && ++write_faults < 5) {
          ADD_FAILURE() << "both committed a write of " << k;
        }
      }
    }
  }
  for (const auto& t : h) {
    if (!t.failed || t.failure != VarloError::Kind::WriteWriteConflict) continue;
    bool explained = false;
    for (const auto& u : h) {
      if (&u == &t || !overlap(t, u)) continue;
      // A writer holding the exclusive slot refuses every other commit.
      explained = explained || u.exclusive;
      for (std::int64_t k : t.touched) explained = explained || u.touched.count(k) != 0;
    }
    if (!explained && ++conflict_faults < 5) ADD_FAILURE() << "conflict with nobody";
  }
  // The store as it ends.
  const std::uint64_t id = store.begin_tx().value();
  const auto want = committed_before(h, store.get_tx(id)->begin_ts);
  std::set<std::int64_t> keys;
  for (const auto& t : h) keys.insert(t.touched.begin(), t.touched.end());
  for (std::int64_t k : keys) {
    auto r = store.read_from_table_or_index(id, rid(k), false).value();
    auto w = want.find(k);
    EXPECT_EQ(r ? Value(decode(*r)) : Value(), w == want.end() ? Value() : Value(w->second)) << k;
  }
  store.rollback_tx(id);
  EXPECT_EQ(read_faults + write_faults + conflict_faults, 0);
}

// One random step of a connection.
void random_step(Driver& d, std::mt19937_64& rng, std::int64_t keys, std::vector<TxRecord>& out,
                 std::mutex& out_mu) {
  if (!d.open()) {
    if (!d.begin(rng() % 10 == 0) && d.rec().exclusive) {
      std::lock_guard lock(out_mu);
      out.push_back(d.rec());
    }
    return;
  }
  const std::int64_t k = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(keys));
  const auto roll = rng() % 100;
  auto finish = [&] {
    std::lock_guard lock(out_mu);
    out.push_back(d.rec());
  };
  if (roll < 35) {
    d.read(k);
  } else if (roll < 60) {
    if (!d.statement_write(k, static_cast<std::int64_t>(rng() % 1000), rng() % 8 == 0)) finish();
  } else if (roll < 70) {
    if (!d.statement_write(k, std::nullopt, rng() % 8 == 0)) finish();
  } else if (roll < 74) {
    d.savepoint();
  } else if (roll < 77) {
    d.rollback_to();
  } else if (roll < 80) {
    d.release();
  } else if (roll < 95) {
    d.commit();
    finish();
  } else {
    d.rollback();
    finish();
  }
}

// The committed state replayed from the log by a reopened store.
void check_replay(const std::shared_ptr<io::SimIO>& io, const std::vector<TxRecord>& h) {
  testing::LoggedStore again(io);
  LogRecovery rec(*again.store, 0);
  for (;;) {
    auto r = rec.step();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    if (r.value().is_done()) break;
    ASSERT_TRUE(r.value().io().wait(*io).ok());
  }
  const std::uint64_t id = again.store->begin_tx().value();
  const auto want = committed_before(h, UINT64_MAX);
  std::set<std::int64_t> keys;
  for (const auto& t : h) keys.insert(t.touched.begin(), t.touched.end());
  for (std::int64_t k : keys) {
    auto r = again.store->read_from_table_or_index(id, rid(k), false).value();
    auto w = want.find(k);
    EXPECT_EQ(r ? Value(decode(*r)) : Value(), w == want.end() ? Value() : Value(w->second))
        << "replayed " << k;
  }
  again.store->rollback_tx(id);
}

TEST(MvccModel, InterleavedConnections) {
  std::uint64_t ops = 0;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    testing::LoggedStore logged;
    MvStore& store = *logged.store;
    std::atomic<std::uint64_t> seq{1};
    std::vector<Driver> conns;
    for (int i = 0; i < 4; ++i) conns.emplace_back(store, seq);
    std::mt19937_64 rng(seed);
    std::vector<TxRecord> history;
    std::mutex mu;
    for (int i = 0; i < 5000; ++i, ++ops) {
      random_step(conns[rng() % conns.size()], rng, 8, history, mu);
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (auto& c : conns) {
      if (c.open()) {
        c.rollback();
        history.push_back(c.rec());
      }
    }
    check_history(history, store);
    check_replay(logged.io, history);
    EXPECT_EQ(store.txs.len(), 0u);
    EXPECT_EQ(store.exclusive_tx.load(), 0u);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed;
      return;
    }
  }
  EXPECT_GE(ops, 100000u);
  epoch::flush();
}

TEST(MvccModel, Threads) {
  for (std::uint64_t round = 1; round <= 3; ++round) {
    testing::LoggedStore logged;
    MvStore& store = *logged.store;
    std::atomic<std::uint64_t> seq{1};
    std::vector<TxRecord> history;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        Driver d(store, seq);
        std::mt19937_64 rng(round * 100 + static_cast<std::uint64_t>(t));
        for (int i = 0; i < 4000; ++i) random_step(d, rng, 6, history, mu);
        if (d.open()) {
          d.rollback();
          std::lock_guard lock(mu);
          history.push_back(d.rec());
        }
      });
    }
    for (auto& th : threads) th.join();
    check_history(history, store);
    check_replay(logged.io, history);
    EXPECT_EQ(store.txs.len(), 0u);
  }
  epoch::flush();
}

}  // namespace
}  // namespace qorda_core::mvcc
