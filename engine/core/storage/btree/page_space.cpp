#include "engine/core/storage/btree/page_space.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "common/log.h"
#include "engine/core/storage/btree/small_vec.h"

namespace qorda_core::storage::btree {

namespace {

using storage::detail::cat;

constexpr const char* kPageSpaceTarget = "engine::storage::btree";

ombry::Err<VarloError> corrupt(std::string text) {
  return ombry::err(VarloError::corrupt(std::move(text)));
}

std::string opt_text(std::optional<std::size_t> v) {
  return v ? cat("Some(", *v, ")") : std::string("None");
}

// Content area start as stored: 0 means 65536.
std::size_t content_start(const PageInner& page) { return page.cell_content_area(); }

void set_content_start(PageInner& page, std::size_t v) {
  page.write_u16(kContentAreaField, static_cast<std::uint16_t>(v));
}

std::size_t first_cell_offset(const PageInner& page) {
  auto [start, size] = page.cell_pointer_array_offset_and_size();
  return start + size;
}

void write_freeblock(PageInner& page, std::size_t pos, std::size_t next, std::size_t size) {
  page.write_u16_no_offset(pos, static_cast<std::uint16_t>(next));
  page.write_u16_no_offset(pos + 2, static_cast<std::uint16_t>(size));
}

bool range_inside(std::span<const std::uint8_t> cell, const std::uint8_t* lo,
                  const std::uint8_t* hi) {
  auto p = reinterpret_cast<std::uintptr_t>(cell.data());
  return p >= reinterpret_cast<std::uintptr_t>(lo) &&
         p + cell.size() <= reinterpret_cast<std::uintptr_t>(hi);
}

}  // namespace

VResult<void> check_cell_pointer_array(const PageInner& page, std::size_t usable_space,
                                       std::size_t extra) {
  const std::size_t end = page.offset() + page.header_size() + 2 * (page.cell_count() + extra);
  if (end > usable_space || end > page.as_ptr().size())
    return corrupt(cat("cell pointer array beyond usable space | page_id=", page.id,
                       ", cell_count=", page.cell_count(), ", pointer_array_end=", end,
                       ", usable_space=", usable_space));
  return {};
}

VResult<std::size_t> compute_free_space(const PageInner& page, std::size_t usable_space) {
  // A page without freeblocks, the usual one, is answered from one read of
  // its header; any field the checks below would refuse takes them.
  {
    const auto b = page.bytes();
    const std::size_t h = page.offset();
    if (h + 12 <= b.size()) {
      const std::uint8_t* const d = b.data();
      const auto be16 = [d](std::size_t at) { return (std::size_t{d[at]} << 8) | d[at + 1]; };
      if (be16(h + 1) == 0) {
        const std::size_t first_cell = h + (d[h] < 6 ? 12 : 8) + 2 * be16(h + 3);
        const std::size_t top = be16(h + 5) == 0 ? 65536 : be16(h + 5);
        const std::size_t total = top + d[h + 7];
        if (first_cell <= usable_space && top <= usable_space && total <= usable_space &&
            total >= first_cell)
          return total - first_cell;
      }
    }
  }
  const std::size_t first_cell = first_cell_offset(page);
  if (first_cell > usable_space)
    return corrupt(cat("compute_free_space: first_cell beyond usable space: first_cell=",
                       first_cell, " usable_space=", usable_space));
  const std::size_t top = content_start(page);
  if (top > usable_space)
    return corrupt(
        cat("compute_free_space: cell content area beyond usable space: "
            "cell_content_area_start=",
            top, " usable_space=", usable_space));
  std::size_t total = top + page.num_frag_free_bytes();
  std::size_t block = page.first_freeblock();
  if (block != 0) {
    if (block < top)
      return corrupt(
          cat("compute_free_space: first freeblock before content area: "
              "first_freeblock=",
              block, " cell_content_area_start=", top));
    for (;;) {
      if (block + 4 > usable_space)
        return corrupt(
            cat("compute_free_space: freeblock header out of bounds: "
                "cur_freeblock_ptr=",
                block, " usable_space=", usable_space));
      auto [next, size] = page.read_freeblock(block);
      if (size < 4)
        return corrupt(cat("compute_free_space: freeblock too small: cur_freeblock_ptr=", block,
                           " size=", size));
      if (block + size > usable_space)
        return corrupt(cat("compute_free_space: freeblock extends beyond page: cur_freeblock_ptr=",
                           block, " size=", size, " usable_space=", usable_space));
      total += size;
      if (next == 0) break;
      if (next <= block + size + 3)
        return corrupt(
            cat("compute_free_space: freeblocks list not in ascending order: "
                "cur_freeblock_ptr=",
                block, " size=", size, " next=", next));
      block = next;
    }
  }
  if (total > usable_space)
    return corrupt(
        cat("compute_free_space: free space greater than usable space: "
            "free_space_bytes=",
            total, " usable_space=", usable_space));
  if (total < first_cell)
    return corrupt(cat("compute_free_space: free space underflow: free_space_bytes=", total,
                       " first_cell=", first_cell, " usable_space=", usable_space));
  return total - first_cell;
}

VResult<void> free_cell_range(PageInner& page, std::size_t offset, std::size_t len,
                              std::size_t usable_space) {
  if (len < 4) return corrupt(cat("free_cell_range: minimum cell size is ", 4));
  const std::size_t max_start = usable_space < 4 ? 0 : usable_space - 4;
  if (offset > max_start)
    return corrupt(cat("free_cell_range: start offset beyond usable space: offset=", offset,
                       " usable_space=", usable_space));
  std::size_t end = offset + len;
  if (end > usable_space)
    return corrupt(cat("free_cell_range: freed range extends beyond usable space: offset=", offset,
                       " len=", len, " end=", end, " usable_space=", usable_space));
  const std::size_t top = content_start(page);
  const std::size_t first_block = page.first_freeblock();

  if (first_block == 0) {
    if (offset < top)
      return corrupt(cat("free_cell_range: free block before content area: offset=", offset,
                         " cell_content_area=", top));
    if (offset == top) {
      set_content_start(page, end);
    } else {
      page.write_u16(kFirstFreeblockField, static_cast<std::uint16_t>(offset));
      write_freeblock(page, offset, 0, len);
    }
    return {};
  }

  // Find the last block below offset (prev) and the first at or above it
  // (next). Each step must go strictly up, so a damaged list cannot loop.
  std::optional<std::size_t> prev;
  std::size_t next = first_block;
  while (next != 0 && next < offset) {
    if (next + 4 > usable_space)
      return corrupt(cat("free_cell_range: free block beyond usable space: next_block=", next,
                         " usable_space=", usable_space));
    std::size_t after = page.read_u16_no_offset(next);
    if (after != 0 && after <= next)
      return corrupt(cat("free_cell_range: freeblocks not in ascending order: next_block=", after,
                         " prev_block=", opt_text(next)));
    prev = next;
    next = after;
  }

  std::size_t removed_frag = 0;
  if (next != 0) {
    if (next + 4 > usable_space)
      return corrupt(cat("free_cell_range: free block beyond usable space: next_block=", next,
                         " usable_space=", usable_space));
    // The freed range must end before the next block starts; anything else
    // frees bytes that are already free (a double free or a damaged list).
    if (next < end)
      return corrupt(cat("free_cell_range: freed range overlaps next freeblock: offset=", offset,
                         " end=", end, " next_block=", next));
    if (next <= end + 3) {
      auto [after, next_size] = page.read_freeblock(next);
      removed_frag += next - end;
      end = next + next_size;
      if (end > usable_space)
        return corrupt(cat("free_cell_range: coalesced block extends beyond page: offset=", offset,
                           " len=", len, " end=", end, " usable_space=", usable_space));
      len = end - offset;
      next = after;
    }
  }
  bool merged_with_prev = false;
  if (prev) {
    const std::size_t prev_end = *prev + page.read_freeblock(*prev).second;
    if (prev_end > offset)
      return corrupt(
          cat("free_cell_range: previous block overlap: prev_end=", prev_end, " offset=", offset));
    if (prev_end + 3 >= offset) {
      removed_frag += offset - prev_end;
      offset = *prev;
      len = end - offset;
      merged_with_prev = true;
    }
  }
  const std::size_t frag = page.num_frag_free_bytes();
  if (frag < removed_frag)
    return corrupt(cat("free_cell_range: invalid fragmentation count: removed_fragmentation=",
                       removed_frag, " num_frag_free_bytes=", frag));
  page.write_u8(kFragBytesField, static_cast<std::uint8_t>(frag - removed_frag));
  if (offset < top)
    return corrupt(cat("free_cell_range: free block before content area: offset=", offset,
                       " cell_content_area=", top));
  if (offset == top) {
    // Only the first freeblock, merged into the range, may start at the
    // content area; any other block below it lies outside the content area.
    if (prev && (!merged_with_prev || *prev != first_block))
      return corrupt(
          cat("free_cell_range: invalid content area merge - freed range should have "
              "been merged with previous freeblock: prev=",
              opt_text(prev), " first_block=", first_block));
    if (next != 0 && next <= end)
      return corrupt(
          cat("free_cell_range: invalid content area merge - first freeblock should "
              "either be 0 or greater than the content area start: next_block=",
              next, " end=", end));
    page.write_u16(kFirstFreeblockField, static_cast<std::uint16_t>(next));
    set_content_start(page, end);
    return {};
  }
  // A range merged into the previous block keeps that block's place in the
  // list; otherwise it is linked in after the previous block.
  if (!merged_with_prev) {
    if (prev) {
      page.write_u16_no_offset(*prev, static_cast<std::uint16_t>(offset));
    } else {
      page.write_u16(kFirstFreeblockField, static_cast<std::uint16_t>(offset));
    }
  }
  write_freeblock(page, offset, next, len);
  return {};
}

VResult<void> defragment_page_fast(PageInner& page, std::size_t usable_space,
                                   std::size_t freeblock_1st, std::size_t freeblock_2nd) {
  if (freeblock_2nd != 0 && freeblock_1st >= freeblock_2nd)
    return corrupt(
        cat("defragment_page_fast: first freeblock must be before second freeblock: "
            "freeblock_1st=",
            freeblock_1st, " freeblock_2nd=", freeblock_2nd));
  const std::size_t max_start = usable_space < 4 ? 0 : usable_space - 4;
  if (freeblock_1st > max_start)
    return corrupt(
        cat("defragment_page_fast: first freeblock beyond usable space: "
            "freeblock_1st=",
            freeblock_1st, " usable_space=", usable_space));
  if (freeblock_2nd > max_start)
    return corrupt(
        cat("defragment_page_fast: second freeblock beyond usable space: "
            "freeblock_2nd=",
            freeblock_2nd, " usable_space=", usable_space));
  auto buf = page.as_ptr();
  const std::size_t size_1st = page.read_freeblock(freeblock_1st).second;
  const std::size_t end_1st = freeblock_1st + size_1st;
  const std::size_t top = content_start(page);
  std::size_t shift = 0;
  std::size_t size_2nd = 0;
  if (freeblock_2nd != 0) {
    size_2nd = page.read_freeblock(freeblock_2nd).second;
    if (end_1st > freeblock_2nd)
      return corrupt(
          cat("defragment_page_fast: overlapping freeblocks: freeblock_1st=", freeblock_1st,
              " freeblock_1st_size=", size_1st, " freeblock_2nd=", freeblock_2nd));
    if (freeblock_2nd + size_2nd > usable_space)
      return corrupt(
          cat("defragment_page_fast: second freeblock extends beyond usable space: "
              "freeblock_2nd=",
              freeblock_2nd, " freeblock_2nd_size=", size_2nd, " usable_space=", usable_space));
    // Close the second block: the cells between the two move up by its size.
    std::memmove(buf.data() + end_1st + size_2nd, buf.data() + end_1st, freeblock_2nd - end_1st);
    shift = size_1st + size_2nd;
  } else {
    if (end_1st > usable_space)
      return corrupt(
          cat("defragment_page_fast: first freeblock extends beyond usable space: "
              "freeblock_1st=",
              freeblock_1st, " freeblock_1st_size=", size_1st, " usable_space=", usable_space));
    shift = size_1st;
  }
  if (top > freeblock_1st)
    return corrupt(cat("defragment_page_fast: first freeblock before content area: freeblock_1st=",
                       freeblock_1st, " cell_content_area=", top));
  std::memmove(buf.data() + top + shift, buf.data() + top, freeblock_1st - top);
  const std::size_t count = page.cell_count();
  const std::size_t ptr_start = page.cell_pointer_array_offset_and_size().first;
  if (ptr_start + 2 * count > buf.size())
    return corrupt(cat("defragment_page_fast: cell pointer array beyond the page: cells=", count));
  // Every pointer of the page is rewritten: straight over the bytes.
  std::uint8_t* ptr = buf.data() + ptr_start;
  for (std::size_t i = 0; i < count; ++i, ptr += 2) {
    const std::size_t p = (std::size_t{ptr[0]} << 8) | ptr[1];
    std::size_t moved = p;
    if (p < freeblock_1st) {
      moved = p + shift;
    } else if (freeblock_2nd != 0 && p < freeblock_2nd) {
      moved = p + size_2nd;
    }
    if (moved > usable_space)
      return corrupt(
          cat("defragment_page_fast: shifted cell pointer beyond usable space: "
              "new_offset=",
              moved, " usable_space=", usable_space));
    ptr[0] = static_cast<std::uint8_t>(moved >> 8);
    ptr[1] = static_cast<std::uint8_t>(moved);
  }
  set_content_start(page, top + shift);
  page.write_u16(kFirstFreeblockField, 0);
  return {};
}

VResult<void> defragment_page(PageInner& page, std::size_t usable_space, int max_frag) {
  TRY(check_cell_pointer_array(page, usable_space));
  const std::size_t count = page.cell_count();
  if (count == 0) {
    set_content_start(page, usable_space);
    page.write_u16(kFirstFreeblockField, 0);
    page.write_u8(kFragBytesField, 0);
    return {};
  }
  if (static_cast<int>(page.num_frag_free_bytes()) <= max_frag) {
    const std::size_t first = page.first_freeblock();
    if (first == 0) return {};
    if (first + 4 > usable_space)
      return corrupt(
          cat("defragment_page_fast: first freeblock beyond usable space: "
              "freeblock_1st=",
              first, " usable_space=", usable_space));
    const std::size_t second = page.read_u16_no_offset(first);
    if (second == 0) return defragment_page_fast(page, usable_space, first, 0);
    if (second + 4 <= usable_space && page.read_u16_no_offset(second) == 0)
      return defragment_page_fast(page, usable_space, first, second);
    if (second + 4 > usable_space)
      return corrupt(
          cat("defragment_page_fast: second freeblock beyond usable space: "
              "freeblock_2nd=",
              second, " usable_space=", usable_space));
  }
  OMBRY_LOG(trace, kPageSpaceTarget, "defragment_page (optimized in-place)");

  const std::uint8_t type_byte = page.read_u8(kPageTypeField);
  const PageType type = TRY(page_type_from_u8(type_byte));
  const std::size_t max_local = payload_local_limit(type, usable_space);
  const std::size_t min_local = payload_local_min(usable_space);

  struct CellInfo {
    std::uint32_t cell_idx;
    std::uint16_t offset;
    std::uint16_t size;
  };
  SmallVec<CellInfo, 256> cells;
  bool descending = true;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t start = 0;
    std::size_t len = 0;
    if (!try_local_cell_region(page, i, count, max_local, type, start, len))
      std::tie(start, len) =
          TRY(page._cell_get_raw_region_faster(i, usable_space, count, max_local, min_local, type));
    if (start + len > usable_space || len > 0xFFFF)
      return corrupt(cat("corrupt page detected during defragmentation | new_offset=", 0,
                         ", first_cell_content_byte=", first_cell_offset(page), ", old_offset=",
                         start, ", cell_size=", len, ", usable_space=", usable_space));
    if (!cells.empty() && start > cells[cells.size() - 1].offset) descending = false;
    cells.push_back(CellInfo{static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(start),
                             static_cast<std::uint16_t>(len)});
  }
  if (!descending) {
    auto by_offset_desc = [](const CellInfo& a, const CellInfo& b) { return a.offset > b.offset; };
    if (cells.size() <= 20) {
      for (std::size_t i = 1; i < cells.size(); ++i) {
        CellInfo c = cells[i];
        std::size_t j = i;
        while (j > 0 && by_offset_desc(c, cells[j - 1])) {
          cells[j] = cells[j - 1];
          --j;
        }
        cells[j] = c;
      }
    } else {
      std::sort(cells.begin(), cells.end(), by_offset_desc);
    }
  }

