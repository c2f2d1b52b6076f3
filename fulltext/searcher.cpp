#include "fulltext/searcher.h"

#include <pthread.h>
#include <algorithm>

#include "common/log.h"

namespace ombry::fulltext {

// ---------------------------------------------------------------- generations

std::shared_ptr<const SearcherGeneration> GenerationInventory::track(SearcherGeneration g) {
  auto p = std::make_shared<const SearcherGeneration>(std::move(g));
  std::lock_guard l(mu_);
  std::erase_if(entries_, [](const auto& w) { return w.expired(); });
  entries_.push_back(p);
  return p;
}

std::vector<std::shared_ptr<const SearcherGeneration>> GenerationInventory::list() {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<const SearcherGeneration>> out;
  for (const auto& w : entries_)
    if (auto p = w.lock()) out.push_back(std::move(p));
  return out;
}

// ---------------------------------------------------------------- searcher

const SegmentReader& Searcher::segment_reader(uint32_t ord) const {
  if (ord >= inner_->segment_readers.size()) fatal("segment ordinal outside the searcher");
  return *inner_->segment_readers[ord];
}

Result<uint64_t, TindrelError> Searcher::doc_freq(const Term& term) const {
  uint64_t n = 0;
  for (const auto& r : inner_->segment_readers) {
    n += TRY(TRY(r->inverted_index(term.field()))->doc_freq(term));
  }
  return n;
}

Result<uint64_t, TindrelError> Searcher::total_num_tokens(Field field) const {
  uint64_t n = 0;
  for (const auto& r : inner_->segment_readers)
    n += TRY(r->inverted_index(field))->total_num_tokens();
  return n;
}

Result<uint64_t, TindrelError> Searcher::total_num_docs() const {
  uint64_t n = 0;
  for (const auto& r : inner_->segment_readers) n += r->max_doc();
  return n;
}

std::vector<ScoredAddress> merge_segment_top_k(std::vector<std::vector<ScoredAddress>> lists,
                                               size_t start, size_t end) {
  if (start >= end) return {};
  size_t total = 0;
  for (const auto& l : lists) total += l.size();
  TopNComputer<DocAddress> top(end, total);
  for (const auto& l : lists)
    for (const auto& [score, addr] : l) top.push(score, addr);
  auto sorted = std::move(top).into_sorted();
  std::vector<ScoredAddress> out;
  for (size_t i = start; i < sorted.size(); ++i) out.push_back({sorted[i].score, sorted[i].doc});
  return out;
}

Result<std::vector<ScoredAddress>, TindrelError> Searcher::search_with_statistics_provider(
    const Query& query, const TopDocs& top, const Bm25StatisticsProvider& stats) const {
  (void)stats;  // this searcher is the only provider the engine passes
  if (top.limit == 0) return err(TindrelError::invalid_argument("Limit must be greater than 0"));
  auto weight = TRY(query.weight(EnableScoring::enabled_from_searcher(*this)));
  const size_t end = top.offset + top.limit;
  std::vector<std::pair<uint32_t, std::shared_ptr<SegmentReader>>> items;
  for (uint32_t i = 0; i < inner_->segment_readers.size(); ++i) {
    items.push_back({i, inner_->segment_readers[i]});
  }
  const Weight& w = *weight;
  auto lists = TRY((index().executor().map<std::vector<ScoredAddress>>(
      [&](std::pair<uint32_t, std::shared_ptr<SegmentReader>> item) {
        return collect_segment_top_k(end, w, *item.second, item.first);
      },
      std::move(items))));
  return merge_segment_top_k(std::move(lists), top.offset, end);
}

Result<std::vector<ScoredAddress>, TindrelError> Searcher::search(const Query& query,
                                                                  const TopDocs& top) const {
  return search_with_statistics_provider(query, top, *this);
}

// ---------------------------------------------------------------- warming

struct WarmingState::Gc {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

WarmingState::WarmingState(std::vector<std::weak_ptr<Warmer>> warmers, size_t num_threads,
                           std::shared_ptr<GenerationInventory> inventory)
    : num_threads_(num_threads), warmers_(std::move(warmers)), inventory_(std::move(inventory)) {}

WarmingState::~WarmingState() {
  if (!gc_) return;
  {
    std::lock_guard g(gc_->mu);
    gc_->stop = true;
  }
  gc_->cv.notify_all();
  // The collection thread may itself drop the last reference; it then ends
  // right after this returns and cannot join itself.
  if (gc_->thread.get_id() == std::this_thread::get_id()) {
    gc_->thread.detach();
  } else if (gc_->thread.joinable()) {
    gc_->thread.join();
  }
}

std::vector<std::shared_ptr<Warmer>> WarmingState::pruned_warmers() {
  std::vector<std::shared_ptr<Warmer>> live;
  for (const auto& w : warmers_)
    if (auto p = w.lock()) live.push_back(std::move(p));
  warmers_.assign(live.begin(), live.end());
  return live;
}

bool WarmingState::gc_thread_started() const {
  std::lock_guard g(mu_);
  return gc_ != nullptr;
}

size_t WarmingState::num_warmed_generations() const {
  std::lock_guard g(mu_);
  return warmed_.size();
}

void WarmingState::collect_once() {
  std::lock_guard g(mu_);
  auto live = inventory_->list();
  std::set<uint64_t> ids;
  for (const auto& l : live) ids.insert(l->generation_id);
  if (std::includes(ids.begin(), ids.end(), warmed_.begin(), warmed_.end())) return;
  for (const auto& w : pruned_warmers()) w->garbage_collect(live);
  warmed_ = std::move(ids);
}

Result<void, TindrelError> WarmingState::warm_new_searcher_generation(const Searcher& searcher) {
  std::lock_guard g(mu_);
  auto warmers = pruned_warmers();
  if (warmers.empty()) return {};
  if (!gc_) {
    auto gc = std::make_shared<Gc>();
    std::weak_ptr<WarmingState> weak = self_;
    try {
      gc->thread = std::thread([gc_raw = gc.get(), weak] {
        for (;;) {
          {
            std::unique_lock lk(gc_raw->mu);
            if (gc_raw->cv.wait_for(lk, std::chrono::seconds(1), [&] { return gc_raw->stop; })) {
              return;
            }
          }
          auto state = weak.lock();
          if (!state) return;  // the reader is gone: nothing left to collect for
          try {
            state->collect_once();
          } catch (...) {
            OMBRY_LOG(error, "tindrel::reader::warming", "Panic in Warmer GC Any { .. }");
          }
        }
      });
    } catch (const std::system_error&) {
      return err(TindrelError::system_error("Failed to spawn warmer GC thread"));
    }
    pthread_setname_np(gc->thread.native_handle(), "tindrel-warm-gc");
    gc_ = std::move(gc);
  }
  warmed_.insert(searcher.generation().generation_id);
  const size_t n = std::min(num_threads_, warmers.size());
  if (n <= 1) {
    for (const auto& w : warmers) TRY(w->warm(searcher));
    return {};
  }
  auto exec = TRY(Executor::multi_thread(n, "tindrel-warm-"));
  TRY((exec.map<bool>(
      [&](std::shared_ptr<Warmer> w) -> Result<bool, TindrelError> {
        TRY(w->warm(searcher));
        return true;
      },
      std::move(warmers))));
  return {};
}

// ---------------------------------------------------------------- reader

struct IndexReader::Inner {
  explicit Inner(Index i) : index(std::move(i)) {}
  size_t cache_blocks = 100;
  Index index;
  std::shared_ptr<WarmingState> warming;
  std::atomic<std::shared_ptr<const SearcherInner>> current;
  mutable std::atomic<uint64_t> generation_counter{0};
  std::shared_ptr<GenerationInventory> inventory;

