#include "engine/core/vdbe/bloom_filter.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/core/vdbe/hash_table.h"

namespace qorda_core::vdbe {

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

std::uint64_t bloom_hash_values(std::span<const types::Value> vs) {
  std::vector<types::Value> present;
  present.reserve(vs.size());
  for (const types::Value& v : vs) {
    if (!v.is_null()) present.push_back(v);
  }
  // Binary collations: the filter keys texts by their stored bytes.
  return hash_join_key(present, {});
}

BloomFilter::BloomFilter(std::size_t words, std::uint32_t probes, std::uint64_t seed)
    : bits_(words, 0), probes_(probes), seed_(seed) {}

BloomFilter BloomFilter::with_capacity(std::uint32_t items, float rate) {
  const double n = std::max<double>(items, 1);
  const double p = std::clamp<double>(rate, 1e-9, 0.5);
  const double ln2 = std::log(2.0);
  const double m_bits = std::ceil(-n * std::log(p) / (ln2 * ln2));
  const auto words = static_cast<std::size_t>(std::ceil(m_bits / 64.0));
  const auto k = static_cast<std::uint32_t>(
      std::max(1.0, std::floor(static_cast<double>(words * 64) * ln2 / n)));
  std::random_device rd;
  const std::uint64_t seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return BloomFilter(std::max<std::size_t>(words, 1), k, seed);
}

// Double hashing: k positions from two halves of one keyed 64-bit value.
void BloomFilter::set(std::uint64_t h) {
  const std::uint64_t x = mix(h ^ seed_);
  const std::uint64_t a = x & 0xffffffffULL;
  const std::uint64_t b = (x >> 32) | 1;
  const std::uint64_t m = bits_.size() * 64;
  for (std::uint32_t i = 0; i < probes_; ++i) {
    const std::uint64_t bit = (a + i * b) % m;
    bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

bool BloomFilter::test(std::uint64_t h) const {
  const std::uint64_t x = mix(h ^ seed_);
  const std::uint64_t a = x & 0xffffffffULL;
  const std::uint64_t b = (x >> 32) | 1;
  const std::uint64_t m = bits_.size() * 64;
  for (std::uint32_t i = 0; i < probes_; ++i) {
    const std::uint64_t bit = (a + i * b) % m;
    if (!(bits_[bit / 64] & (std::uint64_t{1} << (bit % 64)))) return false;
  }
  return true;
}

void BloomFilter::insert_value(const types::Value& v) {
  ++inserts_;
  if (v.is_null()) return;
  set(bloom_hash_values(std::span<const types::Value>(&v, 1)));
}

void BloomFilter::insert_values(std::span<const types::Value> vs) {
  ++inserts_;
  set(bloom_hash_values(vs));
}

bool BloomFilter::contains_value(const types::Value& v) const {
  if (v.is_null()) return false;
  return test(bloom_hash_values(std::span<const types::Value>(&v, 1)));
}

bool BloomFilter::contains_values(std::span<const types::Value> vs) const {
  for (const types::Value& v : vs) {
    if (v.is_null()) return false;
  }
  return test(bloom_hash_values(vs));
}

}  // namespace qorda_core::vdbe
