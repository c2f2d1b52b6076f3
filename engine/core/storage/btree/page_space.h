// Space inside one B-tree page: free-space accounting, placing and removing
// cells, returning byte ranges to the freeblock list, and compacting the
// cell content area. Every routine works on a page already loaded and made
// dirty by its caller; none allocates pages or waits for I/O. Damage found
// in the page bytes is Corrupt with a text naming the routine and the
// values; a broken caller precondition is an InternalError.
//
// Invariants kept: freeblocks are at least 4 bytes, in strictly ascending
// order, at least 4 bytes apart; the fragment byte counts the 1-3 byte gaps
// on no list; free space = gap between pointer array and content area +
// freeblocks + fragments.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/types/record_codec.h"

namespace qorda_core::storage::btree {

// Page header fields, relative to the header offset.
inline constexpr std::size_t kPageTypeField = 0;
inline constexpr std::size_t kFirstFreeblockField = 1;
inline constexpr std::size_t kCellCountField = 3;
inline constexpr std::size_t kContentAreaField = 5;
inline constexpr std::size_t kFragBytesField = 7;
inline constexpr std::size_t kRightmostPointerField = 8;

// Where cell `idx` lies and how many bytes it takes, for a cell whose
// payload is wholly on the page and whose bytes are plainly in bounds; false
// otherwise, and the caller asks the checked reader, which reports the
// damage (or handles the overflow cell). Cell sizing runs over every cell
// of every page a balance or a compaction touches, so it stays inline and
// builds no error value.
// The same over raw page bytes, for the cell whose content starts at `at`:
// loops over all cells of a page read the bytes and the pointer array once.
[[gnu::always_inline]] inline bool try_local_cell_region_at(const std::uint8_t* data,
                                                            std::size_t size, std::size_t at,
                                                            std::size_t max_local, PageType type,
                                                            std::size_t& start, std::size_t& len) {
  // The length of the varint at `pos`, 0 when it runs past the page. Rowids
  // are only stepped over: their value does not size the cell.
  const auto varint_len = [data, size](std::size_t pos) -> std::size_t {
    for (std::size_t n = 0; n < 9; ++n) {
      if (pos + n >= size) return 0;
      if (n == 8 || (data[pos + n] & 0x80) == 0) return n + 1;
    }
    return 0;
  };
  // A payload size of up to three bytes (below 2^21, more than any local
  // payload); 0 bytes read for a longer one, which no local cell has, or
  // one that runs past the page.
  const auto payload_varint = [data, size](std::size_t pos, std::uint64_t& v) -> std::size_t {
    if (pos + 3 > size) {
      if (pos >= size) return 0;
      if ((data[pos] & 0x80) == 0) return v = data[pos], 1;
      if (pos + 1 < size && (data[pos + 1] & 0x80) == 0)
        return v = (std::uint64_t{data[pos] & 0x7fu} << 7) | data[pos + 1], 2;
      return 0;
    }
    const std::uint8_t* p = data + pos;
    if ((p[0] & 0x80) == 0) return v = p[0], 1;
    if ((p[1] & 0x80) == 0) return v = (std::uint64_t{p[0] & 0x7fu} << 7) | p[1], 2;
    if ((p[2] & 0x80) == 0)
      return v = (std::uint64_t{p[0] & 0x7fu} << 14) | (std::uint64_t{p[1] & 0x7fu} << 7) | p[2], 3;
    return 0;
  };
  std::uint64_t payload = 0;
  std::uint64_t length = 0;
  // Table leaf cells, most of what a balance sizes, with room for the
  // longest header on the page: no byte needs its own bounds test.
  if (type == PageType::TableLeaf && at + 12 <= size) {
    const std::uint8_t* p = data + at;
    std::size_t n1 = 0;
    if ((p[0] & 0x80) == 0) {
      payload = p[0], n1 = 1;
    } else if ((p[1] & 0x80) == 0) {
      payload = (std::uint64_t{p[0] & 0x7fu} << 7) | p[1], n1 = 2;
    } else if ((p[2] & 0x80) == 0) {
      payload = (std::uint64_t{p[0] & 0x7fu} << 14) | (std::uint64_t{p[1] & 0x7fu} << 7) | p[2];
      n1 = 3;
    } else {
      return false;
    }
    if (payload > max_local) return false;
    std::size_t n2 = 1;
    if constexpr (std::endian::native == std::endian::little) {
      // The rowid's length from its eight bytes at once: the first byte
      // without the continuation bit ends it (nine bytes when none does).
      std::uint64_t word;
      std::memcpy(&word, p + n1, sizeof word);
      const std::uint64_t ends = ~word & 0x8080808080808080ull;
      n2 = ends != 0 ? (static_cast<std::size_t>(std::countr_zero(ends)) >> 3) + 1 : 9;
    } else {
      while (n2 < 9 && (p[n1 + n2 - 1] & 0x80) != 0) ++n2;
    }
    length = std::max<std::uint64_t>(n1 + n2 + payload, 4);
    if (at + length > size) return false;
    start = at;
    len = static_cast<std::size_t>(length);
    return true;
  }
  switch (type) {
    case PageType::TableInterior: {
      const std::size_t n = varint_len(at + 4);
      if (n == 0) return false;
      length = 4 + n;
      break;
    }
    case PageType::TableLeaf: {
      const std::size_t n1 = payload_varint(at, payload);
      if (n1 == 0 || payload > max_local) return false;
      const std::size_t n2 = varint_len(at + n1);
      if (n2 == 0) return false;
      length = std::max<std::uint64_t>(n1 + n2 + payload, 4);
      break;
    }
    case PageType::IndexInterior: {
      const std::size_t n1 = payload_varint(at + 4, payload);
      if (n1 == 0 || payload > max_local) return false;
      length = 4 + n1 + payload;
      break;
    }
    case PageType::IndexLeaf: {
      const std::size_t n1 = payload_varint(at, payload);
      if (n1 == 0 || payload > max_local) return false;
      length = std::max<std::uint64_t>(n1 + payload, 4);
      break;
    }
    default:
      return false;
  }
  if (length > size || at > size - length) return false;
  start = at;
  len = static_cast<std::size_t>(length);
  return true;
}

inline bool try_local_cell_region(const PageInner& page, std::size_t idx, std::size_t count,
                                  std::size_t max_local, PageType type, std::size_t& start,
                                  std::size_t& len) {
  if (idx >= count) return false;
  const auto b = page.bytes();
  return try_local_cell_region_at(b.data(), b.size(), page.cell_get_raw_start_offset(idx),
                                  max_local, type, start, len);
}

// The cells a balance redistributes: byte ranges either on a sibling's page
// (valid while the pinned page is unchanged) or in owned memory.
//
// A balance looks at the length of only a few of its cells: those near the
// new page boundaries and those that move. So a cell on a sibling may be
// gathered by its start alone (an empty range at that address) and sized the
// first time it is asked for, from the sibling whose bytes hold it.
struct CellArray {
  mutable std::vector<std::span<const std::uint8_t>> cell_payloads;
  // Entry i: cells belonging to pages 0..i.
  std::array<std::uint16_t, 5> cell_count_per_page_cumulative{};

