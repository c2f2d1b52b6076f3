#include "cal/templates/pattern_cache.h"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

namespace ombry_cal::templates {

namespace {

constexpr std::int64_t kMaxProgramBytes = 1 << 20;

struct Entry {
  std::string pattern;
  std::shared_ptr<const re2::RE2> compiled;  // null: does not compile
};

struct PatternCache {
  std::mutex mu;
  std::list<Entry> recency;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;

  PatternCache() { index.reserve(kPatternCacheCapacity); }
};

PatternCache& cache() {
  static PatternCache* c = new PatternCache();  // never destroyed while the process runs
  return *c;
}

std::shared_ptr<const re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_max_mem(kMaxProgramBytes);
  options.set_log_errors(false);
  auto re =
      std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

std::shared_ptr<const re2::RE2> cached_pattern(std::string_view pattern) {
  PatternCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (auto it = c.index.find(pattern); it != c.index.end()) {
    c.recency.splice(c.recency.begin(), c.recency, it->second);
    return it->second->compiled;
  }
  auto compiled = compile(pattern);
  if (c.recency.size() >= kPatternCacheCapacity) {
    c.index.erase(c.recency.back().pattern);
    c.recency.pop_back();
  }
  c.recency.push_front(Entry{std::string(pattern), compiled});
  c.index.emplace(c.recency.front().pattern, c.recency.begin());
  return compiled;
}

}  // namespace ombry_cal::templates
