// MemoryIO: files that live only in this process's memory. Every operation
// finishes inside the call; `step` has nothing to do. Copies of one
// MemoryIO share its file table; separately made MemoryIOs never do. A file
// stays in the table until remove_file and lives while any opener holds it.
// Files are sparse: 4096-byte chunks are allocated on first write, and
// missing chunks read as zeros.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "engine/core/io/io.h"

namespace qorda_core::io {

class MemoryFile;

// File contents: chunk index -> 4096 bytes, and the size. Every existing
// chunk starts below the size; bytes of the last chunk past the size are
// zero.
struct MemStore {
  static constexpr std::uint64_t kChunk = 4096;
  std::map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> chunks;
  std::uint64_t size = 0;

  std::uint64_t write_at_inner(std::uint64_t pos, std::span<const std::uint8_t> bytes);
  std::uint64_t read_at(std::uint64_t pos, std::span<std::uint8_t> out) const;
  void truncate(std::uint64_t len);
};

class MemoryIO : public IO {
 public:
  MemoryIO();

  VResult<FileRef> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  VResult<void> remove_file(std::string_view path) override;
  bool supports_shared_wal_coordination() const override { return false; }
  VResult<void> step() override { return {}; }
  VResult<FileId> file_id(std::string_view path) override { return FileId::from_path_hash(path); }

 private:
  struct Table {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<MemoryFile>> files;
  };
  std::shared_ptr<Table> table_;
};

class MemoryFile : public File {
 public:
  explicit MemoryFile(std::string path) : path_(std::move(path)) {}

  VResult<void> lock_file(bool) override { return {}; }
  VResult<void> unlock_file() override { return {}; }
  VResult<Completion> pread(std::uint64_t pos, Completion c) override;
  VResult<Completion> pwrite(std::uint64_t pos, BufferRef buf, Completion c) override;
  VResult<Completion> sync(Completion c, std::uint8_t mode = 0) override;
  VResult<Completion> pwritev(std::uint64_t pos, std::vector<BufferRef> bufs,
                              Completion c) override;
  VResult<std::uint64_t> size() override;
  VResult<Completion> truncate(std::uint64_t len, Completion c) override;
  VResult<bool> has_hole(std::uint64_t pos, std::uint64_t len) override;
  VResult<void> punch_hole(std::uint64_t pos, std::uint64_t len) override;

  // Whether chunk `index` exists (for tests of sparseness).
  bool has_chunk(std::uint64_t index) const;

 private:
  std::string path_;
  mutable std::shared_mutex mu_;
  MemStore store_;
};

}  // namespace qorda_core::io
