#include "store/kdf.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/hex.h"
#include "core/unicode.h"

namespace ombry_store {

namespace {

namespace unicode = ombry_core::unicode;

// Fields split at runs of White_Space; bytes that are not UTF-8 count as
// field characters.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = unicode::decode_utf8(text, i);
    const std::size_t len = d ? d->len : 1;
    const bool space = d && unicode::is_white_space(d->cp);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Hex digits of either case; the decoder's texts for an odd length or the
// first character that is no digit.
StoreResult<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return ombry::err(kdf_err("Odd number of digits"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ombry::hex::digit_value(text[i]) >= 0) continue;
    auto d = unicode::decode_utf8(text, i);
    const std::string shown =
        unicode::escape_debug(text.substr(i, d ? d->len : 1), unicode::EscapeStyle::kIdentifier);
    return ombry::err(
        kdf_err("Invalid character '" + shown + "' at position " + std::to_string(i)));
  }
  return *ombry::hex::decode(text);
}

// An unsigned 32-bit decimal with an optional leading "+".
StoreResult<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return ombry::err(kdf_err("invalid digit found in string"));
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return ombry::err(kdf_err("invalid digit found in string"));
    if (!overflow) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      overflow = v > UINT32_MAX;
    }
  }
  if (overflow) return ombry::err(kdf_err("number too large to fit in target type"));
  return static_cast<std::uint32_t>(v);
}

}  // namespace

SecretKey::~SecretKey() { wipe(bytes_); }

void wipe(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

OmbryError kdf_err(std::string text) { return OmbryError(ErrorKind::Crypto, std::move(text)); }

StoreResult<KdfParams> parse_kdf_sidecar(std::string_view text, std::string_view path) {
  const auto fields = split_white_space(text);
  if (fields.size() != 6 || fields[0] != "v1" || fields[1] != "argon2id") {
    return ombry::err(kdf_err("malformed KDF sidecar: " + std::string(path)));
  }
  const auto salt = TRY(decode_hex(fields[2]));
  KdfParams p;
  if (salt.size() != p.salt.size()) return ombry::err(kdf_err("KDF salt has wrong length"));
  std::copy(salt.begin(), salt.end(), p.salt.begin());
  p.memory_kib = TRY(parse_u32(fields[3]));
  p.time_cost = TRY(parse_u32(fields[4]));
  p.lanes = TRY(parse_u32(fields[5]));
  if (p.memory_kib < 8 || p.memory_kib > 1048576 || p.time_cost < 1 || p.time_cost > 16 ||
      p.lanes < 1 || p.lanes > 16) {
    return ombry::err(kdf_err("KDF parameters out of range"));
  }
  return p;
}

std::string kdf_sidecar_text(const KdfParams& params) {
  return "v1 argon2id " + ombry::hex::encode(params.salt) + " " +
         std::to_string(params.memory_kib) + " " + std::to_string(params.time_cost) + " " +
         std::to_string(params.lanes) + "\n";
}

StoreResult<SecretKey> argon2id_key(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                    std::uint32_t memory_kib, std::uint32_t time_cost,
                                    std::uint32_t lanes) {
  // The costs are checked in this order before any memory is taken.
  if (memory_kib < 8) return ombry::err(kdf_err("memory cost is too small"));
  if (lanes == 0) return ombry::err(kdf_err("not enough threads"));
  if (lanes >= (1u << 24)) return ombry::err(kdf_err("too many threads"));
  if (memory_kib < 8ull * lanes) return ombry::err(kdf_err("memory cost is too small"));
  if (time_cost == 0) return ombry::err(kdf_err("time cost is too small"));
  SecretKey key;
  const int rc =
      argon2id_hash_raw(time_cost, memory_kib, lanes, passphrase.data(), passphrase.size(),
                        salt.data(), salt.size(), key.bytes().data(), key.bytes().size());
  if (rc != ARGON2_OK) return ombry::err(kdf_err(argon2_error_message(rc)));
  return key;
}

StoreResult<SecretKey> hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return ombry::err(kdf_err("HKDF is not available"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return ombry::err(kdf_err("HKDF is not available"));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string("info", const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretKey out;
  const int ok = EVP_KDF_derive(ctx, out.bytes().data(), out.bytes().size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return ombry::err(kdf_err("HKDF derivation failed"));
  return out;
}

StoreResult<void> os_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      return ombry::err(
          kdf_err(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace ombry_store
