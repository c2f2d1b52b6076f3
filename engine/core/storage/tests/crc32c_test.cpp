#include "engine/core/storage/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace qorda_core::storage {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc32c, KnownValues) {
  struct Case {
    std::string_view input;
    std::uint32_t crc;
  };
  // Check value of the iSCSI polynomial and a few published vectors.
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xC1D04330u},
      {"123456789", 0xE3069283u},
      {"The quick brown fox jumps over the lazy dog", 0x22620404u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(bytes(c.input)), c.crc) << c.input;
    EXPECT_EQ(crc32c_software(0, bytes(c.input)), c.crc) << c.input;
  }
  std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xFF);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
}

// The hardware and table paths agree on every length and alignment, and a
// CRC can be continued over split input.
TEST(Crc32c, PathsAgreeAndExtend) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(4099);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t len : {0u, 1u, 3u, 7u, 8u, 9u, 63u, 100u, 4090u}) {
      std::span<const std::uint8_t> s(data.data() + start, len);
      const std::uint32_t whole = crc32c(s);
      ASSERT_EQ(whole, crc32c_software(0, s)) << start << " " << len;
      for (std::size_t cut : {std::size_t{0}, len / 3, len}) {
        EXPECT_EQ(crc32c_extend(crc32c(s.first(cut)), s.subspan(cut)), whole);
      }
    }
  }
}

}  // namespace
}  // namespace qorda_core::storage
