// BTreeCursor: the only way the engine reads and changes a table or index
// B-tree of a database file in the SQLite format. One cursor works on one
// B-tree, named by its root page, inside one pager. Every operation is
// resumable and never blocks: it answers Done or IO, keeps its progress in
// the explicit state records below (never in a coroutine), and is called
// again with the same arguments after the I/O has finished.
//
// Ownership: the cursor owns its state and its reusable buffers and pins the
// pages on its stack; it shares the pager. Cursors are created on the heap
// (they register by address) and used by one thread at a time; peers on the
// same root are reached only through the pager's registry, by id.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/storage/btree/cell_payload.h"
#include "engine/core/storage/btree/cursor_trait.h"
#include "engine/core/storage/btree/page_space.h"
#include "engine/core/storage/btree/page_stack.h"
#include "engine/core/storage/btree/pager_port.h"
#include "engine/core/storage/sqlite3_ondisk.h"
#include "engine/core/storage/storage_types.h"
#include "engine/core/types/compare.h"
#include "engine/core/types/record.h"
#include "engine/core/types/seek.h"

namespace qorda_core::storage::btree {

using types::ImmutableRecord;
using types::IndexInfo;
using types::IterationDirection;
using types::SeekKey;
using types::SeekOp;
using types::SeekResult;

// A saved position: a table rowid or a whole index key (ending with the
// rowid when the index has one), found again by a seek with `seek_op`.
struct CursorContextKey {
  struct TableRowId {
    std::int64_t rowid;
  };
  struct IndexKeyRowId {
    ImmutableRecord record;
  };
  std::variant<TableRowId, IndexKeyRowId> key;
};

struct CursorContext {
  CursorContextKey key;
  SeekOp seek_op;
};

// Whether the page stack can be trusted.
struct CursorValidState {
  enum class Kind : std::uint8_t { Invalid, Valid, RequireSeek, RequireAdvance };
  Kind kind = Kind::Valid;
  // For RequireAdvance: the one step that reaches the next entry.
  IterationDirection direction = IterationDirection::Forwards;

  static CursorValidState invalid() { return {Kind::Invalid, IterationDirection::Forwards}; }
  static CursorValidState valid() { return {Kind::Valid, IterationDirection::Forwards}; }
  static CursorValidState require_seek() {
    return {Kind::RequireSeek, IterationDirection::Forwards};
  }
  static CursorValidState require_advance(IterationDirection d) {
    return {Kind::RequireAdvance, d};
  }
  bool is(Kind k) const { return kind == k; }
};

// ---------------------------------------------------------------------------
// Seek progress.

struct InteriorPageBinarySearchState {
  std::ptrdiff_t min_cell_idx = 0;
  std::ptrdiff_t max_cell_idx = -1;
  std::optional<std::size_t> nearest_matching_cell;
  bool eq_seen = false;
};

struct LeafPageBinarySearchState {
  std::ptrdiff_t min_cell_idx = 0;
  std::ptrdiff_t max_cell_idx = -1;
  std::optional<std::size_t> nearest_matching_cell;
  bool eq_seen = false;
  std::int32_t target_cell_when_not_found = -1;

