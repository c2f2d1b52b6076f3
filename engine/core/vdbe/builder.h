// ProgramBuilder: the object every statement translator emits bytecode into.
// One builder per compilation (the statement, or one trigger body or
// foreign-key action). Translators append instructions, allocate registers
// (from 1), cursors (from 0), labels (from 0) and table ids (from 1), mark
// constant code and record the transactions the program needs; prologue()
// and epilogue() frame the body (Init, body, Halt, Transactions, hoisted
// constants, Goto back), and build() consumes the builder into an immutable
// PreparedProgram. A label placed with preassign_label_to_next_insn
// designates the instruction emitted after it, which stays true when the
// epilogue moves constant code. Broken invariants of the translators are
// internal errors returned as values; on error the builder is dropped.
// Single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/vdbe/capture_info.h"
#include "engine/core/vdbe/insn.h"
#include "engine/core/vdbe/parameters.h"
#include "engine/core/vdbe/program.h"

namespace qorda_core::schema {
class Schema;
struct TypeDef;
}  // namespace qorda_core::schema

namespace qorda_core::vdbe {

struct BuilderCapacityHints {
  std::size_t cursors = 1;
  std::size_t insns = 32;
  std::size_t labels = 2;
};

struct BuilderFlags {
  bool rollback_on_halt = false;
  bool stmt_journal_possible = true;
  bool stmt_journal_always = true;
  bool readonly = true;
  bool is_subprogram = false;
  bool explicit_conflict = false;
  bool sorter_insert_active = false;
  bool omit_next_column_default = false;
  // The integrity check: its cursors read damaged B-trees to report them.
  bool reads_damaged_trees = false;
};

// A common table expression materialized once into an ephemeral table.
struct MaterializedCteInfo {
  BTreeTableRef table;
  std::size_t cursor_id = 0;
  std::size_t num_columns = 0;
};

class ProgramBuilder {
 public:
  // A builder with the initial field values; `trigger` is set when compiling
  // a trigger body.
  ProgramBuilder(QueryMode query_mode, BuilderCapacityHints hints = {},
                 std::shared_ptr<const schema::Trigger> trigger = nullptr,
                 bool is_subprogram = false);

  void extend(BuilderCapacityHints hints);

  // Instructions.
  void emit_insn(Insn insn);
  // Closes open constant spans first when the last span is closed.
  void emit_no_constant_insn(Insn insn);
  // The comment belongs to the instruction emitted next (not in Normal mode).
  void add_comment(std::string text);
  std::size_t insn_count() const { return insns_.size(); }
  // Turns the cursor's OpenRead into an OpenWrite, for a statement that
  // writes through the cursor its query reads with; false when the cursor
  // has no OpenRead.
  bool reopen_for_write(std::size_t cursor_id);
  const std::vector<std::pair<Insn, std::size_t>>& insns() const { return insns_; }

  // Constant spans (ranges of emission indexes moved behind the
  // transactions by the epilogue).
  std::size_t constant_span_start();
  VResult<void> constant_span_end(std::size_t span);
  void constant_span_end_all();
  bool constant_span_is_open() const;
  void mark_last_insn_constant();

  // Labels.
  BranchOffset allocate_label();
  VResult<void> preassign_label_to_next_insn(BranchOffset label);
  VResult<void> link_label_to_other_label(BranchOffset dest, std::uint32_t anchor);
  VResult<void> resolve_labels();

  // EXPLAIN QUERY PLAN rows.
  void emit_explain(bool push, std::string detail);
  VResult<void> pop_current_parent_explain();

  // Registers and identifiers.
  std::size_t alloc_register() { return next_free_register_++; }
  std::size_t alloc_registers(std::size_t n) {
    std::size_t first = next_free_register_;
    next_free_register_ += n;
    return first;
  }
  VResult<std::size_t> alloc_hash_table_id();
  qorda_parser::ast::TableInternalId alloc_table_id() { return {next_table_id_++}; }
  std::size_t next_free_register() const { return next_free_register_; }

  // Cursors.
  std::size_t alloc_cursor_id(CursorType type);
  VResult<std::size_t> alloc_cursor_id_keyed(CursorKey key, CursorType type);
  std::size_t alloc_cursor_id_keyed_if_not_exists(CursorKey key, CursorType type);
  std::size_t alloc_cursor_index(std::optional<CursorKey> key, IndexRef index);
  std::optional<std::size_t> resolve_cursor_id_safe(const CursorKey& key) const;
  VResult<std::size_t> resolve_cursor_id(const CursorKey& key) const;
  VResult<IndexRef> resolve_index_for_cursor_id(std::size_t cursor_id) const;
  std::optional<std::size_t> resolve_any_index_cursor_id_for_table_safe(
      qorda_parser::ast::TableInternalId table) const;
  VResult<std::size_t> resolve_any_index_cursor_id_for_table(
      qorda_parser::ast::TableInternalId table) const;
  const std::vector<std::pair<std::optional<CursorKey>, CursorType>>& cursor_ref() const {
    return cursor_ref_;
  }
  std::map<std::size_t, std::size_t> cursor_overrides;  // table internal id -> cursor

