#include "engine/core/io/encryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/ascii.h"
#include "common/log.h"
#include "engine/core/io/aegis.h"

namespace qorda_core::io {

namespace {

constexpr const char* kLogTarget = "engine::storage::encryption";
constexpr std::uint8_t kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                           'o', 'r', 'm', 'a', 't', ' ', '3', 0};
constexpr std::uint8_t kHeaderPrefix[5] = {'Q', 'o', 'r', 'd', 'a'};
constexpr std::uint8_t kHeaderVersion = 0;
constexpr std::size_t kHeaderSize = 100;
constexpr std::size_t kTag = 16;

struct ModeInfo {
  CipherMode mode;
  const char* debug;
  const char* display;
  const char* algorithm;
  std::size_t key;
  std::size_t nonce;
  std::uint8_t id;
};

// In mode-value order.
constexpr ModeInfo kModes[] = {
    {CipherMode::None, "None", "", "", 0, 0, 0},
    {CipherMode::Aes128Gcm, "Aes128Gcm", "aes128gcm", "AES-128-GCM", 16, 12, 1},
    {CipherMode::Aes256Gcm, "Aes256Gcm", "aes256gcm", "AES-256-GCM", 32, 12, 2},
    {CipherMode::Aegis256, "Aegis256", "aegis256", "AEGIS-256", 32, 32, 3},
    {CipherMode::Aegis128L, "Aegis128L", "aegis128l", "AEGIS-128L", 16, 16, 6},
    {CipherMode::Aegis128X2, "Aegis128X2", "aegis128x2", "AEGIS-128X2", 16, 16, 7},
    {CipherMode::Aegis128X4, "Aegis128X4", "aegis128x4", "AEGIS-128X4", 16, 16, 8},
    {CipherMode::Aegis256X2, "Aegis256X2", "aegis256x2", "AEGIS-256X2", 32, 32, 4},
    {CipherMode::Aegis256X4, "Aegis256X4", "aegis256x4", "AEGIS-256X4", 32, 32, 5},
};

const ModeInfo& info(CipherMode m) {
  const auto i = static_cast<std::size_t>(m);
  return kModes[i < std::size(kModes) ? i : 0];
}

bool is_gcm(CipherMode m) { return m == CipherMode::Aes128Gcm || m == CipherMode::Aes256Gcm; }

aegis::Variant aegis_variant(CipherMode m) {
  switch (m) {
    case CipherMode::Aegis128L:
      return aegis::Variant::A128L;
    case CipherMode::Aegis128X2:
      return aegis::Variant::A128X2;
    case CipherMode::Aegis128X4:
      return aegis::Variant::A128X4;
    case CipherMode::Aegis256:
      return aegis::Variant::A256;
    case CipherMode::Aegis256X2:
      return aegis::Variant::A256X2;
    default:
      return aegis::Variant::A256X4;
  }
}

std::string algo(CipherMode m) { return info(m).algorithm; }

VarloError invalid_tag(CipherMode m) {
  return VarloError::internal(algo(m) + " decryption failed: invalid tag");
}

void wipe(std::vector<std::uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

void log_page(const char* verb, PageNumber page_no) {
  if (!ombry::log::enabled(ombry::log::Level::debug)) return;
  OMBRY_LOG(debug, kLogTarget, std::string(verb) + " page " + std::to_string(page_no));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

// The keyed state: for AES-GCM a context with the key schedule (and the
// GHASH key) already set, copied for every message; for AEGIS the key.
struct EncryptionContext::Cipher {
  CipherMode mode = CipherMode::None;
  CtxPtr gcm;
  std::vector<std::uint8_t> key;
  ~Cipher() { wipe(key); }
};

std::size_t key_size(CipherMode m) { return info(m).key; }
std::size_t nonce_size(CipherMode m) { return info(m).nonce; }
std::size_t tag_size(CipherMode m) { return m == CipherMode::None ? 0 : kTag; }
std::uint8_t cipher_id(CipherMode m) { return info(m).id; }

CipherMode mode_from_cipher_id(std::uint8_t id) {
  for (const ModeInfo& i : kModes) {
    if (i.id == id && id != 0) return i.mode;
  }
  return CipherMode::None;
}

std::string_view cipher_debug_name(CipherMode m) { return info(m).debug; }
std::string_view cipher_display_name(CipherMode m) { return info(m).display; }
std::string_view cipher_algorithm_name(CipherMode m) { return info(m).algorithm; }

VResult<CipherMode> cipher_mode_from_name(std::string_view name) {
  // Letters fold; digits and separators compare as they are.
  const std::string lowered = ombry::ascii::lower(name);
  static constexpr std::pair<std::string_view, CipherMode> kNames[] = {
      {"aes128gcm", CipherMode::Aes128Gcm},    {"aes-128-gcm", CipherMode::Aes128Gcm},
      {"aes_128_gcm", CipherMode::Aes128Gcm},  {"aes256gcm", CipherMode::Aes256Gcm},
      {"aes-256-gcm", CipherMode::Aes256Gcm},  {"aes_256_gcm", CipherMode::Aes256Gcm},
      {"aegis256", CipherMode::Aegis256},      {"aegis-256", CipherMode::Aegis256},
      {"aegis_256", CipherMode::Aegis256},     {"aegis128l", CipherMode::Aegis128L},
      {"aegis-128l", CipherMode::Aegis128L},   {"aegis_128l", CipherMode::Aegis128L},
      {"aegis128x2", CipherMode::Aegis128X2},  {"aegis-128x2", CipherMode::Aegis128X2},
      {"aegis_128x2", CipherMode::Aegis128X2}, {"aegis128x4", CipherMode::Aegis128X4},
      {"aegis-128x4", CipherMode::Aegis128X4}, {"aegis_128x4", CipherMode::Aegis128X4},
      {"aegis256x2", CipherMode::Aegis256X2},  {"aegis-256x2", CipherMode::Aegis256X2},
      {"aegis_256x2", CipherMode::Aegis256X2}, {"aegis256x4", CipherMode::Aegis256X4},
      {"aegis-256x4", CipherMode::Aegis256X4}, {"aegis_256x4", CipherMode::Aegis256X4},
  };
  for (const auto& [n, m] : kNames) {
    if (n == lowered) return m;
  }
  return ombry::err(VarloError::invalid_argument("Unknown cipher name: " + std::string(name)));
}

EncryptionKey::EncryptionKey(EncryptionKey&& o) noexcept : bytes_(std::move(o.bytes_)) {
  o.bytes_.clear();
}

EncryptionKey& EncryptionKey::operator=(const EncryptionKey& o) {
  if (this != &o) {
    wipe(bytes_);
    bytes_ = o.bytes_;
  }
  return *this;
}

EncryptionKey& EncryptionKey::operator=(EncryptionKey&& o) noexcept {
  if (this != &o) {
    wipe(bytes_);
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

EncryptionKey::~EncryptionKey() { wipe(bytes_); }

EncryptionKey EncryptionKey::from_bytes(std::span<const std::uint8_t> bytes) {
  EncryptionKey k;
  k.bytes_.assign(bytes.begin(), bytes.end());
  return k;
}

VResult<EncryptionKey> EncryptionKey::from_hex_string(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.size() % 2 != 0)
    return ombry::err(VarloError::invalid_argument("Invalid hex string: Odd number of digits"));
  EncryptionKey k;
  k.bytes_.reserve(text.size() / 2);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const std::size_t at = hi < 0 ? i : i + 1;
      return ombry::err(VarloError::invalid_argument("Invalid hex string: Invalid character '" +
                                                     std::string(1, text[at]) + "' at position " +
                                                     std::to_string(at)));
    }
    k.bytes_.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (k.bytes_.size() != 16 && k.bytes_.size() != 32)
    return ombry::err(VarloError::invalid_argument(
        "Hex string must decode to exactly 16 or 32 bytes, got " + std::to_string(k.size())));
  return k;
}

CipherMode AtomicCipherMode::get() const {
  const std::uint8_t v = v_.load();
  if (v > 8) fatal("Invalid CipherMode discriminant: " + std::to_string(v));
  return static_cast<CipherMode>(v);
}

VResult<EncryptionContext> EncryptionContext::create(CipherMode mode,
                                                     std::span<const std::uint8_t> key,
                                                     std::size_t page_size) {
  const std::size_t need = key_size(mode);
  if (key.size() != need)
    return ombry::err(VarloError::invalid_argument(
        "Invalid key size for " + std::string(cipher_debug_name(mode)) + ": expected " +
        std::to_string(need) + " bytes, got " + std::to_string(key.size())));
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0)
    return ombry::err(VarloError::invalid_argument("Invalid page size for encryption: " +
                                                   std::to_string(page_size)));
  auto cipher = std::make_shared<Cipher>();
  cipher->mode = mode;
  if (is_gcm(mode)) {
    cipher->gcm.reset(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* evp = mode == CipherMode::Aes128Gcm ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    if (!cipher->gcm ||
        EVP_EncryptInit_ex(cipher->gcm.get(), evp, nullptr, key.data(), nullptr) != 1)
      return ombry::err(VarloError::internal(algo(mode) + " key setup failed"));
  } else {
    cipher->key.assign(key.begin(), key.end());
  }
  EncryptionContext c;
  c.cipher_ = std::move(cipher);
  c.page_size_ = page_size;
  c.mode_ = mode;
  return c;
}

VResult<EncryptionContext> EncryptionContext::with_page_size(std::size_t page_size) const {
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0)
    return ombry::err(VarloError::invalid_argument("Invalid page size for encryption: " +
                                                   std::to_string(page_size)));
  EncryptionContext c = *this;
  c.page_size_ = page_size;
  return c;
}

bool EncryptionContext::same_key(const EncryptionContext& o) const {
  if (mode_ != o.mode_ || !cipher_ || !o.cipher_) return false;
  if (cipher_ == o.cipher_) return true;
  if (!is_gcm(mode_)) {
    return cipher_->key.size() == o.cipher_->key.size() &&
           CRYPTO_memcmp(cipher_->key.data(), o.cipher_->key.data(), cipher_->key.size()) == 0;
  }
  // The AES key is inside OpenSSL's schedule: compare what both seal.
  std::uint8_t nonce[12] = {}, zero[16] = {}, a[16], b[16], ta[16], tb[16];
  if (!seal(nonce, {}, zero, a, ta).ok() || !o.seal(nonce, {}, zero, b, tb).ok()) return false;
  return CRYPTO_memcmp(ta, tb, 16) == 0;
}

VResult<void> EncryptionContext::seal(const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                                      std::span<const std::uint8_t> plain, std::uint8_t* out,
                                      std::uint8_t* tag) const {
  if (is_gcm(mode_)) {
    if (plain.size() > (std::uint64_t{1} << 36))
      return ombry::err(VarloError::internal(algo(mode_) + " encryption failed: Error"));
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), cipher_->gcm.get()) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(),
                                          static_cast<int>(ad.size())) != 1) ||
        (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out, &len, plain.data(),
                                             static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1)
      return ombry::err(VarloError::internal(algo(mode_) + " encryption failed: Error"));
    return {};
  }
  const aegis::Variant v = aegis_variant(mode_);
  if (cipher_->key.size() != aegis::key_size(v))
    return ombry::err(VarloError::internal(algo(mode_) + " requires " +
                                           std::to_string(aegis::key_size(v)) + "-byte key"));
  aegis::encrypt(v, cipher_->key.data(), nonce, ad.data(), ad.size(), plain.data(), plain.size(),
                 out, tag, kTag);
  return {};
}

