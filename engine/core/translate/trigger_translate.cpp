#include "engine/core/translate/trigger_translate.h"

#include <type_traits>

#include "engine/core/schema/ident.h"
#include "engine/core/translate/dml_target.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/subquery.h"
#include "engine/parser/ast/debug.h"

namespace qorda_core::dml {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using vdbe::BranchOffset;

namespace {

// One parameter of a body: a NEW or OLD column, or (no column) its rowid.
struct TriggerParam {
  bool is_new = false;
  std::optional<std::size_t> column;
  bool operator==(const TriggerParam&) const = default;
};

// The triggers whose bodies are being compiled on this thread, innermost
// last: a firing site met inside its own trigger's body refers to the
// program under construction (recursive_triggers) or is left out.
struct TriggerCompiling {
  const schema::Trigger* trigger = nullptr;
  std::shared_ptr<vdbe::Subprogram::PendingCell> cell;
  std::vector<TriggerParam> params;
};
thread_local std::vector<TriggerCompiling> t_triggers_compiling;

bool trigger_event_matches(const schema::Trigger& t, TriggerPlan::EventKind event,
                           const std::vector<bool>* assigned,
                           const std::vector<schema::Column>& columns) {
  using K = TriggerPlan::EventKind;
  if (t.event.kind != K::UpdateOf) return t.event.kind == event;
  if (event != K::Update || !assigned) return false;
  for (const auto& name : t.event.columns) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name && schema::eq_ignore_ascii_case(*columns[i].name, name.value)) {
        if (i < assigned->size() && (*assigned)[i]) return true;
        break;
      }
    }
  }
  return false;
}

// Calls `f` on every expression anywhere below `v`, subqueries included;
// `f` answers whether to go below the node it was given (it may replace it).
template <class T, class F>
VResult<void> each_expr_deep(const T& v, F& f) {
  if constexpr (std::is_same_v<T, ast::Expr>) {
    // The tree is the caller's clone to change; the part visitor hands out
    // const references only.
    auto& e = const_cast<ast::Expr&>(v);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    if (!TRY(f(e))) return {};
    VResult<void> r{};
    ast::detail::for_each_part(e.node, [&](const auto& part) {
      if (r.ok()) r = each_expr_deep(part, f);
    });
    return r;
  } else {
    VResult<void> r{};
    ast::detail::for_each_part(v, [&](const auto& part) {
      if (r.ok()) r = each_expr_deep(part, f);
    });
    return r;
  }
}

// NEW.x and OLD.x (main.new.x too) become the body's parameters.
class BodyRewriter {
 public:
  BodyRewriter(const std::vector<schema::Column>& columns, std::optional<std::size_t> alias,
               bool has_new, bool has_old, std::vector<TriggerParam>& params)
      : columns_(columns), alias_(alias), has_new_(has_new), has_old_(has_old), params_(params) {}

  VResult<bool> operator()(ast::Expr& e) {
    const ast::Name* table = nullptr;
    const ast::Name* column = nullptr;
    if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      table = &q->table;
      column = &q->column;
    } else if (auto* d = e.get_if<ast::Expr::DoublyQualified>()) {
      table = &d->table;
      column = &d->column;
    }
    if (!table) return true;
    const std::string qual = schema::normalize_ident(table->value);
    if (qual != "new" && qual != "old") return true;
    const bool is_new = qual == "new";
    const std::string col = schema::normalize_ident(column->value);
    // Named as written, as the stock library reports it.
    const std::string written = table->value + "." + column->value;
    if ((is_new && !has_new_) || (!is_new && !has_old_)) {
      return ombry::err(VarloError::parse("no such column: " + written));
    }
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].name && schema::eq_ignore_ascii_case(*columns_[i].name, col)) {
        found = i;
        break;
      }
    }
    TriggerParam p{is_new, found};
    std::optional<std::string> type;
    if (found && alias_ && *found == *alias_) p.column.reset();
    if (!found && !is_rowid_name(col)) {
      return ombry::err(VarloError::parse("no such column: " + written));
    }
    if (!p.column) {
      type = "INTEGER";
    } else if (!columns_[*p.column].ty_str.empty()) {
      type = columns_[*p.column].ty_str;
    }
    std::size_t index = 0;
    while (index < params_.size() && !(params_[index] == p)) ++index;
    if (index == params_.size()) params_.push_back(p);
    e = ast::Expr(ast::Expr::Variable{
        ast::Variable{static_cast<std::uint32_t>(index + 1), std::nullopt, std::move(type)}});
    return false;
  }

 private:
  const std::vector<schema::Column>& columns_;
  std::optional<std::size_t> alias_;
  bool has_new_;
  bool has_old_;
  std::vector<TriggerParam>& params_;
};

