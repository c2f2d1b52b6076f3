#include "engine/core/io/encryption.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace qorda_core::io {

std::size_t cipher_nonce_len(CipherMode m) {
  switch (m) {
    case CipherMode::None:
      return 0;
    case CipherMode::Aes128Gcm:
    case CipherMode::Aes256Gcm:
      return 12;
    case CipherMode::Aegis128L:
    case CipherMode::Aegis128X2:
    case CipherMode::Aegis128X4:
      return 16;
    case CipherMode::Aegis256:
    case CipherMode::Aegis256X2:
    case CipherMode::Aegis256X4:
      return 32;
  }
  return 0;
}

std::size_t cipher_tag_len(CipherMode m) { return m == CipherMode::None ? 0 : 16; }

std::size_t cipher_key_len(CipherMode m) {
  switch (m) {
    case CipherMode::None:
      return 0;
    case CipherMode::Aes128Gcm:
    case CipherMode::Aegis128L:
    case CipherMode::Aegis128X2:
    case CipherMode::Aegis128X4:
      return 16;
    case CipherMode::Aes256Gcm:
    case CipherMode::Aegis256:
    case CipherMode::Aegis256X2:
    case CipherMode::Aegis256X4:
      return 32;
  }
  return 0;
}

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* gcm_for(CipherMode m) {
  return m == CipherMode::Aes128Gcm ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

void page_aad(std::uint64_t page_no, std::uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(page_no >> (8 * i));
}

VarloError cipher_error(const char* what) {
  return VarloError::internal(std::string("page cipher: ") + what);
}

}  // namespace

VResult<EncryptionContext> EncryptionContext::create(CipherMode mode,
                                                     std::span<const std::uint8_t> key,
                                                     std::size_t page_size) {
  if (mode == CipherMode::None)
    return ombry::err(VarloError::invalid_argument("no cipher selected"));
  if (mode != CipherMode::Aes128Gcm && mode != CipherMode::Aes256Gcm)
    return ombry::err(VarloError::invalid_argument("cipher is not supported in this build"));
  if (key.size() != cipher_key_len(mode))
    return ombry::err(VarloError::invalid_argument(
        "key must be " + std::to_string(cipher_key_len(mode)) + " bytes for this cipher"));
  if (page_size <= cipher_reserved_len(mode))
    return ombry::err(VarloError::invalid_argument("page size too small for the cipher"));
  EncryptionContext c;
  c.mode_ = mode;
  c.page_size_ = page_size;
  c.key_ = std::make_shared<const std::vector<std::uint8_t>>(key.begin(), key.end());
  return c;
}

VResult<BufferRef> EncryptionContext::encrypt_page(std::span<const std::uint8_t> page,
                                                   std::uint64_t page_no) const {
  if (page.size() != page_size_) return ombry::err(cipher_error("page has the wrong size"));
  const std::size_t nlen = cipher_nonce_len(mode_), tlen = cipher_tag_len(mode_);
  const std::size_t body = page.size() - nlen - tlen;
  BufferRef out = Buffer::new_temporary(page.size());
  std::uint8_t* o = out->as_mut_ptr();
  std::uint8_t* nonce = o + body;
  if (RAND_bytes(nonce, static_cast<int>(nlen)) != 1)
    return ombry::err(cipher_error("no randomness for a nonce"));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  std::uint8_t aad[8];
  page_aad(page_no, aad);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), gcm_for(mode_), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nlen), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_->data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, sizeof aad) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, page.data(), static_cast<int>(body)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tlen),
                          o + body + nlen) != 1)
    return ombry::err(cipher_error("encryption failed"));
  return out;
}

VResult<BufferRef> EncryptionContext::decrypt_page(std::span<const std::uint8_t> page,
                                                   std::uint64_t page_no) const {
  if (page.size() != page_size_) return ombry::err(cipher_error("page has the wrong size"));
  const std::size_t nlen = cipher_nonce_len(mode_), tlen = cipher_tag_len(mode_);
  const std::size_t body = page.size() - nlen - tlen;
  BufferRef out = Buffer::new_temporary(page.size());
  std::uint8_t* o = out->as_mut_ptr();
  std::uint8_t tag[16];
  std::memcpy(tag, page.data() + body + nlen, tlen);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  std::uint8_t aad[8];
  page_aad(page_no, aad);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), gcm_for(mode_), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nlen), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_->data(), page.data() + body) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, sizeof aad) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, page.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tlen), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1)
    return ombry::err(cipher_error("authentication failed"));
  // The reserved tail carries the nonce and tag through unchanged.
  std::memcpy(o + body, page.data() + body, nlen + tlen);
  return out;
}

}  // namespace qorda_core::io
