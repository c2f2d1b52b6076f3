#include "engine/core/storage/btree/tests/memory_pager_fixture.h"

#include <algorithm>
#include <cstring>

#include "engine/core/io/buffer.h"

namespace qorda_core::storage::btree::testing {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

MemoryPager::MemoryPager(Options options)
    : options_(options), usable_(options.page_size - options.reserved_space), rng_(options.seed) {}

std::shared_ptr<MemoryPager> MemoryPager::create(Options options) {
  std::shared_ptr<MemoryPager> p(new MemoryPager(options));
  std::vector<std::uint8_t> page1(options.page_size, 0);
  DatabaseHeader h = DatabaseHeader::fresh();
  h.page_size = *PageSize::from_bytes(options.page_size);
  h.reserved_space = options.reserved_space;
  h.database_size.set(1);
  std::memcpy(page1.data(), &h, sizeof h);
  std::uint8_t* b = page1.data() + DATABASE_HEADER_SIZE;
  b[0] = static_cast<std::uint8_t>(PageType::TableLeaf);
  const std::size_t content = p->usable_ >= 65536 ? 0 : p->usable_;
  b[5] = static_cast<std::uint8_t>(content >> 8);
  b[6] = static_cast<std::uint8_t>(content);
  p->disk_.push_back(std::move(page1));
  return p;
}

VResult<std::shared_ptr<MemoryPager>> MemoryPager::from_file(std::vector<std::uint8_t> file,
                                                             Options options) {
  if (file.size() < DATABASE_HEADER_SIZE) return ombry::err(VarloError::not_a_db());
  const DatabaseHeader& h = DatabaseHeader::view(file);
  if (!h.has_valid_magic()) return ombry::err(VarloError::not_a_db());
  options.page_size = h.page_size.get();
  options.reserved_space = h.reserved_space;
  std::shared_ptr<MemoryPager> p(new MemoryPager(options));
  const std::size_t ps = options.page_size;
  for (std::size_t at = 0; at + ps <= file.size(); at += ps)
    p->disk_.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                          file.begin() + static_cast<std::ptrdiff_t>(at + ps));
  // The freelist: trunk pages and their leaves, reused last first.
  std::uint32_t trunk = h.freelist_trunk_page.get();
  std::size_t guard = 0;
  while (trunk != 0 && trunk <= p->disk_.size() && guard++ < p->disk_.size()) {
    const auto& t = p->disk_[trunk - 1];
    const std::uint32_t next = be32(t.data());
    const std::uint32_t count = be32(t.data() + 4);
    p->freelist_.push_back(trunk);
    for (std::uint32_t i = 0; i < count && 8 + 4 * (i + 1) <= p->usable_; ++i)
      p->freelist_.push_back(be32(t.data() + 8 + 4 * i));
    trunk = next;
  }
  for (std::uint32_t no : p->freelist_) p->free_set_.insert(no);
  return p;
}

bool MemoryPager::inject() {
  if (forced_io_ > 0) {
    --forced_io_;
    return true;
  }
  if (options_.io_probability <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng_) < options_.io_probability;
}

io::Completion MemoryPager::pending_completion(std::function<void()> on_done) {
  io::Completion c = io::Completion::new_yield();
  pending_.push_back(Pending{c, std::move(on_done)});
  return c;
}

void MemoryPager::run_io() {
  // Finishing a completion may not start new I/O here, but take the list
  // first anyway.
  std::vector<Pending> now = std::move(pending_);
  pending_.clear();
  for (auto& p : now) {
    if (p.on_done) p.on_done();
    p.completion.complete(0);
  }
}

VResult<void> MemoryPager::drain_completions(std::span<const io::Completion> completions) {
  (void)completions;
  run_io();
  return {};
}

std::span<std::uint8_t> MemoryPager::current_bytes(std::uint32_t page_no) {
  auto it = cache_.find(page_no);
  if (it != cache_.end() && it->second->is_loaded()) return it->second->get().as_ptr();
  return disk_[page_no - 1];
}

void MemoryPager::write_back(std::uint32_t page_no, Page& page) {
  if (!page.is_loaded()) return;
  auto b = page.get().as_ptr();
  disk_[page_no - 1].assign(b.begin(), b.end());
}

PageRef MemoryPager::load_now(std::uint32_t page_no) {
  auto page = std::make_shared<Page>(page_no);
  page->get().buffer = io::Buffer::create(disk_[page_no - 1]);
  page->set_loaded();
  cache_put(page_no, page);
  return page;
}

void MemoryPager::cache_put(std::uint32_t page_no, PageRef page) {
  if (cache_.count(page_no) == 0) {
    cached_at_[page_no] = cached_.size();
    cached_.push_back(page_no);
  }
  cache_[page_no] = std::move(page);
}

void MemoryPager::cache_erase(std::uint32_t page_no) {
  auto it = cached_at_.find(page_no);
  if (it == cached_at_.end()) return;
  const std::size_t at = it->second;
  cached_at_.erase(it);
  const std::uint32_t last = cached_.back();
  cached_.pop_back();
  if (last != page_no) {
    cached_[at] = last;
    cached_at_[last] = at;
  }
  cache_.erase(page_no);
}