  // The search over a leaf of `cell_count` cells for `op`.
  static LeafPageBinarySearchState start(std::size_t cell_count, SeekOp op, bool eq_seen);
};

namespace seek_state {
struct Start {};
struct MovingBetweenPages {
  bool eq_seen = false;
};
struct InteriorPageBinarySearch {
  InteriorPageBinarySearchState state;
};
struct FoundLeaf {
  bool eq_seen = false;
};
struct LeafPageBinarySearch {
  LeafPageBinarySearchState state;
};
}  // namespace seek_state

using CursorSeekState = std::variant<seek_state::Start, seek_state::MovingBetweenPages,
                                     seek_state::InteriorPageBinarySearch, seek_state::FoundLeaf,
                                     seek_state::LeafPageBinarySearch>;
std::string debug_string(const CursorSeekState& s);

// ---------------------------------------------------------------------------
// Motion progress.

struct AdvanceState {
  enum class Kind : std::uint8_t { Idle, LoadNextChild, LoadPrevChild };
  Kind kind = Kind::Idle;
  PageNumber page = 0;
};

struct MoveToRightState {
  bool descending = false;
  std::optional<PageNumber> rightmost_leaf;
};

namespace count_state {
struct Start {};
struct Loop {};
struct LoadChild {
  PageNumber page;
};
struct Finish {};
}  // namespace count_state
using CountState = std::variant<count_state::Start, count_state::Loop, count_state::LoadChild,
                                count_state::Finish>;

// The overflow chain of the current cell being gathered.
struct ReadPayloadOverflow {
  std::vector<std::uint8_t> payload;
  std::uint32_t next_page = 0;
  std::size_t remaining_to_read = 0;
  // Pinned: reading the next page may make the cache drop unpinned ones.
  PinGuard page;
  // Pages read so far and the database size in pages: a chain can never
  // hold more pages than the file.
  std::size_t pages_read = 0;
  std::uint32_t database_size = 0;
};

// Freeing one cell's overflow chain.
namespace clear_overflow_state {
struct Start {};
struct PageLoaded {
  PinGuard page;
};
struct NextPage {
  std::uint32_t page;
};
struct Finished {};
}  // namespace clear_overflow_state
using ClearOverflowState =
    std::variant<clear_overflow_state::Start, clear_overflow_state::PageLoaded,
                 clear_overflow_state::NextPage, clear_overflow_state::Finished>;

// ---------------------------------------------------------------------------
// Write progress.

namespace overwrite_state {
struct PreparePayload {};
struct FillPayload {
  std::vector<std::uint8_t> new_payload;
  std::optional<std::int64_t> rowid;
  FillCellPayloadState fill_cell_payload_state;
};
struct ReplaceCell {
  std::vector<std::uint8_t> new_payload;
  std::size_t old_offset = 0;
  std::size_t old_local_size = 0;
};
}  // namespace overwrite_state
using OverwriteCellState = std::variant<overwrite_state::PreparePayload,
                                        overwrite_state::FillPayload, overwrite_state::ReplaceCell>;

namespace write_state {
struct FindPosition {};
struct OverwriteCell {
  PageRef page;
  std::size_t cell_idx = 0;
  std::optional<OverwriteCellState> overwrite_state;
};
struct InsertCell {
  PageRef page;
  std::size_t cell_idx = 0;
  std::vector<std::uint8_t> new_payload;
  FillCellPayloadState fill_cell_payload_state;
};
struct Balance {};
struct Finish {};
}  // namespace write_state
using WriteState = std::variant<write_state::FindPosition, write_state::OverwriteCell,
                                write_state::InsertCell, write_state::Balance, write_state::Finish>;

namespace delete_state {
struct Start {};
struct DeterminePostBalancingSeekKey {};
struct LoadPage {
  std::optional<CursorContext> post_balancing_seek_key;
};
struct FindCell {
  std::optional<CursorContext> post_balancing_seek_key;
};
struct ClearOverflowPages {
  std::size_t cell_idx = 0;
  BTreeCell cell;
  std::optional<std::uint32_t> original_child_pointer;
  std::optional<CursorContext> post_balancing_seek_key;
};
struct InteriorNodeReplacement {
  PageRef page;
  std::size_t btree_depth = 0;
  std::size_t cell_idx = 0;
  std::optional<std::uint32_t> original_child_pointer;
  std::optional<CursorContext> post_balancing_seek_key;
};
struct CheckNeedsBalancing {
  std::size_t btree_depth = 0;
  std::optional<CursorContext> post_balancing_seek_key;
  bool interior_node_was_replaced = false;
};
struct PostInteriorNodeReplacement {};
struct Balancing {
  std::optional<std::size_t> balance_ancestor_at_depth;
};
struct RestoreContextAfterBalancing {};
}  // namespace delete_state
using DeleteState =
    std::variant<delete_state::Start, delete_state::DeterminePostBalancingSeekKey,
                 delete_state::LoadPage, delete_state::FindCell, delete_state::ClearOverflowPages,
                 delete_state::InteriorNodeReplacement, delete_state::CheckNeedsBalancing,
                 delete_state::PostInteriorNodeReplacement, delete_state::Balancing,
                 delete_state::RestoreContextAfterBalancing>;

namespace destroy_state {
struct Start {};
struct ProcessPage {};
struct ClearOverflowPages {
  BTreeCell cell;
};
struct LoadChild {
  PageNumber page;
};
struct FreePage {};
}  // namespace destroy_state
using DestroyState = std::variant<destroy_state::Start, destroy_state::ProcessPage,
                                  destroy_state::ClearOverflowPages, destroy_state::LoadChild,
                                  destroy_state::FreePage>;

namespace cursor_state {
struct None {};
struct Write {
  WriteState state;
};
struct Destroy {
  DestroyState state;
};
struct Delete {
  DeleteState state;
};
}  // namespace cursor_state
// What multi-step write is in progress; debug text is the variant name.
using CursorState = std::variant<cursor_state::None, cursor_state::Write, cursor_state::Destroy,
                                 cursor_state::Delete>;
const char* debug_name(const CursorState& s);

// ---------------------------------------------------------------------------
// Balance progress.

// The siblings under one parent being rebalanced, from picking them until the
// balance ends. Pages stay pinned while held here.
struct BalanceInfo {
  std::array<PinGuard, 3> pages_to_balance{};
  // Absolute offset in the parent of the 4-byte slot that points to the
  // right-most sibling: the header's right-most pointer, or the left-child
  // field of the parent cell after the last divider.
  std::size_t rightmost_pointer = 0;
  std::array<std::vector<std::uint8_t>, 2> divider_cell_payloads{};
  std::size_t sibling_count = 0;
  std::size_t first_divider_cell = 0;
};

struct BalanceContext {
  std::array<PinGuard, 5> pages_to_balance_new{};
  std::size_t sibling_count_new = 0;
  CellArray cell_array;
  std::array<std::uint16_t, 5> old_cell_count_per_page_cumulative{};
  // Bytes of the siblings' overflow cells, moved off their pages so that
  // the cell array's ranges survive the editing of any page.
  std::vector<std::vector<std::uint8_t>> owned_cells;
  // Database size in pages, read before any divider is written.
  std::optional<std::uint32_t> database_size;
};

namespace balance_state {
struct Start {};
struct BalanceRoot {};
struct Decide {};
struct Quick {};
struct NonRootPickSiblings {};
struct NonRootDoBalancing {};
struct NonRootDoBalancingAllocate {
  std::size_t i = 0;
  std::unique_ptr<BalanceContext> context;
};
struct NonRootDoBalancingFinish {
  std::unique_ptr<BalanceContext> context;
};
struct FreePages {
  std::size_t curr_page = 0;
  std::size_t sibling_count_new = 0;
};
}  // namespace balance_state
using BalanceSubState =
    std::variant<balance_state::Start, balance_state::BalanceRoot, balance_state::Decide,
                 balance_state::Quick, balance_state::NonRootPickSiblings,
                 balance_state::NonRootDoBalancing, balance_state::NonRootDoBalancingAllocate,
                 balance_state::NonRootDoBalancingFinish, balance_state::FreePages>;
std::string debug_string(const BalanceSubState& s);

struct BalanceState {
  BalanceSubState sub_state;
  std::optional<BalanceInfo> balance_info;
};

struct PendingPeerSave {
  PeerList peers;
  std::size_t next_peer = 0;
};

// ---------------------------------------------------------------------------

class BTreeCursor final : public CursorTrait, public RegisteredCursor {
 public:
  // A table cursor. Root page 1 of a fresh database whose page 1 exists only
  // in memory starts Invalid: every motion ends at once with no entry.
  static VResult<std::unique_ptr<BTreeCursor>> create(std::shared_ptr<PagerPort> pager,
                                                      PageNumber root_page);
  // An index cursor (or the cursor of a table without rowid) with the key
  // description of its B-tree.
  static VResult<std::unique_ptr<BTreeCursor>> create_index(
      std::shared_ptr<PagerPort> pager, PageNumber root_page,
      std::shared_ptr<const IndexInfo> index_info);

