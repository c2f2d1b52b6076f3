#include "store/blobcrypt.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <string_view>

namespace ombry_store::blobcrypt {

namespace {

constexpr std::string_view kMagic = "MGB-BLOB1";
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

OmbryError crypto(std::string text) { return OmbryError(ErrorKind::Crypto, std::move(text)); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

StoreResult<std::vector<std::uint8_t>> seal(const Key& key, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(kMagic.size() + kNonce + plaintext.size() + kTag);
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  std::uint8_t* nonce = out.data() + kMagic.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonce)) != 1)
    return ombry::err(crypto("blob nonce: the random source failed"));
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t* body = nonce + kNonce;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      (ad.empty() ||
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
      (plaintext.empty() || EVP_EncryptUpdate(ctx.get(), body, &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag),
                          body + plaintext.size()) == 1;
  if (!ok) return ombry::err(crypto("blob encryption failed"));
  return out;
}

StoreResult<std::vector<std::uint8_t>> open(const Key& key, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> envelope) {
  const std::string_view head(reinterpret_cast<const char*>(envelope.data()),
                              std::min(envelope.size(), kMagic.size()));
  if (envelope.size() < kMagic.size() + kNonce || head != kMagic)
    return ombry::err(crypto("not an encrypted blob"));
  const auto fail = [] {
    return ombry::err(crypto("blob decryption failed — wrong key, or the blob was tampered with"));
  };
  if (envelope.size() < kOverhead) return fail();
  const std::uint8_t* nonce = envelope.data() + kMagic.size();
  const std::uint8_t* body = nonce + kNonce;
  const std::size_t n = envelope.size() - kOverhead;
  std::vector<std::uint8_t> out(n);
  std::array<std::uint8_t, kTag> tag{};
  std::copy(body + n, body + n + kTag, tag.begin());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      (ad.empty() ||
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
      (n == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag.data()) ==
          1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) == 1;
  if (!ok) return fail();
  return out;
}

StoreResult<Key> hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info) {
  Key out{};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
  std::size_t len = out.size();
  const bool ok =
      ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) == 1 &&
      EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  if (!ok) return ombry::err(crypto("key derivation failed"));
  return out;
}

}  // namespace ombry_store::blobcrypt