VResult<void> EncryptionContext::open(const std::uint8_t* nonce, std::span<const std::uint8_t> ad,
                                      std::span<const std::uint8_t> ct, const std::uint8_t* tag,
                                      std::uint8_t* out) const {
  if (is_gcm(mode_)) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    std::uint8_t want[kTag];
    std::memcpy(want, tag, kTag);
    const bool ok = ctx && EVP_CIPHER_CTX_copy(ctx.get(), cipher_->gcm.get()) == 1 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) == 1 &&
                    (ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(),
                                                     static_cast<int>(ad.size())) == 1) &&
                    (ct.empty() || EVP_DecryptUpdate(ctx.get(), out, &len, ct.data(),
                                                     static_cast<int>(ct.size())) == 1) &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, want) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), out + (ct.empty() ? 0 : len), &len) == 1;
    if (!ok) {
      // Nothing of a message whose tag failed is handed out.
      if (!ct.empty()) OPENSSL_cleanse(out, ct.size());
      return ombry::err(invalid_tag(mode_));
    }
    return {};
  }
  const aegis::Variant v = aegis_variant(mode_);
  if (cipher_->key.size() != aegis::key_size(v))
    return ombry::err(VarloError::internal(algo(mode_) + " requires " +
                                           std::to_string(aegis::key_size(v)) + "-byte key"));
  if (!aegis::decrypt(v, cipher_->key.data(), nonce, ad.data(), ad.size(), ct.data(), ct.size(),
                      tag, kTag, out))
    return ombry::err(invalid_tag(mode_));
  return {};
}

