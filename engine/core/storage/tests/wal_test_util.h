// Helpers of the log's tests: byte-level log builders, pages, a commit
// driver that plays the pager's part, and a database file target for
// checkpoints.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/io/io.h"
#include "engine/core/storage/buffer_pool.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/storage/wal_file.h"
#include "engine/core/storage/wal_format.h"
#include "engine/core/storage/wal_scan.h"

namespace qorda_core::storage::test {

// Page size of the log tests' databases.
inline constexpr std::uint32_t kPage = 512;

// Builds log files byte by byte, with the real checksum chain.
class WalBytes {
 public:
  explicit WalBytes(std::uint32_t page_size = 512, std::uint32_t magic = WAL_MAGIC_LE)
      : page_size_(page_size) {
    header_.magic = magic;
    header_.page_size = page_size;
    header_.checkpoint_seq = 3;
    header_.salt_1 = 0x11111111u;
    header_.salt_2 = 0x22222222u;
    wal_header_seal(header_);
    bytes_.resize(WAL_HEADER_SIZE);
    encode_wal_header(header_, std::span<std::uint8_t, WAL_HEADER_SIZE>(bytes_.data(), 32));
    running_ = header_.checksum();
  }

  // Appends a frame of `page` filled with `fill`; commit frames carry
  // `db_size`.
  WalBytes& frame(std::uint32_t page, std::uint32_t db_size = 0, std::uint8_t fill = 0) {
    std::vector<std::uint8_t> image(page_size_, fill ? fill : static_cast<std::uint8_t>(page));
    std::vector<std::uint8_t> f(page_size_ + WAL_FRAME_HEADER_SIZE);
    running_ = encode_wal_frame(header_, running_, page, db_size, image, f);
    bytes_.insert(bytes_.end(), f.begin(), f.end());
    checksums_.push_back(running_);
    return *this;
  }
  // A frame with the salts of another generation (checksum chain kept).
  WalBytes& foreign_frame(std::uint32_t page, std::uint32_t db_size) {
    WalHeader other = header_;
    other.salt_1 ^= 0xFF;
    std::vector<std::uint8_t> image(page_size_, 1);
    std::vector<std::uint8_t> f(page_size_ + WAL_FRAME_HEADER_SIZE);
    encode_wal_frame(other, running_, page, db_size, image, f);
    bytes_.insert(bytes_.end(), f.begin(), f.end());
    return *this;
  }
  // Flips one byte of frame n's image (1-based).
  WalBytes& corrupt(std::uint64_t n) {
    bytes_[wal_frame_offset(n, page_size_) + WAL_FRAME_HEADER_SIZE + 5] ^= 0x5A;
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const WalHeader& header() const { return header_; }
  WalChecksum checksum_after(std::uint64_t n) const {
    return n == 0 ? header_.checksum() : checksums_[n - 1];
  }

 private:
  std::uint32_t page_size_;
  WalHeader header_;
  WalChecksum running_;
  std::vector<std::uint8_t> bytes_;
  std::vector<WalChecksum> checksums_;
};

inline void write_file(io::IO& io, const std::string& path, const std::vector<std::uint8_t>& b) {
  auto f = io.open_file(path, io::OpenFlags::Create, false);
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  auto t = f.value()->truncate(0, io::Completion::new_trunc([](io::CompletionResult) {}));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(io.wait_for_completion(t.value()).ok());
  if (b.empty()) return;
  auto w = f.value()->pwrite(0, io::Buffer::create(b),
                             io::Completion::new_write([](io::CompletionResult) {}));
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(io.wait_for_completion(w.value()).ok());
}

inline std::vector<std::uint8_t> read_file(io::IO& io, const std::string& path) {
  auto f = io.open_file(path, io::OpenFlags::None, false);
  if (!f.ok()) return {};
  const std::uint64_t size = f.value()->size().value();
  if (size == 0) return {};
  auto buf = io::Buffer::new_temporary(size);
  auto c = f.value()->pread(0, io::Completion::new_read(buf, [](io::ReadResult) {
                              return std::optional<CompletionError>{};
                            }));
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(io.wait_for_completion(c.value()).ok());
  return {buf->data(), buf->data() + size};
}

inline PageRef make_page(std::uint64_t id, std::uint32_t page_size, std::uint8_t fill) {
  auto p = std::make_shared<Page>(id);
  std::vector<std::uint8_t> bytes(page_size, fill);
  p->get().buffer = io::Buffer::create(std::move(bytes));
  p->set_loaded();
  p->set_dirty();
  return p;
}

inline PageRef empty_page(std::uint64_t id) { return std::make_shared<Page>(id); }

inline std::uint8_t first_byte(const PageRef& p) { return p->get().buffer->data()[0]; }

// Plays the pager's part of a commit: header if needed, frames in one
// batch, optional sync, publish.
inline VResult<void> commit_pages(io::IO& io, WalFile& wal, const std::vector<PageRef>& pages,
                                  std::uint32_t db_size, std::uint32_t page_size,
                                  bool sync = false) {
  const PageSize ps = PageSize::from_bytes(page_size).value();
  auto start = TRY(wal.prepare_wal_start(ps));
  if (start) {
    TRY(io.wait_for_completion(*start));
    io::Completion fin = TRY(wal.prepare_wal_finish(0));
    TRY(io.wait_for_completion(fin));
  }
  std::vector<PreparedFrames> batches;
  batches.push_back(TRY(wal.prepare_frames(pages, ps, db_size, nullptr)));
  io::FileRef file = TRY(wal.wal_file());
  for (auto& b : batches) {
    io::Completion w = TRY(
        file->pwritev(b.offset, b.buffers, io::Completion::new_write([](io::CompletionResult) {})));
    TRY(io.wait_for_completion(w));
  }
  if (sync) {
    io::Completion s = TRY(wal.sync(0));
    TRY(io.wait_for_completion(s));
  }
  wal.commit_prepared_frames(batches);
  wal.finalize_committed_pages(batches);
  return wal.finish_append_frames_commit();
}

// One whole write transaction on an idle connection.
inline VResult<void> write_tx(io::IO& io, WalFile& wal, const std::vector<PageRef>& pages,
                              std::uint32_t db_size, std::uint32_t page_size,
                              std::uint8_t options = 0) {
  TRY(wal.begin_read_tx());
  auto w = wal.begin_write_tx(options);
  if (!w.ok()) {
    wal.end_read_tx();
    return w;
  }
  auto c = commit_pages(io, wal, pages, db_size, page_size);
  wal.end_write_tx();
  wal.end_read_tx();
  return c;
}

// Reads page `id` as the pager would: the log's frame or none.
inline std::optional<std::uint8_t> read_via_wal(io::IO& io, WalFile& wal, std::uint64_t id,
                                                BufferPool& pool) {
  auto f = wal.find_frame(id, std::nullopt);
  EXPECT_TRUE(f.ok());
  if (!f.ok() || !f.value()) return std::nullopt;
  PageRef p = empty_page(id);
  auto c = wal.read_frame(**f, p, pool);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(io.wait_for_completion(c.value()).ok());
  EXPECT_TRUE(p->is_loaded());
  return first_byte(p);
}

// The database file as a checkpoint writes it.
class FileTarget : public CheckpointTarget {
 public:
  FileTarget(io::IO& io, io::FileRef db, std::uint32_t page_size)
      : io_(io), db_(std::move(db)), page_size_(page_size) {}

