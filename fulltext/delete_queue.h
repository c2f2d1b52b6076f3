// Deletes by query, ordered by opstamp. The `DeleteQueue` is an append-only
// log shared by every consumer; each reads it through its own
// `DeleteCursor` at its own pace, and the parts every cursor has passed are
// freed with the last cursor on them. A delete removes only the matching
// documents added before it (a lower opstamp). Pushes come from any thread;
// cursors are used by workers, the segment updater and merges at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "common/result.h"
#include "fulltext/bitset.h"
#include "fulltext/index.h"
#include "fulltext/query.h"

namespace ombry::fulltext {

using Opstamp = uint64_t;

struct DeleteOperation {
  Opstamp opstamp = 0;
  std::shared_ptr<const Weight> target;
};

class DeleteCursor;

class DeleteQueue {
 public:
  DeleteQueue();
  void push(DeleteOperation op);
  // Reads every operation pushed after the newest formed block.
  DeleteCursor cursor() const;

  struct Inner;
  struct Block;

 private:
  explicit DeleteQueue(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  friend struct Block;
  std::shared_ptr<Inner> inner_;
};

class DeleteCursor {
 public:
  // True when an operation is available (moving to the next block if needed).
  bool load_block_if_required();
  const DeleteOperation* current();
  bool move_next();
  // Moves past every operation stamped below `target`.
  void skip_below(Opstamp target);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<DeleteQueue::Block> b, size_t pos)
      : block_(std::move(b)), position_(pos) {}
  std::shared_ptr<DeleteQueue::Block> block_;
  size_t position_;
};

class SegmentReader;

// Clears in `alive` the documents the cursor's operations up to `target`
// match; with `doc_opstamps`, only documents added before each delete. True
// when at least one matching document passed the filter.
Result<bool, TindrelError> compute_deleted_bitset(BitSet& alive, const SegmentReader& reader,
                                                  DeleteCursor& cursor,
                                                  const std::vector<Opstamp>* doc_opstamps,
                                                  Opstamp target);

// For a segment a worker just wrote: the live set after the deletes stamped
// up to its newest document, or nothing when none matched.
Result<std::optional<BitSet>, TindrelError> apply_deletes(const Segment& segment,
                                                          DeleteCursor& cursor,
                                                          const std::vector<Opstamp>& doc_opstamps);

}  // namespace ombry::fulltext
