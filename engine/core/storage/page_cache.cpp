#include "engine/core/storage/page_cache.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>

#include "common/log.h"

namespace qorda_core::storage {

using detail::cat;

namespace {
constexpr const char* kPageCacheTarget = "engine::storage::page_cache";

std::size_t threshold_for(std::size_t capacity) {
  return std::max<std::size_t>(capacity * 90 / 100, 1);
}
}  // namespace

std::string CacheError::to_string() const {
  switch (kind_) {
    case Kind::InternalError:
      return text_;
    case Kind::Locked:
      return cat("page ", pgno_, " is locked");
    case Kind::Dirty:
      return cat("page ", pgno_, " is dirty");
    case Kind::Pinned:
      return cat("page ", pgno_, " is pinned");
    case Kind::Full:
      return "Page cache is full";
    case Kind::KeyExists:
      return "key already exists";
  }
  return text_;
}

std::string CacheError::debug() const {
  switch (kind_) {
    case Kind::InternalError:
      return cat("InternalError(\"", text_, "\")");
    case Kind::Locked:
      return cat("Locked { pgno: ", pgno_, " }");
    case Kind::Dirty:
      return cat("Dirty { pgno: ", pgno_, " }");
    case Kind::Pinned:
      return cat("Pinned { pgno: ", pgno_, " }");
    case Kind::Full:
      return "Full";
    case Kind::KeyExists:
      return "KeyExists";
  }
  return "InternalError";
}

VarloError CacheError::to_varlo() const {
  return VarloError::cache(static_cast<int>(kind_), to_string());
}

void PageCache::EntryMap::insert(PageNumber key, Entry* e) {
  // At most half full, so probes stay short.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  std::size_t i = home(key);
  while (slots_[i].entry != nullptr) i = (i + 1) & mask_;
  slots_[i] = Slot{key, e};
  ++size_;
}

void PageCache::EntryMap::erase(PageNumber key) {
  if (size_ == 0) return;
  std::size_t i = home(key);
  for (;; i = (i + 1) & mask_) {
    if (slots_[i].entry == nullptr) return;
    if (slots_[i].key == key) break;
  }
  // Moves back each later entry of the run whose home slot does not lie
  // cyclically in (hole, j], so every entry stays reachable from its home.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; slots_[j].entry != nullptr; j = (j + 1) & mask_) {
    const std::size_t h = home(slots_[j].key);
    const bool reachable = hole <= j ? (h > hole && h <= j) : (h > hole || h <= j);
    if (reachable) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  --size_;
}

void PageCache::EntryMap::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  size_ = 0;
}

void PageCache::EntryMap::grow() {
  const std::size_t cap = slots_.empty() ? 64 : slots_.size() * 2;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  shift_ = static_cast<unsigned>(64 - std::countr_zero(cap));
  size_ = 0;
  for (const Slot& s : old) {
    if (s.entry == nullptr) continue;
    std::size_t i = home(s.key);
    while (slots_[i].entry != nullptr) i = (i + 1) & mask_;
    slots_[i] = s;
    ++size_;
  }
}

PageCache::PageCache(std::size_t capacity)
    : capacity_(capacity), spill_threshold_(threshold_for(capacity)) {
  spare_entries_.reserve(kSpareEntries);
}

PageCache::~PageCache() {
  free_all();
  for (Entry* e : spare_entries_) delete e;
}

PageCache::Entry* PageCache::take_entry(const PageRef& page, PageNumber key) {
  if (spare_entries_.empty()) return new Entry{page, key};
  Entry* e = spare_entries_.back();
  spare_entries_.pop_back();
  e->page = page;
  e->key = key;
  e->refs = 0;
  return e;
}

void PageCache::give_back_entry(Entry* e) {
  e->page.reset();
  e->next = e->prev = nullptr;
  if (spare_entries_.size() >= kSpareEntries) {
    delete e;
    return;
  }
  spare_entries_.push_back(e);
}

void PageCache::free_all() {
  if (!clock_hand_) return;
  Entry* e = clock_hand_;
  do {
    Entry* next = e->next;
    delete e;
    e = next;
  } while (e != clock_hand_);
  clock_hand_ = nullptr;
  map_.clear();
}

void PageCache::set_capacity(std::size_t capacity) {
  capacity_ = capacity;
  spill_threshold_ = threshold_for(capacity);
}

bool PageCache::is_evictable(const Entry& e) {
  const Page& p = *e.page;
  // use_count: the cache's own reference must be the only one, so no cursor
  // or pending operation loses a page it still looks at.
  return counts_as_evictable(p) && !p.is_locked() && p.pin_count() == 0 && e.page.use_count() == 1;
}

void PageCache::link_after_hand(Entry* e) {
  if (!clock_hand_) {
    e->next = e->prev = e;
    clock_hand_ = e;
    return;
  }
  Entry* h = clock_hand_;
  e->prev = h;
  e->next = h->next;
  h->next->prev = e;
  h->next = e;
}

