// Hash: the 32-byte SHA-256 identity of a grain blob, attachment, plan or
// manifest. OmbryError: the one coded error of the core and the store; its
// text always begins with its code ("FMT-E001: format error: ...").
// Both are plain values, safe to copy and share between threads.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ombry_core::error {

class OmbryError;

class Hash {
 public:
  static constexpr std::size_t kSize = 32;

  // All-zero hash.
  Hash() = default;
  explicit Hash(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // Exactly 32 bytes; any other length fails with FMT-E001.
  static ombry::Result<Hash, OmbryError> try_from_bytes(std::span<const std::uint8_t> bytes);
  // Exactly 64 hexadecimal digits of either case, no prefix, nothing trimmed.
  static ombry::Result<Hash, OmbryError> from_hex(std::string_view text);
  // SHA-256 of the given bytes.
  static Hash sha256(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  // 64 lower-case hexadecimal digits.
  std::string to_hex() const;

  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// The variants, in their fixed order; the index is part of the contract.
enum class ErrorKind : std::uint8_t {
  NotFound,                  // MEM-E001, Hash
  Format,                    // FMT-E001
  Validation,                // VAL-E001
  Serialization,             // FMT-E002
  ToolRenderUnsupported,     // MEM-E110
  StorageFailure,            // STO-E001
  Busy,                      // STO-E002
  StoreE003,                 // STO-E003
  ReadOnly,                  // STO-E004
  MissingMemoryFile,         // STO-E005
  StoreE008,                 // STO-E008
  LegalHold,                 // STO-E009
  StoreE010,                 // STO-E010
  StoreE011,                 // STO-E011
  AlreadySuperseded,         // MEM-E002, Hash
  SupersessionUnbounded,     // STO-E006, Hash
  NoVectorIndex,             // STO-E007
  Crypto,                    // CRY-E001
  AttestationInvalid,        // CRY-E002
  AttestationRequired,       // CRY-E003
  SigningKeyInvalid,         // CRY-E004
  AccumulateRetryExhausted,  // CAL-E083, no payload
  AccumulateInternal,        // CAL-E084
  AccumulateBackpressure,    // CAL-E085, no payload
  Internal,                  // SYS-E001
  AuthorizationDenied,       // AUT-E001
  UnknownPrincipal,          // AUT-E002
  AuthE003,                  // AUT-E003
  TokenNotRecognized,        // AUT-E004, no payload
};

// A tagged union: the kind says which payload (text, hash or none) is used.
class OmbryError {
 public:
  OmbryError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  OmbryError(ErrorKind kind, const Hash& hash) : kind_(kind), hash_(hash) {}
  explicit OmbryError(ErrorKind kind) : kind_(kind) {}

  static OmbryError format(std::string text) { return {ErrorKind::Format, std::move(text)}; }
  static OmbryError validation(std::string text) {
    return {ErrorKind::Validation, std::move(text)};
  }
  static OmbryError serialization(std::string text) {
    return {ErrorKind::Serialization, std::move(text)};
  }
  static OmbryError tool_render_unsupported(std::string text) {
    return {ErrorKind::ToolRenderUnsupported, std::move(text)};
  }
  static OmbryError internal(std::string text) { return {ErrorKind::Internal, std::move(text)}; }

  ErrorKind kind() const { return kind_; }
  // "FMT-E001" and so on.
  std::string_view code() const;
  // The payload text (empty for hash and payload-less variants).
  const std::string& text() const { return text_; }
  // The payload hash (all zero for text and payload-less variants).
  const Hash& hash() const { return hash_; }
  // The printed form: code, fixed words, payload.
  std::string message() const;

  friend bool operator==(const OmbryError&, const OmbryError&) = default;

 private:
  ErrorKind kind_;
  std::string text_;
  Hash hash_;
};

}  // namespace ombry_core::error

namespace ombry_core {
using error::ErrorKind;
using error::Hash;
using error::OmbryError;
}  // namespace ombry_core

template <>
struct std::hash<ombry_core::error::Hash> {
  std::size_t operator()(const ombry_core::error::Hash& h) const noexcept {
    // The bytes are a cryptographic digest: any eight of them are uniform.
    std::size_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | h.bytes()[static_cast<std::size_t>(i)];
    return v;
  }
};
