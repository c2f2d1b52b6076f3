#include "engine/core/connection/database.h"
#include "common/ascii.h"
#include "engine/core/connection/builtin_vtabs.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "engine/core/connection/analyze_stats.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/schema_load.h"
#include "engine/core/ext/extension.h"
#include "engine/core/index_method/index_methods.h"
#include "engine/core/io/memory.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// 1 MiB under TESTING=true (any case), otherwise 3 MiB.
std::size_t buffer_arena_size() {
  const char* v = std::getenv("TESTING");
  if (v != nullptr && ombry::ascii::lower(v) == "true") return 1048576;
  return 3145728;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Process-wide registry: one Database per file identity. An entry under
// construction is reserved; other opens of the file wait for it.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<Database>> open;
  std::map<std::pair<std::uint64_t, std::uint64_t>, bool> reserved;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

using RegistryKey = std::pair<std::uint64_t, std::uint64_t>;

// What an open of a file that is already open gets: that database, or a
// read-only view of it when this open asked for read-only and the open one
// is writable (read-only stays a property of the handle that asked).
std::shared_ptr<Database> registry_share(const std::shared_ptr<Database>& db,
                                         DatabaseOpenFlags flags) {
  if (flags.contains(DatabaseOpenFlags::READ_ONLY) &&
      !db->open_flags().contains(DatabaseOpenFlags::READ_ONLY)) {
    return db->read_only_view();
  }
  return db;
}

// registry_share for an open with these encryption options: a database
// that is encrypted is only handed to an open that gives its cipher and
// key, and an encrypted open never gets a database of plain pages.
VResult<std::shared_ptr<Database>> registry_share_keyed(const std::shared_ptr<Database>& db,
                                                        DatabaseOpenFlags flags,
                                                        const std::optional<EncryptionOpts>& enc) {
  const std::optional<io::EncryptionContext> held = db->encryption_context();
  if (!enc) {
    if (held || db->cipher_mode() != io::CipherMode::None)
      return ombry::err(
          VarloError::invalid_argument("Database is encrypted but no encryption options provided"));
    return registry_share(db, flags);
  }
  auto parsed = TRY(parse_encryption_opts(*enc));
  if (!held) return ombry::err(VarloError::internal("Invalid Qorda header: prefix mismatch"));
  const io::CipherMode mode = parsed.first;
  if (mode != held->mode())
    return ombry::err(VarloError::internal(
        "Cipher mode mismatch: expected " + std::string(io::cipher_debug_name(mode)) + " (ID " +
        std::to_string(io::cipher_id(mode)) + "), got " +
        std::string(io::cipher_debug_name(held->mode())) + " (ID " +
        std::to_string(io::cipher_id(held->mode())) + ")"));
  auto given = TRY(io::EncryptionContext::create(mode, parsed.second, held->page_size()));
  // A wrong key reads as it does on a first open: page 1 fails its tag.
  if (!held->same_key(given))
    return ombry::err(VarloError::completion(CompletionError::decryption(1)));
  return registry_share(db, flags);
}

// The live database registered under `key`, with the registry locked; a
// dead entry is dropped.
std::shared_ptr<Database> registry_live(Registry& reg, const RegistryKey& key) {
  auto it = reg.open.find(key);
  if (it == reg.open.end()) return nullptr;
  if (auto db = it->second.lock()) return db;
  reg.open.erase(it);
  return nullptr;
}

// Ends a reservation: the database is registered under the key when the
// open succeeded; either way opens waiting for the key are told.
void registry_finish(const RegistryKey& key, const std::shared_ptr<Database>& opened) {
  Registry& reg = registry();
  {
    std::unique_lock lock(reg.mu);
    reg.reserved.erase(key);
    if (opened) reg.open[key] = opened;
  }
  reg.cv.notify_all();
}

}  // namespace

DatabaseFeatures DatabaseFeatures::from_names(std::string_view list) {
  DatabaseFeatures f;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view piece = trim_blanks(list.substr(0, comma));
    if (piece == "views")
      f.views = true;
    else if (piece == "custom_types")
      f.custom_types = true;
    else if (piece == "encryption")
      f.encryption = true;
    else if (piece == "index_method")
      f.index_method = true;
    else if (piece == "autovacuum")
      f.autovacuum = true;
    else if (piece == "vacuum")
      f.vacuum = true;
    else if (piece == "attach")
      f.attach = true;
    else if (piece == "generated_columns")
      f.generated_columns = true;
    else if (piece == "multiprocess_wal")
      f.multiprocess_wal = true;
    else if (piece == "without_rowid")
      f.without_rowid = true;
    else if (piece == "mvcc_passive_checkpoint")
      f.mvcc_passive_checkpoint = true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return f;
}