  // What sizes the cells gathered by their start.
  struct Sizing {
    std::array<std::span<const std::uint8_t>, 3> pages{};
    std::size_t page_count = 0;
    PageType type = PageType::TableLeaf;
    std::size_t max_local = 0;
    std::size_t min_local = 0;
    std::size_t usable_space = 0;
    // The sibling the last sized cell lay on.
    mutable std::size_t last_page = 0;
  };
  Sizing sizing;
  // The first cell that could not be sized (damaged bytes); cell() answers
  // an empty range for it, and the balance returns this error.
  mutable std::optional<VarloError> error;

  // Cell i's bytes, sized on first use.
  std::span<const std::uint8_t> cell(std::size_t i) const {
    std::span<const std::uint8_t>& c = cell_payloads[i];
    if (!c.empty() || c.data() == nullptr) return c;
    return size_cell(c);
  }
  std::size_t cell_size(std::size_t i) const { return cell(i).size(); }

 private:
  std::span<const std::uint8_t> size_cell(std::span<const std::uint8_t>& c) const;
};

// Corrupt unless the pointer array of `cell_count + extra` cells ends
// inside the usable space: a count read from the page bounds every shift of
// that array.
VResult<void> check_cell_pointer_array(const PageInner& page, std::size_t usable_space,
                                       std::size_t extra = 0);

// Free bytes of the page.
VResult<std::size_t> compute_free_space(const PageInner& page, std::size_t usable_space);

// Returns [offset, offset + len) to the free list, merging with neighbours.
VResult<void> free_cell_range(PageInner& page, std::size_t offset, std::size_t len,
                              std::size_t usable_space);

// Compacts the content area. A fragment count at most `max_frag` lets one
// or two freeblocks be closed in place; a negative value forces a full
// compaction.
VResult<void> defragment_page(PageInner& page, std::size_t usable_space, int max_frag);
VResult<void> defragment_page_fast(PageInner& page, std::size_t usable_space,
                                   std::size_t freeblock_1st, std::size_t freeblock_2nd);

VResult<void> drop_cell(PageInner& page, std::size_t cell_idx, std::size_t usable_space);

// Places a cell at index `cell_idx`; a cell that does not fit becomes an
// overflow cell of the page and the caller must balance.
VResult<void> insert_into_cell(PageInner& page, std::span<const std::uint8_t> cell,
                               std::size_t cell_idx, std::size_t usable_space);

// Frees the cells first..first+count-1 of the array that lie on this page;
// returns how many did. The pointer array is left to the caller.
VResult<std::size_t> page_free_array(PageInner& page, std::size_t first, std::size_t count,
                                     const CellArray& cells, std::size_t usable_space);

// Inserts the cells first..first+count-1 of the array at pointer index
// `start_insert`, packed down from the content area start.
VResult<void> page_insert_array(PageInner& page, std::size_t first, std::size_t count,
                                const CellArray& cells, std::size_t start_insert,
                                std::size_t usable_space);

// Makes cells first..first+count-1 of the array the page's only cells, in
// that order, packed down from the end of the usable space, with no
// freeblocks and no fragments; the header's type and right-most pointer are
// kept. Cells taken from the page itself are read from a copy of it.
VResult<void> rebuild_page(PageInner& page, std::size_t first, std::size_t count,
                           const CellArray& cells, std::size_t usable_space);

// Copies bytes into the page buffer; the range must lie inside it.
VResult<void> overwrite_content(PageInner& page, std::size_t offset,
                                std::span<const std::uint8_t> bytes);

}  // namespace qorda_core::storage::btree
