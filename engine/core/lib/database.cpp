#include "engine/core/lib/database.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "engine/core/io/memory.h"
#include "engine/core/lib/connection.h"
#include "engine/core/lib/schema_load.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// 1 MiB under TESTING=true (any case), otherwise 3 MiB.
std::size_t buffer_arena_size() {
  const char* v = std::getenv("TESTING");
  if (v != nullptr && lower_ascii(v) == "true") return 1048576;
  return 3145728;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Reads `len` bytes at the start of the file (page 1 or its first part);
// the number of bytes actually read comes back with the buffer.
VResult<std::pair<io::BufferRef, std::size_t>> read_prefix(io::IO& io,
                                                           storage::DatabaseStorage& file,
                                                           std::size_t len) {
  auto count = std::make_shared<std::atomic<std::int64_t>>(-1);
  io::BufferRef buf = io::Buffer::new_temporary(len);
  io::Completion c =
      io::Completion::new_read(buf, [count](io::ReadResult r) -> std::optional<CompletionError> {
        if (r.ok()) count->store(r.value().bytes);
        return std::nullopt;
      });
  io::Completion issued = TRY(file.read_header(std::move(c)));
  TRY(io.wait_for_completion(std::move(issued)));
  const std::int64_t n = count->load();
  if (n < static_cast<std::int64_t>(std::min<std::size_t>(len, storage::DATABASE_HEADER_SIZE))) {
    return ombry::err(VarloError(
        CompletionError::short_read(1, storage::DATABASE_HEADER_SIZE,
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)))));
  }
  return std::make_pair(buf, static_cast<std::size_t>(n));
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
  return path.empty() || path.starts_with(":memory:") ||
         (path.size() > 12 && path.starts_with("file::memory:"));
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

VResult<std::shared_ptr<Database>> Database::open_file(io::IORef io, std::string path,
                                                       DatabaseOpenFlags flags,
                                                       DatabaseFeatures features) {
  if (is_in_memory_path(path)) {
    io::IORef mem = std::make_shared<io::MemoryIO>();
    auto file = TRY(mem->open_file(path.empty() ? ":memory:" : path, io::OpenFlags::Create, false));
    return open_bypass_registry(mem, std::move(path), std::make_shared<storage::DatabaseFile>(file),
                                flags, features);
  }
  io::OpenFlags oflags = io::OpenFlags::None;
  if (flags.contains(DatabaseOpenFlags::CREATE)) oflags = oflags | io::OpenFlags::Create;
  if (flags.contains(DatabaseOpenFlags::READ_ONLY)) oflags = oflags | io::OpenFlags::ReadOnly;
  auto file = TRY(io->open_file(path, oflags, false));
  auto id = TRY(io->file_id(path));
  const auto key = std::make_pair(id.dev, id.ino);
  Registry& reg = registry();
  {
    std::unique_lock lock(reg.mu);
    reg.cv.wait(lock, [&] { return !reg.reserved.contains(key); });
    if (auto it = reg.open.find(key); it != reg.open.end()) {
      if (auto db = it->second.lock()) return db;
      reg.open.erase(it);
    }
    reg.reserved[key] = true;
  }
  auto opened = open_bypass_registry(
      io, std::move(path), std::make_shared<storage::DatabaseFile>(file), flags, features);
  {
    std::unique_lock lock(reg.mu);
    reg.reserved.erase(key);
    if (opened.ok()) reg.open[key] = opened.value();
  }
  reg.cv.notify_all();
  return opened;
}

VResult<std::shared_ptr<Database>> Database::open_with_flags(
    io::IORef io, std::string path, std::shared_ptr<storage::DatabaseStorage> db_file,
    DatabaseOpenFlags flags, DatabaseFeatures features, std::optional<EncryptionOpts> encryption) {
  if (encryption) {
    return ombry::err(VarloError::invalid_argument("encryption is not supported yet"));
  }
  return open_bypass_registry(std::move(io), std::move(path), std::move(db_file), flags, features);
}

