// The x86-64 AES round as the AEGIS kernel's Ops: AesNiOps, one lane per
// 128-bit Block; with QORDA_AEGIS_VAES256 defined also Vaes2Ops (two lanes
// per 256-bit Block) and with QORDA_AEGIS_VAES512 Vaes4Ops (four lanes per
// 512-bit Block). Included by each x86 back-end file inside its
// target-attribute region, after <immintrin.h>; the types are file-local,
// so each file's kernel instantiations are its own.
#pragma once

#include "engine/core/io/aegis_backend.h"

namespace qorda_core::io::aegis {
namespace {

struct AesNiOps {
  static constexpr int kLanes = 1;
  using Block = __m128i;
  static Block zero() { return _mm_setzero_si128(); }
  static Block load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static void store(std::uint8_t* p, Block x) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
  }
  static Block bcast(const std::uint8_t* p) { return load(p); }
  static Block first(const std::uint8_t* p) { return load(p); }
  static Block keep_first(Block x) { return x; }
  static Block xor_(Block a, Block b) { return _mm_xor_si128(a, b); }
  static Block and_(Block a, Block b) { return _mm_and_si128(a, b); }
  static Block round(Block in, Block rk) { return _mm_aesenc_si128(in, rk); }
};

#if defined(QORDA_AEGIS_VAES256)
struct Vaes2Ops {
  static constexpr int kLanes = 2;
  using Block = __m256i;
  static Block zero() { return _mm256_setzero_si256(); }
  static Block load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void store(std::uint8_t* p, Block x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x);
  }
  static Block bcast(const std::uint8_t* p) {
    return _mm256_broadcastsi128_si256(AesNiOps::load(p));
  }
  static Block first(const std::uint8_t* p) { return _mm256_zextsi128_si256(AesNiOps::load(p)); }
  static Block keep_first(Block x) { return _mm256_zextsi128_si256(_mm256_castsi256_si128(x)); }
  static Block xor_(Block a, Block b) { return _mm256_xor_si256(a, b); }
  static Block and_(Block a, Block b) { return _mm256_and_si256(a, b); }
  static Block round(Block in, Block rk) { return _mm256_aesenc_epi128(in, rk); }
};
#endif

#if defined(QORDA_AEGIS_VAES512)
struct Vaes4Ops {
  static constexpr int kLanes = 4;
  using Block = __m512i;
  static Block zero() { return _mm512_setzero_si512(); }
  static Block load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::uint8_t* p, Block x) { _mm512_storeu_si512(p, x); }
  // The masked form: the plain one leaves g++ 12 warning about its own
  // undefined source register.
  static Block bcast(const std::uint8_t* p) {
    return _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xFFFF), AesNiOps::load(p));
  }
  static Block first(const std::uint8_t* p) { return _mm512_zextsi128_si512(AesNiOps::load(p)); }
  static Block keep_first(Block x) { return _mm512_zextsi128_si512(_mm512_castsi512_si128(x)); }
  static Block xor_(Block a, Block b) { return _mm512_xor_si512(a, b); }
  static Block and_(Block a, Block b) { return _mm512_and_si512(a, b); }
  static Block round(Block in, Block rk) { return _mm512_aesenc_epi128(in, rk); }
};
#endif

}  // namespace
}  // namespace qorda_core::io::aegis
