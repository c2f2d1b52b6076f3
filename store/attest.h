// Attestations: an author's Ed25519 signature over one grain's hash, kept
// as an observation grain in "agent:attest". The signer holds the host's
// author key in memory only; the trusted-authors document names the keys
// whose signatures count and the policy bundle import applies. Pure; a
// Signer and a parsed document may be read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "core/error.h"
#include "core/format/deserialize.h"
#include "core/types/observation.h"

namespace ombry_store::attest {

using ombry_core::Hash;
using ombry_core::OmbryError;
using Bytes32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The 15 ASCII bytes that open every signed message.
inline constexpr std::string_view kDomain = "ombry-attest-v1";
inline constexpr std::string_view kNamespace = "agent:attest";

class Signer {
 public:
  static Signer from_seed(const Bytes32& seed);
  Signer(Signer&& other) noexcept;
  Signer& operator=(Signer&& other) noexcept;
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  ~Signer();  // wipes the seed

  const std::string& key_id() const { return key_id_; }
  const Bytes32& public_key() const { return public_key_; }
  Signature sign(const Hash& hash) const;
  // The attestation grain of `hash`, unsaved; deterministic.
  ombry_core::types::Observation attestation_for(const Hash& hash, std::int64_t created_at) const;

 private:
  Signer() = default;
  Bytes32 seed_{};
  Bytes32 public_key_{};
  std::string key_id_;
};

// 16 lowercase hex digits of the first 8 bytes of SHA-256(public key).
std::string key_id_of(const Bytes32& public_key);
// kDomain, a zero byte, the hash.
std::array<std::uint8_t, 48> signed_message(const Hash& hash);

struct Attestation {
  std::string key_id;
  std::string alg;
  Hash hash;     // the attestation grain's own
  Hash attests;  // the attested grain's
  Signature sig{};
};

// None for a grain that is not an attestation grain; CRY-E002 for one that
// is but cannot be read.
ombry::Result<std::optional<Attestation>, OmbryError> parse_attestation(
    const ombry_core::format::deserialize::DeserializedGrain& grain);
// Trimmed, 64 hex digits; CRY-E004 "<what>: ..." otherwise.
ombry::Result<Bytes32, OmbryError> parse_hex32(std::string_view what, std::string_view text);

enum class AttestPolicy : std::uint8_t { Off = 0, Verify = 1, Require = 2 };
ombry::Result<AttestPolicy, OmbryError> parse_policy(std::string_view text);
const char* policy_text(AttestPolicy p);

struct Verified {};
struct UnknownKey {};
struct Invalid {
  std::string message;
};
using Verdict = std::variant<Verified, UnknownKey, Invalid>;

struct TrustedAuthors {
  std::map<std::string, Bytes32> keys;
  AttestPolicy policy = AttestPolicy::Verify;

  static ombry::Result<TrustedAuthors, OmbryError> from_json(std::string_view text);
  Verdict check(const Attestation& a) const;
};

// Whether 32 bytes are the RFC 8032 encoding of a curve point; the reason
// when not.
std::optional<std::string> ed25519_point_fault(const Bytes32& encoded);

}  // namespace ombry_store::attest
