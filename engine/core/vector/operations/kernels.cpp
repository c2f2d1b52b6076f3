#include "engine/core/vector/operations/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qorda_core::vector::detail {

namespace {

CosSums cos_f32_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  CosSums s;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = load_f32(a + 4 * i), y = load_f32(b + 4 * i);
    s.dot += x * y;
    s.na += x * x;
    s.nb += y * y;
  }
  return s;
}

double l2sq_f32_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(load_f32(a + 4 * i)) - load_f32(b + 4 * i);
    s += d * d;
  }
  return s;
}

double dot_f32_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s += static_cast<double>(load_f32(a + 4 * i)) * load_f32(b + 4 * i);
  }
  return s;
}

CosSums cos_f64_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  CosSums s;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = load_f64(a + 8 * i), y = load_f64(b + 8 * i);
    s.dot += x * y;
    s.na += x * x;
    s.nb += y * y;
  }
  return s;
}

double l2sq_f64_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = load_f64(a + 8 * i) - load_f64(b + 8 * i);
    s += d * d;
  }
  return s;
}

double dot_f64_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += load_f64(a + 8 * i) * load_f64(b + 8 * i);
  return s;
}

constexpr DenseKernels kScalar{cos_f32_scalar,  l2sq_f32_scalar, dot_f32_scalar, cos_f64_scalar,
                               l2sq_f64_scalar, dot_f64_scalar,  "scalar"};

#if defined(__x86_64__)

#define OMBRY_AVX2 __attribute__((target("avx2,fma")))

OMBRY_AVX2 double hsum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

OMBRY_AVX2 double hsum(__m256d v) {
  __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
  __m128d s = _mm_add_pd(lo, hi);
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

OMBRY_AVX2 CosSums cos_f32_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  __m256 d0 = _mm256_setzero_ps(), d1 = d0, x0 = d0, x1 = d0, y0 = d0, y1 = d0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 a0 = _mm256_loadu_ps(reinterpret_cast<const float*>(a + 4 * i));
    const __m256 a1 = _mm256_loadu_ps(reinterpret_cast<const float*>(a + 4 * i + 32));
    const __m256 b0 = _mm256_loadu_ps(reinterpret_cast<const float*>(b + 4 * i));
    const __m256 b1 = _mm256_loadu_ps(reinterpret_cast<const float*>(b + 4 * i + 32));
    d0 = _mm256_fmadd_ps(a0, b0, d0);
    d1 = _mm256_fmadd_ps(a1, b1, d1);
    x0 = _mm256_fmadd_ps(a0, a0, x0);
    x1 = _mm256_fmadd_ps(a1, a1, x1);
    y0 = _mm256_fmadd_ps(b0, b0, y0);
    y1 = _mm256_fmadd_ps(b1, b1, y1);
  }
  CosSums s{hsum(_mm256_add_ps(d0, d1)), hsum(_mm256_add_ps(x0, x1)), hsum(_mm256_add_ps(y0, y1))};
  CosSums tail = cos_f32_scalar(a + 4 * i, b + 4 * i, n - i);
  s.dot += tail.dot;
  s.na += tail.na;
  s.nb += tail.nb;
  return s;
}

OMBRY_AVX2 double l2sq_f32_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 e0 = _mm256_sub_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(a + 4 * i)),
                                    _mm256_loadu_ps(reinterpret_cast<const float*>(b + 4 * i)));
    const __m256 e1 =
        _mm256_sub_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(a + 4 * i + 32)),
                      _mm256_loadu_ps(reinterpret_cast<const float*>(b + 4 * i + 32)));
    s0 = _mm256_fmadd_ps(e0, e0, s0);
    s1 = _mm256_fmadd_ps(e1, e1, s1);
  }
  return hsum(_mm256_add_ps(s0, s1)) + l2sq_f32_scalar(a + 4 * i, b + 4 * i, n - i);
}

OMBRY_AVX2 double dot_f32_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(a + 4 * i)),
                         _mm256_loadu_ps(reinterpret_cast<const float*>(b + 4 * i)), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(a + 4 * i + 32)),
                         _mm256_loadu_ps(reinterpret_cast<const float*>(b + 4 * i + 32)), s1);
  }
  return hsum(_mm256_add_ps(s0, s1)) + dot_f32_scalar(a + 4 * i, b + 4 * i, n - i);
}

OMBRY_AVX2 CosSums cos_f64_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  __m256d d = _mm256_setzero_pd(), x = d, y = d;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d va = _mm256_loadu_pd(reinterpret_cast<const double*>(a + 8 * i));
    const __m256d vb = _mm256_loadu_pd(reinterpret_cast<const double*>(b + 8 * i));
    d = _mm256_fmadd_pd(va, vb, d);
    x = _mm256_fmadd_pd(va, va, x);
    y = _mm256_fmadd_pd(vb, vb, y);
  }
  CosSums s{hsum(d), hsum(x), hsum(y)};
  CosSums tail = cos_f64_scalar(a + 8 * i, b + 8 * i, n - i);
  s.dot += tail.dot;
  s.na += tail.na;
  s.nb += tail.nb;
  return s;
}

OMBRY_AVX2 double l2sq_f64_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  __m256d s = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d e = _mm256_sub_pd(_mm256_loadu_pd(reinterpret_cast<const double*>(a + 8 * i)),
                                    _mm256_loadu_pd(reinterpret_cast<const double*>(b + 8 * i)));
    s = _mm256_fmadd_pd(e, e, s);
  }
  return hsum(s) + l2sq_f64_scalar(a + 8 * i, b + 8 * i, n - i);
}

OMBRY_AVX2 double dot_f64_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  __m256d s = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s = _mm256_fmadd_pd(_mm256_loadu_pd(reinterpret_cast<const double*>(a + 8 * i)),
                        _mm256_loadu_pd(reinterpret_cast<const double*>(b + 8 * i)), s);
  }
  return hsum(s) + dot_f64_scalar(a + 8 * i, b + 8 * i, n - i);
}

constexpr DenseKernels kAvx2{cos_f32_avx2,  l2sq_f32_avx2, dot_f32_avx2, cos_f64_avx2,
                             l2sq_f64_avx2, dot_f64_avx2,  "avx2+fma"};

const DenseKernels& choose_best() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
  return kScalar;
}

#else

const DenseKernels& choose_best() { return kScalar; }

#endif

}  // namespace

const DenseKernels& kernels(Kernel k) {
  static const DenseKernels& best = choose_best();
  return k == Kernel::Scalar ? kScalar : best;
}

}  // namespace qorda_core::vector::detail

const char* qorda_core::vector::best_kernel_name() { return detail::kernels(Kernel::Best).name; }
