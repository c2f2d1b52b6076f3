// The stored blob: header bytes, canonical payload forms and the size limit.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/format/header.h"
#include "core/tests/test_util.h"
#include "core/types/fact.h"

namespace ombry_core {
namespace {

using format::header::detect_sensitivity;
using format::header::MgHeader;
using format::msgpack::Value;
using format::serialize::serialize_grain;
using testing::bytes;
using testing::hex;
using types::Fact;

TEST(BlobFormat, WorkedFactExampleByteForByte) {
  Fact f("a", "b", "c");
  f.common.created_at = 1700000000123;
  f = std::move(f).with_namespace("shared");
  auto r = serialize_grain(f);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto expected = testing::blob_of(
      "01 00 01 a4 d2 65 53 f1 00",
      "87 a1 63 cb 3f f0 00 00 00 00 00 00 a2 63 61 cf 00 00 01 8b cf e5 68 7b a2 6e 73 a6 73 68 "
      "61 72 65 64 a1 6f a1 63 a1 72 a1 62 a1 73 a1 61 a1 74 a4 66 61 63 74");
  EXPECT_EQ(hex(r->blob), hex(expected));
  EXPECT_EQ(r->blob.size(), 62u);
  EXPECT_EQ(r->hash, Hash::sha256(expected));
  // The same content through the store's interface gives the same identity.
  const types::AddableDyn& dyn = f;
  auto d = dyn.serialize_dyn();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->hash, r->hash);
}

TEST(BlobFormat, CreationSecondsSaturate) {
  struct Case {
    std::int64_t ms;
    std::uint32_t secs;
  };
  const Case cases[] = {{-1, 0},
                        {std::numeric_limits<std::int64_t>::min(), 0},
                        {999, 0},
                        {1000, 1},
                        {4294967295999, 4294967295u},
                        {4294967296000, 4294967295u},
                        {std::numeric_limits<std::int64_t>::max(), 4294967295u}};
  for (const auto& c : cases) {
    EXPECT_EQ(MgHeader::create(types::GrainType::Fact, std::nullopt, c.ms).created_at_sec, c.secs)
        << c.ms;
  }
  // "ca" keeps the signed value: -1 is the single byte ff.
  Fact f("s", "r", "o");
  f.common.created_at = -1;
  auto raw = testing::raw_payload(f);
  EXPECT_EQ(testing::raw_hex(*testing::raw_get(raw, "ca")), "ff");
}

TEST(BlobFormat, NamespaceDigest) {
  EXPECT_EQ(MgHeader::create(types::GrainType::Fact, std::nullopt, 0).ns_hash, 0);
  EXPECT_EQ(MgHeader::create(types::GrainType::Fact, std::string_view(""), 0).ns_hash, 0);
  EXPECT_EQ(MgHeader::create(types::GrainType::Fact, std::string_view("shared"), 0).ns_hash,
            0xa4d2);
}

TEST(BlobFormat, SensitivityLevelFromTags) {
  struct Case {
    std::vector<std::string> tags;
    std::uint8_t level;
  };
  const Case cases[] = {
      {{"reg:x", "pii:y"}, 2}, {{"x", "phi:"}, 3},      {{"legal:"}, 2},
      {{"legal"}, 0},          {{"PHI:x"}, 0},          {{" pii:x"}, 0},
      {{"reg:"}, 1},           {{"sec:a", "phi:b"}, 3}, {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_sensitivity(c.tags), c.level);
}

TEST(BlobFormat, FlagByteCombinesLevelAndFlags) {
  Fact f("s", "r", "o");
  f.common.created_at = 0;
  f.common.content_refs.push_back({"cas://x", {}, {}, {}, {}, {}});
  f.common.embedding_refs.push_back({"v1", {}, {}, {}, {}});
  f.common.source_type = "consolidated";
  f.common.structural_tags = {"sec:a"};
  auto r = serialize_grain(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->blob[1], 0xB8);

  struct Source {
    const char* text;
    bool derived;
  };
  for (auto s : {Source{"Inferred", false}, Source{"inferred ", false},
                 Source{"llm_generated", true}, Source{"a2a_recalled", true}}) {
    Fact g("s", "r", "o");
    g.common.created_at = 0;
    g.common.source_type = s.text;
    auto b = serialize_grain(g);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->blob[1], s.derived ? 0x20 : 0x00) << s.text;
  }
}

TEST(BlobFormat, CanonicalValueForms) {
  struct Case {
    Value value;
    const char* hex;
  };
  const Case cases[] = {
      {Value(1.0), "cb3ff0000000000000"},
      {Value(std::uint64_t{200}), "ccc8"},
      {Value::integer(-33), "d0df"},
      {Value(std::uint64_t{65536}), "ce00010000"},
      {Value::integer(-1), "ff"},
      {Value::integer(-32), "e0"},
      {Value::integer(-129), "d1ff7f"},
      {Value::integer(-32769), "d2ffff7fff"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), "d38000000000000000"},
      {Value(std::uint64_t{127}), "7f"},
      {Value(std::uint64_t{4294967296}), "cf0000000100000000"},
      {Value::integer(5), "05"},
      {Value(true), "c3"},
      {Value(false), "c2"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::raw_hex(c.value), c.hex);
  // Shortest string, array and map headers.
  EXPECT_EQ(testing::raw_hex(Value::text(std::string(31, 'a'))).substr(0, 2), "bf");
  EXPECT_EQ(testing::raw_hex(Value::text(std::string(32, 'a'))).substr(0, 4), "d920");
  EXPECT_EQ(testing::raw_hex(Value::text(std::string(256, 'a'))).substr(0, 6), "da0100");
  EXPECT_EQ(testing::raw_hex(Value::text(std::string(65536, 'a'))).substr(0, 10), "db00010000");
  EXPECT_EQ(testing::raw_hex(Value(format::msgpack::Array(15))).substr(0, 2), "9f");
  EXPECT_EQ(testing::raw_hex(Value(format::msgpack::Array(16))).substr(0, 6), "dc0010");
  EXPECT_EQ(testing::raw_hex(Value(format::msgpack::Array(65536))).substr(0, 10), "dd00010000");
}

TEST(BlobFormat, KeysAreOrderedByBytes) {
  Fact f("s", "r", "o");
  f.common.created_at = 0;
  f.common.context = Json{{"b", 1}, {"ab", 2}, {"a", 3}};
  auto raw = testing::raw_payload(f);
  auto ctx = std::get<format::msgpack::Map>(testing::raw_get(raw, "ctx")->v);
  EXPECT_EQ(testing::raw_keys(ctx), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(testing::raw_keys(raw),
            (std::vector<std::string>{"c", "ca", "ctx", "o", "r", "s", "t"}));
}

// A fact whose context is one string padded so that the payload has exactly
// `payload_size` bytes.
Fact fact_with_payload_size(std::size_t payload_size) {
  Fact f("s", "r", "o");
  f.common.created_at = 0;
  // Fixed part: map of 6 entries with "c", "ca" 0, "ctx" (header), "o", "r", "s", "t".
  f.common.context = Json("");
  auto base = testing::payload_of(f).size();         // with an empty string: 1 byte of header
  std::size_t text = payload_size - (base - 1) - 5;  // str 32 header is 5 bytes
  f.common.context = Json(std::string(text, 'x'));
  return f;
}

TEST(BlobFormat, SixteenMebibyteLimit) {
  auto exact = fact_with_payload_size(16777207);
  auto r = serialize_grain(exact);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->blob.size(), 16777216u);
  // And the reader takes it back.
  EXPECT_TRUE(format::deserialize::deserialize_blob(r->blob).ok());

  auto over = fact_with_payload_size(16777208);
  auto e = serialize_grain(over);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(),
            "FMT-E001: format error: grain too large (16777217 bytes, maximum 16777216)");
}