// A body command as the statement it stands for; `db_name` qualifies the
// table it changes.
ast::Stmt trigger_command_statement(ast::TriggerCmd cmd, const std::optional<std::string>& db_name,
                                    std::optional<ast::ResolveType> conflict) {
  auto target = [&](ast::Name name) {
    ast::QualifiedName q = ast::QualifiedName::single(std::move(name));
    if (db_name) q.db_name = ast::Name::bare(*db_name);
    return q;
  };
  if (auto* u = cmd.get_if<ast::TriggerCmd::Update>()) {
    ast::Update out;
    out.or_conflict = conflict ? conflict : u->or_conflict;
    out.tbl_name = target(std::move(u->tbl_name));
    out.sets = std::move(u->sets);
    out.from = std::move(u->from);
    out.where_clause = std::move(u->where_clause);
    return ast::Stmt(std::move(out));
  }
  if (auto* i = cmd.get_if<ast::TriggerCmd::Insert>()) {
    ast::Stmt::Insert out;
    out.or_conflict = conflict ? conflict : i->or_conflict;
    out.tbl_name = target(std::move(i->tbl_name));
    out.columns = std::move(i->col_names);
    out.body = ast::InsertBody(ast::InsertBody::Select{std::move(i->select), std::move(i->upsert)});
    out.returning = std::move(i->returning);
    return ast::Stmt(std::move(out));
  }
  if (auto* d = cmd.get_if<ast::TriggerCmd::Delete>()) {
    ast::Stmt::Delete out;
    out.tbl_name = target(std::move(d->tbl_name));
    out.where_clause = std::move(d->where_clause);
    return ast::Stmt(std::move(out));
  }
  auto* s = cmd.get_if<ast::TriggerCmd::Select>();
  return ast::Stmt(std::move(s->select));
}

}  // namespace

VResult<TriggerPlan> TriggerPlan::make(const translate::emitter::Resolver& resolver, std::size_t db,
                                       const std::string& table_name,
                                       const std::vector<schema::Column>& columns,
                                       std::optional<std::size_t> rowid_alias, EventKind event,
                                       const std::vector<bool>* assigned,
                                       const translate::TranslateOptions& options,
                                       bool maintenance_only) {
  TriggerPlan plan;
  plan.columns_ = &columns;
  plan.rowid_alias_ = rowid_alias;
  plan.db_ = db;
  plan.options_ = options;
  plan.schema_ = resolver.schema_ref();
  // The temporary database's triggers on the table fire first, as the
  // stock library orders them; then the table's own database's.
  if (db != translate::emitter::TEMP_DB_ID && !maintenance_only) {
    auto temp = resolver.cached_non_main_schema(translate::emitter::TEMP_DB_ID);
    if (temp.ok() && temp.value()) {
      for (const auto& t : temp.value()->get_triggers_for_table(table_name)) {
        const bool mine = t->target_database_id ? *t->target_database_id == db
                                                : !temp.value()->get_table(t->table_name) &&
                                                      !temp.value()->get_view(t->table_name);
        if (mine && trigger_event_matches(*t, event, assigned, columns)) {
          plan.triggers_.push_back(t);
          plan.from_temp_.push_back(true);
        }
      }
    }
  }
  std::shared_ptr<const schema::Schema> own = resolver.schema_ref();
  if (db != translate::emitter::MAIN_DB_ID) own = TRY(resolver.cached_non_main_schema(db));
  if (!maintenance_only) {
    for (const auto& t : own->get_triggers_for_table(table_name)) {
      if (t->target_database_id && *t->target_database_id != db) continue;
      if (trigger_event_matches(*t, event, assigned, columns)) {
        plan.triggers_.push_back(t);
        plan.from_temp_.push_back(db == translate::emitter::TEMP_DB_ID);
      }
    }
  }
  if (db == translate::emitter::MAIN_DB_ID) {
    for (const auto& t : own->view_maintenance_triggers(table_name)) {
      if (trigger_event_matches(*t, event, assigned, columns)) {
        plan.triggers_.push_back(t);
        plan.from_temp_.push_back(false);
      }
    }
  }
  return plan;
}

bool TriggerPlan::has(Time time) const {
  for (const auto& t : triggers_) {
    if (t->time == time) return true;
  }
  return false;
}