  auto buf = page.as_ptr();
  const std::size_t limit = first_cell_offset(page);
  const std::size_t ptr_start = page.cell_pointer_array_offset_and_size().first;
  std::size_t cbrk = usable_space;
  for (const CellInfo& c : cells) {
    const std::size_t size = std::max<std::size_t>(c.size, 4);
    if (cbrk < size || cbrk - size < limit || std::size_t{c.offset} + size > usable_space)
      return corrupt(cat("corrupt page detected during defragmentation | new_offset=",
                         cbrk < size ? 0 : cbrk - size, ", first_cell_content_byte=", limit,
                         ", old_offset=", c.offset, ", cell_size=", size,
                         ", usable_space=", usable_space));
    const std::size_t dst = cbrk - size;
    // Cells move only upwards and in descending order of their old
    // offsets, so no move overwrites a cell not yet moved.
    if (dst < c.offset)
      return corrupt(cat("corrupt page detected during defragmentation | new_offset=", dst,
                         ", first_cell_content_byte=", limit, ", old_offset=", c.offset,
                         ", cell_size=", size, ", usable_space=", usable_space));
    if (dst != c.offset) std::memmove(buf.data() + dst, buf.data() + c.offset, size);
    page.write_u16_no_offset(ptr_start + 2 * c.cell_idx, static_cast<std::uint16_t>(dst));
    cbrk = dst;
  }
  set_content_start(page, cbrk);
  page.write_u16(kFirstFreeblockField, 0);
  page.write_u8(kFragBytesField, 0);
  return {};
}

