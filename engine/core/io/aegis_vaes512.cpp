// The 512-bit vector AES (VAES, AVX-512) AEGIS back-end: the four lanes of
// AEGIS-128X4 and AEGIS-256X4 in one 512-bit register, the two-lane
// variants in 256-bit ones, the one-lane variants as on AES-NI. Compiled
// for the instructions through a target attribute and only called after
// the run-time check in aegis.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/io/aegis.h"

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#define QORDA_AEGIS_VAES 1
#include <immintrin.h>
#endif

#if QORDA_AEGIS_VAES
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes,sse4.1,avx2,vaes,avx512f"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("aes,sse4.1,avx2,vaes,avx512f")
#endif

#define QORDA_AEGIS_VAES256 1
#define QORDA_AEGIS_VAES512 1
#include "engine/core/io/aegis_x86_ops.h"

namespace qorda_core::io::aegis {

const BackendTable* vaes512_backend() {
  return &kernel::Table<AesNiOps, Vaes2Ops, Vaes4Ops>::kTable;
}

}  // namespace qorda_core::io::aegis

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace qorda_core::io::aegis {
const BackendTable* vaes512_backend() { return nullptr; }
}  // namespace qorda_core::io::aegis

#endif
