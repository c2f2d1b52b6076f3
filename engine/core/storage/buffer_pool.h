// BufferPool: the page and WAL-frame buffers of one database. Two arenas of
// equal slots (page size, and page size + 24 for frames) appear once the
// page size is fixed; they are registered with the I/O back-end for
// fixed-buffer I/O when it supports that. A full or missing arena is not an
// error: allocation falls back to per-thread cached heap buffers.
//
// Shared by the database's pager, WAL and connections; every operation is
// safe from any thread. An arena lives while the pool or any of its
// buffers refers to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "engine/core/error/error.h"
#include "engine/core/io/buffer.h"
#include "engine/core/io/io.h"
#include "engine/core/storage/slot_bitmap.h"

namespace qorda_core::storage {

inline constexpr std::size_t kWalFrameHeaderSize = 24;
inline constexpr std::size_t kMinArenaSize = 65536;
inline constexpr std::size_t kMaxArenaSize = 33554432;  // exclusive, and the hard limit

class Arena : public io::BufferArena {
 public:
  // Arena::new: ceil(arena_size / slot_size) slots, at least 64, rounded up
  // to a multiple of 64, in one anonymous mapping registered with `io`
  // when it accepts it. The error is the failure's text.
  static ombry::Result<io::Rc<Arena>, std::string> create(std::size_t slot_size,
                                                          std::size_t arena_size, io::IO* io);
  ~Arena() override;

  // A Pooled buffer of `len` bytes (len <= slot size), or none when full.
  std::optional<io::BufferRef> try_alloc(std::size_t len);
  void free_slot(std::uint32_t slot, std::size_t len) noexcept override;

  std::uint32_t id() const { return id_; }
  std::size_t slot_size() const { return slot_size_; }
  std::uint32_t slot_count() const { return bitmap_.slot_count(); }
  std::size_t total_len() const { return total_len_; }
  std::uint32_t allocated() const { return allocated_.load(std::memory_order_relaxed); }
  const std::uint8_t* base() const { return base_; }

 private:
  Arena(std::uint8_t* base, std::uint32_t slots, std::size_t slot_size, std::uint32_t id);

  std::uint8_t* base_;
  SlotBitmap bitmap_;
  std::atomic<std::uint32_t> allocated_{0};
  std::size_t total_len_;
  std::size_t slot_size_;
  std::uint32_t id_;
};

class BufferPool {
 public:
  // A pool without page size and arenas. arena_size must lie in
  // [65536, 33554432) (a programming error otherwise).
  static std::shared_ptr<BufferPool> begin_init(io::IORef io, std::size_t arena_size);

  // Fixes the page size and creates both arenas; later calls change
  // nothing. Fails with InternalError when an arena cannot be made (the
  // pool then serves that size from the heap).
  VResult<void> finalize_with_page_size(std::size_t page_size);

  // A buffer of `len` bytes: from the frame arena when len is page size +
  // 24, else from the page arena (len <= page size), else a temporary heap
  // buffer. Before the page size is fixed 4096 stands in for it. len 0 is a
  // programming error.
  io::BufferRef allocate(std::size_t len);
  io::BufferRef get_page() { return allocate(page_size_or_default()); }
  io::BufferRef get_wal_frame() { return allocate(page_size_or_default() + kWalFrameHeaderSize); }

  std::optional<std::size_t> page_size() const;
  std::size_t arena_size() const { return arena_size_; }
  const Arena* page_arena() const { return page_arena_.load(std::memory_order_acquire); }
  const Arena* frame_arena() const { return frame_arena_.load(std::memory_order_acquire); }

  BufferPool(io::IORef io, std::size_t arena_size);
  ~BufferPool();

 private:
  std::size_t page_size_or_default() const;

  io::IORef io_;
  std::atomic<std::size_t> page_size_{0};  // 0 = not fixed
  std::mutex init_mu_;
  std::atomic<Arena*> page_arena_{nullptr};   // counted reference
  std::atomic<Arena*> frame_arena_{nullptr};  // counted reference
  std::size_t arena_size_;
};

}  // namespace qorda_core::storage