VResult<void> drop_cell(PageInner& page, std::size_t cell_idx, std::size_t usable_space) {
  const std::size_t count = page.cell_count();
  if (cell_idx >= count)
    return ombry::err(VarloError::internal(
        cat("drop_cell: cell index out of range | cell_idx=", cell_idx, ", cell_count=", count)));
  TRY(check_cell_pointer_array(page, usable_space));
  // The inline sizing first, as for compaction; the checked reader reports
  // what it cannot size.
  std::size_t start = 0;
  std::size_t len = 0;
  const std::uint8_t type_byte = page.read_u8(kPageTypeField);
  const bool known = type_byte == 2 || type_byte == 5 || type_byte == 10 || type_byte == 13;
  if (!known ||
      !try_local_cell_region(page, cell_idx, count,
                             payload_local_limit(static_cast<PageType>(type_byte), usable_space),
                             static_cast<PageType>(type_byte), start, len))
    std::tie(start, len) = TRY(page.cell_get_raw_region(cell_idx, usable_space));
  TRY(free_cell_range(page, start, std::max<std::size_t>(len, 4), usable_space));
  if (count <= 1) {
    set_content_start(page, usable_space);
    page.write_u16(kFirstFreeblockField, 0);
    page.write_u8(kFragBytesField, 0);
  }
  auto buf = page.as_ptr();
  const std::size_t ptr_start = page.cell_pointer_array_offset_and_size().first;
  const std::size_t pos = ptr_start + 2 * cell_idx;
  std::memmove(buf.data() + pos, buf.data() + pos + 2, 2 * (count - cell_idx - 1));
  page.write_u16(kCellCountField, static_cast<std::uint16_t>(count - 1));
  return {};
}

