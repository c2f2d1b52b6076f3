// The resumable open over a simulated disk whose operations complete only
// when the back-end is stepped: each step returns the I/O it waits for, a
// legacy (rollback-journal) file written by the stock library is switched to
// WAL mode when opened for writing and left alone when opened read-only.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "engine/core/connection/database.h"
#include "engine/core/io/sim.h"

namespace qorda_core {
namespace {

namespace fs = std::filesystem;

// A rollback-journal file made by the stock library, as bytes.
std::vector<std::uint8_t> legacy_file() {
  const fs::path p = fs::temp_directory_path() / ("open_async_" + std::to_string(getpid()) + ".db");
  fs::remove(p);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=DELETE; CREATE TABLE t(a INTEGER PRIMARY KEY, b);"
                         "CREATE INDEX t_b ON t(b); INSERT INTO t VALUES (1, 'x');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  fs::remove(p);
  return bytes;
}

struct Opened {
  std::shared_ptr<io::SimIO> sim;
  io::FileRef file;
  std::shared_ptr<storage::DatabaseStorage> storage;
};

Opened on_sim(const std::vector<std::uint8_t>& bytes) {
  Opened o;
  o.sim = std::make_shared<io::SimIO>(io::SimOptions{.seed = 7, .defer = true});
  o.file = o.sim->open_file("f.db", io::OpenFlags::Create, false).value();
  if (!bytes.empty()) {
    io::Completion c = io::Completion::new_write([](io::CompletionResult) {});
    auto issued = o.file->pwrite(0, io::Buffer::create(bytes), std::move(c));
    EXPECT_TRUE(issued.ok());
    EXPECT_TRUE(o.sim->wait_for_completion(std::move(issued).value()).ok());
  }
  o.storage = std::make_shared<storage::DatabaseFile>(o.file);
  return o;
}

// Steps the open to its end; the number of times it returned I/O.
std::size_t drive(Opened& o, OpenDbAsyncState& state, DatabaseOpenFlags flags,
                  std::shared_ptr<Database>* out) {
  std::size_t ios = 0;
  for (;;) {
    auto r = Database::open_with_flags_async(state, o.sim, "f.db", o.storage, flags, {});
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok()) return ios;
    if (r.value().is_done()) {
      *out = std::move(r.value()).value();
      return ios;
    }
    ++ios;
    EXPECT_TRUE(r.value().io().wait(*o.sim).ok());
  }
}

std::uint8_t byte_at(Opened& o, std::size_t at) {
  auto got = std::make_shared<std::uint8_t>(0);
  io::BufferRef buf = io::Buffer::new_temporary(100);
  io::Completion c = io::Completion::new_read(buf, [got, at](io::ReadResult r) {
    if (r.ok()) *got = r.value().buf->as_slice()[at];
    return std::optional<CompletionError>();
  });
  auto issued = o.storage->read_header(std::move(c));
  EXPECT_TRUE(issued.ok());
  EXPECT_TRUE(o.sim->wait_for_completion(std::move(issued).value()).ok());
  return *got;
}

TEST(ResumableOpen, LegacyFileIsSwitchedToWalStepByStep) {
  auto bytes = legacy_file();
  ASSERT_GT(bytes.size(), 100u);
  ASSERT_EQ(bytes[18], 1);
  Opened o = on_sim(bytes);
  OpenDbAsyncState state;
  std::shared_ptr<Database> db;
  // The header read, the page-1 read, its write and the sync each wait.
  EXPECT_GE(drive(o, state, DatabaseOpenFlags{}, &db), 4u);
  ASSERT_TRUE(db);
  EXPECT_EQ(state.phase, OpenDbAsyncPhase::Done);
  EXPECT_EQ(byte_at(o, 18), 2);
  EXPECT_EQ(byte_at(o, 19), 2);
  auto s = db->committed_schema();
  EXPECT_TRUE(s->get_btree_table("t"));
  EXPECT_EQ(s->get_indices("t").size(), 1u);

  // A finished state is not stepped again.
  auto again = Database::open_with_flags_async(state, o.sim, "f.db", o.storage, {}, {});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().to_string().find("called after completion"), std::string::npos);
}

TEST(ResumableOpen, ReadOnlyLegacyFileIsLeftInRollbackMode) {
  Opened o = on_sim(legacy_file());
  OpenDbAsyncState state;
  std::shared_ptr<Database> db;
  DatabaseOpenFlags ro;
  ro.bits = DatabaseOpenFlags::READ_ONLY;
  EXPECT_GE(drive(o, state, ro, &db), 1u);
  ASSERT_TRUE(db);
  EXPECT_EQ(byte_at(o, 18), 1);
  EXPECT_EQ(byte_at(o, 19), 1);
  EXPECT_TRUE(db->committed_schema()->get_btree_table("t"));
}

TEST(ResumableOpen, EmptyFileNeedsNoHeaderRead) {
  Opened o = on_sim({});
  OpenDbAsyncState state;
  std::shared_ptr<Database> db;
  drive(o, state, DatabaseOpenFlags{}, &db);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->page_size(), 4096u);
  EXPECT_EQ(open_phase_name(OpenDbAsyncPhase::ValidatingHeader), "ValidatingHeader");
  EXPECT_EQ(open_phase_name(OpenDbAsyncPhase::BootstrapMvStore), "BootstrapMvStore");
}

TEST(ResumableOpen, ShortHeaderIsAShortReadOfPageOne) {
  Opened o = on_sim(std::vector<std::uint8_t>(40, 0));
  OpenDbAsyncState state;
  for (int i = 0; i < 10; ++i) {
    auto r = Database::open_with_flags_async(state, o.sim, "f.db", o.storage, {}, {});
    if (!r.ok()) {
      EXPECT_NE(r.error().to_string().find("short read"), std::string::npos)
          << r.error().to_string();
      return;
    }
    ASSERT_FALSE(r.value().is_done());
    ASSERT_TRUE(r.value().io().wait(*o.sim).ok());
  }
  ADD_FAILURE() << "a 40-byte file opened";
}

// A disk that cannot say which file a path names.
class OpenAsyncNoIdentitySim : public io::SimIO {
 public:
  OpenAsyncNoIdentitySim() : io::SimIO(io::SimOptions{.seed = 9}) {}
  VResult<io::FileId> file_id(std::string_view path) override {
    return ombry::err(VarloError::internal("failed to get file identity for '" + std::string(path) +
                                           "': no metadata"));
  }
};

TEST(ResumableOpen, AFileWithoutAnIdentityIsRefusedNotOpenedTwice) {
  auto sim = std::make_shared<OpenAsyncNoIdentitySim>();
  auto file = sim->open_file("n.db", io::OpenFlags::Create, false).value();
  auto storage = std::make_shared<storage::DatabaseFile>(file);
  OpenDbAsyncState state;
  auto r = Database::open_with_flags_async(state, sim, "n.db", storage, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("failed to get file identity for 'n.db'"), std::string::npos)
      << r.error().to_string();
  // In memory there is no file to register: the same back-end opens it.
  OpenDbAsyncState memory;
  auto mem = io::block(*sim, [&] {
    return Database::open_with_flags_async(memory, sim, ":memory:", storage, {}, {});
  });
  EXPECT_TRUE(mem.ok()) << mem.error().to_string();
}

}  // namespace
}  // namespace qorda_core