VResult<BufferRef> EncryptionContext::encrypt_page(std::span<const std::uint8_t> page,
                                                   PageNumber page_no) const {
  log_page("encrypting", page_no);
  const std::size_t p = page_size_, n = nonce_size(mode_), r = reserved_bytes(mode_);
  if (page.size() != p)
    return ombry::err(
        VarloError::internal("Page data must be exactly " + std::to_string(p) + " bytes"));
  BufferRef out = Buffer::new_temporary(p);
  std::uint8_t* o = out->as_mut_ptr();
  std::uint8_t* nonce = o + p - n;
  if (RAND_bytes(nonce, static_cast<int>(n)) != 1)
    return ombry::err(VarloError::internal("no secure random bytes for a page nonce"));
  if (page_no == 1) {
    if (std::memcmp(page.data(), kSqliteMagic, sizeof kSqliteMagic) != 0)
      return ombry::err(VarloError::internal("Page 1 must start with SQLite header"));
    std::memset(o, 0, 16);
    std::memcpy(o, kHeaderPrefix, sizeof kHeaderPrefix);
    o[5] = kHeaderVersion;
    o[6] = cipher_id(mode_);
    std::memcpy(o + 16, page.data() + 16, kHeaderSize - 16);
    TRY(seal(nonce, std::span<const std::uint8_t>(o, kHeaderSize),
             page.subspan(kHeaderSize, p - r - kHeaderSize), o + kHeaderSize, o + p - r));
    return out;
  }
  std::uint8_t ad[4];
  for (int i = 0; i < 4; ++i) ad[i] = static_cast<std::uint8_t>(page_no >> (24 - 8 * i));
  TRY(seal(nonce, ad, page.first(p - r), o, o + p - r));
  return out;
}

