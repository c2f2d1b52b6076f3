#include "engine/core/io/io_uring.h"

#include "common/log.h"
#include "engine/core/io/unix.h"

#ifdef OMBRY_HAVE_URING

#include <fcntl.h>
#include <liburing.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace qorda_core::io {

namespace {
constexpr const char* kIoUringTarget = "engine::core::io::io_uring";
constexpr unsigned kEntries = 512;
constexpr std::size_t kIovPerArray = 512;
constexpr std::size_t kIovPoolMax = 64;
constexpr std::uint8_t kOpFtruncate = 55;
constexpr std::uint64_t kCancelUserData = 1;
constexpr std::uint64_t kMaxLen = 9223372036854775807ull;

VarloError io_err(int errnum, std::string_view op) {
  return VarloError::completion(CompletionError::io_from_errno(errnum, op));
}
}  // namespace

namespace uring_detail {

// A vectored write in flight.
struct WritevState {
  int fd = -1;
  std::uint64_t file_off = 0;
  std::vector<BufferRef> bufs;
  std::size_t bi = 0, boff = 0;  // first unwritten byte
  std::uint64_t total = 0, written = 0;
  iovec* iov = nullptr;  // segment array of the submission in flight
};

// A single-buffer write in flight, kept so that a partial write is
// continued instead of passing for success.
struct PwriteState {
  int fd = -1;
  std::uint64_t pos = 0;
  BufferRef buf;
  std::uint64_t written = 0;
  int fixed = -1;
};

struct Slot {
  const std::uint8_t* start = nullptr;
  std::size_t len = 0;
};

struct Ring {
  io_uring ring{};
  bool up = false;  // the ring was set up and must be torn down
  bool truncate_supported = false;
  std::mutex step_mu;
  std::mutex mu;  // the ring state below
  std::deque<io_uring_sqe> overflow;
  std::vector<iovec*> iov_pool;
  std::unordered_map<std::uint64_t, WritevState> writev;
  std::unordered_map<std::uint64_t, PwriteState> pwrite;
  std::uint64_t in_flight = 0;
  std::array<std::optional<Slot>, 2> slots;

  ~Ring() {
    if (up) io_uring_queue_exit(&ring);
    for (iovec* a : iov_pool) delete[] a;
    for (auto& [ud, st] : writev) delete[] st.iov;
  }

  // Moves waiting entries into the submission queue while it has room.
  void drain_overflow() {
    while (!overflow.empty()) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      if (!sqe) return;
      *sqe = overflow.front();
      overflow.pop_front();
      ++in_flight;
    }
  }

  // Places an entry, in order behind those already waiting. Lock held.
  void submit_entry(const io_uring_sqe& e) {
    OMBRY_LOG(trace, kIoUringTarget,
              "submit_entry(opcode=" + std::to_string(e.opcode) +
                  ", user_data=" + std::to_string(e.user_data) + ")");
    drain_overflow();
    io_uring_sqe* sqe = overflow.empty() ? io_uring_get_sqe(&ring) : nullptr;
    if (!sqe) {
      overflow.push_back(e);
      (void)io_uring_submit(&ring);  // errors surface in step
      return;
    }
    *sqe = e;
    ++in_flight;
  }

  iovec* take_iov() {
    if (!iov_pool.empty()) {
      iovec* a = iov_pool.back();
      iov_pool.pop_back();
      return a;
    }
    return new iovec[kIovPerArray]();
  }
  void give_iov(iovec* a) {
    if (!a) return;
    if (iov_pool.size() >= kIovPoolMax)
      delete[] a;
    else
      iov_pool.push_back(a);
  }

