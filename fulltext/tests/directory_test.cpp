#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "fulltext/composite_file.h"
#include "fulltext/footer.h"
#include "fulltext/ram_directory.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Result<void, IoError> write_file(const Directory& dir, const std::string& path,
                                 std::string_view content) {
  auto w = dir.open_write(path);
  if (!w.ok()) return err(IoError::other(w.error().debug()));
  TRY((*w)->write_all(bytes_of(content)));
  return terminate(std::move(*w));
}

std::vector<uint8_t> read_all(const Directory& dir, const std::string& path) {
  auto slice = dir.open_read(path);
  EXPECT_TRUE(slice.ok()) << path;
  return slice->read_bytes()->to_vec();
}

TEST(RamDirectory, FilesAndErrors) {
  RamDirectory dir;
  EXPECT_EQ(dir.open_read("none").error().kind, OpenReadError::Kind::FileDoesNotExist);
  EXPECT_EQ(dir.atomic_read("none").error().kind, OpenReadError::Kind::FileDoesNotExist);
  EXPECT_EQ(dir.delete_file("none").error().kind, DeleteError::Kind::FileDoesNotExist);
  ASSERT_TRUE(write_file(dir, "a", "").ok());
  auto empty = dir.open_read("a");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_EQ(empty->read_bytes()->len(), 0u);

  ASSERT_TRUE(write_file(dir, "b", "hello").ok());
  auto again = dir.open_write("b");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, OpenWriteError::Kind::FileAlreadyExists);
  EXPECT_EQ(read_all(dir, "b"), bytes_of("hello"));

  ASSERT_TRUE(dir.atomic_write("m", {}).ok());
  EXPECT_TRUE(dir.atomic_read("m")->empty());
  auto clone = dir.box_clone();
  EXPECT_EQ(clone->identity(), dir.identity());
  EXPECT_NE(RamDirectory().identity(), dir.identity());
  EXPECT_TRUE(*clone->exists("b"));
  ASSERT_TRUE(clone->delete_file("b").ok());
  EXPECT_FALSE(*dir.exists("b"));
}

TEST(RamDirectory, TerminateDrainsTheBufferBeforeTheInnerTerminate) {
  RamDirectory dir;
  auto w = dir.open_write("f");
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->write_all(bytes_of("abc")).ok());
  // Buffered, not yet visible.
  EXPECT_TRUE(read_all(dir, "f").empty());
  ASSERT_TRUE(terminate(std::move(*w)).ok());
  EXPECT_EQ(read_all(dir, "f"), bytes_of("abc"));
}

TEST(RamDirectory, EmptyWatchHandleNeverRuns) {
  auto h = WatchHandle::empty();
  (*h.callback())();  // a no-op
  RamDirectory dir;
  std::atomic<int> runs = 0;
  {
    auto handle = dir.watch(std::make_shared<const std::function<void()>>([&] { ++runs; }));
    ASSERT_TRUE(handle.ok());
    ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")).ok());
    EXPECT_EQ(runs, 1);
  }
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")).ok());
  EXPECT_EQ(runs, 1);  // the registration ended with its handle
}

TEST(Locks, NonBlockingLockIsBusyWhileHeld) {
  RamDirectory dir;
  {
    auto lock = dir.acquire_lock(index_writer_lock());
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(*dir.exists(".tindrel-writer.lock"));
    EXPECT_TRUE(read_all(dir, ".tindrel-writer.lock").empty());
    auto second = dir.box_clone()->acquire_lock(index_writer_lock());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, LockError::Kind::LockBusy);
  }
  EXPECT_FALSE(*dir.exists(".tindrel-writer.lock"));
  EXPECT_TRUE(dir.acquire_lock(index_writer_lock()).ok());
}

TEST(Locks, LockFileLeftByAnotherProcessKeepsTheLockHeld) {
  RamDirectory dir;
  ASSERT_TRUE(write_file(dir, ".tindrel-meta.lock", "").ok());
  auto r = acquire_lock_with_retry(dir, meta_lock(), 3, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, LockError::Kind::LockBusy);
  // The file disappears between attempts: a later attempt succeeds.
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)dir.delete_file(".tindrel-meta.lock");
  });
  auto later = acquire_lock_with_retry(dir, meta_lock(), 2000, 5);
  remover.join();
  EXPECT_TRUE(later.ok());
}

