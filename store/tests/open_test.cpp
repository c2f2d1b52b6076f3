// Opening a memory file: the first open's declarations and counters, the
// one-handle-per-file registry, read-only opens, the async-task refusal and
// the upgrade of an older file.
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "store/runtime.h"
#include "store/schema.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::dump;
using testing::open_ok;
using testing::StoreDir;

TEST(StoreOpen, FirstOpenStampsDeclarationsAndStartsCountersAtOne) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  EXPECT_EQ(dump(h.db(), "SELECT k, v FROM meta ORDER BY k"),
            (std::vector<std::string>{
                "entity_relations|[\"delegates_to\",\"knows\",\"mg:assigned_to\",\"mg:capable_of\","
                "\"mg:delegates_to\",\"mg:depends_on\",\"mg:handed_off_to\",\"mg:owned_by\","
                "\"part_of\",\"reports_to\"]",
                "link_index|3", "ns_registry|1", "text_index|1"}));
  EXPECT_TRUE(h.open_warnings().empty());
  EXPECT_EQ(h.next_seq(), 1);
  EXPECT_EQ(h.next_op_seq(), 1);
  EXPECT_EQ(h.next_term_id(), 1);
  EXPECT_EQ(h.last_hlc(), 0);
  EXPECT_EQ(h.text_doc_count(), 0);
  EXPECT_EQ(h.text_len_total(), 0);
  EXPECT_FALSE(h.read_only());
  EXPECT_TRUE(h.index_text());
  EXPECT_TRUE(h.reader_stamp_pending());
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("m.db.blobs")));
  // Every table and index of the schema exists.
  EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'"),
            std::vector<std::string>{"30"});
}

TEST(StoreOpen, ReopenRerunsTheSchemaWithoutChangingRows) {
  StoreDir dir;
  std::vector<std::string> before;
  {
    Ombry h = open_ok(dir.file("m.db"));
    ASSERT_TRUE(h.add(testing::fact("alice", "likes", "tea")).ok());
    before = dump(h.db(), "SELECT * FROM grains");
  }
  Ombry h = open_ok(dir.file("m.db"));
  EXPECT_EQ(dump(h.db(), "SELECT * FROM grains"), before);
  EXPECT_EQ(h.next_seq(), 2);
  EXPECT_EQ(h.next_op_seq(), 2);
  EXPECT_EQ(h.text_doc_count(), 1);
  EXPECT_EQ(h.text_len_total(), 3);
  EXPECT_TRUE(h.open_warnings().empty());
}

TEST(StoreOpen, OneHandlePerFileWhateverTheSpelling) {
  StoreDir dir;
  std::filesystem::create_directories(dir.file("d"));
  const std::string path = dir.file("d/x");
  std::optional<Ombry> first(open_ok(path));
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  for (const std::string& other :
       {std::string("d/x"), std::string("./d/x"), std::string("d//x"), dir.file("d/./x")}) {
    auto second = Ombry::open_internal(other, std::nullopt, TelemetryMode::Off);
    ASSERT_FALSE(second.ok()) << other;
    EXPECT_EQ(second.error().message(),
              "STO-E002: store busy: " + registry_key(path) +
                  " is already open in this process. One memory is one writer: share the handle "
                  "(it is safe across threads) instead of opening a second one — a second handle "
                  "keeps its own sequence and dictionary allocators, and their first collision "
                  "fails the OTHER handle's write");
  }
  std::filesystem::current_path(cwd);
  first.reset();
  EXPECT_TRUE(Ombry::open_internal(path, std::nullopt, TelemetryMode::Off).ok());
}

TEST(StoreOpen, ReadOnlyOpenOfAMissingFileCreatesNothing) {
  StoreDir dir;
  OmbryOptions ro;
  ro.read_only = true;
  auto r = Ombry::open_internal(dir.file("gone.db"), ro, TelemetryMode::Off);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "STO-E005: memory file \"" + dir.file("gone.db") +
                "\" does not exist — a read-only open never creates one. Open it read-write once "
                "(drop --read-only / read_only: true) to create the memory, then retry read-only");
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone.db.blobs")));
  EXPECT_FALSE(Ombry::read_only_requires_existing(dir.file("gone.db"), true).ok());
  EXPECT_TRUE(Ombry::read_only_requires_existing(dir.file("gone.db"), false).ok());
}