  void submit_writev(std::uint64_t ud, WritevState st) {
    give_iov(st.iov);
    st.iov = take_iov();
    std::size_t n = 0;
    std::size_t bi = st.bi, boff = st.boff;
    while (bi < st.bufs.size() && n < kIovPerArray) {
      const Buffer& b = *st.bufs[bi];
      if (boff > b.len()) fatal("writev state offset out of bounds");
      std::size_t len = b.len() - boff;
      if (len > 0) {
        std::uint8_t* start = const_cast<std::uint8_t*>(b.data()) + boff;
        if (n > 0 &&
            static_cast<std::uint8_t*>(st.iov[n - 1].iov_base) + st.iov[n - 1].iov_len == start) {
          st.iov[n - 1].iov_len += len;
        } else {
          st.iov[n++] = iovec{start, len};
        }
      }
      ++bi;
      boff = 0;
    }
    io_uring_sqe e{};
    io_uring_prep_writev(&e, st.fd, st.iov, static_cast<unsigned>(n), st.file_off);
    e.user_data = ud;
    writev[ud] = std::move(st);
    submit_entry(e);
  }

  void prep_write(io_uring_sqe& e, const PwriteState& st, std::uint64_t ud) {
    const std::uint8_t* p = st.buf->data() + st.written;
    unsigned len = static_cast<unsigned>(st.buf->len() - st.written);
    if (st.fixed >= 0)
      io_uring_prep_write_fixed(&e, st.fd, p, len, st.pos + st.written, st.fixed);
    else
      io_uring_prep_write(&e, st.fd, p, len, st.pos + st.written);
    e.user_data = ud;
  }

  // The fixed-buffer index for a buffer inside a registered region of this
  // ring, or -1.
  int fixed_index(const Buffer& b) const {
    if (!b.is_pooled() || b.arena_id() > 1) return -1;
    const auto& s = slots[b.arena_id()];
    if (!s || b.data() < s->start || b.data() + b.len() > s->start + s->len) return -1;
    return static_cast<int>(b.arena_id());
  }
};

}  // namespace uring_detail

using uring_detail::Ring;

namespace {

// A finished completion and its result, to run after the lock is let go.
struct Finish {
  Completion c;
  CompletionResult r;
};

// One completion entry, with the ring state locked.
void dispatch(Ring& ring, std::uint64_t ud, std::int32_t res, std::vector<Finish>& done) {
  if (ud == kCancelUserData) return;
  if (ud == 0)
    fatal("user_data must not be zero, we dont submit linked timeouts that would cause this");
  auto* inner = reinterpret_cast<CompletionInner*>(ud);

  if (auto it = ring.writev.find(ud); it != ring.writev.end()) {
    uring_detail::WritevState st = std::move(it->second);
    ring.writev.erase(it);
    Completion c = Completion::from_raw(inner);  // the ring's reference
    if (res < 0) {
      OMBRY_LOG(error, kIoUringTarget,
                "writev failed (user_data: " + std::to_string(ud) + "): " + std::strerror(-res));
      ring.give_iov(st.iov);
      done.push_back({std::move(c), ombry::err(CompletionError::io_from_errno(-res, "pwritev"))});
      return;
    }
    if (c.finished()) {  // cancelled meanwhile: stop here
      ring.give_iov(st.iov);
      return;
    }
    if (res == 0 && st.written < st.total) {
      ring.give_iov(st.iov);
      done.push_back({std::move(c), ombry::err(CompletionError::short_write())});
      return;
    }
    std::uint64_t left = static_cast<std::uint64_t>(res);
    st.written += left;
    st.file_off += left;
    while (left > 0 && st.bi < st.bufs.size()) {
      std::size_t here = st.bufs[st.bi]->len() - st.boff;
      if (left >= here) {
        left -= here;
        ++st.bi;
        st.boff = 0;
      } else {
        st.boff += left;
        left = 0;
      }
    }
    if (st.written >= st.total) {
      OMBRY_LOG(debug, kIoUringTarget,
                "writev operation completed: wrote " + std::to_string(st.written) + " bytes");
      ring.give_iov(st.iov);
      done.push_back({std::move(c), static_cast<std::int32_t>(st.written)});
      return;
    }
    OMBRY_LOG(trace, kIoUringTarget,
              "resubmitting writev operation for user_data " + std::to_string(ud) + ": wrote " +
                  std::to_string(res) + " bytes, remaining " +
                  std::to_string(st.total - st.written));
    c.wake_progress();
    ring.submit_writev(ud, std::move(st));
    (void)std::move(c).into_raw();  // the ring keeps its reference
    return;
  }

  if (auto it = ring.pwrite.find(ud); it != ring.pwrite.end()) {
    Completion c = Completion::from_raw(inner);
    uring_detail::PwriteState& st = it->second;
    const std::uint64_t len = st.buf->len();
    if (res < 0 || c.finished()) {
      if (res < 0)
        done.push_back(
            {std::move(c), ombry::err(CompletionError::io_from_errno(-res, "io_uring_cqe"))});
      ring.pwrite.erase(it);
      return;
    }
    if (res == 0 && st.written < len) {
      ring.pwrite.erase(it);
      done.push_back({std::move(c), ombry::err(CompletionError::short_write())});
      return;
    }
    st.written += static_cast<std::uint64_t>(res);
    if (st.written >= len) {
      done.push_back({std::move(c), static_cast<std::int32_t>(st.written)});
      ring.pwrite.erase(it);
      return;
    }
    io_uring_sqe e{};
    ring.prep_write(e, st, ud);
    c.wake_progress();
    ring.submit_entry(e);
    (void)std::move(c).into_raw();
    return;
  }

  Completion c = Completion::from_raw(inner);
  if (res >= 0)
    done.push_back({std::move(c), res});
  else
    done.push_back(
        {std::move(c), ombry::err(CompletionError::io_from_errno(-res, "io_uring_cqe"))});
}

class UringFile : public File {
 public:
  UringFile(std::shared_ptr<Ring> ring, int fd) : ring_(std::move(ring)), fd_(fd) {}
  ~UringFile() override {
    lock_.reset();
    if (own_lock_ && !unix_detail::unlock_whole_file(fd_).ok()) fatal("Failed to unlock file");
    ::close(fd_);
  }

