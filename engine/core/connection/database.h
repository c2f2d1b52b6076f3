// The engine's open database: one value per database file and process, held
// through a shared handle by every Connection made on it. It owns what the
// connections of one file share: the storage and I/O back-end, the shared
// WAL state, the committed schema, the buffer pool, the page-1 allocation
// lock and the flags and features of the open.
//
// Opening: `open_with_flags` blocks until the file is open; it drives the
// resumable open (`open_with_flags_async`, a state the caller keeps and
// passes to every call) to Done. An open validates page 1 (UTF-16 files are
// refused with UnsupportedEncoding), builds the pager and its WAL, makes the
// first connection and loads the schema from sqlite_schema. Nothing of a
// failed open survives. In-memory paths (empty, ":memory:",
// "file::memory:" with or without a query) never meet the process-wide registry; a file path
// opened twice in one process gives the same Database.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/error/error.h"
#include "engine/core/functions/symbol_table.h"
#include "engine/core/io/encryption.h"
#include "engine/core/io/io.h"
#include "engine/core/schema/schema.h"
#include "engine/core/storage/buffer_pool.h"
#include "engine/core/storage/database.h"
#include "engine/core/storage/pager.h"
#include "engine/core/storage/wal_file.h"

namespace qorda_core::mvcc {
class MvStore;
}  // namespace qorda_core::mvcc

namespace qorda_core {

class Connection;

// A set of open flags in a 32-bit word.
struct DatabaseOpenFlags {
  static constexpr std::uint32_t CREATE = 1;            // create the file if missing
  static constexpr std::uint32_t READ_ONLY = 2;         // open for reading only
  static constexpr std::uint32_t MULTIPROCESS_WAL = 4;  // WAL shared across processes

  std::uint32_t bits = CREATE;

  bool contains(std::uint32_t f) const { return (bits & f) == f; }
  bool operator==(const DatabaseOpenFlags&) const = default;
};

// The feature switches of an open; all off by default.
struct DatabaseFeatures {
  bool views = false;
  bool custom_types = false;
  bool encryption = false;
  bool index_method = false;
  bool autovacuum = false;
  bool vacuum = false;
  bool attach = false;
  bool generated_columns = false;
  bool multiprocess_wal = false;
  bool without_rowid = false;
  bool mvcc_passive_checkpoint = false;
  bool translate_option = false;
  bool load_extension = false;

  // From a comma-separated list of feature names, blanks trimmed; names
  // that are not features are ignored.
  static DatabaseFeatures from_names(std::string_view list);
  bool operator==(const DatabaseFeatures&) const = default;
};

// Cipher name and page key in hexadecimal (16 or 32 bytes decoded).
struct EncryptionOpts {
  std::string cipher;
  std::string hexkey;
};

// A path is in-memory when it is empty, is ":memory:", or is
// "file::memory:" alone or followed by a query ("?...").
bool is_in_memory_path(std::string_view path);

// The canonical form of a database path (absolute, links resolved); the
// empty text for an in-memory path; the path unchanged when it cannot be
// resolved.
std::string get_database_canonical_path(std::string_view path);

// What a new, empty file gets from its cipher: 4096-byte pages and, with a
// cipher, its nonce and tag as reserved bytes per page; without one the
// reserved bytes are left to the pager.
struct InitialPageLayout {
  std::uint32_t page_size = 4096;
  std::optional<std::uint8_t> reserved;
};
InitialPageLayout initial_page_layout(io::CipherMode cipher);
// The cipher of a name as PRAGMA cipher and the "cipher" URI key give it
// ("aes128gcm", "aegis-256", ... in any ASCII case); none for other names.
std::optional<io::CipherMode> cipher_from_name(std::string_view name);
// The cipher and key of open options: the name and key errors of the
// cipher layer, unchanged.
VResult<std::pair<io::CipherMode, io::EncryptionKey>> parse_encryption_opts(
    const EncryptionOpts& opts);

class Database;

// The phases of a resumable open, in their order.
enum class OpenDbAsyncPhase : std::uint8_t {
  Init,
  ValidatingHeader,
  ReadingHeader,
  LoadingSchema,
  BootstrapMvStore,
  Done,
};
std::string_view open_phase_name(OpenDbAsyncPhase p);  // "Init", "ValidatingHeader", ...

// The progress of one resumable open, kept by the caller between calls: a
// new state starts in Init; the caller passes the same state and arguments
// to every call until Done or a failure, then drops it.
struct OpenDbAsyncState {
  // The steps of ValidatingHeader: read the header, check it, and for a
  // legacy (rollback-journal) file opened for writing read the whole page
  // 1, write it back in WAL mode and sync it; then attach the WAL.
  enum class Header : std::uint8_t { ReadHeader, Validate, ReadPage1, WritePage1, Sync, OpenWal };

