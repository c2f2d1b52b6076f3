#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "fulltext/score.h"

namespace ombry::fulltext {
namespace {

TEST(Score, TotalOrderWithNanLowest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float a, b;
    int want;
  } cases[] = {{1, 2, -1},     {2, 1, 1},    {1, 1, 0},        {nan, nan, 0}, {nan, -inf, -1},
               {-inf, nan, 1}, {nan, 0, -1}, {-0.0f, 0.0f, 0}, {inf, 3, 1}};
  for (const auto& c : cases) EXPECT_EQ(compare_scores(c.a, c.b), c.want) << c.a << " " << c.b;

  // A sort by it is well defined with NaNs present and puts them last.
  std::vector<float> v = {0.5f, nan, 3.0f, nan, -1.0f, inf};
  std::sort(v.begin(), v.end(), score_ranks_before);
  EXPECT_EQ(v[0], inf);
  EXPECT_EQ(v[1], 3.0f);
  EXPECT_EQ(v[2], 0.5f);
  EXPECT_EQ(v[3], -1.0f);
  EXPECT_TRUE(std::isnan(v[4]) && std::isnan(v[5]));
}

}  // namespace
}  // namespace ombry::fulltext
