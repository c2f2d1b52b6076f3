// The key order within one page, checked by reads: a page whose cells are
// not in key order would give rows twice, out of order or not at all, so a
// read refuses it with the corruption error before it answers from it. Each
// loaded page is checked once (the page keeps the answer until its bytes are
// loaded again), so a scan or a run of seeks pays one pass per page read.
#include <bit>
#include <cstring>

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
VResult<void> check_table_leaf_rowid_order_slowly(const PageInner& page);

// Four bytes at `p` as a big-endian number, in one load.
std::uint32_t load_be32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

// Every page a lookup misses in the cache comes through here, so the sound
// case is one branch-light pass with the page's header read once: each cell
// starts at least 6 bytes before the page's end, its payload size takes one
// or two bytes and its rowid one to four, so its bytes need no bound of
// their own. The rowids are compared as their varint bytes, not decoded: a
// varint without leading zero groups is longer the larger its value, and of
// two as long the larger value has the larger bytes, so (length, bytes)
// orders them as their values. Anything else (a short page, a pointer out of
// the content area, a long or padded varint, rowids out of order) goes to
// the cell-by-cell check below, which decides and names the fault.
VResult<void> check_table_leaf_rowid_order(const PageInner& page) {
  const std::span<const std::uint8_t> b = page.bytes();
  const std::size_t n = page.cell_count();
  if (n == 0) return {};
  const std::size_t pointers = page.offset() + page.header_size();
  const std::size_t content = page.cell_content_area();
  if (pointers + 2 * n > content || content + 6 > b.size())
    return check_table_leaf_rowid_order_slowly(page);
  const std::uint8_t* const base = b.data();
  // A start in [content, size - 6]: one unsigned comparison.
  const std::size_t room = b.size() - 6 - content;
  const std::uint8_t* at = base + pointers;
  const std::uint8_t* const last = at + 2 * n;
  std::uint64_t prev = 0;
  for (; at != last; at += 2) {
    const std::size_t start = (std::size_t{at[0]} << 8) | at[1];
    if (start - content > room) return check_table_leaf_rowid_order_slowly(page);
    const std::uint8_t* q = base + start;
    // A payload size of three bytes or more (16 KiB and up) goes the long way.
    if ((q[0] & q[1] & 0x80) != 0) return check_table_leaf_rowid_order_slowly(page);
    q += 1 + (q[0] >> 7);
    const std::uint32_t x = load_be32(q);
    // The first byte without the continuation bit ends the rowid; none in
    // four bytes (a rowid of 2^28 or more, or negative) or a leading zero
    // group goes the long way.
    const std::uint32_t stops = ~x & 0x80808080u;
    if (stops == 0 || (x >> 24) == 0x80) return check_table_leaf_rowid_order_slowly(page);
    const auto zeros = static_cast<unsigned>(std::countl_zero(stops));  // 0, 8, 16 or 24
    // (length - 1) above the varint's bytes; the first cell's key is above 0.
    const std::uint64_t key = (std::uint64_t{zeros} << 32 | (x >> (24 - zeros))) + 1;
    if (key <= prev) return check_table_leaf_rowid_order_slowly(page);
    prev = key;
  }
  return {};
}

