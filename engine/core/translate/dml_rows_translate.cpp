#include "engine/core/translate/dml_rows_translate.h"

#include <algorithm>

#include "engine/core/schema/ident.h"
#include "engine/core/translate/expr/custom_types.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/field_access.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/optimizer/optimizer.h"
#include "engine/core/translate/select.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::dml {

namespace {

using vdbe::BranchOffset;
namespace insn = vdbe::insn;

// Opens a sorter keyed by an arrival number and a pseudo cursor over its rows.
void open_buffer(vdbe::ProgramBuilder& program, std::size_t width, std::size_t& sorter,
                 std::size_t& rows_cursor, std::size_t& content_reg, std::size_t& seq_reg) {
  sorter = program.alloc_cursor_id(vdbe::CursorType::sorter());
  rows_cursor = program.alloc_cursor_id(vdbe::CursorType::pseudo(width + 1));
  content_reg = program.alloc_register();
  seq_reg = program.alloc_register();
  program.emit_insn(insn::Integer{0, seq_reg});
  program.emit_insn(insn::SorterOpen{sorter, width + 1, {vdbe::SortKeySpec{}}, {std::nullopt}});
}

// Appends registers [first, first + width) as one buffered row.
VResult<void> buffer_row(vdbe::ProgramBuilder& program, std::size_t sorter, std::size_t seq_reg,
                         std::size_t first, std::size_t width) {
  const std::size_t row = program.alloc_registers(width + 1);
  program.emit_insn(insn::AddImm{seq_reg, 1});
  program.emit_insn(insn::Copy{seq_reg, row, 0});
  if (width > 0) program.emit_insn(insn::Copy{first, row + 1, width - 1});
  const std::size_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(row)), TRY(vdbe::to_u16(width + 1)),
                                     TRY(vdbe::to_u16(record)), std::nullopt, std::nullopt});
  program.emit_insn(insn::SorterInsert{sorter, record});
  return {};
}

VResult<void> walk(vdbe::ProgramBuilder& program, std::size_t sorter, std::size_t rows_cursor,
                   std::size_t content_reg, std::size_t width,
                   const std::function<VResult<void>(BranchOffset next)>& body) {
  const BranchOffset top = program.allocate_label();
  const BranchOffset next = program.allocate_label();
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::OpenPseudo{rows_cursor, content_reg, width + 1});
  program.emit_insn(insn::SorterSort{sorter, done});
  TRY(program.preassign_label_to_next_insn(top));
  program.emit_insn(insn::SorterData{sorter, content_reg, rows_cursor});
  TRY(body(next));
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::SorterNext{sorter, top});
  TRY(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::Close{sorter});
  return {};
}

std::optional<std::size_t> column_of(const schema::BTreeTable& table, std::string_view name) {
  if (auto found = table.get_column(name)) return found->first;
  return std::nullopt;
}

}  // namespace

bool is_rowid_name(std::string_view n) {
  return schema::eq_ignore_ascii_case(n, "rowid") || schema::eq_ignore_ascii_case(n, "_rowid_") ||
         schema::eq_ignore_ascii_case(n, "oid");
}