  ~BTreeCursor() override;
  // Back to the state create() gives over the same tree and pager: every
  // page let go, no position, no operation under way, no cached probe or
  // right-most leaf; the buffers kept. A statement run again reopens its
  // cursors this way instead of building them anew. The fresh-page-1 check
  // is made again, as create() makes it.
  VResult<void> reset_to_fresh();
  BTreeCursor(const BTreeCursor&) = delete;
  BTreeCursor& operator=(const BTreeCursor&) = delete;

  // CursorTrait.
  VResult<IOResult<void>> last() override;
  VResult<IOResult<void>> next() override;
  VResult<IOResult<void>> prev() override;
  VResult<IOResult<std::optional<std::int64_t>>> rowid() override;
  VResult<IOResult<const ImmutableRecord*>> record() override;
  VResult<IOResult<SeekResult>> seek(SeekKey key, SeekOp op) override;
  VResult<IOResult<SeekResult>> seek_unpacked(std::span<const types::ValueRef> key,
                                              SeekOp op) override;
  VResult<IOResult<void>> insert(const BTreeKey& key) override;
  VResult<IOResult<void>> delete_entry() override;
  void set_null_flag(bool flag) override { null_flag_ = flag; }
  bool get_null_flag() const override { return null_flag_; }
  VResult<IOResult<bool>> exists(const types::Value& key) override;
  VResult<IOResult<void>> clear_btree() override;
  VResult<IOResult<void>> btree_destroy() override;
  VResult<IOResult<std::uint64_t>> count() override;
  bool is_empty() const override { return !has_record_; }
  PageNumber root_page() const override { return root_page_; }
  VResult<IOResult<void>> rewind() override;
  bool has_record() const override { return has_record_; }
  void set_has_record(bool v) override { has_record_ = v; }
  const std::shared_ptr<const IndexInfo>& get_index_info() const override { return index_info_; }
  VResult<IOResult<void>> seek_end() override;
  VResult<IOResult<bool>> appends_after_last(const types::ImmutableRecord& key) override;
  VResult<IOResult<void>> insert_appended(const BTreeKey& key) override;
  VResult<IOResult<void>> seek_to_last() override;
  bool is_mvcc() const override { return false; }
  void invalidate_record() override;
  bool has_rowid() const override { return index_info_ ? index_info_->has_rowid : true; }
  std::shared_ptr<PagerPort> get_pager() const override { return pager_; }
  bool get_skip_advance() const override { return skip_advance_; }
  // Scans and seeks refuse a page whose keys are out of order (on by
  // default); the integrity check reads damaged trees to report them and
  // turns it off.
  void set_checks_key_order(bool on) { checks_key_order_ = on; }
  // The key description a table cursor orders the index pages of its tree
  // by: a WITHOUT ROWID table's primary key. An index cursor orders by its
  // own.
  void set_key_order_info(std::shared_ptr<const IndexInfo> info) {
    key_order_info_ = std::move(info);
  }
  void invalidate_btree_cache() override;
  void register_with_pager() override;
  void set_has_peers_for_external_writes(bool v) override { has_peers_for_external_writes_ = v; }
  VResult<IOResult<bool>> try_save_position_for_external_balance() override;

