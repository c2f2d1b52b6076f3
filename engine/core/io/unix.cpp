#include "engine/core/io/unix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "common/log.h"
#include "common/utf8.h"

namespace qorda_core::io {

namespace {

constexpr const char* kUnixTarget = "engine::core::io::unix";
constexpr std::uint64_t kMaxLen = 9223372036854775807ull;
constexpr std::size_t kMaxChunk = 2147483647;
constexpr std::size_t kIovMax = 1024;

VarloError io_err(int errnum, std::string_view op) {
  return VarloError::completion(CompletionError::io_from_errno(errnum, op));
}

VarloError logged(VarloError e) {
  OMBRY_LOG(error, kUnixTarget, "error=" + e.to_string());
  return e;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

namespace unix_detail {

bool valid_utf8(std::string_view s) { return ombry::utf8::is_valid(s); }

bool file_lock_disabled() {
  const char* v = std::getenv("VARLO_DISABLE_FILE_LOCK");
  return v != nullptr && valid_utf8(v);
}

VResult<int> open_fd(std::string_view path, OpenFlags flags) {
  if (path.find('\0') != std::string_view::npos)
    return ombry::err(
        VarloError::completion(CompletionError::io(IoErrorKind::InvalidInput, "open")));
  std::string p(path);
  bool ro = has_flag(flags, OpenFlags::ReadOnly);
  int oflags = (ro ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  if (has_flag(flags, OpenFlags::Create) && !ro) oflags |= O_CREAT;
  int fd;
  do {
    fd = ::open(p.c_str(), oflags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ombry::err(io_err(errno, "open"));
  return fd;
}

VResult<void> ftruncate_fd(int fd, std::uint64_t len, std::string_view op) {
  if (len > kMaxLen)
    return ombry::err(VarloError::completion(CompletionError::io(IoErrorKind::InvalidInput, op)));
  while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return ombry::err(io_err(errno, op));
  }
  return {};
}

VResult<std::uint64_t> fd_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ombry::err(io_err(errno, "metadata"));
  return static_cast<std::uint64_t>(st.st_size);
}

VResult<void> unlink_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return ombry::err(
        VarloError::completion(CompletionError::io(IoErrorKind::InvalidInput, "remove_file")));
  std::string p(path);
  if (::unlink(p.c_str()) != 0) return ombry::err(io_err(errno, "remove_file"));
  return {};
}

namespace {

// One record-lock request over the whole file on the open file
// description. Kernels without description locks get the classic request.
int whole_file_request(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EINVAL) break;
    return errno;
  }
  fl.l_pid = 0;
  for (;;) {
    if (::fcntl(fd, F_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}

}  // namespace

VResult<void> lock_whole_file(int fd, bool exclusive, const std::string* path) {
  int e = whole_file_request(fd, exclusive ? F_WRLCK : F_RDLCK);
  if (e == 0) return {};
  bool held = e == EAGAIN || e == EACCES;
  if (path) {
    if (held)
      return ombry::err(VarloError::locking("Failed locking file '" + *path +
                                            "'. File is locked by another process"));
    return ombry::err(VarloError::locking("Failed locking file '" + *path + "', " + errno_text(e)));
  }
  if (held)
    return ombry::err(
        VarloError::locking("Failed locking file. File is locked by another process"));
  return ombry::err(VarloError::locking("Failed locking file, " + errno_text(e)));
}

VResult<void> unlock_whole_file(int fd) {
  int e = whole_file_request(fd, F_UNLCK);
  if (e != 0)
    return ombry::err(VarloError::locking("Failed to release file lock: " + errno_text(e)));
  return {};
}

// The open-time lock of one file, held by this process through `fd`, a
// duplicate of the descriptor of the opener that took it (so it shares that
// open file description and its lock).
struct WholeFileLock {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  pid_t pid = 0;
  ~WholeFileLock();
};

namespace {

struct LockRegistry {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<WholeFileLock>> locks;
};

LockRegistry& registry() {
  static auto* r = new LockRegistry();  // lives past static destructors
  return *r;
}

}  // namespace

WholeFileLock::~WholeFileLock() {
  {
    auto& reg = registry();
    std::lock_guard lk(reg.mu);
    auto it = reg.locks.find({dev, ino});
    if (it != reg.locks.end() && it->second.expired()) reg.locks.erase(it);
  }
  if (pid == ::getpid()) {
    if (!unlock_whole_file(fd).ok()) fatal("Failed to unlock file");
  }
  ::close(fd);
}

VResult<std::shared_ptr<WholeFileLock>> acquire_open_lock(int fd, const std::string* path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ombry::err(io_err(errno, "metadata"));
  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto it = reg.locks.find(key);
  if (it != reg.locks.end()) {
    // A lock inherited through fork belongs to the parent, not to us.
    if (auto held = it->second.lock(); held && held->pid == ::getpid()) return held;
  }
  TRY(lock_whole_file(fd, true, path));
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    int e = errno;
    (void)unlock_whole_file(fd);
    return ombry::err(VarloError::locking("Failed locking file '" + (path ? *path : std::string()) +
                                          "', " + errno_text(e)));
  }
  auto lock = std::make_shared<WholeFileLock>();
  lock->fd = dup;
  lock->dev = st.st_dev;
  lock->ino = st.st_ino;
  lock->pid = ::getpid();
  reg.locks[key] = lock;
  return lock;
}

namespace {

int byte_request(int fd, int cmd, std::uint64_t offset, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, cmd, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int cmd_for(SharedWalOwnershipMode mode, bool wait) {
  if (mode == SharedWalOwnershipMode::LinuxOfd) return wait ? F_OFD_SETLKW : F_OFD_SETLK;
  return wait ? F_SETLKW : F_SETLK;
}

class UnixSharedWalMapping : public SharedWalMappedRegion {
 public:
  UnixSharedWalMapping(void* map, std::size_t map_len, std::uint8_t* start, std::size_t len)
      : map_(map), map_len_(map_len), start_(start), len_(len) {}
  ~UnixSharedWalMapping() override {
    if (::munmap(map_, map_len_) != 0)
      OMBRY_LOG(error, kUnixTarget,
                "munmap failed for shared WAL coordination region: " + errno_text(errno));
  }
  std::uint8_t* ptr() const override { return start_; }
  std::size_t len() const override { return len_; }

 private:
  void* map_;
  std::size_t map_len_;
  std::uint8_t* start_;
  std::size_t len_;
};

}  // namespace

VResult<void> byte_lock(int fd, std::uint64_t offset, bool exclusive, SharedWalOwnershipMode mode) {
  int e = byte_request(fd, cmd_for(mode, true), offset, exclusive ? F_WRLCK : F_RDLCK);
  if (e == 0) return {};
  if (e == EAGAIN || e == EACCES)
    return ombry::err(VarloError::locking(
        "Failed locking shared WAL coordination file. File is locked by another process"));
  return ombry::err(
      VarloError::locking("Failed locking shared WAL coordination file, " + errno_text(e)));
}

VResult<bool> byte_try_lock(int fd, std::uint64_t offset, bool exclusive,
                            SharedWalOwnershipMode mode) {
  int e = byte_request(fd, cmd_for(mode, false), offset, exclusive ? F_WRLCK : F_RDLCK);
  if (e == 0) return true;
  if (e == EAGAIN || e == EACCES) return false;
  return ombry::err(
      VarloError::locking("Failed locking shared WAL coordination file, " + errno_text(e)));
}

VResult<void> byte_unlock(int fd, std::uint64_t offset, SharedWalOwnershipMode mode) {
  int e = byte_request(fd, cmd_for(mode, false), offset, F_UNLCK);
  if (e != 0)
    return ombry::err(
        VarloError::locking("Failed to release shared WAL coordination lock: " + errno_text(e)));
  return {};
}

VResult<std::unique_ptr<SharedWalMappedRegion>> map_shared(int fd, std::uint64_t offset,
                                                           std::uint64_t len) {
  if (len == 0)
    return ombry::err(
        VarloError::internal("cannot map shared WAL coordination region with zero length"));
  long page = ::sysconf(_SC_PAGESIZE);
  if (page < 1)
    return ombry::err(
        VarloError::locking("failed to determine shared WAL mmap page size: " + errno_text(errno)));
  std::uint64_t slack = offset % static_cast<std::uint64_t>(page);
  std::uint64_t aligned = offset - slack;
  std::uint64_t map_len = len + slack;
  if (map_len < len || map_len > SIZE_MAX)
    return ombry::err(VarloError::internal("shared WAL mmap length overflow"));
  void* p =
      ::mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(aligned));
  if (p == MAP_FAILED) {
    int e = errno;
    struct stat st {};
    long long fsize = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    return ombry::err(VarloError::locking(
        "mmap shared WAL coordination file failed: " + errno_text(e) +
        " (offset=" + std::to_string(offset) + ", aligned_offset=" + std::to_string(aligned) +
        ", len=" + std::to_string(len) + ", mapping_len=" + std::to_string(map_len) +
        ", fd=" + std::to_string(fd) + ", file_size=" + std::to_string(fsize) + ")"));
  }
  if (p == nullptr) fatal("mmap returned null for shared WAL map");
  return std::unique_ptr<SharedWalMappedRegion>(
      new UnixSharedWalMapping(p, map_len, static_cast<std::uint8_t*>(p) + slack, len));
}

}  // namespace unix_detail

// ---- UnixIO ----

UnixIO::UnixIO() { OMBRY_LOG(debug, kUnixTarget, "Using IO backend 'syscall'"); }

VResult<FileRef> UnixIO::open_file(std::string_view path, OpenFlags flags, bool) {
  OMBRY_LOG(trace, kUnixTarget, "open_file(path = " + std::string(path) + ")");
  int fd = TRY(unix_detail::open_fd(path, flags));
  auto file = std::make_shared<UnixFile>(std::string(path), fd);
  if (!unix_detail::file_lock_disabled() && !has_flag(flags, OpenFlags::ReadOnly) &&
      !has_flag(flags, OpenFlags::NoLock)) {
    TRY(file->acquire_open_lock());  // on failure the file is released and closed
  }
  return FileRef(std::move(file));
}

VResult<void> UnixIO::remove_file(std::string_view path) { return unix_detail::unlink_path(path); }

// ---- UnixFile ----

UnixFile::UnixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

UnixFile::~UnixFile() {
  open_lock_.reset();
  if (own_lock_ && !unlock_file().ok()) fatal("Failed to unlock file");
  ::close(fd_);
}

VResult<void> UnixFile::acquire_open_lock() {
  open_lock_ = TRY(unix_detail::acquire_open_lock(fd_, &path_));
  return {};
}

VResult<void> UnixFile::lock_file(bool exclusive) {
  TRY(unix_detail::lock_whole_file(fd_, exclusive, &path_));
  own_lock_ = true;
  return {};
}

VResult<void> UnixFile::unlock_file() {
  TRY(unix_detail::unlock_whole_file(fd_));
  own_lock_ = false;
  return {};
}

VResult<Completion> UnixFile::pread(std::uint64_t pos, Completion c) {
  const BufferRef& buf = c.read_buffer();
  auto out = buf->as_mut_slice();
  std::size_t want = std::min(out.size(), kMaxChunk);
  std::size_t total = 0;
  // A read shorter than asked ends at end of file; one more read confirms
  // it (a short count that is not end of file is read on, not reported).
  while (total < want) {
    ssize_t n = ::pread(fd_, out.data() + total, want - total, static_cast<off_t>(pos + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ombry::err(logged(io_err(errno, "pread")));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  OMBRY_LOG(trace, kUnixTarget, "pread n: " + std::to_string(total));
  c.complete(static_cast<std::int32_t>(total));
  return c;
}

VResult<Completion> UnixFile::pwrite(std::uint64_t pos, BufferRef buf, Completion c) {
  if (c.is_null()) fatal("completion inner should be initialized");
  auto bytes = buf->as_slice();
  std::size_t total = 0;
  while (total < bytes.size()) {
    std::size_t n = std::min(bytes.size() - total, kMaxChunk);
    ssize_t w = ::pwrite(fd_, bytes.data() + total, n, static_cast<off_t>(pos + total));
    if (w < 0) {
      if (errno == EINTR) continue;
      return ombry::err(logged(io_err(errno, "pwrite")));
    }
    if (w == 0)
      return ombry::err(logged(
          VarloError::completion(CompletionError::io(IoErrorKind::UnexpectedEof, "pwrite"))));
    total += static_cast<std::size_t>(w);
    OMBRY_LOG(trace, kUnixTarget,
              "pwrite iteration: wrote " + std::to_string(w) + ", total " + std::to_string(total) +
                  "/" + std::to_string(bytes.size()));
  }
  OMBRY_LOG(trace, kUnixTarget, "pwrite complete: wrote " + std::to_string(total) + " bytes");
  c.complete(static_cast<std::int32_t>(total));
  return c;
}

VResult<Completion> UnixFile::pwritev(std::uint64_t pos, std::vector<BufferRef> bufs,
                                      Completion c) {
  if (c.is_null()) fatal("completion inner should be initialized");
  if (bufs.size() == 1) return pwrite(pos, std::move(bufs[0]), std::move(c));
  std::uint64_t sum = 0;
  for (const auto& b : bufs) sum += b->len();

  // Pending bytes as (start, length) segments; a cursor over what has not
  // yet been placed in the array.
  std::vector<iovec> iov;
  iov.reserve(kIovMax);
  std::size_t head = 0;  // entries before head are written
  std::size_t bi = 0, boff = 0;
  std::uint64_t offset = pos, total = 0;
  for (;;) {
    if (head > 0) {
      iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    while (iov.size() < kIovMax && bi < bufs.size()) {
      std::size_t blen = bufs[bi]->len();
      if (boff >= blen) {
        ++bi;
        boff = 0;
        continue;
      }
      std::size_t n = std::min(blen - boff, kMaxChunk);
      iov.push_back(iovec{const_cast<std::uint8_t*>(bufs[bi]->data()) + boff, n});
      boff += n;
    }
    std::size_t live = iov.size() - head;
    if (live == 0) break;
    ssize_t w =
        ::pwritev(fd_, iov.data() + head, static_cast<int>(live), static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return ombry::err(logged(io_err(errno, "pwritev")));
    }
    if (w == 0)
      return ombry::err(logged(
          VarloError::completion(CompletionError::io(IoErrorKind::UnexpectedEof, "pwritev"))));
    std::size_t left = static_cast<std::size_t>(w);
    total += left;
    offset += left;
    while (left > 0) {
      if (head == iov.size()) fatal("assertion failed: !iov.is_empty()");
      iovec& v = iov[head];
      if (left >= v.iov_len) {
        left -= v.iov_len;
        ++head;
      } else {
        v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + left;
        v.iov_len -= left;
        left = 0;
      }
    }
    OMBRY_LOG(trace, kUnixTarget,
              "pwritev iteration: wrote " + std::to_string(w) + ", total " + std::to_string(total) +
                  "/" + std::to_string(sum));
  }
  OMBRY_LOG(trace, kUnixTarget, "pwritev complete: wrote " + std::to_string(total) + " bytes");
  c.complete(static_cast<std::int32_t>(total));
  return c;
}

VResult<Completion> UnixFile::sync(Completion c, std::uint8_t) {
  if (c.is_null()) fatal("completion inner should be initialized");
  // The data and what reading it back needs (the size): the times and
  // other attributes of the file need no flush of their own.
  while (::fdatasync(fd_) != 0) {
    if (errno == EINTR) continue;
    return ombry::err(logged(io_err(errno, "sync")));
  }
  OMBRY_LOG(trace, kUnixTarget, "fdatasync");
  c.complete(0);
  return c;
}

VResult<std::uint64_t> UnixFile::size() {
  auto r = unix_detail::fd_size(fd_);
  if (!r.ok()) return ombry::err(logged(std::move(r).error()));
  return r.value();
}

VResult<Completion> UnixFile::truncate(std::uint64_t len, Completion c) {
  if (c.is_null()) fatal("completion inner should be initialized");
  auto r = unix_detail::ftruncate_fd(fd_, len, "truncate");
  if (!r.ok()) return ombry::err(logged(std::move(r).error()));
  OMBRY_LOG(trace, kUnixTarget, "file truncated to len=(" + std::to_string(len) + ")");
  c.complete(0);
  return c;
}

VResult<void> UnixFile::shared_wal_lock_byte(std::uint64_t offset, bool exclusive,
                                             SharedWalOwnershipMode mode) {
  return unix_detail::byte_lock(fd_, offset, exclusive, mode);
}
VResult<bool> UnixFile::shared_wal_try_lock_byte(std::uint64_t offset, bool exclusive,
                                                 SharedWalOwnershipMode mode) {
  return unix_detail::byte_try_lock(fd_, offset, exclusive, mode);
}
VResult<void> UnixFile::shared_wal_unlock_byte(std::uint64_t offset, SharedWalOwnershipMode mode) {
  return unix_detail::byte_unlock(fd_, offset, mode);
}
VResult<void> UnixFile::shared_wal_set_len(std::uint64_t len) {
  return unix_detail::ftruncate_fd(fd_, len, "resize shared WAL coordination file");
}
VResult<std::unique_ptr<SharedWalMappedRegion>> UnixFile::shared_wal_map(std::uint64_t offset,
                                                                         std::uint64_t len) {
  return unix_detail::map_shared(fd_, offset, len);
}

}  // namespace qorda_core::io
