// The integrity check's work list and the exact texts of its findings.
#include <gtest/gtest.h>

#include "engine/core/storage/btree/integrity_check.h"

namespace qorda_core::storage::btree {
namespace {

using E = IntegrityCheckError;

TEST(IntegrityCheck, FindingTexts) {
  struct Case {
    IntegrityCheckError error;
    const char* text;
  };
  const Case cases[] = {
      {{E::CellOutOfRange{7, 3, 10, 20, 100, 4096}},
       "Cell 3 in page 7 is out of range. cell_range=10..20, content_area=100, usable_space=4096"},
      {{E::CellOverflowsPage{7, 3, 4090, 4100, 100, 4096}},
       "Cell 3 in page 7 extends out of page. cell_range=4090..4100, content_area=100, "
       "usable_space=4096"},
      {{E::CellRowidOutOfRange{5, PageCategory::Normal, 2, 9, 4, 8}},
       "Page 5 (Normal) cell 2 has rowid=9 in wrong order. Parent cell has parent_rowid=4 and "
       "next_rowid=8"},
      {{E::LeafDepthMismatch{5, 3, 2}},
       "Page 5 is at different depth from another leaf page this_page_depth=3, "
       "other_page_depth=2 "},
      {{E::FreeBlockOutOfRange{5, 4090, 4100}},
       "Page 5 detected freeblock that extends page start=4090 end=4100"},
      {{E::CellOverlap{5, 200, 210, 100, true}},
       "Page 5 cell overlap detected at position=200 with previous_end=210. content_area=100, "
       "is_free_block=true"},
      {{E::UnexpectedFragmentation{5, 3, 1}}, "Page 5 unexpected fragmentation got=3, expected=1"},
      {{E::PageReferencedMultipleTimes{9, {2, 4}, PageCategory::Overflow}},
       "Page 9 referenced multiple times (references=[2, 4], page_category=Overflow)"},
      {{E::FreelistCountMismatch{3, 4}}, "Freelist: size is 3 but should be 4"},
      {{E::PageNeverUsed{12}}, "Page 12: never used"},
      {{E::PendingBytePageUsed{262145}}, "Pending byte page 262145 is being used"},
      {{E::FreelistTrunkCorrupt{6}}, "Freelist: freelist leaf count too big on page 6"},
      {{E::FreelistInvalidPage{99}}, "Freelist: invalid page number 99"},
      {{E::OverflowListLengthMismatch{1, 2}}, "overflow list length is 1 but should be 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  EXPECT_STREQ(page_category_name(PageCategory::FreeListTrunk), "FreeListTrunk");
  EXPECT_STREQ(page_category_name(PageCategory::FreePage), "FreePage");
}

TEST(IntegrityCheck, WorkListReportsPagesReachedTwice) {
  IntegrityCheckState state;
  std::vector<IntegrityCheckError> errors;
  ASSERT_TRUE(state.start(2, errors).ok());
  ASSERT_EQ(state.page_stack.size(), 1u);
  EXPECT_EQ(state.page_stack[0].page_no, 2);
  EXPECT_EQ(state.page_stack[0].max_intkey, INT64_MAX);
  EXPECT_EQ(state.page_reference.at(2), 0);
  // A second walk may not start before the first has emptied its list.
  EXPECT_EQ(state.start(3, errors).error().to_string(),
            "Internal error: integrity check started before the previous walk ended");
  state.pop_page();
  // Two interior cells pointing at the same child: one finding naming both
  // parents, the earlier first, and the child is pushed once.
  IntegrityCheckPageEntry child;
  child.page_no = 8;
  child.level = 1;
  state.push_page(child, 2, errors);
  state.push_page(child, 5, errors);
  EXPECT_EQ(state.page_stack.size(), 1u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].to_string(),
            "Page 8 referenced multiple times (references=[2, 5], page_category=Normal)");
  EXPECT_EQ(state.page_reference.at(8), 5);
  // A freelist trunk that is also a B-tree page carries the second path's
  // category.
  IntegrityCheckPageEntry trunk;
  trunk.page_no = 8;
  trunk.page_category = PageCategory::FreeListTrunk;
  state.push_page(trunk, 0, errors);
  EXPECT_EQ(errors.back().to_string(),
            "Page 8 referenced multiple times (references=[5, 0], page_category=FreeListTrunk)");
}

}  // namespace
}  // namespace qorda_core::storage::btree
