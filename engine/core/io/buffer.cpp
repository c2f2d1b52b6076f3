#include "engine/core/io/buffer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/alloc.h"
#include "common/hex.h"
#include "common/log.h"
#include "engine/core/error/error.h"
#include "engine/core/io/block_recycler.h"

namespace qorda_core::io {

namespace {

constexpr std::size_t kFrameExtra = 24;
constexpr std::size_t kCacheLimit = 256;
constexpr const char* kIoBufferTarget = "engine::core::io::buffer";

std::uint8_t* heap_alloc_zeroed(std::size_t len) {
  // A zero-length buffer still gets a distinct address.
  void* p = ombry::mem::allocate_zeroed(len == 0 ? 1 : len);
  if (!p) fatal("out of memory allocating a buffer");
  return static_cast<std::uint8_t*>(p);
}

// Freed heap allocations of the page and frame sizes, per thread. A buffer
// released on another thread returns its allocation to that thread's cache.
struct TempBufferCache {
  std::vector<std::uint8_t*> pages;
  std::vector<std::uint8_t*> frames;
  std::size_t page_size = 4096;

  TempBufferCache() {
    pages.reserve(8);
    frames.reserve(8);
  }
  ~TempBufferCache();
  void clear() {
    for (auto* p : pages) ombry::mem::deallocate(p);
    for (auto* p : frames) ombry::mem::deallocate(p);
    pages.clear();
    frames.clear();
  }
};

// Set once this thread's cache has been destroyed (thread exit), so buffers
// released later free their memory directly.
thread_local bool t_cache_gone = false;

TempBufferCache::~TempBufferCache() {
  clear();
  t_cache_gone = true;
}

TempBufferCache* cache() {
  if (t_cache_gone) return nullptr;
  thread_local TempBufferCache c;
  return &c;
}

std::uint8_t* take_cached(std::size_t len) {
  TempBufferCache* c = cache();
  if (!c) return nullptr;
  std::vector<std::uint8_t*>* list = nullptr;
  if (len == c->page_size)
    list = &c->pages;
  else if (len == c->page_size + kFrameExtra)
    list = &c->frames;
  if (!list || list->empty()) return nullptr;
  std::uint8_t* p = list->back();
  list->pop_back();
  return p;
}

void give_back(std::uint8_t* p, std::size_t len) {
  TempBufferCache* c = cache();
  if (c) {
    std::vector<std::uint8_t*>* list = nullptr;
    if (len == c->page_size)
      list = &c->pages;
    else if (len == c->page_size + kFrameExtra)
      list = &c->frames;
    if (list && list->size() < kCacheLimit) {
      list->push_back(p);
      return;
    }
  }
  ombry::mem::deallocate(p);
}

}  // namespace

SharedBufferData::SharedBufferData(std::shared_ptr<const std::vector<std::uint8_t>> data)
    : data_(std::move(data)) {
  if (!data_) data_ = std::make_shared<const std::vector<std::uint8_t>>();
}

SharedBufferData SharedBufferData::new_view(std::shared_ptr<const std::vector<std::uint8_t>> data,
                                            std::size_t start) {
  SharedBufferData d(std::move(data));
  if (start > d.data_->size()) {
    fatal("SharedBufferData::new_view: start (" + std::to_string(start) + ") > data.len() (" +
          std::to_string(d.data_->size()) + ")");
  }
  d.start_ = start;
  return d;
}

std::span<const std::uint8_t> SharedBufferData::bytes() const {
  return std::span<const std::uint8_t>(*data_).subspan(start_);
}

void* Buffer::operator new(std::size_t size) {
  if (size != sizeof(Buffer)) return ::operator new(size);
  return BlockRecycler<sizeof(Buffer)>::take();
}

void Buffer::operator delete(void* p, std::size_t size) noexcept {
  if (size != sizeof(Buffer)) return ::operator delete(p);
  BlockRecycler<sizeof(Buffer)>::give(p);
}

BufferRef Buffer::create(std::vector<std::uint8_t> bytes) {
  if (ombry::log::enabled(ombry::log::Level::trace)) {
    // Only the first bytes: a page image in a log line helps nobody.
    std::span<const std::uint8_t> head(bytes.data(), std::min<std::size_t>(bytes.size(), 32));
    ombry::log::emit(ombry::log::Level::trace, kIoBufferTarget,
                     "buffer::new(" + ombry::hex::encode(head) + (bytes.size() > 32 ? "..)" : ")"));
  }
  BufferRef b(new Buffer());
  b->kind_ = Kind::Heap;
  b->alloc_ = heap_alloc_zeroed(bytes.size());
  b->alloc_len_ = bytes.size();
  if (!bytes.empty()) std::memcpy(b->alloc_, bytes.data(), bytes.size());
  b->data_ = b->alloc_;
  b->len_ = bytes.size();
  return b;
}

BufferRef Buffer::new_temporary(std::size_t len) {
  BufferRef b(new Buffer());
  b->kind_ = Kind::Heap;
  std::uint8_t* p = take_cached(len);
  b->alloc_ = p ? p : heap_alloc_zeroed(len);
  b->alloc_len_ = len;
  b->data_ = b->alloc_;
  b->len_ = len;
  return b;
}

BufferRef Buffer::new_shared(SharedBufferData data) {
  BufferRef b(new Buffer());
  b->kind_ = Kind::Shared;
  auto bytes = data.bytes();
  b->data_ = const_cast<std::uint8_t*>(bytes.data());
  b->len_ = bytes.size();
  b->shared_holder_ = std::move(data);
  return b;
}

BufferRef Buffer::new_heap_view(std::size_t alloc_len, std::size_t start) {
  if (start > alloc_len) fatal("HeapView start beyond its allocation");
  BufferRef b(new Buffer());
  b->kind_ = Kind::HeapView;
  std::uint8_t* p = take_cached(alloc_len);
  b->alloc_ = p ? p : heap_alloc_zeroed(alloc_len);
  b->alloc_len_ = alloc_len;
  b->view_start_ = start;
  b->data_ = b->alloc_ + start;
  b->len_ = alloc_len - start;
  return b;
}

BufferRef Buffer::new_pooled(ArenaBuffer slot) {
  BufferRef b(new Buffer());
  b->kind_ = Kind::Pooled;
  b->data_ = slot.ptr;
  b->len_ = slot.len;
  b->arena_ = std::move(slot.arena);
  b->arena_id_ = slot.arena_id;
  b->slot_ = slot.slot;
  return b;
}

Buffer::~Buffer() {
  switch (kind_) {
    case Kind::Heap:
    case Kind::HeapView:
      give_back(alloc_, alloc_len_);
      break;
    case Kind::Shared:
      break;
    case Kind::Pooled:
      if (arena_) arena_->free_slot(slot_, len_);
      break;
  }
}

void Buffer::refuse_shared_write() { fatal("Buffer::Shared is immutable"); }

std::string Buffer::debug_string() const {
  switch (kind_) {
    case Kind::Shared:
      return "Shared(len=" + std::to_string(len_) + ")";
    case Kind::HeapView:
      return "HeapView(" + std::to_string(view_start_) + ".." + std::to_string(alloc_len_) +
             ", view_len=" + std::to_string(len_) + ")";
    case Kind::Pooled:
      return "Pooled(len=" + std::to_string(len_) + ")";
    case Kind::Heap:
      break;
  }
  return "Heap(" + ombry::hex::encode(as_slice()) + ", len=" + std::to_string(len_) + ")";
}

namespace temp_buffer_cache {

void reinit(std::size_t page_size) {
  TempBufferCache* c = cache();
  if (!c) return;
  c->clear();
  c->page_size = page_size;
}

std::size_t page_size() {
  TempBufferCache* c = cache();
  return c ? c->page_size : 4096;
}

std::size_t cached_pages() {
  TempBufferCache* c = cache();
  return c ? c->pages.size() : 0;
}

std::size_t cached_frames() {
  TempBufferCache* c = cache();
  return c ? c->frames.size() : 0;
}

}  // namespace temp_buffer_cache

}  // namespace qorda_core::io