  // Positions the stack on the leaf where the key belongs (seek_state ends
  // at FoundLeaf).
  VResult<IOResult<void>> move_to(SeekKey key, SeekOp op);

  // Inspection, for the interpreter's diagnostics and for tests.
  const CursorState& state() const { return state_; }
  const CursorValidState& valid_state() const { return valid_state_; }
  const CursorSeekState& seek_state() const { return seek_state_; }
  const BalanceState& balance_state() const { return balance_state_; }
  const PageStack& stack() const { return stack_; }
  const std::optional<CursorContext>& context() const { return context_; }
  std::size_t usable_space() const { return usable_space_; }
  bool registered_with_pager() const { return registered_with_pager_; }
  bool has_peers_for_external_writes() const { return has_peers_for_external_writes_; }
  const MoveToRightState& move_to_right_state() const { return move_to_right_state_; }

  // Called after every completed balance with the cursor's pager and root;
  // tests hang a tree checker here.
  using BalanceObserver = std::function<void(BTreeCursor&)>;
  void set_balance_observer(BalanceObserver observer) { balance_observer_ = std::move(observer); }

 private:
  BTreeCursor(std::shared_ptr<PagerPort> pager, PageNumber root_page, std::size_t usable_space);

  // A page read that pushes: whether the page was handed out and pushed, and
  // what to wait for (the read in flight, or the pager when it could not
  // hand the page out yet, in which case nothing changed).
  struct Pushed {
    bool pushed = false;
    std::optional<io::IOCompletions> wait;
  };

