// Page encryption: the eight page ciphers, keys from hexadecimal text and
// the immutable per-database context that seals and opens whole pages.
//
// A sealed page other than page 1 is [ciphertext | 16-byte tag | nonce];
// its last reserved_bytes (tag + nonce) bytes of plaintext are never
// stored and read back as zeros. Page 1 keeps bytes 16..99 of the database
// header in clear behind a 16-byte encryption header ("Qorda", version 0,
// cipher ID, nine zeros); those 100 bytes are its associated data. Every
// other page is sealed with its page number (4 bytes, big-endian) as
// associated data, so a page copied to another place fails to open.
//
// Contexts never change after they are made and hold no mutable state: any
// number of threads may use one at once; copies share the key material,
// which is wiped when the last copy goes. Nonces come from the operating
// system's secure random source, fresh for every seal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/buffer.h"
#include "engine/core/io/page_number.h"

namespace qorda_core::io {

// The mode value lives only in memory; files store the cipher ID.
enum class CipherMode : std::uint8_t {
  None = 0,
  Aes128Gcm = 1,
  Aes256Gcm = 2,
  Aegis256 = 3,
  Aegis128L = 4,
  Aegis128X2 = 5,
  Aegis128X4 = 6,
  Aegis256X2 = 7,
  Aegis256X4 = 8,
};

std::size_t key_size(CipherMode m);    // 16 or 32; 0 for None
std::size_t nonce_size(CipherMode m);  // 12 (AES-GCM), 16 (AEGIS-128*), 32 (AEGIS-256*)
std::size_t tag_size(CipherMode m);    // 16; 0 for None
inline std::size_t reserved_bytes(CipherMode m) { return nonce_size(m) + tag_size(m); }
// The byte page 1 stores: 1..8 (0 for None).
std::uint8_t cipher_id(CipherMode m);
// The mode of a stored cipher ID; None outside 1..8.
CipherMode mode_from_cipher_id(std::uint8_t id);
// "Aes128Gcm", ... ("None").
std::string_view cipher_debug_name(CipherMode m);
// "aes128gcm", ... (empty for None): what PRAGMA cipher reports.
std::string_view cipher_display_name(CipherMode m);
// "AES-128-GCM", "AEGIS-256X4", ...: the name in cipher messages.
std::string_view cipher_algorithm_name(CipherMode m);
// CipherMode::try_from: "aes128gcm", "aes-128-gcm", "aes_128_gcm", "aegis-256x2",
// ... with ASCII letters in any case, nothing trimmed; invalid argument
// "Unknown cipher name: <text>" otherwise.
VResult<CipherMode> cipher_mode_from_name(std::string_view name);

// A 16- or 32-byte key, wiped when released.
class EncryptionKey {
 public:
  // Blanks around the digits are ignored; invalid argument for bad
  // hexadecimal or a length other than 16 or 32 bytes.
  static VResult<EncryptionKey> from_hex_string(std::string_view text);
  // Any length; EncryptionContext::create checks it against the mode.
  static EncryptionKey from_bytes(std::span<const std::uint8_t> bytes);

  EncryptionKey(const EncryptionKey& o) : bytes_(o.bytes_) {}
  EncryptionKey(EncryptionKey&& o) noexcept;
  EncryptionKey& operator=(const EncryptionKey& o);
  EncryptionKey& operator=(EncryptionKey&& o) noexcept;
  ~EncryptionKey();

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  EncryptionKey() = default;
  std::vector<std::uint8_t> bytes_;
};

// One atomically read and written CipherMode (0..8 only).
class AtomicCipherMode {
 public:
  CipherMode get() const;
  CipherMode exchange(CipherMode m) {
    return static_cast<CipherMode>(v_.exchange(static_cast<std::uint8_t>(m)));
  }

 private:
  std::atomic<std::uint8_t> v_{0};
};

class EncryptionContext {
 public:
  // EncryptionContext::new: invalid argument "Invalid key size for <mode>:
  // expected <n> bytes, got <m>" when the key does not fit the mode (always
  // for None). The page size is a power of two from 512 to 65536.
  static VResult<EncryptionContext> create(CipherMode mode, std::span<const std::uint8_t> key,
                                           std::size_t page_size);
  static VResult<EncryptionContext> create(CipherMode mode, const EncryptionKey& key,
                                           std::size_t page_size) {
    return create(mode, key.bytes(), page_size);
  }

  CipherMode mode() const { return mode_; }
  std::size_t page_size() const { return page_size_; }
  // The same cipher and key for pages of another size.
  VResult<EncryptionContext> with_page_size(std::size_t page_size) const;
  // Whether `o` has the same mode and key (compared in constant time).
  bool same_key(const EncryptionContext& o) const;

  // The stored image of a page of exactly page_size() bytes, in a new
  // buffer; `page` is not changed. Page 1 must begin with the SQLite magic.
  VResult<BufferRef> encrypt_page(std::span<const std::uint8_t> page, PageNumber page_no) const;
  // The page image of a stored image, in a new buffer; a page that fails
  // authentication is an error and hands out nothing.
  VResult<BufferRef> decrypt_page(std::span<const std::uint8_t> page, PageNumber page_no) const;

  // Seals `plain` under a fresh nonce: (ciphertext || tag, nonce).
  VResult<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> encrypt_raw_with_ad(
      std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad) const;
  VResult<std::vector<std::uint8_t>> decrypt_raw_with_ad(std::span<const std::uint8_t> sealed,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> ad) const;
  // As decrypt_raw_with_ad into a caller's vector, which is emptied first;
  // after a failure it holds no plaintext.
  VResult<void> decrypt_raw_with_ad_into(std::span<const std::uint8_t> sealed,
                                         std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> ad,
                                         std::vector<std::uint8_t>& out) const;

  struct Cipher;  // the keyed state of one mode (encryption.cpp)

 private:
  // Seals `plain` into `out` (same length) and `tag` under `nonce`.
  VResult<void> seal(const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                     std::span<const std::uint8_t> plain, std::uint8_t* out,
                     std::uint8_t* tag) const;
  // Opens `ct` into `out` (same length) when `tag` verifies; `out` is
  // zeroed otherwise.
  VResult<void> open(const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                     std::span<const std::uint8_t> ct, const std::uint8_t* tag,
                     std::uint8_t* out) const;

  std::shared_ptr<const Cipher> cipher_;
  std::size_t page_size_ = 0;
  CipherMode mode_ = CipherMode::None;
};

}  // namespace qorda_core::io
