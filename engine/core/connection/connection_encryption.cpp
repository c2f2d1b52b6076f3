// A connection's page key, cipher and initial page size.
#include <string.h>  // explicit_bzero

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
    layout.reserved = static_cast<std::uint8_t>(io::reserved_bytes(cipher));
  return layout;
}

std::optional<io::CipherMode> cipher_from_name(std::string_view name) {
  auto m = io::cipher_mode_from_name(name);
  if (!m.ok()) return std::nullopt;
  return m.value();
}

VResult<std::pair<io::CipherMode, io::EncryptionKey>> parse_encryption_opts(
    const EncryptionOpts& opts) {
  const io::CipherMode mode = TRY(io::cipher_mode_from_name(opts.cipher));
  io::EncryptionKey key = TRY(io::EncryptionKey::from_hex_string(opts.hexkey));
  return std::make_pair(mode, std::move(key));
}

io::CipherMode Connection::page_cipher() const {
  const storage::IOContext ctx = pager()->io_context();
  if (const io::EncryptionContext* enc = ctx.encryption_context()) return enc->mode();
  return encryption_cipher();
}

bool Connection::has_encryption_key() const {
  if (pager()->io_context().encryption_context()) return true;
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
  // the first write would leave a file no one can read. The same holds for
  // another connection's pager, which would go on writing plain pages.
  const bool has_pages = db_->init_page_ == nullptr || db_->init_page_->empty();
  std::unique_lock lock(encryption_lock_);
  std::vector<std::uint8_t> key = std::move(encryption_key_);
  encryption_key_.clear();
  if (has_pages) {
    wipe(key);
    return ombry::err(VarloError::invalid_argument(
        "a page key is only accepted for a new database or one opened with it"));
  }
  if (db_->connection_count() > 1) {
    wipe(key);
    return ombry::err(VarloError::invalid_argument(
        "a page key is only accepted while this is the database's only connection"));
  }
  auto installed = pager()->set_encryption_context(encryption_cipher(), key);
  wipe(key);
  TRY(installed);
  // Connections made from now on seal their pages the same way.
  const storage::IOContext ctx = pager()->io_context();
  if (const io::EncryptionContext* enc = ctx.encryption_context())
    db_->set_encryption_context(*enc);
  return {};
}

VResult<void> Connection::reset_page_size(std::uint32_t size) {
  if (db_->init_page_ == nullptr || db_->init_page_->empty()) return {};
  auto ps = storage::PageSize::from_bytes(size);
  if (!ps) return {};
  page_size_setting_.store(static_cast<std::uint16_t>(size == 65536 ? 1 : size));
  TRY(pager()->set_initial_page_size(*ps));
  const storage::IOContext ctx = pager()->io_context();
  if (const io::EncryptionContext* enc = ctx.encryption_context())
    db_->set_encryption_context(*enc);
  bump_schema_generation();
  return {};
}

}  // namespace qorda_core