namespace {

// A plan a one-pass statement may write through: the target alone, read
// forwards through its own B-tree (a scan, a rowid seek or range).
const translate::JoinedTable* own_btree_scan(const translate::Plan& plan) {
  const auto* sp = std::get_if<std::unique_ptr<translate::SelectPlan>>(&plan.v);
  if (!sp || !*sp || (*sp)->table_references.joined_tables.size() != 1) return nullptr;
  const translate::JoinedTable& t = (*sp)->table_references.joined_tables.front();
  if (t.op.index()) return nullptr;
  if (const auto* scan = std::get_if<translate::Scan>(&t.op.v)) {
    const auto* own = std::get_if<translate::Scan::BTreeTable>(&scan->v);
    return own && own->iter_dir == translate::IterationDirection::Forwards ? &t : nullptr;
  }
  if (const auto* search = std::get_if<translate::Search>(&t.op.v)) {
    if (std::holds_alternative<translate::Search::RowidEq>(search->v)) return &t;
    const auto* seek = std::get_if<translate::Search::Seek>(&search->v);
    return seek && seek->seek_def.iter_dir == translate::IterationDirection::Forwards ? &t
                                                                                      : nullptr;
  }
  return nullptr;
}

// A write that changes each row as its scan reaches it walks the target's
// own B-tree rather than the whole of one of its indexes: the index looks
// cheaper only because the rowid is all the query reads, while the write
// must reach every row in the table anyway, and through the index the rows
// would be buffered and sought again. An index the statement names, a
// partial index (its condition may stand for WHERE terms) and an order the
// index gives are kept.
void prefer_own_btree_scan(translate::Plan& plan) {
  auto* sp = std::get_if<std::unique_ptr<translate::SelectPlan>>(&plan.v);
  if (!sp || !*sp || (*sp)->table_references.joined_tables.size() != 1) return;
  if (!(*sp)->order_by.empty()) return;
  translate::JoinedTable& t = (*sp)->table_references.joined_tables.front();
  if (t.indexed) return;
  auto* scan = std::get_if<translate::Scan>(&t.op.v);
  auto* own = scan ? std::get_if<translate::Scan::BTreeTable>(&scan->v) : nullptr;
  if (!own || !own->index || own->index->where_clause) return;
  own->index = nullptr;
  own->iter_dir = translate::IterationDirection::Forwards;
}

VResult<SourceRows> dml_source_select_impl(
    ast::Select select, translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
    const translate::TranslateOptions& options, bool first_table_rowid,
    const std::vector<std::shared_ptr<const schema::TypeDef>>& union_targets, bool one_pass) {
  const std::size_t yield_reg = program.alloc_register();
  const BranchOffset defined = program.allocate_label();
  const BranchOffset body_start = program.allocate_label();
  program.emit_insn(insn::InitCoroutine{yield_reg, defined, body_start});
  TRY(program.preassign_label_to_next_insn(body_start));
  translate::QueryDestination dest;
  dest.v = translate::QueryDestination::CoroutineYield{yield_reg, BranchOffset::placeholder()};
  translate::TableReferences none;
  auto plan = TRY(translate::prepare_select_plan(std::move(select), resolver, program, none,
                                                 std::move(dest), options));
  plan.set_union_targets(union_targets);
  std::optional<ast::TableInternalId> rowid_table;
  if (first_table_rowid) {
    const auto* sp = std::get_if<std::unique_ptr<translate::SelectPlan>>(&plan.v);
    if (!sp || !*sp || (*sp)->table_references.joined_tables.empty()) {
      return ombry::err(VarloError::internal("a rowid source query must read one table first"));
    }
    rowid_table = (*sp)->table_references.joined_tables.front().internal_id;
  }
  SourceRows source;
  std::optional<ast::TableInternalId> scan_table;
  std::int64_t scan_root = 0;
  std::size_t scan_db = 0;
  // The access paths are chosen first: a one-pass write needs the scan's own.
  TRY(translate::optimizer::optimize_plan(program, plan, resolver));
  if (one_pass && !first_table_rowid) {
    prefer_own_btree_scan(plan);
    if (const auto* t = own_btree_scan(plan)) {
      scan_table = t->internal_id;
      scan_root = TRY(t->table.get_root_page());
      scan_db = t->database_id;
    }
  }
  BufferedRows& rows = source.buffered;
  const std::size_t width = plan.select_result_columns().size();
  rows.width = width + (first_table_rowid ? 1 : 0);
  TRY(translate::emit_optimized_select_plan(std::move(plan), resolver, program));
  const std::size_t first = program.result_cols_start_reg.value_or(yield_reg + 1);
  program.result_columns.clear();
  program.result_cols_start_reg.reset();
  program.emit_insn(insn::EndCoroutine{yield_reg});
  TRY(program.preassign_label_to_next_insn(defined));
  if (scan_table) {
    source.one_pass = true;
    source.yield_reg = yield_reg;
    source.first = first;
    source.scan_cursor = TRY(program.resolve_cursor_id(vdbe::CursorKey::table(*scan_table)));
    // A query that never reaches its loop (a WHERE folded to false) may
    // open no cursor of its own: the writes' cursor is then opened here.
    if (!program.reopen_for_write(source.scan_cursor)) {
      program.emit_insn(insn::OpenWrite{source.scan_cursor,
                                        vdbe::RegisterOrLiteral::literal(scan_root), scan_db});
    }
    return source;
  }

  std::size_t seq = 0;
  open_buffer(program, rows.width, rows.sorter, rows.rows_cursor, rows.content_reg, seq);
  const BranchOffset loop = program.allocate_label();
  const BranchOffset exhausted = program.allocate_label();
  TRY(program.preassign_label_to_next_insn(loop));
  program.emit_insn(insn::Yield{yield_reg, exhausted, 0, 0});
  if (rowid_table) {
    // The query waits at its row, its cursor still on it.
    const std::size_t cursor = TRY(program.resolve_cursor_id(vdbe::CursorKey::table(*rowid_table)));
    const std::size_t row = program.alloc_registers(rows.width);
    program.emit_insn(insn::RowId{cursor, row});
    if (width > 0) program.emit_insn(insn::Copy{first, row + 1, width - 1});
    TRY(buffer_row(program, rows.sorter, seq, row, rows.width));
  } else {
    TRY(buffer_row(program, rows.sorter, seq, first, rows.width));
  }
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(exhausted));
  return source;
}

}  // namespace

