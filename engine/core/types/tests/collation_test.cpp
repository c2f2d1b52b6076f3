// Collation identities: names read from SQL, the process-wide custom
// names and their ids, hash keys, and the locale registry with its limit,
// case folding and sort keys.
#include <gtest/gtest.h>

#include <thread>

#include "engine/core/types/collation.h"

namespace {

using namespace qorda_core::types;

TEST(CollationNames, BuiltInNamesInAnyCase) {
  const std::pair<const char*, CollationSeq> cases[] = {
      {"BINARY", CollationSeq::binary()}, {"Binary", CollationSeq::binary()},
      {"binary", CollationSeq::binary()}, {"NOCASE", CollationSeq::nocase()},
      {"nOcAsE", CollationSeq::nocase()}, {"rTrIm", CollationSeq::rtrim()},
  };
  for (const auto& [name, want] : cases) {
    auto c = CollationSeq::from_name(name);
    ASSERT_TRUE(c.ok()) << name;
    EXPECT_EQ(*c, want) << name;
  }
}

TEST(CollationNames, UnknownNamesKeepTheirSpelling) {
  for (const char* name : {"NoSuch", "not a locale!", "", "en US", "x-"}) {
    auto c = CollationSeq::from_name(name);
    ASSERT_FALSE(c.ok()) << name;
    EXPECT_EQ(c.error().to_string(),
              std::string("Parse error: no such collation sequence: ") + name);
  }
}

TEST(CustomCollations, NamesFoldIdsAreStable) {
  const CollationSeq a = CollationSeq::register_custom("MyColl");
  const CollationSeq b = CollationSeq::register_custom("MYCOLL");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.kind(), CollationSeq::Kind::Custom);
  EXPECT_EQ(a.name(), "MyColl");
  auto found = CollationSeq::known_custom("mycoll");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, a);
  EXPECT_FALSE(CollationSeq::known_custom("never_registered_anywhere").has_value());
  for (const char* n : {"by_length", "reverse", "x", "Z", "MyColl"}) {
    const std::uint32_t id = CollationSeq::register_custom(n).custom_id();
    EXPECT_GE(id, 4u) << n;
    EXPECT_LT(id, 1u << 31) << n;
  }
  // Without a collision the id is the hash masked to a multiple of 4.
  EXPECT_EQ(CollationSeq::register_custom("reverse").custom_id() % 4, 0u);
  EXPECT_EQ(CollationSeq::custom(7).name(), "collation_7");
}

TEST(CollationKeys, HashKeysAndKeyNumbers) {
  EXPECT_EQ(CollationSeq::nocase().hash_key("ABC"), "abc");
  EXPECT_EQ(CollationSeq::nocase().hash_key("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(CollationSeq::rtrim().hash_key("ab  "), "ab");
  EXPECT_EQ(CollationSeq::rtrim().hash_key("ab\t"), "ab\t");
  EXPECT_EQ(CollationSeq::rtrim().hash_key("   "), "");
  EXPECT_EQ(CollationSeq::binary().hash_key("Ab "), "Ab ");
  EXPECT_EQ(CollationSeq::unset().hash_key("Ab "), "Ab ");
  EXPECT_EQ(CollationSeq::custom(12).hash_key("Ab "), "Ab ");
  EXPECT_EQ(collation_key(CollationSeq::unset()), 0u);
  EXPECT_EQ(collation_key(CollationSeq::binary()), 1u);
  EXPECT_EQ(collation_key(CollationSeq::nocase()), 2u);
  EXPECT_EQ(collation_key(CollationSeq::rtrim()), 3u);
  EXPECT_EQ(collation_key(CollationSeq::locale(10)), 14u);
  EXPECT_EQ(collation_key(CollationSeq::locale(65531)), 65535u);
  EXPECT_EQ(collation_key(CollationSeq::custom(1000)), 1000u);
}

TEST(LocaleRegistry, NamesFoldAndKeepTheFirstSpelling) {
  auto reg = LocaleCollationRegistry::make_private(10);
  auto a = reg->find_or_register("en-US");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 0);
  auto b = reg->find_or_register("EN-us");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(reg->registered_name(*a), "en-US");
  auto c = reg->find_or_register("de_DE");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, 1);
  EXPECT_EQ(reg->size(), 2u);
  auto bad = reg->find_or_register("not a locale!");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Parse error: no such collation sequence: not a locale!");
  EXPECT_EQ(reg->size(), 2u);
}

TEST(LocaleRegistry, FullRegistryRefusesNewNamesOnly) {
  auto reg = LocaleCollationRegistry::make_private(2);
  ASSERT_TRUE(reg->find_or_register("de").ok());
  ASSERT_TRUE(reg->find_or_register("fr").ok());
  auto full = reg->find_or_register("sv");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().to_string(), "Parse error: too many locale collation sequences");
  auto known = reg->find_or_register("DE");
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(*known, 0);
  EXPECT_EQ(reg->size(), 2u);
}

TEST(LocaleRegistry, ThreadsRegisteringOneNameGetOneEntry) {
  auto reg = LocaleCollationRegistry::make_private(10);
  std::uint16_t ids[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = reg->find_or_register(i % 2 ? "ja-JP" : "JA-jp");
      ids[i] = r.ok() ? *r : 999;
    });
  }
  for (auto& t : threads) t.join();
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(reg->size(), 1u);
}

TEST(LocaleRegistry, SortKeysAreEqualExactlyWhenTextsCompareEqual) {
  auto reg = LocaleCollationRegistry::make_private(10);
  auto id = reg->find_or_register("en-u-ks-level1");
  ASSERT_TRUE(id.ok());
  const std::pair<const char*, const char*> pairs[] = {
      {"a", "A"}, {"r\xC3\xA9sum\xC3\xA9", "resume"}, {"abc", "abd"}, {"", "a"}, {"same", "same"},
  };
  for (const auto& [x, y] : pairs) {
    const bool equal = reg->compare(*id, x, y) == std::strong_ordering::equal;
    EXPECT_EQ(reg->sort_key(*id, x) == reg->sort_key(*id, y), equal) << x << " / " << y;
    EXPECT_EQ(reg->compare(*id, x, x), std::strong_ordering::equal);
  }
  EXPECT_EQ(reg->compare(*id, "a", "A"), std::strong_ordering::equal);
  EXPECT_NE(reg->compare(*id, "abc", "abd"), std::strong_ordering::equal);
  // Keys order as the texts do.
  EXPECT_LT(reg->sort_key(*id, "apple"), reg->sort_key(*id, "Banana"));
}

}  // namespace
