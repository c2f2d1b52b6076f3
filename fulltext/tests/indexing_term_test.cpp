#include <gtest/gtest.h>

#include "fulltext/indexing_term.h"

namespace ombry::fulltext {
namespace {

TEST(IndexingTerm, LayoutIsPinned) {
  IndexingTerm t;
  t.set_field(7);
  t.append_path_id(3);
  t.append_type_and_i64(5);
  std::vector<uint8_t> want = {0, 0, 0, 7, 0, 0, 0, 3, 'i', 0x80, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(std::vector<uint8_t>(t.serialized().begin(), t.serialized().end()), want);
  EXPECT_EQ(t.field(), 7u);
  t.truncate_to_field();
  EXPECT_EQ(t.len(), 4u);
  t.append_type_and_f64(1.0);
  EXPECT_EQ(t.value_bytes()[0], 'f');
  EXPECT_EQ(t.value_bytes()[1], 0xBF);
}

TEST(PathToUnorderedId, IdsByFirstAppearanceRanksByBytes) {
  PathToUnorderedId m;
  EXPECT_EQ(m.get_or_allocate_unordered_id("b"), 0u);
  EXPECT_EQ(m.get_or_allocate_unordered_id("a"), 1u);
  EXPECT_EQ(m.get_or_allocate_unordered_id(std::string("a\x01"
                                                       "c")),
            2u);
  EXPECT_EQ(m.get_or_allocate_unordered_id("b"), 0u);
  EXPECT_EQ(m.unordered_id_to_ordered_id(), (std::vector<uint32_t>{2, 0, 1}));
  EXPECT_EQ(m.ordered_id_to_path(), (std::vector<std::string>{"a",
                                                              std::string("a\x01"
                                                                          "c"),
                                                              "b"}));
  EXPECT_EQ(m.get_or_allocate_unordered_id(""), 3u);
  EXPECT_EQ(m.ordered_id_to_path().front(), "");
  EXPECT_TRUE(PathToUnorderedId().ordered_id_to_path().empty());
}

}  // namespace
}  // namespace ombry::fulltext
