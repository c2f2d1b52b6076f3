// Clocks of the I/O back-ends. Monotonic time counts nanoseconds from a
// process-wide epoch (the monotonic clock at its first use); wall-clock
// time is seconds and microseconds since the Unix epoch.
#pragma once

#include <compare>
#include <cstdint>

namespace qorda_core::io {

struct MonotonicInstant {
  unsigned __int128 nanos = 0;
  auto operator<=>(const MonotonicInstant&) const = default;
};

struct WallClockInstant {
  std::int64_t secs = 0;
  std::uint32_t micros = 0;
  auto operator<=>(const WallClockInstant&) const = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicInstant current_time_monotonic() const;
  virtual WallClockInstant current_time_wall_clock() const;
};

// The process clocks that the default Clock operations return.
MonotonicInstant process_monotonic_now();
WallClockInstant process_wall_clock_now();

}  // namespace qorda_core::io
