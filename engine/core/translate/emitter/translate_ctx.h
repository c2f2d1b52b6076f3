// The state of emitting one plan (a SELECT core, a compound member, a
// subquery, an UPDATE or a DELETE): the labels of every table's loop, the
// per-table join and IN-seek metadata the loop emitters fill, the LIMIT and
// OFFSET counters, the first result register, grouping and ordering state, and
// the statement's Resolver, which the context owns. Per-table lists are
// indexed by the table's position in the plan's joined tables, never by its
// join-order position. One context per emitted plan, owned by the emitter that
// made it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/vdbe/program_state.h"

namespace qorda_core::vdbe {
class ProgramBuilder;
}

namespace qorda_core::translate {
struct JoinedTable;
}

namespace qorda_core::translate::emitter {

using vdbe::BranchOffset;

// How the loop emitters open and resolve cursors.
struct OperationMode {
  enum class Kind : std::uint8_t { SELECT, INSERT, UPDATE, DELETE };
  Kind kind = Kind::SELECT;
  // UPDATE over a write-set scratch table: the real target and the scratch
  // cursor. Absent otherwise.
  std::shared_ptr<const JoinedTable> update_target;
  std::size_t update_cursor_id = 0;

  static OperationMode select() { return {}; }
  static OperationMode insert() { return {Kind::INSERT, nullptr, 0}; }
  static OperationMode del() { return {Kind::DELETE, nullptr, 0}; }
  bool is_select() const { return kind == Kind::SELECT; }
};

// The three labels of one table's loop.
struct LoopLabels {
  BranchOffset loop_start;  // first instruction of the per-row code
  BranchOffset next;        // where the loop advances; every skip-this-row jump
  BranchOffset loop_end;    // first instruction after the loop
};

// A table joined by LEFT or FULL OUTER join.
struct LeftJoinMetadata {
  std::size_t reg_match_flag = 0;
  BranchOffset label_match_flag_set_true;
  BranchOffset label_match_flag_check_value;
};

// A table joined by SEMI or ANTI join.
struct SemiAntiJoinMetadata {
  BranchOffset label_body;
  BranchOffset label_next_outer;
  std::size_t outer_table_index = 0;
};

// A table searched by an IN list: where the next value is read, where a value
// is skipped, and the cursor of the ephemeral source holding the values.
struct InSeekMetadata {
  BranchOffset in_next;
  BranchOffset in_skip;
  std::size_t source_cursor = 0;
};

// The row set a multi-index OR scan gathers rowids in, and the cursor of
// each branch (the table cursor for a rowid branch).
struct MultiIndexMetadata {
  std::size_t rowset_reg = 0;
  // An intersection's second set: the two take turns.
  std::size_t second_rowset_reg = 0;
  std::vector<std::size_t> branch_cursors;
};

// The LIMIT counter.
struct LimitCtx {
  std::size_t reg_limit = 0;
  bool counter_needs_init = true;
};

// Where an ORDER BY result column is read from when the sorter is drained:
// a sorter column, or the result register it shares with an ORDER BY key.
struct OrderByRemapping {
  std::size_t orderby_sorter_idx = 0;
  bool deduplicated = false;
};

// The ORDER BY sorter of one SELECT.
struct SortMetadata {
  std::size_t sort_cursor = 0;
  std::vector<OrderByRemapping> remappings;
  std::size_t reg_sorter_data = 0;
  bool has_sequence = false;
  bool use_heap_sort = false;
};

struct GroupByMetadata;
struct WindowMetadata;

struct TranslateCtx {
  explicit TranslateCtx(Resolver r) : resolver(std::move(r)) {}

  std::vector<LoopLabels> loop_labels;
  std::vector<std::optional<LeftJoinMetadata>> meta_left_joins;
  // The rowid register each hash join's probe writes, by hash table id.
  std::map<std::size_t, std::size_t> hash_join_rowid_regs;
  // A hash join whose build may spill replays the probe rows it set aside
  // once the probe loop is done, by the hashed table's index.
  struct HashGraceMeta {
    std::size_t hash_table_id = 0;
    std::size_t probe_table_idx = 0;
    std::size_t probe_cursor = 0;
    std::size_t key_reg = 0;
    std::size_t num_keys = 0;
    std::size_t dest_reg = 0;
    std::size_t probe_rowid_reg = 0;
    std::size_t pass_reg = 0;
    std::optional<std::size_t> match_flag_reg;
    BranchOffset next_probe;
  };
  std::map<std::size_t, HashGraceMeta> hash_grace;
  // A full join reports the stored rows no prefix row matched once its
  // prefix loops are done, by the hashed table's index: the flag register
  // set during that pass, and the label of its next unmatched row.
  struct HashFullMeta {
    std::size_t unmatched_reg = 0;
    BranchOffset next_unmatched;
  };
  std::map<std::size_t, HashFullMeta> hash_full;
  std::vector<std::optional<SemiAntiJoinMetadata>> semi_anti_metadata;
  std::vector<std::optional<InSeekMetadata>> meta_in_seeks;
  std::vector<std::optional<MultiIndexMetadata>> meta_multi_index;

  std::optional<std::size_t> agg_start_reg;
  std::optional<std::size_t> emit_once_flag;
  std::optional<std::size_t> result_start_reg;
  std::optional<std::size_t> offset_reg;
  std::optional<std::size_t> limit_offset_sum_reg;
  std::optional<LimitCtx> limit_ctx;
  std::optional<BranchOffset> label_main_loop_end;
  // A constant-false WHERE beside bare columns: the loop is skipped only
  // after its cursors are open, since the bare columns are then read from
  // the cursors' NULL rows.
  bool end_loop_after_open = false;
  std::optional<SortMetadata> meta_sort;
  std::shared_ptr<GroupByMetadata> meta_group_by;
  std::shared_ptr<WindowMetadata> meta_window;

  Resolver resolver;
  // A database option the emitters only pass on to nested contexts.
  bool unsafe_testing = false;

  // Allocates the three loop labels of each table, in table order, before any
  // other label of this context.
  static TranslateCtx make(vdbe::ProgramBuilder& program, Resolver resolver,
                           std::size_t table_count, bool unsafe_testing);
};

}  // namespace qorda_core::translate::emitter
