// Pieces the row-changing statements share: a source query run to its end
// into a buffer before the first write (so a statement never sees its own
// changes and a failing row undoes the whole statement), expressions bound
// to the registers of one row (RETURNING, UPSERT's DO UPDATE), and the
// RETURNING rows, kept until every change is made and handed out after.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/table.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/core/vdbe/builder.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::dml {

namespace ast = qorda_parser::ast;

// A source query whose rows sit in a sorter in arrival order.
struct BufferedRows {
  std::size_t sorter = 0;
  std::size_t rows_cursor = 0;  // pseudo cursor over one buffered row
  std::size_t content_reg = 0;
  std::size_t width = 0;
};

// Runs `select` as a coroutine and buffers all its rows. `union_targets`:
// per result column, the UNION type of the column its value is written
// into (null for the others), for union_value().
VResult<BufferedRows> emit_buffered_select(
    ast::Select select, translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
    const translate::TranslateOptions& options,
    const std::vector<std::shared_ptr<const schema::TypeDef>>& union_targets = {});

// The rows a statement changes: buffered before the first write, or, in
// one pass, taken from the query as it reaches them, the query's cursor over
// the target being the cursor the writes go through.
struct SourceRows {
  BufferedRows buffered;
  bool one_pass = false;
  std::size_t yield_reg = 0;
  std::size_t first = 0;        // one pass: the query's first result register
  std::size_t scan_cursor = 0;  // one pass: the query's cursor over the target
};

// As emit_buffered_select; with `one_pass`, when the prepared plan reads
// the target alone forwards through its own B-tree (a scan, a rowid seek
// or range), no row is buffered and the scan's cursor over the target is
// opened for writing.
VResult<SourceRows> emit_source_select(
    ast::Select select, translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
    const translate::TranslateOptions& options,
    const std::vector<std::shared_ptr<const schema::TypeDef>>& union_targets, bool one_pass);
VResult<void> emit_source_walk(const SourceRows& rows, vdbe::ProgramBuilder& program,
                               const std::function<VResult<void>(vdbe::BranchOffset next)>& body);
void read_source_column(const SourceRows& rows, vdbe::ProgramBuilder& program, std::size_t k,
                        std::size_t reg);

// Whether an expression holds a subquery (scalar, EXISTS, IN a query or a
// table).
bool holds_subquery(const ast::Expr& expr);

// Whether some materialized view reads the table in a way the rows' own
// changes do not serve: one kept by triggers or recomputed whole. A view
// kept by its circuit takes each change from the write instruction itself.
bool has_statement_kept_views(const schema::Schema& cat, std::string_view table);

// The UNION type of a table column, or null: what union_value() written
// into it packs for.
std::shared_ptr<const schema::TypeDef> column_union_type(
    const translate::emitter::Resolver& resolver, const schema::Column& column);

// As emit_buffered_select, with the rowid of the query's first table (read
// from its cursor at each row) as column 0, ahead of the result columns.
// For tables whose rowid no expression names: a virtual table's.
VResult<BufferedRows> emit_buffered_select_with_rowid(ast::Select select,
                                                      translate::emitter::Resolver& resolver,
                                                      vdbe::ProgramBuilder& program,
                                                      const translate::TranslateOptions& options);

// The loop over the buffered rows; `body` emits one row's work and may
// jump to `next` to skip the rest of it. Column k of the row is read with
// read_column(k, reg).
VResult<void> emit_buffered_walk(const BufferedRows& rows, vdbe::ProgramBuilder& program,
                                 const std::function<VResult<void>(vdbe::BranchOffset next)>& body);
void read_buffered_column(const BufferedRows& rows, vdbe::ProgramBuilder& program, std::size_t k,
                          std::size_t reg);

// Where the columns of one row are: column i in base + i, the rowid in
// rowid_reg.
struct RowRegisters {
  std::size_t base = 0;
  std::size_t rowid_reg = 0;
};

// The row as its readers see it: a STRICT table's custom-type columns
// (and, with `arrays`, its array columns) decoded into a copy of the row;
// the row itself when nothing needs it.
VResult<RowRegisters> emit_user_facing_row(vdbe::ProgramBuilder& program,
                                           translate::emitter::Resolver& resolver,
                                           const schema::BTreeTable& table, const RowRegisters& row,
                                           bool arrays);

// Rewrites every reference to the target table's columns (bare names, and
// names qualified by `identifier`) into the row's registers; with
// `excluded`, names qualified by "excluded" go to that row. With `types`
// (the catalogue of custom types), dotted names over a STRUCT or UNION
// column become field accesses on its register. Subquery bodies are left
// alone.
VResult<void> bind_to_registers(ast::Expr& expr, const schema::BTreeTable& table,
                                std::string_view identifier, const RowRegisters& row,
                                const std::optional<RowRegisters>& excluded = std::nullopt,
                                const schema::Schema* types = nullptr);

// While alive, the registers of a row stand for the table's columns in
// comparisons, as the stored row's columns would: each takes its column's
// affinity (or the one affinity given for every column) and collation, the
// rowid register INTEGER; the row is the resolver's self table. The
// resolver's maps and self table are restored at the end.
class RowRegisterScope {
 public:
  RowRegisterScope(translate::emitter::Resolver& resolver, const schema::BTreeTable& table,
                   const RowRegisters& row,
                   std::optional<vdbe::Affinity> every_column = std::nullopt);
  ~RowRegisterScope();
  RowRegisterScope(const RowRegisterScope&) = delete;
  RowRegisterScope& operator=(const RowRegisterScope&) = delete;

 private:
  void add(const RowRegisters& row);

  translate::emitter::Resolver& resolver_;
  const schema::BTreeTable& table_;
  std::optional<vdbe::Affinity> every_column_;
  translate::emitter::SelfTableScope self_;
  std::unordered_map<std::size_t, vdbe::Affinity> saved_affinities_;
  std::unordered_map<std::size_t, types::CollationSeq> saved_collations_;
};

// True when one of the names is "rowid", "_rowid_" or "oid" (ASCII case).
bool is_rowid_name(std::string_view n);

// The RETURNING clause of one statement.
class Returning {
 public:
  // Expands * and names every column; an empty list gives an inactive clause.
  static VResult<Returning> make(const std::vector<ast::ResultColumn>& columns,
                                 const schema::BTreeTable& table, std::string identifier);
  bool active() const { return !exprs_.empty(); }
  // Before the row loop: the buffer of result rows.
  void open(vdbe::ProgramBuilder& program);
  // One changed row, its values in `row`.
  VResult<void> emit_row(vdbe::ProgramBuilder& program, translate::emitter::Resolver& resolver,
                         const RowRegisters& row);
  // After every change: the result rows, and the statement's result columns.
  VResult<void> emit_results(vdbe::ProgramBuilder& program);

 private:
  std::vector<ast::Expr> exprs_;
  std::vector<std::string> names_;
  std::shared_ptr<const schema::BTreeTable> table_;
  std::string identifier_;
  std::size_t sorter_ = 0;
  std::size_t rows_cursor_ = 0;
  std::size_t content_reg_ = 0;
  std::size_t seq_reg_ = 0;
};

}  // namespace qorda_core::dml
