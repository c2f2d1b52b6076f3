// `ManagedDirectory` wraps the storage directory: it records every file the
// engine creates in ".managed.json" before creating it, gives every written
// file a footer and checks it on read, and deletes the managed files that no
// living segment needs. Clones share the managed-file list, guarded by one
// reader-writer lock; a collection takes its read lock, then the meta lock.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fulltext/directory.h"

namespace ombry::fulltext {

struct GarbageCollectionResult {
  std::vector<std::string> deleted_files;
  std::vector<std::string> failed_to_delete_files;
};

class ManagedDirectory final : public Directory {
 public:
  static Result<ManagedDirectory, TindrelError> wrap(std::unique_ptr<Directory> directory);

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;
  std::string identity() const override { return directory_->identity(); }

  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override;
  Result<FileSlice, OpenReadError> open_read(const std::string& path) const override;
  Result<void, DeleteError> delete_file(const std::string& path) const override {
    return directory_->delete_file(path);
  }
  Result<bool, OpenReadError> exists(const std::string& path) const override {
    return directory_->exists(path);
  }
  Result<std::unique_ptr<WriteHandle>, OpenWriteError> open_write(
      const std::string& path) const override;
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::string& path) const override {
    return directory_->atomic_read(path);
  }
  Result<void, IoError> atomic_write(const std::string& path,
                                     std::span<const uint8_t> data) const override;
  Result<void, IoError> sync_directory() const override { return directory_->sync_directory(); }
  Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override {
    return directory_->acquire_lock(lock);
  }
  Result<WatchHandle, TindrelError> watch(WatchCallback cb) const override {
    return directory_->watch(std::move(cb));
  }

  Result<void, IoError> register_file_as_managed(const std::string& path) const;
  // Deletes every managed file outside `living_files()`, which is called
  // once while the meta lock is held.
  Result<GarbageCollectionResult, TindrelError> garbage_collect(
      const std::function<std::set<std::string>()>& living_files) const;
  std::set<std::string> managed_paths() const;

 private:
  struct MetaInformation {
    mutable std::shared_mutex mu;
    std::set<std::string> managed_paths;
  };
  ManagedDirectory(std::unique_ptr<Directory> d, std::shared_ptr<MetaInformation> m)
      : directory_(std::move(d)), meta_(std::move(m)) {}
  Result<void, IoError> save_managed_paths() const;  // with the write lock held

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<MetaInformation> meta_;
};

}  // namespace ombry::fulltext