  VResult<void> acquire_open_lock() {
    lock_ = TRY(unix_detail::acquire_open_lock(fd_, nullptr));
    return {};
  }

  VResult<void> lock_file(bool exclusive) override {
    TRY(unix_detail::lock_whole_file(fd_, exclusive, nullptr));
    own_lock_ = true;
    return {};
  }
  VResult<void> unlock_file() override {
    TRY(unix_detail::unlock_whole_file(fd_));
    own_lock_ = false;
    return {};
  }

  VResult<Completion> pread(std::uint64_t pos, Completion c) override {
    const BufferRef& buf = c.read_buffer();
    std::uint8_t* p = buf->as_mut_ptr();
    io_uring_sqe e{};
    int fixed = ring_->fixed_index(*buf);
    if (fixed >= 0) {
      OMBRY_LOG(trace, kIoUringTarget,
                "pread_fixed(pos = " + std::to_string(pos) + ", length = " +
                    std::to_string(buf->len()) + ", idx = " + std::to_string(fixed) + ")");
      io_uring_prep_read_fixed(&e, fd_, p, static_cast<unsigned>(buf->len()), pos, fixed);
    } else {
      OMBRY_LOG(
          trace, kIoUringTarget,
          "pread(pos = " + std::to_string(pos) + ", length = " + std::to_string(buf->len()) + ")");
      io_uring_prep_read(&e, fd_, p, static_cast<unsigned>(buf->len()), pos);
    }
    return submit(e, std::move(c));
  }

  VResult<Completion> pwrite(std::uint64_t pos, BufferRef buf, Completion c) override {
    if (c.is_null()) fatal("completion inner should be initialized");
    uring_detail::PwriteState st;
    st.fd = fd_;
    st.pos = pos;
    st.fixed = ring_->fixed_index(*buf);
    OMBRY_LOG(trace, kIoUringTarget,
              (st.fixed >= 0 ? "pwrite_fixed(pos = " : "pwrite(pos = ") + std::to_string(pos) +
                  ", length = " + std::to_string(buf->len()) +
                  (st.fixed >= 0 ? ", idx= " + std::to_string(st.fixed) + ")" : ")"));
    c.keep_write_buffer_alive(buf);
    st.buf = std::move(buf);
    Completion ret = c;
    const std::uint64_t ud = reinterpret_cast<std::uint64_t>(std::move(c).into_raw());
    io_uring_sqe e{};
    std::lock_guard lk(ring_->mu);
    ring_->prep_write(e, st, ud);
    ring_->pwrite[ud] = std::move(st);
    ring_->submit_entry(e);
    return ret;
  }