void PageCache::unlink(Entry* e) {
  if (e->next == e) {
    clock_hand_ = nullptr;
  } else {
    if (clock_hand_ == e) clock_hand_ = e->next;
    e->prev->next = e->next;
    e->next->prev = e->prev;
  }
  e->next = e->prev = nullptr;
}

void PageCache::remember_checked(PageNumber key) {
  if (key < 0) return;
  const auto word = static_cast<std::size_t>(key) / 64;
  if (word >= checked_evicted_.size()) checked_evicted_.resize(word + 1, 0);
  checked_evicted_[word] |= std::uint64_t{1} << (key % 64);
}

bool PageCache::take_checked(PageNumber key) {
  if (key < 0) return false;
  const auto word = static_cast<std::size_t>(key) / 64;
  if (word >= checked_evicted_.size()) return false;
  const std::uint64_t bit = std::uint64_t{1} << (key % 64);
  const bool was = (checked_evicted_[word] & bit) != 0;
  checked_evicted_[word] &= ~bit;
  return was;
}

CacheResult<std::optional<PageRef>> PageCache::get(PageNumber key) {
  Entry* e = map_.find(key);
  if (e == nullptr) return std::optional<PageRef>();
  if (e->page->is_loaded() || e->page->is_locked()) {
    if (e->refs < 3) ++e->refs;
    return std::optional<PageRef>(e->page);
  }
  // Left behind by a failed read: drop it so the next reader reads again.
  TRY(delete_page(key));
  return std::optional<PageRef>();
}

std::optional<PageRef> PageCache::peek(PageNumber key) const {
  const Entry* e = map_.find(key);
  if (e == nullptr) return std::nullopt;
  return e->page;
}

CacheResult<void> PageCache::_insert(PageNumber key, const PageRef& page, bool update,
                                     bool ignore_capacity) {
  OMBRY_LOG(trace, kPageCacheTarget, cat("insert(key=PageCacheKey(", key, "))"));
  if (Entry* e = map_.find(key)) {
    if (e->page->is_loaded() || e->page->is_locked()) {
      if (e->refs < 3) ++e->refs;
      if (update) {
        bool old_counted = counts_as_evictable(*e->page);
        e->page = page;
        bool new_counted = counts_as_evictable(*e->page);
        if (old_counted && !new_counted) decrement_evictable();
        if (!old_counted && new_counted) increment_evictable();
        return {};
      }
      if (e->page != page) {
        return ombry::err(
            CacheError::internal(cat("a different page is already cached under key ", key)));
      }
      return ombry::err(CacheError::key_exists());
    }
    TRY(_delete(key, true));
  }
  if (!ignore_capacity) {
    if (capacity_ == 0) return ombry::err(CacheError::full());
    while (map_.size() >= capacity_) TRY(evict_one());
  }
  // A read of an image evicted checked brings the same bytes back; any
  // other page put here (an upsert of a written page, a read still under
  // way) keeps its own state.
  if (take_checked(key) && !update && page->is_loaded()) page->set_key_order_checked();
  Entry* e = take_entry(page, key);
  link_after_hand(e);
  map_.insert(key, e);
  if (counts_as_evictable(*page)) increment_evictable();
  return {};
}

CacheResult<void> PageCache::force_insert_page(PageNumber key, const PageRef& page) {
  auto r = _insert(key, page, false, false);
  if (!r.ok() && r.error().kind() == CacheError::Kind::Full) return _insert(key, page, false, true);
  return r;
}

CacheResult<void> PageCache::force_upsert_page(PageNumber key, const PageRef& page) {
  auto r = _insert(key, page, true, false);
  if (!r.ok() && r.error().kind() == CacheError::Kind::Full) return _insert(key, page, true, true);
  return r;
}

CacheResult<void> PageCache::delete_page(PageNumber key) {
  OMBRY_LOG(trace, kPageCacheTarget, cat("cache_delete(key=PageCacheKey(", key, "))"));
  return _delete(key, true);
}

CacheResult<void> PageCache::_delete(PageNumber key, bool clean_page) {
  Entry* e = map_.find(key);
  if (e == nullptr) return {};
  Page& p = *e->page;
  if (p.is_locked()) return ombry::err(CacheError::locked(p.id()));
  if (p.is_dirty()) return ombry::err(CacheError::dirty(p.id()));
  if (p.pin_count() != 0) return ombry::err(CacheError::pinned(p.id()));
  if (clean_page) p.clear_loaded();
  (void)take_checked(key);
  map_.erase(key);
  unlink(e);
  bool counted = p.id() != 1;
  give_back_entry(e);
  if (counted) decrement_evictable();
  return {};
}

