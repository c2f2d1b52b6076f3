#include "fulltext/delete_queue.h"

#include <algorithm>

#include "fulltext/segment_reader.h"

namespace ombry::fulltext {

struct DeleteQueue::Inner {
  std::shared_mutex mu;
  std::vector<DeleteOperation> pending;
  std::weak_ptr<Block> newest;
};

struct DeleteQueue::Block {
  std::shared_ptr<const std::vector<DeleteOperation>> ops;
  std::shared_mutex next_mu;
  // Unformed: the queue the successor will be formed from; formed: the successor.
  std::shared_ptr<Inner> queue;
  std::shared_ptr<Block> next;

  static std::shared_ptr<Block> create(std::vector<DeleteOperation> ops, std::shared_ptr<Inner> q) {
    auto b = std::make_shared<Block>();
    b->ops = std::make_shared<const std::vector<DeleteOperation>>(std::move(ops));
    b->queue = std::move(q);
    return b;
  }

  // Forms a block of the pending operations, or nothing when none are pending.
  static std::shared_ptr<Block> flush_pending(const std::shared_ptr<Inner>& q) {
    std::unique_lock g(q->mu);
    if (q->pending.empty()) return nullptr;
    auto b = create(std::move(q->pending), q);
    q->pending.clear();
    q->newest = b;
    return b;
  }

  std::shared_ptr<Block> next_formed() {
    {
      std::shared_lock g(next_mu);
      if (next) return next;
    }
    std::unique_lock g(next_mu);
    if (next) return next;
    auto b = flush_pending(queue);
    if (!b) return nullptr;
    next = std::move(b);
    queue.reset();  // a formed link no longer keeps the queue alive
    return next;
  }
};

DeleteQueue::DeleteQueue() : inner_(std::make_shared<Inner>()) {}

void DeleteQueue::push(DeleteOperation op) {
  std::unique_lock g(inner_->mu);
  inner_->pending.push_back(std::move(op));
}

DeleteCursor DeleteQueue::cursor() const {
  {
    std::shared_lock g(inner_->mu);
    if (auto b = inner_->newest.lock()) return DeleteCursor(b, b->ops->size());
  }
  std::unique_lock g(inner_->mu);
  if (auto b = inner_->newest.lock()) return DeleteCursor(b, b->ops->size());
  auto b = Block::create({}, inner_);
  inner_->newest = b;
  return DeleteCursor(b, 0);
}

bool DeleteCursor::load_block_if_required() {
  if (position_ < block_->ops->size()) return true;
  auto next = block_->next_formed();
  if (!next) return false;
  block_ = std::move(next);
  position_ = 0;
  return true;
}

const DeleteOperation* DeleteCursor::current() {
  if (!load_block_if_required()) return nullptr;
  return &(*block_->ops)[position_];
}

bool DeleteCursor::move_next() {
  if (!load_block_if_required()) return false;
  ++position_;
  return true;
}

void DeleteCursor::skip_below(Opstamp target) {
  while (const DeleteOperation* op = current()) {
    if (op->opstamp >= target) return;
    move_next();
  }
}

Result<bool, TindrelError> compute_deleted_bitset(BitSet& alive, const SegmentReader& reader,
                                                  DeleteCursor& cursor,
                                                  const std::vector<Opstamp>* doc_opstamps,
                                                  Opstamp target) {
  bool changed = false;
  while (const DeleteOperation* op = cursor.current()) {
    if (op->opstamp > target) break;
    const Opstamp stamp = op->opstamp;
    TRY(op->target->for_each_no_score(reader, [&](std::span<const uint32_t> docs) {
      for (uint32_t d : docs) {
        if (doc_opstamps && (d >= doc_opstamps->size() || (*doc_opstamps)[d] >= stamp)) continue;
        alive.remove(d);
        changed = true;
      }
    }));
    cursor.move_next();
  }
  return changed;
}

Result<std::optional<BitSet>, TindrelError> apply_deletes(
    const Segment& segment, DeleteCursor& cursor, const std::vector<Opstamp>& doc_opstamps) {
  if (!cursor.current()) return std::optional<BitSet>();
  if (doc_opstamps.empty()) fatal("Empty DocOpstamp is forbidden");
  const Opstamp target = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  auto reader = TRY(SegmentReader::open(segment));
  BitSet alive = BitSet::with_all(segment.meta().max_doc());
  const bool changed = TRY(compute_deleted_bitset(alive, *reader, cursor, &doc_opstamps, target));
  if (!changed) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

}  // namespace ombry::fulltext