// The frame checks in its step order: the non-finite check comes before the
// size and shape checks, so a float NaN beside a value nested too deep is
// reported as the non-finite float, wherever each of them sits; a fault in
// the text of the deep value is found by the earlier conversion step.
TEST(BlobFormat, NonFiniteIsReportedBeforeNestingTooDeep) {
  Json deep = Json::array();
  for (int i = 0; i < 300; ++i) deep = Json::array({deep});
  Json deep_nan = Json::array({std::nan("")});
  for (int i = 0; i < 300; ++i) deep_nan = Json::array({deep_nan});
  const std::string bad_utf8 = "\xff";
  Json deep_bad_text = Json::array({bad_utf8});
  for (int i = 0; i < 300; ++i) deep_bad_text = Json::array({deep_bad_text});
  struct Case {
    const char* what;
    Json context;
    std::optional<double> confidence;
    const char* message;
  };
  const char* kNonFinite =
      "FMT-E001: format error: non-finite float (NaN/Inf) cannot be serialized";
  const char* kDeep = "FMT-E001: format error: msgpack nesting too deep";
  const Case cases[] = {
      {"deep value, NaN confidence", deep, std::nan(""), kNonFinite},
      {"NaN inside the deep value", deep_nan, std::nullopt, kNonFinite},
      {"NaN beside the deep value", Json::array({deep, std::nan("")}), std::nullopt, kNonFinite},
      {"Inf beside the deep value", Json::object({{"a", deep}, {"b", INFINITY}}), std::nullopt,
       kNonFinite},
      {"deep value alone", deep, std::nullopt, kDeep},
      {"bad text inside the deep value", deep_bad_text, std::nan(""),
       "FMT-E002: serialization error: field `context`: text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Fact f("s", "r", "o");
    f.common.created_at = 0;
    f.common.context = c.context;
    if (c.confidence) f.common.confidence = *c.confidence;
    auto r = serialize_grain(f);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(BlobFormat, NonFiniteFloatsAreRefused) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    Fact f("s", "r", "o");
    f.common.created_at = 0;
    f.common.confidence = d;
    auto r = serialize_grain(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "FMT-E001: format error: non-finite float (NaN/Inf) cannot be serialized");
    Fact g("s", "r", "o");
    g.common.created_at = 0;
    g.common.context = Json{{"deep", Json::array({Json::object({{"x", d}})})}};
    EXPECT_FALSE(serialize_grain(g).ok());
  }
  Fact big("s", "r", "o");
  big.common.created_at = 0;
  big.common.context = Json(1e308);
  EXPECT_TRUE(serialize_grain(big).ok());
}

}  // namespace
}  // namespace ombry_core
