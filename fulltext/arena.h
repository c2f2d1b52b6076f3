// The indexing memory arena: 32-bit addresses into 1 MiB zero-filled pages
// (page in the high 12 bits, offset in the low 20), never freed one by one.
// On it: `ExpUnrolledLinkedList`, a byte list in blocks of 8, 16, ... 32 KiB
// bytes, and `SharedArenaHashMap`, an open-addressing map whose keys and
// fixed-size values live in the arena. All belong to one indexing thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "fulltext/error.h"

namespace ombry::fulltext {

using Addr = uint32_t;
inline constexpr Addr kNullAddr = 0xFFFFFFFFu;
inline constexpr size_t kPageSize = 1u << 20;
inline constexpr size_t kMaxPages = 4096;

class MemoryArena {
 public:
  MemoryArena() { add_page(0); }
  Addr allocate_space(size_t len);
  size_t mem_usage() const { return pages_.size() * kPageSize; }
  size_t num_pages() const { return pages_.size(); }
  uint8_t* at(Addr a) { return pages_[a >> 20].get() + (a & 0xFFFFF); }
  const uint8_t* at(Addr a) const { return pages_[a >> 20].get() + (a & 0xFFFFF); }
  template <class T>
  T read(Addr a) const {
    T v;
    std::memcpy(&v, at(a), sizeof(T));
    return v;
  }
  template <class T>
  void write(Addr a, const T& v) {
    std::memcpy(at(a), &v, sizeof(T));
  }

 private:
  Addr add_page(size_t len);
  struct FreePage {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<uint8_t[], FreePage>> pages_;
  size_t last_used_ = 0;
};

struct ExpUnrolledLinkedList {
  uint32_t block_count = 2;
  Addr head = kNullAddr;
  Addr tail = kNullAddr;
  uint16_t remaining = 0;

  void extend_from_slice(MemoryArena& arena, std::span<const uint8_t> bytes);
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;
};

uint32_t murmurhash2(std::span<const uint8_t> key);

class SharedArenaHashMap {
 public:
  explicit SharedArenaHashMap(size_t table_size = 4);
  size_t len() const { return len_; }
  size_t table_len() const { return table_.size(); }
  size_t mem_usage() const { return table_.size() * 8; }

  // Finds or creates the key and stores updater(previous value); returns it.
  template <class T, class F>
  T mutate_or_create(std::span<const uint8_t> key, MemoryArena& arena, F&& updater) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (2 * len_ >= table_.size()) resize();
    if (key.size() > 65535) key = key.first(65535);
    const uint32_t h = murmurhash2(key);
    for (uint64_t p = h;;) {
      ++p;
      Bucket& b = table_[p & mask_];
      if (b.empty()) {
        Addr a = arena.allocate_space(2 + key.size() + sizeof(T));
        arena.write<uint16_t>(a, static_cast<uint16_t>(key.size()));
        std::memcpy(arena.at(a + 2), key.data(), key.size());
        T v = updater(std::optional<T>());
        arena.write<T>(a + 2 + static_cast<Addr>(key.size()), v);
        b = Bucket::of(a, h);
        ++len_;
        return v;
      }
      if (b.hash == h) {
        const uint16_t klen = arena.read<uint16_t>(b.addr());
        if (klen == key.size() && std::memcmp(arena.at(b.addr() + 2), key.data(), klen) == 0) {
          Addr va = b.addr() + 2 + klen;
          T v = updater(std::optional<T>(arena.read<T>(va)));
          arena.write<T>(va, v);
          return v;
        }
      }
    }
  }

  // Occupied entries in table order: (key bytes, value address).
  template <class F>
  void for_each(const MemoryArena& arena, F&& f) const {
    for (const auto& b : table_) {
      if (b.empty()) continue;
      const uint16_t klen = arena.read<uint16_t>(b.addr());
      f(std::span<const uint8_t>(arena.at(b.addr() + 2), klen), b.addr() + 2 + klen);
    }
  }

 private:
  // The key's address is kept xor kNullAddr, so the all-zero bucket is the
  // empty one and a table comes from zeroed memory: a large term table
  // costs only the pages its keys land on, not a fill of every bucket.
  struct Bucket {
    uint32_t stored;
    uint32_t hash;
    static Bucket of(Addr a, uint32_t h) { return Bucket{a ^ kNullAddr, h}; }
    Addr addr() const { return stored ^ kNullAddr; }
    bool empty() const { return stored == 0; }
  };
  // Allocates zeroed memory and leaves value-initialised elements as they
  // come: for Bucket the zero bytes are the empty value.
  struct ZeroedAllocator {
    using value_type = Bucket;
    template <class U>
    struct rebind {
      static_assert(std::is_same_v<U, Bucket>);
      using other = ZeroedAllocator;
    };
    static Bucket* allocate(size_t n) {
      void* p = std::calloc(n, sizeof(Bucket));
      if (p == nullptr) throw std::bad_alloc();
      return static_cast<Bucket*>(p);
    }
    static void deallocate(Bucket* p, size_t) { std::free(p); }
    static void construct(Bucket*) {}
    static void construct(Bucket* p, const Bucket& b) { *p = b; }
    bool operator==(const ZeroedAllocator&) const = default;
  };
  using Table = std::vector<Bucket, ZeroedAllocator>;
  void resize();
  Table table_;
  size_t mask_;
  size_t len_ = 0;
};

class ArenaHashMap {
 public:
  explicit ArenaHashMap(size_t table_size = 4) : map_(table_size) {}
  template <class T, class F>
  T mutate_or_create(std::span<const uint8_t> key, F&& updater) {
    return map_.mutate_or_create<T>(key, arena_, std::forward<F>(updater));
  }
  template <class F>
  void for_each(F&& f) const {
    map_.for_each(arena_, std::forward<F>(f));
  }
  size_t len() const { return map_.len(); }
  size_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }
  MemoryArena& arena() { return arena_; }

 private:
  SharedArenaHashMap map_;
  MemoryArena arena_;
};

}  // namespace ombry::fulltext