VResult<BufferedRows> emit_buffered_select(
    ast::Select select, translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
    const translate::TranslateOptions& options,
    const std::vector<std::shared_ptr<const schema::TypeDef>>& union_targets) {
  auto source = TRY(dml_source_select_impl(std::move(select), resolver, program, options, false,
                                           union_targets, false));
  return source.buffered;
}

VResult<SourceRows> emit_source_select(
    ast::Select select, translate::emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
    const translate::TranslateOptions& options,
    const std::vector<std::shared_ptr<const schema::TypeDef>>& union_targets, bool one_pass) {
  return dml_source_select_impl(std::move(select), resolver, program, options, false, union_targets,
                                one_pass);
}

VResult<void> emit_source_walk(const SourceRows& rows, vdbe::ProgramBuilder& program,
                               const std::function<VResult<void>(BranchOffset next)>& body) {
  if (!rows.one_pass) return emit_buffered_walk(rows.buffered, program, body);
  // Each row is changed as the query reaches it; the query goes on from
  // the row its cursor still stands on.
  const BranchOffset loop = program.allocate_label();
  const BranchOffset next = program.allocate_label();
  const BranchOffset done = program.allocate_label();
  TRY(program.preassign_label_to_next_insn(loop));
  program.emit_insn(insn::Yield{rows.yield_reg, done, 0, 0});
  TRY(body(next));
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(done));
  return {};
}

void read_source_column(const SourceRows& rows, vdbe::ProgramBuilder& program, std::size_t k,
                        std::size_t reg) {
  if (rows.one_pass) {
    program.emit_insn(insn::Copy{rows.first + k, reg, 0});
  } else {
    read_buffered_column(rows.buffered, program, k, reg);
  }
}

bool has_statement_kept_views(const schema::Schema& cat, std::string_view table) {
  for (const auto& name : cat.get_dependent_materialized_views(table)) {
    const auto view = cat.get_materialized_view(name);
    if (!view || !view->circuit_kept) return true;
  }
  return false;
}

bool holds_subquery(const ast::Expr& expr) {
  bool found = false;
  (void)translate::walk_expr(expr, [&](const ast::Expr& e) -> VResult<translate::WalkControl> {
    if (e.is<ast::Expr::Subquery>() || e.is<ast::Expr::Exists>() || e.is<ast::Expr::InSelect>() ||
        e.is<ast::Expr::InTable>() || e.is<ast::Expr::SubqueryResult>()) {
      found = true;
    }
    return translate::WalkControl::Continue;
  });
  return found;
}

std::shared_ptr<const schema::TypeDef> column_union_type(
    const translate::emitter::Resolver& resolver, const schema::Column& column) {
  if (column.ty_str.empty()) return nullptr;
  auto type = resolver.schema().get_type_def_unchecked(column.ty_str);
  return type && type->kind == schema::TypeDef::Kind::Union ? type : nullptr;
}

VResult<BufferedRows> emit_buffered_select_with_rowid(ast::Select select,
                                                      translate::emitter::Resolver& resolver,
                                                      vdbe::ProgramBuilder& program,
                                                      const translate::TranslateOptions& options) {
  auto source =
      TRY(dml_source_select_impl(std::move(select), resolver, program, options, true, {}, false));
  return source.buffered;
}

VResult<void> emit_buffered_walk(const BufferedRows& rows, vdbe::ProgramBuilder& program,
                                 const std::function<VResult<void>(BranchOffset next)>& body) {
  return walk(program, rows.sorter, rows.rows_cursor, rows.content_reg, rows.width, body);
}

void read_buffered_column(const BufferedRows& rows, vdbe::ProgramBuilder& program, std::size_t k,
                          std::size_t reg) {
  program.emit_insn(insn::Column{rows.rows_cursor, k + 1, reg, std::nullopt});
}

