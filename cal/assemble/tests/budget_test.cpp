// Budget shares of labelled sources: the default table, PRIORITY weights and
// their fallbacks, rounding and clamping.
#include <gtest/gtest.h>

#include "cal/assemble/budget.h"

namespace ombry_cal::assemble {
namespace {

using Alloc = std::vector<std::uint32_t>;
using Prio = std::optional<std::vector<PrioritySpec>>;

Alloc shares(const std::vector<std::string_view>& labels, std::uint32_t budget,
             const Prio& priority = std::nullopt) {
  auto m = allocate_budget(labels, budget, priority);
  EXPECT_EQ(m.size(), labels.size());
  Alloc out;
  for (auto l : labels) out.push_back(m.at(std::string(l)));
  return out;
}

Prio prio(std::initializer_list<std::pair<const char*, double>> specs) {
  std::vector<PrioritySpec> v;
  for (auto [l, w] : specs) v.push_back({l, w, std::nullopt});
  return v;
}

TEST(BudgetAllocation, DefaultTableAt4000) {
  const std::vector<std::string_view> all = {"a", "b", "c", "d", "e", "f"};
  const Alloc want[] = {{4000},
                        {2600, 1400},
                        {2000, 1200, 800},
                        {1600, 1120, 800, 480},
                        {1735, 1041, 625, 375, 225},
                        {1678, 1007, 604, 363, 218, 131}};
  for (std::size_t n = 1; n <= 6; ++n) {
    std::vector<std::string_view> labels(all.begin(), all.begin() + static_cast<long>(n));
    EXPECT_EQ(shares(labels, 4000), want[n - 1]) << n << " sources";
  }
  EXPECT_TRUE(allocate_budget({}, 4000, std::nullopt).empty());
  auto w = default_weights(8);
  double sum = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    sum += w[i];
    if (i > 0) {
      EXPECT_LT(w[i], w[i - 1]);
    }
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(BudgetAllocation, PriorityWeights) {
  struct Case {
    std::vector<std::string_view> labels;
    std::uint32_t budget;
    Prio priority;
    Alloc want;
  };
  const Case cases[] = {
      {{"a", "b"}, 4000, prio({{"a", 0.5}, {"b", 0.3}}), {2500, 1500}},
      // Unnamed sources get nothing.
      {{"a", "b", "c"}, 4000, prio({{"a", 0.2}, {"b", 0.2}}), {2000, 2000, 0}},
      // All zero: as without PRIORITY.
      {{"a", "b"}, 4000, prio({{"a", 0.0}, {"b", 0.0}}), {2600, 1400}},
      // The first mention of a label counts.
      {{"a", "b"}, 4000, prio({{"a", 0.6}, {"a", 0.0}, {"b", 0.2}}), {3000, 1000}},
      // Only an absent (pinned) label named: defaults.
      {{"a", "b", "c"}, 4000, prio({{"pin", 1.0}}), {2000, 1200, 800}},
      {{"a", "b"}, 4000, prio({{"a", 0.6}, {"b", 0.2}}), {3000, 1000}},
      {{"a", "b"}, 0, std::nullopt, {0, 0}},
      // Halves go away from zero.
      {{"a", "b"}, 1, prio({{"a", 1.0}, {"b", 1.0}}), {1, 1}},
      {{"a"}, 4294967295u, std::nullopt, {4294967295u}},
      // Labels compare byte for byte.
      {{"a", "A"}, 100, prio({{"A", 1.0}}), {0, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(shares(c.labels, c.budget, c.priority), c.want);
}

}  // namespace
}  // namespace ombry_cal::assemble
