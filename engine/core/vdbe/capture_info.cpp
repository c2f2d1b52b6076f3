#include "engine/core/vdbe/capture_info.h"

namespace qorda_core::vdbe {

std::string_view cdc_mode_name(CdcMode m) {
  switch (m) {
    case CdcMode::Id:
      return "id";
    case CdcMode::Before:
      return "before";
    case CdcMode::After:
      return "after";
    case CdcMode::Full:
      return "full";
  }
  return "id";
}

std::string_view cdc_version_text(CdcVersion v) { return v == CdcVersion::V1 ? "v1" : "v2"; }

VResult<std::optional<CaptureDataChangesInfo>> CaptureDataChangesInfo::parse(
    std::string_view value, std::optional<CdcVersion> version) {
  const std::size_t comma = value.find(',');
  const std::string_view mode_part = value.substr(0, comma);
  CaptureDataChangesInfo info;
  info.version = version;
  if (comma != std::string_view::npos) info.table = std::string(value.substr(comma + 1));
  if (mode_part == "off") return std::optional<CaptureDataChangesInfo>();
  if (mode_part == "id") {
    info.mode = CdcMode::Id;
  } else if (mode_part == "before") {
    info.mode = CdcMode::Before;
  } else if (mode_part == "after") {
    info.mode = CdcMode::After;
  } else if (mode_part == "full") {
    info.mode = CdcMode::Full;
  } else {
    return ombry::err(VarloError::invalid_argument(
        "unexpected pragma value: expected '<mode>' or '<mode>,<cdc-table-name>' parameter "
        "where mode is one of off|id|before|after|full"));
  }
  return std::optional<CaptureDataChangesInfo>(std::move(info));
}

}  // namespace qorda_core::vdbe