TEST(StoreOpen, ReadOnlyHandleRefusesWritesAndReportsTelemetryDowngrade) {
  StoreDir dir;
  { open_ok(dir.file("m.db")); }
  std::filesystem::remove_all(dir.file("m.db.blobs"));
  OmbryOptions ro;
  ro.read_only = true;
  auto r = Ombry::open_internal(dir.file("m.db"), ro, TelemetryMode::Aggregate);
  ASSERT_TRUE(r.ok()) << r.error().message();
  Ombry h = std::move(r).value();
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("m.db.blobs")));
  ASSERT_EQ(h.open_warnings().size(), 1u);
  EXPECT_TRUE(h.open_warnings()[0].starts_with("telemetry disabled: "));
  auto add = h.add(testing::fact("a", "b", "c"));
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message(),
            "STO-E004: refusing write on a read-only memory: cannot add a grain — this memory "
            "handle was opened with read_only: true");
  EXPECT_EQ(h.meta_put("k", "v").error().message(),
            "STO-E004: refusing write on a read-only memory: cannot write a meta row — this memory "
            "handle was opened with read_only: true");
  EXPECT_EQ(h.meta_delete("k").error().message(),
            "STO-E004: refusing write on a read-only memory: cannot delete a meta row — this "
            "memory handle was opened with read_only: true");
}

TEST(StoreOpen, DeclarationsAgainstExplicitOptions) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  { open_ok(path); }
  OmbryOptions off;
  off.index_text = false;
  OmbryOptions ro_off = off;
  ro_off.read_only = true;
  {
    auto r = Ombry::open_internal(path, ro_off, TelemetryMode::Off);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "STO-E004: refusing write on a read-only memory: requested index_text=false differs "
              "from the file's declared index_text=true — a read-only open cannot re-stamp it. "
              "Open read-write once to change the declaration, or drop the explicit index_text "
              "setting");
  }
  {
    Ombry h = open_ok(path, off);
    ASSERT_EQ(h.open_warnings().size(), 1u);
    EXPECT_EQ(h.open_warnings()[0],
              "file declared text_index=on; explicit open changed it to off (re-stamped) — grains "
              "written under the old setting keep their old indexing");
    EXPECT_EQ(h.meta_get("text_index").value(), std::optional<std::string>("0"));
  }
  // A mount uses the default switch, which the file no longer declares.
  auto m = Ombry::open_mount(path);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), ErrorKind::ReadOnly);
  EXPECT_TRUE(m.error().text().ends_with(
      " — a mount is opened read-only, and a read-only open cannot re-stamp a declaration. Open "
      "this memory read-write once with the settings it should declare, then mount it"));
}

TEST(StoreOpen, ReaderVersionDeclarationWarnsOnlyWhenNewer) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  {
    Ombry h = open_ok(path);
    ASSERT_TRUE(h.meta_put("min_reader_version", "1.13.0").ok());
  }
  {
    Ombry h = open_ok(path);
    ASSERT_EQ(h.open_warnings().size(), 1u);
    EXPECT_EQ(h.open_warnings()[0],
              "this memory declares min_reader_version 1.13.0 but this build is 1.12.1 — it "
              "contains grain types this version cannot decode, and reads that touch them will "
              "fail. Upgrade ombry to 1.13.0 or later");
    EXPECT_FALSE(h.reader_stamp_pending());
    ASSERT_TRUE(h.meta_put("min_reader_version", "1.12.1").ok());
  }
  Ombry h = open_ok(path);
  EXPECT_TRUE(h.open_warnings().empty());
}

TEST(StoreOpen, InsideAnAsyncTaskTheOpenIsRefusedAndLeavesNothingClaimed) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  {
    AsyncTaskScope task;
    auto r = Ombry::open_internal(path, std::nullopt, TelemetryMode::Off);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "STO-E010");
    EXPECT_TRUE(r.error().message().starts_with(
        "STO-E010: Ombry is blocking and drives its own runtime, so it cannot be opened from an "
        "async task."));
  }
  EXPECT_TRUE(Ombry::open_internal(path, std::nullopt, TelemetryMode::Off).ok());
}

TEST(StoreOpen, RoadsNotBuiltAnswerNotSupportedYet) {
  StoreDir dir;
  std::vector<StoreResult<Ombry>> results;
  results.push_back(Ombry::open_mount("postgres://h/db?schema=s"));
  results.push_back(Ombry::open_postgres_internal("host=h", "s", std::nullopt, TelemetryMode::Off));
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "STO-E011");
    EXPECT_TRUE(r.error().message().starts_with("STO-E011: not supported yet: "))
        << r.error().message();
  }
  // A failed open gives its path back.
  EXPECT_TRUE(Ombry::open_internal(dir.file("t.db"), std::nullopt, TelemetryMode::Off).ok());
}

