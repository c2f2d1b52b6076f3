#include "fulltext/directory.h"

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"

namespace ombry::fulltext {

namespace {

// Locks held by this process, as identity + NUL + path. An entry lives from a
// successful attempt until the DirectoryLock is released.
class LockTable {
 public:
  bool try_insert(const std::string& key) {
    std::lock_guard g(mu_);
    return held_.insert(key).second;
  }
  void erase(const std::string& key) {
    std::lock_guard g(mu_);
    held_.erase(key);
  }

 private:
  std::mutex mu_;
  std::set<std::string> held_;
};

LockTable& lock_table() {
  static LockTable* table = new LockTable();  // never destroyed: locks may drop at exit
  return *table;
}

}  // namespace

WatchHandle WatchHandle::empty() {
  return WatchHandle(std::make_shared<const std::function<void()>>([] {}));
}

const Lock& index_writer_lock() {
  static const Lock lock{".tindrel-writer.lock", false};
  return lock;
}

const Lock& meta_lock() {
  static const Lock lock{".tindrel-meta.lock", true};
  return lock;
}

DirectoryLock::DirectoryLock(std::unique_ptr<Directory> directory, std::string path,
                             std::string table_key)
    : directory_(std::move(directory)), path_(std::move(path)), table_key_(std::move(table_key)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    directory_ = std::move(other.directory_);
    path_ = std::move(other.path_);
    table_key_ = std::move(other.table_key_);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

void DirectoryLock::release() {
  if (!directory_) return;
  auto r = directory_->delete_file(path_);
  if (!r.ok()) {
    OMBRY_LOG(error, "tindrel::directory::directory",
              "Failed to remove the lock file. " + r.error().debug());
  }
  // The file protocol stands on its own; the in-process entry goes either way
  // so that a failed delete on a replacing directory cannot wedge the process.
  lock_table().erase(table_key_);
  directory_.reset();
}

Result<FileSlice, OpenReadError> Directory::open_read(const std::string& path) const {
  auto handle = TRY(get_file_handle(path));
  return FileSlice(std::move(handle));
}

TryLockResult try_acquire_lock(const std::string& filepath, const Directory& directory) {
  std::string key = directory.identity();
  key.push_back('\0');
  key += filepath;
  if (!lock_table().try_insert(key)) return {LockAttempt::Busy, std::nullopt, nullptr};
  auto w = directory.open_write(filepath);
  if (!w.ok()) {
    lock_table().erase(key);
    if (w.error().kind == OpenWriteError::Kind::FileAlreadyExists) {
      return {LockAttempt::Busy, std::nullopt, nullptr};
    }
    return {LockAttempt::Failed, std::nullopt, w.error().io_error};
  }
  auto f = (*w)->flush();
  if (!f.ok()) {
    lock_table().erase(key);
    return {LockAttempt::Failed, std::nullopt, share(f.error())};
  }
  // The writer is dropped unterminated: the lock file stays empty.
  return {LockAttempt::Acquired, DirectoryLock(directory.box_clone(), filepath, std::move(key)),
          nullptr};
}

Result<DirectoryLock, LockError> acquire_lock_with_retry(const Directory& directory,
                                                         const Lock& lock, int max_retries,
                                                         int sleep_ms) {
  auto dir = directory.box_clone();
  for (int retries = 0;; ++retries) {
    auto attempt = try_acquire_lock(lock.filepath, *dir);
    switch (attempt.outcome) {
      case LockAttempt::Acquired:
        return std::move(*attempt.lock);
      case LockAttempt::Failed:
        return err(LockError::io(std::move(attempt.io)));
      case LockAttempt::Busy:
        break;
    }
    if (!lock.is_blocking || retries >= max_retries) return err(LockError::busy());
    // sleep_for resumes after interruptions for the rest of the interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  }
}

Result<DirectoryLock, LockError> Directory::acquire_lock(const Lock& lock) const {
  return acquire_lock_with_retry(*this, lock);
}

}  // namespace ombry::fulltext
