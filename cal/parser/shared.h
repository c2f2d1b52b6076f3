// Helpers shared by the parser's source files. Internal to cal/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cal/number_format.h"

namespace ombry_cal::parser_detail {

inline constexpr std::string_view kDestructiveHint =
    "CAL cannot destroy data in bulk. The only destructive CAL statement is FORGET <hash>; "
    "erasure, key "
    "rotation, and schema changes are host-level operations.";

// A non-negative float as an unsigned 64-bit count, fraction dropped,
// saturating at the largest value.
inline std::uint64_t saturating_u64(double v) {
  if (!(v >= 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// The same for signed 64-bit milliseconds (v >= 0).
inline std::int64_t saturating_i64(double v) {
  if (!(v >= 0)) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<std::int64_t>(v);
}

inline std::string number_format_plain(double v) { return number_format::plain(v); }

}  // namespace ombry_cal::parser_detail
