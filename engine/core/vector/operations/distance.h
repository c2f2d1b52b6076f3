// Shared steps of the distances: the dimension and type checks, the sparse
// merge walk and the integer sums of 8-bit data. Not for use outside the
// vector operations.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/core/vector/operations/operations.h"

namespace qorda_core::vector::detail {

inline VResult<void> check_same(const Vector& a, const Vector& b) {
  if (a.dims() != b.dims()) {
    return ombry::err(VarloError::conversion("Vectors must have the same dimensions"));
  }
  if (a.type() != b.type()) {
    return ombry::err(VarloError::conversion("Vectors must be of the same type"));
  }
  return {};
}

// Walks two ascending index lists together: `both(x, y)` for a shared
// index, `only_a(x)` / `only_b(y)` for an index in one of them.
template <class Both, class OnlyA, class OnlyB>
void merge_sparse(const VectorSparse& a, const VectorSparse& b, Both both, OnlyA only_a,
                  OnlyB only_b) {
  std::size_t i = 0, j = 0;
  while (i < a.n && j < b.n) {
    const std::uint32_t x = a.index(i), y = b.index(j);
    if (x == y) {
      both(a.value(i++), b.value(j++));
    } else if (x < y) {
      only_a(a.value(i++));
    } else {
      only_b(b.value(j++));
    }
  }
  for (; i < a.n; ++i) only_a(a.value(i));
  for (; j < b.n; ++j) only_b(b.value(j));
}

// Bit counts over the data bytes of two 1-bit vectors; bits past dims are
// masked off, whatever an outside blob holds there.
struct BitCounts {
  std::uint64_t x = 0, a = 0, o = 0;  // XOR, AND, OR
};
inline BitCounts bit_counts(const Vector& a, const Vector& b) {
  BitCounts c;
  auto da = a.data(), db = b.data();
  const std::size_t n = a.dims();
  for (std::size_t k = 0; k < da.size(); ++k) {
    std::uint8_t mask = 0xff;
    if (k == da.size() - 1 && n % 8 != 0) mask = static_cast<std::uint8_t>((1u << (n % 8)) - 1);
    const unsigned p = da[k] & mask, q = db[k] & mask;
    c.x += static_cast<std::uint64_t>(std::popcount(p ^ q));
    c.a += static_cast<std::uint64_t>(std::popcount(p & q));
    c.o += static_cast<std::uint64_t>(std::popcount(p | q));
  }
  return c;
}

// Integer sums of the stored bytes of two 8-bit vectors.
struct Float8Sums {
  double sp = 0, sq = 0, spq = 0, spp = 0, sqq = 0;
};
inline Float8Sums float8_sums(const Float8Data& a, const Float8Data& b) {
  std::uint64_t sp = 0, sq = 0, spq = 0, spp = 0, sqq = 0;
  for (std::size_t i = 0; i < a.dims; ++i) {
    const std::uint64_t p = a.bytes[i], q = b.bytes[i];
    sp += p;
    sq += q;
    spq += p * q;
    spp += p * p;
    sqq += q * q;
  }
  return Float8Sums{static_cast<double>(sp), static_cast<double>(sq), static_cast<double>(spq),
                    static_cast<double>(spp), static_cast<double>(sqq)};
}

}  // namespace qorda_core::vector::detail