bool is_in_memory_path(std::string_view path) {
  // Exactly these: a file whose name merely begins with ":memory:" is a file.
  return path.empty() || path == ":memory:" || path == "file::memory:" ||
         path.starts_with("file::memory:?");
}

std::string get_database_canonical_path(std::string_view path) {
  if (is_in_memory_path(path)) return std::string();
  if (path.find('\0') != std::string_view::npos) return std::string(path);
  std::error_code ec;
  auto canon = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::string(path);
  return canon.string();
}

Database::Database() = default;
Database::~Database() = default;

OpenDbAsyncState::~OpenDbAsyncState() {
  // An open given up between its steps leaves no reservation behind.
  if (registry_key) registry_finish(*registry_key, nullptr);
}

VResult<std::shared_ptr<Database>> Database::open_file(io::IORef io, std::string path,
                                                       DatabaseOpenFlags flags,
                                                       DatabaseFeatures features,
                                                       std::optional<EncryptionOpts> encryption) {
  if (is_in_memory_path(path)) {
    io::IORef mem = std::make_shared<io::MemoryIO>();
    auto file = TRY(mem->open_file(path.empty() ? ":memory:" : path, io::OpenFlags::Create, false));
    return open_bypass_registry(mem, std::move(path), std::make_shared<storage::DatabaseFile>(file),
                                flags, features, encryption);
  }
  io::OpenFlags oflags = io::OpenFlags::None;
  if (flags.contains(DatabaseOpenFlags::CREATE)) oflags = oflags | io::OpenFlags::Create;
  if (flags.contains(DatabaseOpenFlags::READ_ONLY)) oflags = oflags | io::OpenFlags::ReadOnly;
  auto file = TRY(io->open_file(path, oflags, false));
  auto id = TRY(io->file_id(path));
  const RegistryKey key = std::make_pair(id.dev, id.ino);
  OpenDbAsyncState state;
  {
    // A blocking open waits for another open of the file here rather than
    // spinning on the resumable open's yields.
    Registry& reg = registry();
    std::unique_lock lock(reg.mu);
    reg.cv.wait(lock, [&] { return !reg.reserved.contains(key); });
    if (auto db = registry_live(reg, key)) return registry_share_keyed(db, flags, encryption);
    reg.reserved[key] = true;
    state.registry_key = key;
  }
  auto storage = std::make_shared<storage::DatabaseFile>(file);
  io::IO& backend = *io;
  return io::block(backend, [&] {
    return open_with_flags_async(state, io, path, storage, flags, features, encryption);
  });
}

VResult<std::shared_ptr<Database>> Database::open_with_flags(
    io::IORef io, std::string path, std::shared_ptr<storage::DatabaseStorage> db_file,
    DatabaseOpenFlags flags, DatabaseFeatures features, std::optional<EncryptionOpts> encryption) {
  OpenDbAsyncState state;
  io::IO& backend = *io;
  return io::block(backend, [&] {
    return open_with_flags_async(state, io, path, db_file, flags, features, encryption);
  });
}

VResult<io::IOResult<std::shared_ptr<Database>>> Database::open_with_flags_async(
    OpenDbAsyncState& state, io::IORef io, std::string_view path,
    std::shared_ptr<storage::DatabaseStorage> db_file, DatabaseOpenFlags flags,
    DatabaseFeatures features, std::optional<EncryptionOpts> encryption) {
  using R = io::IOResult<std::shared_ptr<Database>>;
  if (state.phase == OpenDbAsyncPhase::Init && !state.registry_key && !is_in_memory_path(path)) {
    // Without an identity the file could be opened twice in this process,
    // each open with its own log state: refused.
    auto id = io->file_id(path);
    if (!id.ok()) return ombry::err(std::move(id).error());
    const RegistryKey key = std::make_pair(id.value().dev, id.value().ino);
    Registry& reg = registry();
    std::unique_lock lock(reg.mu);
    if (reg.reserved.contains(key)) {
      // Stands for no I/O: the caller calls again at once.
      io::Completion yield = io::Completion::new_yield();
      yield.complete(0);
      return R::IO(std::move(yield));
    }
    if (auto db = registry_live(reg, key))
      return R::Done(TRY(registry_share_keyed(db, flags, encryption)));
    reg.reserved[key] = true;
    state.registry_key = key;
  }
  auto r = open_bypass_registry_async(state, std::move(io), path, std::move(db_file), flags,
                                      features, encryption);
  if (r.ok() && r.value().is_io()) return r;
  if (state.registry_key) {
    const RegistryKey key = *state.registry_key;
    state.registry_key.reset();
    registry_finish(key, r.ok() ? r.value().value() : nullptr);
  }
  return r;
}