VResult<void> insert_into_cell(PageInner& page, std::span<const std::uint8_t> cell,
                               std::size_t cell_idx, std::size_t usable_space) {
  // Most inserts land on a page with no freeblock and room in the gap: that
  // case reads the header once, straight from the bytes. Anything else, and
  // any value the checks below would refuse, takes the full path.
  if (page.overflow_cells.empty()) {
    const auto buf = page.as_ptr();
    const std::size_t h = page.offset();
    if (usable_space <= buf.size() && h + 12 <= usable_space) {
      std::uint8_t* const b = buf.data();
      const auto be16 = [b](std::size_t at) { return (std::size_t{b[at]} << 8) | b[at + 1]; };
      const std::size_t count = be16(h + 3);
      std::size_t top = be16(h + 5);
      if (top == 0) top = 65536;
      const std::size_t gap = h + (b[h] < 6 ? 12 : 8) + 2 * count;
      const std::size_t len = cell.size();
      const std::size_t size = std::max<std::size_t>(len, 4);
      if (be16(h + 1) == 0 && cell_idx <= count && gap <= usable_space &&
          top + b[h + 7] <= usable_space && gap + 2 + size <= top) {
        top -= size;
        set_content_start(page, top);
        OMBRY_LOG(trace, kPageSpaceTarget,
                  cat("insert_into_cell(idx=", cell_idx, ", pc=", top, ", size=", len, ")"));
        std::memcpy(b + top, cell.data(), len);
        const std::size_t pos = h + (b[h] < 6 ? 12 : 8) + 2 * cell_idx;
        std::memmove(b + pos + 2, b + pos, 2 * (count - cell_idx));
        page.write_u16_no_offset(pos, static_cast<std::uint16_t>(top));
        page.write_u16(kCellCountField, static_cast<std::uint16_t>(count + 1));
        return {};
      }
    }
  }
  const std::size_t count = page.cell_count();
  if (cell_idx > count + page.overflow_cells.size())
    return ombry::err(VarloError::internal(
        cat("insert_into_cell: cell index out of range | cell_idx=", cell_idx,
            ", cell_count=", count, ", overflow_cells=", page.overflow_cells.size())));
  const std::size_t free = TRY(compute_free_space(page, usable_space));
  const std::size_t len = cell.size();
  const std::size_t size = std::max<std::size_t>(len, 4);
  // A cell takes at least 4 bytes plus its 2-byte pointer; measuring by its
  // byte length alone would let a 2-3 byte cell overlap the pointer array.
  if (!page.overflow_cells.empty() || free < size + 2) {
    page.overflow_cells.push_back(
        OverflowCell{std::vector<std::uint8_t>(cell.begin(), cell.end()), cell_idx});
    return {};
  }
  if (cell_idx > count)
    return ombry::err(
        VarloError::internal(cat("insert_into_cell: cell index out of range | cell_idx=", cell_idx,
                                 ", cell_count=", count)));
  const std::size_t gap = first_cell_offset(page);
  std::size_t top = content_start(page);
  std::optional<std::size_t> pc;

  if (page.first_freeblock() != 0 && gap + 2 <= top) {
    std::size_t prev = 0;  // 0: the header field
    std::size_t block = page.first_freeblock();
    while (block != 0) {
      if (block + 4 > usable_space) return corrupt("Free block header extends beyond page");
      auto [next, block_size] = page.read_freeblock(block);
      if (block_size >= size) {
        const std::size_t rem = block_size - size;
        if (rem >= 4) {
          page.write_u16_no_offset(block + 2, static_cast<std::uint16_t>(rem));
          if (block + rem > usable_space - size)
            return corrupt("Free block extends beyond page end");
          pc = block + rem;
          break;
        }
        if (page.num_frag_free_bytes() <= 57) {
          if (prev == 0) {
            page.write_u16(kFirstFreeblockField, next);
          } else {
            page.write_u16_no_offset(prev, next);
          }
          page.write_u8(kFragBytesField,
                        static_cast<std::uint8_t>(page.num_frag_free_bytes() + rem));
          pc = block;
          break;
        }
      }
      if (next != 0 && next <= block) return corrupt("Free list not in ascending order");
      prev = block;
      block = next;
    }
  }
  if (!pc) {
    if (gap + 2 + size > top) {
      const int max_frag = std::min<int>(static_cast<int>(free) - static_cast<int>(size) - 2, 4);
      TRY(defragment_page(page, usable_space, max_frag));
      top = content_start(page);
      if (gap + 2 + size > top)
        return corrupt(cat("insert_into_cell: no room after defragmentation | size=", size,
                           ", first_cell=", gap, ", cell_content_area=", top));
    }
    top -= size;
    set_content_start(page, top);
    pc = top;
  }
  OMBRY_LOG(trace, kPageSpaceTarget,
            cat("insert_into_cell(idx=", cell_idx, ", pc=", *pc, ", size=", len, ")"));
  auto buf = page.as_ptr();
  std::memcpy(buf.data() + *pc, cell.data(), len);
  const std::size_t ptr_start = page.cell_pointer_array_offset_and_size().first;
  const std::size_t pos = ptr_start + 2 * cell_idx;
  std::memmove(buf.data() + pos + 2, buf.data() + pos, 2 * (count - cell_idx));
  page.write_u16_no_offset(pos, static_cast<std::uint16_t>(*pc));
  page.write_u16(kCellCountField, static_cast<std::uint16_t>(count + 1));
  return {};
}

