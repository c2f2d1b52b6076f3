// Sealed envelopes for small secrets kept in the memory (vault rows):
// AES-256-GCM under a 32-byte key with a fresh random 12-byte nonce, bound
// to associated data so that an envelope moved under another key name does
// not open. Envelope: "MGB-BLOB", version byte '1', nonce, ciphertext (as
// long as the plaintext), 16-byte tag. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "store/db.h"

namespace ombry_store::blobcrypt {

using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kOverhead = 9 + 12 + 16;

StoreResult<std::vector<std::uint8_t>> seal(const Key& key, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> plaintext);
StoreResult<std::vector<std::uint8_t>> open(const Key& key, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> envelope);

// HKDF-SHA256 without salt, 32 bytes out.
StoreResult<Key> hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info);

}  // namespace ombry_store::blobcrypt
