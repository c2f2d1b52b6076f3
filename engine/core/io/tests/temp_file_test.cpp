// Temporary files, write batches and the back-end registry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "engine/core/io/memory.h"
#include "engine/core/io/registry.h"
#include "engine/core/io/sim.h"
#include "engine/core/io/temp_file.h"
#include "engine/core/io/unix.h"
#include "engine/core/io/write_batch.h"

namespace qorda_core::io {
namespace {

namespace fs = std::filesystem;

class TempDirEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombry-tmpdir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      setenv("TMPDIR", old_->c_str(), 1);
    else
      unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root_), {}));
  }

  std::string root_;
  std::optional<std::string> old_;
};

TEST_F(TempDirEnv, OnDiskTempFileLivesInItsOwnDirectory) {
  UnixIO io;
  for (TempStore store : {TempStore::Default, TempStore::File}) {
    auto a = TempFile::with_temp_store(io, store);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    auto b = TempFile::create(io);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(a.value().directory().has_value());
    const std::string dir = *a.value().directory();
    EXPECT_NE(dir, *b.value().directory());
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(root_));
    const std::string name = fs::path(dir).filename();
    EXPECT_EQ(name.size(), 10u);
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    for (char ch : name.substr(4))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << name;
    EXPECT_TRUE(fs::exists(dir + "/zaredav_temp_file"));
    ASSERT_TRUE(a.value()
                    .file()
                    ->pwrite(0, Buffer::create({1, 2, 3}), Completion::new_write(nullptr))
                    .ok());
    { TempFile gone = std::move(a).value(); }
    EXPECT_FALSE(fs::exists(dir));
  }
  EXPECT_EQ(entries(), 0u);
}

TEST_F(TempDirEnv, InMemoryTempFileTouchesNoDisk) {
  UnixIO io;
  auto t = TempFile::with_temp_store(io, TempStore::Memory);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t.value().directory().has_value());
  ASSERT_TRUE(
      t.value().file()->pwrite(0, Buffer::create({7}), Completion::new_write(nullptr)).ok());
  EXPECT_EQ(t.value().file()->size().value(), 1u);  // outlives its back-end's table
  EXPECT_EQ(entries(), 0u);
}

TEST_F(TempDirEnv, FailedOpenLeavesNothingBehind) {
  // A back-end that refuses to open: the fresh directory goes again.
  auto sim = std::make_shared<SimIO>();
  sim->crash_after(0);  // powered off: every open fails
  auto t = TempFile::create(*sim);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(entries(), 0u);
  setenv("TMPDIR", (root_ + "/missing").c_str(), 1);
  auto nodir = TempFile::create(*sim);
  ASSERT_FALSE(nodir.ok());
  EXPECT_EQ(nodir.error().completion_error()->op(), "tempdir");
  EXPECT_EQ(nodir.error().completion_error()->io_kind(), IoErrorKind::NotFound);
}

TEST(WriteBatch, RunsBecomeVectoredWrites) {
  for (bool defer : {false, true}) {
    auto sim = std::make_shared<SimIO>(SimOptions{.defer = defer});
    FileRef f = sim->open_file("db-wal", OpenFlags::Create, false).value();
    WriteBatch batch(f);
    batch.add_run(0, {Buffer::create(std::vector<std::uint8_t>(4096, 1)),
                      Buffer::create(std::vector<std::uint8_t>(4096, 2))});
    batch.add_run(40960, {Buffer::create(std::vector<std::uint8_t>(4096, 3))});
    auto cs = std::move(batch).submit();
    ASSERT_TRUE(cs.ok());
    ASSERT_EQ(cs.value().size(), 2u);
    ASSERT_TRUE(sim->drain_completions(cs.value()).ok());
    for (auto& c : cs.value()) EXPECT_TRUE(c.succeeded());
    EXPECT_EQ(sim->write_count("db-wal"), 2u);  // one write per run
    auto img = *sim->volatile_image("db-wal");
    ASSERT_EQ(img.size(), 40960u + 4096);
    EXPECT_EQ(img[4095], 1);
    EXPECT_EQ(img[4096], 2);
    EXPECT_EQ(img[40960], 3);
  }
  auto empty =
      WriteBatch(std::make_shared<MemoryIO>()->open_file("x", OpenFlags::Create, false).value())
          .submit();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(WriteBatch, ShortRunFailsInsteadOfPassingForSuccess) {
  auto sim = std::make_shared<SimIO>();
  sim->add_fault({.ops = SimOp::Write, .fault = SimFault::ShortWrite});
  FileRef f = sim->open_file("db-wal", OpenFlags::Create, false).value();
  WriteBatch batch(f);
  batch.add_run(0, {Buffer::new_temporary(4096), Buffer::new_temporary(4096)});
  auto cs = std::move(batch).submit().value();
  auto w = sim->wait_for_completion(cs[0]);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), "I/O error: partial write");

  // A run refused before it is under way ends the submission.
  sim->clear_faults();
  sim->add_fault({.ops = SimOp::Write, .skip = 1, .fault = SimFault::EioSync});
  WriteBatch two(f);
  two.add_run(0, {Buffer::new_temporary(512)});
  two.add_run(512, {Buffer::new_temporary(512)});
  EXPECT_FALSE(std::move(two).submit().ok());
}

TEST(Registry, NothingIsRegistered) {
  EXPECT_FALSE(get_registered_io("/any/path.db").has_value());
  EXPECT_FALSE(get_registered_io("").has_value());
}

}  // namespace
}  // namespace qorda_core::io
