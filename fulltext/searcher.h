// Readers and searchers. An `IndexReader` hands out `Searcher`s over the
// index as of its last reload: each reload builds a new generation (fresh
// segment and store readers under the meta lock) and swaps it in
// atomically, so `searcher()` never blocks and never sees half a
// generation. A searcher keeps its generation, and so every file it reads,
// alive until dropped. Searchers are read-only and shared by any threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/result.h"
#include "fulltext/doc_store.h"
#include "fulltext/index.h"
#include "fulltext/query.h"
#include "fulltext/segment_reader.h"
#include "fulltext/top_docs.h"

namespace ombry::fulltext {

struct SearcherGeneration {
  std::map<SegmentId, std::optional<uint64_t>> segments;  // delete opstamp per segment
  uint64_t generation_id = 0;
};

// Weak entries for every generation registered; lists those still held.
class GenerationInventory {
 public:
  std::shared_ptr<const SearcherGeneration> track(SearcherGeneration g);
  std::vector<std::shared_ptr<const SearcherGeneration>> list();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<const SearcherGeneration>> entries_;
};

struct SearcherInner {
  explicit SearcherInner(Index i) : schema(i.schema()), index(std::move(i)) {}
  Schema schema;
  Index index;
  std::vector<std::shared_ptr<SegmentReader>> segment_readers;
  std::vector<std::shared_ptr<StoreReader>> store_readers;
  std::shared_ptr<const SearcherGeneration> generation;
};

class Searcher final : public Bm25StatisticsProvider {
 public:
  explicit Searcher(std::shared_ptr<const SearcherInner> inner) : inner_(std::move(inner)) {}

  const Schema& schema() const { return inner_->schema; }
  const Index& index() const { return inner_->index; }
  const std::vector<std::shared_ptr<SegmentReader>>& segment_readers() const {
    return inner_->segment_readers;
  }
  const SegmentReader& segment_reader(uint32_t ord) const;
  const StoreReader& store_reader(uint32_t ord) const { return *inner_->store_readers.at(ord); }
  const SearcherGeneration& generation() const { return *inner_->generation; }

  Result<uint64_t, TindrelError> doc_freq(const Term& term) const override;
  Result<uint64_t, TindrelError> total_num_tokens(Field field) const override;
  Result<uint64_t, TindrelError> total_num_docs() const override;

  // The best documents of `query` in [offset, offset + limit) by score.
  Result<std::vector<ScoredAddress>, TindrelError> search(const Query& query,
                                                          const TopDocs& top) const;
  Result<std::vector<ScoredAddress>, TindrelError> search_with_statistics_provider(
      const Query& query, const TopDocs& top, const Bm25StatisticsProvider& stats) const;

 private:
  std::shared_ptr<const SearcherInner> inner_;
};

// Merges per-segment candidates, in segment order, into ranks [start, end).
std::vector<ScoredAddress> merge_segment_top_k(std::vector<std::vector<ScoredAddress>> lists,
                                               size_t start, size_t end);

// Prepares per-generation data as generations are built and drops it once
// they die. Held weakly by readers; called from several threads.
class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual Result<void, TindrelError> warm(const Searcher& searcher) = 0;
  virtual void garbage_collect(
      const std::vector<std::shared_ptr<const SearcherGeneration>>& live) = 0;
};

// The warmers of one reader and their collection thread. The thread holds
// the state only weakly and ends once the state is gone.
class WarmingState {
 public:
  WarmingState(std::vector<std::weak_ptr<Warmer>> warmers, size_t num_threads,
               std::shared_ptr<GenerationInventory> inventory);
  ~WarmingState();
  WarmingState(const WarmingState&) = delete;
  WarmingState& operator=(const WarmingState&) = delete;

  Result<void, TindrelError> warm_new_searcher_generation(const Searcher& searcher);
  // Tests drive one collection directly instead of waiting for a tick.
  void collect_once();
  bool gc_thread_started() const;
  size_t num_warmed_generations() const;

 private:
  std::vector<std::shared_ptr<Warmer>> pruned_warmers();  // with mu_ held
  struct Gc;
  mutable std::mutex mu_;
  size_t num_threads_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  std::shared_ptr<GenerationInventory> inventory_;
  std::set<uint64_t> warmed_;
  std::shared_ptr<Gc> gc_;
  std::weak_ptr<WarmingState> self_;
  friend class IndexReaderBuilder;
};

enum class ReloadMode : uint8_t { Manual, OnCommit };

class IndexReader;

class IndexReaderBuilder {
 public:
  explicit IndexReaderBuilder(Index index) : index_(std::move(index)) {}
  IndexReaderBuilder& reload_policy(ReloadMode m) {
    mode_ = m;
    return *this;
  }
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<Warmer>> w) {
    warmers_ = std::move(w);
    return *this;
  }
  IndexReaderBuilder& num_warming_threads(size_t n) {
    num_warming_threads_ = n;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_num_blocks(size_t n) {
    cache_blocks_ = n;
    return *this;
  }
  Result<IndexReader, TindrelError> try_into() const;

 private:
  Index index_;
  ReloadMode mode_ = ReloadMode::OnCommit;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  size_t num_warming_threads_ = 1;
  size_t cache_blocks_ = 100;
};

class IndexReader {
 public:
  // The reader `Index::reader()` gives: reload on commit, no warmers, one
  // warming thread, 100 cached store blocks.
  static Result<IndexReader, TindrelError> for_index(const Index& index) {
    return IndexReaderBuilder(index).try_into();
  }
  // A new generation becomes current; on error the current one stays.
  Result<void, TindrelError> reload() const;
  Searcher searcher() const;

  struct Inner;

 private:
  friend class IndexReaderBuilder;
  std::shared_ptr<Inner> inner_;
  std::optional<WatchHandle> watch_;
};

}  // namespace ombry::fulltext
