// UnixIO: files on disk through plain blocking system calls. Every file
// operation runs to its end inside the call (interrupted system calls are
// repeated), runs the completion's callback, and returns the completion
// finished; `step` has nothing to do.
//
// The whole-file lock taken at open is an exclusive record lock over the
// whole file owned by the open file description, so closing some other
// descriptor of the same file never drops it. Openers of one file within
// this process share the lock: it is released when the last of them closes.
// A second process (a forked child included) gets "Failed locking file
// '<path>'. File is locked by another process". Setting VARLO_DISABLE_FILE_LOCK
// to any text, even empty, opens files without the lock; ReadOnly and NoLock
// opens never lock.
#pragma once

#include <memory>
#include <string>

#include "engine/core/io/io.h"

namespace qorda_core::io {

namespace unix_detail {
struct WholeFileLock;
}

class UnixIO : public IO {
 public:
  UnixIO();

  VResult<FileRef> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  VResult<void> remove_file(std::string_view path) override;
  bool supports_shared_wal_coordination() const override { return true; }
  VResult<void> step() override { return {}; }
};

class UnixFile : public File {
 public:
  // Adopts `fd`.
  UnixFile(std::string path, int fd);
  ~UnixFile() override;

  // Takes the whole-file lock on this file's own open file description.
  VResult<void> lock_file(bool exclusive) override;
  VResult<void> unlock_file() override;
  VResult<Completion> pread(std::uint64_t pos, Completion c) override;
  VResult<Completion> pwrite(std::uint64_t pos, BufferRef buf, Completion c) override;
  VResult<Completion> sync(Completion c, std::uint8_t mode = 0) override;
  VResult<Completion> pwritev(std::uint64_t pos, std::vector<BufferRef> bufs,
                              Completion c) override;
  VResult<std::uint64_t> size() override;
  VResult<Completion> truncate(std::uint64_t len, Completion c) override;

  VResult<void> shared_wal_lock_byte(std::uint64_t offset, bool exclusive,
                                     SharedWalOwnershipMode mode) override;
  VResult<bool> shared_wal_try_lock_byte(std::uint64_t offset, bool exclusive,
                                         SharedWalOwnershipMode mode) override;
  VResult<void> shared_wal_unlock_byte(std::uint64_t offset, SharedWalOwnershipMode mode) override;
  VResult<void> shared_wal_set_len(std::uint64_t len) override;
  VResult<std::unique_ptr<SharedWalMappedRegion>> shared_wal_map(std::uint64_t offset,
                                                                 std::uint64_t len) override;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Takes the whole-file lock of an open (see above).
  VResult<void> acquire_open_lock();

 private:
  std::string path_;
  int fd_;
  std::shared_ptr<unix_detail::WholeFileLock> open_lock_;
  bool own_lock_ = false;  // lock_file was called on this description
};

// Shared pieces of the disk back-ends (syscall and io_uring).
namespace unix_detail {
// Opens like the syscall back-end: read access, write unless ReadOnly,
// create when Create and not ReadOnly, mode 0666, close-on-exec.
VResult<int> open_fd(std::string_view path, OpenFlags flags);
// Whether VARLO_DISABLE_FILE_LOCK is set to valid UTF-8 text.
bool file_lock_disabled();
bool valid_utf8(std::string_view s);
// ftruncate, repeated while interrupted; lengths above INT64_MAX are
// invalid input. Error context `op`.
VResult<void> ftruncate_fd(int fd, std::uint64_t len, std::string_view op);
VResult<std::uint64_t> fd_size(int fd);
VResult<void> unlink_path(std::string_view path);

// The whole-file lock request on `fd` (F_OFD_SETLK, whole range; write lock
// when exclusive, unlock when `unlock`). Errors name `path` unless it is
// null.
VResult<void> lock_whole_file(int fd, bool exclusive, const std::string* path);
VResult<void> unlock_whole_file(int fd);
// The open-time lock: taken on `fd` unless this process already holds it
// through another opener of the same file, whose lock is then shared. The
// lock goes when the last holder releases the returned handle.
VResult<std::shared_ptr<WholeFileLock>> acquire_open_lock(int fd, const std::string* path);

// Byte locks and mapping of the shared coordination file.
VResult<void> byte_lock(int fd, std::uint64_t offset, bool exclusive, SharedWalOwnershipMode mode);
VResult<bool> byte_try_lock(int fd, std::uint64_t offset, bool exclusive,
                            SharedWalOwnershipMode mode);
VResult<void> byte_unlock(int fd, std::uint64_t offset, SharedWalOwnershipMode mode);
VResult<std::unique_ptr<SharedWalMappedRegion>> map_shared(int fd, std::uint64_t offset,
                                                           std::uint64_t len);
}  // namespace unix_detail

}  // namespace qorda_core::io
