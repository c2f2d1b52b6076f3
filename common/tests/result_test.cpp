#include "common/result.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace ombry {
namespace {

struct LowError {
  int code;
};
struct HighError {
  HighError(LowError e) : code(e.code + 1000) {}
  int code;
};

Result<int, LowError> parse_digit(char c) {
  if (c < '0' || c > '9') return err(LowError{static_cast<int>(c)});
  return c - '0';
}

Result<int, HighError> sum_digits(std::string_view s) {
  int total = 0;
  for (char c : s) total += TRY(parse_digit(c));
  return total;
}

Result<void, LowError> check_even(int n) {
  if (n % 2) return err(LowError{n});
  return {};
}

Result<std::string, HighError> describe(int n) {
  TRY(check_even(n));
  return std::string("even");
}

TEST(Result, TryPropagatesAndConvertsErrors) {
  auto ok = sum_digits("1234");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 10);

  auto bad = sum_digits("12x4");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, 'x' + 1000);

  EXPECT_EQ(describe(4).value(), "even");
  EXPECT_EQ(describe(3).error().code, 1003);
}

TEST(Result, HoldsMoveOnlyValues) {
  auto make = []() -> Result<std::unique_ptr<int>, LowError> { return std::make_unique<int>(7); };
  auto use = [&]() -> Result<int, LowError> {
    std::unique_ptr<int> p = TRY(make());
    return *p;
  };
  EXPECT_EQ(use().value(), 7);
}

TEST(Result, ValueOrAndBool) {
  Result<int, LowError> e = err(LowError{1});
  EXPECT_FALSE(e);
  EXPECT_EQ(e.value_or(5), 5);
  Result<int, LowError> v = 3;
  EXPECT_TRUE(v);
  EXPECT_EQ(v.value_or(5), 3);
}

// Counts the live objects of a type, to see that each one held is built
// and destroyed exactly once whichever side a result holds.
struct ResultTestCounted {
  static inline int live = 0;
  std::string text;
  explicit ResultTestCounted(std::string t) : text(std::move(t)) { ++live; }
  ResultTestCounted(const ResultTestCounted& o) : text(o.text) { ++live; }
  ResultTestCounted(ResultTestCounted&& o) noexcept : text(std::move(o.text)) { ++live; }
  ResultTestCounted& operator=(const ResultTestCounted&) = default;
  ResultTestCounted& operator=(ResultTestCounted&&) = default;
  ~ResultTestCounted() { --live; }
};

TEST(Result, CopiesMovesAndAssignsAcrossSides) {
  using R = Result<ResultTestCounted, std::string>;
  {
    R v = ResultTestCounted("value");
    R e = err(std::string("error"));
    R copy = v;
    EXPECT_EQ(copy.value().text, "value");
    R moved = std::move(copy);
    EXPECT_EQ(moved.value().text, "value");
    EXPECT_EQ(ResultTestCounted::live, 3);

    // Value over error, error over value, same side over same side.
    R a = e;
    a = v;
    EXPECT_TRUE(a.ok());
    EXPECT_EQ(a.value().text, "value");
    a = e;
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "error");
    a = R(ResultTestCounted("other"));
    EXPECT_EQ(a.value().text, "other");
    a = std::move(v);
    EXPECT_EQ(a.value().text, "value");
    R b = err(std::string("second"));
    b = std::move(e);
    EXPECT_EQ(b.error(), "error");
    EXPECT_EQ(ResultTestCounted::live, 4);  // v, moved, a and moved-from copy
  }
  EXPECT_EQ(ResultTestCounted::live, 0);

  static_assert(std::is_copy_constructible_v<R>);
  static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>, LowError>>);
  static_assert(std::is_nothrow_move_constructible_v<Result<std::unique_ptr<int>, LowError>>);
}

TEST(ResultDeathTest, ReadingTheWrongSideAborts) {
  Result<int, LowError> e = err(LowError{1});
  EXPECT_DEATH((void)e.value(), "");
  Result<int, LowError> v = 1;
  EXPECT_DEATH((void)v.error(), "");
}

}  // namespace
}  // namespace ombry
