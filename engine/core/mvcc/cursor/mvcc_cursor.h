// MvccLazyCursor: a table or index cursor in multi-version mode. It shows
// one ordered stream made of two sources: the version chains of the store
// (filtered to the version the cursor's transaction sees) and the rows of
// the object's B-tree, read one at a time as the cursor moves. A B-tree row
// shows only while the store holds nothing that decides the row for this
// transaction; when both sides offer one key the store wins. Deleting a row
// that lives only in the B-tree leaves a tombstone in the store.
//
// The store-side iterator is made on the first step and a row's record is
// built only when asked for. Every operation is resumable: B-tree I/O is
// passed up, and a call repeated with the same arguments continues where
// it stopped (no store change is made before the last I/O of an operation).
// A cursor is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/storage/btree/cursor_trait.h"

namespace qorda_core::mvcc {

using io::IOResult;
using io::PageNumber;
using storage::btree::BTreeKey;
using storage::btree::CursorTrait;
using storage::btree::PagerPort;
using types::IterationDirection;
using types::SeekKey;
using types::SeekOp;
using types::SeekResult;

struct CursorPosition {
  enum class Kind : std::uint8_t { BeforeFirst, Loaded, End };
  Kind kind = Kind::BeforeFirst;
  RowKey key{std::int64_t{0}};
  ChainRef chain;  // the store's chain of a store row
  bool in_btree = false;
  // The version of a store row the positioning found visible.
  std::optional<Row> seen;
};

struct CursorPeek {
  enum class Kind : std::uint8_t { Unpeeked, Candidate, Exhausted };
  Kind kind = Kind::Unpeeked;
  RowKey key{std::int64_t{0}};
  ChainRef chain;
  std::optional<Row> seen;
  bool is_candidate() const { return kind == Kind::Candidate; }
};

class MvccLazyCursor final : public CursorTrait {
 public:
  // `btree` is the cursor over the object's B-tree (null for an object
  // without one). The B-tree is read only while the store's root-page map
  // lets this transaction use it (is_btree_allocated); otherwise every row
  // comes from the store. `index_info` is set for an index cursor.
  static VResult<std::unique_ptr<MvccLazyCursor>> create(
      std::shared_ptr<MvStore> db, std::uint64_t tx_id, MVTableId table_id,
      std::shared_ptr<const types::IndexInfo> index_info, std::unique_ptr<CursorTrait> btree);

  MvccLazyCursor(const MvccLazyCursor&) = delete;
  MvccLazyCursor& operator=(const MvccLazyCursor&) = delete;
  // Never leaves its table's rowid allocator locked.
  ~MvccLazyCursor() override { end_new_rowid(); }

  // CursorTrait.
  VResult<IOResult<void>> last() override;
  VResult<IOResult<void>> next() override;
  VResult<IOResult<void>> prev() override;
  VResult<IOResult<std::optional<std::int64_t>>> rowid() override;
  VResult<IOResult<const types::ImmutableRecord*>> record() override;
  VResult<IOResult<SeekResult>> seek(SeekKey key, SeekOp op) override;
  VResult<IOResult<SeekResult>> seek_unpacked(std::span<const types::ValueRef> key,
                                              SeekOp op) override;
  VResult<IOResult<void>> insert(const BTreeKey& key) override;
  VResult<IOResult<void>> delete_entry() override;
  void set_null_flag(bool flag) override { null_flag_ = flag; }
  bool get_null_flag() const override { return null_flag_; }
  VResult<IOResult<bool>> exists(const types::Value& key) override;
  VResult<IOResult<void>> clear_btree() override;
  VResult<IOResult<void>> btree_destroy() override;
  VResult<IOResult<std::uint64_t>> count() override;
  bool is_empty() const override { return pos_.kind != CursorPosition::Kind::Loaded; }
  PageNumber root_page() const override { return table_id_; }
  VResult<IOResult<void>> rewind() override;
  bool has_record() const override { return pos_.kind == CursorPosition::Kind::Loaded; }
  void set_has_record(bool has_record) override { (void)has_record; }
  const std::shared_ptr<const types::IndexInfo>& get_index_info() const override;
  VResult<IOResult<void>> seek_end() override;
  VResult<IOResult<void>> seek_to_last() override { return last(); }
  bool is_mvcc() const override { return true; }
  void invalidate_record() override { record_.invalidate(); }
  bool has_rowid() const override { return !index_info_ || index_info_->has_rowid; }
  std::shared_ptr<PagerPort> get_pager() const override;
  bool get_skip_advance() const override { return false; }
  void invalidate_btree_cache() override {}
  void register_with_pager() override {}
  void set_has_peers_for_external_writes(bool has_peers) override { (void)has_peers; }
  VResult<IOResult<bool>> try_save_position_for_external_balance() override {
    return IOResult<bool>(true);
  }

