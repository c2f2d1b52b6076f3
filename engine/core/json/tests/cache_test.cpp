#include "engine/core/json/cache.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorda_core::json {
namespace {

using types::TextSubtype;
using types::ValueRef;

Bytes doc_of(std::string_view text) { return parse_text(text).value(); }

TEST(JsonCache, AFifthDocumentReplacesTheLeastRecentlyUsed) {
  JsonCache cache;
  const std::string texts[] = {"[0]", "[1]", "[2]", "[3]", "[4]"};
  for (int i = 0; i < 4; ++i) cache.insert(ValueRef::text(texts[i]), doc_of(texts[i]));
  EXPECT_EQ(cache.size(), 4u);
  // [0] is used again, so [1] is now the oldest and makes room for [4].
  ASSERT_NE(cache.lookup(ValueRef::text(texts[0])), nullptr);
  cache.insert(ValueRef::text(texts[4]), doc_of(texts[4]));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.lookup(ValueRef::text(texts[1])), nullptr);
  for (int i : {0, 2, 3, 4}) {
    const Bytes* hit = cache.lookup(ValueRef::text(texts[i]));
    ASSERT_NE(hit, nullptr) << texts[i];
    EXPECT_EQ(*hit, doc_of(texts[i])) << texts[i];
  }
}

TEST(JsonCache, ADocumentUsedOnEveryRowStaysWhileOthersRotate) {
  JsonCache cache;
  const std::string shared = R"({"k":1})";
  cache.insert(ValueRef::text(shared), doc_of(shared));
  for (int row = 0; row < 20; ++row) {
    ASSERT_NE(cache.lookup(ValueRef::text(shared)), nullptr) << row;
    const std::string other = "[" + std::to_string(row) + "]";
    EXPECT_EQ(cache.lookup(ValueRef::text(other)), nullptr) << row;
    cache.insert(ValueRef::text(other), doc_of(other));
  }
}

// A key finds only a value that converts to the same document.
TEST(JsonCache, KeysMatchValuesOfTheSameDocument) {
  const std::string one = "1";
  const std::uint8_t one_byte[] = {'1'};
  struct Case {
    const char* label;
    ValueRef stored;
    ValueRef asked;
    bool hit;
  } cases[] = {
      {"integer, equal integer", ValueRef::integer(1), ValueRef::integer(1), true},
      {"integer, equal real", ValueRef::integer(1), ValueRef::from_f64(1.0), false},
      {"real, equal integer", ValueRef::from_f64(1.0), ValueRef::integer(1), false},
      {"zero, negative zero", ValueRef::from_f64(0.0), ValueRef::from_f64(-0.0), false},
      {"text, same bytes with the Json subtype", ValueRef::text(one),
       ValueRef::text(one, TextSubtype::Json), true},
      {"text, blob of the same bytes", ValueRef::text(one), ValueRef::blob(one_byte), false},
      {"text, integer of the same digits", ValueRef::text(one), ValueRef::integer(1), false},
      {"null, null", ValueRef::null(), ValueRef::null(), true},
      {"empty text, null", ValueRef::text(""), ValueRef::null(), false},
  };
  for (const Case& c : cases) {
    JsonCache cache;
    cache.insert(c.stored, Bytes{0});
    EXPECT_EQ(cache.lookup(c.asked) != nullptr, c.hit) << c.label;
  }
}

TEST(JsonCache, AResetRunConvertsAgainAndAFailureStoresNothing) {
  vdbe::JsonCacheCell cell;
  const std::string good = R"({"a":[1,2]})";
  auto first = cached_document(&cell, ValueRef::text(good));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().copy(), doc_of(good));
  auto* cache = static_cast<JsonCache*>(cell.cache.get());
  ASSERT_NE(cache, nullptr);
  EXPECT_NE(cache->lookup(ValueRef::text(good)), nullptr);

  EXPECT_FALSE(cached_document(&cell, ValueRef::text("{")).ok());
  EXPECT_EQ(cache->size(), 1u);

  cell.cache->reset();
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->lookup(ValueRef::text(good)), nullptr);

  // Without a cell the document is converted all the same.
  auto own = cached_document(nullptr, ValueRef::text(good));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own.value().copy(), doc_of(good));
}

// Documents converted one after another write into the room of the ones
// they replaced: every converted document, and every one still kept, must
// stay exactly its own text's, whether the next is longer or shorter, and
// a conversion that fails in between leaves the kept ones whole.
TEST(JsonCache, ReplacedRoomIsReusedWithoutTouchingKeptDocuments) {
  vdbe::JsonCacheCell cell;
  std::vector<std::string> texts;
  for (int i = 0; i < 24; ++i) {
    const std::string pad(static_cast<std::size_t>((i * 37) % 300), 'x');
    texts.push_back(R"({"n":)" + std::to_string(i) + R"(,"s":")" + pad + R"("})");
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto got = cached_document(&cell, ValueRef::text(texts[i]));
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_EQ(got.value().copy(), doc_of(texts[i])) << i;
    if (i % 5 == 4) EXPECT_FALSE(cached_document(&cell, ValueRef::text("[1,")).ok());
    auto* cache = static_cast<JsonCache*>(cell.cache.get());
    for (std::size_t k = i >= 3 ? i - 3 : 0; k <= i; ++k) {
      const Bytes* kept = cache->lookup(ValueRef::text(texts[k]));
      ASSERT_NE(kept, nullptr) << i << " " << k;
      EXPECT_EQ(*kept, doc_of(texts[k])) << i << " " << k;
    }
  }
}

TEST(JsonCache, PathsAreKeptByTextTheOldestGivingWay) {
  JsonCache cache;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i <= JsonCache::kPaths; ++i) texts.push_back("$.k" + std::to_string(i));
  for (const std::string& t : texts) {
    EXPECT_EQ(cache.path(t), nullptr) << t;
    cache.insert_path(t, parse_path(t).value());
  }
  // The ninth path took the place of the first.
  EXPECT_EQ(cache.path(texts[0]), nullptr);
  for (std::size_t i = 1; i < texts.size(); ++i) {
    const JsonPath* p = cache.path(texts[i]);
    ASSERT_NE(p, nullptr) << texts[i];
    ASSERT_EQ(p->elements.size(), 2u);
    EXPECT_EQ(p->elements[1].key, "k" + std::to_string(i));
  }
  cache.reset();
  EXPECT_EQ(cache.path(texts[1]), nullptr);

  // A malformed path is the parser's error and is not kept.
  vdbe::JsonCacheCell cell;
  JsonPath own;
  auto bad = cached_path(&cell, "$[", own);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Bad json path: $[");
  EXPECT_EQ(static_cast<JsonCache*>(cell.cache.get())->path("$["), nullptr);
}

}  // namespace
}  // namespace qorda_core::json
