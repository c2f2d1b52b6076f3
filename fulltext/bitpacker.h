// Bit-packed integers.
//
// `BitUnpacker` reads values packed one after another at a fixed width w
// (LSB first, no gaps, width 0..56 or 64) with one 8-byte load per value; a
// read near the end behaves as if the data were padded with zero bytes, and
// a read past the end yields 0, so damaged widths or counts never read out of
// bounds.
//
// `bitpack128` packs blocks of 128 32-bit integers in four interleaved lanes:
// integer i is the (i div 4)-th of lane i mod 4, each lane packs its 32
// integers LSB first into 32-bit words, and the output holds word k of lanes
// 0..3, then word k+1, little-endian: 16 * width bytes. A vector and a scalar
// implementation exist and give identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "fulltext/error.h"

namespace ombry::fulltext {

class BitUnpacker {
 public:
  // Refuses a width that is neither at most 56 nor 64 (read from a damaged file).
  static Result<BitUnpacker, IoError> create(uint8_t num_bits);

  size_t num_bits() const { return num_bits_; }
  uint64_t mask() const { return mask_; }

  uint64_t get(uint32_t idx, std::span<const uint8_t> data) const {
    uint64_t addr = static_cast<uint64_t>(idx) * num_bits_;
    uint64_t byte = addr >> 3;
    uint32_t shift = static_cast<uint32_t>(addr & 7);
    if (byte + 8 <= data.size()) {
      uint64_t w;
      __builtin_memcpy(&w, data.data() + byte, 8);
      return (w >> shift) & mask_;
    }
    return get_slow_path(byte, shift, data);
  }
  uint64_t get_slow_path(uint64_t byte, uint32_t shift, std::span<const uint8_t> data) const;

  // Replaces `out` with the ids of [start, end) whose value lies in [lo, hi].
  // An id range reaching past the data is refused ("Requested index is out of
  // bounds."), leaving `out` empty.
  Result<void, IoError> get_ids_for_value_range(uint64_t lo, uint64_t hi, uint32_t start,
                                                uint32_t end, std::span<const uint8_t> data,
                                                std::vector<uint32_t>& out) const;

  // Forces the scalar filter (tests compare it with the vector one).
  static void set_force_scalar(bool on);

 private:
  explicit BitUnpacker(uint8_t num_bits)
      : num_bits_(num_bits), mask_(num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1) {}
  size_t num_bits_;
  uint64_t mask_;
};

// Writes values one after another at a fixed width, the layout BitUnpacker reads.
class BitPacker {
 public:
  void write(uint64_t value, uint8_t num_bits, std::vector<uint8_t>& out);
  void flush(std::vector<uint8_t>& out);

 private:
  uint64_t mini_buffer_ = 0;
  uint32_t written_ = 0;
};

// Number of significant bits of v (0 for 0).
inline uint8_t compute_num_bits(uint64_t v) {
  return v == 0 ? 0 : static_cast<uint8_t>(64 - __builtin_clzll(v));
}

namespace bitpack128 {

inline constexpr size_t kBlockLen = 128;
inline constexpr size_t packed_len(uint8_t width) { return 16u * width; }

enum class Impl : uint8_t { Scalar, Vector };
// The implementation picked by the processor check.
Impl best_impl();

// Width of the largest integer of the block.
uint8_t num_bits(const uint32_t in[kBlockLen]);
// Packs at `width` (0..32) into packed_len(width) bytes; values must fit.
size_t pack(const uint32_t in[kBlockLen], uint8_t width, uint8_t* out, Impl impl = best_impl());
// Unpacks packed_len(width) bytes; the caller checks that they are present.
size_t unpack(const uint8_t* in, uint8_t width, uint32_t out[kBlockLen], Impl impl = best_impl());

// Strict deltas of an increasing block: in[i] - in[i-1] - 1 with in[-1] =
// initial (wrapping, so initial 2^32-1 gives in[0] itself).
uint8_t num_bits_strictly_sorted(uint32_t initial, const uint32_t in[kBlockLen]);
size_t pack_strictly_sorted(uint32_t initial, const uint32_t in[kBlockLen], uint8_t width,
                            uint8_t* out, Impl impl = best_impl());
size_t unpack_strictly_sorted(uint32_t initial, const uint8_t* in, uint8_t width,
                              uint32_t out[kBlockLen], Impl impl = best_impl());

}  // namespace bitpack128

}  // namespace ombry::fulltext