std::string_view open_phase_name(OpenDbAsyncPhase p) {
  switch (p) {
    case OpenDbAsyncPhase::Init:
      return "Init";
    case OpenDbAsyncPhase::ValidatingHeader:
      return "ValidatingHeader";
    case OpenDbAsyncPhase::ReadingHeader:
      return "ReadingHeader";
    case OpenDbAsyncPhase::LoadingSchema:
      return "LoadingSchema";
    case OpenDbAsyncPhase::BootstrapMvStore:
      return "BootstrapMvStore";
    case OpenDbAsyncPhase::Done:
      return "Done";
  }
  return "Done";
}

namespace {

// Starts a read of the first `len` bytes of the file into a fresh buffer;
// the byte count lands in `count` when the read completes.
VResult<io::Completion> start_prefix_read(storage::DatabaseStorage& file, std::size_t len,
                                          io::BufferRef& buf,
                                          std::shared_ptr<std::atomic<std::int64_t>>& count) {
  count = std::make_shared<std::atomic<std::int64_t>>(-1);
  buf = io::Buffer::new_temporary(len);
  auto counter = count;
  io::Completion c =
      io::Completion::new_read(buf, [counter](io::ReadResult r) -> std::optional<CompletionError> {
        if (r.ok()) counter->store(r.value().bytes);
        return std::nullopt;
      });
  return file.read_header(std::move(c));
}

// Whether the step's I/O is still running (then the caller waits for it)
// or failed (its error).
std::optional<VResult<io::IOResult<std::shared_ptr<Database>>>> waiting(const io::Completion& c) {
  if (c.is_null()) return std::nullopt;
  if (!c.finished())
    return VResult<io::IOResult<std::shared_ptr<Database>>>(
        io::IOResult<std::shared_ptr<Database>>::IO(c));
  if (!c.succeeded()) {
    auto e = c.get_error();
    return VResult<io::IOResult<std::shared_ptr<Database>>>(
        ombry::err(VarloError(e ? *e : CompletionError::aborted())));
  }
  return std::nullopt;
}

}  // namespace

