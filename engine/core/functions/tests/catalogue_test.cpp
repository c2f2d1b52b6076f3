// The catalogue's argument-count decisions, the pattern matcher's limits,
// the ordered-set aggregates, exact decimal division and the date-time
// record's calendar conversions.
#include <gtest/gtest.h>

#include "engine/core/functions/datetime.h"
#include "engine/core/functions/functions.h"
#include "engine/core/functions/ordered_set.h"
#include "engine/core/functions/pattern.h"
#include "engine/core/functions/typed.h"

namespace qorda_core::functions {
namespace {

using types::Value;

TEST(Catalogue, ArgumentCountsAreDecidedWhenACallIsCompiled) {
  enum Want { Scalar, Aggregate, Nothing, WrongCount };
  struct Case {
    const char* name;
    std::size_t argc;
    Want want;
  } const cases[] = {
      {"COUNT", 0, Aggregate},
      {"Count", 1, Aggregate},
      {"count", 2, WrongCount},
      {"max", 0, WrongCount},
      {"max", 1, Aggregate},
      {"MAX", 3, Scalar},
      {"min", 2, Scalar},
      {"AVG", 2, WrongCount},
      {"group_concat", 2, Aggregate},
      {"group_concat", 3, WrongCount},
      {"string_agg", 1, WrongCount},
      {"string_agg", 2, Aggregate},
      {"nullif", 1, Nothing},
      {"substr", 1, WrongCount},
      {"substring", 4, WrongCount},
      {"substr", 3, Scalar},
      {"concat", 0, WrongCount},
      {"concat_ws", 1, WrongCount},
      {"concat_ws", 2, Scalar},
      {"format", 1, Scalar},
      {"if", 3, Scalar},
      {"strpos", 2, Scalar},
      {"btrim", 1, Scalar},
      {"chr", 1, Scalar},
      {"char_length", 1, Scalar},
      {"character_length", 1, Scalar},
      {"reverse", 1, Scalar},
      {"lpad", 1, WrongCount},
      {"rpad", 4, WrongCount},
      {"timediff", 1, WrongCount},
      {"log", 3, WrongCount},
      {"pi", 1, WrongCount},
      {"rank", 0, Nothing},
      // The built-in extension set: percentile_cont as a plain call is its
      // two-argument aggregate.
      {"percentile_cont", 2, Aggregate},
      {"percentile_cont", 1, WrongCount},
      {"median", 1, Aggregate},
      {"MEDIAN", 2, WrongCount},
      {"percentile", 1, WrongCount},
      {"stddev", 1, Aggregate},
      {"uuid4_str", 3, Scalar},
      {"uuid7_timestamp_ms", 0, WrongCount},
      {"regexp", 3, WrongCount},
      {"time_now", 1, WrongCount},
      {"time_date", 2, WrongCount},
      {"time_date", 8, Scalar},
      {"dur_h", 1, WrongCount},
      {"now", 0, Nothing},
      {"mode", 1, Nothing},
      {"", 0, Nothing},
  };
  for (const auto& c : cases) {
    auto r = lookup_scalar(c.name, c.argc);
    const bool agg = aggregate_takes(c.name, c.argc);
    Want got = Nothing;
    if (!r.ok()) {
      got = WrongCount;
      EXPECT_EQ(r.error().to_string(),
                std::string("Parse error: wrong number of arguments to function ") + c.name + "()")
          << c.name;
    } else if (r.value()) {
      got = Scalar;
    } else if (agg) {
      got = Aggregate;
    } else if (is_aggregate_name(c.name)) {
      got = WrongCount;
    }
    EXPECT_EQ(got, c.want) << c.name << "/" << c.argc;
  }
  EXPECT_TRUE(resolve_scalar("random", 0)->is_deterministic() == false);
  EXPECT_TRUE(resolve_scalar("date", 1)->is_deterministic() == false);
  EXPECT_TRUE(resolve_scalar("abs", 1)->is_deterministic());
}

TEST(Pattern, MatchesAndLimits) {
  struct Case {
    bool glob;
    std::string pattern, text;
    bool match;
  } const cases[] = {
      {false, "abc", "ABC", true},
      {false, "\xc3\xa9", "\xc3\x89", false},
      {true, "ABC", "abc", false},
      {false, "%", "", true},
      {false, "_", "", false},
      {true, "[^a-c]", "d", true},
      {true, "[^a-c]", "b", false},
      {true, "[]]", "]", true},
      {true, "[a-]", "-", true},
      {true, "[abc", "a", false},
      {true, "a*", std::string("ab\0c", 4), true},
      {false, std::string("a\0x", 3), "a", true},
      {false, "_b",
       "\xc3\xa9"
       "b",
       true},
      {false, "%a%b%c%", "xaybzc", true},
      {false, "%a%b%c%", "xaybz", false},
      {true, "*.txt", "notes.txt", true},
      {true, "*.txt", "notes.txt2", false},
      // A literal run between two match-alls is searched for as a whole.
      {false, "%abc%", "xxABCyy", true},
      {false, "%aab%", "aaab", true},
      {false, "%abc%", "ababab", false},
      {false, "%abc%", "ab", false},
      {false, "%bc%d", "abcxbcd", true},
      {false, "%bc%d", "abcx", false},
      {false, "%ab%",
       "\xc3\xa9"
       "ab",
       true},
      {false, "%ab%",
       "\xe0\x80"
       "ab",
       true},
      {false, "%a_c%", "abxadc", true},
      {false, "x%yz%", "xayzb", true},
      {false, "x%yz%", "ayzb", false},
      {true, "*abc*", "xABCabc", true},
      {true, "*ABC*", "xabc", false},
      // The run or the single literal after a match-all: either case of
      // its first byte, the run ending the text, a run longer than the
      // rest, repeated first bytes, a first byte that is no letter.
      {false, "%ABC%", "xabc", true},
      {false, "%yz%", "xyz", true},
      {false, "%yz%", "xy", false},
      {false, "%1a%", "x1A", true},
      {false, "%B", "ab", true},
      {false, "%a", "", false},
      {true, "*aab*", "aaab", true},
      {true, "*b", "aB", false},
      {true, "*b", "ab", true},
      {true, "*yz*", "xYz", false},
      // A run searched eight bytes at a time: hits on either side of a
      // word's edge, in the tail, near misses, bytes past ASCII whose low
      // bits look like the letter, a first byte that has no case.
      {false, "%abc%", "xxxxxxxxxxxxxxxABCx", true},
      {false, "%abc%", "0123456abc", true},
      {false, "%abc%", "01234567abc", true},
      {false, "%abc%", "aaaaaaaaaaaaaaaaaaab", false},
      {false, "%abc%", "aAaAaAaAaAaAaAbC", true},
      {false, "%abc%",
       "\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1\xc3\xa1"
       "abc",
       true},
      {false, "%abc%",
       "\xc3\x81"
       "bc\xc3\xa1"
       "bc\xc3\xa1"
       "bc\xc3\xa1"
       "bcxxxx",
       false},
      {false, "%a%", "0123456789012345A", true},
      {false, "%a%", "01234567890123456", false},
      {false, "%@x%", "abcdefgh`xij", false},
      {false, "%@x%", "abcdefgh@Xij", true},
      {false, "%zz%", "yyyyyyyyyzyyyyyyyzZ", true},
      {false, "%ABC%", "xxxxxxxxxxxxabc", true},
      {false, "%a_c%", "xxxxxxxxxxaxc", true},
  };
  for (const auto& c : cases) {
    auto r = c.glob ? exec_glob(c.pattern, c.text) : exec_like(c.pattern, c.text, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.match) << c.pattern << " / " << c.text;
  }
  EXPECT_TRUE(exec_like("100!%", "100%", U'!').value());
  EXPECT_FALSE(exec_like("100!%", "1000", U'!').value());
  EXPECT_FALSE(exec_like("ab!", "ab", U'!').value());
  EXPECT_TRUE(exec_like("%a!%b%", "xa%bz", U'!').value());
  EXPECT_FALSE(exec_like("%a!%b%", "xa%cz", U'!').value());
  // The match-all as the escape: "%a" is then the letter itself.
  EXPECT_FALSE(exec_like("%abc%", "xxxxxxxxxxabc", U'%').value());
  EXPECT_TRUE(exec_like("%a%b", "ab", U'%').value());
  const std::string long_pattern(kMaxPatternLength + 1, 'a');
  EXPECT_EQ(exec_like(long_pattern, "", std::nullopt).error().to_string(),
            "Runtime error: LIKE or GLOB pattern too complex");
  EXPECT_EQ(exec_glob(long_pattern, "").error().to_string(),
            "Runtime error: GLOB pattern too complex");
}

std::vector<Value> ints(std::initializer_list<std::int64_t> v) {
  std::vector<Value> out;
  for (auto i : v) out.push_back(Value::integer(i));
  return out;
}

TEST(OrderedSet, ModeAndPercentiles) {
  const auto binary = types::CollationSeq::binary();
  EXPECT_EQ(ordered_set_mode(ints({1, 2, 2, 3, 3}), binary).debug(), Value::integer(2).debug());
  const std::vector<Value> mixed_case = {Value::text("a"), Value::text("A"), Value::text("b")};
  EXPECT_EQ(ordered_set_mode(mixed_case, types::CollationSeq::nocase()).debug(),
            Value::text("a").debug());
  EXPECT_EQ(ordered_set_percentile_cont(ints({1, 2, 3, 4}), 0.5).debug(),
            Value::from_f64(2.5).debug());
  EXPECT_EQ(ordered_set_percentile_cont(ints({4, 1, 3, 2}), 0.0).debug(),
            Value::from_f64(1.0).debug());
  EXPECT_EQ(ordered_set_percentile_cont(ints({4, 1, 3, 2}), 1.0).debug(),
            Value::from_f64(4.0).debug());
  EXPECT_TRUE(ordered_set_percentile_cont({Value::text("1"), Value::text("2")}, 0.5).is_null());
  EXPECT_EQ(ordered_set_percentile_disc(ints({1, 2, 3, 4}), binary, 0.5).debug(),
            Value::integer(2).debug());
  EXPECT_EQ(ordered_set_percentile_disc(ints({3, 1, 2}), binary, 0.0).debug(),
            Value::integer(1).debug());
  // Fractions outside 0..1 are refused before they can index past the end.
  for (double f : {-0.5, 1.5}) {
    auto r = checked_fraction(OrderedSet::PercentileCont, types::ValueRef::from_f64(f));
    ASSERT_FALSE(r.ok()) << f;
    EXPECT_NE(r.error().to_string().find("percentile_cont"), std::string::npos);
  }
  EXPECT_FALSE(checked_fraction(OrderedSet::PercentileDisc, types::ValueRef::text("x")).ok());
  EXPECT_FALSE(checked_fraction(OrderedSet::PercentileDisc, types::ValueRef::null()).value());
  // Through the aggregate: NULL inputs are skipped; the result is one of
  // the inputs.
  auto agg = resolve_ordered_set(OrderedSet::PercentileDisc, binary)->new_context();
  for (auto v :
       {types::ValueRef::integer(10), types::ValueRef::null(), types::ValueRef::integer(30)}) {
    const types::ValueRef args[] = {v, types::ValueRef::from_f64(1.0)};
    ASSERT_TRUE(agg->step(args).ok());
  }
  EXPECT_EQ(agg->finalize().value().debug(), Value::integer(30).debug());
}

TEST(NumericDivide, ScaleIsAtLeastSixteenDigits) {
  namespace dec = numeric::decimal;
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } const cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"10.00", "4", "2.5000000000000000"},
      {"1", "0.000000000000000000003", "333333333333333333333.333333333333333333333"},
      {"123456789012345678901234567890", "1", "123456789012345678901234567890.0000000000000000"},
  };
  for (const auto& c : cases) {
    auto q = numeric_divide(dec::parse_decimal(c.a).value(), dec::parse_decimal(c.b).value());
    ASSERT_TRUE(q.ok()) << c.a << "/" << c.b;
    EXPECT_EQ(dec::format_numeric(q.value()), c.want) << c.a << "/" << c.b;
  }
  EXPECT_EQ(numeric_divide(dec::parse_decimal("1").value(), dec::parse_decimal("0.00").value())
                .error()
                .to_string(),
            "Runtime error: division by zero");
}

TEST(DateTimeRecord, CalendarRoundTripsOverTheWholeRange) {
  // Every 997th day from -4713-11-24 to 9999-12-31 comes back as itself.
  for (std::int64_t day = 0; day * 86400000 <= 464269060799999; day += 997) {
    DateTime a;
    a.jd = day * 86400000 + 43200000;  // midnight of the day
    a.valid_jd = true;
    a.compute_ymd();
    ASSERT_FALSE(a.is_error) << day;
    DateTime b;
    b.y = a.y;
    b.m = a.m;
    b.d = a.d;
    b.valid_ymd = true;
    b.compute_jd();
    EXPECT_EQ(b.jd, a.jd) << a.y << "-" << a.m << "-" << a.d;
  }
  DateTime late;
  late.jd = 464269060799999 + 1;
  late.valid_jd = true;
  late.compute_ymd();
  EXPECT_TRUE(late.is_error);
  DateTime early;
  early.y = -4714;
  early.valid_ymd = true;
  early.compute_jd();
  EXPECT_TRUE(early.is_error);
}

}  // namespace
}  // namespace qorda_core::functions
