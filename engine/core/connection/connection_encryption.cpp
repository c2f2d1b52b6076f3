// A connection's page key, cipher and initial page size.
#include <string.h>  // explicit_bzero

#include "common/ascii.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/storage/sqlite3_ondisk.h"

namespace qorda_core {

namespace {

void wipe(std::vector<std::uint8_t>& key) {
  if (!key.empty()) explicit_bzero(key.data(), key.size());
  key.clear();
}

}  // namespace

InitialPageLayout initial_page_layout(io::CipherMode cipher) {
  InitialPageLayout layout;
  if (cipher != io::CipherMode::None)
    layout.reserved = static_cast<std::uint8_t>(io::cipher_reserved_len(cipher));
  return layout;
}

std::optional<io::CipherMode> cipher_from_name(std::string_view name) {
  using M = io::CipherMode;
  static constexpr std::pair<std::string_view, M> kNames[] = {
      {"aes128gcm", M::Aes128Gcm},   {"aes256gcm", M::Aes256Gcm},   {"aegis256", M::Aegis256},
      {"aegis128l", M::Aegis128L},   {"aegis128x2", M::Aegis128X2}, {"aegis128x4", M::Aegis128X4},
      {"aegis256x2", M::Aegis256X2}, {"aegis256x4", M::Aegis256X4},
  };
  const std::string lowered = ombry::ascii::lower(name);
  for (const auto& [n, m] : kNames) {
    if (n == lowered) return m;
  }
  return std::nullopt;
}

bool Connection::has_encryption_key() const {
  std::shared_lock lock(encryption_lock_);
  return !encryption_key_.empty();
}

VResult<void> Connection::ensure_can_change_encryption_settings() const {
  if (pager()->io_context().encryption_context())
    return ombry::err(VarloError::invalid_argument(
        "cannot reset encryption attributes if already set in the session"));
  return {};
}

VResult<void> Connection::set_encryption_key(std::vector<std::uint8_t> key) {
  auto allowed = ensure_can_change_encryption_settings();
  if (!allowed.ok()) {
    wipe(key);
    return allowed;
  }
  {
    std::unique_lock lock(encryption_lock_);
    wipe(encryption_key_);
    encryption_key_ = std::move(key);
  }
  bump_schema_generation();
  return set_encryption_context();
}

VResult<void> Connection::set_encryption_cipher(io::CipherMode cipher) {
  TRY(ensure_can_change_encryption_settings());
  encryption_cipher_.store(static_cast<std::uint8_t>(cipher));
  bump_schema_generation();
  return set_encryption_context();
}

VResult<void> Connection::set_encryption_context() {
  {
    std::shared_lock lock(encryption_lock_);
    if (encryption_key_.empty() || encryption_cipher() == io::CipherMode::None) return {};
  }
  // Both are here. A file with pages that was not opened with this key
  // holds plain pages: decrypting them would only report corruption, and
  // the first write would leave a file no one can read.
  const bool has_pages = db_->init_page_ == nullptr || db_->init_page_->empty();
  std::unique_lock lock(encryption_lock_);
  wipe(encryption_key_);
  if (has_pages) {
    return ombry::err(VarloError::invalid_argument(
        "a page key is only accepted for a new database or one opened with it"));
  }
  return ombry::err(VarloError::invalid_argument("encryption is not supported yet"));
}

VResult<void> Connection::reset_page_size(std::uint32_t size) {
  if (db_->init_page_ == nullptr || db_->init_page_->empty()) return {};
  auto ps = storage::PageSize::from_bytes(size);
  if (!ps) return {};
  page_size_setting_.store(static_cast<std::uint16_t>(size == 65536 ? 1 : size));
  TRY(pager()->set_initial_page_size(*ps));
  bump_schema_generation();
  return {};
}

}  // namespace qorda_core
