// The two resumable machines through which a checkpoint writes one row or
// index entry into a B-tree, or removes one. Each step does one cursor call;
// I/O is handed up with the state unchanged, and the next step repeats the
// same call (the cursor's calls are resumable themselves).
#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/mvcc/database/types.h"
#include "engine/core/storage/btree/cursor_trait.h"

namespace qorda_core::mvcc {

// Inserts a table row or index entry, or overwrites the row with its key.
class WriteRowStateMachine {
 public:
  enum class State : std::uint8_t { Initial, Seek, Advance, Insert, Next };
  WriteRowStateMachine(Row row, storage::btree::CursorTrait& cursor)
      : row_(std::move(row)), cursor_(cursor) {}

  // Done once the row is in the B-tree.
  VResult<io::IOResult<void>> step();
  bool is_finalized() const { return finalized_; }
  State state() const { return state_; }

 private:
  Row row_;
  storage::btree::CursorTrait& cursor_;
  types::ImmutableRecord record_;
  bool finalized_ = false;
  State state_ = State::Initial;
};

// Removes a table row or index entry; its absence is a corrupt database.
class DeleteRowStateMachine {
 public:
  enum class State : std::uint8_t { Initial, Seek, Advance, Check, Delete };
  DeleteRowStateMachine(RowKey key, storage::btree::CursorTrait& cursor)
      : key_(std::move(key)), cursor_(cursor) {}

  VResult<io::IOResult<void>> step();
  bool is_finalized() const { return finalized_; }
  State state() const { return state_; }

 private:
  RowKey key_;
  storage::btree::CursorTrait& cursor_;
  types::ImmutableRecord record_;  // the index key sought
  bool finalized_ = false;
  State state_ = State::Initial;
};

}  // namespace qorda_core::mvcc
