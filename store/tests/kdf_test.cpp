// Passphrase keys and the ".kdf" sidecar: the parser's every refusal, the
// Argon2id and HKDF vectors, the sidecar's life on disk, and keyed opens of
// a memory file end to end.
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "common/hex.h"
#include "core/unicode.h"
#include "store/kdf.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::read_file;
using testing::StoreDir;

std::string hex(const SecretKey& k) { return ombry::hex::encode(k.bytes()); }

void spit(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

const std::string kSalt = "000102030405060708090a0b0c0d0e0f";

TEST(KdfSidecar, ParseRefusesEachMalformedField) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string p = "/m.db.kdf";
  const Case cases[] = {
      {"v1 argon2id " + kSalt + " 19456 2 1\n", ""},
      {"v1\targon2id\t" + kSalt + "\t19456\t2\t1\r\n", ""},
      {"  v1 argon2id " + kSalt + " +19456 2 1", ""},
      {"v1 argon2id " + ombry_core::unicode::ascii_upper(kSalt) + " 8 1 1", ""},
      {"v1 argon2id " + kSalt + " 1048576 16 16", ""},
      {"", "malformed KDF sidecar: /m.db.kdf"},
      {"v1 argon2id " + kSalt + " 19456 2", "malformed KDF sidecar: /m.db.kdf"},
      {"v1 argon2id " + kSalt + " 19456 2 1 1", "malformed KDF sidecar: /m.db.kdf"},
      {"v2 argon2id " + kSalt + " 19456 2 1", "malformed KDF sidecar: /m.db.kdf"},
      {"v1 argon2i " + kSalt + " 19456 2 1", "malformed KDF sidecar: /m.db.kdf"},
      {"V1 argon2id " + kSalt + " 19456 2 1", "malformed KDF sidecar: /m.db.kdf"},
      {"v1 argon2id 0001020 19456 2 1", "Odd number of digits"},
      {"v1 argon2id 0g0102030405060708090a0b0c0d0e0f 19456 2 1",
       "Invalid character 'g' at position 1"},
      {"v1 argon2id 000102030405060708090a0b0c0d0e 19456 2 1", "KDF salt has wrong length"},
      {"v1 argon2id " + kSalt + "00 19456 2 1", "KDF salt has wrong length"},
      {"v1 argon2id " + kSalt + " 19x56 2 1", "invalid digit found in string"},
      {"v1 argon2id " + kSalt + " 19456 -2 1", "invalid digit found in string"},
      {"v1 argon2id " + kSalt + " 19456 2 +", "invalid digit found in string"},
      {"v1 argon2id " + kSalt + " 4294967296 2 1", "number too large to fit in target type"},
      // The memory cost fails first, before the later fields are read.
      {"v1 argon2id " + kSalt + " 99999999999 x 1", "number too large to fit in target type"},
      {"v1 argon2id " + kSalt + " 7 2 1", "KDF parameters out of range"},
      {"v1 argon2id " + kSalt + " 1048577 2 1", "KDF parameters out of range"},
      {"v1 argon2id " + kSalt + " 19456 0 1", "KDF parameters out of range"},
      {"v1 argon2id " + kSalt + " 19456 17 1", "KDF parameters out of range"},
      {"v1 argon2id " + kSalt + " 19456 2 0", "KDF parameters out of range"},
      {"v1 argon2id " + kSalt + " 19456 2 17", "KDF parameters out of range"},
  };
  for (const Case& c : cases) {
    auto r = parse_kdf_sidecar(c.text, p);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(ombry::hex::encode(r.value().salt), kSalt);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), "CRY-E001: crypto error: " + c.error) << c.text;
  }
  auto p2 = parse_kdf_sidecar("v1 argon2id " + kSalt + " 19456 2 1\n", p).value();
  EXPECT_EQ(p2.memory_kib, 19456u);
  EXPECT_EQ(p2.time_cost, 2u);
  EXPECT_EQ(p2.lanes, 1u);
  EXPECT_EQ(kdf_sidecar_text(p2), "v1 argon2id " + kSalt + " 19456 2 1\n");
}

