// The full-text engine's file storage for one "fts" index: every engine file
// lives in the database, cut into 524,288-byte chunks that are entries
// (path, chunk_no, bytes) of the key index of the index's storage table.
// The directory never writes the table: what the engine writes is kept in
// memory as a pending write until the index method flushes it into the
// transaction at commit. Reads are answered from a hot cache of whole small
// files, then the pending and flushing writes, then the table, chunk by
// chunk, driving the pager's I/O to completion before returning (the engine
// calls the directory from its own indexing and merge threads too).
//
// Copies of a directory share everything but the root page number, which is
// copied, so each handle and writer the engine holds sees the same catalog,
// caches and pending writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/storage/pager.h"
#include "fulltext/directory.h"

namespace qorda_core::index_method {

namespace ft = ombry::fulltext;

inline constexpr std::uint64_t kFtsChunkSize = 524288;
inline constexpr std::uint64_t kFtsHotCacheBytes = 67108864;
inline constexpr std::uint64_t kFtsChunkCacheBytes = 134217728;
inline constexpr std::string_view kFtsMetaLockPath = ".tindrel-meta.lock";

// A path as the directory keys it: components compared one by one, so
// "a//b" and "a/b/" name the file "a/b".
std::string fts_normal_path(std::string_view path);

// What a file is, from its name: decides which files are held whole in
// memory (everything but SegmentData).
enum class FileCategory : std::uint8_t {
  Metadata = 0,
  TermDictionary = 1,
  FastFields = 2,
  SegmentData = 3,
};
FileCategory file_category_from_path(std::string_view path);
std::string_view file_category_name(FileCategory category);
// False only for the meta lock file, whose chunks are never cached.
bool can_cache_chunks(std::string_view path);

struct FileMetadata {
  std::uint64_t size = 0;
  std::uint64_t num_chunks = 0;
  FileCategory category = FileCategory::SegmentData;
};

// Chunks needed for `size` bytes: 0 for an empty file.
inline std::uint64_t fts_chunk_count(std::uint64_t size) {
  return (size + kFtsChunkSize - 1) / kFtsChunkSize;
}

// A byte-bounded least-recently-used cache. Every get and put stamps the
// entry with a counter that both raise; a put of a new key evicts the
// entries with the oldest stamps until the value fits (a value larger than
// the budget empties the cache and stays alone); replacing a key never
// evicts. One lock guards the entries, the total and the counter.
template <class Key>
class LruCache {
 public:
  struct Entry {
    ft::OwnedBytes data;
    std::uint64_t last_access = 0;
  };

  explicit LruCache(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}
  // Filled without eviction: stamps 0, 1, 2, ... in the given order, the
  // counter at the number of entries.
  LruCache(std::uint64_t max_bytes, std::vector<std::pair<Key, ft::OwnedBytes>> fill)
      : max_bytes_(max_bytes) {
    for (auto& [key, bytes] : fill) {
      total_bytes_ += bytes.len();
      entries_.insert_or_assign(key, Entry{std::move(bytes), access_counter_++});
    }
  }

  std::optional<ft::OwnedBytes> get(const Key& key) {
    std::unique_lock lock(mu_);
    const std::uint64_t stamp = ++access_counter_;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    it->second.last_access = stamp;
    return it->second.data;
  }

  void put(const Key& key, ft::OwnedBytes bytes) {
    const std::uint64_t n = bytes.len();
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      total_bytes_ = total_bytes_ - it->second.data.len() + n;
      it->second.data = std::move(bytes);
      it->second.last_access = ++access_counter_;
      return;
    }
    while (max_bytes_ < total_bytes_ + n && !entries_.empty()) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.last_access < oldest->second.last_access) oldest = it;
      }
      total_bytes_ -= oldest->second.data.len();
      entries_.erase(oldest);
    }
    entries_.insert_or_assign(key, Entry{std::move(bytes), ++access_counter_});
    total_bytes_ += n;
  }

  // Looks without stamping (under the read lock).
  bool contains(const Key& key) const {
    std::shared_lock lock(mu_);
    return entries_.contains(key);
  }
  std::optional<ft::OwnedBytes> peek(const Key& key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.data;
  }

  // Removes every entry `pred` accepts; the number removed.
  template <class Pred>
  std::size_t remove_if(Pred&& pred) {
    std::unique_lock lock(mu_);
    std::size_t removed = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(it->first)) {
        total_bytes_ -= it->second.data.len();
        it = entries_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t total_bytes() const {
    std::shared_lock lock(mu_);
    return total_bytes_;
  }
  std::size_t size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }
  std::uint64_t access_counter() const {
    std::shared_lock lock(mu_);
    return access_counter_;
  }
  std::optional<std::uint64_t> last_access(const Key& key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.last_access;
  }

 private:
  const std::uint64_t max_bytes_;
  mutable std::shared_mutex mu_;
  std::map<Key, Entry> entries_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t access_counter_ = 0;
};

using FtsChunkKey = std::pair<std::string, std::int64_t>;
using FtsCatalog = std::map<std::string, FileMetadata>;
using FtsWriteList = std::vector<std::pair<std::string, ft::OwnedBytes>>;

class HybridBTreeDirectory final : public ft::Directory {
 public:
  // A directory over the key index at `btree_root_page` of `pager`'s
  // database; the hot cache may come filled, the chunk cache and the write
  // maps start empty.
  HybridBTreeDirectory(FtsCatalog catalog, std::shared_ptr<LruCache<std::string>> hot_cache,
                       std::shared_ptr<storage::Pager> pager, std::int64_t btree_root_page);
  // Shares the catalog, the caches and the pager of `other`, with new,
  // empty write maps of its own.
  static HybridBTreeDirectory sharing_caches_of(const HybridBTreeDirectory& other);