  // May this transaction read the object's B-tree? Its binding in the
  // root-page map holds at the transaction's begin, and the B-tree was made
  // at or before the transaction's write-ahead-log snapshot.
  bool is_btree_allocated() const;
  // A rowid allocation through this cursor holds the table's allocator
  // lock from its start until end_new_rowid; false when another holds it.
  bool begin_new_rowid();
  void end_new_rowid();
  std::shared_ptr<RowidAllocator> rowid_allocator() const {
    return db_->get_rowid_allocator(table_id_);
  }
  MVTableId table_id() const { return table_id_; }
  const CursorPosition& position() const { return pos_; }

 private:
  MvccLazyCursor(std::shared_ptr<MvStore> db, std::uint64_t tx_id, MVTableId table_id,
                 std::shared_ptr<const types::IndexInfo> index_info,
                 std::unique_ptr<CursorTrait> btree);

  // Where a positioning starts on each side.
  enum class Anchor : std::uint8_t { First, Last, Key };
  enum class BtreeStep : std::uint8_t { Idle, Init, Step, Read };
  enum class ProbeStep : std::uint8_t { Seek, Step, Read };
  enum class StepMode : std::uint8_t { Stay, Init, Reposition, Advance };

  bool is_index() const { return index_info_ != nullptr; }
  TransactionRef live_tx() const;
  TransactionRef need_tx() const;
  // Forgets the progress of an operation that failed.
  void reset_progress();
  template <class T, class F>
  VResult<IOResult<T>> guarded(F&& op);
  // The sought key as a row key of this cursor (an index key keeps only the
  // columns it has, so that it compares as a prefix).
  RowKey key_of_seek() const;
  void set_seek_key_from(const RowKey& key);
  // Opens the store-side walk in `dir_` from the anchor and fills its peek.
  void open_store_side(Anchor anchor, SeekOp op);
  void advance_store_side();
  // The newest version of the chain the transaction sees.
  std::optional<Row> visible_row(const VersionChain& chain, const Transaction& tx) const;
  // Refills the B-tree peek; with an anchor the B-tree is positioned first.
  VResult<IOResult<void>> advance_btree(std::optional<Anchor> anchor, SeekOp op);
  VResult<IOResult<std::optional<RowKey>>> btree_current_key();
  bool btree_row_valid(const RowKey& key) const;
  void refresh_position();
  // Positions both sides from the anchor in direction `dir` and merges.
  VResult<IOResult<void>> position(IterationDirection dir, Anchor anchor, SeekOp op);
  VResult<IOResult<void>> step(IterationDirection dir);
  std::strong_ordering compare_keys(const RowKey& a, const RowKey& b) const;
  VResult<bool> current_matches_seek(SeekOp op) const;
  // The current row's record; null when no version is visible.
  VResult<IOResult<const types::ImmutableRecord*>> current_row();
  // The B-tree's record of `key`, when the B-tree holds it.
  VResult<IOResult<std::optional<std::vector<std::uint8_t>>>> probe_btree(const RowKey& key);
  Row row_for(const RowKey& key, std::span<const std::uint8_t> payload) const;

  std::shared_ptr<MvStore> db_;
  std::uint64_t tx_id_;
  MVTableId table_id_;
  std::shared_ptr<const types::IndexInfo> index_info_;
  std::unique_ptr<CursorTrait> btree_;
  TransactionRef tx_;

  using TableRange = SkipMap<RowID, ChainRef>::RangeT<RowID>;
  using IndexRange = IndexRows::RangeT<IndexMapKey>;
  std::optional<TableRange> table_it_;
  IndexRowsRef index_map_;
  std::optional<IndexRange> index_it_;

  CursorPosition pos_;
  CursorPeek store_peek_;
  CursorPeek btree_peek_;
  IterationDirection dir_ = IterationDirection::Forwards;
  types::ImmutableRecord record_;
  types::ImmutableRecord seek_record_;  // the key a positioning seeks
  std::int64_t seek_rowid_ = 0;
  types::ImmutableRecord unpacked_key_;
  BtreeStep btree_step_ = BtreeStep::Idle;
  ProbeStep probe_step_ = ProbeStep::Seek;
  StepMode step_mode_ = StepMode::Stay;
  bool position_started_ = false;
  bool step_started_ = false;
  bool step_btree_ = false;
  bool seek_started_ = false;
  bool count_started_ = false;
  bool count_positioned_ = false;
  bool count_stepping_ = false;
  bool null_flag_ = false;
  bool creating_new_rowid_ = false;
  // A write left the peeks behind the position: the next step seeks again.
  bool stale_peeks_ = false;
  std::uint64_t count_ = 0;
};

}  // namespace qorda_core::mvcc
