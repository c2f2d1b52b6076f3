// Page-level access to the database file: offsets, validation, vectored
// page runs, encryption and the unavailable checksum mode, on back-ends
// that finish inside the call and later.
#include <gtest/gtest.h>

#include "engine/core/io/memory.h"
#include "engine/core/io/sim.h"
#include "engine/core/storage/database.h"

namespace qorda_core::storage {
namespace {

using io::Buffer;
using io::BufferRef;
using io::Completion;
using Bytes = std::vector<std::uint8_t>;

// Forwards to another file and records the vectored writes it sees.
class CountingFile : public io::File {
 public:
  explicit CountingFile(io::FileRef inner) : inner_(std::move(inner)) {}
  std::vector<std::pair<std::uint64_t, std::size_t>> pwritevs;  // offset, buffers
  int pwrites = 0;
  VResult<void> lock_file(bool e) override { return inner_->lock_file(e); }
  VResult<void> unlock_file() override { return inner_->unlock_file(); }
  VResult<Completion> pread(std::uint64_t pos, Completion c) override {
    return inner_->pread(pos, std::move(c));
  }
  VResult<Completion> pwrite(std::uint64_t pos, BufferRef b, Completion c) override {
    ++pwrites;
    return inner_->pwrite(pos, std::move(b), std::move(c));
  }
  VResult<Completion> pwritev(std::uint64_t pos, std::vector<BufferRef> bufs,
                              Completion c) override {
    pwritevs.emplace_back(pos, bufs.size());
    return inner_->pwritev(pos, std::move(bufs), std::move(c));
  }
  VResult<Completion> sync(Completion c, std::uint8_t m) override {
    return inner_->sync(std::move(c), m);
  }
  VResult<std::uint64_t> size() override { return inner_->size(); }
  VResult<Completion> truncate(std::uint64_t l, Completion c) override {
    return inner_->truncate(l, std::move(c));
  }

 private:
  io::FileRef inner_;
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

struct Env {
  std::shared_ptr<io::SimIO> sim;
  io::FileRef raw;
  std::shared_ptr<CountingFile> counting;
  DatabaseFile db;

  explicit Env(bool defer)
      : sim(std::make_shared<io::SimIO>(io::SimOptions{.seed = 5, .defer = defer})),
        raw(sim->open_file("test.db", io::OpenFlags::Create, false).value()),
        counting(std::make_shared<CountingFile>(raw)),
        db(counting) {}

  // Reads page n into a buffer of page_size; the count or the error.
  std::pair<ombry::Result<std::int32_t, CompletionError>, BufferRef> read(
      std::uint64_t n, std::size_t page_size, const IOContext& ctx = {}) {
    BufferRef buf = Buffer::new_temporary(page_size);
    std::optional<ombry::Result<std::int32_t, CompletionError>> got;
    Completion c =
        Completion::new_read(buf, [&](io::ReadResult r) -> std::optional<CompletionError> {
          if (r.ok())
            got.emplace(r.value().bytes);
          else
            got.emplace(ombry::err(r.error()));
          return std::nullopt;
        });
    auto issued = db.read_page(n, ctx, c);
    EXPECT_TRUE(issued.ok());
    auto w = sim->wait_for_completion(issued.value());
    (void)w;
    EXPECT_TRUE(c.finished());
    return {std::move(*got), buf};
  }
  VResult<void> write(std::uint64_t n, BufferRef b, const IOContext& ctx = {}) {
    Completion c = TRY(db.write_page(n, std::move(b), ctx, Completion::new_write(nullptr)));
    return sim->wait_for_completion(c);
  }
};

class DatabaseFileTest : public ::testing::TestWithParam<bool> {};

TEST_P(DatabaseFileTest, PageOffsets) {
  Env env(GetParam());
  env.sim->set_file("test.db", pattern(8192, 1));
  auto [n1, p1] = env.read(1, 4096);
  EXPECT_EQ(n1.value(), 4096);
  const Bytes file = pattern(8192, 1);
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 4096, p1->data()));
  auto [n3, p3] = env.read(3, 1024);
  EXPECT_EQ(n3.value(), 1024);
  EXPECT_TRUE(std::equal(file.begin() + 2048, file.begin() + 3072, p3->data()));
  EXPECT_EQ(env.read(3, 4096).first.value(), 0);  // past the end: a count of 0, not an error

  ASSERT_TRUE(env.write(2, Buffer::create(Bytes(512, 9))).ok());
  EXPECT_EQ((*env.sim->volatile_image("test.db"))[512], 9);
  EXPECT_EQ((*env.sim->volatile_image("test.db"))[1024], pattern(8192, 1)[1024]);
}

TEST_P(DatabaseFileTest, InvalidPageSizeAndOverflow) {
  Env env(GetParam());
  auto bad = env.db.read_page(1, {}, Completion::new_read(Buffer::new_temporary(1000), nullptr));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "File is not a database");
  auto over = env.db.read_page(std::uint64_t{1} << 50, {},
                               Completion::new_read(Buffer::new_temporary(65536), nullptr));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "Runtime error: integer overflow");
  auto wover = env.db.write_pages((std::uint64_t{1} << 52) + 1, 4096, {Buffer::new_temporary(4096)},
                                  {}, Completion::new_write(nullptr));
  EXPECT_EQ(wover.error().kind(), VarloError::Kind::IntegerOverflow);
  EXPECT_DEATH(
      (void)env.db.write_page(1, Buffer::new_temporary(1000), {}, Completion::new_write(nullptr)),
      "buffer_size & \\(buffer_size - 1\\) == 0");
  EXPECT_DEATH(
      (void)env.db.write_page(0, Buffer::new_temporary(512), {}, Completion::new_write(nullptr)),
      "page_idx > 0");
}

