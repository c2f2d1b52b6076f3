#include "engine/core/io/clock.h"

#include <ctime>

namespace qorda_core::io {

namespace {
unsigned __int128 raw_monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(ts.tv_nsec);
}
}  // namespace

MonotonicInstant process_monotonic_now() {
  static const unsigned __int128 epoch = raw_monotonic_ns();
  unsigned __int128 now = raw_monotonic_ns();
  return MonotonicInstant{now >= epoch ? now - epoch : 0};
}

WallClockInstant process_wall_clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Before the Unix epoch is not representable; report the epoch itself.
  if (ts.tv_sec < 0) return WallClockInstant{};
  return WallClockInstant{static_cast<std::int64_t>(ts.tv_sec),
                          static_cast<std::uint32_t>(ts.tv_nsec / 1000)};
}

MonotonicInstant Clock::current_time_monotonic() const { return process_monotonic_now(); }
WallClockInstant Clock::current_time_wall_clock() const { return process_wall_clock_now(); }

}  // namespace qorda_core::io