std::span<const std::uint8_t> CellArray::size_cell(std::span<const std::uint8_t>& c) const {
  const auto at = reinterpret_cast<std::uintptr_t>(c.data());
  // One unsigned compare per page: an address below the page wraps to a
  // large offset. Cells are mostly sized in runs from one sibling, so the
  // page of the last one is tried first.
  const auto holds = [&](std::size_t k) {
    return at - reinterpret_cast<std::uintptr_t>(sizing.pages[k].data()) < sizing.pages[k].size();
  };
  std::size_t k = sizing.last_page;
  if (k >= sizing.page_count || !holds(k)) {
    for (k = 0; k < sizing.page_count && !holds(k); ++k) {
    }
    if (k == sizing.page_count) {
      if (!error) error = VarloError::internal("balance: a gathered cell lies on no sibling");
      return {};
    }
    sizing.last_page = k;
  }
  const std::span<const std::uint8_t> page = sizing.pages[k];
  const auto offset = static_cast<std::size_t>(at - reinterpret_cast<std::uintptr_t>(page.data()));
  std::size_t start = 0;
  std::size_t len = 0;
  if (try_local_cell_region_at(page.data(), page.size(), offset, sizing.max_local, sizing.type,
                               start, len)) {
    c = page.subspan(start, len);
    return c;
  }
  auto region = PageInner::cell_region_at(page, offset, sizing.usable_space, sizing.max_local,
                                          sizing.min_local, sizing.type);
  if (!region.ok()) {
    if (!error) error = std::move(region).error();
    return {};
  }
  c = page.subspan(region.value().first, region.value().second);
  return c;
}