VResult<io::IOResult<std::shared_ptr<Database>>> Database::open_bypass_registry_async(
    OpenDbAsyncState& state, io::IORef io, std::string_view path,
    std::shared_ptr<storage::DatabaseStorage> db_file, DatabaseOpenFlags flags,
    DatabaseFeatures features, const std::optional<EncryptionOpts>& encryption) {
  using Phase = OpenDbAsyncPhase;
  using Header = OpenDbAsyncState::Header;
  for (;;) {
    switch (state.phase) {
      case Phase::Init: {
        if (encryption) {
          if (!features.encryption)
            return ombry::err(VarloError::invalid_argument(
                "encryption is an opt in feature. enable it via passing "
                "`--experimental-encryption`"));
          auto parsed = TRY(parse_encryption_opts(*encryption));
          state.cipher = parsed.first;
          state.key = std::move(parsed.second);
        }
        std::shared_ptr<Database> db(new Database());
        db->path_ = std::string(path);
        db->wal_path_ = db->path_ + "-wal";
        db->io_ = io;
        db->db_file_ = std::move(db_file);
        db->schema_ = new_catalogue(features.generated_columns);
        db->open_flags_ = flags;
        db->features_ = features;
        db->page1_alloc_lock_ = std::make_shared<storage::AllocatePage1Lock>();
        db->buffer_pool_ = storage::BufferPool::begin_init(io, buffer_arena_size());
        if (auto r = db->register_global_builtin_extensions(); !r.ok()) {
          fatal("unable to register global extensions: " + r.error().to_string());
        }
        const std::uint64_t size = TRY(db->db_file_->size());
        if (size == 0) {
          std::uint8_t reserved = 0;
          if (state.key) {
            // A new file is encrypted from its first page on.
            db->install_encryption(
                TRY(io::EncryptionContext::create(state.cipher, *state.key, db->page_size_)));
            reserved = static_cast<std::uint8_t>(io::reserved_bytes(state.cipher));
          }
          db->init_page_ = std::make_shared<storage::InitPage1>(storage::default_page1(reserved));
          state.header = Header::OpenWal;
        } else {
          db->init_page_ = std::make_shared<storage::InitPage1>(nullptr);
          state.header = Header::ReadHeader;
        }
        state.building_db = std::move(db);
        state.phase = Phase::ValidatingHeader;
        break;
      }
      case Phase::ValidatingHeader: {
        Database& db = *state.building_db;
        if (auto w = waiting(state.pending)) return std::move(*w);
        state.pending = io::Completion();
        switch (state.header) {
          case Header::ReadHeader:
            if (!state.page) {
              state.pending = TRY(start_prefix_read(*db.db_file_, storage::DATABASE_HEADER_SIZE,
                                                    state.page, state.bytes_read));
              break;
            }
            if (state.bytes_read->load() <
                static_cast<std::int64_t>(storage::DATABASE_HEADER_SIZE)) {
              return ombry::err(VarloError(
                  CompletionError::short_read(1, storage::DATABASE_HEADER_SIZE,
                                              static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                  state.bytes_read->load(), 0)))));
            }
            state.header = Header::Validate;
            break;
          case Header::Validate: {
            const bool legacy = TRY(db.validate_header(state.page->as_slice().data(),
                                                       flags.contains(DatabaseOpenFlags::READ_ONLY),
                                                       state.key.has_value()));
            if (state.key) {
              db.install_encryption(
                  TRY(io::EncryptionContext::create(state.cipher, *state.key, db.page_size_)));
            }
            TRY(db.buffer_pool_->finalize_with_page_size(db.page_size_));
            state.page = nullptr;
            state.header = legacy ? Header::ReadPage1 : Header::OpenWal;
            break;
          }
          case Header::ReadPage1:
            if (!state.page) {
              state.pending =
                  TRY(start_prefix_read(*db.db_file_, db.page_size_, state.page, state.bytes_read));
              break;
            }
            if (state.bytes_read->load() < static_cast<std::int64_t>(db.page_size_)) {
              return ombry::err(VarloError(
                  CompletionError::short_read(1, db.page_size_,
                                              static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                  state.bytes_read->load(), 0)))));
            }
            {
              // WAL mode: write and read versions 2. Those bytes are
              // authenticated on an encrypted page 1: it is opened and
              // sealed again.
              storage::IOContext ctx;
              if (auto enc = db.encryption_context()) {
                auto plain = enc->decrypt_page(state.page->as_slice(), 1);
                if (!plain.ok()) return ombry::err(VarloError(CompletionError::decryption(1)));
                state.page = plain.value();
                ctx = storage::IOContext::encryption(*enc);
              }
              state.page->as_mut_slice()[18] = 2;
              state.page->as_mut_slice()[19] = 2;
              state.header = Header::WritePage1;
              state.pending = TRY(db.db_file_->write_page(
                  1, state.page, ctx, io::Completion::new_write([](io::CompletionResult) {})));
            }
            break;
          case Header::WritePage1:
            state.page = nullptr;
            state.header = Header::Sync;
            state.pending =
                TRY(db.db_file_->sync(io::Completion::new_sync([](io::CompletionResult) {})));
            break;
          case Header::Sync:
            state.header = Header::OpenWal;
            break;
          case Header::OpenWal: {
            io::OpenFlags wal_flags = flags.contains(DatabaseOpenFlags::READ_ONLY)
                                          ? io::OpenFlags::ReadOnly
                                          : io::OpenFlags::Create;
            db.shared_wal_ = TRY(storage::open_shared_if_exists(*io, db.wal_path_, wal_flags));
            state.conn = TRY(db.connect());
            state.phase = Phase::ReadingHeader;
            break;
          }
        }
        break;
      }
      case Phase::ReadingHeader:
        // The schema cookie is read with the schema table, through the WAL.
        state.phase = Phase::LoadingSchema;
        break;
      case Phase::LoadingSchema:
        TRY(load_schema(*state.conn));
        state.phase = Phase::BootstrapMvStore;
        break;
      case Phase::BootstrapMvStore: {
        // A file in multi-version mode gets its store, with the logical log
        // replayed, before any connection but the open's uses it.
        if (state.building_db->mvcc_at_open_) {
          state.building_db->set_mv_store(TRY(state.conn->bootstrap_mv_store()));
        }
        state.phase = Phase::Done;
        state.conn.reset();
        std::shared_ptr<Database> db = std::move(state.building_db);
        return io::IOResult<std::shared_ptr<Database>>::Done(std::move(db));
      }
      case Phase::Done:
        return ombry::err(
            VarloError::internal("open_with_flags_bypass_registry_async called after completion"));
    }
  }
}