VResult<std::shared_ptr<Database>> Database::open_bypass_registry(
    io::IORef io, std::string path, std::shared_ptr<storage::DatabaseStorage> db_file,
    DatabaseOpenFlags flags, DatabaseFeatures features) {
  std::shared_ptr<Database> db(new Database());
  db->path_ = path;
  db->wal_path_ = path + "-wal";
  db->io_ = io;
  db->db_file_ = std::move(db_file);
  db->schema_ = schema::Schema::with_options(features.generated_columns);
  db->open_flags_ = flags;
  db->features_ = features;
  db->page1_alloc_lock_ = std::make_shared<storage::AllocatePage1Lock>();
  db->buffer_pool_ = storage::BufferPool::begin_init(io, buffer_arena_size());
  const std::uint64_t size = TRY(db->db_file_->size());
  if (size == 0) {
    db->init_page_ = std::make_shared<storage::InitPage1>(storage::default_page1());
  } else {
    db->init_page_ = std::make_shared<storage::InitPage1>(nullptr);
    TRY(db->validate_header(flags.contains(DatabaseOpenFlags::READ_ONLY)));
    TRY(db->buffer_pool_->finalize_with_page_size(db->page_size_));
  }
  io::OpenFlags wal_flags = flags.contains(DatabaseOpenFlags::READ_ONLY) ? io::OpenFlags::ReadOnly
                                                                         : io::OpenFlags::Create;
  db->shared_wal_ = TRY(storage::open_shared_if_exists(*io, db->wal_path_, wal_flags));
  auto conn = TRY(db->connect());
  TRY(load_schema(*conn));
  return db;
}

// Checks page 1 in the order the open fixes; a legacy (rollback journal)
// file opened for writing is switched to WAL mode in its header.
VResult<void> Database::validate_header(bool read_only) {
  auto [prefix, got] = TRY(read_prefix(*io_, *db_file_, storage::DATABASE_HEADER_SIZE));
  (void)got;
  const std::uint8_t* h = prefix->as_slice().data();
  const std::uint32_t encoding = be32(h + 56);
  if (encoding != 0 && encoding != 1) {
    storage::TextEncoding te;
    te.set(encoding);
    return ombry::err(VarloError::unsupported_encoding(te.display()));
  }
  static constexpr char kMagic[16] = "SQLite format 3";
  if (!std::equal(h, h + 16, reinterpret_cast<const std::uint8_t*>(kMagic))) {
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
  if (read_version == 255) {
    return ombry::err(
        VarloError::invalid_argument("multi-version databases are not supported yet"));
  }
  const std::uint32_t raw_size = (std::uint32_t{h[16]} << 8) | h[17];
  const std::uint32_t page_size = raw_size == 1 ? 65536 : raw_size;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return ombry::err(VarloError::corrupt("Invalid page size: " + std::to_string(raw_size)));
  }
  page_size_ = page_size;
  if (be32(h + 52) != 0 || be32(h + 64) != 0) {
    if (!features_.autovacuum) open_flags_.bits |= DatabaseOpenFlags::READ_ONLY;
  }
  if (read_version == 1 && !read_only) {
    // The whole page 1 is rewritten with versions 2 (WAL mode).
    auto [page, n] = TRY(read_prefix(*io_, *db_file_, page_size));
    if (n < page_size) {
      return ombry::err(VarloError(CompletionError::short_read(1, page_size, n)));
    }
    page->as_mut_slice()[18] = 2;
    page->as_mut_slice()[19] = 2;
    io::Completion w = io::Completion::new_write([](io::CompletionResult) {});
    io::Completion issued =
        TRY(db_file_->write_page(1, page, storage::IOContext::none(), std::move(w)));
    TRY(io_->wait_for_completion(std::move(issued)));
    io::Completion s = io::Completion::new_sync([](io::CompletionResult) {});
    io::Completion synced = TRY(db_file_->sync(std::move(s)));
    TRY(io_->wait_for_completion(std::move(synced)));
  }
  return {};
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
  auto pager = std::make_shared<storage::Pager>(std::move(o));
  pager->set_page_size_cache(page_size_);
  return pager;
}

std::shared_ptr<const schema::Schema> Database::committed_schema() const {
  std::lock_guard g(schema_mu_);
  return schema_;
}

void Database::set_committed_schema(std::shared_ptr<const schema::Schema> s) {
  std::lock_guard g(schema_mu_);
  schema_ = std::move(s);
}

VResult<std::shared_ptr<Connection>> Database::connect() {
  auto pager = TRY(make_pager());
  std::shared_ptr<Connection> conn(new Connection(shared_from_this(), std::move(pager)));
  connection_count_.fetch_add(1);
  {
    std::unique_lock lock(conn->schema_lock_);
    conn->schema_ = committed_schema();
  }
  return conn;
}

}  // namespace qorda_core
