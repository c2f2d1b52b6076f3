#include "engine/core/storage/btree/integrity_walk.h"

#include <algorithm>

#include "common/log.h"
#include "engine/core/storage/btree/cursor_internal.h"

namespace qorda_core::storage::btree {

using namespace internal;

namespace {

using E = IntegrityCheckError;

constexpr std::string_view kIntegrityTarget = "engine::storage::btree::integrity";
constexpr std::uint32_t kPendingByte = 1073741824;

struct Region {
  std::uint64_t start, end;
  bool is_free;
};

// Freelist damage is also logged, with the first bytes of the trunk, so a
// damaged file can be told apart from a reader fault.
void log_trunk(const PageInner& page, PageNumber trunk, std::string_view what, std::uint64_t value,
               std::string_view extra = {}) {
  if (!ombry::log::enabled(ombry::log::Level::error)) return;
  std::string bytes = "[";
  auto buf = page.as_ptr();
  for (std::size_t i = 0; i < 16 && i < buf.size(); ++i) {
    if (i) bytes += ", ";
    bytes += std::to_string(buf[i]);
  }
  bytes += "]";
  OMBRY_LOG(error, kIntegrityTarget,
            storage::detail::cat("integrity_check: freelist trunk page ", trunk, " has invalid ",
                                 what, " ", value, extra, ". header_bytes=", bytes));
}

}  // namespace

IntegrityWalk::IntegrityWalk(std::vector<std::int64_t> roots,
                             std::vector<std::int64_t> dropped_roots, std::size_t max_errors,
                             std::vector<std::shared_ptr<const types::IndexInfo>> root_keys)
    : roots_(std::move(roots)),
      dropped_roots_(std::move(dropped_roots)),
      root_keys_(std::move(root_keys)),
      max_errors_(max_errors) {}

VResult<IOResult<std::optional<std::string>>> IntegrityWalk::run(PagerPort& pager) {
  if (phase_ == Phase::Start) {
    TRY_IO(start(pager));
    // A fresh database whose first page was never written holds nothing
    // to check yet, not a schema table that lies outside the file.
    phase_ = db_size_ == 0 && pager.has_in_memory_page1() ? Phase::Finished : Phase::Walk;
  }
  if (phase_ == Phase::Walk) {
    TRY_IO(walk(pager));
    phase_ = Phase::Finished;
  }
  if (findings_.size() > max_errors_) findings_.resize(max_errors_);
  return IOResult<std::optional<std::string>>(format_integrity_check_result(findings_));
}

VResult<IOResult<void>> IntegrityWalk::start(PagerPort& pager) {
  PageRef header = TRY_IO(pager.read_header_page());
  auto bytes = header->get().as_ptr();
  if (bytes.size() < 100) return ombry::err(VarloError::corrupt("database header is truncated"));
  db_size_ = read_be32(bytes.data() + 28);
  const std::uint32_t trunk = read_be32(bytes.data() + 32);
  expected_freelist_ = trunk != 0 ? read_be32(bytes.data() + 36) : 0;
  // A non-zero largest root page means auto-vacuum: pointer-map pages are
  // then used without any B-tree referring to them.
  auto_vacuum_ = read_be32(bytes.data() + 52) != 0;
  if (trunk != 0) {
    IntegrityCheckPageEntry e;
    e.page_no = trunk;
    e.page_category = PageCategory::FreeListTrunk;
    if (trunk > db_size_) {
      findings_.push_back(E{E::FreelistInvalidPage{trunk}});
    } else {
      state_.push_page(e, 0, findings_);
    }
  }
  return IOResult<void>::Done();
}

VResult<void> IntegrityWalk::check_page_number(PageNumber page_no, PageNumber referrer) const {
  if (page_no >= 1 && page_no <= static_cast<PageNumber>(db_size_)) return {};
  return ombry::err(VarloError::corrupt(
      storage::detail::cat("integrity_check: page ", referrer, " refers to page ", page_no,
                           ", outside the database of ", db_size_, " pages")));
}

VResult<IOResult<PageRef>> IntegrityWalk::load(PagerPort& pager, PageNumber page_no) {
  if (in_flight_ && in_flight_->page->id() == page_no) {
    if (TRY(must_wait(in_flight_->completion))) return wait_on(in_flight_->completion);
    PageRef page = std::move(in_flight_->page);
    in_flight_.reset();
    return page;
  }
  in_flight_.reset();
  PageRead read = TRY_IO(pager.read_page(page_no));
  if (TRY(must_wait(read.completion))) {
    io::Completion c = read.completion;
    in_flight_ = std::move(read);
    return wait_on(std::move(c));
  }
  return std::move(read.page);
}

VResult<IOResult<void>> IntegrityWalk::walk(PagerPort& pager) {
  const std::size_t page_size = pager.page_size();
  const std::size_t usable = TRY(pager.usable_space());
  for (;;) {
    if (!state_.page_stack.empty()) {
      const IntegrityCheckPageEntry top = state_.page_stack.back();
      if (top.page_category == PageCategory::FreePage) {
        // Nothing on a free page is looked at.
        state_.page_stack.pop_back();
        ++state_.freelist_count;
        continue;
      }
      PageRef page = TRY_IO(load(pager, top.page_no));
      state_.page_stack.pop_back();
      const PageInner& inner = page->get();
      switch (top.page_category) {
        case PageCategory::FreeListTrunk:
          ++state_.freelist_count;
          TRY(check_freelist_trunk(top, inner, page_size));
          break;
        case PageCategory::Overflow:
          TRY(check_overflow(top, inner));
          break;
        case PageCategory::Normal:
          TRY(check_btree_page(top, inner, usable, pager));
          break;
        case PageCategory::FreePage:
          break;
      }
      continue;
    }
    if (findings_.size() >= max_errors_) return IOResult<void>::Done();
    bool started = false;
    while (!started && next_root_ < roots_.size()) {
      const std::size_t at = next_root_++;
      const std::int64_t root = roots_[at];
      if (root < 1) continue;
      // One tree's pages are all walked before the next root starts.
      tree_key_ = at < root_keys_.size() ? root_keys_[at] : nullptr;
      TRY(check_page_number(root, 0));
      TRY(state_.start(root, findings_));
      started = true;
    }
    while (!started && next_dropped_ < dropped_roots_.size()) {
      const std::int64_t root = dropped_roots_[next_dropped_++];
      tree_key_ = nullptr;
      if (root < 1 || state_.page_reference.contains(root)) continue;
      TRY(check_page_number(root, 0));
      TRY(state_.start(root, findings_));
      started = true;
    }
    if (started) continue;
    if (!has_freelist_error(findings_) && state_.freelist_count != expected_freelist_) {
      findings_.push_back(E{E::FreelistCountMismatch{state_.freelist_count, expected_freelist_}});
    }
    if (!auto_vacuum_) account_pages(page_size);
    return IOResult<void>::Done();
  }
}

VResult<void> IntegrityWalk::check_freelist_trunk(const IntegrityCheckPageEntry& e,
                                                  const PageInner& page, std::size_t page_size) {
  const PageNumber trunk = e.page_no;
  const std::uint32_t next = page.read_u32_no_offset(0);
  if (next != 0) {
    if (next > db_size_) {
      log_trunk(page, trunk, "next pointer", next);
      findings_.push_back(E{E::FreelistInvalidPage{next}});
      return {};
    }
    IntegrityCheckPageEntry n;
    n.page_no = next;
    n.page_category = PageCategory::FreeListTrunk;
    state_.push_page(n, trunk, findings_);
  }
  const std::uint32_t count = page.read_u32_no_offset(4);
  const std::size_t max = (page_size - 8) / 4;
  if (count > max) {
    log_trunk(page, trunk, "leaf count", count, storage::detail::cat(" (max ", max, ")"));
    findings_.push_back(E{E::FreelistTrunkCorrupt{trunk}});
    return {};
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t off = 8 + 4 * std::size_t{i};
    if (off + 4 > page_size) {
      log_trunk(page, trunk, "leaf offset", off);
      findings_.push_back(E{E::FreelistTrunkCorrupt{trunk}});
      return {};
    }
    const std::uint32_t leaf = page.read_u32_no_offset(off);
    // Page 0 is no page at all, so it is as invalid as one past the end.
    if (leaf == 0 || leaf > db_size_) {
      log_trunk(page, trunk, "leaf pointer", leaf);
      findings_.push_back(E{E::FreelistInvalidPage{leaf}});
      continue;
    }
    IntegrityCheckPageEntry l;
    l.page_no = leaf;
    l.page_category = PageCategory::FreePage;
    state_.push_page(l, trunk, findings_);
  }
  return {};
}

VResult<void> IntegrityWalk::check_overflow(const IntegrityCheckPageEntry& e,
                                            const PageInner& page) {
  const std::int64_t expected = e.checker_a;
  const std::int64_t seen = e.checker_b + 1;
  const std::uint32_t next = page.read_u32_no_offset(0);
  // A chain that leaves the file ends there, one page short of whatever it
  // claims.
  if (next != 0 && next <= db_size_) {
    IntegrityCheckPageEntry n;
    n.page_no = next;
    n.page_category = PageCategory::Overflow;
    n.checker_a = expected;
    n.checker_b = seen;
    state_.push_page(n, e.page_no, findings_);
    return {};
  }
  if (seen != expected || next != 0) {
    findings_.push_back(E{E::OverflowListLengthMismatch{static_cast<std::uint64_t>(seen),
                                                        static_cast<std::uint64_t>(expected)}});
  }
  return {};
}

void IntegrityWalk::check_index_bounds(const IntegrityCheckPageEntry& e, const PageInner& page,
                                       std::size_t usable, PagerPort& pager) {
  const std::size_t n = page.cell_count();
  if (n == 0) return;
  const std::span<const types::KeyInfo> key_info(tree_key_->key_info);
  std::vector<std::uint8_t> mine, theirs;
  // A divider's page was walked just before its children: it is still in
  // the cache unless memory ran short, and then the bound is not checked.
  const auto check = [&](PageNumber parent, std::uint32_t cell, std::size_t at, bool above) {
    if (parent == 0) return;
    PageRef divider = pager.cached_page(parent);
    if (!divider || !divider->is_loaded()) return;
    const auto a = whole_index_payload(&pager, page, at, usable, mine);
    const auto b = whole_index_payload(&pager, divider->get(), cell, usable, theirs);
    if (!a || !b) return;
    const auto order = index_key_order(*a, *b, key_info);
    if (order && (above ? *order > 0 : *order < 0))
      findings_.push_back(E{E::CellKeyOutsideParent{e.page_no, at, parent, cell, above}});
  };
  check(e.lower_page, e.lower_cell, 0, false);
  check(e.upper_page, e.upper_cell, n - 1, true);
}

VResult<void> IntegrityWalk::check_btree_page(const IntegrityCheckPageEntry& e,
                                              const PageInner& page, std::size_t usable,
                                              PagerPort& pager) {
  const PageNumber id = e.page_no;
  const PageType type = TRY(page.page_type());
  const bool leaf = page_type_is_leaf(type);
  const bool table = page_type_is_table(type);
  const std::uint64_t content_area = page.cell_content_area();
  const std::size_t ncells = page.cell_count();
  if (page.offset() + page.header_size() + 2 * ncells > usable) {
    return ombry::err(VarloError::corrupt(storage::detail::cat(
        "integrity_check: page ", id, " claims ", ncells, " cells, more than it can hold")));
  }
  std::vector<Region> regions;
  regions.reserve(ncells + 8);
  std::int64_t next_rowid = e.max_intkey;
  bool depth_checked = false;
  for (std::size_t i = ncells; i-- > 0;) {
    const std::uint64_t start = page.cell_get_raw_start_offset(i);
    // A cell that starts where its header cannot be read is not parsed.
    if (start > usable - 4) {
      findings_.push_back(E{E::CellOutOfRange{id, i, start, start, content_area, usable}});
      continue;
    }
    const auto [s, len] = TRY(page.cell_get_raw_region(i, usable));
    const std::uint64_t end = start + len;
    if (start < content_area) {
      findings_.push_back(E{E::CellOutOfRange{id, i, start, end, content_area, usable}});
    }
    if (end > usable) {
      findings_.push_back(E{E::CellOverflowsPage{id, i, start, end, content_area, usable}});
      continue;
    }
    regions.push_back(Region{start, end, false});
    const BTreeCell cell = TRY(page.cell_get(i, usable));
    std::int64_t rowid = 0;
    std::optional<std::uint32_t> left_child, overflow;
    std::uint64_t payload_size = 0, local = 0;
    if (auto* c = std::get_if<TableInteriorCell>(&cell)) {
      rowid = c->rowid;
      left_child = c->left_child_page;
    } else if (auto* c = std::get_if<TableLeafCell>(&cell)) {
      rowid = c->rowid;
      overflow = c->first_overflow_page;
      payload_size = c->payload_size;
      local = c->payload.size();
    } else if (auto* c = std::get_if<IndexInteriorCell>(&cell)) {
      left_child = c->left_child_page;
      overflow = c->first_overflow_page;
      payload_size = c->payload_size;
      local = c->payload.size();
    } else if (auto* c = std::get_if<IndexLeafCell>(&cell)) {
      overflow = c->first_overflow_page;
      payload_size = c->payload_size;
      local = c->payload.size();
    }
    if (left_child) {
      TRY(check_page_number(*left_child, id));
      IntegrityCheckPageEntry child;
      child.page_no = *left_child;
      child.level = e.level + 1;
      child.max_intkey = table ? rowid : e.max_intkey;
      // The subtree's keys lie between the cell before and this one.
      if (table) {
        std::int64_t before = 0;
        child.above_intkey = e.above_intkey;
        if (i > 0 && page.try_table_interior_rowid(i - 1, before)) child.above_intkey = before;
      } else {
        child.lower_page = i > 0 ? id : e.lower_page;
        child.lower_cell = i > 0 ? static_cast<std::uint32_t>(i - 1) : e.lower_cell;
        child.upper_page = id;
        child.upper_cell = static_cast<std::uint32_t>(i);
      }
      state_.push_page(child, id, findings_);
    }
    if (table) {
      if (rowid > e.max_intkey || rowid > next_rowid) {
        findings_.push_back(E{
            E::CellRowidOutOfRange{id, PageCategory::Normal, i, rowid, e.max_intkey, next_rowid}});
      }
      // The first cell holds the page's smallest rowid.
      if (i == 0 && e.above_intkey && rowid <= *e.above_intkey) {
        findings_.push_back(E{E::CellRowidBelowRange{id, i, rowid, *e.above_intkey}});
      }
      next_rowid = rowid;
    }
    if (leaf && !depth_checked) {
      depth_checked = true;
      if (!state_.first_leaf_level) {
        state_.first_leaf_level = e.level;
      } else if (*state_.first_leaf_level != e.level) {
        findings_.push_back(E{E::LeafDepthMismatch{id, e.level, *state_.first_leaf_level}});
      }
    }
    if (payload_size > local && overflow) {
      TRY(check_page_number(*overflow, id));
      const std::uint64_t per_page = std::max<std::uint64_t>(usable - 4, 1);
      IntegrityCheckPageEntry ov;
      ov.page_no = *overflow;
      ov.page_category = PageCategory::Overflow;
      ov.checker_a = static_cast<std::int64_t>((payload_size - local + per_page - 1) / per_page);
      ov.checker_b = 0;
      state_.push_page(ov, id, findings_);
    }
  }
  if (!table && tree_key_) {
    if (const auto cell = first_key_out_of_order(page, *tree_key_, usable, &pager))
      findings_.push_back(E{E::CellKeyOutOfOrder{id, *cell}});
    check_index_bounds(e, page, usable, pager);
  }
  if (!leaf) {
    if (auto right = TRY(page.rightmost_pointer())) {
      TRY(check_page_number(*right, id));
      IntegrityCheckPageEntry child;
      child.page_no = *right;
      child.level = e.level + 1;
      child.max_intkey = e.max_intkey;
      // Above the last cell, below what bounds this page from above.
      if (table) {
        std::int64_t last = 0;
        child.above_intkey = e.above_intkey;
        if (ncells > 0 && page.try_table_interior_rowid(ncells - 1, last))
          child.above_intkey = last;
      } else {
        child.lower_page = ncells > 0 ? id : e.lower_page;
        child.lower_cell = ncells > 0 ? static_cast<std::uint32_t>(ncells - 1) : e.lower_cell;
        child.upper_page = e.upper_page;
        child.upper_cell = e.upper_cell;
      }
      state_.push_page(child, id, findings_);
    }
  }
  // The freeblock chain ascends through the page; a block that leaves the
  // usable area or a link that does not move forward ends it.
  std::uint64_t pos = page.first_freeblock();
  while (pos != 0) {
    if (pos > usable - 4) {
      findings_.push_back(E{E::FreeBlockOutOfRange{id, pos, pos}});
      break;
    }
    const std::uint64_t next = page.read_u16_no_offset(pos);
    const std::uint64_t size = page.read_u16_no_offset(pos + 2);
    if (pos + size > usable) {
      findings_.push_back(E{E::FreeBlockOutOfRange{id, pos, pos + size}});
      break;
    }
    regions.push_back(Region{pos, pos + size, true});
    if (next != 0 && next <= pos) {
      findings_.push_back(E{E::CellOverlap{id, next, pos + size, content_area, true}});
      break;
    }
    pos = next;
  }
  std::sort(regions.begin(), regions.end(),
            [](const Region& a, const Region& b) { return a.start < b.start; });
  std::uint64_t prev_end = content_area;
  std::uint64_t gaps = 0;
  for (const Region& r : regions) {
    if (r.start < prev_end) {
      findings_.push_back(E{E::CellOverlap{id, r.start, prev_end, content_area, r.is_free}});
      break;
    }
    gaps += r.start - prev_end;
    prev_end = r.end;
  }
  const std::uint64_t computed = usable >= prev_end ? usable - prev_end + gaps : gaps;
  if (computed != page.num_frag_free_bytes()) {
    findings_.push_back(E{E::UnexpectedFragmentation{id, computed, page.num_frag_free_bytes()}});
  }
  return {};
}

void IntegrityWalk::account_pages(std::size_t page_size) {
  const PageNumber pending =
      page_size == 0 ? 0 : static_cast<PageNumber>(kPendingByte / page_size + 1);
  for (PageNumber p = 2; p <= static_cast<PageNumber>(db_size_); ++p) {
    if (findings_.size() >= max_errors_) return;
    const bool used = state_.page_reference.contains(p);
    if (p == pending) {
      if (used) findings_.push_back(E{E::PendingBytePageUsed{p}});
    } else if (!used) {
      findings_.push_back(E{E::PageNeverUsed{p}});
    }
  }
}

bool has_freelist_error(const std::vector<IntegrityCheckError>& findings) {
  for (const auto& f : findings) {
    if (auto* m = std::get_if<E::PageReferencedMultipleTimes>(&f.kind)) {
      if (m->page_category == PageCategory::FreeListTrunk ||
          m->page_category == PageCategory::FreePage) {
        return true;
      }
    }
    if (std::holds_alternative<E::FreelistTrunkCorrupt>(f.kind) ||
        std::holds_alternative<E::FreelistInvalidPage>(f.kind)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> format_integrity_check_result(
    const std::vector<IntegrityCheckError>& findings) {
  if (findings.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i) out += '\n';
    out += findings[i].to_string();
  }
  return out;
}

}  // namespace qorda_core::storage::btree