// On a directory whose open_write replaces existing files, the file protocol
// alone lets two writers in; the in-process table keeps them apart.
TEST(Locks, ReplacingDirectoryStillExcludesWithinTheProcess) {
  RamDirectory dir(RamDirectory::Mode::ReplaceOnOpenWrite);
  auto first = dir.acquire_lock(index_writer_lock());
  ASSERT_TRUE(first.ok());
  auto second = dir.box_clone()->acquire_lock(index_writer_lock());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, LockError::Kind::LockBusy);
  // Another directory is another identity.
  RamDirectory other(RamDirectory::Mode::ReplaceOnOpenWrite);
  EXPECT_TRUE(other.acquire_lock(index_writer_lock()).ok());
  // The meta lock is separate from the writer lock.
  EXPECT_TRUE(dir.acquire_lock(meta_lock()).ok());
  first = Result<DirectoryLock, LockError>(err(LockError::busy()));  // drops the lock
  EXPECT_TRUE(dir.acquire_lock(index_writer_lock()).ok());
}

TEST(Locks, ManyThreadsOneHolderAtATime) {
  RamDirectory dir(RamDirectory::Mode::ReplaceOnOpenWrite);
  std::atomic<int> inside = 0, max_inside = 0, done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto lock = acquire_lock_with_retry(dir, meta_lock(), 10000000, 0);
        ASSERT_TRUE(lock.ok());
        int now = ++inside;
        int prev = max_inside.load();
        while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
        }
        --inside;
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 120);
  EXPECT_EQ(max_inside, 1);
}

// A directory whose writes fail, for the error paths of locks and files.
class FailingDirectory final : public Directory {
 public:
  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<FailingDirectory>();
  }
  std::string debug() const override { return "FailingDirectory"; }
  std::string identity() const override { return "failing"; }
  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& p) const override {
    return err(OpenReadError::does_not_exist(p));
  }
  Result<void, DeleteError> delete_file(const std::string& p) const override {
    return err(DeleteError::io(IoError::other("no delete"), p));
  }
  Result<bool, OpenReadError> exists(const std::string&) const override { return false; }
  Result<std::unique_ptr<WriteHandle>, OpenWriteError> open_write(
      const std::string& p) const override {
    return err(OpenWriteError::io(IoError::other("disk full"), p));
  }
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::string& p) const override {
    return err(OpenReadError::does_not_exist(p));
  }
  Result<void, IoError> atomic_write(const std::string&, std::span<const uint8_t>) const override {
    return err(IoError::other("no"));
  }
  Result<void, IoError> sync_directory() const override { return {}; }
  Result<WatchHandle, TindrelError> watch(WatchCallback) const override {
    return WatchHandle::empty();
  }
};

TEST(Locks, IoErrorEndsABlockingAcquisitionAtOnce) {
  FailingDirectory dir;
  auto start = std::chrono::steady_clock::now();
  auto r = dir.acquire_lock(meta_lock());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, LockError::Kind::IoError);
  EXPECT_EQ(r.error().io_error->message, "disk full");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The failed attempt left no entry behind.
  auto again = dir.acquire_lock(index_writer_lock());
  EXPECT_EQ(again.error().kind, LockError::Kind::IoError);
}

// ---- footer ----

