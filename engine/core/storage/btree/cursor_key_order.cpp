// The key order within one page, checked by reads: a page whose cells are
// not in key order would give rows twice, out of order or not at all, so a
// read refuses it with the corruption error before it answers from it. Each
// loaded page is checked once (the page keeps the answer until its bytes are
// loaded again), so a scan or a run of seeks pays one pass per page read.
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/cursor_internal.h"
#include "engine/core/storage/btree/small_vec.h"

namespace qorda_core::storage::btree {

using namespace internal;

namespace {

// For a table leaf read from first cell to last: every rowid decodes and is
// above the one before it. Corrupt "page {id} cell {idx} has rowid {r}, not
// above the rowid {prev} of the cell before it" otherwise (or the cell
// pointer's own error).
VResult<void> check_table_leaf_rowid_order(const PageInner& page) {
  const std::size_t n = page.cell_count();
  std::int64_t prev = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t rowid = 0;
    if (!page.try_table_leaf_rowid(i, rowid)) {
      if (!page.cell_start_sound(page.cell_get_raw_start_offset(i)))
        return ombry::err(page.cell_pointer_error(i));
      return ombry::err(VarloError::corrupt(cat("page ", page.id, " cell ", i, ": invalid rowid")));
    }
    if (i > 0 && rowid <= prev) {
      return ombry::err(
          VarloError::corrupt(cat("page ", page.id, " cell ", i, " has rowid ", rowid,
                                  ", not above the rowid ", prev, " of the cell before it")));
    }
    prev = rowid;
  }
  return {};
}

// A table interior page's dividers never fall: each bounds the rowids of
// the subtree left of it. Cells it cannot read are left to the descent,
// which names their damage.
VResult<void> check_table_interior_rowid_order(const PageInner& page) {
  const std::size_t n = page.cell_count();
  std::optional<std::int64_t> prev;
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t rowid = 0;
    if (!page.try_table_interior_rowid(i, rowid)) {
      prev.reset();
      continue;
    }
    if (prev && rowid < *prev) {
      return ombry::err(
          VarloError::corrupt(cat("page ", page.id, " cell ", i, " has rowid ", rowid,
                                  ", below the rowid ", *prev, " of the cell before it")));
    }
    prev = rowid;
  }
  return {};
}

using KeyValues = SmallVec<types::ValueRef, 16>;

// The first `limit` values of a record; false when its header or a value
// does not decode (the read of that cell names the damage).
bool record_values(std::span<const std::uint8_t> record, std::size_t limit, KeyValues& out) {
  out.clear();
  auto it = types::ValueIterator::create(record);
  if (!it.ok()) return false;
  while (out.size() < limit) {
    auto v = it.value().next();
    if (!v) break;
    if (!v->ok()) return false;
    out.push_back(v->value());
  }
  return true;
}

}  // namespace

namespace internal {

std::optional<std::size_t> first_key_out_of_order(const PageInner& page,
                                                  const types::IndexInfo& info,
                                                  std::size_t usable) {
  const std::span<const types::KeyInfo> key_info(info.key_info);
  if (key_info.empty()) return std::nullopt;
  const std::size_t n = page.cell_count();
  KeyValues prev;
  bool have_prev = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto record = local_cell_payload(page, i, usable);
    if (!record) {
      have_prev = false;
      continue;
    }
    if (have_prev) {
      const std::span<const types::ValueRef> key(prev.data(), prev.size());
      auto order =
          types::compare_records_generic(*record, key, key_info, 0, std::strong_ordering::equal);
      if (order.ok() && order.value() < 0) return i;
    }
    have_prev = record_values(*record, key_info.size(), prev) && !prev.empty();
  }
  return std::nullopt;
}

}  // namespace internal

VResult<void> BTreeCursor::check_key_order(Page& page, PageType type) {
  if (!checks_key_order_ || page.is_key_order_checked()) return {};
  const PageInner& inner = page.get();
  switch (type) {
    case PageType::TableLeaf:
      TRY(check_table_leaf_rowid_order(inner));
      break;
    case PageType::TableInterior:
      TRY(check_table_interior_rowid_order(inner));
      break;
    case PageType::IndexLeaf:
    case PageType::IndexInterior:
      // A cursor without the index's key description cannot order keys.
      if (!index_info_) return {};
      if (const auto cell = first_key_out_of_order(inner, *index_info_, usable_space_)) {
        return ombry::err(VarloError::corrupt(cat(
            "page ", inner.id, " cell ", *cell, " has a key below the key of the cell before it")));
      }
      break;
  }
  page.set_key_order_checked();
  return {};
}

}  // namespace qorda_core::storage::btree