CacheResult<void> PageCache::evict_one() {
  if (map_.empty() || !clock_hand_) {
    return ombry::err(CacheError::internal("Cannot evict from empty cache"));
  }
  // A cache that may not spill holds its dirty pages past its capacity and
  // keeps its count of evictable entries exact (its commits count the pages
  // they clean): with none to evict it says so at once, not after a scan of
  // every entry on every insert.
  if (!spill_enabled_ && evictable_count_ == 0) return ombry::err(CacheError::full());
  const std::size_t steps = 4 * map_.size();
  for (std::size_t i = 0; i < steps; ++i) {
    Entry* e = clock_hand_;
    if (is_evictable(*e)) {
      if (e->refs == 0) {
        if (e->page->id() == 1 || (e->page->is_dirty() && !e->page->is_spilled())) {
          return ombry::err(CacheError::internal("mismatched evictable count state"));
        }
        if (e->page->is_key_order_checked()) remember_checked(e->key);
        e->page->clear_loaded();
        map_.erase(e->key);
        unlink(e);
        give_back_entry(e);
        decrement_evictable();
        return {};
      }
      --e->refs;
    }
    clock_hand_ = e->next;
  }
  return ombry::err(CacheError::full());
}

CacheResult<void> PageCache::clear(bool clear_dirty) {
  if (!clear_dirty) {
    for (auto& [key, e] : map_) {
      if (e->page->is_dirty()) return ombry::err(CacheError::dirty(e->page->id()));
    }
  }
  for (auto& [key, e] : map_) e->page->clear_loaded();
  checked_evicted_.clear();
  free_all();
  evictable_count_ = 0;
  return {};
}

CacheResult<void> PageCache::truncate(std::size_t len_pages) {
  checked_evicted_.clear();
  std::vector<PageNumber> doomed;
  for (auto& [key, e] : map_) {
    if (key > static_cast<PageNumber>(len_pages)) doomed.push_back(key);
  }
  std::sort(doomed.begin(), doomed.end());
  for (PageNumber key : doomed) TRY(delete_page(key));
  return {};
}

CacheResult<void> PageCache::delete_clean_pages_after_wal_frame(std::uint64_t frame) {
  // An image evicted since may come from a frame this drops.
  checked_evicted_.clear();
  std::vector<PageNumber> doomed;
  for (auto& [key, e] : map_) {
    const Page& p = *e->page;
    if (p.is_dirty()) continue;
    bool tagged = p.has_wal_tag();
    std::uint64_t tag = p.wal_tag();
    OMBRY_LOG(debug, kPageCacheTarget, [&] {
      char hexbuf[24];
      std::snprintf(hexbuf, sizeof hexbuf, "%llx", static_cast<unsigned long long>(tag));
      return cat("has_wal_tag(page=", p.id(), ") = ", tagged, " (tag=", std::string(hexbuf), ")");
    }());
    if (tagged && wal_tag_frame(tag) > frame) doomed.push_back(key);
  }
  std::sort(doomed.begin(), doomed.end());
  for (PageNumber key : doomed) TRY(delete_page(key));
  return {};
}

bool PageCache::needs_spill() const {
  const std::size_t n = map_.size();
  if (n < spill_threshold_ || !spill_enabled_) return false;
  const std::size_t over = n - spill_threshold_;
  std::size_t room;
  if (n > capacity_) {
    room = evictable_count_;
  } else {
    std::size_t free_slots = capacity_ - n;
    room = evictable_count_ > SIZE_MAX - free_slots ? SIZE_MAX : evictable_count_ + free_slots;
  }
  if (room >= over) return false;
  std::size_t evictable_now = 0;
  for (auto& [key, e] : map_) {
    if (is_evictable(*e) && ++evictable_now >= over) return false;
  }
  return true;
}

CacheResult<SpillCheck> PageCache::check_spill(std::size_t max_pages) {
  if (!needs_spill()) return SpillCheck{NoSpillNeeded{}};
  std::vector<PinGuard> candidates;
  if (max_pages > 0) {
    for (auto& [key, e] : map_) {
      const Page& p = *e->page;
      if (p.is_dirty() && !p.is_spilled() && !p.is_locked() && p.pin_count() == 0 && p.id() != 1 &&
          p.get().overflow_cells.empty() && e->page.use_count() == 1) {
        candidates.emplace_back(e->page);
        if (candidates.size() >= max_pages) break;
      }
    }
  }
  if (candidates.empty()) return ombry::err(CacheError::full());
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PinGuard& a, const PinGuard& b) { return a->id() < b->id(); });
  return SpillCheck{std::move(candidates)};
}

std::vector<PageNumber> PageCache::keys() const {
  std::vector<PageNumber> out;
  out.reserve(map_.size());
  for (auto& [key, e] : map_) out.push_back(key);
  return out;
}

}  // namespace qorda_core::storage
