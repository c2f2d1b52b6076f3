#include "engine/core/index_method/fts_directory.h"

#include <algorithm>
#include <future>

#include "common/log.h"
#include "engine/core/index_method/fts_error.h"
#include "engine/core/io/io.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/types/record.h"

namespace qorda_core::index_method {

namespace {

constexpr std::string_view kFtsDirLogTarget = "qorda_core::index_method::fts::directory";

ft::IoError fts_dir_io_error(ft::IoErrorKind kind, std::string message) {
  return ft::IoError{kind, std::move(message)};
}

// The key description of the storage key index: path, chunk_no, bytes, each
// ascending under binary collation, no row id.
std::shared_ptr<const types::IndexInfo> fts_dir_key_info() {
  static const auto info = [] {
    auto i = std::make_shared<types::IndexInfo>();
    i->key_info.assign(3, types::KeyInfo{});
    i->has_rowid = false;
    i->num_cols = 3;
    return std::shared_ptr<const types::IndexInfo>(std::move(i));
  }();
  return info;
}

template <class T>
std::future<ombry::Result<T, ft::IoError>> fts_dir_unsupported_async() {
  std::promise<ombry::Result<T, ft::IoError>> p;
  p.set_value(
      ombry::err(fts_dir_io_error(ft::IoErrorKind::Unsupported, "Async read is not supported.")));
  return p.get_future();
}

}  // namespace

std::string fts_normal_path(std::string_view path) {
  std::string out;
  if (path.starts_with('/')) out.push_back('/');
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view component = path.substr(i, j - i);
    // "." inside a path names nothing; only a leading one is kept.
    if (!component.empty() && (component != "." || (first && out.empty()))) {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out += component;
      first = false;
    }
    i = j + 1;
  }
  return out;
}