  std::unique_ptr<ft::Directory> box_clone() const override;
  // HybridBTreeDirectory { catalog_size: .., hot_cache_size: .., hot_cache_bytes: ..,
  // chunk_cache_size: .., btree_root_page: .. }
  std::string debug() const override;
  // One per directory and its copies: the engine's in-process lock table
  // keeps a lock of one directory from blocking another index cursor.
  std::string identity() const override;

  ombry::Result<std::shared_ptr<const ft::FileHandle>, ft::OpenReadError> get_file_handle(
      const std::string& path) const override;
  ombry::Result<void, ft::DeleteError> delete_file(const std::string& path) const override;
  ombry::Result<bool, ft::OpenReadError> exists(const std::string& path) const override;
  ombry::Result<std::unique_ptr<ft::WriteHandle>, ft::OpenWriteError> open_write(
      const std::string& path) const override;
  ombry::Result<std::vector<uint8_t>, ft::OpenReadError> atomic_read(
      const std::string& path) const override;
  ombry::Result<void, ft::IoError> atomic_write(const std::string& path,
                                                std::span<const uint8_t> data) const override;
  ombry::Result<void, ft::IoError> sync_directory() const override { return {}; }
  ombry::Result<ft::WatchHandle, ft::TindrelError> watch(ft::WatchCallback callback) const override;

  void update_catalog(const std::string& path, FileMetadata metadata) const;
  void add_to_hot_cache(const std::string& path, ft::OwnedBytes bytes) const;
  // Publishes a finished file: catalog entry, hot cache (unless segment
  // data) and pending writes.
  void publish(const std::string& path, ft::OwnedBytes bytes, std::uint64_t num_chunks) const;
  std::optional<ft::OwnedBytes> find_in_pending_writes(const std::string& path) const;
  // Moves the pending writes out (they stay readable as flushing writes).
  FtsWriteList take_pending_writes() const;
  // Forgets the flushing writes once the flush has stored them; the count.
  std::size_t clear_flushing_writes() const;
  ombry::Result<ft::OwnedBytes, ft::IoError> load_file_blocking(const std::string& path) const;
  ombry::Result<std::vector<ft::OwnedBytes>, ft::IoError> get_chunks_range_blocking(
      const std::string& path, std::uint64_t first, std::uint64_t last) const;

  std::optional<FileMetadata> catalog_entry(const std::string& path) const;
  std::size_t catalog_size() const;
  LruCache<std::string>& hot_cache() const { return *hot_cache_; }
  LruCache<FtsChunkKey>& chunk_cache() const { return *chunk_cache_; }
  const std::shared_ptr<storage::Pager>& pager() const { return pager_; }
  std::int64_t btree_root_page() const { return btree_root_page_; }
  std::size_t pending_count() const;
  std::size_t flushing_count() const;

 private:
  struct Catalog {
    mutable std::shared_mutex mu;
    FtsCatalog files;
  };
  struct WriteMap {
    mutable std::shared_mutex mu;
    std::map<std::string, ft::OwnedBytes> files;
  };
  HybridBTreeDirectory() = default;

  std::shared_ptr<Catalog> catalog_;
  std::shared_ptr<LruCache<std::string>> hot_cache_;
  std::shared_ptr<LruCache<FtsChunkKey>> chunk_cache_;
  std::shared_ptr<WriteMap> pending_writes_;
  std::shared_ptr<WriteMap> flushing_writes_;
  std::shared_ptr<storage::Pager> pager_;
  std::int64_t btree_root_page_ = 0;
};

// A read handle that holds no bytes: every read goes through the directory
// (hot cache, pending writes, then the chunks its range covers).
class LazyFileHandle final : public ft::FileHandle {
 public:
  LazyFileHandle(std::string path, HybridBTreeDirectory directory, std::uint64_t size)
      : path_(std::move(path)), directory_(std::move(directory)), size_(size) {}
  size_t len() const override { return size_; }
  ombry::Result<ft::OwnedBytes, ft::IoError> read_bytes(ft::ByteRange range) const override;
  std::future<ombry::Result<ft::OwnedBytes, ft::IoError>> read_bytes_async(
      ft::ByteRange range) const override;
  std::string debug() const override;

 private:
  std::string path_;
  HybridBTreeDirectory directory_;
  std::uint64_t size_;
};

// A read handle over a whole file held in memory.
class InMemoryFileHandle final : public ft::FileHandle {
 public:
  explicit InMemoryFileHandle(ft::OwnedBytes data) : data_(std::move(data)) {}
  size_t len() const override { return data_.len(); }
  ombry::Result<ft::OwnedBytes, ft::IoError> read_bytes(ft::ByteRange range) const override;
  std::future<ombry::Result<ft::OwnedBytes, ft::IoError>> read_bytes_async(
      ft::ByteRange range) const override;
  std::string debug() const override;

 private:
  ft::OwnedBytes data_;
};

// Collects a file in memory and publishes it to the directory when
// terminated, or when destroyed still holding bytes.
class HybridWriter final : public ft::TerminatingWrite {
 public:
  HybridWriter(std::string path, HybridBTreeDirectory directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}
  ~HybridWriter() override;
  HybridWriter(const HybridWriter&) = delete;
  HybridWriter& operator=(const HybridWriter&) = delete;
  ombry::Result<size_t, ft::IoError> write(std::span<const uint8_t> buf) override;
  ombry::Result<void, ft::IoError> flush() override { return {}; }
  ombry::Result<void, ft::IoError> terminate_ref(ft::TerminateToken token) override;

 private:
  void publish_buffer();
  std::string path_;
  std::vector<uint8_t> buffer_;
  HybridBTreeDirectory directory_;
};

}  // namespace qorda_core::index_method