  VResult<Completion> sync(Completion c, std::uint8_t) override {
    if (c.is_null()) fatal("completion inner should be initialized");
    OMBRY_LOG(trace, kIoUringTarget, "sync()");
    io_uring_sqe e{};
    // As fdatasync: the data and the size, not the times.
    io_uring_prep_fsync(&e, fd_, IORING_FSYNC_DATASYNC);
    return submit(e, std::move(c));
  }

  VResult<Completion> pwritev(std::uint64_t pos, std::vector<BufferRef> bufs,
                              Completion c) override {
    if (c.is_null()) fatal("completion inner should be initialized");
    OMBRY_LOG(trace, kIoUringTarget,
              "pwritev(pos = " + std::to_string(pos) +
                  ", bufs.len() = " + std::to_string(bufs.size()) + ")");
    uring_detail::WritevState st;
    st.fd = fd_;
    st.file_off = pos;
    for (const auto& b : bufs) st.total += b->len();
    st.bufs = std::move(bufs);
    Completion ret = c;
    const std::uint64_t ud = reinterpret_cast<std::uint64_t>(std::move(c).into_raw());
    std::lock_guard lk(ring_->mu);
    ring_->submit_writev(ud, std::move(st));
    return ret;
  }

  VResult<std::uint64_t> size() override { return unix_detail::fd_size(fd_); }

  VResult<Completion> truncate(std::uint64_t len, Completion c) override {
    if (c.is_null()) fatal("completion inner should be initialized");
    if (!ring_->truncate_supported) {
      TRY(unix_detail::ftruncate_fd(fd_, len, "truncate"));
      OMBRY_LOG(trace, kIoUringTarget, "file truncated to len=(" + std::to_string(len) + ")");
      c.complete(0);
      return c;
    }
    if (len > kMaxLen)
      return ombry::err(
          VarloError::completion(CompletionError::io(IoErrorKind::InvalidInput, "truncate")));
    io_uring_sqe e{};
    io_uring_prep_rw(kOpFtruncate, &e, fd_, nullptr, 0, len);
    return submit(e, std::move(c));
  }

  VResult<void> shared_wal_lock_byte(std::uint64_t offset, bool exclusive,
                                     SharedWalOwnershipMode mode) override {
    return unix_detail::byte_lock(fd_, offset, exclusive, mode);
  }
  VResult<bool> shared_wal_try_lock_byte(std::uint64_t offset, bool exclusive,
                                         SharedWalOwnershipMode mode) override {
    return unix_detail::byte_try_lock(fd_, offset, exclusive, mode);
  }
  VResult<void> shared_wal_unlock_byte(std::uint64_t offset, SharedWalOwnershipMode mode) override {
    return unix_detail::byte_unlock(fd_, offset, mode);
  }
  VResult<void> shared_wal_set_len(std::uint64_t len) override {
    return unix_detail::ftruncate_fd(fd_, len, "resize shared WAL coordination file");
  }
  VResult<std::unique_ptr<SharedWalMappedRegion>> shared_wal_map(std::uint64_t offset,
                                                                 std::uint64_t len) override {
    return unix_detail::map_shared(fd_, offset, len);
  }

 private:
  // Hands `e` to the ring with `c` as its user data; the ring keeps one
  // reference until the completion is reaped, the caller gets another.
  Completion submit(io_uring_sqe& e, Completion c) {
    Completion ret = c;
    e.user_data = reinterpret_cast<std::uint64_t>(std::move(c).into_raw());
    std::lock_guard lk(ring_->mu);
    ring_->submit_entry(e);
    return ret;
  }