VResult<void> check_table_leaf_rowid_order_slowly(const PageInner& page) {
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

std::optional<std::span<const std::uint8_t>> whole_index_payload(PagerPort* pager,
                                                                 const PageInner& page,
                                                                 std::size_t idx,
                                                                 std::size_t usable,
                                                                 std::vector<std::uint8_t>& buf) {
  if (auto local = local_cell_payload(page, idx, usable)) return local;
  if (!pager || usable <= 4) return std::nullopt;
  auto cell = page.cell_get(idx, usable);
  if (!cell.ok()) return std::nullopt;
  std::span<const std::uint8_t> local;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> next;
  if (const auto* c = std::get_if<IndexLeafCell>(&cell.value())) {
    local = c->payload, size = c->payload_size, next = c->first_overflow_page;
  } else if (const auto* c = std::get_if<IndexInteriorCell>(&cell.value())) {
    local = c->payload, size = c->payload_size, next = c->first_overflow_page;
  } else {
    return std::nullopt;
  }
  // A key past this size is left unordered rather than gathered.
  constexpr std::uint64_t kMaxGathered = std::uint64_t{16} << 20;
  if (!next || size < local.size() || size > kMaxGathered) return std::nullopt;
  buf.assign(local.begin(), local.end());
  std::uint64_t remaining = size - local.size();
  // A chain longer than the payload needs is a cycle or damage.
  std::uint64_t pages_left = (remaining + usable - 5) / (usable - 4);
  PageNumber at = *next;
  while (remaining > 0) {
    if (at < 2 || pages_left-- == 0) return std::nullopt;
    PageRef overflow = pager->cached_page(at);
    if (!overflow) {
      auto r = pager->read_page(at);
      if (!r.ok() || r.value().is_io()) return std::nullopt;
      PageRead read = std::move(r).value().value();
      auto wait = must_wait(read.completion);
      if (!wait.ok() || wait.value()) return std::nullopt;
      overflow = std::move(read.page);
    }
    if (!overflow || !overflow->is_loaded()) return std::nullopt;
    const auto bytes = overflow->get().as_ptr();
    if (bytes.size() < usable) return std::nullopt;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(usable - 4, remaining));
    buf.insert(buf.end(), bytes.begin() + 4, bytes.begin() + 4 + static_cast<std::ptrdiff_t>(take));
    remaining -= take;
    at = read_be32(bytes.data());
  }
  return std::span<const std::uint8_t>(buf);
}

std::optional<int> index_key_order(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                   std::span<const types::KeyInfo> key_info) {
  KeyValues key;
  if (key_info.empty() || !record_values(b, key_info.size(), key) || key.empty())
    return std::nullopt;
  const std::span<const types::ValueRef> values(key.data(), key.size());
  auto order = types::compare_records_generic(a, values, key_info, 0, std::strong_ordering::equal);
  if (!order.ok()) return std::nullopt;
  return order.value() < 0 ? -1 : (order.value() > 0 ? 1 : 0);
}

std::optional<std::size_t> first_key_out_of_order(const PageInner& page,
                                                  const types::IndexInfo& info, std::size_t usable,
                                                  PagerPort* pager) {
  const std::span<const types::KeyInfo> key_info(info.key_info);
  if (key_info.empty()) return std::nullopt;
  const std::size_t n = page.cell_count();
  KeyValues prev;
  bool have_prev = false;
  // A spilled record is gathered into the buffer of its cell's parity: the
  // values of the cell before point into the other one.
  std::vector<std::uint8_t> gathered[2];
  for (std::size_t i = 0; i < n; ++i) {
    const auto record = whole_index_payload(pager, page, i, usable, gathered[i & 1]);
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
    case PageType::IndexInterior: {
      // A cursor without the tree's key description cannot order keys.
      const IndexInfo* info = index_info_ ? index_info_.get() : key_order_info_.get();
      if (!info) return {};
      if (const auto cell = first_key_out_of_order(inner, *info, usable_space_, pager_.get())) {
        return ombry::err(VarloError::corrupt(cat(
            "page ", inner.id, " cell ", *cell, " has a key below the key of the cell before it")));
      }
      break;
    }
  }
  // A write under way steps over entries it is replacing (a deleted
  // divider's overflow chain may be freed already): only reads compare a
  // page with its parents.
  if (std::holds_alternative<cursor_state::None>(state_)) TRY(check_parent_bounds(inner, type));
  page.set_key_order_checked();
  return {};
}

