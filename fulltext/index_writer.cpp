#include "fulltext/index_writer.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>

#include "common/log.h"
#include "fulltext/term_query.h"

namespace ombry::fulltext {

namespace {

constexpr const char* kIndexWriterTarget = "tindrel::indexer::index_writer";
constexpr size_t kChannelCapacity = 10000;
const char* const kKilledText =
    "An index writer was killed.. A worker thread encountered an error (io::Error most likely) "
    "or panicked.";

using DocumentBatch = std::vector<AddOperation>;

}  // namespace

// A bounded channel of batches: blocking send and receive; it ends for
// receivers once the sender is gone and it is drained, and refuses sends
// once no receiver is left.
struct IndexWriter::Channel {
  std::mutex mu;
  std::condition_variable not_empty, not_full;
  std::deque<DocumentBatch> queue;
  size_t capacity = kChannelCapacity;
  bool sender_gone = false;
  size_t receivers = 0;

  bool send(DocumentBatch b) {
    std::unique_lock lk(mu);
    not_full.wait(lk, [&] { return queue.size() < capacity || receivers == 0; });
    if (receivers == 0) return false;
    queue.push_back(std::move(b));
    not_empty.notify_one();
    return true;
  }
  std::optional<DocumentBatch> recv() {
    std::unique_lock lk(mu);
    not_empty.wait(lk, [&] { return !queue.empty() || sender_gone; });
    if (queue.empty()) return std::nullopt;
    DocumentBatch b = std::move(queue.front());
    queue.pop_front();
    not_full.notify_one();
    return b;
  }
  void close_sender() {
    std::lock_guard g(mu);
    sender_gone = true;
    not_empty.notify_all();
  }
  void add_receiver() {
    std::lock_guard g(mu);
    ++receivers;
  }
  void drop_receiver() {
    std::lock_guard g(mu);
    --receivers;
    not_full.notify_all();
  }
};

namespace {

// One counted receiving end.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<IndexWriter::Channel> c) : c_(std::move(c)) {
    c_->add_receiver();
  }
  Receiver(const Receiver& o) : Receiver(o.c_) {}
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { c_->drop_receiver(); }
  std::optional<DocumentBatch> recv() const { return c_->recv(); }

 private:
  std::shared_ptr<IndexWriter::Channel> c_;
};

}  // namespace

struct IndexWriter::Status {
  std::atomic<bool> alive{true};
  std::shared_mutex mu;
  std::optional<Receiver> receiver;
  void kill() {
    alive = false;
    std::unique_lock g(mu);
    receiver.reset();
  }
};

struct IndexWriter::Worker {
  std::thread thread;
  std::shared_ptr<std::optional<Result<void, TindrelError>>> result;
  ~Worker() {
    if (thread.joinable()) thread.join();
  }
};

namespace {

// Kills the writer's status unless defused: a worker that ends any other way
// than by the channel's end stops the writer from taking documents.
class Bomb {
 public:
  explicit Bomb(std::shared_ptr<IndexWriter::Status> s) : s_(std::move(s)) {}
  ~Bomb() {
    if (s_) s_->kill();
  }
  void defuse() { s_.reset(); }

