#include "common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ombry::utf8::Decoded;

// Where the first ill-formed sequence starts and what the lossy reading
// makes of it; each maximal ill-formed subpart is one U+FFFD.
struct Case {
  std::string bytes;
  std::optional<std::size_t> invalid_at;
  std::string lossy;
};

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, ValidationAndLossyReading) {
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"abc", std::nullopt, "abc"},
      {"\xC3\xA9", std::nullopt, "\xC3\xA9"},
      {"\xE2\x82\xAC", std::nullopt, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", std::nullopt, "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", 0, R + R},                  // overlong lead
      {"\xC1\xBF", 0, R + R},                  // overlong lead
      {"\xE0\x80\xAF", 0, R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", 0, R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", 0, R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", 0, R + R},
      {"\x80", 0, R},             // stray continuation byte
      {"a\xE2\x82", 1, "a" + R},  // truncated at the end
      {"\xE2\x82"
       "a",
       0, R + "a"},  // truncated before ASCII
      {"\xF0\x9F\x98", 0, R},
      {"\xFF\xFE", 0, R + R},
      {"abcdefgh\xC3\xA9", std::nullopt, "abcdefgh\xC3\xA9"},  // past an 8-byte ASCII run
      {"abcdefghij\x80", 10, "abcdefghij" + R},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ombry::utf8::find_invalid(c.bytes), c.invalid_at) << c.lossy;
    EXPECT_EQ(ombry::utf8::is_valid(c.bytes), !c.invalid_at.has_value()) << c.lossy;
    EXPECT_EQ(ombry::utf8::to_lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (char32_t cp :
       {U'\0', U'A', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string s;
    ombry::utf8::append(s, cp);
    auto d = ombry::utf8::decode(s, 0);
    ASSERT_TRUE(d.has_value()) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(d->cp, cp);
    EXPECT_EQ(d->len, s.size());
  }
  EXPECT_FALSE(ombry::utf8::decode("a", 1).has_value());
  EXPECT_FALSE(ombry::utf8::decode("\xED\xA0\x80", 0).has_value());
  auto second = ombry::utf8::decode("a\xE2\x82\xAC", 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->cp, U'\x20AC');
  EXPECT_EQ(second->len, 3u);
}

TEST(Utf8, TrimWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},      // U+3000 and U+00A0
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not White_Space
      {"\x80 x ", "\x80 x"},               // ill-formed byte stops the front
      {" x \xC3", "x \xC3"},               // and the back
  };
  for (const auto& c : cases) EXPECT_EQ(ombry::utf8::trim(c.in), c.out) << c.in;
  EXPECT_TRUE(ombry::utf8::is_white_space(U'\x2009'));
  EXPECT_FALSE(ombry::utf8::is_white_space(U'\x180E'));
}

// A cut at a byte budget never splits a character and never exceeds the
// budget; only continuation bytes make it step back.
TEST(Utf8, PrefixWithinByteBudget) {
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},  // inside the two bytes of U+00E9
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // second U+20AC cut whole
      {"\xF0\x9F\x98\x80", 3, ""},                      // a four-byte character does not fit
      {"ab\x80\x80"
       "c",
       3, "a"},  // a cut on stray continuation bytes steps back past them
      {"a\xC3"
       "b",
       2, "a\xC3"},  // a lead byte alone is kept as a byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ombry::utf8::prefix_within(c.in, c.max), c.out) << c.in << " / " << c.max;
  }
}

// One U+FFFD per byte that starts no well-formed sequence, where the
// default makes one per maximal ill-formed subpart.
TEST(Utf8, LossyReadingPerByte) {
  const struct {
    std::string in, per_byte;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82"
       "a",
       R + R + "a"},
      {"\xF0\x9F\x98", R + R + R},
      {"\xC0\xAF", R + R},
      {"\xED\xA0\x80", R + R + R},
      {"x\x80y", "x" + R + "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ombry::utf8::to_lossy(c.in, ombry::utf8::Replacement::PerByte), c.per_byte) << c.in;
  }
  EXPECT_EQ(ombry::utf8::to_lossy("\xF0\x9F\x98"), R);
}

// The permissive reading: the lead byte gives the length, so overlong forms
// and surrogates decode as written; what starts no sequence, or lacks its
// continuation bytes, is U+FFFD for one byte.
TEST(Utf8, PermissiveReading) {
  const struct {
    std::string in;
    char32_t cp;
    std::size_t step;
  } cases[] = {
      {"a", U'a', 1},
      {"\xE2\x82\xAC", U'\x20AC', 3},
      {"\xC0\xAF", 0x2F, 2},
      {"\xED\xA0\x80", 0xD800, 3},
      {"\xE2\x82", 0xFFFD, 1},
      {"\xE2\x82"
       "a",
       0xFFFD, 1},
      {"\x80", 0xFFFD, 1},
      {"\xF8\x80\x80\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(ombry::utf8::next_permissive(c.in, i), c.cp) << c.in;
    EXPECT_EQ(i, c.step) << c.in;
  }
  std::u32string all;
  EXPECT_TRUE(ombry::utf8::decode_all("a\xC3\xA9", all));
  EXPECT_EQ(all, U"a\xE9");
  EXPECT_FALSE(ombry::utf8::decode_all("b\xC3", all));
  EXPECT_EQ(all,
            U"a\xE9"
            U"b");
}

}  // namespace

// Characters counted as the bytes that start one, and where one starts:
// a continuation byte never does, whatever surrounds it.
TEST(Utf8, CountAndCharacterBoundaries) {
  const struct {
    std::string in;
    std::size_t chars;
  } counts[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xC3\xA9", 4},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", 2},  // a three- and a four-byte character
      {"\x80\x80", 0},                      // stray continuation bytes start nothing
      {"\xC3", 1},                          // a truncated lead byte still starts one
  };
  for (const auto& c : counts) EXPECT_EQ(ombry::utf8::count_chars(c.in), c.chars) << c.in;
  const std::string text = "a\xC3\xA9z";                          // a, é (two bytes), z
  const bool boundary[] = {true, true, false, true, true, true};  // bytes 0..5
  for (std::size_t pos = 0; pos < std::size(boundary); ++pos) {
    EXPECT_EQ(ombry::utf8::is_char_boundary(text, pos), boundary[pos]) << pos;
  }
}
