#include "core/error.h"

#include <openssl/sha.h>

#include "common/hex.h"
#include "core/unicode.h"

namespace ombry_core::error {

ombry::Result<Hash, OmbryError> Hash::try_from_bytes(std::span<const std::uint8_t> bytes) {
  // A longer input is refused too: silently dropping bytes would let two
  // different byte strings name the same hash.
  if (bytes.size() != kSize) {
    return ombry::err(
        OmbryError::format("hash requires 32 bytes, got " + std::to_string(bytes.size())));
  }
  std::array<std::uint8_t, kSize> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return Hash(out);
}

ombry::Result<Hash, OmbryError> Hash::from_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return ombry::err(OmbryError::format("invalid hex hash: Odd number of digits"));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ombry::hex::digit_value(text[i]) >= 0) continue;
    // Name the whole character when the byte starts a UTF-8 sequence.
    auto d = unicode::decode_utf8(text, i);
    std::string shown =
        d ? unicode::escape_debug(text.substr(i, d->len), unicode::EscapeStyle::kIdentifier)
          : unicode::escape_debug(text.substr(i, 1), unicode::EscapeStyle::kIdentifier);
    return ombry::err(OmbryError::format("invalid hex hash: Invalid character '" + shown +
                                         "' at position " + std::to_string(i)));
  }
  if (text.size() != 2 * kSize) {
    return ombry::err(
        OmbryError::format("hash must be 32 bytes, got " + std::to_string(text.size() / 2)));
  }
  std::array<std::uint8_t, kSize> out;
  ombry::hex::decode_into(text, out);
  return Hash(out);
}

Hash Hash::sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, kSize> out;
  SHA256(bytes.data(), bytes.size(), out.data());
  return Hash(out);
}

std::string Hash::to_hex() const { return ombry::hex::encode(bytes_); }

namespace {

struct VariantText {
  std::string_view code;
  std::string_view words;  // printed after the code
};

// Indexed by ErrorKind.
constexpr VariantText kTexts[] = {
    {"MEM-E001", "MEM-E001: grain not found: "},
    {"FMT-E001", "FMT-E001: format error: "},
    {"VAL-E001", "VAL-E001: validation error: "},
    {"FMT-E002", "FMT-E002: serialization error: "},
    {"MEM-E110", "MEM-E110: tool render unsupported: "},
    {"STO-E001", "STO-E001: storage error: "},
    {"STO-E002", "STO-E002: store busy: "},
    {"STO-E003", "STO-E003: "},
    {"STO-E004", "STO-E004: refusing write on a read-only memory: "},
    {"STO-E005", "STO-E005: "},
    {"STO-E008", "STO-E008: "},
    {"STO-E009", "STO-E009: "},
    {"STO-E010", "STO-E010: "},
    {"STO-E011", "STO-E011: "},
    {"MEM-E002", "MEM-E002: already superseded: "},
    {"STO-E006", "STO-E006: supersession chain from "},
    {"STO-E007", "STO-E007: no approximate vector index on this backend: "},
    {"CRY-E001", "CRY-E001: crypto error: "},
    {"CRY-E002", "CRY-E002: attestation invalid: "},
    {"CRY-E003", "CRY-E003: attestation required: "},
    {"CRY-E004", "CRY-E004: signing key invalid: "},
    {"CAL-E083", "CAL-E083: ACCUMULATE retry budget exhausted"},
    {"CAL-E084", "CAL-E084: ACCUMULATE internal failure: "},
    {"CAL-E085", "CAL-E085: ACCUMULATE backpressure: inflight cap exceeded"},
    {"SYS-E001", "SYS-E001: internal error: "},
    {"AUT-E001", "AUT-E001: authorization denied: "},
    {"AUT-E002", "AUT-E002: unknown principal: "},
    {"AUT-E003", "AUT-E003: "},
    {"AUT-E004", "AUT-E004: token not recognized"},
};
static_assert(std::size(kTexts) == static_cast<std::size_t>(ErrorKind::TokenNotRecognized) + 1);

}  // namespace

std::string_view OmbryError::code() const { return kTexts[static_cast<std::size_t>(kind_)].code; }

std::string OmbryError::message() const {
  std::string out(kTexts[static_cast<std::size_t>(kind_)].words);
  switch (kind_) {
    case ErrorKind::NotFound:
    case ErrorKind::AlreadySuperseded:
      out += hash_.to_hex();
      break;
    case ErrorKind::SupersessionUnbounded:
      out += hash_.to_hex();
      out +=
          " did not terminate within the bounded walk \u2014 the supersedes links may be "
          "cyclic or corrupt";
      break;
    case ErrorKind::AccumulateRetryExhausted:
    case ErrorKind::AccumulateBackpressure:
    case ErrorKind::TokenNotRecognized:
      break;
    default:
      out += text_;
  }
  return out;
}

}  // namespace ombry_core::error