// The published Argon2id version 0x13 vectors ("password", "somesalt",
// 32 bytes out) and the derivation's cost checks, in their order.
TEST(KdfSidecar, Argon2idVectorsAndCostChecks) {
  const std::string salt = "somesalt";
  const std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(salt.data()),
                                        salt.size());
  struct Vector {
    std::uint32_t m, t, p;
    std::string out;
  };
  const Vector vectors[] = {
      {256, 2, 1, "9dfeb910e80bad0311fee20f9c0e2b12c17987b4cac90c2ef54d5b3021c68bfe"},
      {256, 2, 2, "6d093c501fd5999645e0ea3bf620d7b8be7fd2db59c20d9fff9539da2bf57037"},
      {65536, 2, 1, "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7"},
  };
  for (const Vector& v : vectors) {
    auto k = argon2id_key("password", s, v.m, v.t, v.p);
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(hex(k.value()), v.out) << v.m << "/" << v.t << "/" << v.p;
  }
  struct Refusal {
    std::uint32_t m, t, p;
    std::string error;
  };
  const Refusal refusals[] = {
      {7, 1, 1, "memory cost is too small"},       {8, 1, 0, "not enough threads"},
      {1u << 30, 1, 1u << 24, "too many threads"}, {8, 2, 2, "memory cost is too small"},
      {8, 0, 1, "time cost is too small"},
  };
  for (const Refusal& r : refusals) {
    auto k = argon2id_key("password", s, r.m, r.t, r.p);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), "CRY-E001: crypto error: " + r.error);
  }
}

// HKDF-SHA256 without salt: the standard's third case (its first 32 bytes)
// and the store's labels, computed by an independent HMAC construction.
TEST(KdfSidecar, HkdfVectors) {
  std::array<std::uint8_t, 22> ikm22{};
  ikm22.fill(0x0b);
  EXPECT_EQ(hex(hkdf_sha256(ikm22, "").value()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  std::array<std::uint8_t, 32> ikm{};
  for (int i = 0; i < 32; ++i) ikm[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex(hkdf_sha256(ikm, "ombry.blobs.v1").value()),
            "6929b1fe5c01cc06b2cd3a5dc266d9ac0e00c865e28fe83c2f1458a0281d1a1c");
  EXPECT_EQ(hex(hkdf_sha256(ikm, "ombry.anon.session.v1").value()),
            "961f18661c59dcfcd6eab01b74e31d2a3421cd48fbed52ce444420a40bde0ce3");
}

TEST(KdfSidecar, FirstDeriveWritesTheSidecarAndLaterOnesReadIt) {
  StoreDir dir;
  const std::string db = dir.file("m.db");
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto r = Ombry::derive_key_for(db, blank);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "CRY-E001: crypto error: passphrase must not be empty or whitespace-only");
  }
  EXPECT_FALSE(std::filesystem::exists(db + ".kdf"));

  auto k1 = Ombry::derive_key_for(db, "hunter2");
  ASSERT_TRUE(k1.ok()) << k1.error().message();
  const std::string text = read_file(db + ".kdf");
  ASSERT_EQ(text.size(), 55u) << text;
  EXPECT_TRUE(text.starts_with("v1 argon2id "));
  EXPECT_TRUE(text.ends_with(" 19456 2 1\n"));
  const std::string salt = text.substr(12, 32);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos) << salt;
  // Nothing but the sidecar is left beside the memory file.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"m.db.kdf"});

  auto k2 = Ombry::derive_key_for(db, "hunter2");
  ASSERT_TRUE(k2.ok());
  EXPECT_EQ(k1.value(), k2.value());
  EXPECT_EQ(read_file(db + ".kdf"), text);
  auto spaced = Ombry::derive_key_for(db, " hunter2");
  ASSERT_TRUE(spaced.ok());
  EXPECT_FALSE(spaced.value() == k1.value());

  // The key is Argon2id over the sidecar's own salt and costs.
  auto params = parse_kdf_sidecar(text, db + ".kdf").value();
  EXPECT_EQ(argon2id_key("hunter2", params).value(), k1.value());

  // A damaged sidecar is refused, never replaced.
  spit(db + ".kdf", "v1 argon2id " + salt + " 8 2 2\n");
  auto weak = Ombry::derive_key_for(db, "hunter2");
  ASSERT_FALSE(weak.ok());
  EXPECT_EQ(weak.error().message(), "CRY-E001: crypto error: memory cost is too small");
  spit(db + ".kdf", "v1 argon2id " + salt + " 19456 2\n");
  auto bad = Ombry::derive_key_for(db, "hunter2");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "CRY-E001: crypto error: malformed KDF sidecar: " + db + ".kdf");
  spit(db + ".kdf", std::string("v1 argon2id \xff"));
  auto utf = Ombry::derive_key_for(db, "hunter2");
  ASSERT_FALSE(utf.ok());
  EXPECT_EQ(utf.error().message(), "CRY-E001: crypto error: stream did not contain valid UTF-8");
}

