// The change-capture setting of a connection: which capture table receives
// the connection's row changes, what each change row records and which
// layout the table has. A connection without a setting captures nothing.
// The program builder holds a copy of the connection's setting taken when
// the statement is compiled; a statement that changes it (the capture
// pragma) leaves the new one in its run state until it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/vdbe/insn_operands.h"

namespace qorda_core::vdbe {

// What a change row records besides the row id: nothing more, the row
// before the change, the row after it, or both with the changed columns.
enum class CdcMode : std::uint8_t { Id = 0, Before = 1, After = 2, Full = 3 };

// "id", "before", "after", "full".
std::string_view cdc_mode_name(CdcMode m);
// "v1", "v2": the text the version table stores.
std::string_view cdc_version_text(CdcVersion v);

// The default capture table.
inline constexpr std::string_view kDefaultCdcTable = "qorda_cdc";
// The table that records each capture table's layout.
inline constexpr std::string_view kCdcVersionTable = "qorda_cdc_version";

struct CaptureDataChangesInfo {
  CdcMode mode = CdcMode::Id;
  std::string table{kDefaultCdcTable};
  std::optional<CdcVersion> version;

  bool has_before() const { return mode == CdcMode::Before || mode == CdcMode::Full; }
  bool has_after() const { return mode == CdcMode::After || mode == CdcMode::Full; }
  bool has_updates() const { return mode == CdcMode::Full; }
  // The layout change rows are written in; a setting without a version
  // writes the first one.
  CdcVersion layout() const { return version.value_or(CdcVersion::V1); }

  // The pragma value: a mode, optionally a comma and the table name (split
  // at the first comma, the rest taken as it is, empty included). "off"
  // gives no setting; another mode than off|id|before|after|full (exact
  // case) is InvalidArgument.
  static VResult<std::optional<CaptureDataChangesInfo>> parse(std::string_view value,
                                                              std::optional<CdcVersion> version);

  friend bool operator==(const CaptureDataChangesInfo&, const CaptureDataChangesInfo&) = default;
};

}  // namespace qorda_core::vdbe
