// The io_uring back-end. Every test skips where the kernel refuses a ring.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/core/io/io_uring.h"

namespace qorda_core::io {
namespace {

class UringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = UringIO::create();
    if (!r.ok()) {
      GTEST_SKIP() << "no io_uring here: " << r.error().to_string();
    }
    io_ = r.value();
    char tmpl[] = "/tmp/ombry-uring-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    unsetenv("VARLO_DISABLE_FILE_LOCK");
  }
  void TearDown() override {
    if (!dir_.empty()) {
      ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
  }
  std::string path(const std::string& n) const { return dir_ + "/" + n; }
  FileRef open(const std::string& n, OpenFlags f = OpenFlags::Create) {
    return io_->open_file(path(n), f, false).value();
  }

  std::shared_ptr<UringIO> io_;
  std::string dir_;
};

TEST_F(UringTest, WriteThenReadFinishInStep) {
  FileRef f = open("a.db");
  std::int32_t wrote = -1;
  Completion w = f->pwrite(4096, Buffer::create(std::vector<std::uint8_t>(100, 0x11)),
                           Completion::new_write([&](CompletionResult r) { wrote = r.value(); }))
                     .value();
  EXPECT_FALSE(w.finished());  // placed, not done
  ASSERT_TRUE(io_->wait_for_completion(w).ok());
  EXPECT_EQ(wrote, 100);
  auto buf = Buffer::new_temporary(200);
  std::int32_t got = -1;
  Completion r =
      f->pread(4096, Completion::new_read(buf,
                                          [&](ReadResult res) -> std::optional<CompletionError> {
                                            got = res.value().bytes;
                                            return std::nullopt;
                                          }))
          .value();
  EXPECT_FALSE(r.finished());
  ASSERT_TRUE(io_->wait_for_completion(r).ok());
  EXPECT_EQ(got, 100);  // short at the end of the file, passed on unchanged
  EXPECT_EQ(buf->as_slice()[99], 0x11);
  EXPECT_EQ(f->size().value(), 4196u);
  EXPECT_EQ(io_->in_flight(), 0u);
  ASSERT_TRUE(io_->step().ok());  // nothing in flight: returns at once
}

TEST_F(UringTest, MoreEntriesThanTheRingHolds) {
  FileRef f = open("many.db");
  std::vector<Completion> cs;
  for (int i = 0; i < 600; ++i) {
    cs.push_back(
        f->pwrite(static_cast<std::uint64_t>(i) * 8,
                  Buffer::create(std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(i))),
                  Completion::new_write(nullptr))
            .value());
  }
  cs.push_back(f->sync(Completion::new_sync(nullptr)).value());
  ASSERT_TRUE(io_->drain_completions(cs).ok());
  for (auto& c : cs) ASSERT_TRUE(c.succeeded());
  auto buf = Buffer::new_temporary(4800);
  Completion r = f->pread(0, Completion::new_read(buf, nullptr)).value();
  ASSERT_TRUE(io_->wait_for_completion(r).ok());
  for (int i = 0; i < 600; ++i) ASSERT_EQ(buf->as_slice()[i * 8 + 7], static_cast<std::uint8_t>(i));
}

TEST_F(UringTest, VectoredWrites) {
  FileRef f = open("v.db");
  // 600 separate buffers: more segments than one submission carries.
  std::vector<BufferRef> bufs;
  for (int i = 0; i < 600; ++i)
    bufs.push_back(Buffer::create(std::vector<std::uint8_t>(3, static_cast<std::uint8_t>(i))));
  int calls = 0;
  std::int32_t total = -1;
  Completion c = f->pwritev(10, std::move(bufs), Completion::new_write([&](CompletionResult r) {
                              ++calls;
                              total = r.value();
                            }))
                     .value();
  ASSERT_TRUE(io_->wait_for_completion(c).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(total, 1800);
  auto buf = Buffer::new_temporary(1800);
  ASSERT_TRUE(
      io_->wait_for_completion(f->pread(10, Completion::new_read(buf, nullptr)).value()).ok());
  for (int i = 0; i < 600; ++i) ASSERT_EQ(buf->as_slice()[i * 3 + 2], static_cast<std::uint8_t>(i));

  std::int32_t zero = -1;
  Completion e =
      f->pwritev(0, {}, Completion::new_write([&](CompletionResult r) { zero = r.value(); }))
          .value();
  ASSERT_TRUE(io_->wait_for_completion(e).ok());
  EXPECT_EQ(zero, 0);
}

TEST_F(UringTest, KernelErrorsFinishTheCompletion) {
  open("ro.db");
  FileRef ro = open("ro.db", OpenFlags::ReadOnly);
  Completion w = ro->pwrite(0, Buffer::create({1}), Completion::new_write(nullptr)).value();
  ASSERT_TRUE(io_->step().ok());  // the step itself succeeds
  ASSERT_TRUE(w.finished());
  EXPECT_EQ(w.get_error()->op(), "io_uring_cqe");
  std::vector<BufferRef> one{Buffer::create({1})};
  Completion v = ro->pwritev(0, one, Completion::new_write(nullptr)).value();
  ASSERT_TRUE(io_->step().ok());
  EXPECT_EQ(v.get_error()->op(), "pwritev");
}

TEST_F(UringTest, CancelKeepsTheAbortedOutcome) {
  FileRef f = open("c.db");
  Completion r = f->pread(0, Completion::new_read(Buffer::new_temporary(64), nullptr)).value();
  std::vector<Completion> list{r};
  ASSERT_TRUE(io_->cancel(list).ok());
  EXPECT_EQ(r.get_error()->kind(), CompletionError::Kind::Aborted);
  ASSERT_TRUE(io_->step().ok());  // the kernel's answers arrive and are ignored
  EXPECT_EQ(r.get_error()->kind(), CompletionError::Kind::Aborted);
  EXPECT_EQ(io_->in_flight(), 0u);
}

TEST_F(UringTest, TruncateEitherWay) {
  FileRef f = open("t.db");
  ASSERT_TRUE(
      io_->wait_for_completion(
             f->pwrite(0, Buffer::new_temporary(10000), Completion::new_write(nullptr)).value())
          .ok());
  Completion t = f->truncate(100, Completion::new_trunc(nullptr)).value();
  EXPECT_EQ(t.finished(), !io_->supports_truncate_op());
  ASSERT_TRUE(io_->wait_for_completion(t).ok());
  EXPECT_EQ(f->size().value(), 100u);
}

TEST_F(UringTest, FixedBufferSlots) {
  static std::uint8_t region[3][4096];
  EXPECT_EQ(io_->register_fixed_buffer(region[0], 4096).value(), 0u);
  EXPECT_EQ(io_->register_fixed_buffer(region[1], 4096).value(), 1u);
  auto third = io_->register_fixed_buffer(region[2], 4096);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().to_string(), "I/O error: no free fixed buffer slots");
  EXPECT_DEATH((void)io_->register_fixed_buffer(region[2], 100),
               "fixed buffer length must be logical block aligned");
}

TEST_F(UringTest, LockErrorsDoNotNameThePath) {
  FileRef f = open("lock.db");
  pid_t pid = fork();
  if (pid == 0) {
    auto r = UringIO::create();
    if (!r.ok()) _exit(3);
    auto g = r.value()->open_file(path("lock.db"), OpenFlags::None, false);
    _exit(!g.ok() && g.error().to_string() ==
                         "Locking error: Failed locking file. File is locked by another process"
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qorda_core::io