VResult<std::size_t> page_free_array(PageInner& page, std::size_t first, std::size_t count,
                                     const CellArray& cells, std::size_t usable_space) {
  OMBRY_LOG(trace, kPageSpaceTarget, cat("page_free_array ", first, "..", first + count));
  auto buf = page.as_ptr();
  const std::uint8_t* lo = buf.data() + page.offset();
  const std::uint8_t* hi = buf.data() + usable_space;
  struct Range {
    std::size_t start, end;
  };
  std::array<Range, 10> pending{};
  std::size_t n_pending = 0;
  std::size_t freed = 0;
  auto flush = [&]() -> VResult<void> {
    for (std::size_t r = 0; r < n_pending; ++r)
      TRY(free_cell_range(page, pending[r].start, pending[r].end - pending[r].start, usable_space));
    n_pending = 0;
    return {};
  };
  if (first + count > cells.cell_payloads.size())
    return ombry::err(VarloError::internal("page_free_array: cell range beyond the cell array"));
  for (std::size_t i = first; i < first + count; ++i) {
    auto cell = cells.cell(i);
    if (cells.error) return ombry::err(*cells.error);
    if (!range_inside(cell, lo, hi)) continue;
    const std::size_t o = static_cast<std::size_t>(cell.data() - buf.data());
    const std::size_t e = o + std::max<std::size_t>(cell.size(), 4);
    ++freed;
    bool merged = false;
    for (std::size_t r = 0; r < n_pending; ++r) {
      if (pending[r].start == e) {
        pending[r].start = o;
        merged = true;
        break;
      }
      if (pending[r].end == o) {
        pending[r].end = e;
        merged = true;
        break;
      }
    }
    if (merged) continue;
    if (n_pending == pending.size()) TRY(flush());
    pending[n_pending++] = Range{o, e};
  }
  TRY(flush());
  const std::size_t cell_count = page.cell_count();
  if (freed > cell_count)
    return ombry::err(
        VarloError::internal("page_free_array: freed more cells than the page holds"));
  page.write_u16(kCellCountField, static_cast<std::uint16_t>(cell_count - freed));
  return freed;
}

