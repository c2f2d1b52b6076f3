// `Directory`: the flat namespace of files through which the engine stores
// every byte. Implementations are shared by many threads; every operation may
// run concurrently. Clones (`box_clone`) are cheap and see the same files.
//
// Locks are files: creating one with `open_write` takes the lock, deleting it
// releases it. Because some storage directories replace an existing file on
// `open_write` instead of failing, the default `acquire_lock` also keeps an
// in-process table keyed by the directory's `identity()` and the lock path, so
// two holders inside one process exclude each other on any directory.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/error.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

using WatchCallback = std::shared_ptr<const std::function<void()>>;

// Keeps one watch registration alive; dropping it ends the registration.
class WatchHandle {
 public:
  explicit WatchHandle(WatchCallback cb) : cb_(std::move(cb)) {}
  static WatchHandle empty();
  const WatchCallback& callback() const { return cb_; }

 private:
  WatchCallback cb_;
};

struct Lock {
  std::string filepath;
  bool is_blocking = false;
};
const Lock& index_writer_lock();  // ".tindrel-writer.lock", not blocking
const Lock& meta_lock();          // ".tindrel-meta.lock", blocking

class Directory;

// A held lock; dropping it deletes the lock file and frees the in-process entry.
class DirectoryLock {
 public:
  DirectoryLock(std::unique_ptr<Directory> directory, std::string path, std::string table_key);
  DirectoryLock(DirectoryLock&&) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&&) noexcept;
  ~DirectoryLock();
  const std::string& path() const { return path_; }

 private:
  void release();
  std::unique_ptr<Directory> directory_;
  std::string path_;
  std::string table_key_;
};

class Directory {
 public:
  virtual ~Directory() = default;

  virtual std::unique_ptr<Directory> box_clone() const = 0;
  virtual std::string debug() const = 0;
  // Equal for clones on the same storage, different otherwise, stable while
  // any clone lives.
  virtual std::string identity() const = 0;

  virtual Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const = 0;
  virtual Result<FileSlice, OpenReadError> open_read(const std::string& path) const;
  virtual Result<void, DeleteError> delete_file(const std::string& path) const = 0;
  virtual Result<bool, OpenReadError> exists(const std::string& path) const = 0;
  virtual Result<std::unique_ptr<WriteHandle>, OpenWriteError> open_write(
      const std::string& path) const = 0;
  virtual Result<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const = 0;
  virtual Result<void, IoError> atomic_write(const std::string& path,
                                             std::span<const uint8_t> data) const = 0;
  virtual Result<void, IoError> sync_directory() const = 0;
  virtual Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const;
  virtual Result<WatchHandle, TindrelError> watch(WatchCallback callback) const = 0;
};

enum class LockAttempt : uint8_t { Acquired, Busy, Failed };

// One attempt at a lock file. On success `out` holds the lock; on failure
// `io` holds the error.
struct TryLockResult {
  LockAttempt outcome;
  std::optional<DirectoryLock> lock;
  SharedIoError io;
};
TryLockResult try_acquire_lock(const std::string& filepath, const Directory& directory);

// The retrying acquisition behind the default `acquire_lock`; the sleep
// between attempts is a parameter so tests need not wait 10 seconds.
Result<DirectoryLock, LockError> acquire_lock_with_retry(const Directory& directory,
                                                         const Lock& lock, int max_retries = 100,
                                                         int sleep_ms = 100);

}  // namespace ombry::fulltext
