// The vocabulary of the multi-version store: timestamps and transaction
// states packed into single words, table and row identifiers and their
// order, row versions and their chains, and the transaction record.
//
// A version chain is shared between the store's maps, write sets and
// cursors; it is read under its reader lock and changed under its writer
// lock. A Transaction is shared by reference once it is in the store's map:
// its state and flags are atomics that any thread reads without a lock.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/compare.h"

namespace qorda_core::mvcc {

inline constexpr std::uint64_t TIMESTAMP_MASK = (std::uint64_t{1} << 62) - 1;

// Negative: -(root page) for a B-tree found at open, fresh ids below those.
using MVTableId = std::int64_t;

class TransactionState {
 public:
  enum class Kind : std::uint8_t { Active, Preparing, Aborted, Terminated, Committed };
  static TransactionState active() { return {Kind::Active, 0}; }
  static TransactionState preparing(std::uint64_t ts) { return {Kind::Preparing, ts}; }
  static TransactionState aborted() { return {Kind::Aborted, 0}; }
  static TransactionState terminated() { return {Kind::Terminated, 0}; }
  static TransactionState committed(std::uint64_t ts) { return {Kind::Committed, ts}; }

  Kind kind() const { return kind_; }
  // The commit timestamp of Preparing and Committed.
  std::uint64_t ts() const { return ts_; }
  // "Active", "Preparing(5)", "Committed(7)", ...
  std::string to_string() const;
  bool operator==(const TransactionState&) const = default;

  std::uint64_t encode() const;
  // A word that is no valid encoding stops the process.
  static TransactionState decode(std::uint64_t word);

 private:
  TransactionState(Kind k, std::uint64_t ts) : kind_(k), ts_(ts) {}
  Kind kind_;
  std::uint64_t ts_;
};

class AtomicTransactionState {
 public:
  explicit AtomicTransactionState(TransactionState s) : word_(s.encode()) {}
  TransactionState load() const { return TransactionState::decode(word_.load()); }
  void store(TransactionState s) { word_.store(s.encode()); }

 private:
  std::atomic<std::uint64_t> word_;
};

// Who stamped a version: a commit timestamp, or the id of a transaction
// that has not yet put its timestamp in place.
struct TxTimestampOrID {
  enum class Kind : std::uint8_t { Timestamp, TxID };
  Kind kind;
  std::uint64_t value;
  static TxTimestampOrID timestamp(std::uint64_t t) { return {Kind::Timestamp, t}; }
  static TxTimestampOrID tx_id(std::uint64_t id) { return {Kind::TxID, id}; }
  bool operator==(const TxTimestampOrID&) const = default;
};

// An optional stamp in one word: 0 none, bit 62 a timestamp, bit 63 an id,
// so that the value 0 of either kind stays distinct from none.
class PackedTs {
 public:
  PackedTs() = default;
  static PackedTs none() { return {}; }
  static PackedTs pack(std::optional<TxTimestampOrID> v);
  static PackedTs timestamp(std::uint64_t t) { return pack(TxTimestampOrID::timestamp(t)); }
  static PackedTs tx_id(std::uint64_t id) { return pack(TxTimestampOrID::tx_id(id)); }
  std::optional<TxTimestampOrID> unpack() const;
  bool is_none() const { return word_ == 0; }
  bool is_tx(std::uint64_t id) const;
  std::uint64_t word() const { return word_; }
  bool operator==(const PackedTs&) const = default;

 private:
  std::uint64_t word_ = 0;
};

// A position in the write-ahead log; all zero records none.
struct WalPos {
  std::uint32_t checkpoint_seq = 0;
  std::uint64_t frame = 0;
  auto operator<=>(const WalPos&) const = default;
  static WalPos all_ones() { return {UINT32_MAX, UINT64_MAX}; }
};

// The binding of a table id to its B-tree: no root page while the object
// has none yet; `end_ts` all ones while the binding holds.
struct RootEntry {
  std::optional<std::int64_t> root_page;
  std::uint64_t begin_ts = 0;
  std::uint64_t end_ts = UINT64_MAX;
  WalPos wal_pos;
};

// The whole key record of an index entry, with the index's key columns.
struct SortableIndexKey {
  std::vector<std::uint8_t> key;
  std::shared_ptr<const types::IndexInfo> metadata;

  // Column by column under the index's collations and sort orders, over the
  // smaller of the two column counts.
  VResult<std::strong_ordering> compare(const SortableIndexKey& other) const;
  // Are the first `n` columns of this key and `other` equal (collations
  // apply, sort orders do not)?
  VResult<bool> matches_prefix(std::span<const std::uint8_t> other, std::size_t n) const;
  // Is one of the first `n` columns NULL?
  VResult<bool> contains_null(std::size_t n) const;
  // Identical bytes, or compare() equal.
  bool equals(const SortableIndexKey& other) const;
};
using IndexKeyRef = std::shared_ptr<const SortableIndexKey>;

// The key of an inner index map: ordered by the key's comparison.
struct IndexMapKey {
  IndexKeyRef key;
  std::strong_ordering operator<=>(const IndexMapKey& o) const;
  bool operator==(const IndexMapKey& o) const { return (*this <=> o) == 0; }
};

// A table row's integer rowid or an index entry's key record.
class RowKey {
 public:
  RowKey(std::int64_t rowid) : v_(rowid) {}        // NOLINT(google-explicit-constructor)
  RowKey(IndexKeyRef key) : v_(std::move(key)) {}  // NOLINT(google-explicit-constructor)
  bool is_int() const { return v_.index() == 0; }
  std::int64_t as_int() const { return std::get<0>(v_); }
  const IndexKeyRef& as_record() const { return std::get<1>(v_); }
  // Every integer key before every record key.
  std::strong_ordering operator<=>(const RowKey& o) const;
  bool operator==(const RowKey& o) const { return (*this <=> o) == 0; }
  std::string to_string() const;

