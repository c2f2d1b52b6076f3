// The syscall back-end on real files: reads, writes, vectored writes,
// truncation, the whole-file lock between processes and the coordination
// file's byte locks and mapping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/core/io/unix.h"

namespace qorda_core::io {
namespace {

class UnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombry-unix-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    unsetenv("VARLO_DISABLE_FILE_LOCK");
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static std::int32_t write(File& f, std::uint64_t pos, std::vector<std::uint8_t> bytes) {
    std::int32_t got = -1;
    auto r = f.pwrite(
        pos, Buffer::create(std::move(bytes)),
        Completion::new_write([&](CompletionResult res) { got = res.ok() ? res.value() : -2; }));
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.ok() && r.value().finished());  // finished inside the call
    return got;
  }
  static std::pair<std::int32_t, BufferRef> read(File& f, std::uint64_t pos, std::size_t len) {
    auto buf = Buffer::new_temporary(len);
    std::int32_t got = -1;
    auto r = f.pread(
        pos, Completion::new_read(buf, [&](ReadResult res) -> std::optional<CompletionError> {
          got = res.value().bytes;
          return std::nullopt;
        }));
    EXPECT_TRUE(r.ok());
    return {got, buf};
  }

  // Runs `fn` in a forked child and returns its exit code.
  static int in_child(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

  std::string dir_;
  UnixIO io_;
};

TEST_F(UnixTest, OpenMissingFileIsNotFound) {
  auto r = io_.open_file(path("missing.db"), OpenFlags::None, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().completion_error()->io_kind(), IoErrorKind::NotFound);
  EXPECT_EQ(r.error().to_string(), "I/O error (open): entity not found");
  auto nul = io_.open_file(std::string("a\0b", 3), OpenFlags::Create, false);
  EXPECT_EQ(nul.error().completion_error()->io_kind(), IoErrorKind::InvalidInput);
}

TEST_F(UnixTest, ReadWriteAndEndOfFile) {
  auto f = io_.open_file(path("a.db"), OpenFlags::Create, false).value();
  EXPECT_EQ(write(*f, 100, {1, 2, 3}), 3);
  EXPECT_EQ(f->size().value(), 103u);
  auto [n, buf] = read(*f, 100, 10);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(buf->as_slice()[2], 3);
  EXPECT_EQ(read(*f, 103, 10).first, 0);
  EXPECT_EQ(read(*f, 5000, 10).first, 0);
}

TEST_F(UnixTest, PwritevManyBuffersBackToBack) {
  auto f = io_.open_file(path("v.db"), OpenFlags::Create, false).value();
  std::vector<BufferRef> bufs;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> b(1 + i % 7, static_cast<std::uint8_t>(i));
    expected.insert(expected.end(), b.begin(), b.end());
    bufs.push_back(Buffer::create(std::move(b)));
    if (i % 500 == 0) bufs.push_back(Buffer::create({}));  // empty buffers add nothing
  }
  std::int32_t got = -1;
  ASSERT_TRUE(f->pwritev(8, std::move(bufs),
                         Completion::new_write([&](CompletionResult r) { got = r.value(); }))
                  .ok());
  EXPECT_EQ(got, static_cast<std::int32_t>(expected.size()));
  auto [n, buf] = read(*f, 8, expected.size());
  ASSERT_EQ(n, static_cast<std::int32_t>(expected.size()));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf->data()));

  std::int32_t zero = -1;
  ASSERT_TRUE(
      f->pwritev(0, {}, Completion::new_write([&](CompletionResult r) { zero = r.value(); })).ok());
  EXPECT_EQ(zero, 0);
}