// Drops one unpinned, loaded page picked at random (a few tries).
bool MemoryPager::evict_one() {
  for (int tries = 0; tries < 8 && !cached_.empty(); ++tries) {
    const std::uint32_t victim = cached_[rng_() % cached_.size()];
    PageRef page = cache_[victim];
    if (page->is_pinned() || !page->is_loaded()) continue;
    if (!page->get().overflow_cells.empty())
      violations_.push_back("evicted page " + std::to_string(victim) + " with overflow cells");
    write_back(victim, *page);
    page->clear_loaded();
    cache_erase(victim);
    return true;
  }
  return false;
}

void MemoryPager::maybe_evict(std::int64_t keep) {
  (void)keep;
  if (options_.evict_probability <= 0 || cache_.empty()) return;
  if (std::uniform_real_distribution<double>(0, 1)(rng_) < options_.evict_probability) evict_one();
  for (int n = 0; n < 4 && cache_.size() > options_.cache_limit; ++n) evict_one();
}

void MemoryPager::evict_all_unpinned() {
  std::vector<std::uint32_t> victims;
  for (const auto& [no, page] : cache_)
    if (!page->is_pinned() && page->is_loaded()) victims.push_back(no);
  for (std::uint32_t no : victims) {
    PageRef page = cache_[no];
    write_back(no, *page);
    page->clear_loaded();
    cache_erase(no);
  }
}

VResult<IOResult<PageRead>> MemoryPager::read_page(PageNumber page_no) {
  if (page_no < 1 || static_cast<std::uint64_t>(page_no) > disk_.size())
    return ombry::err(VarloError::completion(
        CompletionError::short_read(static_cast<std::uint64_t>(page_no), options_.page_size, 0)));
  const auto no = static_cast<std::uint32_t>(page_no);
  if (failing_.count(no))
    return ombry::err(VarloError::completion(CompletionError::io(IoErrorKind::Other, "pread")));
  maybe_evict(page_no);
  auto it = cache_.find(no);
  if (it != cache_.end()) {
    if (it->second->is_loaded()) return io::IOResult<PageRead>(PageRead{it->second, {}});
    // Cached while its read is still in flight.
    return io::IOResult<PageRead>::IO(pending_completion(nullptr));
  }
  if (inject()) {
    if (rng_() % 2 == 0) {
      // The cache cannot hand the page out yet.
      return io::IOResult<PageRead>::IO(pending_completion(nullptr));
    }
    // Handed out while its bytes are still being read.
    auto page = std::make_shared<Page>(no);
    page->set_locked();
    cache_put(no, page);
    std::weak_ptr<Page> weak = page;
    io::Completion c = pending_completion([this, weak, no] {
      PageRef p = weak.lock();
      if (!p) return;
      p->get().buffer = io::Buffer::create(disk_[no - 1]);
      p->clear_locked();
      p->set_loaded();
    });
    return io::IOResult<PageRead>(PageRead{page, c});
  }
  return io::IOResult<PageRead>(PageRead{load_now(no), {}});
}

VResult<IOResult<PageRef>> MemoryPager::read_header_page() {
  if (inject()) return io::IOResult<PageRef>::IO(pending_completion(nullptr));
  auto it = cache_.find(1);
  if (it != cache_.end() && it->second->is_loaded()) return io::IOResult<PageRef>(it->second);
  if (it != cache_.end()) return io::IOResult<PageRef>::IO(pending_completion(nullptr));
  return io::IOResult<PageRef>(load_now(1));
}

VResult<void> MemoryPager::add_dirty(const PageRef& page) {
  if (!page || !page->is_loaded()) {
    violations_.push_back("add_dirty of an unloaded page");
    return ombry::err(VarloError::internal(
        "page must be loaded in add_dirty() so its contents can be subjournaled | page_id=" +
        std::to_string(page ? page->id() : 0)));
  }
  page->set_dirty();
  return {};
}

VResult<void> MemoryPager::subjournal_page_if_required(const PageRef& page) {
  (void)page;
  return {};
}

VResult<IOResult<void>> MemoryPager::free_page(const PageRef& page, PageNumber page_no) {
  if (page_no < 2 || static_cast<std::uint64_t>(page_no) > disk_.size()) {
    violations_.push_back("free of page " + std::to_string(page_no));
    return ombry::err(VarloError::corrupt("free_page: page number out of range"));
  }
  if (page && page->id() != page_no) {
    violations_.push_back("free of page " + std::to_string(page_no) + " with a page numbered " +
                          std::to_string(page->id()));
  }
  if (free_set_.count(static_cast<std::uint32_t>(page_no))) {
    violations_.push_back("double free of page " + std::to_string(page_no));
    return ombry::err(VarloError::corrupt("free_page: page already on the freelist"));
  }
  if (inject()) return io::IOResult<void>::IO(pending_completion(nullptr));
  const auto no = static_cast<std::uint32_t>(page_no);
  // Freed pages read back as zeros, so a cursor that still uses one fails.
  std::fill(disk_[no - 1].begin(), disk_[no - 1].end(), 0);
  auto it = cache_.find(no);
  if (it != cache_.end()) {
    if (it->second->is_loaded()) {
      auto b = it->second->get().as_ptr();
      std::fill(b.begin(), b.end(), 0);
      it->second->get().overflow_cells.clear();
    }
    cache_erase(no);
  }
  freelist_.push_back(no);
  free_set_.insert(no);
  return io::IOResult<void>();
}