namespace {

// Where child page `child` hangs under interior page `parent`: the cell
// whose left child it is, or the cell count for the right-most child.
// The stack's cell index of the parent, `hint`, names the child's place
// give or take one (the descents record it so); the pointers are searched
// only when it does not.
std::optional<std::size_t> position_under_parent(const PageInner& parent, PageNumber child,
                                                 std::size_t usable, std::int32_t hint) {
  (void)usable;
  const std::size_t n = parent.cell_count();
  // interior_left_child's answer without its error value: a cell it cannot
  // read is no match.
  const std::span<const std::uint8_t> bytes = parent.bytes();
  const auto left_is = [&](std::size_t i) {
    if (i >= n) return false;
    const std::size_t pos = parent.cell_get_raw_start_offset(i);
    return parent.cell_start_sound(pos) && pos + 4 <= bytes.size() &&
           static_cast<PageNumber>(read_be32(bytes.data() + pos)) == child;
  };
  const auto right_is = [&] {
    auto right = parent.rightmost_pointer();
    return right.ok() && right.value() && *right.value() == child;
  };
  if (hint >= 0) {
    const auto h = static_cast<std::size_t>(hint);
    if (h >= n) {
      if (right_is()) return n;
    } else {
      if (left_is(h)) return h;
      if (h + 1 < n && left_is(h + 1)) return h + 1;
      if (h + 1 == n && right_is()) return n;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (left_is(i)) return i;
  }
  if (right_is()) return n;
  return std::nullopt;
}

}  // namespace

VResult<void> BTreeCursor::check_parent_bounds(const PageInner& page, PageType type) {
  const std::size_t n = page.cell_count();
  if (!stack_.has_parent() || n == 0) return {};
  // The dividers nearest the page on the path from the root: the one left
  // of it bounds its keys from below, the one right of it from above. A
  // table's rowids lie above the divider before them and at most at the
  // one after; an index's keys may equal either on the key columns
  // compared (a WITHOUT ROWID table's secondary index holds no rowid).
  struct Divider {
    PageRef page;
    std::size_t cell = 0;
  };
  std::optional<Divider> lower, upper;
  PageNumber child = page.id;
  for (std::int32_t level = stack_.current() - 1; level >= 0 && !(lower && upper); --level) {
    PageRef ref = TRY(stack_.page_at(level));
    if (!ref || !ref->is_loaded()) break;
    const PageInner& parent = ref->get();
    const auto pos =
        position_under_parent(parent, child, usable_space_, stack_.cell_index_at(level));
    if (!pos) break;
    if (!lower && *pos > 0) lower = Divider{ref, *pos - 1};
    if (!upper && *pos < parent.cell_count()) upper = Divider{ref, *pos};
    child = parent.id;
  }
  if (!lower && !upper) return {};
  const auto out_of_range = [&](std::size_t cell, const Divider& d, const char* side) {
    return ombry::err(VarloError::corrupt(cat("page ", page.id, " cell ", cell, " has a key ", side,
                                              " the key of its parent page ", d.page->get().id,
                                              " cell ", d.cell)));
  };
  if (page_type_is_table(type)) {
    const bool leaf = type == PageType::TableLeaf;
    const auto rowid_at = [&](const PageInner& p, std::size_t i, bool in_leaf, std::int64_t& out) {
      return in_leaf ? p.try_table_leaf_rowid(i, out) : p.try_table_interior_rowid(i, out);
    };
    std::int64_t first = 0, last = 0, bound = 0;
    if (lower && rowid_at(page, 0, leaf, first) &&
        rowid_at(lower->page->get(), lower->cell, false, bound) && first <= bound)
      return out_of_range(0, *lower, "below");
    if (upper && rowid_at(page, n - 1, leaf, last) &&
        rowid_at(upper->page->get(), upper->cell, false, bound) && last > bound)
      return out_of_range(n - 1, *upper, "above");
    return {};
  }
  const IndexInfo* info = index_info_ ? index_info_.get() : key_order_info_.get();
  if (!info) return {};
  const std::span<const types::KeyInfo> key_info(info->key_info);
  std::vector<std::uint8_t> mine, theirs;
  const auto order_against = [&](std::size_t cell, const Divider& d) -> std::optional<int> {
    const auto a = whole_index_payload(pager_.get(), page, cell, usable_space_, mine);
    if (!a) return std::nullopt;
    const auto b = whole_index_payload(pager_.get(), d.page->get(), d.cell, usable_space_, theirs);
    if (!b) return std::nullopt;
    return index_key_order(*a, *b, key_info);
  };
  if (lower) {
    if (const auto o = order_against(0, *lower); o && *o < 0)
      return out_of_range(0, *lower, "below");
  }
  if (upper) {
    if (const auto o = order_against(n - 1, *upper); o && *o > 0)
      return out_of_range(n - 1, *upper, "above");
  }
  return {};
}

}  // namespace qorda_core::storage::btree