TEST(KdfSidecar, MissingSidecarBesideDataIsRefused) {
  StoreDir dir;
  const std::string db = dir.file("m.db");
  spit(db, "data written under a salt that is gone");
  auto r = Ombry::derive_key_for(db, "hunter2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Crypto);
  EXPECT_NE(r.error().text().find("is missing but the memory file beside it already holds data"),
            std::string::npos)
      << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(db + ".kdf"));
  // An empty file is not data yet: the sidecar is created.
  const std::string empty = dir.file("e.db");
  spit(empty, "");
  EXPECT_TRUE(Ombry::derive_key_for(empty, "hunter2").ok());
  EXPECT_TRUE(std::filesystem::exists(empty + ".kdf"));
}

TEST(KdfSidecar, SidecarOfAnUnwritableDirectoryIsAnIoError) {
  auto r = Ombry::derive_key_for("/nonexistent-dir-for-kdf/m.db", "hunter2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "CRY-E001: crypto error: No such file or directory (os error 2)");
}

TEST(KeyedOpen, PassphraseOpenEncryptsAndReopens) {
  StoreDir dir;
  const std::string db = dir.file("m.db");
  Hash h;
  std::optional<SecretKey> blob_key;
  {
    auto o = Ombry::open_with_passphrase_telemetry(db, "hunter2", TelemetryMode::Off);
    ASSERT_TRUE(o.ok()) << o.error().message();
    Ombry m = std::move(o).value();
    ASSERT_EQ(m.open_warnings().size(), 1u);
    EXPECT_TRUE(m.open_warnings()[0].starts_with("encryption-at-rest ON (AES-256-GCM): "));
    ASSERT_TRUE(m.blob_key().has_value());
    blob_key = m.blob_key();
    h = m.add(testing::fact("alice", "likes", "tea")).value();
  }
  // The stock library sees no database in the file.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(raw, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  {
    auto o = Ombry::open_with_passphrase_telemetry(db, "hunter2", TelemetryMode::Off);
    ASSERT_TRUE(o.ok()) << o.error().message();
    Ombry m = std::move(o).value();
    EXPECT_TRUE(m.get(h).ok());
    // The keys derived at open are the same every time.
    EXPECT_EQ(m.blob_key(), blob_key);
    // The attachment key is HKDF of the page key under its label.
    const SecretKey page = Ombry::derive_key_for(db, "hunter2").value();
    EXPECT_EQ(*m.blob_key(), hkdf_sha256(page.bytes(), "ombry.blobs.v1").value());
  }
  auto wrong = Ombry::open_with_passphrase_telemetry(db, "hunter3", TelemetryMode::Off);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::StorageFailure);
  auto plain = Ombry::open_internal(db, std::nullopt, TelemetryMode::Off);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind(), ErrorKind::StorageFailure);
  // Failed opens leave the file claimable.
  EXPECT_TRUE(Ombry::open_with_passphrase_telemetry(db, "hunter2", TelemetryMode::Off).ok());
}

TEST(KeyedOpen, UnkeyedOpensHaveNoBlobKeyAndNoEncryptionWarning) {
  StoreDir dir;
  Ombry m = testing::open_ok(dir.file("m.db"));
  EXPECT_FALSE(m.blob_key().has_value());
  EXPECT_TRUE(m.open_warnings().empty());
  // An anon_key alone keys no attachments.
  OmbryOptions o;
  o.anon_key = PageKey{};
  o.anon_key->fill(7);
  Ombry a = testing::open_ok(dir.file("a.db"), o);
  EXPECT_FALSE(a.blob_key().has_value());
  // A page key given directly keys the attachments as a passphrase's does.
  OmbryOptions k;
  k.encryption_key = PageKey{};
  k.encryption_key->fill(9);
  Ombry e = testing::open_ok(dir.file("e.db"), k);
  PageKey nine{};
  nine.fill(9);
  EXPECT_EQ(*e.blob_key(), hkdf_sha256(nine, "ombry.blobs.v1").value());
}

TEST(KeyedOpen, ServerUrlsRefuseKeys) {
  auto p = Ombry::open_with_passphrase_telemetry("postgres://h/db", "hunter2", TelemetryMode::Off);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "VAL-E001: validation error: passphrase applies to file-backed memories (page cipher + "
            ".kdf sidecar); on the postgres backend use TDE/pgcrypto at the deployment layer");
  OmbryOptions o;
  o.encryption_key = PageKey{};
  auto k = Ombry::open_postgres_internal("postgres://h/db", "s", o, TelemetryMode::Off);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().kind(), ErrorKind::Validation);
  EXPECT_TRUE(k.error().text().starts_with("encryption_key is a file-backend capability"));
}

}  // namespace
}  // namespace ombry_store