// A file-size limit is errno EFBIG, a kind without a name of its own: the
// message keeps the system's text, so the cause is not lost.
TEST_F(UnixTest, WritePastFileSizeLimitKeepsSystemText) {
  const std::string want = std::string(" (") + std::strerror(EFBIG) + ")";
  const std::string p = path("limit.db");
  int code = in_child([&]() -> int {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    UnixIO io;
    auto f = io.open_file(p, OpenFlags::Create, false).value();
    std::vector<BufferRef> bufs;
    bufs.push_back(Buffer::create(std::vector<std::uint8_t>(4096, 1)));
    bufs.push_back(Buffer::create(std::vector<std::uint8_t>(4096, 2)));
    auto r = f->pwritev(4096, std::move(bufs), Completion::new_write(nullptr));
    if (r.ok()) return 11;
    const std::string text = r.error().to_string();
    if (text != "I/O error (pwritev): other error" + want) {
      std::fprintf(stderr, "got: %s\n", text.c_str());
      return 12;
    }
    return r.error().completion_error()->io_kind() == IoErrorKind::Other ? 0 : 13;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(UnixTest, TruncateAndErrors) {
  auto f = io_.open_file(path("t.db"), OpenFlags::Create, false).value();
  write(*f, 0, std::vector<std::uint8_t>(1000, 1));
  ASSERT_TRUE(f->truncate(10, Completion::new_trunc(nullptr)).ok());
  EXPECT_EQ(f->size().value(), 10u);
  Completion c = Completion::new_trunc(nullptr);
  auto big = f->truncate(9223372036854775808ull, c);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().completion_error()->io_kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(big.error().completion_error()->op(), "truncate");
  EXPECT_FALSE(c.finished());  // a refused operation leaves its completion alone

  // Writing through a read-only descriptor fails with the context "pwrite".
  auto ro = io_.open_file(path("t.db"), OpenFlags::ReadOnly, false).value();
  auto w = ro->pwrite(0, Buffer::create({1}), Completion::new_write(nullptr));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().completion_error()->op(), "pwrite");

  ASSERT_TRUE(io_.remove_file(path("t.db")).ok());
  auto gone = io_.remove_file(path("t.db"));
  EXPECT_EQ(gone.error().to_string(), "I/O error (remove_file): entity not found");
}

// The exact error a second process gets for a locked database.
int child_open_result(UnixIO& io, const std::string& p, const std::string& expected_error) {
  auto r = io.open_file(p, OpenFlags::None, false);
  if (r.ok()) return expected_error.empty() ? 0 : 1;
  return r.error().to_string() == expected_error ? 0 : 2;
}

TEST_F(UnixTest, SecondProcessGetsTheLockingError) {
  const std::string p = path("locked.db");
  const std::string locked =
      "Locking error: Failed locking file '" + p + "'. File is locked by another process";
  auto f = io_.open_file(p, OpenFlags::Create, false).value();
  EXPECT_EQ(in_child([&] { return child_open_result(io_, p, locked); }), 0);
  // Read-only and NoLock opens never take the lock, so they get in.
  EXPECT_EQ(in_child([&] {
              return io_.open_file(p, OpenFlags::ReadOnly, false).ok() &&
                             io_.open_file(p, OpenFlags::NoLock, false).ok()
                         ? 0
                         : 1;
            }),
            0);
  // With the variable set (even empty) nobody locks.
  EXPECT_EQ(in_child([&] {
              setenv("VARLO_DISABLE_FILE_LOCK", "", 1);
              return child_open_result(io_, p, "");
            }),
            0);
  f.reset();
  EXPECT_EQ(in_child([&] { return child_open_result(io_, p, ""); }), 0);
}

TEST_F(UnixTest, DisabledLockLetsTwoWritersIn) {
  const std::string p = path("free.db");
  setenv("VARLO_DISABLE_FILE_LOCK", "", 1);
  auto f = io_.open_file(p, OpenFlags::Create, false).value();
  EXPECT_EQ(in_child([&] {
              unsetenv("VARLO_DISABLE_FILE_LOCK");
              return child_open_result(io_, p, "");
            }),
            0);
  // Bytes that are not text count as unset.
  setenv("VARLO_DISABLE_FILE_LOCK", "\xff", 1);
  auto g = io_.open_file(path("other.db"), OpenFlags::Create, false).value();
  const std::string locked = "Locking error: Failed locking file '" + path("other.db") +
                             "'. File is locked by another process";
  EXPECT_EQ(in_child([&] {
              unsetenv("VARLO_DISABLE_FILE_LOCK");
              return child_open_result(io_, path("other.db"), locked);
            }),
            0);
  unsetenv("VARLO_DISABLE_FILE_LOCK");
}

TEST_F(UnixTest, ClosingAnotherDescriptorKeepsTheLock) {
  const std::string p = path("keep.db");
  const std::string locked =
      "Locking error: Failed locking file '" + p + "'. File is locked by another process";
  auto first = io_.open_file(p, OpenFlags::Create, false).value();
  // Another descriptor of the same file, opened and closed in this
  // process: with process-owned record locks this close would drop the lock.
  io_.open_file(p, OpenFlags::ReadOnly, false).value().reset();
  {
    int fd = ::open(p.c_str(), O_RDONLY);
    ::close(fd);
  }
  EXPECT_EQ(in_child([&] { return child_open_result(io_, p, locked); }), 0);

  // Two lockers in this process share the lock; it lasts until both close.
  auto second = io_.open_file(p, OpenFlags::None, false);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  first.reset();
  EXPECT_EQ(in_child([&] { return child_open_result(io_, p, locked); }), 0);
  second.value().reset();
  EXPECT_EQ(in_child([&] { return child_open_result(io_, p, ""); }), 0);
}

TEST_F(UnixTest, ForkedChildDoesNotInheritTheLockAsItsOwn) {
  const std::string p = path("fork.db");
  const std::string locked =
      "Locking error: Failed locking file '" + p + "'. File is locked by another process";
  auto f = io_.open_file(p, OpenFlags::Create, false).value();
  // The child inherits the parent's descriptor but is another process.
  EXPECT_EQ(in_child([&] { return child_open_result(io_, p, locked); }), 0);
  // And the parent's lock survives the child's exit.
  EXPECT_EQ(in_child([&] { return child_open_result(io_, p, locked); }), 0);
}

// Pipe-synchronised helper process holding byte locks.
struct Holder {
  int to_child[2];
  int to_parent[2];
  pid_t pid = -1;

  void start(const std::string& p, std::uint64_t offset, SharedWalOwnershipMode mode) {
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid = fork();
    if (pid == 0) {
      UnixIO io;
      auto f = io.open_shared_wal_file(p);
      char c = f.ok() && f.value()->shared_wal_lock_byte(offset, true, mode).ok() ? 'L' : 'E';
      (void)!::write(to_parent[1], &c, 1);
      (void)!::read(to_child[0], &c, 1);  // wait for the release order
      _exit(0);                           // exiting releases the lock
    }
    char c = 0;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
  }
  void release() {
    char c = 'R';
    (void)!::write(to_child[1], &c, 1);
    int status;
    waitpid(pid, &status, 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
  }
};

TEST_F(UnixTest, ByteLocksAcrossProcesses) {
  for (auto mode : {SharedWalOwnershipMode::LinuxOfd, SharedWalOwnershipMode::ProcessScopedFcntl}) {
    const std::string p = path("wal-qshm");
    auto f = io_.open_shared_wal_file(p).value();
    ASSERT_TRUE(f->shared_wal_set_len(4096).ok());
    Holder h;
    h.start(p, 120, mode);
    EXPECT_FALSE(f->shared_wal_try_lock_byte(120, true, mode).value());
    EXPECT_FALSE(f->shared_wal_try_lock_byte(120, false, mode).value());
    EXPECT_TRUE(f->shared_wal_try_lock_byte(121, true, mode).value());  // other bytes are free
    ASSERT_TRUE(f->shared_wal_unlock_byte(121, mode).ok());
    std::atomic<bool> got{false};
    std::thread waiter([&] { got = f->shared_wal_lock_byte(120, true, mode).ok(); });
    h.release();
    waiter.join();
    EXPECT_TRUE(got.load());
    ASSERT_TRUE(f->shared_wal_unlock_byte(120, mode).ok());
  }
}

void on_signal(int) {}

// Whether thread `tid` of this process is asleep in the kernel.
bool thread_sleeping(pid_t tid) {
  std::ifstream st("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(st)), {});
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'S';
}

TEST_F(UnixTest, InterruptedWaitingLockIsRetried) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: the wait returns EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const std::string p = path("intr-qshm");
  auto f = io_.open_shared_wal_file(p).value();
  ASSERT_TRUE(f->shared_wal_set_len(4096).ok());
  Holder h;
  h.start(p, 7, SharedWalOwnershipMode::LinuxOfd);
  std::atomic<pid_t> tid{0};
  std::atomic<int> result{-1};
  pthread_t handle{};
  std::thread waiter([&] {
    handle = pthread_self();
    tid = static_cast<pid_t>(gettid());
    result = f->shared_wal_lock_byte(7, true, SharedWalOwnershipMode::LinuxOfd).ok() ? 1 : 0;
  });
  while (tid.load() == 0 || !thread_sleeping(tid.load())) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    pthread_kill(handle, SIGUSR1);
    while (!thread_sleeping(tid.load()) && result.load() == -1) std::this_thread::yield();
  }
  EXPECT_EQ(result.load(), -1);  // interrupted, still waiting: not an error
  h.release();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(UnixTest, SharedMapping) {
  const std::string p = path("map-qshm");
  auto f = io_.open_shared_wal_file(p).value();
  ASSERT_TRUE(f->shared_wal_set_len(8192).ok());
  auto region = f->shared_wal_map(100, 10);
  ASSERT_TRUE(region.ok()) << region.error().to_string();
  EXPECT_EQ(region.value()->len(), 10u);
  std::memcpy(region.value()->ptr(), "0123456789", 10);
  auto [n, buf] = read(*f, 100, 10);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf->data()), 10), "0123456789");
  EXPECT_EQ(f->shared_wal_map(0, 0).error().to_string(),
            "Internal error: cannot map shared WAL coordination region with zero length");
  auto big = f->shared_wal_set_len(9223372036854775808ull);
  EXPECT_EQ(big.error().completion_error()->io_kind(), IoErrorKind::InvalidInput);
}

TEST_F(UnixTest, FileIdentity) {
  auto f = io_.open_file(path("id.db"), OpenFlags::Create, false).value();
  ASSERT_EQ(::symlink(path("id.db").c_str(), path("alias.db").c_str()), 0);
  EXPECT_EQ(io_.file_id(path("id.db")).value(), io_.file_id(path("alias.db")).value());
  auto missing = io_.file_id(path("nope"));
  EXPECT_EQ(missing.error().to_string(), "Internal error: failed to get file identity for '" +
                                             path("nope") + "': No such file or directory");
}

}  // namespace
}  // namespace qorda_core::io