VResult<void> bind_to_registers(ast::Expr& expr, const schema::BTreeTable& table,
                                std::string_view identifier, const RowRegisters& row,
                                const std::optional<RowRegisters>& excluded,
                                const schema::Schema* types) {
  auto reg_of = [&](const RowRegisters& r, std::string_view name) -> std::optional<std::size_t> {
    if (auto c = column_of(table, name)) {
      // The rowid alias column holds NULL in the record; its value is the rowid.
      if (table.columns[*c].is_rowid_alias()) return r.rowid_reg;
      return r.base + *c;
    }
    if (is_rowid_name(name) && table.has_rowid) return r.rowid_reg;
    return std::nullopt;
  };
  // The STRUCT or UNION type of the row's column of that name, if it has one.
  auto custom_type_of = [&](std::string_view name) -> std::shared_ptr<const schema::TypeDef> {
    auto c = types ? column_of(table, name) : std::nullopt;
    if (!c || table.columns[*c].ty_str.empty()) return nullptr;
    auto t = types->get_type_def_unchecked(table.columns[*c].ty_str);
    using Kind = schema::TypeDef::Kind;
    return t && (t->kind == Kind::Struct || t->kind == Kind::Union) ? t : nullptr;
  };
  // The member `name` of a STRUCT or UNION type, when it is itself a STRUCT.
  auto struct_member = [&](const schema::TypeDef& t,
                           std::string_view name) -> std::shared_ptr<const schema::TypeDef> {
    const schema::TypeDef::Field* member = nullptr;
    if (t.kind == schema::TypeDef::Kind::Union) {
      if (auto v = t.find_union_variant(name)) member = v->variant;
    } else if (auto f = t.find_struct_field(name)) {
      member = f->field;
    }
    if (!member) return nullptr;
    auto m = types->get_type_def_unchecked(member->type);
    return m && m->kind == schema::TypeDef::Kind::Struct && !m->fields.empty() ? m : nullptr;
  };
  auto field = [](const ast::Name& n) { return schema::normalize_ident(n.value); };
  return translate::walk_expr_mut(expr, [&](ast::Expr& e) -> VResult<translate::WalkControl> {
    std::optional<std::size_t> reg;
    // Dotted names over a STRUCT or UNION column read its fields.
    if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      const bool table_name =
          schema::eq_ignore_ascii_case(q->table.value, identifier) ||
          (excluded && schema::eq_ignore_ascii_case(q->table.value, "excluded"));
      if (!table_name) {
        if (auto t = custom_type_of(q->table.value)) {
          ast::Expr base = ast::Expr::Register{*reg_of(row, q->table.value)};
          e = translate::make_field_access_expr(std::move(base), field(q->column), *t);
          return translate::WalkControl::SkipChildren;
        }
      }
    } else if (auto* d = e.get_if<ast::Expr::DoublyQualified>(); d && types) {
      const std::string written = d->schema.value + "." + d->table.value + "." + d->column.value;
      // table.column.field
      if (schema::eq_ignore_ascii_case(d->schema.value, identifier) &&
          column_of(table, d->table.value)) {
        auto t = custom_type_of(d->table.value);
        if (!t) {
          return ombry::err(VarloError::parse(
              "column '" + field(d->table) +
              "' is not a STRUCT or UNION type; cannot access field '" + field(d->column) + "'"));
        }
        ast::Expr base = ast::Expr::Register{*reg_of(row, d->table.value)};
        e = translate::make_field_access_expr(std::move(base), field(d->column), *t);
        return translate::WalkControl::SkipChildren;
      }
      // column.field.subfield
      if (auto t = custom_type_of(d->schema.value)) {
        auto inner = struct_member(*t, field(d->table));
        if (!inner || !inner->find_struct_field(field(d->column))) {
          return ombry::err(VarloError::parse("no such column or database: " + written));
        }
        ast::Expr base = ast::Expr::Register{*reg_of(row, d->schema.value)};
        ast::Expr middle =
            ast::Expr::FieldAccess{std::move(base), ast::Name::bare(field(d->table)), std::nullopt};
        e = ast::Expr::FieldAccess{std::move(middle), ast::Name::bare(field(d->column)),
                                   std::nullopt};
        return translate::WalkControl::SkipChildren;
      }
    }
    if (auto* id = e.get_if<ast::Expr::Id>()) {
      reg = reg_of(row, id->name.value);
      if (!reg) {
        if (id->name.quote == '"') {
          // A double-quoted name that is no column is a string.
          std::string quoted = "'";
          for (char ch : id->name.value)
            quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
          e = ast::Expr(ast::Expr::Literal{ast::Literal::string(quoted + "'")});
          return translate::WalkControl::SkipChildren;
        }
        return ombry::err(VarloError::parse("no such column: " + id->name.value));
      }
    } else if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      if (excluded && schema::eq_ignore_ascii_case(q->table.value, "excluded")) {
        reg = reg_of(*excluded, q->column.value);
      } else if (schema::eq_ignore_ascii_case(q->table.value, identifier)) {
        reg = reg_of(row, q->column.value);
      } else {
        return ombry::err(
            VarloError::parse("no such column: " + q->table.value + "." + q->column.value));
      }
      if (!reg) {
        return ombry::err(
            VarloError::parse("no such column: " + q->table.value + "." + q->column.value));
      }
    } else if (auto* d = e.get_if<ast::Expr::DoublyQualified>()) {
      // db.table.column: the database part plays no part, so
      // excluded.s.field names no column of the proposed row.
      const auto& q = d->table.value;
      const auto& c = d->column.value;
      if (excluded && schema::eq_ignore_ascii_case(q, "excluded")) {
        reg = reg_of(*excluded, c);
      } else if (schema::eq_ignore_ascii_case(q, identifier)) {
        reg = reg_of(row, c);
      }
      if (!reg) return ombry::err(VarloError::parse("no such column: " + q + "." + c));
    } else {
      return translate::WalkControl::Continue;
    }
    e = ast::Expr(ast::Expr::Register{*reg});
    return translate::WalkControl::SkipChildren;
  });
}

