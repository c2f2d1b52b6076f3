// The process-wide cache of compiled match patterns: each distinct pattern
// text is compiled once while it stays among the 128 most recently used,
// failures included. Patterns compile with a linear-time engine (no
// backreferences, no lookaround) under a 1 MiB program limit, so a template
// cannot make matching over grain text unbounded. Any thread; one lock.
#pragma once

#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace ombry_cal::templates {

inline constexpr std::size_t kPatternCacheCapacity = 128;

// Null when the pattern does not compile. The reference stays valid after
// the entry is evicted.
std::shared_ptr<const re2::RE2> cached_pattern(std::string_view pattern);

}  // namespace ombry_cal::templates