void MemoryPager::set_database_size() {
  auto b = current_bytes(1);
  put_be32(b.data() + 28, static_cast<std::uint32_t>(disk_.size()));
}

VResult<IOResult<PageRef>> MemoryPager::allocate_overflow_page() {
  if (inject()) return io::IOResult<PageRef>::IO(pending_completion(nullptr));
  std::uint32_t no = 0;
  if (!freelist_.empty()) {
    no = freelist_.back();
    freelist_.pop_back();
    free_set_.erase(no);
  } else {
    disk_.emplace_back(options_.page_size, 0);
    no = static_cast<std::uint32_t>(disk_.size());
    set_database_size();
  }
  std::fill(disk_[no - 1].begin(), disk_[no - 1].end(), 0);
  cache_erase(no);
  PageRef page = load_now(no);
  page->set_dirty();
  return io::IOResult<PageRef>(page);
}

VResult<IOResult<PageRef>> MemoryPager::do_allocate_page(PageType type, std::size_t offset) {
  auto r = TRY(allocate_overflow_page());
  if (r.is_io()) return std::move(r).io();
  PageRef page = std::move(r).value();
  (void)offset;
  TRY(btree_init_page(*page, type, page->get().offset(), usable_));
  return io::IOResult<PageRef>(page);
}

VResult<void> MemoryPager::upsert_page_in_cache(PageNumber page_no, const PageRef& page) {
  if (!page->is_dirty()) violations_.push_back("upsert of a clean page");
  cache_put(static_cast<std::uint32_t>(page_no), page);
  page->set_loaded();
  return {};
}

std::uint32_t MemoryPager::create_btree(PageType type) {
  const std::size_t saved = forced_io_;
  const double p = options_.io_probability;
  forced_io_ = 0;
  options_.io_probability = 0;
  auto r = do_allocate_page(type, 0);
  forced_io_ = saved;
  options_.io_probability = p;
  if (!r.ok() || !r.value().is_done()) std::abort();
  return static_cast<std::uint32_t>(r.value().value()->id());
}

std::vector<std::uint8_t> MemoryPager::page_image(std::uint32_t page_no) const {
  auto it = cache_.find(page_no);
  if (it != cache_.end() && it->second->is_loaded()) {
    auto b = it->second->get().as_ptr();
    return {b.begin(), b.end()};
  }
  return disk_[page_no - 1];
}

PageRef MemoryPager::peek(std::uint32_t page_no) {
  auto it = cache_.find(page_no);
  if (it != cache_.end() && it->second->is_loaded()) return it->second;
  auto page = std::make_shared<Page>(page_no);
  page->get().buffer = io::Buffer::create(disk_[page_no - 1]);
  page->set_loaded();
  return page;
}

std::vector<std::uint8_t> MemoryPager::file_image() const {
  std::vector<std::uint8_t> out;
  out.reserve(disk_.size() * options_.page_size);
  std::vector<std::vector<std::uint8_t>> pages;
  for (std::uint32_t no = 1; no <= disk_.size(); ++no) pages.push_back(page_image(no));
  // Lay the freelist out as trunk pages, each listing as many leaves as fit.
  std::vector<std::uint32_t> free = freelist_;
  std::sort(free.begin(), free.end());
  const std::size_t per_trunk = usable_ / 4 - 2;
  const std::uint32_t first_trunk = free.empty() ? 0 : free.front();
  std::size_t i = 0;
  while (i < free.size()) {
    const std::uint32_t trunk = free[i++];
    auto& t = pages[trunk - 1];
    std::fill(t.begin(), t.end(), 0);
    std::uint32_t n = 0;
    while (i < free.size() && n < per_trunk) {
      put_be32(t.data() + 8 + 4 * n, free[i++]);
      ++n;
    }
    put_be32(t.data() + 4, n);
    // The next trunk's number goes into this trunk's first 4 bytes.
    if (i < free.size()) put_be32(t.data(), free[i]);
  }
  auto& p1 = pages[0];
  put_be32(p1.data() + 28, static_cast<std::uint32_t>(disk_.size()));
  put_be32(p1.data() + 32, first_trunk);
  put_be32(p1.data() + 36, static_cast<std::uint32_t>(free.size()));
  // A valid in-header size: version-valid-for equals the change counter.
  put_be32(p1.data() + 92, be32(p1.data() + 24));
  for (const auto& page : pages) out.insert(out.end(), page.begin(), page.end());
  return out;
}

}  // namespace qorda_core::storage::btree::testing
