// Sorter: collects records and returns them ordered by their first key
// columns under per-key order, collation and NULL placement (ORDER BY,
// GROUP BY, index fills). Records are sorted in memory while their payload
// bytes fit the budget; beyond it the buffered records are sorted and
// written as one run to a temporary file, and the runs are merged through a
// heap at the end. Equal keys keep insertion order in memory; across runs the
// run spilled later comes first. A sorter belongs to one cursor slot of one
// run and never blocks: insert, sort and next return the I/O they wait for
// and are called again once it has finished.
#pragma once

#include <functional>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/io/io.h"
#include "engine/core/io/temp_file.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"

namespace qorda_core::vdbe {

class Sorter {
 public:
  // The budget of a connection with the default cache size (-2000 pages,
  // that is 2000 KiB).
  static constexpr std::size_t kDefaultBudget = 2048000;

  // Without an I/O back-end the sorter never spills.
  Sorter(std::vector<types::KeyInfo> key_info, std::size_t columns,
         std::size_t max_buffer_size = kDefaultBudget,
         std::size_t min_chunk_read_buffer_size = 4096, io::IORef io = nullptr,
         io::TempStore temp_store = io::TempStore::Default);
  ~Sorter();
  Sorter(const Sorter&) = delete;
  Sorter& operator=(const Sorter&) = delete;

  // The order of two texts under a connection's own collation.
  using TextOrder = std::function<std::strong_ordering(std::string_view, std::string_view)>;
  // One entry per key (empty for a key whose collation is not the
  // connection's own): texts of that key compare through it. Any function
  // is safe here: the sort and the merge never rely on it being a
  // consistent order.
  void set_text_orders(std::vector<TextOrder> orders) { text_orders_ = std::move(orders); }

  // Buffers one record; spills the buffered ones first when it would pass
  // the budget. A record with fewer columns than keys is Corrupt.
  VResult<io::IOResult<void>> insert(const types::ImmutableRecord& record);
  // Orders everything inserted and positions on the first record (none
  // when the sorter is empty).
  VResult<io::IOResult<void>> sort();
  // Moves to the next record in key order (none after the last).
  VResult<io::IOResult<void>> next();

  bool has_current() const { return current_.has_value(); }
  const types::ImmutableRecord* current() const { return current_ ? &*current_ : nullptr; }
  // No buffered record and no run.
  bool empty() const { return slots_.empty() && chunks_.empty(); }
  void reset();
  std::size_t columns() const { return columns_; }
  const std::vector<types::KeyInfo>& key_info() const { return key_info_; }
  // The number of runs written so far.
  std::size_t run_count() const { return chunks_.size(); }

  struct Chunk;
  struct Entry;

 private:
  VResult<io::IOResult<void>> flush();
  VResult<io::IOResult<void>> init_chunk_heap();
  VResult<io::IOResult<void>> push_to_chunk_heap(std::size_t run);
  VResult<void> check_writes() const;
  void heap_push(std::unique_ptr<Entry> e);
  std::unique_ptr<Entry> heap_pop();
  // The key order of two entries (-1, 0, 1).
  int compare(const Entry& a, const Entry& b) const;
  // Whether `a` leaves the merge before `b`: the smaller key, then the
  // later run.
  bool merges_first(const Entry& a, const Entry& b) const;
  // A stable merge sort of the buffered records (of order_).
  void sort_records();
  // sort_records when every first key is a number, or a text under byte
  // order; false (nothing done) for any other keys.
  bool sort_by_image();
  // Room for `n` bytes in the arena, aligned for a ValueRef and stable
  // until the buffer is cleared.
  VResult<std::uint8_t*> arena_alloc(std::size_t n);
  // Forgets the buffered records, keeping the arena's blocks for reuse.
  void clear_buffer();
  // The payload of buffered record `i` (in insertion numbering).
  types::Payload buffered(std::size_t i) const {
    return {reinterpret_cast<const std::uint8_t*>(slots_[i].keys + key_info_.size()),
            slots_[i].len};
  }

  enum class SortState : std::uint8_t { Start = 0, Flush = 1, InitHeap = 2, Advance = 3 };

  std::vector<types::KeyInfo> key_info_;
  std::vector<TextOrder> text_orders_;
  std::size_t columns_;
  std::size_t max_buffer_size_;
  std::size_t min_chunk_read_buffer_size_;
  io::IORef io_;
  io::TempStore temp_store_;

  // Buffered records live in arena blocks, so an insert costs no heap
  // allocation of its own: each record's decoded keys (key_info_.size()
  // values pointing into the record) are laid down in the arena just
  // before its payload, slots_ holds them in insertion order, and order_
  // the insertion numbers in key order once sorted. Keeping the keys in the
  // arena spares a per-row array that would be regrown and copied as the
  // buffer fills.
  struct Slot {
    const types::ValueRef* keys;
    std::size_t len;
  };
  static constexpr std::size_t kArenaBlock = 64 * 1024;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;  // kArenaBlock bytes each
  std::vector<std::unique_ptr<std::uint8_t[]>> big_;     // one oversized record each
  std::size_t block_ = 0;                                // the block being filled
  std::size_t block_used_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> order_tmp_;
  // sort_by_image's work: each record's first-key image and insertion number.
  struct Imaged {
    std::uint64_t image;
    std::uint32_t at;
  };
  std::vector<Imaged> imaged_;
  std::vector<Imaged> imaged_tmp_;
  std::vector<Imaged> run_;  // one run of tied images being ordered
  std::vector<Imaged> run_tmp_;
  std::size_t next_record_ = 0;  // in-memory walk position in order_
  std::size_t current_buffer_size_ = 0;
  std::size_t max_payload_size_in_buffer_ = 0;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<std::unique_ptr<Entry>> heap_;
  std::vector<std::unique_ptr<Entry>> spare_;  // merged entries kept for reuse
  // Refills of runs that wait for a read: (its completion, run index).
  std::vector<std::pair<io::Completion, std::size_t>> pending_refills_;
  std::optional<io::TempFile> temp_file_;
  std::uint64_t next_chunk_offset_ = 0;
  bool insert_flush_started_ = false;
  bool heap_reads_issued_ = false;
  SortState sort_state_ = SortState::Start;
  std::optional<types::ImmutableRecord> current_;
};

}  // namespace qorda_core::vdbe
