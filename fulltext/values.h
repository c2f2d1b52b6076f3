// Two value types with fixed text forms: `ByteCount` (decimal units) and
// `DateTime` (nanoseconds since the Unix epoch, printed as RFC 3339 UTC).
#pragma once

#include <cstdint>
#include <string>

namespace ombry::fulltext {

struct ByteCount {
  uint64_t bytes = 0;
  // "0 B", "1.50 KB", ...: the unit is chosen before rounding.
  std::string debug() const;
};

struct DateTime {
  int64_t nanos = 0;  // since 1970-01-01T00:00:00Z

  // The instant that a local date and time at a UTC offset denote.
  static DateTime from_utc(int32_t year, uint32_t month, uint32_t day, uint32_t hour,
                           uint32_t minute, uint32_t second, uint32_t nano, int32_t offset_seconds);
  std::string debug() const;
  bool operator==(const DateTime&) const = default;
};

}  // namespace ombry::fulltext
