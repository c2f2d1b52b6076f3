// Helpers shared by the B-tree tests: driving resumable operations to their
// end, building records, and reading a whole B-tree back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/tests/memory_pager_fixture.h"
#include "engine/core/storage/btree/tests/tree_checker_fixture.h"
#include "engine/core/types/record.h"

namespace qorda_core::storage::btree::testing {

using types::ImmutableRecord;
using types::ValueRef;

// Runs a resumable operation to its end; a failure fails the test.
template <class F>
auto must(MemoryPager& pager, F&& op) {
  auto r = pager.drive(op);
  if (!r.ok()) {
    ADD_FAILURE() << "operation failed: " << r.error().to_string();
    std::abort();
  }
  return std::move(r.value()).value();
}

// The error a resumable operation ends with ("" when it succeeds).
template <class F>
std::string error_of(MemoryPager& pager, F&& op) {
  auto r = pager.drive(op);
  return r.ok() ? std::string() : r.error().to_string();
}

inline ImmutableRecord record_of(std::initializer_list<ValueRef> values) {
  auto r = ImmutableRecord::from_values(values);
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

// A record of one blob column, sized so that the whole record has `size`
// bytes, filled from `seed`.
ImmutableRecord blob_record(std::size_t size, std::uint64_t seed);

inline std::unique_ptr<BTreeCursor> table_cursor(const std::shared_ptr<MemoryPager>& pager,
                                                 std::int64_t root) {
  auto c = BTreeCursor::create(pager, root);
  if (!c.ok()) std::abort();
  return std::move(c).value();
}

inline std::unique_ptr<BTreeCursor> index_cursor(const std::shared_ptr<MemoryPager>& pager,
                                                 std::int64_t root,
                                                 std::shared_ptr<const types::IndexInfo> info) {
  auto c = BTreeCursor::create_index(pager, root, std::move(info));
  if (!c.ok()) std::abort();
  return std::move(c).value();
}

// Key info of an ascending index of `columns` columns plus the rowid.
std::shared_ptr<const types::IndexInfo> index_info(std::size_t columns, bool has_rowid = true);

// Inserts (or overwrites) a table row: seek, then insert.
void put_row(MemoryPager& pager, BTreeCursor& c, std::int64_t rowid, const ImmutableRecord& rec);
// Deletes a row when present; returns whether it was.
bool delete_row(MemoryPager& pager, BTreeCursor& c, std::int64_t rowid);
// Positions an index cursor on the entry equal to `key` (an exact GE probe,
// finished with one `next` when the seek asks for it); false when absent.
bool seek_index_entry(MemoryPager& pager, BTreeCursor& c, const ImmutableRecord& key);
// Inserts an index entry after seeking it.
void put_index(MemoryPager& pager, BTreeCursor& c, const ImmutableRecord& key);

// Every row of a table, in order, by a forward scan.
std::map<std::int64_t, std::vector<std::uint8_t>> scan_table(MemoryPager& pager, BTreeCursor& c);
// The rowids by a backward scan, last first.
std::vector<std::int64_t> scan_table_backwards(MemoryPager& pager, BTreeCursor& c);
// Every entry of an index in order.
std::vector<std::vector<std::uint8_t>> scan_index(MemoryPager& pager, BTreeCursor& c);

}  // namespace qorda_core::storage::btree::testing