  VResult<std::optional<PageRef>> cache_get_for_checkpoint(PageNumber page, std::uint64_t frame,
                                                           std::uint32_t epoch) override {
    for (const auto& p : cached) {
      if (p->id() == page && p->wal_tag() == make_wal_tag(epoch, frame) && !p->is_dirty() &&
          p->is_loaded() && !p->is_locked()) {
        ++cache_hits;
        return std::optional<PageRef>{p};
      }
    }
    return std::optional<PageRef>{};
  }
  VResult<std::vector<io::Completion>> write_pages(
      const std::vector<std::pair<std::size_t, io::BufferRef>>& batch,
      const std::shared_ptr<std::atomic<bool>>& done,
      const std::shared_ptr<io::OnceCell<CompletionError>>& error) override {
    auto remaining = std::make_shared<std::atomic<std::size_t>>(batch.size());
    std::vector<io::Completion> out;
    for (const auto& [page, buf] : batch) {
      pages_written.push_back(page);
      io::Completion c =
          io::Completion::new_write([remaining, done, error](io::CompletionResult r) {
            if (!r.ok()) error->try_set(r.error());
            if (remaining->fetch_sub(1) == 1) done->store(true);
          });
      out.push_back(TRY(db_->pwrite((page - 1) * page_size_, buf, std::move(c))));
    }
    return out;
  }
  VResult<io::Completion> sync_database_file() override {
    ++syncs;
    return db_->sync(io::Completion::new_sync([](io::CompletionResult) {}));
  }
  bool synchronous_off() override { return off; }
  io::IO& io() override { return io_; }

  std::vector<PageRef> cached;
  std::vector<std::size_t> pages_written;
  int syncs = 0;
  int cache_hits = 0;
  bool off = false;

 private:
  io::IO& io_;
  io::FileRef db_;
  std::uint32_t page_size_;
};

// Drives a checkpoint to its end. When a completion fails, the pager's way
// is to abort the checkpoint; `resume` instead calls it again, which must
// surface the failure too.
inline VResult<CheckpointResult> run_checkpoint(io::IO& io, WalFile& wal, CheckpointTarget& t,
                                                CheckpointMode mode, bool resume = false) {
  for (;;) {
    auto r = TRY(wal.checkpoint_with(t, mode));
    if (r.is_done()) return std::move(r).value();
    auto w = io.wait_for_completion(r.io().single);
    if (!w.ok() && !resume) {
      wal.abort_checkpoint();
      return ombry::err(std::move(w).error());
    }
  }
}

}  // namespace qorda_core::storage::test