RowRegisterScope::RowRegisterScope(translate::emitter::Resolver& resolver,
                                   const schema::BTreeTable& table, const RowRegisters& row,
                                   std::optional<vdbe::Affinity> every_column)
    : resolver_(resolver),
      table_(table),
      every_column_(every_column),
      self_(resolver, {&table, row.base, row.rowid_reg}),
      saved_affinities_(resolver.register_affinities()),
      saved_collations_(resolver.register_collations()) {
  add(row);
}

RowRegisterScope::~RowRegisterScope() {
  resolver_.register_affinities() = std::move(saved_affinities_);
  resolver_.register_collations() = std::move(saved_collations_);
}

void RowRegisterScope::add(const RowRegisters& row) {
  auto& affinities = resolver_.register_affinities();
  auto& collations = resolver_.register_collations();
  for (std::size_t i = 0; i < table_.columns.size(); ++i) {
    const schema::Column& c = table_.columns[i];
    const std::size_t reg = c.is_rowid_alias() ? row.rowid_reg : row.base + i;
    affinities.insert_or_assign(reg,
                                every_column_.value_or(c.affinity_with_strict(table_.is_strict)));
    if (auto coll = c.collation()) collations.insert_or_assign(reg, *coll);
  }
  affinities.insert_or_assign(row.rowid_reg, vdbe::Affinity(vdbe::Affinity::Kind::Integer));
}

VResult<RowRegisters> emit_user_facing_row(vdbe::ProgramBuilder& program,
                                           translate::emitter::Resolver& resolver,
                                           const schema::BTreeTable& table, const RowRegisters& row,
                                           bool arrays) {
  const std::size_t ncol = table.columns.size();
  const bool stored_forms =
      table.is_strict &&
      std::any_of(table.columns.begin(), table.columns.end(), [&](const schema::Column& c) {
        if (c.array_dimensions() != 0) return arrays;
        return !c.ty_str.empty() && resolver.schema().get_type_def_unchecked(c.ty_str);
      });
  if (!stored_forms || ncol == 0) return row;
  RowRegisters shown{program.alloc_registers(ncol), row.rowid_reg};
  program.emit_insn(insn::Copy{row.base, shown.base, ncol - 1});
  if (arrays) {
    TRY(translate::emit_custom_type_decode_columns(program, resolver, table.columns, shown.base));
    return shown;
  }
  for (std::size_t i = 0; i < ncol; ++i) {
    TRY(translate::emit_user_facing_column_value(program, shown.base + i, shown.base + i,
                                                 table.columns[i], true, resolver));
  }
  return shown;
}

