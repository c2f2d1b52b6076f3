// PageCache: the in-memory pages of one database file, keyed by page
// number, up to a capacity in pages. When full it evicts a clean (or
// spilled) page chosen by a clock (second-chance) scan; when too many pages
// are dirty to evict, `check_spill` names the dirty pages to spill to the
// log. The cache does no I/O.
//
// Not synchronised: the pager keeps it behind its own reader-writer lock,
// and `get` changes reference levels, so it too needs exclusive access.
// Invariants: every entry is in the map and in the ring; `evictable_count`
// is the number of entries that are not page 1 and are clean or spilled;
// page 1 is never evicted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "engine/core/error/error.h"
#include "engine/core/storage/sqlite3_ondisk.h"

namespace qorda_core::storage {

class CacheError {
 public:
  enum class Kind : std::uint8_t { InternalError, Locked, Dirty, Pinned, Full, KeyExists };

  static CacheError internal(std::string text) {
    return CacheError(Kind::InternalError, 0, std::move(text));
  }
  static CacheError locked(PageNumber page_no) { return CacheError(Kind::Locked, page_no, {}); }
  static CacheError dirty(PageNumber page_no) { return CacheError(Kind::Dirty, page_no, {}); }
  static CacheError pinned(PageNumber page_no) { return CacheError(Kind::Pinned, page_no, {}); }
  static CacheError full() { return CacheError(Kind::Full, 0, {}); }
  static CacheError key_exists() { return CacheError(Kind::KeyExists, 0, {}); }

  Kind kind() const { return kind_; }
  PageNumber pgno() const { return pgno_; }
  // "page 3 is dirty", "Page cache is full", ...
  std::string to_string() const;
  // "Dirty { pgno: 3 }", "Full", "InternalError(\"...\")".
  std::string debug() const;
  // As the engine error VarloError::CacheError.
  VarloError to_varlo() const;
  bool operator==(const CacheError&) const = default;

 private:
  CacheError(Kind k, PageNumber page_no, std::string text)
      : kind_(k), pgno_(page_no), text_(std::move(text)) {}
  Kind kind_;
  PageNumber pgno_;
  std::string text_;
};

template <class T>
using CacheResult = ombry::Result<T, CacheError>;

// The outcome of a spill check that needs no spill.
struct NoSpillNeeded {};
// Pinned spill candidates in ascending page number, or none needed; a cache
// under pressure without a spillable page answers CacheError::Full.
using SpillCheck = std::variant<NoSpillNeeded, std::vector<PinGuard>>;

class PageCache {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 2000;

  explicit PageCache(std::size_t capacity = DEFAULT_CAPACITY);
  ~PageCache();
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // The page of `key` when it is loaded or being read (raising its
  // reference level); a stale entry (neither loaded nor locked) is removed
  // and none returned.
  CacheResult<std::optional<PageRef>> get(PageNumber key);
  // The page of `key` when it is loaded, raising its reference level; null
  // when absent or not loaded (get then decides what that entry means).
  PageRef get_loaded(PageNumber key) {
    Entry* e = map_.find(key);
    if (e == nullptr || !e->page->is_loaded()) return nullptr;
    if (e->refs < 3) ++e->refs;
    return e->page;
  }
  // Looks without touching reference levels or stale entries.
  std::optional<PageRef> peek(PageNumber key) const;
  bool contains_key(PageNumber key) const { return map_.find(key) != nullptr; }

  CacheResult<void> _insert(PageNumber key, const PageRef& page, bool update, bool ignore_capacity);
  CacheResult<void> insert(PageNumber key, const PageRef& page) {
    return _insert(key, page, false, false);
  }
  // Inserts even past the capacity when nothing can be evicted.
  CacheResult<void> force_insert_page(PageNumber key, const PageRef& page);
  CacheResult<void> force_upsert_page(PageNumber key, const PageRef& page);
  // Removes the entry (clearing the page's loaded flag); fails with Locked,
  // Dirty or Pinned and keeps the entry then.
  CacheResult<void> delete_page(PageNumber key);
  CacheResult<void> _delete(PageNumber key, bool clean_page);
  CacheResult<void> evict_one();
  // Empties the cache; without clear_dirty a dirty page refuses it before
  // anything changes.
  CacheResult<void> clear(bool clear_dirty);
  // Removes every page numbered above `len_pages`.
  CacheResult<void> truncate(std::size_t len_pages);
  // Removes clean pages whose contents came from a WAL frame after `frame`.
  CacheResult<void> delete_clean_pages_after_wal_frame(std::uint64_t frame);
  CacheResult<SpillCheck> check_spill(std::size_t max_pages);
  // The first two tests of check_spill: whether a spill is needed at all
  // (the room estimate and the count of evictable entries fall short).
  bool needs_spill() const;

