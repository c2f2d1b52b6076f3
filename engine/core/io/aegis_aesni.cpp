// The AES-NI AEGIS back-end: every function of this file, the kernel's
// instantiations included, is compiled for the AES instruction through a
// target attribute, and is only called after the run-time check in
// aegis.cpp. Standard headers come first, outside the attribute region.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/core/io/aegis.h"

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#define QORDA_AEGIS_AESNI 1
#include <immintrin.h>
#endif

#if QORDA_AEGIS_AESNI
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes,sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("aes,sse4.1")
#endif

#include "engine/core/io/aegis_x86_ops.h"

namespace qorda_core::io::aegis {

const BackendTable* aesni_backend() { return &kernel::Table<AesNiOps>::kTable; }

}  // namespace qorda_core::io::aegis

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace qorda_core::io::aegis {
const BackendTable* aesni_backend() { return nullptr; }
}  // namespace qorda_core::io::aegis

#endif
