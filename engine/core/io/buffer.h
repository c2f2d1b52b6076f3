// Buffer: the byte buffer of every file operation. A buffer is shared
// (intrusively reference-counted, handle `BufferRef`) between the page that
// owns it and the completions that read into or write from it; it lives
// until the last handle goes.
//
// Four kinds: Heap (owned allocation), Shared (view of an immutable shared
// block; never writable), HeapView (owned allocation seen from a start
// offset) and Pooled (a slot of a buffer-pool arena; carries the arena id
// and slot index so fixed-buffer I/O can use it). Released Heap and
// HeapView allocations of the two hot sizes (page size, page size + 24) go
// to a per-thread cache, which `new_temporary` takes from first.
//
// A buffer's bytes may be written by one thread at a time; the handle may be
// copied and dropped on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/io/rc.h"

namespace qorda_core::io {

class Buffer;
using BufferRef = Rc<Buffer>;

// The owner of pooled slots: an arena of the buffer pool. A pooled buffer
// keeps its arena alive and hands its slot back when it is released.
class BufferArena : public RefCounted<BufferArena> {
 public:
  virtual ~BufferArena() = default;
  // Returns slot `slot` whose buffer had length `len`.
  virtual void free_slot(std::uint32_t slot, std::size_t len) noexcept = 0;
};

struct ArenaBuffer {
  Rc<BufferArena> arena;
  std::uint8_t* ptr = nullptr;
  std::size_t len = 0;
  std::uint32_t arena_id = 0;
  std::uint32_t slot = 0;
};

// Shared ownership of an immutable byte block, whole or from `start` to the
// block's end.
class SharedBufferData {
 public:
  explicit SharedBufferData(std::shared_ptr<const std::vector<std::uint8_t>> data);
  // A view from `start`; start beyond the block's length is a programming
  // error.
  static SharedBufferData new_view(std::shared_ptr<const std::vector<std::uint8_t>> data,
                                   std::size_t start);
  std::span<const std::uint8_t> bytes() const;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> data_;
  std::size_t start_ = 0;
};

class Buffer : public RefCounted<Buffer> {
 public:
  enum class Kind : std::uint8_t { Heap, Shared, HeapView, Pooled };

  // A Heap buffer holding exactly these bytes (`Buffer::new`).
  static BufferRef create(std::vector<std::uint8_t> bytes);
  // A Heap buffer of `len` bytes, from this thread's cache of freed buffers
  // when one of that exact size is there (its old contents are kept),
  // otherwise freshly zero-filled.
  static BufferRef new_temporary(std::size_t len);
  static BufferRef new_shared(SharedBufferData data);
  // A HeapView over a temporary allocation of `alloc_len` bytes, seen from
  // `start` (start <= alloc_len).
  static BufferRef new_heap_view(std::size_t alloc_len, std::size_t start);
  static BufferRef new_pooled(ArenaBuffer slot);

  ~Buffer();
  // Buffer records come from a per-thread free list: a page read makes one
  // and the eviction of a page drops one.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  Kind kind() const { return kind_; }
  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  std::span<const std::uint8_t> as_slice() const { return {data_, len_}; }
  const std::uint8_t* data() const { return data_; }
  // The writable bytes; a Shared buffer is a programming error.
  std::span<std::uint8_t> as_mut_slice() {
    if (kind_ == Kind::Shared) [[unlikely]]
      refuse_shared_write();
    return {data_, len_};
  }
  std::uint8_t* as_mut_ptr() { return as_mut_slice().data(); }

  bool is_pooled() const { return kind_ == Kind::Pooled; }
  // For Pooled buffers: the arena id (fixed-buffer index when registered)
  // and the slot index.
  std::uint32_t arena_id() const { return arena_id_; }
  std::uint32_t slot_index() const { return slot_; }

  // "Shared(len=..)", "HeapView(s..n, view_len=..)", "Pooled(len=..)", or
  // the bytes and length of a Heap buffer.
  std::string debug_string() const;

 private:
  Buffer() = default;
  [[noreturn]] static void refuse_shared_write();

  Kind kind_ = Kind::Heap;
  std::uint8_t* data_ = nullptr;  // first readable byte
  std::size_t len_ = 0;
  // Heap / HeapView: the owned allocation.
  std::uint8_t* alloc_ = nullptr;
  std::size_t alloc_len_ = 0;
  std::size_t view_start_ = 0;
  // Shared
  std::optional<SharedBufferData> shared_holder_;
  // Pooled
  Rc<BufferArena> arena_;
  std::uint32_t arena_id_ = 0;
  std::uint32_t slot_ = 0;
};

// The calling thread's cache of freed heap allocations.
namespace temp_buffer_cache {
// Frees the thread's cached allocations and makes `page_size` (and
// page_size + 24) the sizes it keeps from now on.
void reinit(std::size_t page_size);
std::size_t page_size();
// Number of cached allocations of the page and frame sizes (for tests).
std::size_t cached_pages();
std::size_t cached_frames();
}  // namespace temp_buffer_cache

}  // namespace qorda_core::io
