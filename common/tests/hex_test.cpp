#include "common/hex.h"

#include <gtest/gtest.h>

namespace ombry::hex {
namespace {

TEST(Hex, EncodeIsLowerCase) {
  std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(encode(bytes), "000fa0ff");
  EXPECT_EQ(encode(std::string_view("\x01\xAB", 2)), "01ab");
  EXPECT_EQ(encode(std::span<const std::uint8_t>{}), "");
}

TEST(Hex, DecodeCases) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"", true, {}},
      {"00ff", true, {0x00, 0xff}},
      {"ABcd", true, {0xab, 0xcd}},
      {"abc", false, {}},  // odd length
      {"0g", false, {}},   // not a digit
      {"0 ", false, {}},
      {"+1", false, {}},
  };
  for (const auto& c : cases) {
    auto got = decode(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

TEST(Hex, DecodeIntoNeedsExactLength) {
  std::uint8_t out[2];
  EXPECT_TRUE(decode_into("beef", out));
  EXPECT_EQ(out[0], 0xbe);
  EXPECT_FALSE(decode_into("bee", out));
  EXPECT_FALSE(decode_into("beefee", out));
}

}  // namespace
}  // namespace ombry::hex
