// Page ciphers and the keyed cipher state that encrypts and decrypts whole
// pages. A page of an encrypted database keeps its last nonce + tag bytes
// (the reserved space) for the cipher: the bytes before them are
// encrypted, the page number is authenticated with them, and the nonce and
// tag are stored in the reserved space. Contexts are cheap to copy; each
// copy holds the cipher kind and key.
//
// AES-128-GCM and AES-256-GCM are available; the AEGIS modes are known by
// their sizes but refused as unsupported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/buffer.h"

namespace qorda_core::io {

enum class CipherMode : std::uint8_t {
  None = 0,
  Aes128Gcm,
  Aes256Gcm,
  Aegis128L,
  Aegis128X2,
  Aegis128X4,
  Aegis256,
  Aegis256X2,
  Aegis256X4,
};

std::size_t cipher_nonce_len(CipherMode m);
std::size_t cipher_tag_len(CipherMode m);
// Key length in bytes the cipher needs (0 for None).
std::size_t cipher_key_len(CipherMode m);
// Reserved bytes per page: nonce + tag.
inline std::size_t cipher_reserved_len(CipherMode m) {
  return cipher_nonce_len(m) + cipher_tag_len(m);
}

class EncryptionContext {
 public:
  // EncryptionContext::new: the cipher state for pages of `page_size` bytes.
  static VResult<EncryptionContext> create(CipherMode mode, std::span<const std::uint8_t> key,
                                           std::size_t page_size);

  CipherMode mode() const { return mode_; }
  std::size_t page_size() const { return page_size_; }

  // A new buffer of the same length holding the encrypted page; `page` is
  // not changed.
  VResult<BufferRef> encrypt_page(std::span<const std::uint8_t> page, std::uint64_t page_no) const;
  // A new buffer holding the plain page, or an error when authentication
  // fails.
  VResult<BufferRef> decrypt_page(std::span<const std::uint8_t> page, std::uint64_t page_no) const;

 private:
  CipherMode mode_ = CipherMode::None;
  std::size_t page_size_ = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> key_;
};

}  // namespace qorda_core::io