VResult<BufferRef> EncryptionContext::decrypt_page(std::span<const std::uint8_t> page,
                                                   PageNumber page_no) const {
  log_page("decrypting", page_no);
  const std::size_t p = page_size_, n = nonce_size(mode_), r = reserved_bytes(mode_);
  if (page.size() != p)
    return ombry::err(VarloError::internal("Encrypted page data must be exactly " +
                                           std::to_string(p) + " bytes"));
  const std::uint8_t* nonce = page.data() + p - n;
  const std::uint8_t* tag = page.data() + p - r;
  BufferRef out = Buffer::new_temporary(p);
  std::uint8_t* o = out->as_mut_ptr();
  std::memset(o + p - r, 0, r);
  if (page_no == 1) {
    const std::uint8_t* h = page.data();
    if (std::memcmp(h, kHeaderPrefix, sizeof kHeaderPrefix) != 0)
      return ombry::err(VarloError::internal("Invalid Qorda header: prefix mismatch"));
    if (h[5] != kHeaderVersion)
      return ombry::err(VarloError::internal("Unsupported Qorda header version: expected 0, got " +
                                             std::to_string(h[5])));
    const CipherMode stored = mode_from_cipher_id(h[6]);
    if (stored == CipherMode::None)
      return ombry::err(VarloError::invalid_argument("Unknown cipher ID: " + std::to_string(h[6])));
    if (stored != mode_)
      return ombry::err(VarloError::internal(
          "Cipher mode mismatch: expected " + std::string(cipher_debug_name(mode_)) + " (ID " +
          std::to_string(cipher_id(mode_)) + "), got " + std::string(cipher_debug_name(stored)) +
          " (ID " + std::to_string(h[6]) + ")"));
    for (int i = 7; i < 16; ++i) {
      if (h[i] != 0)
        return ombry::err(VarloError::internal("Invalid Qorda header: unused bytes must be zero"));
    }
    TRY(open(nonce, page.first(kHeaderSize), page.subspan(kHeaderSize, p - r - kHeaderSize), tag,
             o + kHeaderSize));
    std::memcpy(o, kSqliteMagic, sizeof kSqliteMagic);
    std::memcpy(o + 16, h + 16, kHeaderSize - 16);
    return out;
  }
  std::uint8_t ad[4];
  for (int i = 0; i < 4; ++i) ad[i] = static_cast<std::uint8_t>(page_no >> (24 - 8 * i));
  TRY(open(nonce, ad, page.first(p - r), tag, o));
  return out;
}