FileCategory file_category_from_path(std::string_view path) {
  const std::string normal = fts_normal_path(path);
  const std::string_view whole(normal);
  const std::size_t slash = whole.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return FileCategory::SegmentData;
  if (name == ".lock" || name == ".managed.json" || name == "meta.json") {
    return FileCategory::Metadata;
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return FileCategory::SegmentData;
  const std::string_view ext = name.substr(dot + 1);
  if (ext == "term") return FileCategory::TermDictionary;
  if (ext == "fast" || ext == "fieldnorm") return FileCategory::FastFields;
  if (ext == "lock" || ext == "info") return FileCategory::Metadata;
  return FileCategory::SegmentData;
}

std::string_view file_category_name(FileCategory category) {
  switch (category) {
    case FileCategory::Metadata:
      return "Metadata";
    case FileCategory::TermDictionary:
      return "TermDictionary";
    case FileCategory::FastFields:
      return "FastFields";
    case FileCategory::SegmentData:
      return "SegmentData";
  }
  return "SegmentData";
}

bool can_cache_chunks(std::string_view path) { return path != kFtsMetaLockPath; }

// -- HybridBTreeDirectory ----------------------------------------------------

HybridBTreeDirectory::HybridBTreeDirectory(FtsCatalog catalog,
                                           std::shared_ptr<LruCache<std::string>> hot_cache,
                                           std::shared_ptr<storage::Pager> pager,
                                           std::int64_t btree_root_page)
    : catalog_(std::make_shared<Catalog>()),
      hot_cache_(std::move(hot_cache)),
      chunk_cache_(std::make_shared<LruCache<FtsChunkKey>>(kFtsChunkCacheBytes)),
      pending_writes_(std::make_shared<WriteMap>()),
      flushing_writes_(std::make_shared<WriteMap>()),
      pager_(std::move(pager)),
      btree_root_page_(btree_root_page) {
  catalog_->files = std::move(catalog);
  if (!hot_cache_) hot_cache_ = std::make_shared<LruCache<std::string>>(kFtsHotCacheBytes);
}

HybridBTreeDirectory HybridBTreeDirectory::sharing_caches_of(const HybridBTreeDirectory& other) {
  HybridBTreeDirectory d;
  d.catalog_ = other.catalog_;
  d.hot_cache_ = other.hot_cache_;
  d.chunk_cache_ = other.chunk_cache_;
  d.pending_writes_ = std::make_shared<WriteMap>();
  d.flushing_writes_ = std::make_shared<WriteMap>();
  d.pager_ = other.pager_;
  d.btree_root_page_ = other.btree_root_page_;
  return d;
}

std::unique_ptr<ft::Directory> HybridBTreeDirectory::box_clone() const {
  return std::make_unique<HybridBTreeDirectory>(*this);
}

std::string HybridBTreeDirectory::debug() const {
  return "HybridBTreeDirectory { catalog_size: " + std::to_string(catalog_size()) +
         ", hot_cache_size: " + std::to_string(hot_cache_->size()) +
         ", hot_cache_bytes: " + std::to_string(hot_cache_->total_bytes()) +
         ", chunk_cache_size: " + std::to_string(chunk_cache_->total_bytes()) +
         ", btree_root_page: " + std::to_string(btree_root_page_) + " }";
}

std::string HybridBTreeDirectory::identity() const {
  return "hybrid-btree:" + std::to_string(reinterpret_cast<std::uintptr_t>(pending_writes_.get()));
}

ombry::Result<std::shared_ptr<const ft::FileHandle>, ft::OpenReadError>
HybridBTreeDirectory::get_file_handle(const std::string& path) const {
  const std::string key = fts_normal_path(path);
  if (auto hot = hot_cache_->get(key)) {
    return std::shared_ptr<const ft::FileHandle>(
        std::make_shared<InMemoryFileHandle>(std::move(*hot)));
  }
  if (auto pending = find_in_pending_writes(key)) {
    return std::shared_ptr<const ft::FileHandle>(
        std::make_shared<InMemoryFileHandle>(std::move(*pending)));
  }
  if (auto meta = catalog_entry(key)) {
    return std::shared_ptr<const ft::FileHandle>(
        std::make_shared<LazyFileHandle>(key, *this, meta->size));
  }
  return ombry::err(ft::OpenReadError::does_not_exist(path));
}

ombry::Result<void, ft::DeleteError> HybridBTreeDirectory::delete_file(
    const std::string& path) const {
  const std::string key = fts_normal_path(path);
  hot_cache_->remove_if([&](const std::string& k) { return k == key; });
  {
    std::unique_lock lock(catalog_->mu);
    catalog_->files.erase(key);
  }
  if (key != kFtsMetaLockPath) {
    chunk_cache_->remove_if([&](const FtsChunkKey& k) { return k.first == key; });
  }
  return {};
}

ombry::Result<bool, ft::OpenReadError> HybridBTreeDirectory::exists(const std::string& path) const {
  const std::string key = fts_normal_path(path);
  if (hot_cache_->contains(key)) return true;
  std::shared_lock lock(catalog_->mu);
  return catalog_->files.contains(key);
}

ombry::Result<std::unique_ptr<ft::WriteHandle>, ft::OpenWriteError>
HybridBTreeDirectory::open_write(const std::string& path) const {
  const std::string key = fts_normal_path(path);
  if (key != kFtsMetaLockPath) (void)delete_file(key);
  return std::make_unique<ft::WriteHandle>(std::make_unique<HybridWriter>(key, *this), 8192);
}

ombry::Result<std::vector<uint8_t>, ft::OpenReadError> HybridBTreeDirectory::atomic_read(
    const std::string& path) const {
  const std::string key = fts_normal_path(path);
  if (auto hot = hot_cache_->get(key)) return hot->to_vec();
  if (auto pending = find_in_pending_writes(key)) return pending->to_vec();
  if (!catalog_entry(key)) return ombry::err(ft::OpenReadError::does_not_exist(path));
  auto loaded = load_file_blocking(key);
  if (!loaded.ok()) return ombry::err(ft::OpenReadError::io(std::move(loaded).error(), path));
  return loaded.value().to_vec();
}

ombry::Result<void, ft::IoError> HybridBTreeDirectory::atomic_write(
    const std::string& path, std::span<const uint8_t> data) const {
  const std::string key = fts_normal_path(path);
  publish(key, ft::OwnedBytes::copy_of(data),
          std::max<std::uint64_t>(1, fts_chunk_count(data.size())));
  return {};
}

ombry::Result<ft::WatchHandle, ft::TindrelError> HybridBTreeDirectory::watch(
    ft::WatchCallback callback) const {
  (void)callback;
  return ft::WatchHandle::empty();
}

void HybridBTreeDirectory::update_catalog(const std::string& path, FileMetadata metadata) const {
  std::unique_lock lock(catalog_->mu);
  catalog_->files.insert_or_assign(path, metadata);
}

void HybridBTreeDirectory::add_to_hot_cache(const std::string& path, ft::OwnedBytes bytes) const {
  hot_cache_->put(path, std::move(bytes));
}

void HybridBTreeDirectory::publish(const std::string& path, ft::OwnedBytes bytes,
                                   std::uint64_t num_chunks) const {
  const FileCategory category = file_category_from_path(path);
  update_catalog(path, FileMetadata{bytes.len(), num_chunks, category});
  if (category != FileCategory::SegmentData) add_to_hot_cache(path, bytes);
  std::unique_lock lock(pending_writes_->mu);
  pending_writes_->files.insert_or_assign(path, std::move(bytes));
}

std::optional<ft::OwnedBytes> HybridBTreeDirectory::find_in_pending_writes(
    const std::string& path) const {
  {
    std::shared_lock lock(pending_writes_->mu);
    if (auto it = pending_writes_->files.find(path); it != pending_writes_->files.end()) {
      return it->second;
    }
  }
  std::shared_lock lock(flushing_writes_->mu);
  if (auto it = flushing_writes_->files.find(path); it != flushing_writes_->files.end()) {
    return it->second;
  }
  return std::nullopt;
}

FtsWriteList HybridBTreeDirectory::take_pending_writes() const {
  std::unique_lock pending(pending_writes_->mu);
  FtsWriteList list;
  list.reserve(pending_writes_->files.size());
  for (auto& [path, bytes] : pending_writes_->files) list.emplace_back(path, std::move(bytes));
  pending_writes_->files.clear();
  {
    std::unique_lock flushing(flushing_writes_->mu);
    for (const auto& [path, bytes] : list) flushing_writes_->files.insert_or_assign(path, bytes);
  }
  OMBRY_LOG(debug, kFtsDirLogTarget,
            "FTS take_pending_writes: " + std::to_string(list.size()) + " entries");
  return list;
}

std::size_t HybridBTreeDirectory::clear_flushing_writes() const {
  std::unique_lock lock(flushing_writes_->mu);
  const std::size_t n = flushing_writes_->files.size();
  flushing_writes_->files.clear();
  return n;
}

ombry::Result<ft::OwnedBytes, ft::IoError> HybridBTreeDirectory::load_file_blocking(
    const std::string& path) const {
  // Held across the table read: the catalog entry cannot change under it.
  std::shared_lock lock(catalog_->mu);
  auto it = catalog_->files.find(path);
  if (it == catalog_->files.end()) {
    return ombry::err(fts_dir_io_error(ft::IoErrorKind::NotFound, "file not in catalog: " + path));
  }
  const FileMetadata meta = it->second;
  if (meta.num_chunks == 0) return ft::OwnedBytes::empty();
  auto chunks = TRY(get_chunks_range_blocking(path, 0, meta.num_chunks - 1));
  std::vector<uint8_t> out;
  out.reserve(meta.size);
  for (const auto& c : chunks) out.insert(out.end(), c.data(), c.data() + c.len());
  return ft::OwnedBytes::from_vec(std::move(out));
}

ombry::Result<std::vector<ft::OwnedBytes>, ft::IoError>
HybridBTreeDirectory::get_chunks_range_blocking(const std::string& path, std::uint64_t first,
                                                std::uint64_t last) const {
  std::vector<ft::OwnedBytes> out;
  if (last < first) return out;
  out.reserve(last - first + 1);
  std::uint64_t m = first;
  for (; m <= last; ++m) {
    auto hit = chunk_cache_->get(FtsChunkKey{path, static_cast<std::int64_t>(m)});
    if (!hit) break;
    out.push_back(std::move(*hit));
  }
  if (m > last) return out;

  // Every cursor call runs to completion here; an engine error travels on
  // inside the I/O error and comes back out unchanged (fts_error.h).
  io::IO& io = pager_->io();
  auto engine_failure = [](const VarloError& e) { return fts_io_error_from_engine(e); };
  auto opened = storage::btree::BTreeCursor::create_index(
      std::make_shared<storage::btree::PagerAdapter>(pager_), btree_root_page_, fts_dir_key_info());
  if (!opened.ok()) return ombry::err(engine_failure(opened.error()));
  auto& cursor = *opened.value();
  auto key = types::ImmutableRecord::from_values(
      {types::ValueRef::text(path), types::ValueRef::integer(static_cast<std::int64_t>(m)),
       types::ValueRef::blob({})});
  if (!key.ok()) return ombry::err(engine_failure(key.error()));
  const std::string missing = "chunk " + path + ":" + std::to_string(m) + " not found";
  auto seek = io::block(io, [&] {
    return cursor.seek(types::SeekKey::index_key(key.value()), types::SeekOp::ge(false));
  });
  if (!seek.ok()) return ombry::err(engine_failure(seek.error()));
  if (seek.value() == types::SeekResult::NotFound) {
    return ombry::err(fts_dir_io_error(ft::IoErrorKind::NotFound, missing));
  }
  if (seek.value() == types::SeekResult::TryAdvance) {
    auto moved = io::block(io, [&] { return cursor.next(); });
    if (!moved.ok()) return ombry::err(engine_failure(moved.error()));
    if (!cursor.has_record())
      return ombry::err(fts_dir_io_error(ft::IoErrorKind::NotFound, missing));
  }
  for (std::uint64_t k = m; k <= last; ++k) {
    if (!cursor.has_record()) {
      return ombry::err(fts_dir_io_error(
          ft::IoErrorKind::NotFound,
          "chunk " + path + ":" + std::to_string(k) + " not found (cursor exhausted)"));
    }
    auto rec = io::block(io, [&] { return cursor.record(); });
    if (!rec.ok()) return ombry::err(engine_failure(rec.error()));
    if (!rec.value()) {
      return ombry::err(fts_dir_io_error(ft::IoErrorKind::NotFound, "no record at cursor"));
    }
    auto values = rec.value()->get_values();
    if (!values.ok() || values.value().size() < 3 || !values.value()[0].is_text() ||
        !values.value()[1].is_integer() || !values.value()[2].is_blob()) {
      return ombry::err(fts_dir_io_error(ft::IoErrorKind::InvalidData, "malformed chunk record"));
    }
    const auto& row = values.value();
    const std::string_view stored_path = row[0].text_view();
    const std::int64_t stored_chunk = *row[1].as_integer();
    if (stored_path != path || stored_chunk != static_cast<std::int64_t>(k)) {
      return ombry::err(fts_dir_io_error(ft::IoErrorKind::NotFound,
                                         "wrong chunk: expected " + path + ":" + std::to_string(k) +
                                             ", got " + std::string(stored_path) + ":" +
                                             std::to_string(stored_chunk)));
    }
    ft::OwnedBytes bytes = ft::OwnedBytes::copy_of(row[2].bytes());
    if (can_cache_chunks(path)) {
      chunk_cache_->put(FtsChunkKey{path, static_cast<std::int64_t>(k)}, bytes);
    }
    out.push_back(std::move(bytes));
    if (k < last) {
      auto moved = io::block(io, [&] { return cursor.next(); });
      if (!moved.ok()) return ombry::err(engine_failure(moved.error()));
    }
  }
  return out;
}

std::optional<FileMetadata> HybridBTreeDirectory::catalog_entry(const std::string& path) const {
  std::shared_lock lock(catalog_->mu);
  auto it = catalog_->files.find(path);
  if (it == catalog_->files.end()) return std::nullopt;
  return it->second;
}

std::size_t HybridBTreeDirectory::catalog_size() const {
  std::shared_lock lock(catalog_->mu);
  return catalog_->files.size();
}

std::size_t HybridBTreeDirectory::pending_count() const {
  std::shared_lock lock(pending_writes_->mu);
  return pending_writes_->files.size();
}

std::size_t HybridBTreeDirectory::flushing_count() const {
  std::shared_lock lock(flushing_writes_->mu);
  return flushing_writes_->files.size();
}

// -- Handles and the writer --------------------------------------------------

ombry::Result<ft::OwnedBytes, ft::IoError> LazyFileHandle::read_bytes(ft::ByteRange range) const {
  const std::size_t start = range.start;
  const std::size_t end = range.end;
  if (size_ < end) {
    return ombry::err(fts_dir_io_error(ft::IoErrorKind::UnexpectedEof,
                                       "range " + std::to_string(start) + ".." +
                                           std::to_string(end) + " exceeds file size " +
                                           std::to_string(size_) + " for " + path_));
  }
  if (start >= end) return ft::OwnedBytes::empty();
  auto whole = directory_.hot_cache().get(path_);
  if (!whole) whole = directory_.find_in_pending_writes(path_);
  if (whole) {
    if (whole->len() < end) {
      return ombry::err(
          fts_dir_io_error(ft::IoErrorKind::UnexpectedEof, "range exceeds file length"));
    }
    return whole->slice(start, end);
  }
  const std::uint64_t first = start / kFtsChunkSize;
  const std::uint64_t last = (end - 1) / kFtsChunkSize;
  auto chunks = TRY(directory_.get_chunks_range_blocking(path_, first, last));
  std::vector<uint8_t> out;
  out.reserve(end - start);
  for (std::uint64_t k = first; k <= last && k - first < chunks.size(); ++k) {
    const ft::OwnedBytes& c = chunks[k - first];
    const std::size_t from = k == first ? start % kFtsChunkSize : 0;
    const std::size_t to = k == last ? end - last * kFtsChunkSize : c.len();
    const std::size_t hi = std::min(to, c.len());
    if (from < hi) out.insert(out.end(), c.data() + from, c.data() + hi);
  }
  return ft::OwnedBytes::from_vec(std::move(out));
}

std::future<ombry::Result<ft::OwnedBytes, ft::IoError>> LazyFileHandle::read_bytes_async(
    ft::ByteRange range) const {
  (void)range;
  return fts_dir_unsupported_async<ft::OwnedBytes>();
}

std::string LazyFileHandle::debug() const {
  return "LazyFileHandle { path: " + ft::debug_quote(path_) + ", size: " + std::to_string(size_) +
         " }";
}

ombry::Result<ft::OwnedBytes, ft::IoError> InMemoryFileHandle::read_bytes(
    ft::ByteRange range) const {
  if (range.end > data_.len()) {
    return ombry::err(
        fts_dir_io_error(ft::IoErrorKind::UnexpectedEof, "range exceeds file length"));
  }
  if (range.start < range.end) return data_.slice(range.start, range.end);
  return ft::OwnedBytes::empty();
}

std::future<ombry::Result<ft::OwnedBytes, ft::IoError>> InMemoryFileHandle::read_bytes_async(
    ft::ByteRange range) const {
  (void)range;
  return fts_dir_unsupported_async<ft::OwnedBytes>();
}

std::string InMemoryFileHandle::debug() const {
  return "InMemoryFileHandle { len: " + std::to_string(data_.len()) + " }";
}

HybridWriter::~HybridWriter() {
  if (!buffer_.empty()) publish_buffer();
}

ombry::Result<size_t, ft::IoError> HybridWriter::write(std::span<const uint8_t> buf) {
  buffer_.insert(buffer_.end(), buf.begin(), buf.end());
  return buf.size();
}

ombry::Result<void, ft::IoError> HybridWriter::terminate_ref(ft::TerminateToken token) {
  (void)token;
  publish_buffer();
  return {};
}

void HybridWriter::publish_buffer() {
  std::vector<uint8_t> bytes = std::move(buffer_);
  buffer_.clear();
  const std::uint64_t chunks = fts_chunk_count(bytes.size());
  directory_.publish(path_, ft::OwnedBytes::from_vec(std::move(bytes)), chunks);
}

}  // namespace qorda_core::index_method
