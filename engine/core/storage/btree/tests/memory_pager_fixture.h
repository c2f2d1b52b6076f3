// An in-memory pager for B-tree tests. It keeps every page image in memory,
// hands pages out through a small cache, and can answer any call with "I/O
// pending" at chosen or random (seeded) moments, in the three ways a real
// pager does: the page is not handed out yet, the page is handed out while
// its bytes are still being read, or an allocation or free must wait.
// Unpinned pages may also be dropped from the cache at random (dirty ones
// are written back first) so that a cursor relying on an unpinned page reads
// an unloaded one and fails.
//
// Pending completions finish only in run_io(); `drive` runs an operation to
// its end. The pager also checks what it is asked to do: a double free, a
// free of page 1, an unloaded page marked dirty, or an evicted page with
// overflow cells are recorded as violations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/core/io/completions.h"
#include "engine/core/storage/btree/pager_port.h"

namespace qorda_core::storage::btree::testing {

class MemoryPager : public PagerPort {
 public:
  struct Options {
    std::uint32_t page_size = 4096;
    std::uint8_t reserved_space = 0;
    std::uint64_t seed = 1;
    // Chance that a read, header read, allocation or free answers IO first.
    double io_probability = 0.0;
    // Chance per read that one unpinned page leaves the cache.
    double evict_probability = 0.0;
    // With eviction on, the cache keeps at most this many pages.
    std::size_t cache_limit = 64;
    // Page 1 exists only in memory until something is written.
    bool fresh_page1 = false;
    // The B-trees are filled in key order (PagerPort::packs_appends).
    bool packs_appends = false;
  };

  // A new database: page 1 is an empty table leaf (the schema root).
  static std::shared_ptr<MemoryPager> create(Options options);
  // A database from the bytes of a file (its page size is read from it).
  static VResult<std::shared_ptr<MemoryPager>> from_file(std::vector<std::uint8_t> file,
                                                         Options options);

  // PagerPort.
  VResult<IOResult<PageRead>> read_page(PageNumber page_no) override;
  VResult<IOResult<PageRef>> read_header_page() override;
  VResult<void> add_dirty(const PageRef& page) override;
  VResult<void> subjournal_page_if_required(const PageRef& page) override;
  VResult<IOResult<void>> free_page(const PageRef& page, PageNumber page_no) override;
  VResult<IOResult<PageRef>> do_allocate_page(PageType type, std::size_t offset) override;
  VResult<IOResult<PageRef>> allocate_overflow_page() override;
  VResult<void> upsert_page_in_cache(PageNumber page_no, const PageRef& page) override;
  VResult<std::size_t> usable_space() override { return usable_; }
  std::uint32_t page_size() const override { return options_.page_size; }
  void set_schema_cookie(std::uint32_t cookie) override { schema_cookie_ = cookie; }
  bool has_in_memory_page1() const override { return options_.fresh_page1; }
  bool packs_appends() const override { return options_.packs_appends; }
  VResult<void> drain_completions(std::span<const io::Completion> completions) override;

  // A new empty B-tree root, allocated at once (no IO).
  std::uint32_t create_btree(PageType type);

  // Finishes every pending completion (pending page reads load then).
  void run_io();
  std::size_t pending() const { return pending_.size(); }

  // Calls `op` until it is done or fails, running the I/O in between.
  template <class F>
  auto drive(F&& op) -> decltype(op()) {
    for (std::size_t rounds = 0;; ++rounds) {
      auto r = op();
      if (!r.ok() || r.value().is_done()) return r;
      ++io_answers_;
      if (rounds > 100000) std::abort();  // an operation that never finishes
      run_io();
    }
  }

  // Makes reads of the page fail with an I/O error until cleared, cached
  // or not.
  void fail_reads_of(std::uint32_t page_no) { failing_.insert(page_no); }
  void clear_failures() { failing_.clear(); }
  // Makes the next `n` calls that can wait answer IO, whatever the chance.
  void force_io(std::size_t n) { forced_io_ += n; }
  void set_io_probability(double p) { options_.io_probability = p; }
  void set_evict_probability(double p) { options_.evict_probability = p; }

  std::uint32_t page_count() const { return static_cast<std::uint32_t>(disk_.size()); }
  std::size_t usable() const { return usable_; }
  // The current bytes of a page, whether cached or not.
  std::vector<std::uint8_t> page_image(std::uint32_t page_no) const;
  // The pages as a database file: the header's size and freelist fields are
  // written and the freelist is laid out in trunk pages.
  std::vector<std::uint8_t> file_image() const;
  // A page for inspection, loaded, bypassing injection and eviction.
  PageRef peek(std::uint32_t page_no);
  const std::vector<std::uint32_t>& freelist() const { return freelist_; }
  std::uint32_t schema_cookie() const { return schema_cookie_; }
  std::uint64_t io_answers() const { return io_answers_; }
  const std::vector<std::string>& violations() const { return violations_; }
  std::size_t cached_pages() const { return cache_.size(); }
  // Drops every unpinned page from the cache (writing dirty ones back).
  void evict_all_unpinned();

 private:
  explicit MemoryPager(Options options);
  bool inject();
  void maybe_evict(std::int64_t keep);
  void write_back(std::uint32_t page_no, Page& page);
  PageRef load_now(std::uint32_t page_no);
  std::span<std::uint8_t> current_bytes(std::uint32_t page_no);
  void set_database_size();
  io::Completion pending_completion(std::function<void()> on_done);

  Options options_;
  std::size_t usable_;
  std::mt19937_64 rng_;
  std::vector<std::vector<std::uint8_t>> disk_;  // page n at index n - 1
  void cache_put(std::uint32_t page_no, PageRef page);
  void cache_erase(std::uint32_t page_no);
  bool evict_one();

  std::unordered_map<std::uint32_t, PageRef> cache_;
  // Cached page numbers, for picking eviction victims at random.
  std::vector<std::uint32_t> cached_;
  std::unordered_map<std::uint32_t, std::size_t> cached_at_;
  std::vector<std::uint32_t> freelist_;
  std::unordered_set<std::uint32_t> free_set_;
  std::unordered_set<std::uint32_t> failing_;
  struct Pending {
    io::Completion completion;
    std::function<void()> on_done;
  };
  std::vector<Pending> pending_;
  std::size_t forced_io_ = 0;
  std::uint64_t io_answers_ = 0;
  std::uint32_t schema_cookie_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace qorda_core::storage::btree::testing