TEST_P(DatabaseFileTest, WritePagesIsOneVectoredWrite) {
  Env env(GetParam());
  std::vector<BufferRef> bufs{Buffer::create(pattern(4096, 1)), Buffer::create(pattern(4096, 2)),
                              Buffer::create(pattern(4096, 3))};
  std::int32_t total = -1;
  Completion c =
      env.db
          .write_pages(5, 4096, bufs, {},
                       Completion::new_write([&](io::CompletionResult r) { total = r.value(); }))
          .value();
  ASSERT_TRUE(env.sim->wait_for_completion(c).ok());
  using W = std::pair<std::uint64_t, std::size_t>;
  EXPECT_EQ(env.counting->pwritevs, (std::vector<W>{{16384, 3}}));
  EXPECT_EQ(env.counting->pwrites, 0);
  EXPECT_EQ(total, 3 * 4096);
  auto [n, page6] = env.read(6, 4096);
  EXPECT_EQ(Bytes(page6->data(), page6->data() + 4096), pattern(4096, 2));
}

io::EncryptionContext key_ctx(std::size_t page_size) {
  Bytes key(32, 0x42);
  return io::EncryptionContext::create(io::CipherMode::Aes256Gcm, key, page_size).value();
}

TEST_P(DatabaseFileTest, EncryptedPages) {
  Env env(GetParam());
  IOContext ctx = IOContext::encryption(key_ctx(4096));
  Bytes plain = pattern(4096, 3);
  std::fill(plain.end() - 28, plain.end(), 0);  // reserved space for nonce and tag
  BufferRef page = Buffer::create(plain);
  ASSERT_TRUE(env.write(7, page, ctx).ok());
  EXPECT_EQ(Bytes(page->data(), page->data() + 4096), plain);  // caller keeps plaintext
  const Bytes image = *env.sim->volatile_image("test.db");
  Bytes on_disk(image.begin() + 6 * 4096, image.end());
  ASSERT_EQ(on_disk.size(), 4096u);
  EXPECT_NE(on_disk, plain);

  auto [n, back] = env.read(7, 4096, ctx);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 4096);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 28, back->data()));

  // Reading it as another page number fails authentication.
  ASSERT_TRUE(env.write(8, Buffer::create(on_disk)).ok());
  auto [bad, _] = env.read(8, 4096, ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), CompletionError::decryption(8));
  EXPECT_EQ(bad.error().to_string(), "Decryption failed for page=8");

  // At the end of the file: 0 bytes, nothing decrypted, no error.
  auto [eof, eofbuf] = env.read(20, 4096, ctx);
  ASSERT_TRUE(eof.ok());
  EXPECT_EQ(eof.value(), 0);

  // Runs of encrypted pages: each page is encrypted under its own number.
  std::vector<BufferRef> run{Buffer::create(plain), Buffer::create(plain)};
  Completion c = env.db.write_pages(10, 4096, run, ctx, Completion::new_write(nullptr)).value();
  ASSERT_TRUE(env.sim->wait_for_completion(c).ok());
  EXPECT_TRUE(env.read(10, 4096, ctx).first.ok());
  EXPECT_TRUE(env.read(11, 4096, ctx).first.ok());
}

TEST_P(DatabaseFileTest, ChecksumsAreNotAvailable) {
  Env env(GetParam());
  env.sim->set_file("test.db", pattern(4096, 1));
  auto w = env.db.write_page(1, Buffer::new_temporary(4096), IOContext::checksums(),
                             Completion::new_write(nullptr));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(
      w.error().to_string(),
      "Internal error: zaredav must be recompiled with checksum feature in order to use checksums");
  auto [r, _] = env.read(1, 4096, IOContext::checksums());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "zaredav not compiled with checksum feature");
  auto [eof, eof_buf] = env.read(2, 4096, IOContext::checksums());
  EXPECT_EQ(eof.value(), 0);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, DatabaseFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Deferred" : "Inline"; });

TEST(EncryptionContext, Modes) {
  struct Case {
    io::CipherMode mode;
    std::size_t nonce, tag;
  };
  for (const Case& c :
       {Case{io::CipherMode::None, 0, 0}, Case{io::CipherMode::Aes128Gcm, 12, 16},
        Case{io::CipherMode::Aes256Gcm, 12, 16}, Case{io::CipherMode::Aegis128L, 16, 16},
        Case{io::CipherMode::Aegis128X4, 16, 16}, Case{io::CipherMode::Aegis256X2, 32, 16}}) {
    EXPECT_EQ(io::nonce_size(c.mode), c.nonce);
    EXPECT_EQ(io::tag_size(c.mode), c.tag);
  }
  Bytes key16(16, 1);
  EXPECT_TRUE(io::EncryptionContext::create(io::CipherMode::Aes128Gcm, key16, 4096).ok());
  EXPECT_FALSE(io::EncryptionContext::create(io::CipherMode::Aes256Gcm, key16, 4096)
                   .ok());  // wrong key length
  EXPECT_TRUE(io::EncryptionContext::create(io::CipherMode::Aegis128L, key16, 4096).ok());
}

}  // namespace
}  // namespace qorda_core::storage