std::vector<uint8_t> footed(std::span<const uint8_t> body, uint32_t format = 7) {
  std::vector<uint8_t> out(body.begin(), body.end());
  Footer f{Version{0, 26, 1, format}, Crc32::of(body)};
  auto tail = f.serialize();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(Footer, EmptyBodyLayoutIsPinned) {
  std::vector<uint8_t> out;
  auto w = std::make_unique<FooterProxy>(std::make_unique<VecWriter>(out));
  ASSERT_TRUE(terminate(std::move(w)).ok());
  const std::string json =
      R"({"version":{"major":0,"minor":26,"patch":1,"index_format_version":7},"crc":0})";
  ASSERT_EQ(json.size(), 77u);
  std::vector<uint8_t> want(json.begin(), json.end());
  for (uint8_t b : {0x4D, 0x00, 0x00, 0x00, 0x39, 0x05, 0x00, 0x00}) want.push_back(b);
  EXPECT_EQ(out, want);
}

TEST(Footer, CrcIsIndependentOfWriteSplits) {
  std::vector<uint8_t> one, two;
  auto w1 = std::make_unique<FooterProxy>(std::make_unique<VecWriter>(one));
  ASSERT_TRUE(w1->write_all(bytes_of("ABC")).ok());
  ASSERT_TRUE(terminate(std::move(w1)).ok());
  auto w2 = std::make_unique<FooterProxy>(std::make_unique<VecWriter>(two));
  ASSERT_TRUE(w2->write_all(bytes_of("A")).ok());
  ASSERT_TRUE(w2->write_all(bytes_of("BC")).ok());
  ASSERT_TRUE(terminate(std::move(w2)).ok());
  EXPECT_EQ(one, two);
  auto [footer, body] = *Footer::extract_footer(FileSlice::from_vec(one));
  EXPECT_EQ(footer.crc, 0xA3830348u);  // CRC-32 of "ABC"
  EXPECT_EQ(footer.version, engine_version());
  EXPECT_EQ(body.read_bytes()->to_vec(), bytes_of("ABC"));
}

TEST(Footer, DamagedFilesGiveTheirErrors) {
  auto with_tail = [](std::string json, uint32_t len, uint32_t magic) {
    std::vector<uint8_t> v(json.begin(), json.end());
    append_u32_le(v, len);
    append_u32_le(v, magic);
    return v;
  };
  const std::string good = Footer{engine_version(), 5}.to_json();
  const uint32_t glen = static_cast<uint32_t>(good.size());
  struct Case {
    std::vector<uint8_t> file;
    IoErrorKind kind;
    std::string message;  // empty: only the kind is pinned
  } cases[] = {
      {{}, IoErrorKind::UnexpectedEof, "File corrupted. The file is smaller than 4 bytes (len=0)."},
      {{1, 2, 3},
       IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=3)."},
      // 4 to 7 bytes: too short for the tail, never an underflowing read.
      {{0x39, 0x05, 0, 0}, IoErrorKind::UnexpectedEof, ""},
      {{1, 2, 3, 4, 0x39, 0x05, 0}, IoErrorKind::UnexpectedEof, ""},
      {{0, 0, 0, 0, 0, 0, 0, 0},
       IoErrorKind::InvalidData,
       "Footer magic byte mismatch. File corrupted or index was created using old an tindrel "
       "version which is not supported anymore. Please use tindrel 0.15 or above to recreate the "
       "index."},
      // A wrong magic wins over an absurd length.
      {with_tail("", 4000000000u, 7), IoErrorKind::InvalidData,
       "Footer magic byte mismatch. File corrupted or index was created using old an tindrel "
       "version which is not supported anymore. Please use tindrel 0.15 or above to recreate the "
       "index."},
      {with_tail("", 50001, 1337), IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index "
       "was created with a different & old version of tindrel."},
      {with_tail("", 50000, 1337), IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=50008)."},
      {with_tail(good.substr(0, 20), 20, 1337), IoErrorKind::UnexpectedEof, ""},
      {with_tail(R"({"version":{"major":0,"minor":26,"patch":1,"index_format_version":7}})", 69,
                 1337),
       IoErrorKind::InvalidData, "missing field `crc`"},
      {with_tail(
           R"({"crc":1,"crc":2,"version":{"major":0,"minor":26,"patch":1,"index_format_version":7}})",
           85, 1337),
       IoErrorKind::InvalidData, "duplicate field `crc`"},
      {with_tail(R"({"version":{"major":0,"minor":26,"patch":1},"crc":1})", 52, 1337),
       IoErrorKind::InvalidData, "missing field `index_format_version`"},
      {with_tail(R"({"version":3,"crc":1})", 21, 1337), IoErrorKind::InvalidData,
       "invalid type: integer `3`, expected struct Version"},
      {with_tail(
           R"({"version":{"major":0,"minor":26,"patch":1,"index_format_version":7},"crc":-1})", 78,
           1337),
       IoErrorKind::InvalidData, ""},
      {with_tail(good + "x", glen + 1, 1337), IoErrorKind::InvalidData, ""},
  };
  for (const auto& c : cases) {
    auto r = Footer::extract_footer(FileSlice::from_vec(c.file));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(Footer, ReaderAcceptsReorderedAndExtraMembersAndWhiteSpace) {
  const char* texts[] = {
      R"({"crc":9,"version":{"index_format_version":7,"patch":1,"minor":26,"major":0}})",
      R"({"version":{"major":0,"minor":26,"patch":1,"index_format_version":7},"crc":9,"x":[1]})",
      (" {\"version\":{\"major\":0,\"minor\":26,\"patch\":1,\"index_format_version\":7},"
       "\"crc\":9} \n"),
  };
  for (const char* t : texts) {
    std::vector<uint8_t> file = bytes_of("body");
    std::string s = t;
    file.insert(file.end(), s.begin(), s.end());
    append_u32_le(file, static_cast<uint32_t>(s.size()));
    append_u32_le(file, 1337);
    auto r = Footer::extract_footer(FileSlice::from_vec(file));
    ASSERT_TRUE(r.ok()) << t << ": " << r.error().message;
    EXPECT_EQ(r->first.crc, 9u);
    EXPECT_EQ(r->second.len(), 4u);
  }
}

TEST(Footer, IndexFormatCheck) {
  for (uint32_t fmt : {3u, 4u, 7u, 8u}) {
    auto [footer, body] = *Footer::extract_footer(FileSlice::from_vec(footed(bytes_of("x"), fmt)));
    auto ok = footer.is_compatible();
    EXPECT_EQ(ok.ok(), fmt >= 4 && fmt <= 7) << fmt;
    if (!ok.ok()) {
      EXPECT_EQ(TindrelError(ok.error()).display(),
                "Failed to open file for read: 'IncompatibleIndex(Library version: 7, index "
                "version: " +
                    std::to_string(fmt) +
                    ". Change tindrel to a version compatible with index format " +
                    std::to_string(fmt) + " (e.g. 0.26.x) and rebuild your project.)'");
    }
  }
}

TEST(Footer, RandomBodiesRoundTrip) {
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    std::vector<uint8_t> body(rng() % 20000);
    for (auto& b : body) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> out;
    auto w = std::make_unique<FooterProxy>(std::make_unique<VecWriter>(out));
    size_t at = 0;
    while (at < body.size()) {
      size_t n = std::min<size_t>(body.size() - at, rng() % 5000 + 1);
      ASSERT_TRUE(w->write_all({body.data() + at, n}).ok());
      at += n;
    }
    ASSERT_TRUE(terminate(std::move(w)).ok());
    auto r = Footer::extract_footer(FileSlice::from_vec(out));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first.crc, Crc32::of(body));
    EXPECT_EQ(r->second.read_bytes()->to_vec(), body);
  }
}

// ---- composite files ----

std::vector<uint8_t> hexv(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

struct Section {
  Field field;
  std::string content;
};

std::vector<uint8_t> composite_bytes(const std::vector<Section>& sections) {
  std::vector<uint8_t> out;
  CompositeWrite w(std::make_unique<VecWriter>(out));
  for (const auto& s : sections) {
    auto& sw = w.start_section(s.field);
    EXPECT_TRUE(sw.write_all(bytes_of(s.content)).ok());
  }
  EXPECT_TRUE(w.close().ok());
  return out;
}

TEST(CompositeFile, LayoutsArePinned) {
  struct Case {
    std::vector<Section> sections;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {{}, hexv({0x80, 0x01, 0, 0, 0})},
      {{{3, "hello"}},
       [] {
         auto v = bytes_of("hello");
         for (int b : {0x81, 0x80, 0x03, 0, 0, 0, 0x80, 0x07, 0, 0, 0}) v.push_back(b);
         return v;
       }()},
      {{{0, "abc"}, {1, "de"}},
       [] {
         auto v = bytes_of("abcde");
         for (int b : {0x82, 0x80, 0, 0, 0, 0, 0x80, 0x83, 1, 0, 0, 0, 0x80, 0x0D, 0, 0, 0})
           v.push_back(b);
         return v;
       }()},
  };
  for (const auto& c : cases) {
    auto bytes = composite_bytes(c.sections);
    EXPECT_EQ(bytes, c.bytes);
    auto file = CompositeFile::open(FileSlice::from_vec(bytes));
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(file->num_sections(), c.sections.size());
    for (const auto& s : c.sections) {
      auto slice = file->open_read(s.field);
      ASSERT_TRUE(slice.has_value());
      EXPECT_EQ(slice->read_bytes()->to_vec(), bytes_of(s.content));
    }
    EXPECT_FALSE(file->open_read(4).has_value());
    EXPECT_FALSE(file->open_read_with_idx(3, 1).has_value());
  }
}

TEST(CompositeFile, DamagedTablesAreRefused) {
  auto with_table = [](std::vector<uint8_t> body, std::vector<uint8_t> table) {
    body.insert(body.end(), table.begin(), table.end());
    append_u32_le(body, static_cast<uint32_t>(table.size()));
    return body;
  };
  struct Case {
    std::vector<uint8_t> file;
    IoErrorKind kind;
    std::string message;
  } cases[] = {
      {{}, IoErrorKind::InvalidData, ""},
      {{1, 2, 3}, IoErrorKind::InvalidData, ""},
      {hexv({0x80, 0x09, 0, 0, 0}), IoErrorKind::InvalidData, ""},  // table beyond the body
      {hexv({0xff, 0xff, 0xff, 0xff}), IoErrorKind::InvalidData, ""},
      // Stops after the field id: the index VInt is missing.
      {with_table(bytes_of("hello"), hexv({0x81, 0x80, 3, 0, 0, 0})), IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      // Stops inside the field id.
      {with_table(bytes_of("hello"), hexv({0x81, 0x80, 3, 0})), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      // A section starting beyond the table.
      {with_table(bytes_of("hello"), hexv({0x81, 0x86, 3, 0, 0, 0, 0x80})),
       IoErrorKind::InvalidData, ""},
      // Offsets adding up past the table across entries.
      {with_table(bytes_of("hello"), hexv({0x82, 0x83, 0, 0, 0, 0, 0x80, 0x83, 1, 0, 0, 0, 0x80})),
       IoErrorKind::InvalidData, ""},
      // A huge count with a tiny table fails at the first missing entry.
      {with_table({}, hexv({0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x7f, 0x81})),
       IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
  };
  for (const auto& c : cases) {
    auto r = CompositeFile::open(FileSlice::from_vec(c.file));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(CompositeFile, LaterEntryWinsAndEmptySectionsWork) {
  auto body = bytes_of("abcdef");
  std::vector<uint8_t> table =
      hexv({0x83, 0x80, 1, 0, 0, 0, 0x80, 0x82, 1, 0, 0, 0, 0x80, 0x80, 2, 0, 0, 0, 0x80});
  body.insert(body.end(), table.begin(), table.end());
  append_u32_le(body, static_cast<uint32_t>(table.size()));
  auto file = CompositeFile::open(FileSlice::from_vec(body));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->open_read(1)->len(), 0u);
  EXPECT_EQ(file->open_read(2)->read_bytes()->to_vec(), bytes_of("cdef"));
  EXPECT_FALSE(CompositeFile::empty().open_read(0).has_value());
}

TEST(CompositeFileDeathTest, SecondSectionOfAFieldStops) {
  std::vector<uint8_t> out;
  CompositeWrite w(std::make_unique<VecWriter>(out));
  (void)w.start_section(1);
  EXPECT_DEATH((void)w.start_section(1),
               "assertion failed: !self.offsets.iter\\(\\).any\\(\\|el\\| el.0 == file_addr\\)");
}

}  // namespace
}  // namespace ombry::fulltext