  Result<std::shared_ptr<const SearcherInner>, TindrelError> create_searcher() const;
};

Result<std::shared_ptr<const SearcherInner>, TindrelError> IndexReader::Inner::create_searcher()
    const {
  std::vector<std::shared_ptr<SegmentReader>> readers;
  {
    auto lock = index.directory().acquire_lock(meta_lock());
    if (!lock.ok()) return err(TindrelError::lock_failure(lock.error(), std::nullopt));
    for (const auto& segment : TRY(index.searchable_segments())) {
      readers.push_back(TRY(SegmentReader::open(segment)));
    }
  }
  const uint64_t id = generation_counter.fetch_add(1);
  SearcherGeneration g;
  g.generation_id = id;
  for (const auto& r : readers) g.segments[r->segment_id()] = r->delete_opstamp();
  auto generation = inventory->track(std::move(g));
  auto inner = std::make_shared<SearcherInner>(index);
  for (const auto& r : readers) {
    inner->store_readers.push_back(TRY(StoreReader::open(r->store_file(), cache_blocks)));
  }
  inner->segment_readers = std::move(readers);
  inner->generation = std::move(generation);
  std::shared_ptr<const SearcherInner> out = std::move(inner);
  TRY(warming->warm_new_searcher_generation(Searcher(out)));
  return out;
}

Result<IndexReader, TindrelError> IndexReaderBuilder::try_into() const {
  auto inventory = std::make_shared<GenerationInventory>();
  auto warming = std::make_shared<WarmingState>(warmers_, num_warming_threads_, inventory);
  warming->self_ = warming;
  auto inner = std::make_shared<IndexReader::Inner>(index_);
  inner->cache_blocks = cache_blocks_;
  inner->warming = std::move(warming);
  inner->inventory = std::move(inventory);
  inner->current.store(TRY(inner->create_searcher()));
  IndexReader reader;
  reader.inner_ = inner;
  if (mode_ == ReloadMode::OnCommit) {
    std::weak_ptr<IndexReader::Inner> weak = inner;
    auto cb = std::make_shared<const std::function<void()>>([weak] {
      auto in = weak.lock();
      if (!in) return;
      auto s = in->create_searcher();
      if (!s.ok()) {
        OMBRY_LOG(error, "tindrel::reader",
                  "Error while loading searcher after commit was detected. " + s.error().debug());
        return;
      }
      in->current.store(std::move(*s));
    });
    reader.watch_.emplace(TRY(index_.directory().watch(std::move(cb))));
  }
  return reader;
}

Result<void, TindrelError> IndexReader::reload() const {
  inner_->current.store(TRY(inner_->create_searcher()));
  return {};
}

Searcher IndexReader::searcher() const { return Searcher(inner_->current.load()); }

Result<IndexReader, TindrelError> Index::reader() const { return IndexReader::for_index(*this); }

}  // namespace ombry::fulltext