  std::shared_ptr<Ring> ring_;
  int fd_;
  std::shared_ptr<unix_detail::WholeFileLock> lock_;
  bool own_lock_ = false;
};

}  // namespace

UringIO::UringIO(std::shared_ptr<Ring> ring) : ring_(std::move(ring)) {}
UringIO::~UringIO() = default;

VResult<std::shared_ptr<UringIO>> UringIO::create() {
  auto ring = std::make_shared<Ring>();
  io_uring_params p{};
  p.flags = IORING_SETUP_SQPOLL;
  p.sq_thread_idle = 1000;
  int r = io_uring_queue_init_params(kEntries, &ring->ring, &p);
  if (r < 0) {
    io_uring_params plain{};
    r = io_uring_queue_init_params(kEntries, &ring->ring, &plain);
  }
  if (r < 0) return ombry::err(io_err(-r, "io_uring_setup"));
  ring->up = true;
  r = io_uring_register_buffers_sparse(&ring->ring, 2);
  if (r < 0) return ombry::err(io_err(-r, "register_buffers"));  // the ring goes with `ring`
  if (io_uring_probe* probe = io_uring_get_probe_ring(&ring->ring)) {
    ring->truncate_supported =
        probe->last_op >= kOpFtruncate && io_uring_opcode_supported(probe, kOpFtruncate);
    io_uring_free_probe(probe);
  }
  if (!ring->truncate_supported)
    OMBRY_LOG(warn, kIoUringTarget,
              "io_uring: IORING_OP_FTRUNCATE not supported by kernel, using POSIX fallback");
  ring->iov_pool.reserve(kIovPoolMax);
  for (std::size_t i = 0; i < kIovPoolMax; ++i) ring->iov_pool.push_back(new iovec[kIovPerArray]());
  OMBRY_LOG(debug, kIoUringTarget, "Using IO backend 'io-uring'");
  return std::make_shared<UringIO>(std::move(ring));
}

VResult<FileRef> UringIO::open_file(std::string_view path, OpenFlags flags, bool direct) {
  OMBRY_LOG(trace, kIoUringTarget, "open_file(path = " + std::string(path) + ")");
  int fd = TRY(unix_detail::open_fd(path, flags));
  auto file = std::make_shared<UringFile>(ring_, fd);
  if (direct && ::fcntl(fd, F_SETFL, O_DIRECT | O_LARGEFILE) != 0) {
    OMBRY_LOG(
        debug, kIoUringTarget,
        std::string("Error ") + std::strerror(errno) +
            " returned when setting O_DIRECT flag to read file. The performance of the system "
            "may be affected");
  }
  if (!unix_detail::file_lock_disabled() && !has_flag(flags, OpenFlags::ReadOnly) &&
      !has_flag(flags, OpenFlags::NoLock)) {
    TRY(file->acquire_open_lock());
  }
  return FileRef(std::move(file));
}

VResult<void> UringIO::remove_file(std::string_view path) { return unix_detail::unlink_path(path); }

VResult<void> UringIO::step() {
  std::unique_lock step(ring_->step_mu, std::try_to_lock);
  if (!step.owns_lock()) return {};  // another thread is stepping
  for (;;) {
    unsigned want;
    {
      std::lock_guard lk(ring_->mu);
      ring_->drain_overflow();
      if (ring_->in_flight == 0 && ring_->overflow.empty()) return {};
      // Flush the queue's tail while placements are excluded.
      int s;
      do {
        s = io_uring_submit(&ring_->ring);
      } while (s == -EINTR);
      if (s < 0 && s != -EBUSY && s != -EAGAIN)
        return ombry::err(io_err(-s, "io_uring_submit_and_wait"));
      want = static_cast<unsigned>(std::min<std::uint64_t>(ring_->in_flight, 4));
    }
    OMBRY_LOG(trace, kIoUringTarget,
              "submit_and_wait for " + std::to_string(want) + " pending operations to complete");
    if (want > 0) {
      io_uring_cqe* cqe = nullptr;
      int w;
      do {
        w = io_uring_wait_cqe_nr(&ring_->ring, &cqe, want);
      } while (w == -EINTR);  // a signal is no I/O error
      if (w < 0) return ombry::err(io_err(-w, "io_uring_submit_and_wait"));
    }
    std::vector<Finish> done;
    {
      std::lock_guard lk(ring_->mu);
      io_uring_cqe* cqe = nullptr;
      while (io_uring_peek_cqe(&ring_->ring, &cqe) == 0 && cqe) {
        const std::uint64_t ud = cqe->user_data;
        const std::int32_t res = cqe->res;
        io_uring_cqe_seen(&ring_->ring, cqe);
        --ring_->in_flight;
        dispatch(*ring_, ud, res, done);
      }
    }
    for (auto& f : done) f.c.callback(std::move(f.r));
  }
}

