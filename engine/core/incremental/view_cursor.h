// Reading a materialized view inside a transaction that has changed its
// base tables: the view's stored rows, in rowid order, merged with the
// view's delta over the transaction's recorded changes (the circuit run
// without writing anything). At each position the stored row and the
// delta's rows of that rowid are summed by content; rows whose weights
// cancel are stepped over, so a row the transaction removed is not seen,
// one it added is seen at its rowid, one it changed is seen once with its
// new values. The delta is computed again whenever the recorded changes
// have changed since it last was. One connection's thread uses a cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/incremental/dbsp.h"
#include "engine/core/incremental/operator.h"
#include "engine/core/incremental/view_tx_state.h"
#include "engine/core/io/completions.h"
#include "engine/core/schema/schema.h"
#include "engine/core/storage/btree/cursor_trait.h"
#include "engine/core/types/record.h"
#include "engine/core/types/seek.h"

namespace qorda_core::incremental {

// The stored rows of a view as the view cursor moves over them.
class ViewRowsCursor {
 public:
  virtual ~ViewRowsCursor() = default;
  virtual VResult<io::IOResult<types::SeekResult>> seek(std::int64_t rowid, types::SeekOp op) = 0;
  virtual VResult<io::IOResult<void>> next() = 0;
  virtual VResult<io::IOResult<void>> prev() = 0;
  // None when the cursor stands on no row.
  virtual VResult<io::IOResult<std::optional<std::int64_t>>> rowid() = 0;
  virtual VResult<io::IOResult<const types::ImmutableRecord*>> record() = 0;
};

// The view's B-tree through the engine's cursor.
class BTreeViewRows final : public ViewRowsCursor {
 public:
  explicit BTreeViewRows(storage::btree::CursorTrait& cursor) : cursor_(cursor) {}
  VResult<io::IOResult<types::SeekResult>> seek(std::int64_t rowid, types::SeekOp op) override {
    return cursor_.seek(types::SeekKey::table_rowid(rowid), op);
  }
  VResult<io::IOResult<void>> next() override { return cursor_.next(); }
  VResult<io::IOResult<void>> prev() override { return cursor_.prev(); }
  VResult<io::IOResult<std::optional<std::int64_t>>> rowid() override { return cursor_.rowid(); }
  VResult<io::IOResult<const types::ImmutableRecord*>> record() override {
    return cursor_.record();
  }

 private:
  storage::btree::CursorTrait& cursor_;
};

// How stored rows carry their weight: in a last integer column (each row
// present while it is above 0), or not at all (each stored row counts
// once, as views kept by triggers store them).
enum class StoredWeight : std::uint8_t { LastColumn, None };

class MaterializedViewCursor {
 public:
  struct Row {
    std::int64_t rowid = 0;
    std::vector<types::Value> values;  // without the weight
  };

  // `state` reaches the view's state table, which the circuit of a view
  // with grouped, joined or distinct rows reads (and never writes) here.
  MaterializedViewCursor(ViewRowsCursor& stored,
                         std::shared_ptr<schema::LockedIncrementalView> view,
                         std::shared_ptr<ViewTransactionState> changes, StoredWeight weight,
                         DbspStateCursors* state = nullptr);

  // Brings the transaction's delta of the view up to date with the
  // recorded changes; a failed evaluation keeps the previous delta.
  VResult<io::IOResult<void>> ensure_tx_changes_computed();
  // Stands on the first visible row that `op` finds from `key`.
  VResult<io::IOResult<types::SeekResult>> do_seek(std::int64_t key, types::SeekOp op);

  const std::optional<Row>& current() const { return current_; }

 private:
  using Entries = std::vector<std::pair<HashableRow, std::int64_t>>;
  enum class Step : std::uint8_t { Initial, SeekingBtree, AdvancingBtree, Done };

  VResult<io::IOResult<Entries>> read_btree_delta_entry();
  void process_btree_changes(std::int64_t key, types::SeekOp op, Entries entries);

  ViewRowsCursor& stored_;
  std::shared_ptr<schema::LockedIncrementalView> view_;
  std::shared_ptr<ViewTransactionState> changes_;
  StoredWeight weight_;
  DbspStateCursors* state_;
  std::optional<Row> current_;
  Step step_ = Step::Initial;
  std::int64_t target_ = 0;
  // The step past TryAdvance has moved the stored cursor; what is left is
  // reading where it stands.
  bool moved_ = false;
  SimpleZSet tx_delta_;
  // The recorded changes' version the delta was computed at.
  std::uint64_t tx_version_ = 0;
};

}  // namespace qorda_core::incremental
