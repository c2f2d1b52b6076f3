// The fixed 9-byte header in front of every grain blob:
//   byte 0 version (1), byte 1 sensitivity level (bits 7-6) and flags
//   (0x20 derived source, 0x10 embeddings, 0x08 content references),
//   byte 2 wire code, bytes 3-4 namespace digest, bytes 5-8 creation seconds,
// all big-endian, then exactly one MessagePack map, the payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/registry.h"

namespace ombry_core::format::header {

inline constexpr std::size_t kHeaderSize = 9;
inline constexpr std::size_t kMaxBlobSize = 16 * 1024 * 1024;  // header included
inline constexpr std::size_t kMaxPayloadSize = kMaxBlobSize - kHeaderSize;
inline constexpr std::uint8_t kFormatVersion = 1;

inline constexpr std::uint8_t kFlagDerivedSource = 0x20;
inline constexpr std::uint8_t kFlagEmbeddingRefs = 0x10;
inline constexpr std::uint8_t kFlagContentRefs = 0x08;

struct MgHeader {
  std::uint8_t version = kFormatVersion;
  std::uint8_t flags = 0;  // a decoded header holds byte 1 whole
  std::uint8_t grain_type = 0;
  std::uint16_t ns_hash = 0;
  std::uint32_t created_at_sec = 0;

  // Version 1, no flags, the kind's wire code, the digest of the namespace
  // (0 when absent or empty) and the creation time in whole seconds,
  // saturated to the unsigned 32-bit range.
  static MgHeader create(types::GrainType type, std::optional<std::string_view> ns,
                         std::int64_t created_at_ms);

  std::array<std::uint8_t, kHeaderSize> to_bytes() const;
  // Reads the nine bytes as they are; checks nothing.
  static MgHeader from_bytes(std::span<const std::uint8_t, kHeaderSize> bytes);

  bool operator==(const MgHeader&) const = default;
};

// First two bytes of SHA-256 of the namespace bytes; 0 for the empty text.
std::uint16_t namespace_digest(std::string_view ns);
std::uint32_t created_at_seconds(std::int64_t created_at_ms);

// Sensitivity level 0 to 3 from tag prefixes, exact and case-sensitive:
// "phi:" 3; "pii:", "sec:", "legal:" 2; "reg:" 1. The highest found wins.
std::uint8_t detect_sensitivity(std::span<const std::string> structural_tags);

// True for "inferred", "consolidated", "a2a_recalled" and "llm_generated".
bool is_derived_source(std::string_view source_type);

}  // namespace ombry_core::format::header
