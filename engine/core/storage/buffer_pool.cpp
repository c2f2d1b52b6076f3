#include "engine/core/storage/buffer_pool.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace qorda_core::storage {

namespace {
constexpr const char* kBufferPoolTarget = "engine::core::storage::buffer_pool";
// Arena ids of unregistered arenas; 0 and 1 are fixed-buffer indexes.
std::atomic<std::uint32_t> g_next_arena_id{2};
}  // namespace

Arena::Arena(std::uint8_t* base, std::uint32_t slots, std::size_t slot_size, std::uint32_t id)
    : base_(base),
      bitmap_(slots),
      total_len_(std::size_t{slots} * slot_size),
      slot_size_(slot_size),
      id_(id) {}

ombry::Result<io::Rc<Arena>, std::string> Arena::create(std::size_t slot_size,
                                                        std::size_t arena_size, io::IO* io) {
  if (slot_size == 0) fatal("arena slot size must not be zero");
  std::size_t slots = (arena_size + slot_size - 1) / slot_size;
  if (slots <= 64)
    slots = 64;
  else
    slots = (slots + 63) / 64 * 64;
  const std::size_t total = slots * slot_size;
  if (total > kMaxArenaSize) {
    return ombry::err("arena size " + std::to_string(total) + " B exceeds hard limit of " +
                      std::to_string(kMaxArenaSize) + " B");
  }
  void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ombry::err(std::string("mmap failed: ") + std::strerror(errno));
  if (p == nullptr) return ombry::err(std::string("Failed to allocate arena"));
#ifdef MADV_HUGEPAGE
  (void)::madvise(p, total, MADV_HUGEPAGE);
#endif
  std::uint32_t id;
  auto reg = io ? io->register_fixed_buffer(static_cast<const std::uint8_t*>(p), total)
                : VResult<std::uint32_t>(ombry::err(VarloError::internal("unsupported operation")));
  if (reg.ok()) {
    id = reg.value();
  } else {
    id = g_next_arena_id.fetch_add(1);
    OMBRY_LOG(trace, kBufferPoolTarget, "Allocating arena with id " + std::to_string(id));
  }
  return io::Rc<Arena>(
      new Arena(static_cast<std::uint8_t*>(p), static_cast<std::uint32_t>(slots), slot_size, id));
}

Arena::~Arena() {
  if (::munmap(base_, total_len_) != 0)
    fatal(std::string("munmap failed: ") + std::strerror(errno));
}

std::optional<io::BufferRef> Arena::try_alloc(std::size_t len) {
  if (len > slot_size_) return std::nullopt;
  auto slot = bitmap_.try_alloc();
  if (!slot) return std::nullopt;
  allocated_.fetch_add(1, std::memory_order_relaxed);
  io::ArenaBuffer ab;
  ab.arena = io::Rc<io::BufferArena>(this);
  ab.ptr = base_ + std::size_t{*slot} * slot_size_;
  ab.len = len;
  ab.arena_id = id_;
  ab.slot = *slot;
  return io::Buffer::new_pooled(std::move(ab));
}

void Arena::free_slot(std::uint32_t slot, std::size_t len) noexcept {
  if (len > slot_size_) fatal("pooled buffers must not exceed one slot");
  bitmap_.free(slot);
  allocated_.fetch_sub(1, std::memory_order_relaxed);
}

BufferPool::BufferPool(io::IORef io, std::size_t arena_size)
    : io_(std::move(io)), arena_size_(arena_size) {}

BufferPool::~BufferPool() {
  if (Arena* a = page_arena_.load()) a->rc_release();
  if (Arena* a = frame_arena_.load()) a->rc_release();
}

std::shared_ptr<BufferPool> BufferPool::begin_init(io::IORef io, std::size_t arena_size) {
  if (arena_size < kMinArenaSize || arena_size >= kMaxArenaSize) {
    fatal("Arena size out of valid range | arena_size=" + std::to_string(arena_size) +
          ", min=" + std::to_string(kMinArenaSize) + ", max=" + std::to_string(kMaxArenaSize));
  }
  return std::make_shared<BufferPool>(std::move(io), arena_size);
}

std::optional<std::size_t> BufferPool::page_size() const {
  std::size_t p = page_size_.load(std::memory_order_acquire);
  if (p == 0) return std::nullopt;
  return p;
}

std::size_t BufferPool::page_size_or_default() const {
  std::size_t p = page_size_.load(std::memory_order_acquire);
  return p == 0 ? 4096 : p;
}

VResult<void> BufferPool::finalize_with_page_size(std::size_t page_size) {
  OMBRY_LOG(trace, kBufferPoolTarget,
            "finalize page size called with size " + std::to_string(page_size));
  if (page_size != 4096) io::temp_buffer_cache::reinit(page_size);
  std::lock_guard lk(init_mu_);
  if (page_arena_.load(std::memory_order_acquire)) {
    OMBRY_LOG(trace, kBufferPoolTarget, "Buffer pool already initialized, skipping finalize");
    return {};
  }
  // Write-once: a pool whose arenas failed once is not retried.
  if (page_size_.load(std::memory_order_acquire) != 0) return {};
  page_size_.store(page_size, std::memory_order_release);
  if (!io_) fatal("Pool not initialized");

  auto page = Arena::create(page_size, arena_size_, io_.get());
  if (!page.ok()) {
    OMBRY_LOG(error, kBufferPoolTarget, "Failed to create arena: " + page.error());
    return ombry::err(VarloError::internal("Failed to create arena: " + page.error()));
  }
  Arena* pa = std::move(page.value()).into_raw();
  OMBRY_LOG(trace, kBufferPoolTarget,
            "added arena " + std::to_string(pa->id()) + " with size " +
                std::to_string(arena_size_ / 1048576) + " MB and slot size " +
                std::to_string(pa->slot_size()));
  page_arena_.store(pa, std::memory_order_release);

  auto frame = Arena::create(page_size + kWalFrameHeaderSize, arena_size_, io_.get());
  if (!frame.ok()) {
    OMBRY_LOG(error, kBufferPoolTarget, "Failed to create WAL frame arena: " + frame.error());
    return ombry::err(VarloError::internal("Failed to create WAL frame arena: " + frame.error()));
  }
  Arena* fa = std::move(frame.value()).into_raw();
  OMBRY_LOG(trace, kBufferPoolTarget,
            "added arena " + std::to_string(fa->id()) + " with size " +
                std::to_string(arena_size_ / 1048576) + " MB and slot size " +
                std::to_string(fa->slot_size()));
  frame_arena_.store(fa, std::memory_order_release);
  return {};
}

io::BufferRef BufferPool::allocate(std::size_t len) {
  if (len == 0) fatal("Cannot allocate zero-length buffer");
  const std::size_t ps = page_size_or_default();
  Arena* arena = len == ps + kWalFrameHeaderSize ? frame_arena_.load(std::memory_order_acquire)
                                                 : page_arena_.load(std::memory_order_acquire);
  if (arena) {
    if (auto b = arena->try_alloc(len)) return std::move(*b);
  }
  return io::Buffer::new_temporary(len);
}

}  // namespace qorda_core::storage