 private:
  std::variant<std::int64_t, IndexKeyRef> v_;
};

struct RowID {
  MVTableId table_id = 0;
  RowKey row_id{std::int64_t{0}};
  std::strong_ordering operator<=>(const RowID& o) const {
    if (auto c = table_id <=> o.table_id; c != 0) return c;
    return row_id <=> o.row_id;
  }
  bool operator==(const RowID& o) const { return (*this <=> o) == 0; }
};

struct Row {
  RowID id;
  // The record of a table row; absent for an index entry (its key is the record).
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::size_t column_count = 0;

  static Row table_row(RowID id, std::span<const std::uint8_t> payload, std::size_t columns);
  static Row index_row(MVTableId index_id, IndexKeyRef key, std::size_t columns);
  std::span<const std::uint8_t> payload() const;
};

struct RowVersion {
  std::uint64_t id = 0;
  PackedTs begin;
  PackedTs end;
  Row row;
  bool btree_resident = false;
  WalPos materialized_at;
};

struct VersionChain {
  mutable std::shared_mutex mu;
  std::vector<RowVersion> versions;  // ascending effective begin timestamp
};
using ChainRef = std::shared_ptr<VersionChain>;

struct WriteSet {
  std::vector<std::pair<RowID, ChainRef>> entries;
  std::unordered_set<const VersionChain*> seen_chains;
};

// What a savepoint has to undo, and what it restores of the transaction.
struct Savepoint {
  std::vector<std::pair<RowID, std::uint64_t>> created_table_versions;
  std::vector<std::pair<RowID, std::uint64_t>> deleted_table_versions;
  std::vector<std::tuple<MVTableId, IndexKeyRef, std::uint64_t>> created_index_versions;
  std::vector<std::tuple<MVTableId, IndexKeyRef, std::uint64_t>> deleted_index_versions;
  std::vector<std::pair<RowID, ChainRef>> write_set_additions;
  // Named savepoints only (a statement savepoint has none of these).
  std::optional<std::string> name;
  bool began_transaction = false;
  std::int64_t fk_violation_snapshot = 0;
  // The transaction's header and its dirty flag when the savepoint opened.
  std::vector<std::uint8_t> header;
  bool header_dirty = false;

  // Appends the child's records after this one's.
  void merge_from(Savepoint&& child);
};

struct Transaction {
  Transaction(std::uint64_t id, std::uint64_t begin, std::vector<std::uint8_t> hdr, WalPos pos,
              std::uint64_t generation)
      : tx_id(id),
        begin_ts(begin),
        header(std::move(hdr)),
        begin_wal_pos(pos),
        schema_generation(generation) {}

  const std::uint64_t tx_id;
  const std::uint64_t begin_ts;
  AtomicTransactionState state{TransactionState::active()};
  std::mutex write_set_mu;
  WriteSet write_set;
  std::shared_mutex savepoints_mu;
  std::vector<Savepoint> savepoints;
  std::shared_mutex header_mu;
  std::vector<std::uint8_t> header;  // the transaction's copy of the database header
  const WalPos begin_wal_pos;
  const std::uint64_t schema_generation;
  std::atomic<std::uint64_t> pending_dependencies{0};
  std::mutex commit_dep_mu;
  std::unordered_set<std::uint64_t> commit_dep_set;
  std::atomic<bool> header_dirty{false};
  std::atomic<bool> holds_commit_lock{false};
  std::atomic<bool> dependency_aborted{false};
  std::atomic<bool> holds_checkpoint_read_lock{false};

  // Keeps one write-set entry per chain; each call is also recorded in the
  // innermost savepoint.
  void insert_to_write_set(RowID id, ChainRef chain);
  void record_created_table_version(const RowID& id, std::uint64_t version_id);
  void record_deleted_table_version(const RowID& id, std::uint64_t version_id);
  void record_created_index_version(MVTableId index_id, const IndexKeyRef& key,
                                    std::uint64_t version_id);
  void record_deleted_index_version(MVTableId index_id, const IndexKeyRef& key,
                                    std::uint64_t version_id);
};
using TransactionRef = std::shared_ptr<Transaction>;

// One source of begin and commit timestamps, so no two are equal.
class MvccClock {
 public:
  std::uint64_t get_timestamp() {
    std::lock_guard lock(mu_);
    return next_++;
  }
  void reset(std::uint64_t v) {
    std::lock_guard lock(mu_);
    next_ = v;
  }
  std::mutex& mutex() { return mu_; }
  // With mutex() held.
  std::uint64_t get_timestamp_locked() { return next_++; }
  // With mutex() held: the timestamp the next caller gets.
  std::uint64_t peek_locked() const { return next_; }

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
};

}  // namespace qorda_core::mvcc
