// The B-tree half of the integrity check: the work list of pages still to
// visit, with which page referenced which, and the finding kinds with their
// fixed texts. The checks themselves (what is compared on a page, the
// freelist walk) belong to the checker instruction; it owns one state per run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/storage/storage_types.h"

namespace qorda_core::storage::btree {

enum class PageCategory : std::uint8_t { Normal, Overflow, FreeListTrunk, FreePage };

const char* page_category_name(PageCategory c);

struct IntegrityCheckPageEntry {
  PageNumber page_no = 0;
  // Depth below the root; the root is level 0.
  std::uint64_t level = 0;
  // Largest rowid allowed on the page.
  std::int64_t max_intkey = INT64_MAX;
  // Every rowid on the page lies above this one (the divider before its
  // subtree), when it has one.
  std::optional<std::int64_t> above_intkey;
  // In an index B-tree, the dividers around the page's subtree (page 0:
  // none): its keys order between them.
  PageNumber lower_page = 0, upper_page = 0;
  std::uint32_t lower_cell = 0, upper_cell = 0;
  PageCategory page_category = PageCategory::Normal;
  // Two values of the checker's own; zero at every push.
  std::int64_t checker_a = 0;
  std::int64_t checker_b = 0;
};

// One finding. Each variant prints a fixed text (to_string).
struct IntegrityCheckError {
  struct CellOutOfRange {
    PageNumber page_id;
    std::uint64_t cell_idx, cell_start, cell_end, content_area, usable_space;
  };
  struct CellOverflowsPage {
    PageNumber page_id;
    std::uint64_t cell_idx, cell_start, cell_end, content_area, usable_space;
  };
  struct CellRowidOutOfRange {
    PageNumber page_id;
    PageCategory page_category;
    std::uint64_t cell_idx;
    std::int64_t rowid, parent_rowid, next_rowid;
  };
  struct LeafDepthMismatch {
    PageNumber page_id;
    std::uint64_t this_page_depth, other_page_depth;
  };
  struct FreeBlockOutOfRange {
    PageNumber page_id;
    std::uint64_t start, end;
  };
  struct CellOverlap {
    PageNumber page_id;
    std::uint64_t position, previous_end, content_area;
    bool is_free_block;
  };
  struct UnexpectedFragmentation {
    PageNumber page_id;
    std::uint64_t got, expected;
  };
  struct PageReferencedMultipleTimes {
    PageNumber page_id;
    std::vector<std::int64_t> references;
    PageCategory page_category;
  };
  struct FreelistCountMismatch {
    std::uint64_t actual_count, expected_count;
  };
  struct PageNeverUsed {
    PageNumber page_id;
  };
  struct PendingBytePageUsed {
    PageNumber page_id;
  };
  struct FreelistTrunkCorrupt {
    PageNumber page_id;
  };
  struct FreelistInvalidPage {
    PageNumber page_id;
  };
  struct OverflowListLengthMismatch {
    std::uint64_t actual_count, expected_count;
  };
  struct CellKeyOutOfOrder {
    PageNumber page_id;
    std::uint64_t cell_idx;
  };
  struct CellRowidBelowRange {
    PageNumber page_id;
    std::uint64_t cell_idx;
    std::int64_t rowid, lower_rowid;
  };
  struct CellKeyOutsideParent {
    PageNumber page_id;
    std::uint64_t cell_idx;
    PageNumber parent_id;
    std::uint64_t parent_cell_idx;
    bool above;
  };

  std::variant<CellOutOfRange, CellOverflowsPage, CellRowidOutOfRange, LeafDepthMismatch,
               FreeBlockOutOfRange, CellOverlap, UnexpectedFragmentation,
               PageReferencedMultipleTimes, FreelistCountMismatch, PageNeverUsed,
               PendingBytePageUsed, FreelistTrunkCorrupt, FreelistInvalidPage,
               OverflowListLengthMismatch, CellKeyOutOfOrder, CellRowidBelowRange,
               CellKeyOutsideParent>
      kind;

  std::string to_string() const;
};

// The work list of one B-tree walk. A page reached a second time is reported
// and not pushed again, so no page is walked twice and a cycle of child
// pointers ends.
class IntegrityCheckState {
 public:
  // Starts the walk of one B-tree at its root. The previous walk must have
  // emptied the work list; an unfinished one is an internal error and
  // nothing changes.
  VResult<void> start(PageNumber root_page, std::vector<IntegrityCheckError>& errors);

  void push_page(IntegrityCheckPageEntry entry, std::int64_t referenced_by,
                 std::vector<IntegrityCheckError>& errors);

  std::optional<IntegrityCheckPageEntry> pop_page();

  std::optional<std::uint64_t> first_leaf_level;
  std::vector<IntegrityCheckPageEntry> page_stack;
  std::unordered_map<std::int64_t, std::int64_t> page_reference;
  // Counters of the checker's own.
  std::uint64_t freelist_count = 0;
  std::uint64_t overflow_count = 0;
};

}  // namespace qorda_core::storage::btree