  // Parameters: registers the variable and returns its index.
  std::size_t register_variable(std::optional<std::string> name, std::size_t index);
  const Parameters& parameters() const { return parameters_; }

  // Results and subqueries.
  std::optional<std::size_t> result_cols_start_reg;
  std::vector<ResultColumn> result_columns;
  void add_pragma_result_column(std::string name) {
    result_columns.push_back(ResultColumn{std::move(name), std::nullopt});
  }
  void set_subquery_result_reg(std::size_t subquery_id, std::size_t reg) {
    subquery_result_regs_[subquery_id] = reg;
  }
  std::optional<std::size_t> get_subquery_result_reg(std::size_t subquery_id) const;
  void register_materialized_cte(std::size_t cte_id, MaterializedCteInfo info) {
    materialized_ctes[cte_id] = std::move(info);
  }
  std::map<std::size_t, MaterializedCteInfo> materialized_ctes;
  std::map<std::string, std::size_t> bound_names;
  // While a custom type's ENCODE or DECODE (or a domain CHECK) is compiled:
  // its parameter names and the registers that hold them.
  std::map<std::string, std::size_t> type_expr_params;
  // Column reads give the stored form of custom-type values, not the
  // user-facing one.
  bool suppress_custom_type_decode = false;
  // While a value written into a UNION column is compiled: that column's
  // type, which union_value() packs its variant for.
  std::shared_ptr<const schema::TypeDef> target_union_type;

  // Column reads with the schema's rules (stored position, default value,
  // rowid alias, affinity).
  VResult<void> emit_column(std::size_t cursor, std::size_t column, std::size_t dest);
  VResult<void> emit_column_or_rowid(std::size_t cursor, std::size_t column, std::size_t dest);
  VResult<void> emit_column_has_field(std::size_t cursor, std::size_t column, BranchOffset target);
  void emit_column_affinity(std::size_t reg, Affinity affinity);

  // Program frame and transactions.
  void prologue();
  void begin_read_on_database(std::size_t db, std::uint32_t schema_cookie);
  void begin_write_on_database(std::size_t db, std::uint32_t schema_cookie);
  // Some database is already marked as written.
  bool writes_a_database() const {
    for (bool w : write_databases_)
      if (w) return true;
    return false;
  }
  // `schema_cookie`: the schema version of the main database the statement
  // was compiled against.
  VResult<void> epilogue(std::uint32_t schema_cookie);
  // Consumes the builder.
  static VResult<PreparedProgram> build_prepared_program(ProgramBuilder&& b, PrepareContext context,
                                                         bool change_cnt_on, std::string_view sql);
  static VResult<Program> build(ProgramBuilder&& b, std::shared_ptr<ConnectionPort> connection,
                                bool change_cnt_on, std::string_view sql);

  // State the translators read and set directly.
  QueryMode query_mode;
  BuilderFlags flags;
  TransactionMode txn_mode = TransactionMode::None;
  ResolveType resolve_type;
  std::size_t nesting_depth = 0;
  std::size_t cte_counter = 0;
  std::size_t subquery_counter = 1;
  bool uses_function = false;
  bool mvcc_enabled = false;
  // The connection's change-capture setting when the statement compiles;
  // none when capture is off.
  std::optional<CaptureDataChangesInfo> capture_data_changes;
  std::optional<types::CollationSeq> pending_collation;
  std::optional<std::size_t> current_parent_explain_idx;
  std::shared_ptr<const schema::Trigger> trigger;

 private:
  static constexpr std::uint64_t kOpenSpan = ~std::uint64_t{0};

  std::vector<std::pair<Insn, std::size_t>> insns_;
  std::vector<std::optional<std::uint32_t>> label_targets_;
  std::vector<std::pair<std::uint32_t, std::string>> comments_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> constant_spans_;
  std::vector<std::pair<std::optional<CursorKey>, CursorType>> cursor_ref_;
  Parameters parameters_;
  std::map<std::size_t, std::size_t> subquery_result_regs_;
  std::vector<bool> write_databases_;
  std::vector<bool> read_databases_;
  std::map<std::size_t, std::uint32_t> write_cookies_;
  std::map<std::size_t, std::uint32_t> read_cookies_;
  BranchOffset init_label_;
  BranchOffset body_start_;
  std::size_t next_free_register_ = 1;
  std::size_t next_table_id_ = 1;
  std::uint64_t next_hash_table_id_ = 1073741824;
};

}  // namespace qorda_core::vdbe
