// Keys of an encrypted memory: the passphrase key (Argon2id over the salt
// and costs kept in the ".kdf" sidecar beside the memory file) and the
// HKDF-SHA256 keys the handle derives from a page key. Every failure here is
// CRY-E001. Key bytes live in SecretKey, which overwrites them when dropped.
//
// No shared state: the sidecar's exclusive link is the only coordination
// between processes that open the same new file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "store/db.h"

namespace ombry_store {

// 32 key bytes that are overwritten when the holder drops them.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey& o) : bytes_(o.bytes_) {}
  SecretKey& operator=(const SecretKey& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~SecretKey();
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::array<std::uint8_t, 32>& bytes() { return bytes_; }
  bool operator==(const SecretKey& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

struct KdfParams {
  std::array<std::uint8_t, 16> salt{};
  std::uint32_t memory_kib = 0;
  std::uint32_t time_cost = 0;
  std::uint32_t lanes = 0;
};

// The parameters of a new sidecar.
inline constexpr std::uint32_t kKdfMemoryKib = 19456;
inline constexpr std::uint32_t kKdfTimeCost = 2;
inline constexpr std::uint32_t kKdfLanes = 1;

// CRY-E001 with `text` as its payload.
OmbryError kdf_err(std::string text);

// The sidecar's one line: six white-space separated fields "v1", "argon2id",
// a 16-byte hex salt and the three costs; `path` names the file in errors.
StoreResult<KdfParams> parse_kdf_sidecar(std::string_view text, std::string_view path);

// The line a new sidecar holds, line feed included.
std::string kdf_sidecar_text(const KdfParams& params);

// Argon2id (version 0x13) of the passphrase bytes as given, 32 bytes out,
// no secret and no associated data, after the cost checks of the
// derivation.
StoreResult<SecretKey> argon2id_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                    std::uint32_t memory_kib, std::uint32_t time_cost,
                                    std::uint32_t lanes);
inline StoreResult<SecretKey> argon2id_key(std::string_view passphrase, const KdfParams& p) {
  return argon2id_key(passphrase, p.salt, p.memory_kib, p.time_cost, p.lanes);
}

// HKDF-SHA256, no salt, 32 bytes out, `info` as the label.
StoreResult<SecretKey> hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info);

// `n` bytes of operating-system randomness; the source's error text on
// failure.
StoreResult<void> os_random(std::span<std::uint8_t> out);

}  // namespace ombry_store