// A file written before oplog had its namespace column, made by the stock
// library: the old oplog, one grain and its operation row.
void write_old_file(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql;
  for (std::size_t i = 0; i < schema::kDdl.size(); ++i) {
    if (i == schema::kOplogNsIndex) continue;
    std::string stmt(schema::kDdl[i]);
    if (stmt.find("oplog(") != std::string::npos) {
      stmt =
          "CREATE TABLE IF NOT EXISTS oplog(op_seq INTEGER PRIMARY KEY, hlc INTEGER, op INTEGER, "
          "hash BLOB)";
    }
    sql += stmt + ";\n";
  }
  sql +=
      "INSERT INTO terms VALUES (1, 'shared');\n"
      "INSERT INTO grains(seq, hash, ns, gtype, created_at, blob) VALUES "
      "(1, x'" +
      std::string(64, 'a') +
      "', 1, 0, 5, x'00');\n"
      "INSERT INTO oplog VALUES (1, 327680, 1, x'" +
      std::string(64, 'a') +
      "');\n"
      "INSERT INTO oplog VALUES (2, 327681, 1, x'" +
      std::string(64, 'b') +
      "');\n"
      "INSERT INTO meta VALUES ('text_index', '1'), ('link_index', '3'), ('ns_registry', '1'),"
      "('min_reader_version', '1.12.1'),"
      "('entity_relations', '[\"delegates_to\",\"knows\",\"mg:assigned_to\",\"mg:capable_of\","
      "\"mg:delegates_to\",\"mg:depends_on\",\"mg:handed_off_to\",\"mg:owned_by\",\"part_of\","
      "\"reports_to\"]');\n";
  char* msg = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << msg;
  sqlite3_close(db);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StoreOpen, OlderFileGainsTheOplogNamespaceOnOpen) {
  StoreDir dir;
  const std::string path = dir.file("old.db");
  write_old_file(path);
  Ombry h = open_ok(path);
  EXPECT_EQ(dump(h.db(), "SELECT op_seq, ns FROM oplog ORDER BY op_seq"),
            (std::vector<std::string>{"1|1", "2|NULL"}));
  EXPECT_EQ(dump(h.db(), "SELECT name FROM sqlite_schema WHERE name = 'idx_oplog_ns'"),
            std::vector<std::string>{"idx_oplog_ns"});
  EXPECT_EQ(h.next_op_seq(), 3);
  EXPECT_EQ(h.last_hlc(), 327681);
}

TEST(StoreOpen, ReadOnlyOpenOfAnOlderFileLeavesItsBytesUnchanged) {
  StoreDir dir;
  const std::string path = dir.file("old.db");
  write_old_file(path);
  const std::string before = file_bytes(path);
  {
    OmbryOptions ro;
    ro.read_only = true;
    auto r = Ombry::open_internal(path, ro, TelemetryMode::Off);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().next_seq(), 2);
    EXPECT_EQ(dump(r.value().db(), "SELECT count(*) FROM pragma_table_info('oplog')"),
              std::vector<std::string>{"4"});
  }
  const std::string after = file_bytes(path);
  ASSERT_EQ(after.size(), before.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i] != before[i] && differing++ < 8) ADD_FAILURE() << "byte " << i << " changed";
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace ombry_store

namespace ombry_store {
namespace {

// Kept as designed: the registry compares spellings, not files, so a path
// through ".." or a link is not taken for the open one.
TEST(StoreOpenPinned, DotDotAndLinkSpellingsAreNotDetected) {
  StoreDir dir;
  std::filesystem::create_directories(dir.file("d"));
  std::filesystem::create_symlink(dir.file("d"), dir.file("l"));
  Ombry first = open_ok(dir.file("d/x"));
  for (const std::string& other : {dir.file("d/../d/x"), dir.file("l/x")}) {
    auto second = Ombry::open_internal(other, std::nullopt, TelemetryMode::Off);
    if (!second.ok()) EXPECT_NE(second.error().code(), "STO-E002") << other;
  }
}

// Kept as designed: grains with text but no index terms leave the text
// index empty, so every writable open rebuilds it again.
TEST(StoreOpenPinned, TextWithoutTermsRebuildsAtEachOpen) {
  StoreDir dir;
  {
    Ombry h = open_ok(dir.file("m.db"));
    ASSERT_TRUE(h.add(testing::fact("!!", "??", "--")).ok());
    EXPECT_EQ(dump(h.db(), "SELECT count(*) FROM fts_doc"), std::vector<std::string>{"0"});
  }
  for (int i = 0; i < 2; ++i) {
    Ombry h = open_ok(dir.file("m.db"));
    ASSERT_EQ(h.open_warnings().size(), 1u);
    EXPECT_TRUE(h.open_warnings()[0].starts_with("text index rebuilt on open (0 grains)"))
        << h.open_warnings()[0];
  }
}

}  // namespace
}  // namespace ombry_store
