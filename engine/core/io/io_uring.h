// UringIO: file reads, writes, syncs and truncations through the kernel's
// io_uring. A file operation places a submission entry and returns its
// completion unfinished; `step` submits, waits for results and finishes
// completions (their callbacks run inside `step`, on the stepping thread,
// after the ring's lock is released, so a callback may start new
// operations). Opening, removing, sizing and whole-file locking are plain
// system calls as in UnixIO. Buffers of an arena registered through
// `register_fixed_buffer` use the fixed-buffer operations.
//
// A short write is never reported as success: single-buffer and vectored
// writes that the kernel finishes partly are continued from the first
// unwritten byte, and one answered with 0 bytes before the end fails with
// ShortWrite.
//
// Where io_uring is not built in or the kernel refuses a ring, `create`
// fails with the I/O error of context "io_uring_setup".
#pragma once

#include <memory>

#include "engine/core/io/io.h"

namespace qorda_core::io {

namespace uring_detail {
struct Ring;
}

class UringIO : public IO {
 public:
  // UringIO::new.
  static VResult<std::shared_ptr<UringIO>> create();
  ~UringIO() override;

  VResult<FileRef> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  VResult<void> remove_file(std::string_view path) override;
  bool supports_shared_wal_coordination() const override { return true; }
  VResult<void> step() override;
  VResult<void> cancel(std::span<const Completion> completions) override;
  // Returns the fixed-buffer slot, 0 or 1.
  VResult<std::uint32_t> register_fixed_buffer(const std::uint8_t* start, std::size_t len) override;

  bool supports_truncate_op() const;
  // Entries placed in the kernel's queue whose results are not yet reaped.
  std::uint64_t in_flight() const;

  explicit UringIO(std::shared_ptr<uring_detail::Ring> ring);

 private:
  std::shared_ptr<uring_detail::Ring> ring_;
};

}  // namespace qorda_core::io
