#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc.h"
#include "common/log.h"
#include "common/time.h"

namespace ombry {
namespace {

struct Captured {
  std::vector<std::string> lines;
};

void capture(log::Level level, std::string_view target, std::string_view message, void* user) {
  static_cast<Captured*>(user)->lines.push_back(std::to_string(static_cast<int>(level)) + " " +
                                                std::string(target) + " " + std::string(message));
}

TEST(Log, SinkReceivesEventsAtOrAboveItsLevel) {
  Captured got;
  log::set_sink(capture, &got, log::Level::warn);
  OMBRY_LOG(info, "common::test", "dropped");
  OMBRY_LOG(warn, "common::test", "kept");
  OMBRY_LOG(error, "common::test", "also kept");
  log::set_sink(nullptr, nullptr);
  OMBRY_LOG(error, "common::test", "no sink");
  EXPECT_EQ(got.lines,
            (std::vector<std::string>{"3 common::test kept", "4 common::test also kept"}));
}

TEST(Alloc, AlignedAndZeroedAllocations) {
  for (std::size_t align : {8u, 64u, 4096u}) {
    void* p = mem::allocate_aligned(100, align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << align;
    std::memset(p, 0xAB, 100);
    mem::deallocate(p);
  }
  auto* z = static_cast<unsigned char*>(mem::allocate_zeroed(256));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(z[i], 0);
  z = static_cast<unsigned char*>(mem::reallocate(z, 1 << 20));
  EXPECT_EQ(z[255], 0);  // contents kept across growth
  mem::deallocate(z);

  std::vector<std::uint64_t, mem::Allocator<std::uint64_t>> v;
  for (std::uint64_t i = 0; i < 10000; ++i) v.push_back(i * i);
  EXPECT_EQ(v[9999], 9999ull * 9999ull);
}

TEST(Time, MonotonicNeverGoesBack) {
  std::int64_t a = time::monotonic_ns();
  std::int64_t b = time::monotonic_ns();
  EXPECT_LE(a, b);
  EXPECT_GT(time::wall_now_ms(), 1'600'000'000'000);  // after 2020
}

}  // namespace
}  // namespace ombry