VResult<void> page_insert_array(PageInner& page, std::size_t first, std::size_t count,
                                const CellArray& cells, std::size_t start_insert,
                                std::size_t usable_space) {
  if (count == 0) return {};
  if (first + count > cells.cell_payloads.size())
    return ombry::err(VarloError::internal("page_insert_array: cell range beyond the cell array"));
  const std::size_t cell_count = page.cell_count();
  OMBRY_LOG(
      trace, kPageSpaceTarget,
      cat("page_insert_array(first=", first, ", count=", count, ", start_insert=", start_insert,
          ", cell_count=", cell_count, ", page_type=", page.read_u8(kPageTypeField), ")"));
  if (start_insert > cell_count)
    return ombry::err(VarloError::internal("page_insert_array: insert position beyond the cells"));
  std::size_t total = 0;
  for (std::size_t i = first; i < first + count; ++i)
    total += std::max<std::size_t>(cells.cell_size(i), 4);
  if (cells.error) return ombry::err(*cells.error);
  std::size_t top = content_start(page);
  if (top > usable_space) return corrupt("page_insert_array: payload underflow");
  if (top < total) return corrupt("page_insert_array: payload underflow");
  const std::size_t ptr_start = page.cell_pointer_array_offset_and_size().first;
  const std::size_t ptr_end = ptr_start + 2 * (cell_count + count);
  if (ptr_end + total > top)
    return ombry::err(
        VarloError::internal(cat("page_insert_array: cells do not fit | total=", total,
                                 ", pointer_end=", ptr_end, ", cell_content_area=", top)));
  auto buf = page.as_ptr();
  const std::size_t pos = ptr_start + 2 * start_insert;
  std::memmove(buf.data() + pos + 2 * count, buf.data() + pos, 2 * (cell_count - start_insert));
  for (std::size_t i = 0; i < count; ++i) {
    auto cell = cells.cell(first + i);
    const std::size_t size = std::max<std::size_t>(cell.size(), 4);
    if (top < size) return corrupt("page_insert_array: cell allocation underflow");
    top -= size;
    std::memmove(buf.data() + top, cell.data(), cell.size());
    page.write_u16_no_offset(pos + 2 * i, static_cast<std::uint16_t>(top));
  }
  set_content_start(page, top);
  page.write_u16(kCellCountField, static_cast<std::uint16_t>(cell_count + count));
  return {};
}

