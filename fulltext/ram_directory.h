// An in-memory `Directory`. Clones share the same files. By default
// `open_write` refuses a name that exists, which the lock protocol needs; the
// `ReplaceOnOpenWrite` mode replaces it instead, as the database-backed
// storage directory does, so the in-process lock table can be tested.
// A file written through `open_write` becomes readable as it is flushed and
// terminated; it exists from the moment it is opened.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "fulltext/directory.h"

namespace ombry::fulltext {

class RamDirectory final : public Directory {
 public:
  enum class Mode : uint8_t { RefuseExisting, ReplaceOnOpenWrite };
  explicit RamDirectory(Mode mode = Mode::RefuseExisting);

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;
  std::string identity() const override;

  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override;
  Result<void, DeleteError> delete_file(const std::string& path) const override;
  Result<bool, OpenReadError> exists(const std::string& path) const override;
  Result<std::unique_ptr<WriteHandle>, OpenWriteError> open_write(
      const std::string& path) const override;
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::string& path) const override;
  Result<void, IoError> atomic_write(const std::string& path,
                                     std::span<const uint8_t> data) const override;
  Result<void, IoError> sync_directory() const override { return {}; }
  Result<WatchHandle, TindrelError> watch(WatchCallback callback) const override;

  // Test helpers: the names present, and the sum of file sizes.
  std::vector<std::string> list() const;
  size_t total_mem_usage() const;

  struct State;

 private:
  explicit RamDirectory(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ombry::fulltext
