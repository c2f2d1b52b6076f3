// Attachments in the file store's sidecar, the sealed envelope they use in
// a keyed memory, and the offline read.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "store/attach.h"
#include "store/blobcrypt.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::open_ok;
using testing::StoreDir;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> read_sidecar_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_sidecar_file(const std::string& path, const std::vector<std::uint8_t>& b) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(StoreAttach, PutGetLenAndPaths) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  Ombry h = open_ok(path);
  const auto data = bytes("hello attachment");
  const std::string uri = h.put_blob(data).value();
  const std::string hex = Hash::sha256(data).to_hex();
  EXPECT_EQ(uri, "cas://sha256:" + hex);
  EXPECT_EQ(uri.size(), 77u);
  const std::string file = fs_blob_path(path + ".blobs", hex);
  EXPECT_EQ(file, path + ".blobs/" + hex.substr(0, 2) + "/" + hex.substr(2));
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  const auto mtime = std::filesystem::last_write_time(file);
  EXPECT_EQ(h.put_blob(data).value(), uri);
  EXPECT_EQ(std::filesystem::last_write_time(file), mtime);
  EXPECT_EQ(h.get_blob(uri).value(), data);
  EXPECT_EQ(h.blob_len(uri).value(), data.size());
  EXPECT_EQ(read_blob_offline(path, uri).value(), data);

  const std::string empty = h.put_blob({}).value();
  EXPECT_EQ(empty, "cas://sha256:" + Hash::sha256(std::vector<std::uint8_t>{}).to_hex());
  EXPECT_EQ(h.blob_len(empty).value(), 0u);
  EXPECT_TRUE(h.get_blob(empty).value().empty());

  std::string bad_tail = uri;
  bad_tail.back() = 'g';
  EXPECT_EQ(h.get_blob(bad_tail).error().message(),
            "VAL-E001: validation error: malformed cas uri: " + bad_tail);
  EXPECT_EQ(h.get_blob("https://x").error().message(),
            "VAL-E001: validation error: not a cas uri: https://x");
  const std::string absent = "cas://sha256:" + std::string(64, 'a');
  EXPECT_EQ(h.get_blob(absent).error().message(),
            "STO-E001: storage error: blob missing: " + absent);
  EXPECT_EQ(h.blob_len(absent).error().message(),
            "STO-E001: storage error: blob missing: " + absent);
  auto altered = read_sidecar_file(file);
  altered[0] ^= 1;
  write_sidecar_file(file, altered);
  EXPECT_EQ(h.get_blob(uri).error().message(), "STO-E001: storage error: blob corrupt: " + uri);
  EXPECT_EQ(read_blob_offline(path, uri).error().message(),
            "STO-E001: storage error: blob corrupt: " + uri);
}

TEST(StoreAttach, SealedBodies) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  Ombry h = open_ok(path);
  const auto data = std::vector<std::uint8_t>(100, 7);
  const std::string hex = Hash::sha256(data).to_hex();
  const blobcrypt::Key key{1, 2, 3};
  const auto env = blobcrypt::seal(key, bytes(hex), data).value();
  EXPECT_EQ(env.size(), 137u);
  EXPECT_EQ(std::string(env.begin(), env.begin() + 9), "MGB-BLOB1");
  const std::string file = fs_blob_path(path + ".blobs", hex);
  write_sidecar_file(file, env);
  const std::string uri = "cas://sha256:" + hex;
  EXPECT_EQ(h.blob_len(uri).value(), 100u);
  EXPECT_FALSE(read_blob_offline(path, uri).value());
  EXPECT_EQ(h.get_blob(uri).error().message(),
            "CRY-E001: crypto error: this attachment is encrypted; reopen the memory with its key");
  // A short body that begins with the marker counts as sealed: length 0.
  const std::string short_hex(64, 'b');
  write_sidecar_file(fs_blob_path(path + ".blobs", short_hex),
                     bytes("MGB-BLOB1" + std::string(20, 'x')));
  EXPECT_EQ(h.blob_len("cas://sha256:" + short_hex).value(), 0u);
}

TEST(StoreAttach, EnvelopeVectors) {
  const blobcrypt::Key key{9};
  const auto ad = bytes("ad");
  const auto e0 = blobcrypt::seal(key, ad, {}).value();
  EXPECT_EQ(e0.size(), 37u);
  EXPECT_TRUE(blobcrypt::open(key, ad, e0).value().empty());
  const auto a = blobcrypt::seal(key, ad, bytes("same")).value();
  const auto b = blobcrypt::seal(key, ad, bytes("same")).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(blobcrypt::open(key, ad, b).value(), bytes("same"));
  const std::string fail =
      "CRY-E001: crypto error: blob decryption failed — wrong key, or the "
      "blob was tampered with";
  EXPECT_EQ(blobcrypt::open(key, bytes("other"), a).error().message(), fail);
  EXPECT_EQ(blobcrypt::open(blobcrypt::Key{8}, ad, a).error().message(), fail);
  for (std::size_t i = 9; i < a.size(); ++i) {
    auto t = a;
    t[i] ^= 0x10;
    EXPECT_EQ(blobcrypt::open(key, ad, t).error().message(), fail) << i;
  }
  auto v2 = a;
  v2[8] = '2';
  EXPECT_EQ(blobcrypt::open(key, ad, v2).error().message(),
            "CRY-E001: crypto error: not an encrypted blob");
  std::vector<std::uint8_t> head21(a.begin(), a.begin() + 21);
  EXPECT_EQ(blobcrypt::open(key, ad, head21).error().message(), fail);
  head21.pop_back();
  EXPECT_EQ(blobcrypt::open(key, ad, head21).error().message(),
            "CRY-E001: crypto error: not an encrypted blob");
}

TEST(StoreAttach, CasHexesAndReadOnly) {
  ombry_core::types::Fact f("a", "b", "c");
  f.common.created_at = 1;
  const std::string h1(64, 'a');
  const std::string h2(64, 'C');
  ombry_core::types::ContentRef r1;
  r1.uri = "cas://sha256:" + h1;
  ombry_core::types::ContentRef r2;
  r2.uri = "https://example/x";
  ombry_core::types::ContentRef r3;
  r3.uri = "cas://sha256:" + h2;
  ombry_core::types::ContentRef r4;
  r4.uri = "cas://sha256:abc";
  f.common.content_refs = {r1, r2, r3, r4};
  StoreDir dir;
  const std::string path = dir.file("m.db");
  Hash hash;
  {
    Ombry h = open_ok(path);
    hash = h.add(f).value();
    EXPECT_EQ(cas_hexes(h.get(hash).value()), (std::vector<std::string>{h1, h2}));
  }
  OmbryOptions ro;
  ro.read_only = true;
  Ombry h = open_ok(path, ro);
  EXPECT_EQ(h.put_blob(bytes("x")).error().message(),
            "STO-E004: refusing write on a read-only memory: cannot put a blob — this memory "
            "handle was opened with read_only: true");
  EXPECT_EQ(read_blob_offline("Postgres://x", "cas://sha256:" + h1).error().message(),
            "STO-E001: storage error: blob missing: cas://sha256:" + h1);
}

}  // namespace
}  // namespace ombry_store
