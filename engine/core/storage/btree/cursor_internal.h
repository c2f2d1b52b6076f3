// Helpers shared by the cursor's implementation files; not part of the
// library's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/log.h"
#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/storage/btree/pager_port.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/types/compare.h"

namespace qorda_core::storage::btree::internal {

using storage::detail::cat;

inline constexpr const char* kTarget = "engine::storage::btree";

inline ombry::Err<VarloError> internal_error(std::string text) {
  return ombry::err(VarloError::internal(std::move(text)));
}
inline ombry::Err<VarloError> corrupt(std::string text) {
  return ombry::err(VarloError::corrupt(std::move(text)));
}

// Whether a page read must be waited for: not when there is no completion or
// it has succeeded; its error when it failed.
inline VResult<bool> must_wait(const io::Completion& c) {
  if (!c || !c.finished()) return static_cast<bool>(c);
  if (auto e = c.get_error()) return ombry::err(VarloError::completion(*e));
  return false;
}

inline io::IOCompletions wait_on(io::Completion c) {
  return io::IOCompletions::Single(std::move(c));
}

// Big-endian 32-bit value at `p`.
inline std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline VResult<PageType> type_of(const PageInner& page) { return page.page_type(); }

// PageInner::page_type without an error value, for the per-step paths: false
// for an unknown type byte or a cell count whose pointer array runs past the
// page (page_type then reports it).
inline bool quick_page_type(const PageInner& page, PageType& out) {
  const std::uint8_t t = page.read_u8(0);
  if (t != 2 && t != 5 && t != 10 && t != 13) return false;
  if (page.offset() + page.header_size() + page.cell_pointer_array_size() > page.bytes().size())
    return false;
  out = static_cast<PageType>(t);
  return true;
}

// Asks the memory system for the first lines of a page just reached: its
// header and the start of its cell pointer array. A page a descent reaches is
// usually cold, and asking for all of them at once lets their misses overlap.
// Always inlined: a call whose only effect is a prefetch counts as free of
// effects to the optimiser, which would drop it whole.
[[gnu::always_inline]] inline void prefetch_page_head(const PageInner& page) {
  const auto b = page.bytes();
  if (b.size() < 192) return;
  const std::uint8_t* at = b.data() + page.offset();
  __builtin_prefetch(at);
  __builtin_prefetch(at + 64);
  __builtin_prefetch(at + 128);
}

// Asks the memory system for the cells a binary search over cells [lo, hi]
// probes in its first three steps: the cells at the eighths of the range,
// which are those probes or their neighbours. Each probe of a cold page would
// otherwise wait for the miss of the one before it; asking for the seven
// together overlaps them. Only the cell pointers are read (bounds-checked),
// never the cells. Always inlined, like prefetch_page_head.
[[gnu::always_inline]] inline void prefetch_search_cells(const PageInner& page, std::ptrdiff_t lo,
                                                         std::ptrdiff_t hi) {
  const auto b = page.bytes();
  const std::size_t ptrs = page.offset() + page.header_size();
  if (hi - lo < 8 || ptrs + 2 * (static_cast<std::size_t>(hi) + 1) > b.size()) return;
  const std::uint8_t* base = b.data();
  const std::ptrdiff_t span = hi - lo;
  for (std::ptrdiff_t k = 1; k < 8; ++k) {
    const std::size_t at = ptrs + 2 * static_cast<std::size_t>(lo + span * k / 8);
    const std::size_t cell = (std::size_t{base[at]} << 8) | base[at + 1];
    if (cell < b.size()) __builtin_prefetch(base + cell);
  }
}

inline bool is_leaf(PageType t) { return page_type_is_leaf(t); }
inline bool is_index(PageType t) { return !page_type_is_table(t); }

// The payload of cell `idx` of a table leaf or an index page when it lies
// wholly on the page; none for table interior pages, payloads with an
// overflow chain and cells whose bytes do not add up (the full cell parser
// then says what is wrong). Read on every row a scan returns.
inline std::optional<std::span<const std::uint8_t>> local_cell_payload(const PageInner& inner,
                                                                       std::size_t idx,
                                                                       std::size_t usable) {
  const auto b = inner.bytes();
  const std::uint8_t* data = b.data();
  const std::size_t size = b.size();
  const std::size_t type_at = inner.offset();
  if (type_at >= size) return std::nullopt;
  const std::uint8_t type = data[type_at];
  // Where the pointer array starts, and the bytes before a cell's payload
  // size (an index interior cell's child pointer).
  std::size_t ptrs = type_at + 8;
  std::size_t p = 0;
  if (type == static_cast<std::uint8_t>(PageType::IndexInterior)) {
    ptrs = type_at + 12;
    p = 4;
  } else if (type != static_cast<std::uint8_t>(PageType::TableLeaf) &&
             type != static_cast<std::uint8_t>(PageType::IndexLeaf)) {
    return std::nullopt;
  }
  const std::size_t at = ptrs + 2 * idx;
  if (at + 2 > size) return std::nullopt;
  // A cell outside the cell content area, or a pointer array that runs into
  // it, is damage: the general way names it.
  const std::size_t cell = (std::size_t{data[at]} << 8) | data[at + 1];
  if (cell < inner.cell_content_area() || ptrs + inner.cell_pointer_array_size() > cell)
    return std::nullopt;
  p += cell;
  if (p >= size) return std::nullopt;
  // Sizes and rowids of up to four bytes, nearly all, are read inline.
  const std::uint8_t* end = data + size;
  std::uint64_t payload = 0;
  if (data[p] < 0x80) {
    payload = data[p];
    ++p;
  } else if (const std::size_t len = PageInner::read_short_varint(data + p, end, payload)) {
    p += len;
  } else {
    const auto v = types::codec::read_varint(b.subspan(p));
    if (!v) return std::nullopt;
    payload = v->value;
    p += v->len;
  }
  if (type == static_cast<std::uint8_t>(PageType::TableLeaf)) {
    if (p >= size) return std::nullopt;
    // Only the rowid's length matters here.
    const std::uint8_t* q = data + p;
    std::size_t len = 0;
    while (len < 8 && q + len < end && (q[len] & 0x80)) ++len;
    if (q + len >= end) return std::nullopt;
    if (len == 8) {
      const auto rowid = types::codec::read_varint(b.subspan(p));
      if (!rowid) return std::nullopt;
      p += rowid->len;
    } else {
      p += len + 1;
    }
  }
  // A record holds at least its header's size: an empty one is damage.
  if (p > size || payload > size - p || payload == 0 ||
      payload > payload_local_limit(static_cast<PageType>(type), usable))
    return std::nullopt;
  return std::span<const std::uint8_t>(data + p, static_cast<std::size_t>(payload));
}

// The cells of one index page read for the probes of a binary search over
// it: the type, bytes and pointer array are read once per page, and each
// probe finds its cell's record as local_cell_payload does, for the cells
// whose payload size takes one or two bytes (nearly all). False for the rest
// and for pages of another type; the caller then goes the general way.
class IndexPageCells {
 public:
  bool init(const PageInner& inner, std::size_t usable) {
    const auto b = inner.bytes();
    const std::size_t type_at = inner.offset();
    if (type_at >= b.size()) return false;
    const auto type = static_cast<PageType>(b[type_at]);
    if (type == PageType::IndexLeaf) {
      skip_ = 0;
      ptrs_ = type_at + 8;
    } else if (type == PageType::IndexInterior) {
      skip_ = 4;
      ptrs_ = type_at + 12;
    } else {
      return false;
    }
    data_ = b.data();
    size_ = b.size();
    max_local_ = payload_local_limit(type, usable);
    content_ = inner.cell_content_area();
    // A pointer array that runs into the content area: the general way
    // names the damage.
    return ptrs_ + inner.cell_pointer_array_size() <= content_;
  }
  [[gnu::always_inline]] bool record(std::size_t idx, const std::uint8_t*& rec,
                                     std::size_t& len) const {
    const std::size_t at = ptrs_ + 2 * idx;
    if (at + 2 > size_) return false;
    const std::size_t cell = (std::size_t{data_[at]} << 8) | data_[at + 1];
    if (cell < content_) return false;
    std::size_t p = cell + skip_;
    if (p >= size_) return false;
    std::size_t n = data_[p];
    if (n < 0x80) {
      ++p;
    } else {
      if (p + 1 >= size_ || (data_[p + 1] & 0x80)) return false;
      n = ((n & 0x7f) << 7) | data_[p + 1];
      p += 2;
    }
    if (n == 0 || n > max_local_ || n > size_ - p) return false;
    rec = data_ + p;
    len = n;
    return true;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t ptrs_ = 0;
  std::size_t skip_ = 0;
  std::size_t max_local_ = 0;
  std::size_t content_ = 0;
};

// The left child of interior cell `idx` of an interior page.
VResult<PageNumber> interior_left_child(const PageInner& page, std::size_t idx,
                                        std::size_t usable_space);
// The rowid of table interior cell `idx`, decoded in place.
VResult<std::int64_t> table_interior_rowid(const PageInner& page, std::size_t idx);

const std::optional<std::uint32_t>& first_overflow_page(const BTreeCell& cell);
const char* cell_kind_name(const BTreeCell& cell);
std::string cell_debug(const BTreeCell& cell);

// Every cell built for an insert starts with one or two of these, mostly of
// one to three bytes: those are written here, longer ones by the codec.
inline void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  if (v < 0x4000) {
    const std::uint8_t two[2] = {static_cast<std::uint8_t>(0x80 | (v >> 7)),
                                 static_cast<std::uint8_t>(v & 0x7f)};
    out.insert(out.end(), two, two + 2);
    return;
  }
  if (v < 0x200000) {
    const std::uint8_t three[3] = {static_cast<std::uint8_t>(0x80 | (v >> 14)),
                                   static_cast<std::uint8_t>(0x80 | ((v >> 7) & 0x7f)),
                                   static_cast<std::uint8_t>(v & 0x7f)};
    out.insert(out.end(), three, three + 3);
    return;
  }
  std::uint8_t tmp[9];
  const std::size_t n = storage::write_varint(std::span<std::uint8_t>(tmp, 9), v);
  out.insert(out.end(), tmp, tmp + n);
}

// A page with more than two thirds of its space free is under-full.
inline bool is_under_full(std::size_t free, std::size_t usable_space) {
  return free * 3 > usable_space * 2;
}

// The whole record of cell `idx` of an index page: in place when it lies on
// the page, else gathered into `buf` from its overflow chain through
// `pager` (null: none is gathered) when every page of the chain is in the
// cache or reads without waiting. None for damage or a read that would
// wait: the order of such a key is left to the read that needs it.
std::optional<std::span<const std::uint8_t>> whole_index_payload(PagerPort* pager,
                                                                 const PageInner& page,
                                                                 std::size_t idx,
                                                                 std::size_t usable,
                                                                 std::vector<std::uint8_t>& buf);

// The order of index record `a` against index record `b` under
// `key_info` (-1, 0, 1); none when either does not decode.
std::optional<int> index_key_order(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                   std::span<const types::KeyInfo> key_info);

// The first cell of an index page whose key orders below the key of the
// cell before it, under the index's key columns (entries equal on them
// pass); spilled records are gathered as whole_index_payload does, cells it
// cannot gather or decode are passed over. Nullopt when none is.
std::optional<std::size_t> first_key_out_of_order(const PageInner& page,
                                                  const types::IndexInfo& info, std::size_t usable,
                                                  PagerPort* pager = nullptr);

}  // namespace qorda_core::storage::btree::internal
