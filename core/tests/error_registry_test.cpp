// Hash parsing and printing, the coded error texts, and the kind registry.
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/types/registry.h"

namespace ombry_core {
namespace {

using types::GrainType;
namespace registry = types::registry;

TEST(Hash, FromHexAcceptsEitherCaseAndPrintsLower) {
  std::string lower(64, 'a');
  lower.replace(0, 4, "0f9e");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto a = Hash::from_hex(lower);
  auto b = Hash::from_hex(upper);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(b->to_hex(), lower);
}

TEST(Hash, FromHexFailures) {
  std::string g_at_10(64, '0');
  g_at_10[10] = 'g';
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "FMT-E001: format error: hash must be 32 bytes, got 0"},
      {"sha256:" + std::string(64, 'a'),
       "FMT-E001: format error: invalid hex hash: Odd number of digits"},
      {std::string(63, 'a'), "FMT-E001: format error: invalid hex hash: Odd number of digits"},
      {std::string(62, 'a'), "FMT-E001: format error: hash must be 32 bytes, got 31"},
      {g_at_10, "FMT-E001: format error: invalid hex hash: Invalid character 'g' at position 10"},
      {" " + std::string(63, 'a'),
       "FMT-E001: format error: invalid hex hash: Invalid character ' ' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = Hash::from_hex(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Hash, TryFromBytesTakesExactly32) {
  std::vector<std::uint8_t> b31(31, 1), b32(32, 2), b40(40, 3);
  auto short_r = Hash::try_from_bytes(b31);
  ASSERT_FALSE(short_r.ok());
  EXPECT_EQ(short_r.error().message(), "FMT-E001: format error: hash requires 32 bytes, got 31");
  ASSERT_TRUE(Hash::try_from_bytes(b32).ok());
  EXPECT_EQ(Hash::try_from_bytes(b32)->bytes()[31], 2);
  // Longer input is refused rather than cut: two inputs must not name one hash.
  auto long_r = Hash::try_from_bytes(b40);
  ASSERT_FALSE(long_r.ok());
  EXPECT_EQ(long_r.error().message(), "FMT-E001: format error: hash requires 32 bytes, got 40");
}

TEST(OmbryError, PrintedTexts) {
  Hash zero;
  struct Case {
    OmbryError error;
    std::string text;
  };
  const Case cases[] = {
      {OmbryError(ErrorKind::NotFound, zero), "MEM-E001: grain not found: " + std::string(64, '0')},
      {OmbryError(ErrorKind::AlreadySuperseded, zero),
       "MEM-E002: already superseded: " + std::string(64, '0')},
      {OmbryError(ErrorKind::SupersessionUnbounded, zero),
       "STO-E006: supersession chain from " + std::string(64, '0') +
           " did not terminate within the bounded walk \u2014 the supersedes links may be cyclic "
           "or corrupt"},
      {OmbryError(ErrorKind::AccumulateRetryExhausted),
       "CAL-E083: ACCUMULATE retry budget exhausted"},
      {OmbryError(ErrorKind::AccumulateBackpressure),
       "CAL-E085: ACCUMULATE backpressure: inflight cap exceeded"},
      {OmbryError(ErrorKind::TokenNotRecognized), "AUT-E004: token not recognized"},
      {OmbryError(ErrorKind::StoreE003, ""), "STO-E003: "},
      {OmbryError(ErrorKind::Busy, "x"), "STO-E002: store busy: x"},
      {OmbryError(ErrorKind::ReadOnly, "w"), "STO-E004: refusing write on a read-only memory: w"},
      {OmbryError(ErrorKind::AuthE003, "whole message"), "AUT-E003: whole message"},
      {OmbryError::serialization("s"), "FMT-E002: serialization error: s"},
      {OmbryError::tool_render_unsupported("t"), "MEM-E110: tool render unsupported: t"},
      {OmbryError(ErrorKind::NoVectorIndex, "pg"),
       "STO-E007: no approximate vector index on this backend: pg"},
      {OmbryError(ErrorKind::AccumulateInternal, "i"), "CAL-E084: ACCUMULATE internal failure: i"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.message().substr(0, 8), c.error.code());
  }
}

TEST(Registry, NamesCodesAndRoundTrip) {
  for (std::size_t i = 0; i < types::kGrainTypeCount; ++i) {
    auto type = static_cast<GrainType>(i);
    const auto& m = registry::meta(type);
    EXPECT_EQ(m.grain_type, type);
    EXPECT_EQ(m.wire_code, i + 1);
    EXPECT_EQ(registry::from_str(types::as_str(type)), type);
    EXPECT_EQ(registry::from_wire_code(static_cast<std::uint8_t>(i + 1)), type);
  }
  EXPECT_EQ(registry::meta(GrainType::Trigger).wire_code, 13);
  EXPECT_EQ(registry::meta(GrainType::Recommendation).wire_code, 12);
  EXPECT_EQ(types::debug_name(GrainType::Recommendation), "Recommendation");
  EXPECT_FALSE(registry::from_wire_code(0));
  EXPECT_FALSE(registry::from_wire_code(14));
}

TEST(Registry, FromStrIsExact) {
  for (const char* bad : {"Fact", "facts", " fact", "", "Trigger", "recommendations"})
    EXPECT_FALSE(registry::from_str(bad)) << bad;
  EXPECT_EQ(registry::from_str("recommendation"), GrainType::Recommendation);
  EXPECT_EQ(registry::from_str("trigger"), GrainType::Trigger);
}

TEST(Registry, Records) {
  const auto& rec = registry::meta(GrainType::Recommendation);
  EXPECT_FALSE(rec.host_addable);
  EXPECT_FALSE(rec.required_fields.empty());
  for (auto t : {GrainType::State, GrainType::Workflow, GrainType::Reasoning, GrainType::Consensus})
    EXPECT_TRUE(registry::meta(t).required_fields.empty());
  auto names = registry::add_via_set_names();
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()),
            (std::vector<std::string_view>{"fact", "observation", "goal", "skill"}));
  EXPECT_EQ(registry::meta(GrainType::Consensus).plural, "consensuses");
  const auto& skill = registry::meta(GrainType::Skill);
  EXPECT_EQ(skill.typed_fields.size(), 11u);
  EXPECT_EQ(skill.typed_fields.back(), "when_to_use");
  EXPECT_EQ(registry::meta(GrainType::Tool).summary_fields[1], "phase");
}

}  // namespace
}  // namespace ombry_core