VResult<void> rebuild_page(PageInner& page, std::size_t first, std::size_t count,
                           const CellArray& cells, std::size_t usable_space) {
  if (first + count > cells.cell_payloads.size())
    return ombry::err(VarloError::internal("rebuild_page: cell range beyond the cell array"));
  auto buf = page.as_ptr();
  if (usable_space > buf.size())
    return ombry::err(VarloError::internal("rebuild_page: usable space beyond the page"));
  const std::size_t ptr_start = page.cell_pointer_array_offset_and_size().first;
  std::uint8_t* const base = buf.data();
  const auto lo = reinterpret_cast<std::uintptr_t>(base);
  // Every cell placed is sized first, while the page still holds it.
  for (std::size_t i = first; i < first + count; ++i) (void)cells.cell(i);
  if (cells.error) return ombry::err(*cells.error);
  const std::span<const std::uint8_t>* const placed = cells.cell_payloads.data() + first;
  // Where a cell lies on this page (as range_inside tells), its offset;
  // else the usable space, which no cell on the page starts at.
  const auto offset_on_page = [lo, usable_space](std::span<const std::uint8_t> cell) {
    const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(cell.data()) - lo;
    return off < usable_space && cell.size() <= usable_space - off ? static_cast<std::size_t>(off)
                                                                   : usable_space;
  };
  std::size_t total = 0;
  // The lowest byte of this page that a cell to place is read from: only
  // the bytes from there on need saving before the page is overwritten (a
  // fresh sibling or one whose cells all come from elsewhere saves none).
  std::size_t lowest = usable_space;
  for (std::size_t i = 0; i < count; ++i) {
    total += std::max<std::size_t>(placed[i].size(), 4);
    lowest = std::min(lowest, offset_on_page(placed[i]));
  }
  if (ptr_start + 2 * count + total > usable_space)
    return ombry::err(VarloError::internal(cat("rebuild_page: cells do not fit | total=", total,
                                               ", pointer_end=", ptr_start + 2 * count,
                                               ", usable_space=", usable_space)));
  // One copy per thread, reused: a balance rebuilds up to five pages.
  thread_local std::vector<std::uint8_t> scratch;
  if (scratch.size() < usable_space - lowest) scratch.resize(usable_space - lowest);
  if (lowest < usable_space) std::memcpy(scratch.data(), base + lowest, usable_space - lowest);
  const std::uint8_t* const saved = scratch.data();
  std::size_t top = usable_space;
  // The pointer array was bounds-checked above; written in place, as this
  // loop runs for every cell of every page a balance rebuilds.
  std::uint8_t* ptr = base + ptr_start;
  for (std::size_t i = 0; i < count; ++i, ptr += 2) {
    const auto cell = placed[i];
    const std::size_t on_page = offset_on_page(cell);
    const std::uint8_t* src = on_page < usable_space ? saved + (on_page - lowest) : cell.data();
    top -= std::max<std::size_t>(cell.size(), 4);
    if (!cell.empty()) std::memcpy(base + top, src, cell.size());
    ptr[0] = static_cast<std::uint8_t>(top >> 8);
    ptr[1] = static_cast<std::uint8_t>(top);
  }
  set_content_start(page, top);
  page.write_u16(kFirstFreeblockField, 0);
  page.write_u16(kCellCountField, static_cast<std::uint16_t>(count));
  page.write_u8(kFragBytesField, 0);
  return {};
}

VResult<void> overwrite_content(PageInner& page, std::size_t offset,
                                std::span<const std::uint8_t> bytes) {
  auto buf = page.as_ptr();
  if (offset > buf.size() || bytes.size() > buf.size() - offset)
    return ombry::err(
        VarloError::internal(cat("overwrite_content: range ", offset, "..", offset + bytes.size(),
                                 " beyond page of ", buf.size(), " bytes")));
  std::memmove(buf.data() + offset, bytes.data(), bytes.size());
  return {};
}

}  // namespace qorda_core::storage::btree
