#include "fulltext/bitpacker.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OMBRY_FT_X86 1
#endif

namespace ombry::fulltext {

Result<BitUnpacker, IoError> BitUnpacker::create(uint8_t num_bits) {
  if (num_bits > 56 && num_bits != 64) {
    return err(IoError::invalid_data("bit width " + std::to_string(num_bits) +
                                     " is neither at most 56 nor 64"));
  }
  return BitUnpacker(num_bits);
}

uint64_t BitUnpacker::get_slow_path(uint64_t byte, uint32_t shift,
                                    std::span<const uint8_t> data) const {
  if (byte >= data.size()) return 0;
  uint8_t buf[8] = {};
  std::memcpy(buf, data.data() + byte, std::min<size_t>(8, data.size() - byte));
  uint64_t w;
  std::memcpy(&w, buf, 8);
  return (w >> shift) & mask_;
}

namespace {

// 255 unknown, 0 AVX2, 1 scalar.
std::atomic<uint8_t> g_capability{255};
std::atomic<bool> g_force_scalar{false};

bool has_avx2() {
#if OMBRY_FT_X86
  uint8_t c = g_capability.load(std::memory_order_relaxed);
  if (c == 255) {
    c = __builtin_cpu_supports("avx2") ? 0 : 1;
    g_capability.store(c, std::memory_order_relaxed);
  }
  return c == 0 && !g_force_scalar.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

#if OMBRY_FT_X86
struct LaneTable {
  uint32_t rows[256][8];
  constexpr LaneTable() : rows() {
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int l = 0; l < 8; ++l)
        if (m & (1 << l)) rows[m][k++] = static_cast<uint32_t>(l);
    }
  }
};
constexpr LaneTable kLaneTable;

__attribute__((target("avx2"))) size_t filter_vec_avx2_aux(const uint32_t* values, uint32_t lo,
                                                           uint32_t hi, uint32_t* out,
                                                           uint32_t first_id, size_t groups) {
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i vlo = _mm256_set1_epi32(static_cast<int>(lo ^ 0x80000000u));
  const __m256i vhi = _mm256_set1_epi32(static_cast<int>(hi ^ 0x80000000u));
  size_t k = 0;
  for (size_t g = 0; g < groups; ++g) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 8 * g));
    v = _mm256_xor_si256(v, flip);
    // inside = !(v < lo) && !(v > hi)
    __m256i below = _mm256_cmpgt_epi32(vlo, v);
    __m256i above = _mm256_cmpgt_epi32(v, vhi);
    __m256i outside = _mm256_or_si256(below, above);
    unsigned m = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(outside))) & 0xff;
    __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneTable.rows[m]));
    __m256i ids = _mm256_add_epi32(
        lanes, _mm256_set1_epi32(static_cast<int>(first_id + static_cast<uint32_t>(8 * g))));
    // Writes 8 slots at k <= 8g; later reads start at 8(g+1), so nothing unread is lost.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), ids);
    k += static_cast<size_t>(__builtin_popcount(m));
  }
  return k;
}
#endif

}  // namespace

void BitUnpacker::set_force_scalar(bool on) { g_force_scalar.store(on); }