  std::size_t len() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t spill_threshold() const { return spill_threshold_; }
  // Sets the capacity and the spill threshold (90%, at least 1).
  void set_capacity(std::size_t capacity);
  std::size_t evictable_count() const { return evictable_count_; }
  void increment_evictable() { ++evictable_count_; }
  void decrement_evictable() {
    if (evictable_count_ > 0) --evictable_count_;
  }
  bool spill_enabled() const { return spill_enabled_; }
  void set_spill_enabled(bool on) { spill_enabled_ = on; }
  // The page numbers cached, in no particular order.
  std::vector<PageNumber> keys() const;

 private:
  struct Entry {
    PageRef page;
    PageNumber key;
    Entry* next = nullptr;
    Entry* prev = nullptr;
    std::uint8_t refs = 0;
  };

  static bool counts_as_evictable(const Page& p) {
    return p.id() != 1 && (!p.is_dirty() || p.is_spilled());
  }
  static bool is_evictable(const Entry& e);
  // Entries of evicted pages are kept for the next insert, so a read that
  // misses the cache makes no allocation here.
  static constexpr std::size_t kSpareEntries = 64;
  Entry* take_entry(const PageRef& page, PageNumber key);
  void give_back_entry(Entry* e);
  void link_after_hand(Entry* e);
  void unlink(Entry* e);
  void free_all();

  // Page number to entry, by open addressing with linear probing: a hit is
  // one probe into a flat array, where a node-based map divides and chases a
  // bucket and a node first. Erasing shifts later entries back, so there are
  // no tombstones. Iteration visits the entries in slot order.
  class EntryMap {
   public:
    struct Slot {
      PageNumber key = 0;
      Entry* entry = nullptr;
    };
    class Iterator {
     public:
      Iterator(const Slot* at, const Slot* end) : at_(at), end_(end) { skip_empty(); }
      const Slot& operator*() const { return *at_; }
      Iterator& operator++() {
        ++at_;
        skip_empty();
        return *this;
      }
      bool operator!=(const Iterator& o) const { return at_ != o.at_; }

     private:
      void skip_empty() {
        while (at_ != end_ && at_->entry == nullptr) ++at_;
      }
      const Slot* at_;
      const Slot* end_;
    };

    Entry* find(PageNumber key) const {
      if (size_ == 0) return nullptr;
      for (std::size_t i = home(key);; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (s.entry == nullptr) return nullptr;
        if (s.key == key) return s.entry;
      }
    }
    // `key` must not be present.
    void insert(PageNumber key, Entry* e);
    void erase(PageNumber key);
    void clear();
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
    Iterator end() const { return {slots_.data() + slots_.size(), slots_.data() + slots_.size()}; }

   private:
    std::size_t home(PageNumber key) const {
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }
    void grow();

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 63;
  };

  // Page numbers whose image was evicted with its key order checked (one
  // bit a page). Until something may have changed the file's pages (a
  // clear, a truncation, a rollback to a savepoint), a fresh read of such a
  // page brings the same bytes, so it comes back checked: a lookup over a
  // table larger than the cache does not check the same leaf on every miss.
  void remember_checked(PageNumber key);
  bool take_checked(PageNumber key);
  std::vector<std::uint64_t> checked_evicted_;

  EntryMap map_;
  std::vector<Entry*> spare_entries_;
  Entry* clock_hand_ = nullptr;
  std::size_t capacity_;
  std::size_t spill_threshold_;
  std::size_t evictable_count_ = 0;
  bool spill_enabled_ = true;
};

}  // namespace qorda_core::storage
