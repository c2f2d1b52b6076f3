// Temporary files for spilling (sorter, hash join, ephemeral tables): on
// disk in a fresh private directory that is removed with everything in it
// when the TempFile goes, or in a private in-memory back-end.
#pragma once

#include <optional>
#include <string>

#include "engine/core/io/io.h"

namespace qorda_core::io {

// The temporary-store setting: 0 default, 1 file, 2 memory.
enum class TempStore : std::uint8_t { Default = 0, File = 1, Memory = 2 };

inline constexpr const char* kTempFileName = "zaredav_temp_file";

class TempFile {
 public:
  // A directory ".tmp" + 6 random letters or digits in $TMPDIR (else /tmp)
  // holding the file "zaredav_temp_file", opened with Create through `io`.
  static VResult<TempFile> create(IO& io);
  // Memory: the file in a new private MemoryIO; otherwise create(io).
  static VResult<TempFile> with_temp_store(IO& io, TempStore store);

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const FileRef& file() const { return file_; }
  // The directory, or none for an in-memory file.
  const std::optional<std::string>& directory() const { return dir_; }

 private:
  TempFile(std::optional<std::string> dir, FileRef file)
      : dir_(std::move(dir)), file_(std::move(file)) {}
  void release();

  std::optional<std::string> dir_;
  FileRef file_;
};

}  // namespace qorda_core::io
