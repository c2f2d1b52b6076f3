#include "engine/core/mvcc/cursor/mvcc_cursor.h"

#include <limits>

namespace qorda_core::mvcc {

namespace {

using types::ImmutableRecord;

// A B-tree seek that lands on the first (GE) or last (LE) entry of a
// prefix; the cursor itself decides whether an equality probe matched.
SeekOp without_eq(SeekOp op) {
  switch (op.kind()) {
    case SeekOp::Kind::GE:
      return SeekOp::ge(false);
    case SeekOp::Kind::LE:
      return SeekOp::le(false);
    default:
      return op;
  }
}

bool forwards(IterationDirection d) { return d == IterationDirection::Forwards; }

}  // namespace

VResult<std::unique_ptr<MvccLazyCursor>> MvccLazyCursor::create(
    std::shared_ptr<MvStore> db, std::uint64_t tx_id, MVTableId table_id,
    std::shared_ptr<const types::IndexInfo> index_info, std::unique_ptr<CursorTrait> btree) {
  if (table_id >= 0) {
    return ombry::err(VarloError::internal("a multi-version cursor needs a negative table id"));
  }
  return std::unique_ptr<MvccLazyCursor>(
      new MvccLazyCursor(std::move(db), tx_id, table_id, std::move(index_info), std::move(btree)));
}

MvccLazyCursor::MvccLazyCursor(std::shared_ptr<MvStore> db, std::uint64_t tx_id, MVTableId table_id,
                               std::shared_ptr<const types::IndexInfo> index_info,
                               std::unique_ptr<CursorTrait> btree)
    : db_(std::move(db)),
      tx_id_(tx_id),
      table_id_(table_id),
      index_info_(std::move(index_info)),
      btree_(std::move(btree)),
      tx_(db_->get_tx(tx_id)) {}

const std::shared_ptr<const types::IndexInfo>& MvccLazyCursor::get_index_info() const {
  if (!index_info_) fatal("get_index_info called on table cursor");
  return index_info_;
}

bool MvccLazyCursor::is_btree_allocated() const {
  if (!btree_) return false;
  auto e = db_->table_id_to_rootpage.get(table_id_);
  if (!e) return false;
  const RootEntry& r = e->value();
  if (!r.root_page || r.wal_pos == WalPos::all_ones()) return false;
  const TransactionRef tx = live_tx();
  const std::uint64_t begin = tx ? tx->begin_ts : UINT64_MAX;
  const WalPos at = tx ? tx->begin_wal_pos : WalPos::all_ones();
  if (begin < r.begin_ts) return false;
  if (r.end_ts != UINT64_MAX && begin >= r.end_ts) return false;
  return at >= r.wal_pos;
}

bool MvccLazyCursor::begin_new_rowid() {
  if (creating_new_rowid_) return true;
  if (!db_->get_rowid_allocator(table_id_)->try_lock()) return false;
  creating_new_rowid_ = true;
  return true;
}

void MvccLazyCursor::end_new_rowid() {
  if (!creating_new_rowid_) return;
  db_->get_rowid_allocator(table_id_)->unlock();
  creating_new_rowid_ = false;
}

std::shared_ptr<PagerPort> MvccLazyCursor::get_pager() const {
  return btree_ ? btree_->get_pager() : nullptr;
}

TransactionRef MvccLazyCursor::live_tx() const {
  // The record taken at creation stands while the transaction runs; after
  // its end the map decides (it may have left the store).
  if (tx_ && tx_->state.load().kind() == TransactionState::Kind::Active) return tx_;
  return db_->get_tx(tx_id_);
}

TransactionRef MvccLazyCursor::need_tx() const {
  TransactionRef tx = live_tx();
  if (!tx) fatal("transaction should exist in txs map");
  return tx;
}

void MvccLazyCursor::reset_progress() {
  btree_step_ = BtreeStep::Idle;
  probe_step_ = ProbeStep::Seek;
  position_started_ = false;
  step_started_ = false;
  seek_started_ = false;
  count_started_ = false;
}

// ---- the store side ----

RowKey MvccLazyCursor::key_of_seek() const {
  if (!is_index()) return RowKey(seek_rowid_);
  auto payload = seek_record_.get_payload();
  // Only the columns the seek key has take part in its comparisons.
  auto info = std::make_shared<types::IndexInfo>(*index_info_);
  const std::size_t cols =
      std::min(types::immutable_record::column_count(payload), info->key_info.size());
  info->key_info.resize(cols);
  info->num_cols = cols;
  return RowKey(std::make_shared<const SortableIndexKey>(
      SortableIndexKey{std::vector<std::uint8_t>(payload.begin(), payload.end()), info}));
}

std::optional<Row> MvccLazyCursor::visible_row(const VersionChain& chain,
                                               const Transaction& tx) const {
  std::shared_lock lock(chain.mu);
  for (std::size_t i = chain.versions.size(); i-- > 0;) {
    if (db_->is_visible_to(chain.versions[i], tx)) return chain.versions[i].row;
  }
  return std::nullopt;
}

void MvccLazyCursor::open_store_side(Anchor anchor, SeekOp op) {
  table_it_.reset();
  index_it_.reset();
  const bool keyed = anchor == Anchor::Key;
  const bool lower_side = keyed && forwards(op.direction());
  const bool upper_side = keyed && !forwards(op.direction());
  const bool exclusive = op.kind() == SeekOp::Kind::GT || op.kind() == SeekOp::Kind::LT;
  if (!is_index()) {
    const RowID lo{table_id_, RowKey(std::numeric_limits<std::int64_t>::min())};
    const RowID hi{table_id_, RowKey(std::numeric_limits<std::int64_t>::max())};
    const RowID at{table_id_, key_of_seek()};
    auto bound = [&](bool keyed_side, const RowID& end) {
      if (!keyed_side) return OwnedBound<RowID>::included(end);
      return exclusive ? OwnedBound<RowID>::excluded(at) : OwnedBound<RowID>::included(at);
    };
    table_it_.emplace(db_->rows.range(bound(lower_side, lo), bound(upper_side, hi)));
  } else {
    // Reading an index makes its (empty) map in the store.
    index_map_ = db_->get_or_create_index_rows(table_id_);
    auto bound = [&](bool keyed_side) {
      if (!keyed_side) return OwnedBound<IndexMapKey>::unbounded();
      IndexMapKey k{key_of_seek().as_record()};
      return exclusive ? OwnedBound<IndexMapKey>::excluded(std::move(k))
                       : OwnedBound<IndexMapKey>::included(std::move(k));
    };
    index_it_.emplace(index_map_->range(bound(lower_side), bound(upper_side)));
  }
  advance_store_side();
}

void MvccLazyCursor::advance_store_side() {
  TransactionRef tx = need_tx();
  const bool fwd = forwards(dir_);
  for (;;) {
    if (!is_index()) {
      if (!table_it_)
        fatal(
            "mv_store_iterator must be initialized when calling get_row_id_for_table_in_direction");
      auto e = fwd ? table_it_->next() : table_it_->next_back();
      if (!e || e->key().table_id != table_id_) break;
      if (auto seen = visible_row(*e->value(), *tx)) {
        store_peek_ =
            CursorPeek{CursorPeek::Kind::Candidate, e->key().row_id, e->value(), std::move(seen)};
        return;
      }
    } else {
      if (!index_it_)
        fatal(
            "mv_store_iterator must be initialized when calling get_row_id_for_index_in_direction");
      auto e = fwd ? index_it_->next() : index_it_->next_back();
      if (!e) break;
      if (auto seen = visible_row(*e->value(), *tx)) {
        store_peek_ = CursorPeek{CursorPeek::Kind::Candidate, RowKey(e->key().key), e->value(),
                                 std::move(seen)};
        return;
      }
    }
  }
  store_peek_ =
      CursorPeek{CursorPeek::Kind::Exhausted, RowKey(std::int64_t{0}), nullptr, std::nullopt};
}

// ---- the B-tree side ----

VResult<IOResult<std::optional<RowKey>>> MvccLazyCursor::btree_current_key() {
  if (!is_index()) {
    std::optional<std::int64_t> r = TRY_IO(btree_->rowid());
    if (!r) return IOResult<std::optional<RowKey>>(std::optional<RowKey>());
    return IOResult<std::optional<RowKey>>(std::optional<RowKey>(RowKey(*r)));
  }
  const ImmutableRecord* rec = TRY_IO(btree_->record());
  if (rec == nullptr) return IOResult<std::optional<RowKey>>(std::optional<RowKey>());
  auto payload = rec->get_payload();
  RowKey k(std::make_shared<const SortableIndexKey>(
      SortableIndexKey{std::vector<std::uint8_t>(payload.begin(), payload.end()), index_info_}));
  return IOResult<std::optional<RowKey>>(std::optional<RowKey>(std::move(k)));
}

bool MvccLazyCursor::btree_row_valid(const RowKey& key) const {
  return db_->query_btree_version_is_valid(table_id_, key, tx_id_);
}

VResult<IOResult<void>> MvccLazyCursor::advance_btree(std::optional<Anchor> anchor, SeekOp op) {
  auto exhausted = [&] {
    btree_peek_ =
        CursorPeek{CursorPeek::Kind::Exhausted, RowKey(std::int64_t{0}), nullptr, std::nullopt};
    btree_step_ = BtreeStep::Idle;
    return IOResult<void>();
  };
  if (btree_step_ == BtreeStep::Idle) {
    // A step without an anchor moves on from a row the B-tree gave: the
    // tree was there for this transaction when it was positioned, and
    // stays there while the transaction runs.
    if (anchor && !is_btree_allocated()) return exhausted();
    btree_step_ = anchor ? BtreeStep::Init : BtreeStep::Step;
  }
  const bool fwd = forwards(dir_);
  for (;;) {
    switch (btree_step_) {
      case BtreeStep::Idle:
      case BtreeStep::Init: {
        const Anchor a = anchor.value_or(Anchor::First);
        if (a == Anchor::First) {
          TRY_IO(btree_->rewind());
        } else if (a == Anchor::Last) {
          TRY_IO(btree_->last());
        } else {
          const SeekKey key =
              is_index() ? SeekKey::index_key(seek_record_) : SeekKey::table_rowid(seek_rowid_);
          const SeekResult r = TRY_IO(btree_->seek(key, without_eq(op)));
          if (r == SeekResult::NotFound) return exhausted();
          if (r == SeekResult::TryAdvance) {
            btree_step_ = BtreeStep::Step;
            continue;
          }
        }
        if (!btree_->has_record()) return exhausted();
        btree_step_ = BtreeStep::Read;
        continue;
      }
      case BtreeStep::Step:
        TRY_IO(fwd ? btree_->next() : btree_->prev());
        if (!btree_->has_record()) return exhausted();
        btree_step_ = BtreeStep::Read;
        continue;
      case BtreeStep::Read: {
        std::optional<RowKey> k = TRY_IO(btree_current_key());
        if (!k) return exhausted();
        if (!btree_row_valid(*k)) {
          btree_step_ = BtreeStep::Step;
          continue;
        }
        btree_peek_ = CursorPeek{CursorPeek::Kind::Candidate, std::move(*k), nullptr, std::nullopt};
        btree_step_ = BtreeStep::Idle;
        return IOResult<void>();
      }
    }
  }
}

// ---- merging ----

std::strong_ordering MvccLazyCursor::compare_keys(const RowKey& a, const RowKey& b) const {
  return a <=> b;
}

void MvccLazyCursor::refresh_position() {
  const bool fwd = forwards(dir_);
  const CursorPeek* win = nullptr;
  if (store_peek_.is_candidate() && btree_peek_.is_candidate()) {
    const auto c = compare_keys(store_peek_.key, btree_peek_.key);
    // Equal keys go to the store in both directions.
    win = (fwd ? c <= 0 : c >= 0) ? &store_peek_ : &btree_peek_;
  } else if (store_peek_.is_candidate()) {
    win = &store_peek_;
  } else if (btree_peek_.is_candidate()) {
    win = &btree_peek_;
  }
  if (win == nullptr) {
    pos_ = CursorPosition{fwd ? CursorPosition::Kind::End : CursorPosition::Kind::BeforeFirst,
                          RowKey(std::int64_t{0}), nullptr, false, std::nullopt};
    return;
  }
  const bool from_btree = win == &btree_peek_;
  pos_ = CursorPosition{CursorPosition::Kind::Loaded, win->key, from_btree ? nullptr : win->chain,
                        from_btree, from_btree ? std::nullopt : win->seen};
}

VResult<IOResult<void>> MvccLazyCursor::position(IterationDirection dir, Anchor anchor, SeekOp op) {
  if (!position_started_) {
    position_started_ = true;
    dir_ = dir;
    store_peek_ = CursorPeek{};
    btree_peek_ = CursorPeek{};
    btree_step_ = BtreeStep::Idle;
    stale_peeks_ = false;
    open_store_side(anchor, op);
  }
  TRY_IO(advance_btree(anchor, op));
  position_started_ = false;
  refresh_position();
  record_.invalidate();
  return IOResult<void>();
}

void MvccLazyCursor::set_seek_key_from(const RowKey& key) {
  if (key.is_int()) {
    seek_rowid_ = key.as_int();
    return;
  }
  seek_record_.invalidate();
  auto st = seek_record_.start_serialization(key.as_record()->key);
  if (!st.ok()) fatal("cannot copy the current index key");
}

VResult<IOResult<void>> MvccLazyCursor::step(IterationDirection dir) {
  const bool fwd = forwards(dir);
  if (!step_started_) {
    step_started_ = true;
    step_btree_ = false;
    switch (pos_.kind) {
      case CursorPosition::Kind::BeforeFirst:
        step_mode_ = fwd ? StepMode::Init : StepMode::Stay;
        break;
      case CursorPosition::Kind::End:
        step_mode_ = fwd ? StepMode::Stay : StepMode::Init;
        break;
      case CursorPosition::Kind::Loaded:
        if (stale_peeks_ || dir != dir_) {
          step_mode_ = StepMode::Reposition;
          set_seek_key_from(pos_.key);
        } else {
          step_mode_ = StepMode::Advance;
          if (pos_.in_btree) {
            step_btree_ = true;
          } else {
            advance_store_side();
            // A B-tree copy of the key just left behind is not shown again.
            step_btree_ = btree_peek_.is_candidate() && btree_peek_.key == pos_.key;
          }
        }
        break;
    }
  }
  switch (step_mode_) {
    case StepMode::Stay:
      break;
    case StepMode::Init:
      TRY_IO(position(dir, fwd ? Anchor::First : Anchor::Last, SeekOp::ge(false)));
      break;
    case StepMode::Reposition:
      TRY_IO(position(dir, Anchor::Key, fwd ? SeekOp::gt() : SeekOp::lt()));
      break;
    case StepMode::Advance:
      if (step_btree_) TRY_IO(advance_btree(std::nullopt, SeekOp::ge(false)));
      refresh_position();
      break;
  }
  step_started_ = false;
  record_.invalidate();
  return IOResult<void>();
}

template <class T, class F>
VResult<IOResult<T>> MvccLazyCursor::guarded(F&& op) {
  auto r = op();
  if (!r.ok()) reset_progress();
  return r;
}

VResult<IOResult<void>> MvccLazyCursor::next() {
  return guarded<void>([&] { return step(IterationDirection::Forwards); });
}

VResult<IOResult<void>> MvccLazyCursor::prev() {
  return guarded<void>([&] { return step(IterationDirection::Backwards); });
}

VResult<IOResult<void>> MvccLazyCursor::rewind() {
  return guarded<void>(
      [&] { return position(IterationDirection::Forwards, Anchor::First, SeekOp::ge(false)); });
}

VResult<IOResult<void>> MvccLazyCursor::last() {
  return guarded<void>(
      [&] { return position(IterationDirection::Backwards, Anchor::Last, SeekOp::le(false)); });
}

VResult<IOResult<void>> MvccLazyCursor::seek_end() {
  // Positions after the last row; an insert needs no position here.
  reset_progress();
  table_it_.reset();
  index_it_.reset();
  dir_ = IterationDirection::Forwards;
  pos_ = CursorPosition{CursorPosition::Kind::End, RowKey(std::int64_t{0}), nullptr, false,
                        std::nullopt};
  store_peek_ = CursorPeek{};
  btree_peek_ = CursorPeek{};
  record_.invalidate();
  return IOResult<void>();
}

VResult<bool> MvccLazyCursor::current_matches_seek(SeekOp op) const {
  if (pos_.kind != CursorPosition::Kind::Loaded) return false;
  if (!op.eq_only()) return true;
  if (!is_index()) return pos_.key.is_int() && pos_.key.as_int() == seek_rowid_;
  auto payload = seek_record_.get_payload();
  const std::size_t n =
      std::min(types::immutable_record::column_count(payload), index_info_->key_info.size());
  return pos_.key.as_record()->matches_prefix(payload, n);
}

VResult<IOResult<SeekResult>> MvccLazyCursor::seek(SeekKey key, SeekOp op) {
  return guarded<SeekResult>([&]() -> VResult<IOResult<SeekResult>> {
    if (!seek_started_) {
      seek_started_ = true;
      if (key.is_table_rowid() == is_index()) {
        seek_started_ = false;
        return ombry::err(VarloError::internal("seek key does not fit the cursor"));
      }
      if (key.is_table_rowid()) {
        seek_rowid_ = key.rowid();
      } else {
        seek_record_.invalidate();
        TRY(seek_record_.start_serialization(key.record().get_payload()));
      }
    }
    TRY_IO(position(op.direction(), Anchor::Key, op));
    seek_started_ = false;
    const bool found = TRY(current_matches_seek(op));
    return IOResult<SeekResult>(found ? SeekResult::Found : SeekResult::NotFound);
  });
}

VResult<IOResult<SeekResult>> MvccLazyCursor::seek_unpacked(std::span<const types::ValueRef> key,
                                                            SeekOp op) {
  if (!seek_started_) {
    unpacked_key_ = TRY(ImmutableRecord::from_values(key));
  }
  return seek(SeekKey::index_key(unpacked_key_), op);
}

VResult<IOResult<bool>> MvccLazyCursor::exists(const types::Value& key) {
  if (is_index()) return ombry::err(VarloError::internal("exists on an index cursor"));
  const auto rowid = key.as_integer();
  if (!rowid) return ombry::err(VarloError::internal("exists needs an integer rowid"));
  const SeekResult r = TRY_IO(seek(SeekKey::table_rowid(*rowid), SeekOp::ge(true)));
  return IOResult<bool>(r == SeekResult::Found);
}

VResult<IOResult<std::uint64_t>> MvccLazyCursor::count() {
  return guarded<std::uint64_t>([&]() -> VResult<IOResult<std::uint64_t>> {
    if (!count_started_) {
      count_started_ = true;
      count_positioned_ = false;
      count_stepping_ = false;
      count_ = 0;
    }
    if (!count_positioned_) {
      TRY_IO(position(IterationDirection::Forwards, Anchor::First, SeekOp::ge(false)));
      count_positioned_ = true;
    }
    while (pos_.kind == CursorPosition::Kind::Loaded) {
      if (!count_stepping_) {
        ++count_;
        count_stepping_ = true;
      }
      TRY_IO(step(IterationDirection::Forwards));
      count_stepping_ = false;
    }
    count_started_ = false;
    return IOResult<std::uint64_t>(count_);
  });
}

// ---- reading ----

VResult<IOResult<const ImmutableRecord*>> MvccLazyCursor::current_row() {
  using R = IOResult<const ImmutableRecord*>;
  if (null_flag_ || pos_.kind != CursorPosition::Kind::Loaded) return R(nullptr);
  if (pos_.in_btree) return btree_->record();
  TransactionRef tx = live_tx();
  if (!tx) return ombry::err(VarloError::no_such_transaction_id(std::to_string(tx_id_)));
  if (tx->state.load().kind() != TransactionState::Kind::Active) {
    fatal("tx.state == TransactionState :: Active");
  }
  ChainRef chain = pos_.chain;
  if (!chain) fatal("internal error: entered unreachable code: matched Loaded above");
  std::shared_lock lock(chain->mu);
  for (std::size_t i = chain->versions.size(); i-- > 0;) {
    const RowVersion& v = chain->versions[i];
    if (!db_->is_visible_to(v, *tx)) continue;
    record_.invalidate();
    TRY(record_.start_serialization(v.row.payload()));
    return R(&record_);
  }
  // The version found may have vanished since: its writer was preparing
  // when read and has aborted. The transaction cannot commit any more (it
  // depended on that writer), but until it ends it reads the row it was
  // positioned on rather than a found row without a record.
  if (pos_.seen && tx->dependency_aborted.load()) {
    record_.invalidate();
    TRY(record_.start_serialization(pos_.seen->payload()));
    return R(&record_);
  }
  return R(nullptr);
}

VResult<IOResult<const ImmutableRecord*>> MvccLazyCursor::record() { return current_row(); }

VResult<IOResult<std::optional<std::int64_t>>> MvccLazyCursor::rowid() {
  using R = IOResult<std::optional<std::int64_t>>;
  if (null_flag_ || pos_.kind != CursorPosition::Kind::Loaded) return R(std::nullopt);
  if (pos_.key.is_int()) return R(pos_.key.as_int());
  if (!index_info_->has_rowid) return R(std::nullopt);
  ImmutableRecord rec;
  TRY(rec.start_serialization(pos_.key.as_record()->key));
  const std::size_t cols = types::immutable_record::column_count(rec.get_payload());
  if (cols == 0) return ombry::err(VarloError::corrupt("index key without a rowid"));
  const types::ValueRef v = TRY(rec.get_value(cols - 1));
  return R(v.as_integer());
}

// ---- writing ----

VResult<IOResult<std::optional<std::vector<std::uint8_t>>>> MvccLazyCursor::probe_btree(
    const RowKey& key) {
  using R = IOResult<std::optional<std::vector<std::uint8_t>>>;
  if (!btree_) return R(std::nullopt);
  for (;;) {
    switch (probe_step_) {
      case ProbeStep::Seek: {
        const SeekKey sk =
            is_index() ? SeekKey::index_key(seek_record_) : SeekKey::table_rowid(key.as_int());
        const SeekResult r = TRY_IO(btree_->seek(sk, SeekOp::ge(!is_index())));
        if (r == SeekResult::NotFound) return R(std::nullopt);
        probe_step_ = r == SeekResult::TryAdvance ? ProbeStep::Step : ProbeStep::Read;
        continue;
      }
      case ProbeStep::Step:
        TRY_IO(btree_->next());
        probe_step_ = ProbeStep::Read;
        continue;
      case ProbeStep::Read: {
        if (!btree_->has_record()) return R(std::nullopt);
        std::optional<RowKey> k = TRY_IO(btree_current_key());
        if (!k || !(*k == key)) return R(std::nullopt);
        const ImmutableRecord* rec = TRY_IO(btree_->record());
        if (rec == nullptr) {
          return ombry::err(VarloError::corrupt(
              "Btree cursor should have a record when deleting a row that only exists in the "
              "btree"));
        }
        auto p = rec->get_payload();
        return R(std::vector<std::uint8_t>(p.begin(), p.end()));
      }
    }
  }
}

Row MvccLazyCursor::row_for(const RowKey& key, std::span<const std::uint8_t> payload) const {
  const std::size_t cols = types::immutable_record::column_count(payload);
  if (key.is_int()) return Row::table_row(RowID{table_id_, key}, payload, cols);
  return Row::index_row(table_id_, key.as_record(), cols);
}

VResult<IOResult<void>> MvccLazyCursor::insert(const BTreeKey& key) {
  return guarded<void>([&]() -> VResult<IOResult<void>> {
    const ImmutableRecord* rec = key.get_record();
    if (rec == nullptr) return ombry::err(VarloError::internal("insert without a record"));
    if (key.is_table_rowid() == is_index()) {
      return ombry::err(VarloError::internal("insert key does not fit the cursor"));
    }
    auto payload = rec->get_payload();
    RowKey rk = key.is_table_rowid()
                    ? RowKey(TRY(key.to_rowid()))
                    : RowKey(std::make_shared<const SortableIndexKey>(SortableIndexKey{
                          std::vector<std::uint8_t>(payload.begin(), payload.end()), index_info_}));
    const RowID id{table_id_, rk};
    // Replacing a row ends its visible version first: in the store, or in
    // the B-tree by a tombstone. All B-tree reads come before any change.
    std::optional<Row> visible =
        TRY(db_->read_from_table_or_index(tx_id_, id, is_index(), table_id_));
    std::optional<std::vector<std::uint8_t>> in_btree;
    if (!visible && is_btree_allocated()) {
      if (is_index() && probe_step_ == ProbeStep::Seek) set_seek_key_from(rk);
      in_btree = TRY_IO(probe_btree(rk));
      probe_step_ = ProbeStep::Seek;
      if (in_btree && !btree_row_valid(rk)) in_btree.reset();
    }
    if (visible) {
      TRY(db_->delete_from_table_or_index(tx_id_, id, is_index(), table_id_));
    } else if (in_btree) {
      TRY(db_->insert_tombstone_to_table_or_index(tx_id_, id, row_for(rk, *in_btree), is_index(),
                                                  table_id_));
    }
    TRY(db_->insert_to_table_or_index(tx_id_, row_for(rk, payload), is_index(), table_id_));
    ChainRef chain;
    if (!is_index()) {
      if (auto e = db_->rows.get(id)) chain = e->value();
    } else if (auto m = db_->index_rows.get(table_id_)) {
      if (auto e = m->value()->get(IndexMapKey{rk.as_record()})) chain = e->value();
    }
    pos_ = CursorPosition{CursorPosition::Kind::Loaded, rk, chain, false, std::nullopt};
    // The B-tree probe moved the B-tree cursor: the next step seeks again.
    stale_peeks_ = true;
    record_.invalidate();
    return IOResult<void>();
  });
}

VResult<IOResult<void>> MvccLazyCursor::delete_entry() {
  return guarded<void>([&]() -> VResult<IOResult<void>> {
    if (pos_.kind != CursorPosition::Kind::Loaded) {
      return ombry::err(VarloError::internal("delete without a current row"));
    }
    const RowID id{table_id_, pos_.key};
    if (pos_.in_btree) {
      if (!is_btree_allocated()) {
        fatal(
            "MVCC cursor marked current row as B-tree resident without an allocated B-tree | "
            "row_id=" +
            pos_.key.to_string());
      }
      const ImmutableRecord* rec = TRY_IO(btree_->record());
      if (rec == nullptr) {
        return ombry::err(VarloError::corrupt(
            "Btree cursor should have a record when deleting a row that only exists in the "
            "btree"));
      }
      TRY(db_->insert_tombstone_to_table_or_index(tx_id_, id, row_for(pos_.key, rec->get_payload()),
                                                  is_index(), table_id_));
    } else {
      TRY(db_->delete_from_table_or_index(tx_id_, id, is_index(), table_id_));
    }
    record_.invalidate();
    return IOResult<void>();
  });
}

VResult<IOResult<void>> MvccLazyCursor::clear_btree() {
  return ombry::err(VarloError::internal("not yet implemented"));
}

VResult<IOResult<void>> MvccLazyCursor::btree_destroy() {
  return ombry::err(VarloError::internal("not yet implemented"));
}

}  // namespace qorda_core::mvcc