VResult<std::shared_ptr<Database>> Database::open_bypass_registry(
    io::IORef io, std::string path, std::shared_ptr<storage::DatabaseStorage> db_file,
    DatabaseOpenFlags flags, DatabaseFeatures features,
    const std::optional<EncryptionOpts>& encryption) {
  OpenDbAsyncState state;
  io::IO& backend = *io;
  return io::block(backend, [&] {
    return open_bypass_registry_async(state, io, path, db_file, flags, features, encryption);
  });
}

// Checks page 1 in the order the open fixes.
VResult<bool> Database::validate_header(const std::uint8_t* h, bool read_only, bool keyed) {
  const std::uint32_t encoding = be32(h + 56);
  if (encoding != 0 && encoding != 1) {
    storage::TextEncoding te;
    te.set(encoding);
    return ombry::err(VarloError::unsupported_encoding(te.display()));
  }
  // An encrypted file begins with its encryption header instead of the
  // magic; the rest of the header is in clear and checked the same way.
  // The encryption header itself is checked when page 1 is opened.
  static constexpr std::uint8_t kEncrypted[5] = {'Q', 'o', 'r', 'd', 'a'};
  const bool encrypted = std::equal(h, h + 5, kEncrypted);
  if (keyed && !encrypted)
    return ombry::err(VarloError::internal("Invalid Qorda header: prefix mismatch"));
  if (!keyed && encrypted)
    return ombry::err(
        VarloError::invalid_argument("Database is encrypted but no encryption options provided"));
  static constexpr char kMagic[16] = "SQLite format 3";
  if (!keyed && !std::equal(h, h + 16, reinterpret_cast<const std::uint8_t*>(kMagic))) {
    return ombry::err(VarloError::not_a_db());
  }
  const std::uint8_t write_version = h[18];
  const std::uint8_t read_version = h[19];
  if (write_version != read_version) {
    return ombry::err(VarloError::corrupt("Read version `" + std::to_string(read_version) +
                                          "` is not equal to Write version `" +
                                          std::to_string(write_version) + " in database header`"));
  }
  if (read_version != 1 && read_version != 2 && read_version != 255) {
    return ombry::err(VarloError::corrupt("Invalid read_version: " + std::to_string(read_version)));
  }
  if (h[21] != 64) {
    return ombry::err(
        VarloError::corrupt("Invalid max_embed_frac: expected 64, got " + std::to_string(h[21])));
  }
  if (h[22] != 32) {
    return ombry::err(
        VarloError::corrupt("Invalid min_embed_frac: expected 32, got " + std::to_string(h[22])));
  }
  if (h[23] != 32) {
    return ombry::err(
        VarloError::corrupt("Invalid leaf_frac: expected 32, got " + std::to_string(h[23])));
  }
  const std::uint32_t schema_format = be32(h + 44);
  if (schema_format > 4) {
    return ombry::err(VarloError::corrupt("Invalid schema_format: expected 1-4, got " +
                                          std::to_string(schema_format)));
  }
  mvcc_at_open_ = read_version == 255;
  const std::uint32_t raw_size = (std::uint32_t{h[16]} << 8) | h[17];
  const std::uint32_t page_size = raw_size == 1 ? 65536 : raw_size;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return ombry::err(VarloError::corrupt("Invalid page size: " + std::to_string(raw_size)));
  }
  page_size_ = page_size;
  if (be32(h + 52) != 0 || be32(h + 64) != 0) {
    if (!features_.autovacuum) open_flags_.bits |= DatabaseOpenFlags::READ_ONLY;
  }
  header_auto_vacuum_ = be32(h + 52) == 0   ? storage::AutoVacuumMode::None
                        : be32(h + 64) == 0 ? storage::AutoVacuumMode::Full
                                            : storage::AutoVacuumMode::Incremental;
  return read_version == 1 && !read_only;
}