Result<void, IoError> BitUnpacker::get_ids_for_value_range(uint64_t lo, uint64_t hi, uint32_t start,
                                                           uint32_t end,
                                                           std::span<const uint8_t> data,
                                                           std::vector<uint32_t>& out) const {
  out.clear();
  if (num_bits_ > 32) {
    for (uint32_t id = start; id < end; ++id) {
      uint64_t v = get(id, data);
      if (lo <= v && v <= hi) out.push_back(id);
    }
    return {};
  }
  if (lo > UINT32_MAX) return {};
  const uint32_t lo32 = static_cast<uint32_t>(lo);
  const uint32_t hi32 = static_cast<uint32_t>(std::min<uint64_t>(hi, UINT32_MAX));
  const uint32_t n = end > start ? end - start : 0;
  const uint64_t need = ((static_cast<uint64_t>(start) + n) * num_bits_ + 7) / 8;
  if (need > data.size()) return err(IoError::invalid_data("Requested index is out of bounds."));
  out.resize(n);
  // Decode. Values near run boundaries go one by one; whole runs of 32 start
  // on byte boundaries and decode the same numbers through the same read.
  for (uint32_t j = 0; j < n; ++j) out[j] = static_cast<uint32_t>(get(start + j, data));
  size_t k = 0;
  size_t j = 0;
#if OMBRY_FT_X86
  if (has_avx2() && n >= 8) {
    k = filter_vec_avx2_aux(out.data(), lo32, hi32, out.data(), start, n / 8);
    j = 8 * (n / 8);
  }
#else
  (void)has_avx2;
#endif
  for (; j < n; ++j) {
    uint32_t v = out[j];
    out[k] = start + static_cast<uint32_t>(j);
    if (lo32 <= v && v <= hi32) ++k;
  }
  out.resize(k);
  return {};
}

void BitPacker::write(uint64_t value, uint8_t num_bits, std::vector<uint8_t>& out) {
  if (num_bits == 0) return;
  const uint32_t used = written_;  // always below 64
  mini_buffer_ |= value << used;
  if (used + num_bits >= 64) {
    uint8_t b[8];
    std::memcpy(b, &mini_buffer_, 8);
    out.insert(out.end(), b, b + 8);
    mini_buffer_ = used == 0 ? 0 : value >> (64 - used);
    written_ = used + num_bits - 64;
  } else {
    written_ = used + num_bits;
  }
}

void BitPacker::flush(std::vector<uint8_t>& out) {
  if (written_ == 0) return;
  uint8_t b[8];
  std::memcpy(b, &mini_buffer_, 8);
  out.insert(out.end(), b, b + (written_ + 7) / 8);
  mini_buffer_ = 0;
  written_ = 0;
}

namespace bitpack128 {

Impl best_impl() {
#if defined(__SSE2__)
  return Impl::Vector;
#else
  return Impl::Scalar;
#endif
}

uint8_t num_bits(const uint32_t in[kBlockLen]) {
  uint32_t acc = 0;
  for (size_t i = 0; i < kBlockLen; ++i) acc |= in[i];
  return compute_num_bits(acc);
}

namespace {

inline void store_word(uint8_t* out, size_t word_idx, uint32_t w) {
  std::memcpy(out + 4 * word_idx, &w, 4);
}
inline uint32_t load_word(const uint8_t* in, size_t word_idx) {
  uint32_t w;
  std::memcpy(&w, in + 4 * word_idx, 4);
  return w;
}

void pack_scalar(const uint32_t* in, uint8_t b, uint8_t* out) {
  if (b == 0) return;
  for (size_t lane = 0; lane < 4; ++lane) {
    uint32_t acc = 0;
    uint32_t shift = 0;
    size_t k = 0;
    for (size_t j = 0; j < 32; ++j) {
      uint32_t v = in[4 * j + lane];
      acc |= v << shift;  // shift < 32 here
      shift += b;
      if (shift >= 32) {
        store_word(out, 4 * k + lane, acc);
        ++k;
        shift -= 32;
        acc = shift == 0 ? 0 : v >> (b - shift);
      }
    }
  }
}

void unpack_scalar(const uint8_t* in, uint8_t b, uint32_t* out) {
  if (b == 0) {
    std::memset(out, 0, kBlockLen * 4);
    return;
  }
  const uint32_t mask = b == 32 ? ~0u : (1u << b) - 1;
  for (size_t lane = 0; lane < 4; ++lane) {
    size_t k = 0;
    uint32_t cur = load_word(in, lane);
    uint32_t shift = 0;
    for (size_t j = 0; j < 32; ++j) {
      uint32_t v = cur >> shift;
      shift += b;
      if (shift >= 32) {
        shift -= 32;
        ++k;
        if (k < b) {
          cur = load_word(in, 4 * k + lane);
          if (shift > 0) v |= cur << (b - shift);
        }
      }
      out[4 * j + lane] = v & mask;
    }
  }
}

#if defined(__SSE2__)
void pack_vector(const uint32_t* in, uint8_t b, uint8_t* out) {
  if (b == 0) return;
  __m128i acc = _mm_setzero_si128();
  uint32_t shift = 0;
  size_t k = 0;
  for (size_t j = 0; j < 32; ++j) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * j));
    acc = _mm_or_si128(acc, _mm_sll_epi32(v, _mm_cvtsi32_si128(static_cast<int>(shift))));
    shift += b;
    if (shift >= 32) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * k), acc);
      ++k;
      shift -= 32;
      // A count of 32 shifts everything out, which is the empty remainder.
      acc = _mm_srl_epi32(v, _mm_cvtsi32_si128(static_cast<int>(b - shift)));
    }
  }
}