 private:
  std::shared_ptr<IndexWriter::Status> s_;
};

struct WorkerState {
  Receiver receiver;
  std::shared_ptr<IndexWriter::Status> status;
  SegmentUpdater updater;
  DeleteCursor cursor;
  uint64_t budget;
  Index index;
};

Result<void, TindrelError> index_documents(WorkerState& w, const DocumentBatch& first,
                                           bool& channel_ended) {
  Segment segment = w.index.new_segment();
  auto writer = TRY(SegmentWriter::for_segment(w.budget, segment));
  const uint64_t threshold = w.budget - kMarginBytes;
  auto feed = [&](const DocumentBatch& b) -> Result<void, TindrelError> {
    for (const auto& op : b) TRY(writer->add_document(op));
    return {};
  };
  TRY(feed(first));
  while (writer->mem_usage() < threshold) {
    auto b = w.receiver.recv();
    if (!b) {
      channel_ended = true;
      break;
    }
    if (b->empty()) continue;
    TRY(feed(*b));
  }
  if (writer->mem_usage() >= threshold) {
    OMBRY_LOG(info, kIndexWriterTarget,
              "Buffer limit reached, flushing segment with maxdoc=" +
                  std::to_string(writer->max_doc()) + ".");
  }
  if (!w.updater.is_live()) return {};
  const uint32_t max_doc = writer->max_doc();
  if (max_doc == 0) fatal("assertion failed: max_doc > 0");
  const auto opstamps = TRY(std::move(*writer).finalize());
  Segment done = segment.with_max_doc(max_doc);
  auto alive = TRY(apply_deletes(done, w.cursor, opstamps));
  SegmentEntry entry(done.meta(), w.cursor, std::move(alive));
  TRY(w.updater.schedule_add_segment(std::move(entry)).wait());
  return {};
}

Result<void, TindrelError> worker_loop(WorkerState& w, Bomb& bomb) {
  for (;;) {
    std::optional<DocumentBatch> first;
    while (auto b = w.receiver.recv()) {
      if (!b->empty()) {
        first = std::move(b);
        break;
      }
    }
    if (!first) {
      bomb.defuse();
      return {};
    }
    w.cursor.skip_below((*first)[0].opstamp);
    bool ended = false;
    TRY(index_documents(w, *first, ended));
  }
}

}  // namespace

IndexWriter::IndexWriter(Index index, WriterOptions options)
    : index_(std::move(index)), options_(options) {}

Result<std::unique_ptr<IndexWriter>, TindrelError> IndexWriter::open(const Index& index,
                                                                     WriterOptions options) {
  // Below the margin the flush threshold would wrap around and no segment
  // would ever be cut by memory.
  if (options.memory_budget_per_thread <= kMarginBytes) {
    return err(TindrelError::invalid_argument(
        "memory budget per thread (=" + std::to_string(options.memory_budget_per_thread) +
        ") must be above " + std::to_string(kMarginBytes) + " bytes"));
  }
  auto w = std::unique_ptr<IndexWriter>(new IndexWriter(index, options));
  auto lock = index.directory().acquire_lock(index_writer_lock());
  if (!lock.ok()) {
    return err(TindrelError::lock_failure(
        lock.error(),
        "Failed to acquire index lock. If you are using a regular directory, this means there "
        "is already an `IndexWriter` working on this `Directory`, in this process or in a "
        "different process."));
  }
  w->lock_.emplace(std::move(lock).value());
  w->channel_ = std::make_shared<Channel>();
  const IndexMeta meta = TRY(index.load_metas());
  w->stamps_ = std::make_shared<OpstampCounter>(meta.opstamp);
  w->updater_.emplace(TRY(SegmentUpdater::create(index, w->stamps_, w->delete_queue_.cursor(),
                                                 options.num_merge_threads)));
  w->status_ = std::make_shared<Status>();
  w->status_->receiver.emplace(w->channel_);
  for (size_t i = 0; i < options.num_workers; ++i) TRY(w->add_indexing_worker());
  return w;
}

