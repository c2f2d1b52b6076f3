// ATTACH and DETACH on a connection, and its catalog of attached databases.
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "common/ascii.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/derived_features.h"
#include "engine/core/connection/open_options.h"
#include "engine/core/io/memory.h"
#include "engine/core/io/unix.h"

namespace qorda_core {

namespace {

VarloError invalid(std::string text) { return VarloError::invalid_argument(std::move(text)); }

// The two-byte header form of a page size, as the mismatch text shows it.
std::string page_size_text(std::uint32_t bytes) {
  return "PageSize(" + std::to_string(bytes == 65536 ? 1u : bytes) + ")";
}

bool valid_page_size(std::uint32_t n) { return n >= 512 && n <= 65536 && std::has_single_bit(n); }

VarloError io_error(int e, std::string_view context) {
  return VarloError(CompletionError::io_from_errno(e, context));
}

}  // namespace

std::size_t Connection::DatabaseCatalog::insert(std::string alias, AttachedDatabase entry) {
  std::size_t index = 0;
  bool found = false;
  for (std::size_t w = 0; w < used_indices.size(); ++w) {
    if (used_indices[w] == ~std::uint64_t{0}) continue;
    const int bit = std::countr_one(used_indices[w]);
    used_indices[w] |= std::uint64_t{1} << bit;
    index = 64 * w + static_cast<std::size_t>(bit);
    found = true;
    break;
  }
  if (!found) {
    index = 64 * used_indices.size();
    used_indices.push_back(1);
  }
  name_to_index[std::move(alias)] = index;
  index_to_database[index] = std::move(entry);
  return index;
}

std::optional<std::size_t> Connection::DatabaseCatalog::remove(const std::string& alias) {
  auto it = name_to_index.find(alias);
  if (it == name_to_index.end()) return std::nullopt;
  const std::size_t index = it->second;
  name_to_index.erase(it);
  if (index / 64 < used_indices.size())
    used_indices[index / 64] &= ~(std::uint64_t{1} << (index % 64));
  index_to_database.erase(index);
  return index;
}

std::optional<Connection::AttachedDatabase> Connection::attached_at(std::size_t db) const {
  std::shared_lock lock(attached_lock_);
  auto it = attached_.index_to_database.find(db);
  if (it == attached_.index_to_database.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> Connection::attached_database_index(
    std::string_view lowered_name) const {
  std::shared_lock lock(attached_lock_);
  auto it = attached_.name_to_index.find(std::string(lowered_name));
  if (it == attached_.name_to_index.end()) return std::nullopt;
  if (!attached_.index_to_database.contains(it->second)) return std::nullopt;
  return it->second;
}

VResult<std::size_t> Connection::get_database_id_by_name(std::string_view name) const {
  const std::string lowered = ombry::ascii::lower(name);
  if (lowered == "main") return std::size_t{0};
  if (lowered == "temp") return std::size_t{1};
  if (auto i = attached_database_index(lowered)) return *i;
  return ombry::err(invalid("no such database: " + std::string(name)));
}

std::vector<std::size_t> Connection::attached_database_ids() const {
  std::shared_lock lock(attached_lock_);
  std::vector<std::size_t> out;
  for (const auto& [index, database] : attached_.index_to_database) out.push_back(index);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> Connection::database_name(std::size_t db) const {
  if (db == 0) return std::string("main");
  if (db == 1) return std::string("temp");
  std::shared_lock lock(attached_lock_);
  for (const auto& [name, index] : attached_.name_to_index) {
    if (index == db) return name;
  }
  return std::nullopt;
}

std::vector<Connection::DatabaseListEntry> Connection::list_all_databases() const {
  std::vector<DatabaseListEntry> out;
  out.push_back({0, "main", get_database_canonical_path(db_->path())});
  // The temporary database is listed once made, without a file name.
  if (has_temp_database()) out.push_back({1, "temp", ""});
  {
    std::shared_lock lock(attached_lock_);
    for (const auto& [name, index] : attached_.name_to_index) {
      auto it = attached_.index_to_database.find(index);
      std::string file;
      if (it != attached_.index_to_database.end())
        file = get_database_canonical_path(it->second.db->path());
      out.push_back({index, name, std::move(file)});
    }
  }
  std::sort(out.begin(), out.end(), [](const DatabaseListEntry& a, const DatabaseListEntry& b) {
    return a.index < b.index;
  });
  return out;
}

void Connection::end_attached_read_transactions() {
  for (const auto& [index, p] : other_pagers()) {
    // A database whose write transaction is still to commit keeps it.
    if (p->holds_write_lock()) continue;
    // Savepoint mirrors of the transaction end with it.
    (void)p->clear_savepoints();
    if (p->wal() && p->wal()->holds_read_lock()) p->end_read_tx();
  }
}

VResult<void> Connection::attach_database(std::string_view path, std::string_view alias_written) {
  if (closed_.load()) return ombry::err(VarloError::internal("Connection closed"));
  // Names fold ASCII case everywhere they are looked up, so they are kept
  // folded: an alias written in capitals is found again.
  const std::string alias = ombry::ascii::lower(alias_written);
  {
    std::shared_lock lock(attached_lock_);
    if (attached_.name_to_index.contains(alias))
      return ombry::err(invalid("database " + std::string(alias_written) + " is already in use"));
  }
  if (alias == "main" || alias == "temp")
    return ombry::err(
        invalid("reserved name " + std::string(alias_written) + " is already in use"));

  const OpenOptions opts = TRY(OpenOptions::parse(path));
  if (opts.modeof && opts.mode != OpenMode::ReadWriteCreate)
    return ombry::err(invalid("modeof is not applicable without mode=rwc"));
  if (opts.hexkey && !opts.cipher)
    return ombry::err(invalid("cipher is required when hexkey is provided"));
  if (opts.cipher && !opts.hexkey)
    return ombry::err(invalid("hexkey is required when cipher is provided"));

  io::IORef io = db_->io();
  if (opts.vfs) {
    if (*opts.vfs == "memory") {
      io = std::make_shared<io::MemoryIO>();
    } else if (*opts.vfs == "syscall") {
      io = std::make_shared<io::UnixIO>();
    } else {
      return ombry::err(invalid("no such VFS: " + *opts.vfs));
    }
  } else if (is_in_memory_path(db_->path()) && !is_in_memory_path(opts.path)) {
    // An in-memory main database has an in-memory back-end: a file needs
    // a real one.
    io = std::make_shared<io::UnixIO>();
  }

  DatabaseOpenFlags flags;
  flags.bits =
      opts.mode == OpenMode::ReadOnly ? DatabaseOpenFlags::READ_ONLY : DatabaseOpenFlags::CREATE;
  if (db_->open_flags().contains(DatabaseOpenFlags::READ_ONLY))
    flags.bits |= DatabaseOpenFlags::READ_ONLY;
  const DatabaseFeatures features = derived_database_features(db_->features());

  std::string open_path = is_in_memory_path(opts.path) ? std::string(":memory:") : opts.path;
  std::optional<EncryptionOpts> encryption;
  if (opts.cipher) encryption = EncryptionOpts{*opts.cipher, *opts.hexkey};
  auto db = TRY(Database::open_file(io, open_path, flags, features, std::move(encryption)));
  // Only a main database runs in multi-version mode here: an attached one
  // would be written past its store and its logical log.
  if (db->mv_store()) {
    return ombry::err(
        VarloError::invalid_argument("cannot attach a database in journal mode mvcc"));
  }

  if (opts.modeof) {
    struct stat st {};
    if (::stat(opts.modeof->c_str(), &st) != 0) return ombry::err(io_error(errno, "metadata"));
    if (::chmod(opts.path.c_str(), st.st_mode & 07777) != 0)
      return ombry::err(io_error(errno, "set_permissions"));
  }

  const bool fresh = db->init_page_ && !db->init_page_->empty();
  if (fresh && !is_in_memory_path(opts.path)) {
    if (db->shared_wal_ && db->shared_wal_->max_frame.load() > 0) {
      return ombry::err(invalid("cannot attach database '" + alias +
                                "': main database file is uninitialized but WAL state exists"));
    }
    if (db->open_flags().contains(DatabaseOpenFlags::READ_ONLY)) {
      return ombry::err(
          invalid("cannot attach database '" + alias +
                  "': fresh read-only databases cannot be initialized during attach"));
    }
  }
  auto new_pager = TRY(db->make_pager());
  if (!fresh) {
    const std::uint32_t main_size = db_->page_size();
    const std::uint32_t other_size = db->page_size();
    if (valid_page_size(main_size) && valid_page_size(other_size) && main_size != other_size) {
      return ombry::err(invalid("cannot attach database '" + alias +
                                "': page size mismatch (main=" + page_size_text(main_size) +
                                ", attached=" + page_size_text(other_size) + ")"));
    }
  }
  {
    std::unique_lock lock(attached_lock_);
    if (attached_.name_to_index.contains(alias))
      return ombry::err(invalid("database " + std::string(alias_written) + " is already in use"));
    attached_.insert(alias, AttachedDatabase{std::move(db), std::move(new_pager)});
  }
  bump_schema_generation();
  return {};
}

VResult<void> Connection::detach_database(std::string_view name) {
  if (closed_.load()) return ombry::err(VarloError::internal("Connection closed"));
  const std::string lowered = ombry::ascii::lower(name);
  if (lowered == "main" || lowered == "temp")
    return ombry::err(invalid("cannot detach database: " + std::string(name)));
  std::optional<AttachedDatabase> entry;
  if (auto index = attached_database_index(lowered)) entry = attached_at(*index);
  if (!entry) return ombry::err(invalid("no such database: " + std::string(name)));
  const auto& wal = entry->pager->wal();
  if (wal && (wal->holds_read_lock() || wal->holds_write_lock()))
    return ombry::err(invalid("database " + std::string(name) + " is locked"));
  std::optional<std::size_t> removed;
  {
    std::unique_lock lock(attached_lock_);
    removed = attached_.remove(lowered);
  }
  // An unpublished schema change of the detached database goes with it.
  if (removed) drop_pending_schemas({*removed});
  bump_schema_generation();
  return {};
}

}  // namespace qorda_core
