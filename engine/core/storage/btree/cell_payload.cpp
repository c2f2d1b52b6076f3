#include "engine/core/storage/btree/cell_payload.h"

#include <algorithm>
#include <cstring>

#include "engine/core/storage/btree/cursor_internal.h"
#include "engine/core/storage/btree/page_space.h"

namespace qorda_core::storage::btree {

using storage::detail::cat;

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

VResult<IOResult<void>> fill_cell_payload(const PageInner& page, std::optional<std::int64_t> rowid,
                                          std::vector<std::uint8_t>& cell, std::size_t cell_idx,
                                          const types::ImmutableRecord& record,
                                          std::size_t usable_space, PagerPort& pager,
                                          FillCellPayloadState& state) {
  const auto payload = record.get_payload();
  const std::size_t payload_size = payload.size();
  for (;;) {
    if (state.phase == FillCellPayloadState::Phase::Init) {
      const PageType type = TRY(page_type_from_u8(page.read_u8(kPageTypeField)));
      if (type == PageType::IndexInterior) {
        const std::size_t ptr_pos = page.offset() + 12 + 2 * cell_idx;
        const std::size_t page_len = page.as_ptr().size();
        if (ptr_pos + 2 > page_len)
          return ombry::err(VarloError::corrupt(
              cat("cell pointer ", ptr_pos, " out of bounds for page size ", page_len)));
        const std::size_t cell_offset = page.read_u16_no_offset(ptr_pos);
        if (cell_offset + 4 > page_len)
          return ombry::err(VarloError::corrupt(
              cat("cell pointer ", cell_offset, " out of bounds for page size ", page_len)));
        const std::uint8_t* child = page.as_ptr().data() + cell_offset;
        cell.insert(cell.end(), child, child + 4);
      }
      internal::append_varint(cell, payload_size);
      if (type == PageType::TableLeaf) {
        if (!rowid)
          return ombry::err(
              VarloError::internal("fill_cell_payload: a table leaf cell needs a rowid"));
        internal::append_varint(cell, static_cast<std::uint64_t>(*rowid));
      }
      if (payload_size <= payload_local_limit(type, usable_space)) {
        cell.insert(cell.end(), payload.begin(), payload.end());
        return IOResult<void>::Done();
      }
      const std::size_t local = payload_local_size(type, usable_space, payload_size);
      const std::size_t before = cell.size();
      cell.resize(before + local + 4, 0);
      state.current_overflow_page = PinGuard();
      state.phase = FillCellPayloadState::Phase::Copying;
      state.needs_overflow_page = false;
      state.space_left = local;
      state.src_data_offset = 0;
      state.dst_data_offset = before;
      continue;
    }
    if (state.needs_overflow_page) {
      PageRef page_new = TRY_IO(pager.allocate_overflow_page());
      const auto page_no = static_cast<std::uint32_t>(page_new->id());
      if (const PageRef& current = state.current_overflow_page.page()) {
        put_u32(current->get().as_ptr().data(), page_no);
      } else {
        put_u32(cell.data() + cell.size() - 4, page_no);
      }
      state.dst_data_offset = 4;
      state.space_left = usable_space - 4;
      state.current_overflow_page = PinGuard(std::move(page_new));
      state.needs_overflow_page = false;
    }
    const std::size_t remaining = payload_size - state.src_data_offset;
    const std::size_t n = std::min(remaining, state.space_left);
    if (const PageRef& current = state.current_overflow_page.page()) {
      auto dst = current->get().as_ptr();
      if (dst.size() < 4 + n)
        return ombry::err(
            VarloError::internal("fill_cell_payload: overflow page buffer too small"));
      std::memcpy(dst.data() + 4, payload.data() + state.src_data_offset, n);
    } else {
      std::memcpy(cell.data() + state.dst_data_offset, payload.data() + state.src_data_offset, n);
    }
    if (remaining <= state.space_left) return IOResult<void>::Done();
    state.needs_overflow_page = true;
    state.src_data_offset += n;
  }
}

}  // namespace qorda_core::storage::btree
