// The byte form of a hash-table row written to a spill file, and the chunks
// such rows are packed into. A record is the 64-bit hash and the rowid
// (8 bytes each, little-endian), then a varint count and that many tagged
// values for the keys, then the same for the payload. A chunk is a run of
// items, each the record's size as a varint followed by the record, with no
// header, count or padding; one chunk never splits a record. Spill files
// live for one statement and are read back only by the table that wrote
// them, so the form carries no version or checksum. Decoding never trusts
// the bytes: every shortage or unknown tag is a Corrupt error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/value.h"

namespace qorda_core::vdbe {

struct HashEntry {
  std::vector<types::Value> key_values;
  std::vector<types::Value> payload_values;
  std::uint64_t hash = 0;
  std::int64_t rowid = 0;
};

// The tag byte that opens each spilled value.
inline constexpr std::uint8_t kSpillNull = 0;
inline constexpr std::uint8_t kSpillInteger = 1;
inline constexpr std::uint8_t kSpillFloat = 2;
inline constexpr std::uint8_t kSpillText = 3;
inline constexpr std::uint8_t kSpillBlob = 4;

// The record's size in bytes.
std::size_t serialized_size(const HashEntry& e);
// Writes the record at the front of `out` (at least serialized_size bytes)
// and returns the bytes written.
std::size_t serialize_to_slice(const HashEntry& e, std::span<std::uint8_t> out);
// The bytes serialize_value_to_slice writes for `v`.
std::size_t serialized_value_size(const types::Value& v);
std::size_t serialize_value_to_slice(const types::Value& v, std::span<std::uint8_t> out);
// One record from the front of `bytes`, with the bytes it took.
VResult<std::pair<HashEntry, std::size_t>> deserialize(std::span<const std::uint8_t> bytes);
VResult<std::pair<types::Value, std::size_t>> deserialize_value(
    std::span<const std::uint8_t> bytes);

// The chunk of `entries` in list order: sizes are taken first so the buffer
// is allocated once at its exact length.
std::vector<std::uint8_t> serialize_chunk(std::span<const HashEntry> entries);

// Splits chunk bytes into records. Build partitions arrive in pieces: a
// record cut at the end of `bytes` is left for the next piece (`tail`
// receives where it starts). Probe chunks are read whole: there a cut
// record is an internal error.
struct ChunkParse {
  std::vector<HashEntry> entries;
  std::size_t consumed = 0;  // bytes of whole items at the front
};
VResult<ChunkParse> parse_build_chunk_bytes(std::span<const std::uint8_t> bytes);
VResult<std::vector<HashEntry>> parse_probe_chunk(std::span<const std::uint8_t> bytes,
                                                  std::uint64_t expected_entries);

}  // namespace qorda_core::vdbe