Result<void, TindrelError> IndexWriter::add_indexing_worker() {
  std::optional<Receiver> receiver;
  {
    std::shared_lock g(status_->mu);
    if (status_->receiver) receiver.emplace(*status_->receiver);
  }
  if (!receiver) {
    return err(TindrelError::error_in_thread(
        "The index writer was killed. It can happen if an indexing worker encountered an Io "
        "error for instance."));
  }
  // A receiver is only copied (each copy counts as one open end of the
  // channel); the local one closes its end when this function returns.
  auto state = std::make_shared<WorkerState>(
      WorkerState{*receiver, status_, *updater_, delete_queue_.cursor(),
                  options_.memory_budget_per_thread, index_});
  auto worker = std::make_unique<Worker>();
  worker->result = std::make_shared<std::optional<Result<void, TindrelError>>>();
  const std::string name = "thrd-tindrel-index" + std::to_string(worker_counter_);
  try {
    worker->thread = std::thread([state, result = worker->result]() mutable {
      Bomb bomb(state->status);
      try {
        result->emplace(worker_loop(*state, bomb));
      } catch (...) {
        result->emplace(err(TindrelError::error_in_thread("Any { .. }")));
      }
      state.reset();
    });
  } catch (const std::system_error& e) {
    state->status->kill();
    return err(TindrelError(IoError::other(e.what())));
  }
  pthread_setname_np(worker->thread.native_handle(), name.substr(0, 15).c_str());
  ++worker_counter_;
  workers_.push_back(std::move(worker));
  return {};
}

Result<Opstamp, TindrelError> IndexWriter::add_document(CompactDoc doc) {
  const Opstamp opstamp = stamps_->stamp();
  if (broken_ || !status_->alive) return err(TindrelError::error_in_thread(kKilledText));
  DocumentBatch batch;
  batch.push_back(AddOperation{opstamp, std::move(doc)});
  if (!channel_->send(std::move(batch))) return err(TindrelError::error_in_thread(kKilledText));
  return opstamp;
}

Result<Opstamp, TindrelError> IndexWriter::delete_by_term(const Term& term) {
  TermQuery q(term, IndexRecordOption::Basic);
  auto weight = q.weight(EnableScoring::disabled_from_schema(index_.schema()));
  const Opstamp opstamp = stamps_->stamp();
  if (!weight.ok()) return err(std::move(weight).error());
  delete_queue_.push(DeleteOperation{opstamp, std::shared_ptr<const Weight>(std::move(*weight))});
  return opstamp;
}

void IndexWriter::set_merge_policy(std::shared_ptr<const MergePolicy> policy) {
  updater_->set_merge_policy(std::move(policy));
}

void IndexWriter::replace_channel() {
  auto fresh = std::make_shared<Channel>();
  auto status = std::make_shared<Status>();
  status->receiver.emplace(fresh);
  channel_->close_sender();
  channel_ = std::move(fresh);
  status_ = std::move(status);
}

Result<Opstamp, TindrelError> IndexWriter::commit() {
  OMBRY_LOG(info, kIndexWriterTarget, "Preparing commit");
  replace_channel();
  auto handles = std::move(workers_);
  workers_.clear();
  auto fail = [&](TindrelError e) -> Result<Opstamp, TindrelError> {
    broken_ = true;
    return err(std::move(e));
  };
  for (auto& h : handles) {
    h->thread.join();
    if (!*h->result) return fail(TindrelError::error_in_thread("Any { .. }"));
    if (!h->result->value().ok()) return fail(h->result->value().error());
    if (auto r = add_indexing_worker(); !r.ok()) return fail(std::move(r).error());
  }
  const Opstamp opstamp = stamps_->stamp();
  OMBRY_LOG(info, kIndexWriterTarget, "Prepared commit " + std::to_string(opstamp));
  OMBRY_LOG(info, "tindrel::indexer::prepared_commit", "committing " + std::to_string(opstamp));
  auto r = updater_->schedule_commit(opstamp, std::nullopt).wait();
  if (!r.ok()) return fail(std::move(r).error());
  return opstamp;
}

Result<std::optional<SegmentMeta>, TindrelError> IndexWriter::merge(
    const std::vector<SegmentId>& ids) {
  return updater_->start_merge(updater_->make_merge_operation(ids)).wait();
}

IndexWriter::~IndexWriter() {
  if (updater_) updater_->mark_killed();
  if (channel_) channel_->close_sender();
  // Worker handles join in their destructors: no thread is left running.
  workers_.clear();
  if (updater_) updater_->wait_merging_threads();
}

}  // namespace ombry::fulltext
