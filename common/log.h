// Structured log events with a module-path target ("engine::storage::wal").
// The host installs one sink for the process; without one, events are
// dropped after a cheap level check. Secrets must never be passed here.
#pragma once

#include <atomic>
#include <string_view>

namespace ombry::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

using Sink = void (*)(Level level, std::string_view target, std::string_view message, void* user);

// Installs the process-wide sink (nullptr removes it) and its minimum level.
void set_sink(Sink sink, void* user, Level min_level = Level::info);

bool enabled(Level level);
void emit(Level level, std::string_view target, std::string_view message);

}  // namespace ombry::log

#define OMBRY_LOG(level, target, message)                              \
  do {                                                                 \
    if (::ombry::log::enabled(::ombry::log::Level::level))             \
      ::ombry::log::emit(::ombry::log::Level::level, target, message); \
  } while (0)
