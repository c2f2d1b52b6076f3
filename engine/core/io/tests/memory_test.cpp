// The in-memory back-end: sparse chunks, sizes, truncation, holes and the
// shared file table.
#include <gtest/gtest.h>

#include "engine/core/io/memory.h"

namespace qorda_core::io {
namespace {

struct Fixture {
  MemoryIO io;
  std::shared_ptr<MemoryFile> file;
  Fixture() {
    file =
        std::static_pointer_cast<MemoryFile>(io.open_file("f", OpenFlags::Create, false).value());
  }

  void write(std::uint64_t pos, std::vector<std::uint8_t> bytes) {
    std::int32_t got = -1;
    std::size_t n = bytes.size();
    ASSERT_TRUE(file->pwrite(pos, Buffer::create(std::move(bytes)),
                             Completion::new_write([&](CompletionResult r) { got = r.value(); }))
                    .ok());
    EXPECT_EQ(got, static_cast<std::int32_t>(n));
  }
  // Reads `len` bytes at pos; returns the count and the bytes.
  std::pair<std::int32_t, std::vector<std::uint8_t>> read(std::uint64_t pos, std::size_t len,
                                                          std::uint8_t fill = 0xAA) {
    auto buf = Buffer::create(std::vector<std::uint8_t>(len, fill));
    std::int32_t got = -1;
    EXPECT_TRUE(
        file->pread(pos, Completion::new_read(buf,
                                              [&](ReadResult r) -> std::optional<CompletionError> {
                                                got = r.value().bytes;
                                                return std::nullopt;
                                              }))
            .ok());
    return {got, std::vector<std::uint8_t>(buf->data(), buf->data() + buf->len())};
  }
  void truncate(std::uint64_t len) {
    ASSERT_TRUE(file->truncate(len, Completion::new_trunc(nullptr)).ok());
  }
};

TEST(MemoryIO, ReadCountsAtAndPastTheEnd) {
  Fixture f;
  f.truncate(10000);
  f.write(0, {1});
  struct Case {
    std::uint64_t pos;
    std::size_t len;
    std::int32_t expected;
  };
  for (const Case& c :
       {Case{8192, 4096, 1808}, Case{10000, 4096, 0}, Case{20000, 10, 0}, Case{0, 0, 0}}) {
    EXPECT_EQ(f.read(c.pos, c.len).first, c.expected) << c.pos;
  }
  // Bytes past a short count are left as they were.
  auto [n, bytes] = f.read(9990, 20, 0xAA);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(bytes[9], 0);
  EXPECT_EQ(bytes[10], 0xAA);
}

TEST(MemoryIO, WritesAreSparseAndSpanChunks) {
  Fixture f;
  f.write(5000, std::vector<std::uint8_t>(10, 7));
  EXPECT_EQ(f.file->size().value(), 5010u);
  EXPECT_FALSE(f.file->has_chunk(0));
  EXPECT_TRUE(f.file->has_chunk(1));
  auto [n, zeros] = f.read(0, 4096);
  EXPECT_EQ(n, 4096);
  EXPECT_EQ(zeros, std::vector<std::uint8_t>(4096, 0));
  EXPECT_EQ(f.read(5000, 10).second, std::vector<std::uint8_t>(10, 7));

  Fixture g;
  std::vector<std::uint8_t> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<std::uint8_t>(i + 1);
  g.write(4090, twenty);
  EXPECT_TRUE(g.file->has_chunk(0));
  EXPECT_TRUE(g.file->has_chunk(1));
  EXPECT_EQ(g.read(4090, 20).second, twenty);

  // A zero-byte write past the end changes nothing.
  Fixture h;
  h.write(100000, {});
  EXPECT_EQ(h.file->size().value(), 0u);
}

TEST(MemoryIO, Truncate) {
  Fixture f;
  f.write(0, std::vector<std::uint8_t>(12288, 9));
  f.truncate(5000);
  EXPECT_TRUE(f.file->has_chunk(0));
  EXPECT_TRUE(f.file->has_chunk(1));
  EXPECT_FALSE(f.file->has_chunk(2));
  EXPECT_EQ(f.file->size().value(), 5000u);
  EXPECT_EQ(f.read(4096, 4096).first, 904);
  f.truncate(20000);  // growing only sets the size
  EXPECT_EQ(f.file->size().value(), 20000u);
  EXPECT_FALSE(f.file->has_chunk(2));
  EXPECT_EQ(f.read(8192, 4096).second,
            std::vector<std::uint8_t>(4096, 0));  // dropped chunk reads as zeros
  // Bytes cut off by the truncate do not come back when the file grows.
  auto [n, tail] = f.read(4096, 4096);
  EXPECT_EQ(n, 4096);
  EXPECT_EQ(tail[903], 9);
  EXPECT_EQ(tail[904], 0);
  EXPECT_EQ(tail[4095], 0);
}

TEST(MemoryIO, Holes) {
  Fixture f;
  f.write(0, std::vector<std::uint8_t>(3 * 4096, 5));
  ASSERT_TRUE(f.file->punch_hole(4096, 4096).ok());
  EXPECT_TRUE(f.file->has_hole(4096, 4096).value());
  EXPECT_FALSE(f.file->has_hole(0, 8192).value());
  EXPECT_EQ(f.file->size().value(), 3u * 4096);
  EXPECT_EQ(f.read(4096, 4096).second, std::vector<std::uint8_t>(4096, 0));
  auto bad = f.file->punch_hole(100, 4096);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Internal error: hole must be page aligned");
  EXPECT_TRUE(f.file->has_chunk(0));
}

TEST(MemoryIO, PwritevBackToBack) {
  Fixture f;
  std::int32_t got = -1;
  ASSERT_TRUE(f.file
                  ->pwritev(10, {Buffer::create({1, 2}), Buffer::create({}), Buffer::create({3})},
                            Completion::new_write([&](CompletionResult r) { got = r.value(); }))
                  .ok());
  EXPECT_EQ(got, 3);
  EXPECT_EQ(f.read(10, 3).second, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(MemoryIO, FileTableSharingAndRemoval) {
  MemoryIO io;
  auto missing = io.open_file("nope", OpenFlags::None, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().completion_error()->io_kind(), IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "I/O error (open): entity not found");
  EXPECT_FALSE(io.open_file("nope", OpenFlags::None, false).ok());  // still absent

  auto a = io.open_file("db", OpenFlags::Create, false).value();
  auto b = io.open_file("db", OpenFlags::None, false).value();
  ASSERT_TRUE(a->pwrite(0, Buffer::create({42}), Completion::new_write(nullptr)).ok());
  EXPECT_EQ(b->size().value(), 1u);

  ASSERT_TRUE(io.remove_file("db").ok());
  ASSERT_TRUE(io.remove_file("db").ok());  // absent is fine
  auto c = io.open_file("db", OpenFlags::Create, false).value();
  EXPECT_EQ(c->size().value(), 0u);
  EXPECT_EQ(a->size().value(), 1u);  // old handles keep the old contents

  // Separately made back-ends never share files.
  MemoryIO other;
  EXPECT_FALSE(other.open_file("db", OpenFlags::None, false).ok());
  EXPECT_FALSE(io.get_memory_io()->open_file("db", OpenFlags::None, false).ok());
}

TEST(MemoryIO, UnsupportedOperations) {
  MemoryIO io;
  auto f = io.open_file("f", OpenFlags::Create, false).value();
  EXPECT_EQ(
      f->shared_wal_map(0, 10).error().to_string(),
      "Internal error: shared WAL coordination memory mapping is not supported for this file");
  EXPECT_EQ(
      f->shared_wal_try_lock_byte(0, true, SharedWalOwnershipMode::LinuxOfd).error().to_string(),
      "Internal error: shared WAL coordination byte locking is not supported for this file");
  EXPECT_EQ(io.register_fixed_buffer(nullptr, 4096).error().to_string(),
            "Internal error: unsupported operation");
  EXPECT_FALSE(io.supports_shared_wal_coordination());
  EXPECT_EQ(io.file_id("p").value(), FileId::from_path_hash("p"));
}

}  // namespace
}  // namespace qorda_core::io