  // Motion.
  VResult<Pushed> move_to_root_nonblock();
  // Pushes the root unless `loaded` says this operation has pushed it
  // already; sets `loaded` once it is on the stack.
  VResult<IOResult<void>> load_root_once(bool& loaded);
  VResult<Pushed> read_and_push(PageNumber page_no, std::int32_t start_idx);
  // Corrupt when the keys of `page` (of `type`) are out of order; each
  // loaded page is checked once. Off while checks_key_order_ is.
  VResult<void> check_key_order(Page& page, PageType type);
  // Corrupt when the first or last key of `page`, on top of the stack, lies
  // outside the dividers of its ancestors that bound it.
  VResult<void> check_parent_bounds(const PageInner& page, PageType type);
  VResult<IOResult<bool>> move_to_rightmost();
  VResult<IOResult<bool>> get_next_record();
  VResult<IOResult<bool>> get_prev_record();
  VResult<IOResult<bool>> get_next_record_inner();
  VResult<IOResult<std::uint64_t>> count_inner();
  VResult<IOResult<bool>> get_prev_record_inner();

  // Seek.
  VResult<IOResult<SeekResult>> tablebtree_seek(std::int64_t rowid, SeekOp op);
  VResult<IOResult<void>> tablebtree_move_to(std::int64_t rowid, SeekOp op);
  // A new descent after a finished one starts over; the root is pushed once.
  VResult<IOResult<void>> begin_descent();
  VResult<IOResult<void>> descend_for_seek(PageNumber child, std::int32_t parent_idx, bool eq_seen);
  template <class GoesLeft, class ChildAt, class Narrow>
  VResult<IOResult<void>> seek_descend(GoesLeft&& goes_left, ChildAt&& child_at, Narrow&& narrow);
  template <class Quick, class Compare>
  VResult<IOResult<SeekResult>> seek_in_leaf(Quick&& quick, Compare&& compare, SeekOp op,
                                             bool unique_keys);
  VResult<IOResult<void>> indexbtree_move_to(std::span<const types::ValueRef> key, SeekOp op);
  VResult<IOResult<std::strong_ordering>> compare_cell(const PageInner& page, std::size_t cell_idx,
                                                       std::span<const types::ValueRef> key,
                                                       types::RecordCompare strategy,
                                                       std::strong_ordering tie_breaker);
  VResult<IOResult<SeekResult>> seek_with_values(std::span<const types::ValueRef> key, SeekOp op);
  SeekResult finish_seek(SeekResult r);

  // Current record.
  VResult<IOResult<const ImmutableRecord*>> record_inner();
  VResult<IOResult<void>> process_overflow_read(std::span<const std::uint8_t> local,
                                                PageNumber first_page, std::uint64_t payload_size);
  VResult<ImmutableRecord*> get_immutable_record_or_create();
  VResult<std::optional<std::int64_t>> get_index_rowid_from_record() const;
  VResult<std::int64_t> table_rowid_in_place(const PageInner& page, std::size_t cell_idx) const;

  // Saved positions and peers.
  void save_context(CursorContext ctx);
  VResult<IOResult<void>> restore_context();
  VResult<IOResult<void>> drive_pending_peer_save();
  void invalidate_peers();

  // Writes.
  // `reposition`: after a balance, seek back onto the entry written.
  VResult<IOResult<void>> insert_into_page(const BTreeKey& key, bool reposition);
  VResult<IOResult<void>> insert_with(const BTreeKey& key, bool reposition);
  VResult<IOResult<void>> overwrite_cell(const PageRef& page, std::size_t cell_idx,
                                         const ImmutableRecord& record, OverwriteCellState& state);
  VResult<IOResult<void>> delete_inner();
  VResult<void> enter_balance_from_write(const BTreeKey& key, bool from_insert);

  // Clear, destroy, overflow chains.
  VResult<IOResult<void>> clear_overflow_pages(const BTreeCell& cell);
  VResult<IOResult<std::uint32_t>> overflow_database_size(std::optional<std::uint32_t>& cached);
  VResult<IOResult<void>> destroy_btree_contents(bool keep_root);

