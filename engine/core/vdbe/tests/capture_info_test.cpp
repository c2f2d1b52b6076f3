// The change-capture pragma value: a mode, optionally a comma and the
// capture table's name.
#include <gtest/gtest.h>

#include "engine/core/vdbe/capture_info.h"

namespace qorda_core::vdbe {
namespace {

TEST(CaptureDataChangesInfo, ParsesModeAndTable) {
  struct Case {
    std::string value;
    bool on;
    CdcMode mode;
    std::string table;
  };
  const Case cases[] = {
      {"id", true, CdcMode::Id, "qorda_cdc"},
      {"before", true, CdcMode::Before, "qorda_cdc"},
      {"after", true, CdcMode::After, "qorda_cdc"},
      {"full,my_changes", true, CdcMode::Full, "my_changes"},
      // The table part is kept as written: empty, or with further commas.
      {"before,", true, CdcMode::Before, ""},
      {"id,a,b", true, CdcMode::Id, "a,b"},
      {"off", false, CdcMode::Id, ""},
      {"off,my_changes", false, CdcMode::Id, ""},
  };
  for (const auto& c : cases) {
    auto parsed = CaptureDataChangesInfo::parse(c.value, CdcVersion::V2);
    ASSERT_TRUE(parsed.ok()) << c.value;
    ASSERT_EQ(parsed.value().has_value(), c.on) << c.value;
    if (!c.on) continue;
    EXPECT_EQ(parsed.value()->mode, c.mode) << c.value;
    EXPECT_EQ(parsed.value()->table, c.table) << c.value;
    EXPECT_EQ(parsed.value()->version, CdcVersion::V2) << c.value;
  }
  // The version is the caller's, absent included.
  auto plain = CaptureDataChangesInfo::parse("id", std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value()->version.has_value());
}

TEST(CaptureDataChangesInfo, RefusesOtherModes) {
  // The mode is matched exactly: no other case, no spaces.
  for (const char* value : {"OFF", "Full", "", ",t", " id", "all", "full ,t"}) {
    auto parsed = CaptureDataChangesInfo::parse(value, CdcVersion::V2);
    ASSERT_FALSE(parsed.ok()) << value;
    EXPECT_EQ(parsed.error().kind(), VarloError::Kind::InvalidArgument) << value;
    EXPECT_NE(parsed.error().to_string().find(
                  "unexpected pragma value: expected '<mode>' or '<mode>,<cdc-table-name>' "
                  "parameter where mode is one of off|id|before|after|full"),
              std::string::npos)
        << value;
  }
}

TEST(CaptureDataChangesInfo, WhatEachModeRecords) {
  struct Case {
    CdcMode mode;
    bool before, after, updates;
    std::string_view name;
  };
  const Case cases[] = {
      {CdcMode::Id, false, false, false, "id"},
      {CdcMode::Before, true, false, false, "before"},
      {CdcMode::After, false, true, false, "after"},
      {CdcMode::Full, true, true, true, "full"},
  };
  for (const auto& c : cases) {
    CaptureDataChangesInfo info;
    info.mode = c.mode;
    EXPECT_EQ(info.has_before(), c.before) << c.name;
    EXPECT_EQ(info.has_after(), c.after) << c.name;
    EXPECT_EQ(info.has_updates(), c.updates) << c.name;
    EXPECT_EQ(cdc_mode_name(c.mode), c.name);
  }
  EXPECT_EQ(cdc_version_text(CdcVersion::V1), "v1");
  EXPECT_EQ(cdc_version_text(CdcVersion::V2), "v2");
}

}  // namespace
}  // namespace qorda_core::vdbe