VResult<void> UringIO::cancel(std::span<const Completion> completions) {
  for (const auto& c : completions) {
    if (!c.is_null()) c.abort();  // an already finished one keeps its outcome
  }
  std::lock_guard lk(ring_->mu);
  for (const auto& c : completions) {
    if (c.is_null()) continue;
    io_uring_sqe e{};
    io_uring_prep_cancel64(&e, reinterpret_cast<std::uint64_t>(c.inner()), 0);
    e.fd = -1;
    e.user_data = kCancelUserData;
    ring_->drain_overflow();
    io_uring_sqe* sqe = ring_->overflow.empty() ? io_uring_get_sqe(&ring_->ring) : nullptr;
    if (sqe) {
      *sqe = e;
      ++ring_->in_flight;
    } else {
      ring_->overflow.push_front(e);
      int s = io_uring_submit(&ring_->ring);
      if (s < 0) return ombry::err(io_err(-s, "io_uring_submit"));
    }
  }
  return {};
}

VResult<std::uint32_t> UringIO::register_fixed_buffer(const std::uint8_t* start, std::size_t len) {
  if (len % 512 != 0) fatal("fixed buffer length must be logical block aligned");
  std::lock_guard lk(ring_->mu);
  std::uint32_t slot;
  if (!ring_->slots[0])
    slot = 0;
  else if (!ring_->slots[1])
    slot = 1;
  else
    return ombry::err(VarloError::completion(CompletionError::uring("no free fixed buffer slots")));
  iovec v{const_cast<std::uint8_t*>(start), len};
  int r = io_uring_register_buffers_update_tag(&ring_->ring, slot, &v, nullptr, 1);
  if (r < 0) return ombry::err(io_err(-r, "register_buffers_update"));
  ring_->slots[slot] = uring_detail::Slot{start, len};
  return slot;
}

bool UringIO::supports_truncate_op() const { return ring_->truncate_supported; }

std::uint64_t UringIO::in_flight() const {
  std::lock_guard lk(ring_->mu);
  return ring_->in_flight;
}

}  // namespace qorda_core::io

#else  // no liburing

namespace qorda_core::io {

namespace uring_detail {
struct Ring {};
}  // namespace uring_detail

UringIO::UringIO(std::shared_ptr<uring_detail::Ring> ring) : ring_(std::move(ring)) {}
UringIO::~UringIO() = default;

VResult<std::shared_ptr<UringIO>> UringIO::create() {
  return ombry::err(
      VarloError::completion(CompletionError::io(IoErrorKind::Unsupported, "io_uring_setup")));
}
VResult<FileRef> UringIO::open_file(std::string_view, OpenFlags, bool) {
  return ombry::err(VarloError::internal("unsupported operation"));
}
VResult<void> UringIO::remove_file(std::string_view path) { return unix_detail::unlink_path(path); }
VResult<void> UringIO::step() { return {}; }
VResult<void> UringIO::cancel(std::span<const Completion> completions) {
  return IO::cancel(completions);
}
VResult<std::uint32_t> UringIO::register_fixed_buffer(const std::uint8_t*, std::size_t) {
  return ombry::err(VarloError::internal("unsupported operation"));
}
bool UringIO::supports_truncate_op() const { return false; }
std::uint64_t UringIO::in_flight() const { return 0; }

}  // namespace qorda_core::io

#endif