  OpenDbAsyncPhase phase = OpenDbAsyncPhase::Init;
  Header header = Header::ReadHeader;
  std::shared_ptr<Database> building_db;
  io::BufferRef page;  // the header, then page 1
  std::shared_ptr<std::atomic<std::int64_t>> bytes_read;
  io::Completion pending;            // the I/O the current step waits for
  std::shared_ptr<Connection> conn;  // the first connection, loads the schema
  // The file identity this open has reserved in the process-wide registry,
  // from the reservation until the open is done or fails. A state dropped
  // while it still holds one gives the reservation up.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> registry_key;
  // The open's page cipher and key, parsed in Init; the context is made
  // once the page size is known.
  io::CipherMode cipher = io::CipherMode::None;
  std::optional<io::EncryptionKey> key;

  OpenDbAsyncState() = default;
  OpenDbAsyncState(const OpenDbAsyncState&) = delete;
  OpenDbAsyncState& operator=(const OpenDbAsyncState&) = delete;
  ~OpenDbAsyncState();
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  // One step of an open: Done with the database, IO to wait for (then call
  // again with the same state), or a failure. Reading and rewriting page 1
  // return their I/O; attaching the WAL and loading the schema still wait
  // inside the step. A file path goes through the process-wide registry as
  // the blocking opens do: a file already open gives its Database at once
  // (a read-only view of it for a read-only open of a writable one); while
  // another open of the file is under way the answer is IO with a yield,
  // and the next call looks again. A file whose identity cannot be read is
  // refused rather than opened outside the registry.
  //
  // With `encryption` every page is sealed with that cipher and key (the
  // feature "encryption" must be on): a new file is created encrypted, an
  // existing one must carry the cipher's encryption header, and a wrong key
  // fails as page 1 failing authentication. A file that is encrypted can
  // only be opened with options, and a file already open in the process
  // is only shared with an open that gives its cipher and key.
  static VResult<io::IOResult<std::shared_ptr<Database>>> open_with_flags_async(
      OpenDbAsyncState& state, io::IORef io, std::string_view path,
      std::shared_ptr<storage::DatabaseStorage> db_file, DatabaseOpenFlags flags,
      DatabaseFeatures features, std::optional<EncryptionOpts> encryption = std::nullopt);

  // Blocking open of `path` over `db_file` (already open on the file).
  static VResult<std::shared_ptr<Database>> open_with_flags(
      io::IORef io, std::string path, std::shared_ptr<storage::DatabaseStorage> db_file,
      DatabaseOpenFlags flags, DatabaseFeatures features,
      std::optional<EncryptionOpts> encryption = std::nullopt);

  // Blocking open by path: opens the file through the I/O back-end (created
  // when CREATE is set) and goes through the registry.
  static VResult<std::shared_ptr<Database>> open_file(
      io::IORef io, std::string path, DatabaseOpenFlags flags = {}, DatabaseFeatures features = {},
      std::optional<EncryptionOpts> encryption = std::nullopt);

  // A new connection on this database.
  VResult<std::shared_ptr<Connection>> connect();

  const std::string& path() const { return path_; }
  const std::string& wal_path() const { return wal_path_; }
  DatabaseOpenFlags open_flags() const { return open_flags_; }
  const DatabaseFeatures& features() const { return features_; }
  const io::IORef& io() const { return io_; }
  const std::shared_ptr<storage::DatabaseStorage>& db_file() const { return db_file_; }
  const std::shared_ptr<storage::BufferPool>& buffer_pool() const { return buffer_pool_; }
  std::uint64_t connection_count() const { return core().connection_count_.load(); }

  // A handle on this same open file whose connections may only read: what
  // a read-only open of a file that is already open read-write gets. It
  // shares the storage, the log, the schema and the connection count.
  std::shared_ptr<Database> read_only_view();

  // The file has a write-ahead log (every writable file does).
  bool has_wal() const { return shared_wal_ && shared_wal_->enabled; }

  // The page size of the file (from page 1, or the default for a new file).
  std::uint32_t page_size() const { return page_size_; }