VResult<std::shared_ptr<storage::Pager>> Database::make_pager() {
  auto wal = storage::WalFile::create(io_, shared_wal_, shared_wal_->last_checksum,
                                      shared_wal_->max_frame.load(), buffer_pool_);
  storage::Pager::Options o;
  o.db_file = db_file_;
  o.wal = wal;
  o.io = io_;
  o.buffer_pool = buffer_pool_;
  o.allocate_page1_lock = page1_alloc_lock_;
  o.init_page_1 = init_page_;
  o.encryption_enabled = features_.encryption;
  auto pager = std::make_shared<storage::Pager>(std::move(o));
  pager->set_page_size_cache(page_size_);
  pager->set_auto_vacuum_mode(header_auto_vacuum_);
  if (auto enc = encryption_context()) TRY(pager->install_encryption_context(std::move(*enc)));
  return pager;
}

std::optional<io::EncryptionContext> Database::encryption_context() const {
  const Database& d = core();
  std::lock_guard g(d.encryption_mu_);
  return d.encryption_;
}

void Database::set_encryption_context(io::EncryptionContext ctx) {
  core().install_encryption(std::move(ctx));
}

void Database::install_encryption(io::EncryptionContext ctx) {
  std::lock_guard g(encryption_mu_);
  cipher_mode_.exchange(ctx.mode());
  encryption_ = std::move(ctx);
}

std::shared_ptr<const schema::Schema> Database::committed_schema() const {
  const Database& d = core();
  std::lock_guard g(d.schema_mu_);
  return d.schema_;
}

void Database::set_committed_schema(std::shared_ptr<const schema::Schema> s) {
  Database& d = core();
  std::lock_guard g(d.schema_mu_);
  d.schema_ = std::move(s);
}

void Database::update_schema_if_newer(std::shared_ptr<const schema::Schema> s) {
  if (!s) return;
  Database& d = core();
  std::lock_guard g(d.schema_mu_);
  if (!d.schema_ || d.schema_->schema_version < s->schema_version) d.schema_ = std::move(s);
}

std::shared_ptr<Database> Database::read_only_view() {
  std::shared_ptr<Database> v(new Database());
  v->primary_ = primary_ ? primary_ : shared_from_this();
  v->path_ = path_;
  v->wal_path_ = wal_path_;
  v->io_ = io_;
  v->db_file_ = db_file_;
  v->buffer_pool_ = buffer_pool_;
  v->page1_alloc_lock_ = page1_alloc_lock_;
  v->init_page_ = init_page_;
  v->shared_wal_ = shared_wal_;
  v->open_flags_ = DatabaseOpenFlags{open_flags_.bits | DatabaseOpenFlags::READ_ONLY};
  v->features_ = features_;
  v->page_size_ = page_size_;
  return v;
}

VResult<void> Database::register_global_builtin_extensions() {
  {
    std::unique_lock lock(builtin_syms_lock_);
    builtin_syms_ = functions::SymbolTable();
    index_method::register_builtin_index_methods(builtin_syms_);
  }
  // Registered before the database is shared: nothing reads the table yet,
  // and there is no connection whose statements would recompile.
  ext::RegistrationContext ctx;
  ctx.symbols = &builtin_syms_;
  const QordaExtensionApi api = ext::make_extension_api(&ctx);
  ext::register_builtin_extensions(api);
  auto vfs = ext::add_builtin_vfs_extensions(api);
  if (!vfs.ok()) return ombry::err(vfs.error());
  for (auto& [name, module] : vfs.value()) ext::add_vfs_module(name, module);
  return {};
}

VResult<std::shared_ptr<Connection>> Database::connect() {
  auto pager = TRY(make_pager());
  std::shared_ptr<Connection> conn(new Connection(shared_from_this(), std::move(pager)));
  core().connection_count_.fetch_add(1);
  with_builtin_syms([&](const functions::SymbolTable& builtins) {
    std::unique_lock lock(conn->syms_lock_);
    conn->syms_.extend(builtins);
  });
  {
    std::unique_lock lock(conn->schema_lock_);
    conn->schema_ = committed_schema();
  }
  refresh_analyze_stats(*conn);
  return conn;
}

}  // namespace qorda_core