  // Balance.
  VResult<IOResult<void>> balance(std::optional<std::size_t> balance_ancestor_at_depth);
  VResult<IOResult<void>> balance_quick();
  VResult<IOResult<void>> balance_root();
  VResult<IOResult<void>> balance_non_root();
  VResult<IOResult<void>> balance_pick_siblings();
  VResult<IOResult<void>> balance_do_balancing();
  VResult<IOResult<void>> balance_allocate(balance_state::NonRootDoBalancingAllocate& s);
  VResult<IOResult<void>> balance_finish(balance_state::NonRootDoBalancingFinish& s);
  VResult<IOResult<void>> balance_free_pages(balance_state::FreePages& s);
  VResult<void> edit_page(PageInner& page, std::size_t start_old_cells, std::size_t start_new_cells,
                          std::size_t number_new_cells, const CellArray& cells);
  void forget_rightmost_leaf() { move_to_right_state_.rightmost_leaf.reset(); }
  void clear_overflow_cells_of_held_pages();

  void reset_count_cache() {
    count_state_ = count_state::Start{};
    count_total_ = 0;
  }
  void drop_overflow_read() { read_overflow_state_.reset(); }
  // One forward step to the next cell of the current leaf when nothing else
  // is pending; false (nothing changed) when the general step must run.
  bool try_step_within_leaf();

  // Identity.
  std::shared_ptr<PagerPort> pager_;
  PageNumber root_page_;
  std::size_t usable_space_;
  std::shared_ptr<const IndexInfo> index_info_;
  std::shared_ptr<const IndexInfo> key_order_info_;

  // Position.
  PageStack stack_;
  bool has_record_ = false;
  bool null_flag_ = false;
  // The last eq-only rowid probe and where it left the cursor: the same
  // probe again (a uniqueness check, then the insert at that key) answers
  // from here while the stack has not moved and no write came in between.
  struct RowidProbe {
    std::int64_t rowid = 0;
    SeekResult result = SeekResult::NotFound;
    bool has_record = false;
    std::uint64_t stack_moves = 0;
  };
  std::optional<RowidProbe> last_probe_;
  CursorValidState valid_state_ = CursorValidState::valid();
  std::optional<CursorContext> context_;
  bool skip_advance_ = false;
  bool checks_key_order_ = true;
  bool going_upwards_ = false;

  // Current record.
  std::optional<ImmutableRecord> reusable_immutable_record_;
  std::optional<ReadPayloadOverflow> read_overflow_state_;

  // Operation states.
  CursorState state_ = cursor_state::None{};
  BalanceState balance_state_;
  AdvanceState advance_state_;
  MoveToRightState move_to_right_state_;
  CountState count_state_ = count_state::Start{};
  std::uint64_t count_total_ = 0;
  bool rewind_root_loaded_ = false;
  bool advance_prepared_ = false;
  CursorSeekState seek_state_ = seek_state::Start{};
  bool move_to_root_loaded_ = false;
  bool seek_to_last_checking_empty_ = false;
  bool seek_end_root_loaded_ = false;
  PageRef seek_to_last_root_page_;
  std::vector<std::uint8_t> cell_payload_;
  ClearOverflowState clear_overflow_state_ = clear_overflow_state::Start{};
  // Pages of the chain freed so far by clear_overflow_pages: a chain that
  // comes back to one of them loops, and freeing it again would put it on
  // the freelist twice.
  std::size_t clear_overflow_pages_freed_ = 0;
  std::unordered_set<std::uint32_t> clear_overflow_pages_seen_;
  std::optional<PendingPeerSave> pending_peer_save_;
  // The page a non-root balance was started for, pinned from the moment it
  // leaves the stack until the balance holds it among the siblings.
  PinGuard balance_page_pin_;
  // The balance in progress is of an index page that overflowed at the
  // right edge of its tree while the pager packs appends.
  bool append_balance_ = false;
  // Scratch for the divider cells a balance writes into a parent.
  std::vector<std::uint8_t> divider_scratch_;
  // The buffers of the last finished non-root balance, kept for the next
  // one: a fill balances every few inserts, and each balance would
  // otherwise allocate its context, cell array and divider copies anew.
  std::unique_ptr<BalanceContext> spare_balance_context_;
  std::array<std::vector<std::uint8_t>, 2> spare_divider_payloads_{};

  // Peers.
  bool has_peers_for_external_writes_ = false;
  bool registered_with_pager_ = false;
  CursorId registry_id_ = 0;
  std::uint64_t page_cache_registry_id_ = 0;

  BalanceObserver balance_observer_;
};

}  // namespace qorda_core::storage::btree
