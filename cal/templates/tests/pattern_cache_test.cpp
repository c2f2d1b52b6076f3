// The pattern cache: one compilation per pattern while it is recent,
// failures cached, eviction by recency.
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "cal/templates/pattern_cache.h"

namespace ombry_cal::templates {
namespace {

TEST(PatternCache, SharesCompiledPatternsAndEvictsByRecency) {
  auto a = cached_pattern("^ab+c$");
  ASSERT_TRUE(a);
  EXPECT_TRUE(re2::RE2::FullMatch("abbc", *a));
  EXPECT_EQ(cached_pattern("^ab+c$"), a);
  EXPECT_FALSE(cached_pattern("("));
  EXPECT_FALSE(cached_pattern("("));
  // Backreferences and lookaround are not in the dialect.
  EXPECT_FALSE(cached_pattern("(a)\\1"));
  EXPECT_FALSE(cached_pattern("a(?=b)"));
  // Case and blanks make different entries.
  EXPECT_NE(cached_pattern("^AB+C$"), a);
  auto kept = cached_pattern("kept");
  for (std::size_t i = 0; i < kPatternCacheCapacity - 1; ++i) {
    (void)cached_pattern("p" + std::to_string(i));
    if (i % 16 == 0) (void)cached_pattern("kept");  // used in between: stays
  }
  EXPECT_EQ(cached_pattern("kept"), kept);
  EXPECT_NE(cached_pattern("^ab+c$"), a);  // evicted, compiled again
  // A program over the size limit does not compile.
  EXPECT_FALSE(cached_pattern("((((a{100}){100}){100}){100})"));
}

}  // namespace
}  // namespace ombry_cal::templates
