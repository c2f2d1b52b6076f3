// The connection's temporary database, the private schemas of the
// temporary and attached databases while a transaction changes them, and
// the commit and rollback of those databases' transactions.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/core/connection/builtin_vtabs.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/derived_features.h"
#include "engine/core/connection/schema_load.h"
#include "engine/core/io/memory.h"
#include "engine/core/io/unix.h"

namespace qorda_core {

namespace {

constexpr const char* kTempFileName = "zaredav-temp.db";

// Where the temporary directory is made: QORDA_TMPDIR, else SQLITE_TMPDIR
// (either one even when set to the empty text), else the system's.
std::string temp_base_directory() {
  for (const char* var : {"QORDA_TMPDIR", "SQLITE_TMPDIR"}) {
    if (const char* v = std::getenv(var)) return v;  // NOLINT(concurrency-mt-unsafe)
  }
  std::error_code ec;
  auto sys = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : sys.string();
}

// The pager-facing view of one temporary or attached database while its
// write transaction commits: the connection's durability settings, a write
// transaction that changed the schema exactly when a private schema waits.
// The log of such a database is checkpointed by its own connections, not
// on this commit.
void fill_commit_view(storage::ConnectionState& v, const storage::PagerConnection& conn) {
  v.sync.store(static_cast<std::uint8_t>(conn.sync_mode()));
  v.auto_checkpoint.store(0);
  v.retry_data_sync = conn.data_sync_retry();
  v.tx_state.store(storage::TransactionState::write(false).encode());
}

}  // namespace

Connection::TempDatabase::~TempDatabase() {
  pager.reset();
  db.reset();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

std::shared_ptr<Connection::TempDatabase> Connection::temp_database() const {
  std::shared_lock lock(temp_lock_);
  return temp_;
}

bool Connection::has_temp_database() const { return temp_database() != nullptr; }

std::string Connection::temp_directory() const {
  auto t = temp_database();
  return t ? t->dir : std::string();
}

VResult<std::string> Connection::create_tempdir() const {
  std::string pattern = temp_base_directory();
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += ".tmpXXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return ombry::err(VarloError(CompletionError::io_from_errno(errno, "tempdir")));
  }
  return pattern;
}

VResult<void> Connection::ensure_temp_database() {
  if (has_temp_database()) return {};
  const std::uint8_t store = temp_store_.load();
  if (store > 2) fatal("Invalid TempStore discriminant: " + std::to_string(store));
  const DatabaseFeatures features = derived_database_features(db_->features());
  DatabaseOpenFlags flags;
  flags.bits = DatabaseOpenFlags::CREATE;

  auto made = std::make_shared<TempDatabase>();
  if (store == 2) {
    made->db =
        TRY(Database::open_file(std::make_shared<io::MemoryIO>(), ":memory:", flags, features));
  } else {
    made->dir = TRY(create_tempdir());
    const std::string path = made->dir + "/" + kTempFileName;
    io::IORef io = db_->io();
    if (is_in_memory_path(db_->path())) io = std::make_shared<io::UnixIO>();
    // A failure from here on drops `made`, which removes the directory.
    made->db = TRY(Database::open_file(io, path, flags, features));
  }
  made->pager = TRY(made->db->make_pager());
  std::unique_lock lock(temp_lock_);
  if (!temp_) temp_ = std::move(made);
  return {};
}

void Connection::set_temp_store(std::uint8_t v) {
  if (temp_store_.load() == v) return;
  std::shared_ptr<TempDatabase> old;
  {
    std::unique_lock lock(temp_lock_);
    old = std::move(temp_);
    temp_.reset();
  }
  if (old) old->pager->rollback_attached();
  old.reset();
  drop_pending_schemas({1});
  temp_store_.store(v);
  bump_schema_generation();
}

std::shared_ptr<const schema::Schema> Connection::committed_non_main_schema(std::size_t db) const {
  if (db == 1) {
    if (auto t = temp_database()) return t->db->committed_schema();
    std::call_once(empty_temp_once_, [&] {
      empty_temp_catalogue_ = new_catalogue(db_->features().generated_columns);
    });
    return empty_temp_catalogue_;
  }
  if (auto a = attached_at(db)) return a->db->committed_schema();
  return nullptr;
}

bool Connection::drop_pending_schemas(const std::vector<std::size_t>& dbs) {
  bool dropped = false;
  std::unique_lock lock(pending_schemas_lock_);
  if (dbs.empty()) {
    dropped = !pending_schemas_.empty();
    pending_schemas_.clear();
  } else {
    for (std::size_t d : dbs) dropped = pending_schemas_.erase(d) > 0 || dropped;
  }
  if (dropped) bump_schema_generation();
  return dropped;
}

std::vector<std::pair<std::size_t, std::shared_ptr<storage::Pager>>> Connection::other_pagers()
    const {
  std::vector<std::pair<std::size_t, std::shared_ptr<storage::Pager>>> out;
  if (auto t = temp_database()) out.emplace_back(1, t->pager);
  std::shared_lock lock(attached_lock_);
  for (const auto& [index, entry] : attached_.index_to_database)
    out.emplace_back(index, entry.pager);
  return out;
}

VResult<io::IOResult<void>> Connection::commit_attached_write_transactions() {
  for (const auto& [index, p] : other_pagers()) {
    if (!p->holds_write_lock()) continue;
    storage::ConnectionState view;
    fill_commit_view(view, *this);
    auto r = TRY(p->commit_tx(view, false));
    if (r.is_io()) return r;
    std::shared_ptr<schema::Schema> changed;
    {
      std::unique_lock lock(pending_schemas_lock_);
      if (auto it = pending_schemas_.find(index); it != pending_schemas_.end()) {
        changed = std::move(it->second);
        pending_schemas_.erase(it);
      }
    }
    if (!changed) continue;
    // From now on every connection on that file starts from it.
    if (index == 1) {
      if (auto t = temp_database()) t->db->set_committed_schema(changed);
    } else if (auto a = attached_at(index)) {
      a->db->set_committed_schema(changed);
    }
    bump_schema_generation();
  }
  return io::IOResult<void>();
}

void Connection::rollback_attached_transactions() {
  auto pagers = other_pagers();
  drop_pending_schemas({});
  for (const auto& [index, p] : pagers) {
    p->rollback_attached();
    // A database that was only read keeps its savepoint mirrors otherwise.
    (void)p->clear_savepoints();
  }
}

}  // namespace qorda_core