VResult<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>
EncryptionContext::encrypt_raw_with_ad(std::span<const std::uint8_t> plain,
                                       std::span<const std::uint8_t> ad) const {
  std::vector<std::uint8_t> nonce(nonce_size(mode_));
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    return ombry::err(VarloError::internal("no secure random bytes for a nonce"));
  std::vector<std::uint8_t> sealed(plain.size() + kTag);
  TRY(seal(nonce.data(), ad, plain, sealed.data(), sealed.data() + plain.size()));
  return std::make_pair(std::move(sealed), std::move(nonce));
}

VResult<std::vector<std::uint8_t>> EncryptionContext::decrypt_raw_with_ad(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> ad) const {
  std::vector<std::uint8_t> out;
  out.reserve(sealed.size() > kTag ? sealed.size() - kTag : 0);
  TRY(decrypt_raw_with_ad_into(sealed, nonce, ad, out));
  return out;
}

VResult<void> EncryptionContext::decrypt_raw_with_ad_into(std::span<const std::uint8_t> sealed,
                                                          std::span<const std::uint8_t> nonce,
                                                          std::span<const std::uint8_t> ad,
                                                          std::vector<std::uint8_t>& out) const {
  out.clear();
  if (nonce.size() != nonce_size(mode_))
    return ombry::err(VarloError::internal("Invalid nonce size for " + algo(mode_) + ": expected " +
                                           std::to_string(nonce_size(mode_)) + ", got " +
                                           std::to_string(nonce.size())));
  if (sealed.size() < kTag) {
    if (is_gcm(mode_)) return ombry::err(invalid_tag(mode_));
    return ombry::err(VarloError::internal("Ciphertext too short for " + algo(mode_)));
  }
  const std::size_t len = sealed.size() - kTag;
  out.resize(len);
  auto r = open(nonce.data(), ad, sealed.first(len), sealed.data() + len, out.data());
  if (!r.ok()) {
    out.clear();
    return r;
  }
  return {};
}

}  // namespace qorda_core::io
