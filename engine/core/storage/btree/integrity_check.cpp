#include "engine/core/storage/btree/integrity_check.h"

#include <string>

namespace qorda_core::storage::btree {

const char* page_category_name(PageCategory c) {
  switch (c) {
    case PageCategory::Normal:
      return "Normal";
    case PageCategory::Overflow:
      return "Overflow";
    case PageCategory::FreeListTrunk:
      return "FreeListTrunk";
    case PageCategory::FreePage:
      return "FreePage";
  }
  return "Normal";
}

namespace {

using std::to_string;

std::string list_text(const std::vector<std::int64_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += to_string(v[i]);
  }
  return s + "]";
}

struct Printer {
  std::string operator()(const IntegrityCheckError::CellOutOfRange& e) const {
    return "Cell " + to_string(e.cell_idx) + " in page " + to_string(e.page_id) +
           " is out of range. cell_range=" + to_string(e.cell_start) + ".." +
           to_string(e.cell_end) + ", content_area=" + to_string(e.content_area) +
           ", usable_space=" + to_string(e.usable_space);
  }
  std::string operator()(const IntegrityCheckError::CellOverflowsPage& e) const {
    return "Cell " + to_string(e.cell_idx) + " in page " + to_string(e.page_id) +
           " extends out of page. cell_range=" + to_string(e.cell_start) + ".." +
           to_string(e.cell_end) + ", content_area=" + to_string(e.content_area) +
           ", usable_space=" + to_string(e.usable_space);
  }
  std::string operator()(const IntegrityCheckError::CellRowidOutOfRange& e) const {
    return "Page " + to_string(e.page_id) + " (" + page_category_name(e.page_category) + ") cell " +
           to_string(e.cell_idx) + " has rowid=" + to_string(e.rowid) +
           " in wrong order. Parent cell has parent_rowid=" + to_string(e.parent_rowid) +
           " and next_rowid=" + to_string(e.next_rowid);
  }
  std::string operator()(const IntegrityCheckError::CellRowidBelowRange& e) const {
    return "Page " + to_string(e.page_id) + " cell " + to_string(e.cell_idx) +
           " has rowid=" + to_string(e.rowid) + " not above the rowid " + to_string(e.lower_rowid) +
           " of the parent cell before its subtree";
  }
  std::string operator()(const IntegrityCheckError::CellKeyOutsideParent& e) const {
    return "Page " + to_string(e.page_id) + " cell " + to_string(e.cell_idx) + " has a key " +
           (e.above ? "above" : "below") + " the key of its parent page " + to_string(e.parent_id) +
           " cell " + to_string(e.parent_cell_idx);
  }
  std::string operator()(const IntegrityCheckError::CellKeyOutOfOrder& e) const {
    return "Page " + to_string(e.page_id) + " cell " + to_string(e.cell_idx) +
           " has a key below the key of the cell before it";
  }
  std::string operator()(const IntegrityCheckError::LeafDepthMismatch& e) const {
    return "Page " + to_string(e.page_id) +
           " is at different depth from another leaf page this_page_depth=" +
           to_string(e.this_page_depth) + ", other_page_depth=" + to_string(e.other_page_depth) +
           " ";
  }
  std::string operator()(const IntegrityCheckError::FreeBlockOutOfRange& e) const {
    return "Page " + to_string(e.page_id) +
           " detected freeblock that extends page start=" + to_string(e.start) +
           " end=" + to_string(e.end);
  }
  std::string operator()(const IntegrityCheckError::CellOverlap& e) const {
    return "Page " + to_string(e.page_id) +
           " cell overlap detected at position=" + to_string(e.position) +
           " with previous_end=" + to_string(e.previous_end) +
           ". content_area=" + to_string(e.content_area) +
           ", is_free_block=" + (e.is_free_block ? "true" : "false");
  }
  std::string operator()(const IntegrityCheckError::UnexpectedFragmentation& e) const {
    return "Page " + to_string(e.page_id) + " unexpected fragmentation got=" + to_string(e.got) +
           ", expected=" + to_string(e.expected);
  }
  std::string operator()(const IntegrityCheckError::PageReferencedMultipleTimes& e) const {
    return "Page " + to_string(e.page_id) +
           " referenced multiple times (references=" + list_text(e.references) +
           ", page_category=" + page_category_name(e.page_category) + ")";
  }
  std::string operator()(const IntegrityCheckError::FreelistCountMismatch& e) const {
    return "Freelist: size is " + to_string(e.actual_count) + " but should be " +
           to_string(e.expected_count);
  }
  std::string operator()(const IntegrityCheckError::PageNeverUsed& e) const {
    return "Page " + to_string(e.page_id) + ": never used";
  }
  std::string operator()(const IntegrityCheckError::PendingBytePageUsed& e) const {
    return "Pending byte page " + to_string(e.page_id) + " is being used";
  }
  std::string operator()(const IntegrityCheckError::FreelistTrunkCorrupt& e) const {
    return "Freelist: freelist leaf count too big on page " + to_string(e.page_id);
  }
  std::string operator()(const IntegrityCheckError::FreelistInvalidPage& e) const {
    return "Freelist: invalid page number " + to_string(e.page_id);
  }
  std::string operator()(const IntegrityCheckError::OverflowListLengthMismatch& e) const {
    return "overflow list length is " + to_string(e.actual_count) + " but should be " +
           to_string(e.expected_count);
  }
};

}  // namespace

std::string IntegrityCheckError::to_string() const { return std::visit(Printer{}, kind); }

VResult<void> IntegrityCheckState::start(PageNumber root_page,
                                         std::vector<IntegrityCheckError>& errors) {
  if (!page_stack.empty())
    return ombry::err(
        VarloError::internal("integrity check started before the previous walk ended"));
  first_leaf_level.reset();
  IntegrityCheckPageEntry root;
  root.page_no = root_page;
  root.level = 0;
  root.max_intkey = INT64_MAX;
  root.page_category = PageCategory::Normal;
  push_page(root, 0, errors);
  return {};
}

void IntegrityCheckState::push_page(IntegrityCheckPageEntry entry, std::int64_t referenced_by,
                                    std::vector<IntegrityCheckError>& errors) {
  auto [it, inserted] = page_reference.try_emplace(entry.page_no, referenced_by);
  if (!inserted) {
    std::int64_t earlier = it->second;
    it->second = referenced_by;
    errors.push_back(IntegrityCheckError{IntegrityCheckError::PageReferencedMultipleTimes{
        entry.page_no, {earlier, referenced_by}, entry.page_category}});
    return;
  }
  page_stack.push_back(entry);
}

std::optional<IntegrityCheckPageEntry> IntegrityCheckState::pop_page() {
  if (page_stack.empty()) return std::nullopt;
  IntegrityCheckPageEntry e = page_stack.back();
  page_stack.pop_back();
  return e;
}

}  // namespace qorda_core::storage::btree
