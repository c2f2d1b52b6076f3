// A connection's page key, cipher and initial page size: what a new file
// gets from its cipher, the page-size choice before the first page, and the
// refusals while page encryption cannot run.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/statement.h"
#include "engine/core/io/unix.h"

namespace qorda_core {
namespace {

namespace fs = std::filesystem;
using io::CipherMode;

TEST(InitialPageLayout, TheCipherTable) {
  struct Case {
    const char* name;
    CipherMode mode;
    int reserved;  // -1: left to the pager
  };
  const Case cases[] = {
      {"none", CipherMode::None, -1},
      {"aes128gcm", CipherMode::Aes128Gcm, 28},
      {"aes256gcm", CipherMode::Aes256Gcm, 28},
      {"aegis256", CipherMode::Aegis256, 48},
      {"aegis128l", CipherMode::Aegis128L, 32},
      {"aegis128x2", CipherMode::Aegis128X2, 32},
      {"aegis128x4", CipherMode::Aegis128X4, 32},
      {"aegis256x2", CipherMode::Aegis256X2, 48},
      {"aegis256x4", CipherMode::Aegis256X4, 48},
  };
  for (const auto& c : cases) {
    const InitialPageLayout layout = initial_page_layout(c.mode);
    EXPECT_EQ(layout.page_size, 4096u) << c.name;
    if (c.reserved < 0) {
      EXPECT_FALSE(layout.reserved.has_value()) << c.name;
    } else {
      ASSERT_TRUE(layout.reserved.has_value()) << c.name;
      EXPECT_EQ(*layout.reserved, c.reserved) << c.name;
    }
    if (c.mode != CipherMode::None) EXPECT_EQ(cipher_from_name(c.name), c.mode) << c.name;
  }
  EXPECT_EQ(cipher_from_name("AEGIS256"), CipherMode::Aegis256);
  EXPECT_FALSE(cipher_from_name("rot13").has_value());
  EXPECT_FALSE(cipher_from_name("none").has_value());
}

TEST(InitialPageLayout, ANewEmptyFileWithAegis256Gets4096ByteDataPagesAnd48ReservedBytes) {
  const InitialPageLayout layout = initial_page_layout(CipherMode::Aegis256);
  EXPECT_EQ(layout.page_size, 4096u);
  EXPECT_EQ(layout.reserved, std::optional<std::uint8_t>(48));
}

class EncryptionSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("encsettings_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::shared_ptr<Connection> open(const std::string& name) {
    auto db = Database::open_file(std::make_shared<io::UnixIO>(), (dir_ / name).string());
    EXPECT_TRUE(db.ok()) << db.error().to_string();
    dbs_.push_back(db.value());
    return db.value()->connect().value();
  }
  fs::path dir_;
  std::vector<std::shared_ptr<Database>> dbs_;
};

TEST_F(EncryptionSettings, TheSecondSettingInstallsOnlyWithTheFeature) {
  auto c = open("new.db");
  const std::uint64_t before = c->schema_generation();
  // One alone is only stored.
  ASSERT_TRUE(c->set_encryption_cipher(CipherMode::Aes256Gcm).ok());
  EXPECT_EQ(c->encryption_cipher(), CipherMode::Aes256Gcm);
  EXPECT_GT(c->schema_generation(), before);
  auto r = c->set_encryption_key(std::vector<std::uint8_t>(32, 7));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Invalid argument supplied: encryption is an opt in feature. enable it via passing "
            "`--experimental-encryption`");
  // The refused key is not kept.
  EXPECT_FALSE(c->has_encryption_key());
  // Key first, cipher second, with the feature: installed.
  DatabaseFeatures f;
  f.encryption = true;
  auto db = Database::open_file(std::make_shared<io::UnixIO>(), (dir_ / "new2.db").string(), {}, f);
  ASSERT_TRUE(db.ok());
  auto d = db.value()->connect().value();
  ASSERT_TRUE(d->set_encryption_key(std::vector<std::uint8_t>(16, 1)).ok());
  EXPECT_TRUE(d->has_encryption_key());
  ASSERT_TRUE(d->set_encryption_cipher(CipherMode::Aes128Gcm).ok());
  EXPECT_TRUE(d->has_encryption_key());
  EXPECT_EQ(d->page_cipher(), CipherMode::Aes128Gcm);
  EXPECT_EQ(db.value()->cipher_mode(), CipherMode::Aes128Gcm);
  // A second connection is there now: a key for it is refused.
  auto e = Database::open_file(std::make_shared<io::UnixIO>(), (dir_ / "new3.db").string(), {}, f);
  auto e1 = e.value()->connect().value();
  auto e2 = e.value()->connect().value();
  ASSERT_TRUE(e1->set_encryption_cipher(CipherMode::Aegis256).ok());
  r = e1->set_encryption_key(std::vector<std::uint8_t>(32, 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Invalid argument supplied: a page key is only accepted while this is the database's "
            "only connection");
}

TEST_F(EncryptionSettings, AKeyIsNotTakenForAFileOfPlainPages) {
  auto c = open("plain.db");
  ASSERT_TRUE(c->execute("CREATE TABLE t(a); INSERT INTO t VALUES (1)").ok());
  ASSERT_TRUE(c->set_encryption_cipher(CipherMode::Aes128Gcm).ok());
  auto r = c->set_encryption_key(std::vector<std::uint8_t>(16, 3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Invalid argument supplied: a page key is only accepted for a new database or one "
            "opened with it");
  // The file still reads.
  auto s = c->prepare("SELECT a FROM t");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s.value()->run_collect_rows().ok());
}

TEST_F(EncryptionSettings, ThePageSizeOfAFileWithoutPages) {
  struct Case {
    std::uint32_t size;
    std::uint16_t stored;  // 0: unchanged
  };
  for (const Case& c : {Case{1000, 0}, Case{131072, 0}, Case{256, 0}, Case{8192, 8192},
                        Case{65536, 1}, Case{4096, 4096}}) {
    auto conn = open("size" + std::to_string(c.size) + ".db");
    ASSERT_TRUE(conn->reset_page_size(c.size).ok()) << c.size;
    EXPECT_EQ(conn->page_size_setting(), c.stored) << c.size;
  }
  // A file with pages keeps its size.
  auto used = open("used.db");
  ASSERT_TRUE(used->execute("CREATE TABLE t(a)").ok());
  ASSERT_TRUE(used->reset_page_size(8192).ok());
  EXPECT_EQ(used->page_size_setting(), 0);
}

}  // namespace
}  // namespace qorda_core
