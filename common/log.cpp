#include "common/log.h"

#include <mutex>

namespace ombry::log {

namespace {
std::atomic<int> g_min_level{static_cast<int>(Level::off)};
std::mutex g_mu;
Sink g_sink = nullptr;
void* g_user = nullptr;
}  // namespace

void set_sink(Sink sink, void* user, Level min_level) {
  std::lock_guard lock(g_mu);
  g_sink = sink;
  g_user = user;
  g_min_level.store(sink ? static_cast<int>(min_level) : static_cast<int>(Level::off),
                    std::memory_order_release);
}

bool enabled(Level level) {
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_acquire);
}

void emit(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mu);
  if (g_sink && enabled(level)) g_sink(level, target, message, g_user);
}

}  // namespace ombry::log
