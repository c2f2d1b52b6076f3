// Reading blobs: frame checks in their order, the shape guard, the JSON
// conversion with its key scopes, typed getters and the JSON form.
#include <gtest/gtest.h>

#include "core/format/deserialize.h"
#include "core/tests/test_util.h"
#include "core/types/fact.h"

namespace ombry_core {
namespace {

using format::deserialize::deserialize_blob;
using format::deserialize::guard_msgpack_shape;
using testing::blob_of;
using testing::bytes;
using testing::fact_blob;

std::string error_of(const std::vector<std::uint8_t>& blob) {
  auto r = deserialize_blob(blob);
  return r.ok() ? "ok" : r.error().message();
}

const std::string kCose =
    "FMT-E001: format error: blob is a COSE Sign1 envelope, not a .mg grain \u2014 Ombry records "
    "authenticity as a detached attestation grain, never as an envelope around the blob";

TEST(Deserialize, FrameErrorsInOrder) {
  struct Case {
    std::vector<std::uint8_t> blob;
    std::string message;
  };
  std::vector<std::uint8_t> huge(16777217, 0x02);  // also a bad version: size is tested first
  std::vector<Case> cases = {
      {{}, "FMT-E001: format error: blob too short (minimum 10 bytes)"},
      {{0x84}, kCose},
      {bytes("84 00 00 00 00 00 00 00 00 80 00"), kCose},
      {bytes("01 00 01 00 00 00 00 00 00"),
       "FMT-E001: format error: blob too short (minimum 10 bytes)"},
      {huge, "FMT-E001: format error: blob too large (16777217 bytes, maximum 16777216)"},
      {bytes("02 00 01 0000 00000000 80"), "FMT-E001: format error: unsupported version: 0x2"},
      {bytes("ff 00 01 0000 00000000 80"), "FMT-E001: format error: unsupported version: 0xff"},
      {bytes("01 00 00 0000 00000000 80"), "FMT-E001: format error: unknown grain type byte: 0x0"},
      {bytes("01 00 0e 0000 00000000 80"), "FMT-E001: format error: unknown grain type byte: 0xe"},
      // The guard runs before the decoder and before the trailing-byte test.
      {bytes("01 00 0e 0000 00000000 c1"), "FMT-E001: format error: unknown grain type byte: 0xe"},
      {fact_blob("c1"), "FMT-E001: format error: invalid msgpack marker 0xc1"},
      {fact_blob("81"), "FMT-E001: format error: msgpack container length exceeds payload"},
      {fact_blob("80 00"),
       "FMT-E001: format error: non-canonical blob: 1 trailing byte(s) after the grain payload"},
      {fact_blob("01"), "FMT-E001: format error: payload must be a map"},
      {fact_blob("91 80"), "FMT-E001: format error: payload must be a map"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.blob), c.message) << testing::hex(c.blob).substr(0, 40);

  auto trigger = deserialize_blob(bytes("01 00 0d 0000 00000000 80"));
  ASSERT_TRUE(trigger.ok());
  EXPECT_EQ(trigger->grain_type(), types::GrainType::Trigger);
  EXPECT_TRUE(trigger->fields().empty());
}

TEST(Deserialize, ShapeGuard) {
  struct Case {
    const char* payload;
    const char* message;  // nullptr: passes
  };
  const Case cases[] = {
      {"80", nullptr},
      {"dd ff ff ff ff", "msgpack container length exceeds payload"},
      {"81", "msgpack container length exceeds payload"},
      {"df 00 00 00 01 a1", "msgpack container length exceeds payload"},
      {"cd 01", "truncated msgpack payload"},
      {"", "truncated msgpack payload"},
      {"dc 00", "truncated msgpack payload"},
      {"d9", "truncated msgpack payload"},
      {"d9 05 61", "truncated msgpack payload"},
      {"c7 01 05", "truncated msgpack payload"},
      {"c7 01 05 00", nullptr},
      {"d8 00", "truncated msgpack payload"},
      {"92 01", "msgpack container length exceeds payload"},
      {"92 cd 01 02", "truncated msgpack payload"},
      {"c4 01 c1", nullptr},  // 0xc1 inside a bin is data
      {"91 c1", "invalid msgpack marker 0xc1"},
      {"80 c1", nullptr},  // bytes after the value are not the guard's business
      {"82 01 02 c2", "msgpack container length exceeds payload"},
  };
  for (const auto& c : cases) {
    auto r = guard_msgpack_shape(bytes(c.payload));
    if (!c.message) {
      EXPECT_TRUE(r.ok()) << c.payload << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error().message(), std::string("FMT-E001: format error: ") + c.message)
          << c.payload;
    }
  }
}

// A top-level map {"a": [[...[]...]]} with `arrays` nested arrays.
std::vector<std::uint8_t> nested(int arrays) {
  std::string hex = "81 a1 61";
  for (int i = 0; i < arrays - 1; ++i) hex += " 91";
  hex += " 90";
  return fact_blob(hex);
}

TEST(Deserialize, NestingLimit) {
  EXPECT_EQ(error_of(nested(254)), "ok");  // 255 containers
  EXPECT_EQ(error_of(nested(255)), "FMT-E001: format error: msgpack nesting too deep");
  // The writer refuses what the reader would refuse, with the same text.
  Json deep = Json::array();
  for (int i = 0; i < 300; ++i) deep = Json::array({deep});
  types::Fact f("s", "r", "o");
  f.common.context = deep;
  auto r = format::serialize::serialize_grain(f, testing::fixed_clock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "FMT-E001: format error: msgpack nesting too deep");
  Json ok = Json::array();
  for (int i = 0; i < 252; ++i) ok = Json::array({ok});  // 253 arrays under the payload map
  f.common.context = ok;
  EXPECT_TRUE(format::serialize::serialize_grain(f, testing::fixed_clock).ok());
}

TEST(Deserialize, ValueConversion) {
  struct Case {
    const char* payload;
    const char* fields_json;  // nullptr: fails with `message`
    const char* message = nullptr;
  };
  const Case cases[] = {
      {"81 a1 7a c4 02 00 ff", R"({"z":"00ff"})"},  // bin reads as hex text
      {"81 a1 7a cf ff ff ff ff ff ff ff ff", R"({"z":18446744073709551615})"},
      {"81 a1 7a d0 05", R"({"z":5})"},  // a non-negative signed form reads as a number
      {"82 a1 73 01 a7 73 75 62 6a 65 63 74 02", R"({"subject":2})"},  // later pair wins
      {"81 a3 63 74 78 82 a2 69 62 01 a1 73 02", R"({"context":{"int:base_url":1,"s":2}})"},
      {"81 a1 7a ca 3d cc cc cd", R"({"z":0.10000000149011612})"},
      {"81 01 02", nullptr, "map key must be string"},
      {"81 a1 7a d4 01 00", nullptr, "ext type not supported"},
      {"81 a1 7a 91 c7 00 05", nullptr, "ext type not supported"},
      {"81 a1 7a cb 7f f8 00 00 00 00 00 00", nullptr, "invalid float (NaN/Inf)"},
      {"81 a1 7a ca 7f 80 00 00", nullptr, "invalid float"},
      // Invalid UTF-8 is refused rather than read as "".
      {"81 a1 7a a2 c3 28", nullptr, "msgpack string is not valid UTF-8"},
      {"81 a2 c3 28 01", nullptr, "map key is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_blob(fact_blob(c.payload));
    if (c.fields_json) {
      ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error().message();
      EXPECT_EQ(r->to_json()["fields"], Json::parse(c.fields_json)) << c.payload;
    } else {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error().message(), std::string("FMT-E001: format error: ") + c.message);
    }
  }
}

TEST(Deserialize, KeyScopesOfNestedRecords) {
  types::Fact f("s", "r", "o");
  f.common.created_at = 5;
  f.common.related_to.push_back({std::string(64, 'a'), "cites", 0.5});
  f.common.content_refs.push_back({"cas://x", {}, "text/plain", {}, {}, {}});
  f.common.embedding_refs.push_back({"v1", {}, {}, {}, {}});
  auto d = testing::roundtrip(f);
  EXPECT_EQ(d.fields().at("related_to"),
            Json::parse(R"([{"hash":")" + std::string(64, 'a') +
                        R"(","relation_type":"cites","weight":0.5}])"));
  // Content and embedding references keep their compact member keys.
  EXPECT_EQ(d.fields().at("content_refs"), Json::parse(R"([{"mt":"text/plain","u":"cas://x"}])"));
  EXPECT_EQ(d.fields().at("embedding_refs"), Json::parse(R"([{"vi":"v1"}])"));
}

TEST(Deserialize, TypedGetters) {
  auto d = deserialize_blob(fact_blob(
      "86 a1 61 cb 40 08 00 00 00 00 00 00 a1 62 03 a1 64 ff a1 65 a4 74 72 75 65 a1 66 c3"
      " a1 67 cf ff ff ff ff ff ff ff ff"));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_FALSE(d->get_i64("a"));  // 3.0 is a float
  EXPECT_EQ(d->get_f64("a"), 3.0);
  EXPECT_EQ(d->get_f64("b"), 3.0);  // an integer reads as a float
  EXPECT_EQ(d->get_u64("b"), 3u);
  EXPECT_FALSE(d->get_u64("d"));  // -1
  EXPECT_EQ(d->get_i64("d"), -1);
  EXPECT_FALSE(d->get_bool("e"));  // the text "true"
  EXPECT_EQ(d->get_str("e"), "true");
  EXPECT_EQ(d->get_bool("f"), true);
  EXPECT_FALSE(d->get_i64("g"));  // above 2^63 - 1
  EXPECT_EQ(d->get_u64("g"), 18446744073709551615u);
  EXPECT_FALSE(d->get_str("missing"));
}

TEST(Deserialize, JsonFormOfTheWorkedExample) {
  types::Fact f("a", "b", "c");
  f.common.created_at = 1700000000123;
  f.common.namespace_ = "shared";
  auto d = testing::roundtrip(f);
  auto text = json_text(d.to_json());
  EXPECT_EQ(text, R"({"fields":{"confidence":1.0,"created_at":1700000000123,"namespace":"shared",)"
                  R"("object":"c","relation":"b","subject":"a","type":"fact"},"grain_type":"fact",)"
                  R"("hash":")" +
                      d.hash().to_hex() +
                      R"(","header":{"created_at_sec":1700000000,"flags":0,"grain_type":1,)"
                      R"("ns_hash":42194,"version":1}})");
  EXPECT_EQ(format::deserialize::to_json({d, d}).size(), 2u);
}

TEST(Deserialize, FillCommonScalars) {
  // A state's own context is never the common context.
  auto state = deserialize_blob(blob_of("01 00 03 0000 00000000", "81 a3 63 74 78 01"));
  ASSERT_TRUE(state.ok());
  types::GrainCommon c;
  c.context = Json("old");
  state->fill_common_scalars(c);
  EXPECT_FALSE(c.context);
  auto trig =
      deserialize_blob(blob_of("01 00 0d 0000 00000000",
                               "83 a3 63 74 78 01 a1 63 cb 3f e0 00 00 00 00 00 00 a4 75 73 "
                               "65 72 a1 75"));
  ASSERT_TRUE(trig.ok());
  types::GrainCommon t;
  trig->fill_common_scalars(t);
  EXPECT_EQ(t.context, Json(1));
  EXPECT_EQ(t.confidence, 0.5);
  EXPECT_EQ(t.user_id, "u");
  auto both =
      deserialize_blob(blob_of("01 00 0d 0000 00000000", "82 a3 63 74 78 01 a4 63 63 74 78 02"));
  ASSERT_TRUE(both.ok());
  both->fill_common_scalars(t);
  EXPECT_EQ(t.context, Json(2));
}

}  // namespace
}  // namespace ombry_core
