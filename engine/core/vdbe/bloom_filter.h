// A bloom filter over join keys: a fixed bit array that answers "certainly
// absent" or "maybe present" and never reports a stored key absent. Each
// filter is seeded from operating-system randomness when it is made, so its
// bit positions differ between filters and runs. NULL is never stored and
// never found. Owned by one program state; not shared between threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/types/value.h"

namespace qorda_core::vdbe {

class BloomFilter {
 public:
  // Sized for `items` distinct keys at false-positive rate `rate`.
  static BloomFilter with_capacity(std::uint32_t items, float rate);

  void insert_value(const types::Value& v);
  void insert_values(std::span<const types::Value> vs);
  bool contains_value(const types::Value& v) const;
  bool contains_values(std::span<const types::Value> vs) const;
  std::uint64_t inserts() const { return inserts_; }

 private:
  BloomFilter(std::size_t words, std::uint32_t probes, std::uint64_t seed);
  void set(std::uint64_t h);
  bool test(std::uint64_t h) const;

  std::vector<std::uint64_t> bits_;
  std::uint32_t probes_ = 1;
  std::uint64_t seed_ = 0;
  std::uint64_t inserts_ = 0;
};

// The hash a filter keys a value by: bytes as stored (no collation), a
// number by its numeric value so 7 and 7.0 agree.
std::uint64_t bloom_hash_values(std::span<const types::Value> vs);

}  // namespace qorda_core::vdbe
