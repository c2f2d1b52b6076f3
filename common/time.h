// Wall and monotonic clocks. Code that stamps records takes a ClockFn so
// tests can pin time; nothing in a test should read the real wall clock.
#pragma once

#include <cstdint>

namespace ombry::time {

// Milliseconds since the Unix epoch, wall clock.
std::int64_t wall_now_ms();
// Nanoseconds from an arbitrary origin, never goes backwards.
std::int64_t monotonic_ns();

using ClockFn = std::int64_t (*)();

}  // namespace ombry::time