  // The page cipher the file is opened with (None: plain pages) and its
  // context, which every new connection's pager gets.
  io::CipherMode cipher_mode() const { return core().cipher_mode_.get(); }
  std::optional<io::EncryptionContext> encryption_context() const;
  // Puts a context in place for the connections made from now on (a new,
  // empty file keyed by PRAGMA cipher and hexkey).
  void set_encryption_context(io::EncryptionContext ctx);

  // The committed schema every connection starts from.
  std::shared_ptr<const schema::Schema> committed_schema() const;
  void set_committed_schema(std::shared_ptr<const schema::Schema> s);
  // Installs `s` as the committed schema only when it was built from a
  // newer cookie than the one there (unsigned comparison); a rebuild that
  // lost the race to a newer publication changes nothing.
  void update_schema_if_newer(std::shared_ptr<const schema::Schema> s);

  // The multi-version store of a database in that mode; null outside it.
  std::shared_ptr<mvcc::MvStore> mv_store() const;
  void set_mv_store(std::shared_ptr<mvcc::MvStore> store);

  // A new pager over this database's file and shared WAL, as each
  // connection gets its own.
  VResult<std::shared_ptr<storage::Pager>> make_pager();

  // The built-in extension set (functions, aggregates, modules, index
  // methods) that every new connection copies into its own symbol table.
  // Filled once while the database is opened, before any connection.
  VResult<void> register_global_builtin_extensions();
  // `f` applied to the built-in table under its shared lock.
  template <typename F>
  auto with_builtin_syms(F&& f) const {
    const Database& c = core();
    std::shared_lock lock(c.builtin_syms_lock_);
    return f(c.builtin_syms_);
  }

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

 private:
  friend class Connection;
  struct OpenState;
  Database();
  static VResult<io::IOResult<std::shared_ptr<Database>>> open_bypass_registry_async(
      OpenDbAsyncState& state, io::IORef io, std::string_view path,
      std::shared_ptr<storage::DatabaseStorage> db_file, DatabaseOpenFlags flags,
      DatabaseFeatures features, const std::optional<EncryptionOpts>& encryption);
  static VResult<std::shared_ptr<Database>> open_bypass_registry(
      io::IORef io, std::string path, std::shared_ptr<storage::DatabaseStorage> db_file,
      DatabaseOpenFlags flags, DatabaseFeatures features,
      const std::optional<EncryptionOpts>& encryption = std::nullopt);
  void install_encryption(io::EncryptionContext ctx);
  // The header checks in the open's order; true when the file is a legacy
  // one that is to be switched to WAL mode. `keyed`: the open has a page
  // cipher, so the file must begin with an encryption header.
  VResult<bool> validate_header(const std::uint8_t* h, bool read_only, bool keyed);
  // The connection count before this connection went.
  std::uint64_t on_connection_closed() { return core().connection_count_.fetch_sub(1); }
  // The shared open itself: this one, or the one a view was made of.
  Database& core() { return primary_ ? *primary_ : *this; }
  const Database& core() const { return primary_ ? *primary_ : *this; }

  std::string path_;
  std::string wal_path_;
  io::IORef io_;
  std::shared_ptr<storage::DatabaseStorage> db_file_;
  std::shared_ptr<storage::BufferPool> buffer_pool_;
  std::shared_ptr<storage::AllocatePage1Lock> page1_alloc_lock_;
  std::shared_ptr<storage::InitPage1> init_page_;
  storage::WalFileSharedRef shared_wal_;
  std::atomic<std::uint64_t> connection_count_{0};
  mutable std::mutex schema_mu_;
  std::shared_ptr<const schema::Schema> schema_;
  mutable std::shared_mutex builtin_syms_lock_;
  functions::SymbolTable builtin_syms_;
  DatabaseOpenFlags open_flags_;
  DatabaseFeatures features_;
  std::uint32_t page_size_ = 4096;
  // The auto-vacuum mode the file's header held at open.
  storage::AutoVacuumMode header_auto_vacuum_ = storage::AutoVacuumMode::None;
  io::AtomicCipherMode cipher_mode_;
  mutable std::mutex encryption_mu_;
  std::optional<io::EncryptionContext> encryption_;
  mutable std::mutex mv_store_mu_;
  std::shared_ptr<mvcc::MvStore> mv_store_;
  // Set while mv_store_ is: the default path asks this flag alone.
  std::atomic<bool> has_mv_store_{false};
  // Page 1 named the multi-version mode at the open.
  bool mvcc_at_open_ = false;
  // Set on a read-only view: the open whose schema and count it shares.
  std::shared_ptr<Database> primary_;
};

}  // namespace qorda_core
