// The vector and scalar block packers give identical bytes and round trip;
// the linear unpacker's range filter agrees on both paths.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fulltext/bitpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombry::fulltext;
  if (size < 1) return 0;
  uint8_t width = data[0] % 33;
  uint32_t in[128] = {};
  std::memcpy(in, data + 1, std::min<size_t>(size - 1, sizeof in));
  uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
  for (auto& v : in) v &= mask;
  uint8_t a[512], b[512];
  bitpack128::pack(in, width, a, bitpack128::Impl::Scalar);
  bitpack128::pack(in, width, b, bitpack128::Impl::Vector);
  if (std::memcmp(a, b, 16 * width) != 0) __builtin_trap();
  uint32_t out[128];
  bitpack128::unpack(a, width, out, bitpack128::Impl::Vector);
  if (std::memcmp(in, out, sizeof in) != 0) __builtin_trap();

  auto u = BitUnpacker::create(data[0] % 57);
  if (!u.ok()) return 0;
  std::span<const uint8_t> packed(data + 1, size - 1);
  std::vector<uint32_t> v1, v2;
  uint32_t end = static_cast<uint32_t>(packed.size() * 8 / (u->num_bits() ? u->num_bits() : 1));
  BitUnpacker::set_force_scalar(true);
  auto r1 = u->get_ids_for_value_range(3, 1000, 1, end, packed, v1);
  BitUnpacker::set_force_scalar(false);
  auto r2 = u->get_ids_for_value_range(3, 1000, 1, end, packed, v2);
  if (r1.ok() != r2.ok() || v1 != v2) __builtin_trap();
  return 0;
}
