#include "store/clock.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/time.h"
#include "core/unicode.h"

namespace ombry_store {

StoreResult<std::int64_t> now_ms() {
  const char* env = std::getenv("OMBRY_LOOP_NOW_MS");  // NOLINT(concurrency-mt-unsafe): read only
  if (!env) {
    const std::int64_t wall = ombry::time::wall_now_ms();
    return wall < 0 ? 0 : wall;
  }
  std::string_view text = ombry_core::unicode::trim(env);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  if (digits.empty() || ec != std::errc() || ptr != end || digits.starts_with("+") ||
      (text.starts_with('+') && digits.starts_with('-'))) {
    return ombry::err(
        OmbryError::validation("OMBRY_LOOP_NOW_MS is set but not epoch milliseconds: " +
                               ombry_core::unicode::quoted(env)));
  }
  return v;
}

StoreResult<std::int64_t> next_hlc(std::int64_t now, std::int64_t last, std::int64_t count) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto exhausted = [] {
    return ombry::err(db_err_text("hybrid logical clock exhausted: no room for more values"));
  };
  if (count < 1) count = 1;
  std::int64_t fresh = 0;
  if (__builtin_mul_overflow(now, std::int64_t{65536}, &fresh)) {
    // A clock before the epoch reads as 0; a time too far ahead has no
    // 48-bit millisecond field.
    if (now > 0) return exhausted();
    fresh = 0;
  }
  if (last == kMax) return exhausted();
  const std::int64_t base = std::max(fresh, last + 1);
  std::int64_t end = 0;
  if (__builtin_add_overflow(base, count - 1, &end)) return exhausted();
  return base;
}

}  // namespace ombry_store
