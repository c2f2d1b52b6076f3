// WriteBatch: runs of buffers, each written back to back from its file
// offset with one vectored write. Filled by the WAL; consumed by submit.
#pragma once

#include <vector>

#include "engine/core/io/io.h"

namespace qorda_core::io {

class WriteBatch {
 public:
  struct Run {
    std::uint64_t offset = 0;
    std::vector<BufferRef> bufs;
  };

  explicit WriteBatch(FileRef file) : file_(std::move(file)) {}

  void add_run(std::uint64_t offset, std::vector<BufferRef> bufs) {
    runs_.push_back({offset, std::move(bufs)});
  }
  const std::vector<Run>& runs() const { return runs_; }
  bool empty() const { return runs_.empty(); }

  // Issues each run as one pwritev and returns their completions in run
  // order. A run that finishes having written fewer bytes than it holds
  // fails with ShortWrite. A run refused before it is under way ends the
  // submission with that error.
  VResult<std::vector<Completion>> submit() &&;

 private:
  std::vector<Run> runs_;
  FileRef file_;
};

}  // namespace qorda_core::io
