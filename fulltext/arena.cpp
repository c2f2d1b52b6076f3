#include "fulltext/arena.h"

#include <bit>
#include <cstdlib>
#include <new>

namespace ombry::fulltext {

Addr MemoryArena::add_page(size_t len) {
  if (pages_.size() >= kMaxPages) fatal("assertion failed: page_id < 4096");
  // Zero-filled, as readers of unwritten bytes expect; calloc takes a page
  // this large straight from the system, whose pages are zero until first
  // touched, so a small segment does not pay for clearing the whole page.
  auto* page = static_cast<uint8_t*>(std::calloc(kPageSize, 1));
  if (page == nullptr) throw std::bad_alloc();
  pages_.emplace_back(page);
  last_used_ = len;
  return static_cast<Addr>((pages_.size() - 1) << 20);
}

Addr MemoryArena::allocate_space(size_t len) {
  if (len > kPageSize) fatal("arena allocation larger than a page");
  if (last_used_ + len <= kPageSize) {
    Addr a = static_cast<Addr>(((pages_.size() - 1) << 20) | last_used_);
    last_used_ += len;
    return a;
  }
  return add_page(len);
}

void ExpUnrolledLinkedList::extend_from_slice(MemoryArena& arena, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (remaining == 0) {
      if (block_count == UINT32_MAX) {
        fatal("ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
      }
      ++block_count;
      const uint32_t cap = 1u << std::min<uint32_t>(block_count, 15);
      Addr a = arena.allocate_space(cap + 4);
      if (head == kNullAddr) {
        head = a;
      } else {
        arena.write<uint32_t>(tail, a);
      }
      tail = a;
      remaining = static_cast<uint16_t>(cap);
    }
    size_t n = std::min<size_t>(remaining, bytes.size());
    std::memcpy(arena.at(tail), bytes.data(), n);
    tail += static_cast<Addr>(n);
    remaining = static_cast<uint16_t>(remaining - n);
    bytes = bytes.subspan(n);
  }
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
  if (head == kNullAddr) return;
  const uint32_t last = 1u << std::min<uint32_t>(block_count, 15);
  if (remaining > last) {
    fatal("ExpUnrolledLinkedList metadata corruption detected: remaining_cap (" +
          std::to_string(remaining) + ") > block_size (" + std::to_string(last) +
          "). This indicates a serious bug, please report! (block_num=" +
          std::to_string(block_count) + ", head=Addr(" + std::to_string(head) + "), tail=Addr(" +
          std::to_string(tail) + "))");
  }
  Addr cur = head;
  for (uint32_t b = 3; b < block_count; ++b) {
    const uint32_t cap = 1u << std::min<uint32_t>(b, 15);
    const uint8_t* p = arena.at(cur);
    out.insert(out.end(), p, p + cap);
    cur = arena.read<uint32_t>(cur + cap);
  }
  const uint8_t* p = arena.at(cur);
  out.insert(out.end(), p, p + (last - remaining));
}

uint32_t murmurhash2(std::span<const uint8_t> key) {
  constexpr uint32_t m = 0x5BD1E995;
  constexpr int r = 24;
  uint32_t h = 0xC13F64AFu ^ static_cast<uint32_t>(key.size());
  size_t i = 0;
  for (; i + 4 <= key.size(); i += 4) {
    uint32_t k;
    std::memcpy(&k, key.data() + i, 4);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
  }
  switch (key.size() - i) {
    case 3:
      h ^= static_cast<uint32_t>(key[i + 2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint32_t>(key[i + 1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= key[i];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

SharedArenaHashMap::SharedArenaHashMap(size_t table_size) {
  if (table_size == 0) fatal("assertion failed: n > 0");
  size_t p = std::bit_floor(table_size);
  table_ = Table(p);
  mask_ = p - 1;
}

void SharedArenaHashMap::resize() {
  const size_t n = std::max<size_t>(2 * table_.size(), 8);
  Table next(n);
  const size_t mask = n - 1;
  for (const auto& b : table_) {
    if (b.empty()) continue;
    for (uint64_t p = b.hash;;) {
      ++p;
      if (next[p & mask].empty()) {
        next[p & mask] = b;
        break;
      }
    }
  }
  table_ = std::move(next);
  mask_ = mask;
}

}  // namespace ombry::fulltext
