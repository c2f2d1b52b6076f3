// Extension VFS files: forwarding, result codes, completion references and
// callbacks that arrive during the call or from the progress routine.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>

#include "engine/core/io/vfs.h"

namespace qorda_core::io {
namespace {

// A scripted extension: one file of bytes; each callback returns the code
// set for it and reports its outcome at once or when run_once is called.
struct FakeExt {
  std::vector<std::uint8_t> data;
  bool defer = false;
  std::int32_t read_rc = 0, write_rc = 0, sync_rc = 0, trunc_rc = 0, lock_rc = 0, unlock_rc = 0;
  std::int64_t size_result = -2;           // -2: the real size
  std::int32_t forced_result = INT32_MIN;  // report this instead of the real count
  std::deque<std::function<void()>> queued;
  std::vector<std::uint64_t> write_offsets;
  int closes = 0, syncs = 0;

  void finish(VfsCompletionFn cb, void* ctx, std::int32_t n) {
    if (forced_result != INT32_MIN) n = forced_result;
    if (defer)
      queued.push_back([cb, ctx, n] { cb(n, ctx); });
    else
      cb(n, ctx);
  }
};

FakeExt* g_ext = nullptr;

extern "C" {
void* fake_open(const VfsRecord*, const char* path, std::int32_t, bool) {
  return std::strcmp(path, "missing") == 0 ? nullptr : g_ext;
}
void fake_close(void* f) { static_cast<FakeExt*>(f)->closes++; }
std::int32_t fake_read(void* f, std::uint8_t* buf, std::size_t len, std::uint64_t off,
                       VfsCompletionFn cb, void* ctx) {
  auto* e = static_cast<FakeExt*>(f);
  if (!result_code_ok(e->read_rc)) return e->read_rc;
  std::size_t n = off >= e->data.size() ? 0 : std::min(len, e->data.size() - off);
  if (n) std::memcpy(buf, e->data.data() + off, n);
  e->finish(cb, ctx, static_cast<std::int32_t>(n));
  return e->read_rc;
}
std::int32_t fake_write(void* f, const std::uint8_t* buf, std::size_t len, std::uint64_t off,
                        VfsCompletionFn cb, void* ctx) {
  auto* e = static_cast<FakeExt*>(f);
  if (!result_code_ok(e->write_rc)) return e->write_rc;
  e->write_offsets.push_back(off);
  if (e->data.size() < off + len) e->data.resize(off + len);
  std::memcpy(e->data.data() + off, buf, len);
  e->finish(cb, ctx, static_cast<std::int32_t>(len));
  return e->write_rc;
}
std::int32_t fake_sync(void* f, VfsCompletionFn cb, void* ctx) {
  auto* e = static_cast<FakeExt*>(f);
  e->syncs++;
  if (!result_code_ok(e->sync_rc)) return e->sync_rc;
  e->finish(cb, ctx, 0);
  return e->sync_rc;
}
std::int32_t fake_lock(void* f, bool) { return static_cast<FakeExt*>(f)->lock_rc; }
std::int32_t fake_unlock(void* f) { return static_cast<FakeExt*>(f)->unlock_rc; }
std::int64_t fake_size(void* f) {
  auto* e = static_cast<FakeExt*>(f);
  return e->size_result == -2 ? static_cast<std::int64_t>(e->data.size()) : e->size_result;
}
std::int32_t fake_truncate(void* f, std::uint64_t len, VfsCompletionFn cb, void* ctx) {
  auto* e = static_cast<FakeExt*>(f);
  if (!result_code_ok(e->trunc_rc)) return e->trunc_rc;
  e->data.resize(len);
  e->finish(cb, ctx, 0);
  return e->trunc_rc;
}
std::int32_t fake_run_once(const VfsRecord*) {
  while (!g_ext->queued.empty()) {
    auto f = std::move(g_ext->queued.front());
    g_ext->queued.pop_front();
    f();
  }
  return 0;
}
}

const VfsRecord kRecord{fake_open, fake_close,  fake_read, fake_write,    fake_sync,
                        fake_lock, fake_unlock, fake_size, fake_truncate, fake_run_once,
                        nullptr,   nullptr,     nullptr,   nullptr};

class VfsTest : public ::testing::Test {
 protected:
  void SetUp() override { g_ext = &ext_; }
  void TearDown() override { g_ext = nullptr; }
  FileRef open() { return mod_.open_file("db", OpenFlags::Create, false).value(); }
  FakeExt ext_;
  VfsMod mod_{&kRecord};
};

TEST_F(VfsTest, ReadFinishedDuringTheCallOrLater) {
  ext_.data.assign(4096, 7);
  FileRef f = open();
  auto buf = Buffer::new_temporary(4096);
  std::int32_t got = -1;
  auto cb = [&](ReadResult r) -> std::optional<CompletionError> {
    got = r.value().bytes;
    return std::nullopt;
  };
  Completion c = f->pread(0, Completion::new_read(buf, cb)).value();
  EXPECT_TRUE(c.finished());
  EXPECT_EQ(got, 4096);
  EXPECT_EQ(c.inner()->rc_count(), 1u);  // the extension gave its reference back

  ext_.defer = true;
  ext_.read_rc = 15;  // "EOF" still means accepted
  got = -1;
  Completion d = f->pread(0, Completion::new_read(buf, cb)).value();
  EXPECT_FALSE(d.finished());
  EXPECT_EQ(d.inner()->rc_count(), 2u);           // ours and the extension's
  ASSERT_TRUE(mod_.wait_for_completion(d).ok());  // step runs the progress routine
  EXPECT_EQ(got, 4096);
  EXPECT_EQ(d.inner()->rc_count(), 1u);
}

TEST_F(VfsTest, RefusalsAndTheirTexts) {
  FileRef f = open();
  struct Case {
    std::int32_t FakeExt::*code;
    std::function<VResult<Completion>(File&)> op;
    const char* text;
  };
  const Case cases[] = {
      {&FakeExt::read_rc,
       [](File& f) { return f.pread(0, Completion::new_read(Buffer::new_temporary(8), nullptr)); },
       "Extension error: pread failed"},
      {&FakeExt::write_rc,
       [](File& f) {
         return f.pwrite(0, Buffer::new_temporary(8), Completion::new_write(nullptr));
       },
       "Extension error: pwrite failed"},
      {&FakeExt::sync_rc, [](File& f) { return f.sync(Completion::new_sync(nullptr), 2); },
       "Extension error: sync failed"},
      {&FakeExt::trunc_rc, [](File& f) { return f.truncate(0, Completion::new_trunc(nullptr)); },
       "Extension error: truncate failed"},
  };
  for (const Case& c : cases) {
    ext_.*(c.code) = 1;
    auto r = c.op(*f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.text);
    ext_.*(c.code) = 0;
  }
  // A refused write leaves no reference to the completion or the buffer.
  ext_.write_rc = 1;
  BufferRef buf = Buffer::new_temporary(8);
  Completion w = Completion::new_write(nullptr);
  EXPECT_FALSE(f->pwrite(0, buf, w).ok());
  EXPECT_FALSE(w.finished());
  EXPECT_EQ(w.inner()->rc_count(), 1u);
  EXPECT_EQ(buf->rc_count(), 1u);
  ext_.write_rc = 0;

  ext_.size_result = -1;
  EXPECT_EQ(f->size().error().to_string(), "Extension error: size failed");
  ext_.size_result = 0;
  EXPECT_EQ(f->size().value(), 0u);

  EXPECT_TRUE(f->lock_file(true).ok());
  ext_.lock_rc = 20;
  EXPECT_EQ(f->lock_file(true).error().to_string(), "Extension error: Busy");
  ext_.unlock_rc = 14;
  EXPECT_EQ(f->unlock_file().error().to_string(), "Extension error: Error ");
  EXPECT_EQ(result_code_text(21), "Constraint Violation");
  EXPECT_EQ(result_code_text(99), "Unknown");
}

TEST_F(VfsTest, CountsPassUnchangedAndWritesStayAlive) {
  FileRef f = open();
  ext_.forced_result = -5;
  std::optional<std::int32_t> seen;
  Completion c = f->pwrite(0, Buffer::new_temporary(16),
                           Completion::new_write([&](CompletionResult r) { seen = r.value(); }))
                     .value();
  EXPECT_TRUE(c.succeeded());  // the count's meaning is the callback's affair
  EXPECT_EQ(seen, -5);
  ext_.forced_result = INT32_MIN;

  // Three writes for three buffers; finished after the third callback.
  ext_.defer = true;
  std::int32_t total = -1;
  BufferRef b10 = Buffer::new_temporary(10);
  Completion v = f->pwritev(100, {b10, Buffer::new_temporary(20), Buffer::new_temporary(30)},
                            Completion::new_write([&](CompletionResult r) { total = r.value(); }))
                     .value();
  EXPECT_EQ(ext_.write_offsets, (std::vector<std::uint64_t>{0, 100, 110, 130}));
  EXPECT_GE(b10->rc_count(), 2u);  // held by the pending piece
  ASSERT_TRUE(mod_.wait_for_completion(v).ok());
  EXPECT_EQ(total, 60);
  EXPECT_EQ(b10->rc_count(), 1u);
}

TEST_F(VfsTest, OpenCloseAndUnsupported) {
  EXPECT_EQ(mod_.open_file("missing", OpenFlags::None, false).error().to_string(),
            "Extension error: File not found");
  EXPECT_EQ(mod_.open_file(std::string("a\0b", 3), OpenFlags::None, false).error().to_string(),
            "Extension error: Failed to convert path to CString");
  {
    FileRef f = open();
    EXPECT_EQ(
        f->shared_wal_map(0, 8).error().to_string(),
        "Internal error: shared WAL coordination memory mapping is not supported for this file");
    EXPECT_DEATH((void)f->has_hole(0, 1),
                 "has_hole is not supported for the given IO implementation");
  }
  EXPECT_EQ(ext_.closes, 1);
  { VfsFileImpl null_handle(nullptr, &kRecord); }
  EXPECT_EQ(ext_.closes, 1);
  EXPECT_FALSE(mod_.supports_shared_wal_coordination());

  // A file without a record fails after finishing the completion with -1.
  VfsFileImpl orphan(g_ext, nullptr);
  std::optional<std::int32_t> n;
  Completion s = Completion::new_sync([&](CompletionResult r) { n = r.value(); });
  EXPECT_EQ(orphan.sync(s).error().to_string(), "Extension error: VFS is null");
  EXPECT_EQ(n, -1);
}

}  // namespace
}  // namespace qorda_core::io
