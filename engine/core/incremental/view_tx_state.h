// The base-table changes a connection's open transaction has made under
// its materialized views, kept per view and per table as weighted rows
// (+1 a row written, -1 a row removed; an UPDATE is its old row's -1 then
// its new row's +1) in the order they were made. Entries are only ever
// appended: a row inserted and removed again leaves both, which cancel
// once the delta is consolidated. A commit hands each view's deltas to
// its circuit and clears them; a rollback clears them. Connection-local:
// one thread at a time; the view's state is shared with the cursors that
// read the view inside the transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/incremental/circuit.h"
#include "engine/core/incremental/dbsp.h"
#include "engine/core/types/value.h"

namespace qorda_core::incremental {

class ViewTransactionState {
 public:
  // Appends (row, +1) to `table`'s delta.
  void insert(const std::string& table, std::int64_t rowid, std::vector<types::Value> values);
  // Appends (row, -1) to `table`'s delta.
  void remove(const std::string& table, std::int64_t rowid, std::vector<types::Value> values);

  // A copy of every table's delta, one entry per table.
  DeltaSet delta_set() const;
  // The number of entries over every table, which grows with each change.
  std::size_t entry_count() const;
  bool empty() const { return entry_count() == 0; }
  // Moves on with every change to the entries, a withdrawal included: a
  // reader that computed the view's delta at one version knows it is stale
  // at another even when as many entries came back as went.
  std::uint64_t version() const { return version_; }
  // Goes back to a mark of `sizes`: each table keeps its first entries up
  // to the count marked (none when unmarked), so a statement undone alone
  // withdraws what it recorded and what came before stays.
  void truncate(const std::map<std::string, std::size_t>& sizes);
  // Withdraws the newest entry of `table` (a change undone with its
  // statement, newest first).
  void drop_last(const std::string& table);
  // Each table's entry count, the mark `truncate` goes back to.
  std::map<std::string, std::size_t> sizes() const;

 private:
  std::map<std::string, Delta> deltas_;
  std::uint64_t version_ = 0;
};

class AllViewsTxState {
 public:
  // The state of `view` (exact bytes), made empty on first use.
  std::shared_ptr<ViewTransactionState> get_or_create(const std::string& view);
  // The state of `view` when one was made.
  std::shared_ptr<ViewTransactionState> get(const std::string& view) const;
  // The views with a state, in name order.
  std::vector<std::string> view_names() const;
  bool empty() const { return views_.empty(); }
  // Forgets every view's state; a cursor still holding one keeps it.
  void clear() { views_.clear(); }

 private:
  std::map<std::string, std::shared_ptr<ViewTransactionState>> views_;
};

}  // namespace qorda_core::incremental
