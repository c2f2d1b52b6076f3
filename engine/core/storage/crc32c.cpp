#include "engine/core/storage/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define QORDA_CRC32C_X86 1
#endif

namespace qorda_core::storage {
namespace {

constexpr std::uint32_t kPolyReflected = 0x82F63B78u;

// Eight tables for slicing-by-8: table[k][b] is the CRC of byte b followed by
// k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1u) ? (c >> 1) ^ kPolyReflected : c >> 1;
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
  return t;
}

constexpr Tables kTables = make_tables();

// `state` is the running register (already inverted); no final XOR here.
std::uint32_t update_table(std::uint32_t state, const std::uint8_t* p, std::size_t n) {
  while (n >= 8) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    lo = __builtin_bswap32(lo);
    hi = __builtin_bswap32(hi);
#endif
    lo ^= state;
    state = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
            kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) state = (state >> 8) ^ kTables[0][(state ^ *p++) & 0xFFu];
  return state;
}

#ifdef QORDA_CRC32C_X86
__attribute__((target("sse4.2"))) std::uint32_t update_hw(std::uint32_t state,
                                                          const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__)
  std::uint64_t s = state;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    s = _mm_crc32_u64(s, v);
    p += 8;
    n -= 8;
  }
  state = static_cast<std::uint32_t>(s);
#endif
  while (n >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    state = _mm_crc32_u32(state, v);
    p += 4;
    n -= 4;
  }
  while (n--) state = _mm_crc32_u8(state, *p++);
  return state;
}

bool detect_hw() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
#else
bool detect_hw() { return false; }
#endif

bool have_hw() {
  static const bool v = detect_hw();
  return v;
}

}  // namespace

std::uint32_t crc32c_software(std::uint32_t crc, std::span<const std::uint8_t> data) {
  return ~update_table(~crc, data.data(), data.size());
}

std::uint32_t crc32c_extend(std::uint32_t crc, std::span<const std::uint8_t> data) {
#ifdef QORDA_CRC32C_X86
  if (have_hw()) return ~update_hw(~crc, data.data(), data.size());
#endif
  return crc32c_software(crc, data);
}

std::uint32_t crc32c(std::span<const std::uint8_t> data) { return crc32c_extend(0, data); }

bool crc32c_hardware_available() { return have_hw(); }

}  // namespace qorda_core::storage
