#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fulltext/executor.h"

namespace ombry::fulltext {
namespace {

TEST(Executor, SingleThreadStopsAtTheFirstError) {
  Executor e;
  std::vector<int> seen;
  auto f = [&](int x) -> Result<int, TindrelError> {
    seen.push_back(x);
    if (x == 2) return err(TindrelError::internal_error("two"));
    return x * 10;
  };
  auto r = e.map<int>(f, std::vector<int>{1, 2, 3});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Internal error: 'two'");
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_TRUE(e.map<int>(f, std::vector<int>{})->empty());
}

TEST(Executor, PoolKeepsItemOrderAndRunsEveryItem) {
  auto e = Executor::multi_thread(4, "tindrel-warm-").value();
  EXPECT_EQ(e.pool()->thread_names(),
            (std::vector<std::string>{"tindrel-warm-0", "tindrel-warm-1", "tindrel-warm-2",
                                      "tindrel-warm-3"}));
  auto slow_first = [](int x) -> Result<int, TindrelError> {
    std::this_thread::sleep_for(std::chrono::milliseconds(x == 0 ? 30 : 0));
    return x + 100;
  };
  std::vector<int> items;
  for (int i = 0; i < 20; ++i) items.push_back(i);
  auto r = e.map<int>(slow_first, items);
  ASSERT_TRUE(r.ok());
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*r)[i], i + 100);
  std::atomic<int> ran = 0;
  auto fail2 = [&](int x) -> Result<int, TindrelError> {
    ++ran;
    if (x == 2) return err(TindrelError::internal_error("two"));
    return x;
  };
  auto bad = e.map<int>(fail2, std::vector<int>{1, 2, 3});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(e.map<int>(fail2, std::vector<int>{})->empty());
  Executor copy = e;  // shares the pool
  EXPECT_EQ(copy.pool().get(), e.pool().get());
}

}  // namespace
}  // namespace ombry::fulltext
