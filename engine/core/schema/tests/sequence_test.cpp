// Sequence definitions (defaults by direction, the order of the checks and
// their texts), drawing the next value at and past the bounds, the position
// a last row stands for, and the names and text of backing tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/core/schema/sequence.h"

namespace {

using qorda_core::schema::Sequence;
using Opt = std::optional<std::int64_t>;

TEST(SequenceDefinition, DefaultsFollowTheDirectionAndChecksRunInOrder) {
  struct Case {
    Opt start, inc, min, max;
    // Either the definition, as start/inc/min/max, or the parse error.
    std::optional<Sequence> want;
    std::string error;
  };
  auto seq = [](std::int64_t s, std::int64_t i, std::int64_t lo, std::int64_t hi) {
    return Sequence{"s", s, i, lo, hi, false};
  };
  const Case cases[] = {
      {{}, {}, {}, {}, seq(1, 1, 1, INT64_MAX), ""},
      {{}, -1, {}, {}, seq(-1, -1, INT64_MIN, -1), ""},
      {{}, 5, 10, 20, seq(10, 5, 10, 20), ""},
      {{}, -2, -20, -10, seq(-10, -2, -20, -10), ""},
      {7, {}, {}, {}, seq(7, 1, 1, INT64_MAX), ""},
      {{}, 0, {}, {}, std::nullopt, "INCREMENT must not be zero"},
      {{}, {}, 5, 5, std::nullopt, "MINVALUE (5) must be less than MAXVALUE (5)"},
      {0, {}, {}, {}, std::nullopt, "START value (0) cannot be less than MINVALUE (1)"},
      {10, {}, {}, 5, std::nullopt, "START value (10) cannot be greater than MAXVALUE (5)"},
      // The range is checked before the start.
      {0, {}, 1, -5, std::nullopt, "MINVALUE (1) must be less than MAXVALUE (-5)"},
  };
  for (const auto& c : cases) {
    auto got = Sequence::make("s", c.start, c.inc, c.min, c.max, false);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got.value(), *c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.error;
      EXPECT_EQ(got.error().to_string(), "Parse error: " + c.error);
    }
  }
}

TEST(SequenceDefinition, NextValueAtAndPastTheBounds) {
  struct Case {
    std::int64_t start, inc, min, max;
    bool cycle;
    std::string name;
    std::int64_t value;
    bool is_called, was_empty;
    std::optional<std::int64_t> want;
    std::string error;
  };
  const Case cases[] = {
      // A fresh row is handed out as it is; a called one moves on.
      {1, 1, 1, INT64_MAX, false, "s", 1, false, false, 1, ""},
      {1, 1, 1, INT64_MAX, false, "s", 1, true, false, 2, ""},
      // An empty table starts over whatever the row registers say.
      {4, 1, 1, 100, false, "s", 99, true, true, 4, ""},
      {1, 5, 1, 12, false, "s", 10, true, false, std::nullopt,
       "Database is full: nextval: reached maximum value of sequence \"s\""},
      {1, 5, 1, 12, true, "s", 10, true, false, 1, ""},
      {-1, -1, -5, -1, true, "d", -5, true, false, -1, ""},
      {-1, -1, -5, -1, false, "d", -5, true, false, std::nullopt,
       "Database is full: nextval: reached minimum value of sequence \"d\""},
      // The sum overflows: out of range, never wrapped by the arithmetic.
      {1, 1, 1, INT64_MAX, false, "s", INT64_MAX, true, false, std::nullopt,
       "Database is full: nextval: reached maximum value of sequence \"s\""},
      {1, 1, 1, INT64_MAX, false, "__qorda_internal_autoincrement_t", INT64_MAX, true, false,
       std::nullopt, "Database is full: database or disk is full"},
  };
  for (const auto& c : cases) {
    const Sequence s{c.name, c.start, c.inc, c.min, c.max, c.cycle};
    auto got = s.next_after(c.value, c.is_called, c.was_empty);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got.value(), *c.want) << c.value;
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

TEST(SequenceDefinition, WatermarkOfTheLastRow) {
  const Sequence up{"s", 1, 5, 1, INT64_MAX, false};
  const Sequence cycling{"s", 1, 5, 1, 100, true};
  const Sequence down{"d", -1, -1, INT64_MIN, -1, false};
  const Sequence one{"s", 1, 1, 1, INT64_MAX, false};
  EXPECT_EQ(up.watermark(10, true), 15);
  EXPECT_EQ(up.watermark(10, false), 10);
  EXPECT_EQ(cycling.watermark(10, true), 10);
  EXPECT_EQ(down.watermark(-10, true), -10);
  EXPECT_EQ(one.watermark(INT64_MAX, true), INT64_MAX);
}

TEST(SequenceDefinition, BackingTableNamesAndText) {
  using namespace qorda_core::schema;
  EXPECT_EQ(sequence_backing_table_name("orders"), "__qorda_internal_seq_orders");
  EXPECT_EQ(autoincrement_sequence_name("MyTab"), "__qorda_internal_autoincrement_MyTab");
  const Sequence implicit{autoincrement_sequence_name("t"), 1, 1, 1, 2, false};
  const Sequence named{"__qorda_internal_seq_t", 1, 1, 1, 2, false};
  EXPECT_TRUE(implicit.is_autoincrement());
  EXPECT_FALSE(named.is_autoincrement());
  EXPECT_EQ(sequence_backing_table_sql("__qorda_internal_seq_a\"b"),
            "CREATE TABLE \"__qorda_internal_seq_a\"\"b\"(value INTEGER PRIMARY KEY,is_called "
            "INTEGER,start INTEGER,inc INTEGER,min INTEGER,max INTEGER,cycle INTEGER)");
}

}  // namespace