VResult<void> TriggerPlan::fire(vdbe::ProgramBuilder& program,
                                translate::emitter::Resolver& resolver, Time time,
                                const RowRegisters* new_row, const RowRegisters* old_row,
                                BranchOffset ignore,
                                std::optional<ast::ResolveType> conflict) const {
  const auto& columns = *columns_;
  // The registers behind a body's parameters.
  auto param_registers = [&](const std::vector<TriggerParam>& params) {
    vdbe::RegisterList regs;
    for (const TriggerParam& p : params) {
      const RowRegisters& row = p.is_new ? *new_row : *old_row;
      regs.push_back(p.column ? row.base + *p.column : row.rowid_reg);
    }
    return regs;
  };
  for (std::size_t k = 0; k < triggers_.size(); ++k) {
    const auto& trigger = triggers_[k];
    if (trigger->time != time) continue;
    bool nested = false;
    for (const TriggerCompiling& c : t_triggers_compiling) {
      if (c.trigger != trigger.get()) continue;
      nested = true;
      if (options_.recursive_triggers) {
        program.emit_insn(
            insn::Program{param_registers(c.params), vdbe::Subprogram::pending(c.cell), ignore});
      }
      break;
    }
    if (nested) continue;

    // NEW and OLD become parameters before anything is compiled, so a
    // recursive firing site knows what to pass.
    std::vector<TriggerParam> params;
    BodyRewriter rewrite(columns, rowid_alias_, new_row != nullptr, old_row != nullptr, params);
    std::vector<ast::TriggerCmd> commands = trigger->commands;
    std::optional<ast::Box<ast::Expr>> when = trigger->when_clause;
    if (when) TRY(each_expr_deep(*when, rewrite));
    for (auto& cmd : commands) TRY(each_expr_deep(cmd, rewrite));

    auto cell = std::make_shared<vdbe::Subprogram::PendingCell>();
    t_triggers_compiling.push_back(TriggerCompiling{trigger.get(), cell, params});
    struct Pop {
      Pop(const Pop&) = delete;
      Pop& operator=(const Pop&) = delete;
      Pop() = default;
      ~Pop() { t_triggers_compiling.pop_back(); }
    } pop;

    vdbe::ProgramBuilder sub(vdbe::QueryMode::Normal, vdbe::BuilderCapacityHints{1, 32, 2}, trigger,
                             true);
    // A view's own rows are no change of the user's to capture.
    if (!trigger->view_maintenance) sub.capture_data_changes = options_.capture_data_changes;
    sub.prologue();
    translate::emitter::Resolver inner(schema_, options_.custom_types,
                                       options_.reject_double_quoted_strings,
                                       options_.has_temp_database);
    inner.set_connection(resolver.connection());
    translate::TranslateOptions opts = options_;
    opts.view_maintenance = trigger->view_maintenance;
    if (trigger->view_maintenance) {
      opts.capture_data_changes.reset();
      // The engine's own statements write the view's state table.
      opts.origin = translate::StatementOrigin::Internal;
    }
    // A trigger of main or of an attached database changes the tables of
    // its own database; a temporary one finds them as any statement does.
    const std::size_t trigger_db = from_temp_[k] ? translate::emitter::TEMP_DB_ID : db_;
    std::optional<std::string> db_name;
    if (trigger_db != translate::emitter::TEMP_DB_ID) {
      db_name = resolver.get_database_name_by_index(trigger_db);
    }
    const BranchOffset end = sub.allocate_label();
    if (when) {
      std::vector<ast::ExprList> rows(1);
      rows[0].push_back(std::move(*when));
      TRY(translate::prepare_insert_value_rows(rows, sub, inner));
      const std::size_t r = sub.alloc_register();
      TRY(translate::translate_expr(sub, nullptr, *rows[0][0], r, inner));
      sub.emit_insn(insn::IfNot{r, end, true});
    }
    for (auto& cmd : commands) {
      const bool is_select = cmd.is<ast::TriggerCmd::Select>();
      ast::Stmt stmt = trigger_command_statement(std::move(cmd), db_name, conflict);
      // Each command takes its own OR clause.
      sub.resolve_type = ast::ResolveType::Abort;
      sub.flags.explicit_conflict = false;
      TRY(translate::translate_inner(std::move(stmt), inner, sub, opts, "trigger subprogram"));
      if (!is_select) sub.emit_insn(insn::ResetCount{});
    }
    TRY(sub.preassign_label_to_next_insn(end));
    TRY(sub.epilogue(schema_->schema_version));
    auto built =
        TRY(vdbe::ProgramBuilder::build_prepared_program(std::move(sub), {}, true, trigger->sql));
    auto shared = std::make_shared<const vdbe::PreparedProgram>(std::move(built));
    cell->set(shared);
    program.emit_insn(
        insn::Program{param_registers(params), vdbe::Subprogram::prepared(shared), ignore});
  }
  return {};
}

}  // namespace qorda_core::dml