VResult<Returning> Returning::make(const std::vector<ast::ResultColumn>& columns,
                                   const schema::BTreeTable& table, std::string identifier) {
  Returning r;
  r.table_ = std::make_shared<const schema::BTreeTable>(table);
  r.identifier_ = std::move(identifier);
  for (const auto& rc : columns) {
    const bool star = rc.is<ast::ResultColumn::Star>();
    const auto* ts = rc.get_if<ast::ResultColumn::TableStar>();
    if (ts) return ombry::err(VarloError::parse("RETURNING may not use \"TABLE.*\" wildcards"));
    if (star) {
      for (const auto& c : table.columns) {
        if (c.hidden() || !c.name) continue;
        r.exprs_.push_back(ast::Expr(ast::Expr::Id{ast::Name::bare(*c.name)}));
        r.names_.push_back(*c.name);
      }
      continue;
    }
    const auto& e = *rc.get_if<ast::ResultColumn::Expr>();
    if (const std::size_t n = translate::expr_vector_size(*e.expr); n != 1) {
      return ombry::err(
          VarloError::parse("sub-select returns " + std::to_string(n) + " columns - expected 1"));
    }
    r.exprs_.push_back(*e.expr);
    // A column of the table is named as the table declares it, a rowid as
    // its alias column (or "rowid"), whatever the spelling or qualifier.
    const ast::Name* named = nullptr;
    if (const auto* id = e.expr->get_if<ast::Expr::Id>()) named = &id->name;
    if (const auto* q = e.expr->get_if<ast::Expr::Qualified>();
        q && schema::eq_ignore_ascii_case(q->table.value, r.identifier_)) {
      named = &q->column;
    }
    std::optional<std::string> column_name;
    if (named) {
      if (auto c = table.get_column(named->value)) {
        column_name = c->second->name;
      } else if (is_rowid_name(named->value) && table.has_rowid) {
        const auto alias = table.rowid_alias_column();
        column_name = alias ? table.columns[*alias].name : std::optional<std::string>("rowid");
      }
    }
    // The parser names an expression without AS by its text; a column
    // reference takes the table's name for it instead.
    const bool written_as = e.as && e.as->kind != ast::As::Kind::ImplicitColumnName;
    if (written_as || (e.as && !column_name)) {
      r.names_.push_back(e.as->name.value);
    } else if (column_name) {
      r.names_.push_back(*column_name);
    } else if (const auto* id = e.expr->get_if<ast::Expr::Id>()) {
      r.names_.push_back(id->name.value);
    } else {
      r.names_.push_back(qorda_parser::ast::fmt::to_sql(*e.expr));
    }
  }
  return r;
}

void Returning::open(vdbe::ProgramBuilder& program) {
  if (!active()) return;
  open_buffer(program, exprs_.size(), sorter_, rows_cursor_, content_reg_, seq_reg_);
}

VResult<void> Returning::emit_row(vdbe::ProgramBuilder& program,
                                  translate::emitter::Resolver& resolver, const RowRegisters& row) {
  if (!active()) return {};
  const std::size_t first = program.alloc_registers(exprs_.size());
  // A STRICT table's row holds stored forms: the returned values are the
  // user-facing ones.
  const RowRegisters shown = TRY(emit_user_facing_row(program, resolver, *table_, row, false));
  // The returned row's columns compare as numbers, whatever their declared
  // type: what the stock library answers.
  const RowRegisterScope scope(resolver, *table_, shown,
                               vdbe::Affinity(vdbe::Affinity::Kind::Numeric));
  for (std::size_t k = 0; k < exprs_.size(); ++k) {
    ast::Expr bound = exprs_[k];
    TRY(bind_to_registers(bound, *table_, identifier_, shown, std::nullopt, &resolver.schema()));
    TRY(translate::translate_expr_no_constant_opt(program, nullptr, bound, first + k, resolver,
                                                  translate::NoConstantOptReason::RegisterReuse));
  }
  return buffer_row(program, sorter_, seq_reg_, first, exprs_.size());
}

VResult<void> Returning::emit_results(vdbe::ProgramBuilder& program) {
  if (!active()) return {};
  const std::size_t n = exprs_.size();
  const std::size_t out = program.alloc_registers(n);
  TRY(walk(program, sorter_, rows_cursor_, content_reg_, n, [&](BranchOffset) -> VResult<void> {
    for (std::size_t k = 0; k < n; ++k) {
      program.emit_insn(insn::Column{rows_cursor_, k + 1, out + k, std::nullopt});
    }
    program.emit_insn(insn::ResultRow{out, n});
    return {};
  }));
  program.result_columns.clear();
  for (const auto& name : names_) program.result_columns.push_back({name, std::nullopt});
  return {};
}

}  // namespace qorda_core::dml
