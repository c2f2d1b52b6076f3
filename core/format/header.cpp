#include "core/format/header.h"

#include <openssl/sha.h>

namespace ombry_core::format::header {

std::uint16_t namespace_digest(std::string_view ns) {
  if (ns.empty()) return 0;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ns.data()), ns.size(), digest);
  return static_cast<std::uint16_t>((digest[0] << 8) | digest[1]);
}

std::uint32_t created_at_seconds(std::int64_t created_at_ms) {
  if (created_at_ms < 1000) return 0;
  std::int64_t secs = created_at_ms / 1000;
  if (secs > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(secs);
}

MgHeader MgHeader::create(types::GrainType type, std::optional<std::string_view> ns,
                          std::int64_t created_at_ms) {
  MgHeader h;
  h.grain_type = types::registry::meta(type).wire_code;
  h.ns_hash = ns ? namespace_digest(*ns) : 0;
  h.created_at_sec = created_at_seconds(created_at_ms);
  return h;
}

std::array<std::uint8_t, kHeaderSize> MgHeader::to_bytes() const {
  return {version,
          flags,
          grain_type,
          static_cast<std::uint8_t>(ns_hash >> 8),
          static_cast<std::uint8_t>(ns_hash),
          static_cast<std::uint8_t>(created_at_sec >> 24),
          static_cast<std::uint8_t>(created_at_sec >> 16),
          static_cast<std::uint8_t>(created_at_sec >> 8),
          static_cast<std::uint8_t>(created_at_sec)};
}

MgHeader MgHeader::from_bytes(std::span<const std::uint8_t, kHeaderSize> b) {
  MgHeader h;
  h.version = b[0];
  h.flags = b[1];
  h.grain_type = b[2];
  h.ns_hash = static_cast<std::uint16_t>((b[3] << 8) | b[4]);
  h.created_at_sec = (static_cast<std::uint32_t>(b[5]) << 24) |
                     (static_cast<std::uint32_t>(b[6]) << 16) |
                     (static_cast<std::uint32_t>(b[7]) << 8) | static_cast<std::uint32_t>(b[8]);
  return h;
}

std::uint8_t detect_sensitivity(std::span<const std::string> tags) {
  auto any_prefix = [&](std::initializer_list<std::string_view> prefixes) {
    for (const auto& tag : tags)
      for (auto p : prefixes)
        if (std::string_view(tag).starts_with(p)) return true;
    return false;
  };
  if (any_prefix({"phi:"})) return 3;
  if (any_prefix({"pii:", "sec:", "legal:"})) return 2;
  if (any_prefix({"reg:"})) return 1;
  return 0;
}

bool is_derived_source(std::string_view s) {
  return s == "inferred" || s == "consolidated" || s == "a2a_recalled" || s == "llm_generated";
}

}  // namespace ombry_core::format::header
