// The I/O interfaces: `IO`, a back-end that opens files, drives outstanding
// operations and supplies clocks and randomness, and `File`, one open file.
//
// File operations that take a completion return that same completion on
// success, finished or not; when they fail before the operation is under
// way they return the error and leave the completion unfinished (the caller
// drops it). Both interfaces are usable from any thread; IO and File values
// are shared through std::shared_ptr.
//
// Back-ends: UnixIO (unix.h, finishes inside the call), MemoryIO (memory.h),
// SimIO (sim.h, the simulated back-end for tests), UringIO (io_uring.h,
// finishes in `step`) and extension VFS files (vfs.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/buffer.h"
#include "engine/core/io/clock.h"
#include "engine/core/io/completions.h"

namespace qorda_core::io {

enum class OpenFlags : std::uint32_t { None = 0, Create = 1, ReadOnly = 2, NoLock = 4 };
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool has_flag(OpenFlags set, OpenFlags bit) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(bit)) != 0;
}

// Identity of a file: equal for two paths of one file.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  // For files without metadata (in memory): device 0, inode = SipHash-1-3
  // (keys 0) of the path's bytes followed by 0xFF.
  static FileId from_path_hash(std::string_view path);
  bool operator==(const FileId&) const = default;
};

// SipHash-1-3 of `bytes` under the keys (k0, k1).
std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1);

enum class SharedWalOwnershipMode : std::uint8_t {
  LinuxOfd,            // byte locks owned by the open file description
  ProcessScopedFcntl,  // classic record locks owned by the process
};

// A shared read-write mapping of part of a file; unmapped when released.
class SharedWalMappedRegion {
 public:
  virtual ~SharedWalMappedRegion() = default;
  // Start of the requested range (not of the page-aligned mapping).
  virtual std::uint8_t* ptr() const = 0;
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const { return len() == 0; }
};

class File {
 public:
  virtual ~File() = default;

  // The whole-file lock, exclusive or shared, without waiting.
  virtual VResult<void> lock_file(bool exclusive) = 0;
  virtual VResult<void> unlock_file() = 0;
  // Reads into the Read completion's buffer from pos; finishes with the
  // count read (fewer at end of file).
  virtual VResult<Completion> pread(std::uint64_t pos, Completion c) = 0;
  // Writes the whole buffer at pos; finishes with the count written.
  virtual VResult<Completion> pwrite(std::uint64_t pos, BufferRef buf, Completion c) = 0;
  // Makes written data durable; finishes with 0. mode 0 is an ordinary sync.
  virtual VResult<Completion> sync(Completion c, std::uint8_t mode = 0) = 0;
  // Writes the buffers back to back from pos; finishes with the total.
  // Default: one pwrite per buffer.
  virtual VResult<Completion> pwritev(std::uint64_t pos, std::vector<BufferRef> bufs, Completion c);
  virtual VResult<std::uint64_t> size() = 0;
  virtual VResult<Completion> truncate(std::uint64_t len, Completion c) = 0;
  // Not supplied by most back-ends (a programming error there).
  virtual VResult<bool> has_hole(std::uint64_t pos, std::uint64_t len);
  virtual VResult<void> punch_hole(std::uint64_t pos, std::uint64_t len);

  // Byte locks and mapping of the shared WAL coordination file; by default
  // unsupported.
  virtual VResult<void> shared_wal_lock_byte(std::uint64_t offset, bool exclusive,
                                             SharedWalOwnershipMode mode);
  virtual VResult<bool> shared_wal_try_lock_byte(std::uint64_t offset, bool exclusive,
                                                 SharedWalOwnershipMode mode);
  virtual VResult<void> shared_wal_unlock_byte(std::uint64_t offset, SharedWalOwnershipMode mode);
  virtual VResult<void> shared_wal_set_len(std::uint64_t len);
  virtual VResult<std::unique_ptr<SharedWalMappedRegion>> shared_wal_map(std::uint64_t offset,
                                                                         std::uint64_t len);
};

using FileRef = std::shared_ptr<File>;

class MemoryIO;

class IO : public Clock {
 public:
  virtual VResult<FileRef> open_file(std::string_view path, OpenFlags flags, bool direct) = 0;
  // Default: open_file(path, Create | NoLock, false).
  virtual VResult<FileRef> open_shared_wal_file(std::string_view path);
  virtual VResult<void> remove_file(std::string_view path) = 0;
  virtual bool supports_shared_wal_coordination() const = 0;
  // Makes progress on outstanding operations and runs the callbacks of
  // those that finished.
  virtual VResult<void> step() = 0;
  // Default: finishes each completion with Aborted.
  virtual VResult<void> cancel(std::span<const Completion> completions);
  // Default: steps until every listed completion has finished.
  virtual VResult<void> drain_completions(std::span<const Completion> completions);
  // Default: steps until it has finished, then returns its outcome.
  virtual VResult<void> wait_for_completion(Completion c);
  virtual std::int64_t generate_random_number();
  virtual void fill_bytes(std::span<std::uint8_t> out);
  // A fresh in-memory back-end with its own empty file table.
  virtual std::shared_ptr<MemoryIO> get_memory_io();
  // Default: InternalError "unsupported operation".
  virtual VResult<std::uint32_t> register_fixed_buffer(const std::uint8_t* start, std::size_t len);
  virtual void yield_now();
  virtual void sleep(std::chrono::nanoseconds d);
  // Default: device and inode of the path's metadata.
  virtual VResult<FileId> file_id(std::string_view path);

  // Drives a resumable operation to its end (IOExt::block).
  template <class F>
  auto block(F&& op);
};

using IORef = std::shared_ptr<IO>;

namespace detail {
template <class R>
struct IOResultValue;
template <class T>
struct IOResultValue<VResult<IOResult<T>>> {
  using type = T;
};
}  // namespace detail

// Calls `op` (returning VResult<IOResult<T>>) until it is Done, waiting on
// `io` for its completions in between. Errors of the operation or of a
// completion end the loop.
template <class F>
auto block(IO& io, F&& op)
    -> VResult<typename detail::IOResultValue<std::invoke_result_t<F&>>::type> {
  using T = typename detail::IOResultValue<std::invoke_result_t<F&>>::type;
  for (;;) {
    auto r = op();
    if (!r.ok()) return ombry::err(std::move(r).error());
    if (r.value().is_done()) {
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        return std::move(r.value()).value();
      }
    }
    TRY(r.value().io().wait(io));
  }
}

template <class F>
auto IO::block(F&& op) {
  return io::block(*this, std::forward<F>(op));
}

}  // namespace qorda_core::io
