// Composite files: several byte sections, one per (field, index), back to
// back, then a table of (start delta VInt, field u32 LE, index VInt) entries
// led by their count, then the table's length as u32 LE. The table is read
// once at open and every range is checked there, so a lookup only narrows the
// body and a damaged table never reads outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "fulltext/bytes.h"
#include "fulltext/write.h"

namespace ombry::fulltext {

using Field = uint32_t;

struct FileAddr {
  Field field = 0;
  size_t index = 0;
  bool operator==(const FileAddr&) const = default;
};

struct FileAddrHash {
  size_t operator()(const FileAddr& a) const {
    return std::hash<uint64_t>()((static_cast<uint64_t>(a.field) << 32) ^ a.index);
  }
};

class CompositeWrite {
 public:
  explicit CompositeWrite(std::unique_ptr<TerminatingWrite> file)
      : write_(std::make_unique<CountingWriter>(std::move(file))) {}

  // Starts the section of a key not started before; the caller writes the
  // section's bytes into the returned writer.
  CountingWriter& start_section(Field field, size_t index = 0);
  // Writes the table and terminates the file.
  Result<void, IoError> close();

 private:
  std::unique_ptr<CountingWriter> write_;
  std::vector<std::pair<FileAddr, uint64_t>> offsets_;
};

class CompositeFile {
 public:
  static Result<CompositeFile, IoError> open(const FileSlice& data);
  static CompositeFile empty();

  std::optional<FileSlice> open_read_with_idx(Field field, size_t index = 0) const;
  std::optional<FileSlice> open_read(Field field) const { return open_read_with_idx(field, 0); }
  size_t num_sections() const { return offsets_.size(); }

 private:
  CompositeFile(FileSlice body, std::unordered_map<FileAddr, ByteRange, FileAddrHash> offsets)
      : body_(std::move(body)), offsets_(std::move(offsets)) {}
  FileSlice body_;
  std::unordered_map<FileAddr, ByteRange, FileAddrHash> offsets_;
};

}  // namespace ombry::fulltext