void unpack_vector(const uint8_t* in, uint8_t b, uint32_t* out) {
  if (b == 0) {
    std::memset(out, 0, kBlockLen * 4);
    return;
  }
  const __m128i mask = _mm_set1_epi32(static_cast<int>(b == 32 ? ~0u : (1u << b) - 1));
  __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  uint32_t shift = 0;
  size_t k = 0;
  for (size_t j = 0; j < 32; ++j) {
    __m128i v = _mm_srl_epi32(cur, _mm_cvtsi32_si128(static_cast<int>(shift)));
    shift += b;
    if (shift >= 32) {
      shift -= 32;
      ++k;
      if (k < b) {
        cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
        if (shift > 0)
          v = _mm_or_si128(v, _mm_sll_epi32(cur, _mm_cvtsi32_si128(static_cast<int>(b - shift))));
      }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), _mm_and_si128(v, mask));
  }
}
#endif

void to_strict_deltas(uint32_t initial, const uint32_t* in, uint32_t* deltas) {
  uint32_t prev = initial;
  for (size_t i = 0; i < kBlockLen; ++i) {
    deltas[i] = in[i] - prev - 1;
    prev = in[i];
  }
}

}  // namespace

size_t pack(const uint32_t in[kBlockLen], uint8_t width, uint8_t* out, Impl impl) {
  if (width > 32) fatal("bit width above 32 for a block of 128");
#if defined(__SSE2__)
  if (impl == Impl::Vector) {
    pack_vector(in, width, out);
    return packed_len(width);
  }
#endif
  (void)impl;
  pack_scalar(in, width, out);
  return packed_len(width);
}

size_t unpack(const uint8_t* in, uint8_t width, uint32_t out[kBlockLen], Impl impl) {
  if (width > 32) fatal("bit width above 32 for a block of 128");
#if defined(__SSE2__)
  if (impl == Impl::Vector) {
    unpack_vector(in, width, out);
    return packed_len(width);
  }
#endif
  (void)impl;
  unpack_scalar(in, width, out);
  return packed_len(width);
}

uint8_t num_bits_strictly_sorted(uint32_t initial, const uint32_t in[kBlockLen]) {
  uint32_t deltas[kBlockLen];
  to_strict_deltas(initial, in, deltas);
  return num_bits(deltas);
}

size_t pack_strictly_sorted(uint32_t initial, const uint32_t in[kBlockLen], uint8_t width,
                            uint8_t* out, Impl impl) {
  uint32_t deltas[kBlockLen];
  to_strict_deltas(initial, in, deltas);
  return pack(deltas, width, out, impl);
}

size_t unpack_strictly_sorted(uint32_t initial, const uint8_t* in, uint8_t width,
                              uint32_t out[kBlockLen], Impl impl) {
  size_t n = unpack(in, width, out, impl);
  uint32_t prev = initial;
  for (size_t i = 0; i < kBlockLen; ++i) {
    prev = prev + out[i] + 1;
    out[i] = prev;
  }
  return n;
}

}  // namespace bitpack128

}  // namespace ombry::fulltext