namespace qorda_core::dml {

namespace {

struct ViewTarget {
  std::size_t db = 0;
  std::shared_ptr<const schema::Schema> schema;
  std::shared_ptr<const schema::View> view;
};

VResult<std::optional<ViewTarget>> view_target(const translate::emitter::Resolver& resolver,
                                               const ast::QualifiedName& name) {
  const auto where = TRY(target_database(resolver, name));
  if (where.schema->get_table(name.name.value)) return std::optional<ViewTarget>{};
  auto view = where.schema->get_view(name.name.value);
  if (!view) return std::optional<ViewTarget>{};
  return std::optional<ViewTarget>{ViewTarget{where.db, where.schema, std::move(view)}};
}

std::optional<std::size_t> view_column(const schema::View& v, std::string_view name) {
  for (std::size_t i = 0; i < v.columns.size(); ++i) {
    if (v.columns[i].name && schema::eq_ignore_ascii_case(*v.columns[i].name, name)) return i;
  }
  return std::nullopt;
}

// SELECT v.*, extra... FROM v WHERE ... : the view's rows a statement names.
ast::Select view_rows_select(const ast::QualifiedName& name, std::vector<ast::Expr> extra,
                             std::optional<ast::FromClause>* from,
                             std::optional<ast::Box<ast::Expr>> where,
                             std::optional<ast::With> with, std::optional<ast::Limit> limit) {
  ast::OneSelect::Select core;
  core.columns.push_back(
      ast::ResultColumn(ast::ResultColumn::TableStar{ast::Name::bare(name.identifier())}));
  for (auto& e : extra) {
    core.columns.push_back(ast::ResultColumn(ast::ResultColumn::Expr{std::move(e), std::nullopt}));
  }
  core.from = target_from(name, std::nullopt);
  if (from) (void)append_update_from(*core.from, *from, name.identifier());
  core.where_clause = std::move(where);
  ast::Select select;
  select.with = std::move(with);
  select.body.select = ast::OneSelect(std::move(core));
  select.limit = std::move(limit);
  return select;
}

}  // namespace

VResult<bool> translate_view_insert(ast::Stmt::Insert& stmt, translate::emitter::Resolver& resolver,
                                    vdbe::ProgramBuilder& program,
                                    const translate::TranslateOptions& options) {
  auto target = TRY(view_target(resolver, stmt.tbl_name));
  if (!target) return false;
  const schema::View& view = *target->view;
  const std::size_t ncol = view.columns.size();
  std::vector<std::size_t> targets;
  if (stmt.columns.empty()) {
    for (std::size_t i = 0; i < ncol; ++i) targets.push_back(i);
  } else {
    for (const auto& c : stmt.columns) {
      auto i = view_column(view, c.value);
      if (!i) {
        return ombry::err(VarloError::parse("table " + stmt.tbl_name.name.value +
                                            " has no column named " + c.value));
      }
      targets.push_back(*i);
    }
  }
  const auto triggers =
      TRY(TriggerPlan::make(resolver, target->db, view.name, view.columns, std::nullopt,
                            ast::TriggerEvent::Kind::Insert, nullptr, options));
  program.begin_write_on_database(target->db, target->schema->schema_version);
  const RowRegisters row{program.alloc_registers(ncol), program.alloc_register()};
  auto fire = [&](BranchOffset next) -> VResult<void> {
    return triggers.fire(program, resolver, ast::TriggerTime::InsteadOf, &row, nullptr, next,
                         stmt.or_conflict);
  };
  if (stmt.body.is<ast::InsertBody::DefaultValues>()) {
    for (std::size_t i = 0; i <= ncol; ++i)
      program.emit_insn(insn::Null{row.base + i, std::nullopt});
    const BranchOffset done = program.allocate_label();
    TRY(fire(done));
    TRY(program.preassign_label_to_next_insn(done));
    return true;
  }
  auto& body = std::get<ast::InsertBody::Select>(stmt.body.node);
  ast::Select select = std::move(body.select);
  if (stmt.with) select.with = std::move(stmt.with);
  auto rows = TRY(emit_buffered_select(std::move(select), resolver, program, options));
  if (rows.width != targets.size()) {
    return ombry::err(VarloError::parse("table " + stmt.tbl_name.name.value + " has " +
                                        std::to_string(targets.size()) + " columns but " +
                                        std::to_string(rows.width) + " values were supplied"));
  }
  TRY(emit_buffered_walk(rows, program, [&](BranchOffset next) -> VResult<void> {
    for (std::size_t i = 0; i <= ncol; ++i)
      program.emit_insn(insn::Null{row.base + i, std::nullopt});
    for (std::size_t k = 0; k < targets.size(); ++k) {
      read_buffered_column(rows, program, k, row.base + targets[k]);
    }
    return fire(next);
  }));
  return true;
}

VResult<bool> translate_view_update(ast::Update& stmt, translate::emitter::Resolver& resolver,
                                    vdbe::ProgramBuilder& program,
                                    const translate::TranslateOptions& options) {
  auto target = TRY(view_target(resolver, stmt.tbl_name));
  if (!target) return false;
  const schema::View& view = *target->view;
  const std::size_t ncol = view.columns.size();
  std::vector<std::optional<std::size_t>> value_of(ncol);
  std::vector<ast::Expr> values;
  for (auto& set : stmt.sets) {
    if (set.col_names.size() != 1) {
      return ombry::err(VarloError::parse("not supported yet: row values in SET of a view"));
    }
    auto i = view_column(view, set.col_names[0].value);
    if (!i) return ombry::err(VarloError::parse("no such column: " + set.col_names[0].value));
    value_of[*i] = values.size();
    values.push_back(std::move(*set.expr));
  }
  std::vector<bool> assigned(ncol, false);
  for (std::size_t i = 0; i < ncol; ++i) assigned[i] = value_of[i].has_value();
  const auto triggers =
      TRY(TriggerPlan::make(resolver, target->db, view.name, view.columns, std::nullopt,
                            ast::TriggerEvent::Kind::Update, &assigned, options));
  program.begin_write_on_database(target->db, target->schema->schema_version);
  auto rows = TRY(emit_buffered_select(
      view_rows_select(stmt.tbl_name, std::move(values), &stmt.from, std::move(stmt.where_clause),
                       std::move(stmt.with), std::move(stmt.limit)),
      resolver, program, options));
  const RowRegisters old_row{program.alloc_registers(ncol), program.alloc_register()};
  const RowRegisters new_row{program.alloc_registers(ncol), program.alloc_register()};
  TRY(emit_buffered_walk(rows, program, [&](BranchOffset next) -> VResult<void> {
    for (std::size_t i = 0; i < ncol; ++i) {
      read_buffered_column(rows, program, i, old_row.base + i);
      if (value_of[i]) {
        read_buffered_column(rows, program, ncol + *value_of[i], new_row.base + i);
      } else {
        program.emit_insn(insn::Copy{old_row.base + i, new_row.base + i, 0});
      }
    }
    program.emit_insn(insn::Null{old_row.rowid_reg, std::nullopt});
    program.emit_insn(insn::Null{new_row.rowid_reg, std::nullopt});
    return triggers.fire(program, resolver, ast::TriggerTime::InsteadOf, &new_row, &old_row, next,
                         stmt.or_conflict);
  }));
  return true;
}

VResult<bool> translate_view_delete(ast::Stmt::Delete& stmt, translate::emitter::Resolver& resolver,
                                    vdbe::ProgramBuilder& program,
                                    const translate::TranslateOptions& options) {
  auto target = TRY(view_target(resolver, stmt.tbl_name));
  if (!target) return false;
  const schema::View& view = *target->view;
  const std::size_t ncol = view.columns.size();
  const auto triggers =
      TRY(TriggerPlan::make(resolver, target->db, view.name, view.columns, std::nullopt,
                            ast::TriggerEvent::Kind::Delete, nullptr, options));
  program.begin_write_on_database(target->db, target->schema->schema_version);
  auto rows = TRY(emit_buffered_select(
      view_rows_select(stmt.tbl_name, {}, nullptr, std::move(stmt.where_clause),
                       std::move(stmt.with), std::move(stmt.limit)),
      resolver, program, options));
  const RowRegisters old_row{program.alloc_registers(ncol), program.alloc_register()};
  TRY(emit_buffered_walk(rows, program, [&](BranchOffset next) -> VResult<void> {
    for (std::size_t i = 0; i < ncol; ++i) read_buffered_column(rows, program, i, old_row.base + i);
    program.emit_insn(insn::Null{old_row.rowid_reg, std::nullopt});
    return triggers.fire(program, resolver, ast::TriggerTime::InsteadOf, nullptr, &old_row, next,
                         std::nullopt);
  }));
  return true;
}

}  // namespace qorda_core::dml
