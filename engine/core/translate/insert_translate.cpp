#include "engine/core/translate/insert_translate.h"

#include <algorithm>
#include <functional>
#include <set>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/dml_rows_translate.h"
#include "engine/core/translate/dml_target.h"
#include "engine/core/translate/expr/bind.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/row_write_translate.h"
#include "engine/core/translate/select.h"
#include "engine/core/translate/update_translate.h"
#include "engine/core/translate/vtab_dml_translate.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using vdbe::BranchOffset;

namespace {

constexpr std::size_t kRowidTarget = static_cast<std::size_t>(-1);

// One ON CONFLICT clause resolved against the table.
struct UpsertClause {
  enum class Target : std::uint8_t { CatchAll, PrimaryKey, Index };
  Target target = Target::CatchAll;
  std::size_t index = 0;  // Index: position in the table's index list
  bool do_nothing = true;
  dml::Assignments assignments;
  std::optional<ast::Expr> where;
};

// The column name a conflict-target term reads, with its COLLATE if any.
std::optional<std::pair<std::string, std::optional<std::string>>> target_term(
    const ast::Expr& term) {
  const ast::Expr* e = &term;
  std::optional<std::string> collation;
  while (true) {
    if (const auto* p = e->get_if<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) {
      e = p->exprs[0].get();
    } else if (const auto* c = e->get_if<ast::Expr::Collate>()) {
      if (!collation) collation = schema::normalize_ident(c->collation.value);
      e = c->expr.get();
    } else {
      break;
    }
  }
  if (const auto* id = e->get_if<ast::Expr::Id>()) return {{id->name.value, collation}};
  if (const auto* q = e->get_if<ast::Expr::Qualified>()) return {{q->column.value, collation}};
  if (const auto* d = e->get_if<ast::Expr::DoublyQualified>()) {
    return {{d->column.value, collation}};
  }
  return std::nullopt;
}

// A partial index's WHERE and a conflict target's WHERE compare once the
// table's own qualifier is gone from both.
ast::Expr unqualified_where(const ast::Expr& where, const schema::BTreeTable& table) {
  ast::Expr copy = where;
  (void)translate::walk_expr_mut(copy, [&](ast::Expr& e) -> VResult<translate::WalkControl> {
    if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      if (schema::eq_ignore_ascii_case(q->table.value, table.name)) {
        e = ast::Expr(ast::Expr::Id{q->column});
        return translate::WalkControl::SkipChildren;
      }
    } else if (auto* d = e.get_if<ast::Expr::DoublyQualified>()) {
      if (schema::eq_ignore_ascii_case(d->table.value, table.name)) {
        e = ast::Expr(ast::Expr::Id{d->column});
        return translate::WalkControl::SkipChildren;
      }
    }
    return translate::WalkControl::Continue;
  });
  return copy;
}

// The expression a conflict-target term stands for, without its COLLATE
// and parentheses.
const ast::Expr& target_inner(const ast::Expr& term) {
  const ast::Expr* e = &term;
  while (true) {
    if (const auto* p = e->get_if<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) {
      e = p->exprs[0].get();
    } else if (const auto* c = e->get_if<ast::Expr::Collate>()) {
      e = c->expr.get();
    } else {
      return *e;
    }
  }
}

std::string collation_name(const std::optional<types::CollationSeq>& c) {
  if (!c) return "binary";
  return schema::normalize_ident(c->name());
}

VResult<std::vector<UpsertClause>> resolve_upserts(
    const ast::Upsert* chain, const schema::BTreeTable& table,
    const std::vector<std::shared_ptr<const schema::Index>>& indexes) {
  std::vector<UpsertClause> out;
  for (const ast::Upsert* u = chain; u != nullptr; u = u->next ? u->next->get() : nullptr) {
    UpsertClause c;
    if (u->index) {
      const auto& terms = u->index->targets;
      bool matched = false;
      if (terms.size() == 1) {
        if (auto alias = table.rowid_alias_column()) {
          auto t = target_term(*terms[0].expr);
          if (t && table.columns[*alias].name &&
              schema::eq_ignore_ascii_case(t->first, *table.columns[*alias].name)) {
            c.target = UpsertClause::Target::PrimaryKey;
            matched = true;
          }
        }
      }
      for (std::size_t x = 0; !matched && x < indexes.size(); ++x) {
        const auto& idx = *indexes[x];
        if (!idx.unique || idx.columns.size() != terms.size()) continue;
        if (idx.where_clause) {
          // A partial index is the target only of the same WHERE.
          if (!u->index->where_clause) continue;
          if (!translate::exprs_are_equivalent(unqualified_where(**idx.where_clause, table),
                                               unqualified_where(**u->index->where_clause, table)))
            continue;
        }
        std::vector<bool> taken(idx.columns.size(), false);
        bool all = true;
        for (const auto& term : terms) {
          auto t = target_term(*term.expr);
          bool fits = false;
          for (std::size_t j = 0; j < idx.columns.size(); ++j) {
            const auto& ic = idx.columns[j];
            if (taken[j]) continue;
            if (ic.expr) {
              // An expression column takes the same expression.
              if (!translate::exprs_are_equivalent(target_inner(*term.expr), **ic.expr)) continue;
            } else if (!t || !schema::eq_ignore_ascii_case(ic.name, t->first)) {
              continue;
            }
            if (!ic.expr && t->second) {
              auto col = table.get_column(ic.name);
              const auto coll =
                  ic.collation ? ic.collation : (col ? col->second->collation() : std::nullopt);
              if (collation_name(coll) != *t->second) continue;
            }
            taken[j] = fits = true;
            break;
          }
          if (!fits) {
            all = false;
            break;
          }
        }
        if (all) {
          c.target = UpsertClause::Target::Index;
          c.index = x;
          matched = true;
        }
      }
      if (!matched) {
        return ombry::err(VarloError::parse(
            "ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint"));
      }
    }
    if (const auto* set = u->do_clause.get_if<ast::UpsertDo::Set>()) {
      c.do_nothing = false;
      std::vector<ast::Set> sets = set->sets;
      c.assignments = TRY(dml::resolve_assignments(table, sets));
      if (set->where_clause) c.where = **set->where_clause;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Whether `text` (lower-cased) holds `key` as a whole word.
bool text_names(const std::string& text, const std::string& key) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    auto ident = [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' ||
             static_cast<unsigned char>(ch) >= 0x80;
    };
    const bool before = at > 0 && ident(text[at - 1]);
    const bool after = at + key.size() < text.size() && ident(text[at + key.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// Whether the query's text names the table anywhere (subqueries included),
// or names a view whose query does, at any depth.
bool mentions_table(const ast::Select& select, const std::string& name, const schema::Schema& cat) {
  const std::string key = schema::normalize_ident(name);
  std::vector<std::string> texts{schema::normalize_ident(ast::fmt::to_sql(select))};
  std::set<std::string> seen;
  while (!texts.empty()) {
    const std::string text = std::move(texts.back());
    texts.pop_back();
    if (text_names(text, key)) return true;
    for (const auto& [view_key, view] : cat.views()) {
      if (seen.contains(view_key) || !text_names(text, view_key)) continue;
      seen.insert(view_key);
      texts.push_back(schema::normalize_ident(ast::fmt::to_sql(view->select)));
    }
  }
  return false;
}

}  // namespace

VResult<void> translate_insert(ast::Stmt::Insert& stmt, translate::emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program,
                               const translate::TranslateOptions& options) {
  const auto where = TRY(dml::target_database(resolver, stmt.tbl_name));
  const schema::Schema& cat = *where.schema;
  TRY(dml::check_protected_target(stmt.tbl_name, options.origin));
  if (TRY(dml::translate_view_insert(stmt, resolver, program, options))) return {};
  if (auto vt = TRY(dml::virtual_target(cat, stmt.tbl_name, program))) {
    return dml::translate_virtual_insert(stmt, vt, where, resolver, program, options);
  }
  auto table = TRY(dml::target_table(cat, stmt.tbl_name, options.origin));
  const std::string& name = stmt.tbl_name.name.value;
  const std::string identifier = stmt.tbl_name.identifier();
  const std::size_t ncol = table->columns.size();

  // Which table column each supplied value goes to.
  std::vector<std::size_t> targets;
  if (stmt.columns.empty()) {
    // Generated columns take no value: they are computed.
    for (std::size_t i = 0; i < ncol; ++i)
      if (!table->columns[i].hidden() && !table->columns[i].is_generated()) targets.push_back(i);
  } else {
    for (const auto& c : stmt.columns) {
      if (auto found = table->get_column(c.value)) {
        if (found->second->is_generated()) {
          return ombry::err(
              VarloError::parse("cannot INSERT into generated column \"" + c.value + "\""));
        }
        targets.push_back(found->first);
      } else if (dml::is_rowid_name(c.value) && table->has_rowid) {
        targets.push_back(kRowidTarget);
      } else {
        return ombry::err(VarloError::parse("table " + name + " has no column named " + c.value));
      }
    }
  }
  auto width_error = [&](std::size_t given) {
    return VarloError::parse("table " + name + " has " + std::to_string(targets.size()) +
                             " columns but " + std::to_string(given) + " values were supplied");
  };

  const bool default_values = stmt.body.is<ast::InsertBody::DefaultValues>();
  ast::Select* select = nullptr;
  const ast::Upsert* upsert_chain = nullptr;
  if (!default_values) {
    auto& body = std::get<ast::InsertBody::Select>(stmt.body.node);
    select = &body.select;
    if (body.upsert) upsert_chain = body.upsert->get();
    if (stmt.with) {
      if (select->with) return ombry::err(VarloError::parse("not supported yet: nested WITH"));
      select->with = std::move(stmt.with);
    }
  } else {
    targets.clear();
  }
  const bool inline_values =
      default_values ||
      (select->body.compounds.empty() && !select->with && select->order_by.empty() &&
       !select->limit && select->body.select.is<ast::OneSelect::Values>() &&
       !dml::values_hold_subquery(std::get<ast::OneSelect::Values>(select->body.select.node).rows));
  const std::vector<ast::ExprList>* rows = nullptr;
  if (inline_values && !default_values) {
    rows = &std::get<ast::OneSelect::Values>(select->body.select.node).rows;
    for (const auto& row : *rows) {
      // The values see no table: a column reference names nothing.
      for (const auto& value : row) {
        // Each value fills one column: a row value there has no column to go to.
        const std::size_t width = TRY(translate::checked_expr_vector_size(*value));
        if (width != 1) {
          return ombry::err(
              VarloError::parse("value must return 1 value, got " + std::to_string(width)));
        }
        TRY(translate::walk_expr(
            *value, [&](const ast::Expr& e) -> VResult<translate::WalkControl> {
              if (const auto* q = e.get_if<ast::Expr::Qualified>()) {
                return ombry::err(
                    VarloError::parse("no such column: " + q->table.value + "." + q->column.value));
              }
              if (const auto* d = e.get_if<ast::Expr::DoublyQualified>()) {
                return ombry::err(VarloError::parse("no such column: " + d->schema.value + "." +
                                                    d->table.value + "." + d->column.value));
              }
              // The values are never bound: the checks binding makes on calls.
              if (const auto* f = e.get_if<ast::Expr::FunctionCall>()) {
                TRY(translate::check_custom_type_call(*f, resolver));
              }
              return translate::WalkControl::Continue;
            }));
      }
      if (row.size() != targets.size()) {
        if (stmt.columns.empty()) return ombry::err(width_error(row.size()));
        return ombry::err(VarloError::parse(std::to_string(row.size()) + " values for " +
                                            std::to_string(targets.size()) + " columns"));
      }
    }
  }

  if (!table->has_rowid) {
    // What the key-ordered writer does not do, first match wins.
    if (options.foreign_keys && (!table->foreign_keys.empty() || dml::is_referenced(cat, *table))) {
      return ombry::err(
          VarloError::parse("foreign keys on WITHOUT ROWID tables are not supported"));
    }
    if (stmt.or_conflict == ast::ResolveType::Replace || upsert_chain) {
      return ombry::err(
          VarloError::parse("UPSERT and REPLACE on WITHOUT ROWID tables are not supported"));
    }
    TRY(dml::check_keyed_target(cat, *table, program, resolver, options));
  }
  const auto cdc = TRY(CdcCapture::open(program, resolver, *table));

  program.begin_write_on_database(where.db, cat.schema_version);
  if (stmt.or_conflict) {
    program.resolve_type = *stmt.or_conflict;
    program.flags.explicit_conflict = true;
  }
  auto target = dml::TargetCursors::allocate(program, cat, table, where.db);
  auto upserts = TRY(resolve_upserts(upsert_chain, *table, target.indexes));
  auto returning = TRY(dml::Returning::make(stmt.returning, *table, identifier));
  returning.open(program);
  const std::optional<std::size_t> alias = table->rowid_alias_column();

  // The clause that handles a constraint: the first naming it, else a
  // trailing catch-all.
  auto clause_for = [&](std::optional<std::size_t> index) -> const UpsertClause* {
    for (const auto& c : upserts) {
      if (!index && c.target == UpsertClause::Target::PrimaryKey) return &c;
      if (index && c.target == UpsertClause::Target::Index && c.index == *index) return &c;
    }
    if (!upserts.empty() && upserts.back().target == UpsertClause::Target::CatchAll) {
      return &upserts.back();
    }
    return nullptr;
  };
  dml::ConflictPolicy update_policy;
  update_policy.ignore_checks = options.ignore_check_constraints;
  dml::RowWriter update_writer(program, resolver, target, std::move(update_policy));
  dml::RowRegisters current{};  // the row being inserted, for excluded.*
  dml::ConflictPolicy policy;
  policy.statement = stmt.or_conflict;
  policy.ignore_checks = options.ignore_check_constraints;
  if (!upserts.empty()) {
    policy.upsert_rank = [&](std::optional<std::size_t> index) -> std::optional<std::size_t> {
      for (std::size_t k = 0; k < upserts.size(); ++k) {
        const UpsertClause& c = upserts[k];
        if (!index && c.target == UpsertClause::Target::PrimaryKey) return k;
        if (index && c.target == UpsertClause::Target::Index && c.index == *index) return k;
      }
      return std::nullopt;
    };
    policy.upsert_for =
        [&](std::optional<std::size_t> index) -> std::optional<dml::ConflictAction> {
      const UpsertClause* c = clause_for(index);
      if (!c) return std::nullopt;
      dml::ConflictAction a;
      a.upsert = [&, c](std::size_t conflict_rowid, BranchOffset skip) -> VResult<void> {
        if (c->do_nothing) {
          program.emit_insn(insn::Goto{skip});
          return {};
        }
        const std::size_t rowid = program.alloc_register();
        program.emit_insn(insn::Copy{conflict_rowid, rowid, 0});
        // Both rows hold stored forms; the clause reads user-facing ones.
        const dml::RowRegisters excluded =
            TRY(dml::emit_user_facing_row(program, resolver, *table, current, true));
        auto bound = [&](ast::Expr e, const dml::RowRegisters& stored_row,
                         std::size_t reg) -> VResult<void> {
          const dml::RowRegisters old_row =
              TRY(dml::emit_user_facing_row(program, resolver, *table, stored_row, true));
          TRY(dml::bind_to_registers(e, *table, identifier, old_row, excluded, &resolver.schema()));
          // The stored row compares as its columns would; the excluded row
          // without affinity, as the stock library answers.
          const dml::RowRegisterScope scope(resolver, *table, old_row);
          TRY(translate::translate_expr_no_constant_opt(
              program, nullptr, e, reg, resolver, translate::NoConstantOptReason::RegisterReuse));
          return {};
        };
        std::function<VResult<void>(const dml::RowRegisters&, BranchOffset)> filter;
        if (c->where) {
          filter = [&, c](const dml::RowRegisters& old_row, BranchOffset next) -> VResult<void> {
            const std::size_t r = program.alloc_register();
            TRY(bound(*c->where, old_row, r));
            program.emit_insn(insn::IfNot{r, next, true});
            return {};
          };
        }
        TRY(dml::emit_update_row(
            update_writer, c->assignments, rowid,
            [&](std::size_t k, std::size_t reg, const dml::RowRegisters& old_row) {
              return bound(c->assignments.values[k], old_row, reg);
            },
            &returning, resolver, program, skip, filter));
        program.emit_insn(insn::Goto{skip});
        return {};
      };
      return a;
    };
  }
  dml::RowWriter writer(program, resolver, target, policy);
  using Time = ast::TriggerTime;
  const auto triggers =
      TRY(dml::TriggerPlan::make(resolver, where.db, table->name, table->columns, alias,
                                 ast::TriggerEvent::Kind::Insert, nullptr, options));
  // The DO UPDATE of an UPSERT fires the UPDATE triggers.
  std::vector<bool> upsert_assigned(ncol, true);
  const auto update_triggers =
      upserts.empty()
          ? dml::TriggerPlan{}
          : TRY(dml::TriggerPlan::make(resolver, where.db, table->name, table->columns, alias,
                                       ast::TriggerEvent::Kind::Update, &upsert_assigned, options));
  update_writer.set_triggers(&update_triggers, std::nullopt);
  const auto replace_triggers = TRY(dml::TriggerPlan::make(
      resolver, where.db, table->name, table->columns, alias, ast::TriggerEvent::Kind::Delete,
      nullptr, options, !options.recursive_triggers));
  writer.set_replace_triggers(&replace_triggers);
  update_writer.set_replace_triggers(&replace_triggers);
  auto fk = TRY(dml::FkPlan::make(resolver, table, options));
  writer.set_fk(&fk);
  update_writer.set_fk(&fk);
  writer.set_cdc(cdc ? &*cdc : nullptr, false);
  update_writer.set_cdc(cdc ? &*cdc : nullptr, false);
  // A REPLACE may delete rows whose children this statement then counts.
  bool replace_possible = stmt.or_conflict == ast::ResolveType::Replace ||
                          table->rowid_alias_conflict_clause == ast::ResolveType::Replace;
  for (const auto& idx : target.indexes) {
    if (!stmt.or_conflict && idx->on_conflict == ast::ResolveType::Replace) replace_possible = true;
  }

  // AUTOINCREMENT: the largest rowid the table ever had, from its
  // sqlite_sequence row, bounds every new rowid; the row is written back
  // after the last insertion.
  struct AutoIncrement {
    std::size_t cursor = 0;
    std::size_t value = 0;  // the sequence value
    std::size_t rowid = 0;  // its row in sqlite_sequence, NULL when none
    std::size_t name = 0;
    std::int64_t root = 0;
  };
  std::optional<AutoIncrement> autoinc;
  auto open_autoincrement = [&]() -> VResult<void> {
    if (!table->has_autoincrement) return {};
    auto seq = cat.get_btree_table("sqlite_sequence");
    if (!seq) {
      return ombry::err(VarloError::corrupt("AUTOINCREMENT table without sqlite_sequence"));
    }
    AutoIncrement a;
    a.cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(seq));
    a.value = program.alloc_register();
    a.rowid = program.alloc_register();
    a.name = program.alloc_register();
    a.root = seq->root_page;
    const std::size_t got = program.alloc_register();
    program.emit_insn(
        insn::OpenWrite{a.cursor, vdbe::RegisterOrLiteral::literal(a.root), where.db});
    program.emit_insn(insn::Integer{0, a.value});
    program.emit_insn(insn::Null{a.rowid, std::nullopt});
    program.emit_insn(insn::String8{table->name, a.name});
    const BranchOffset top = program.allocate_label();
    const BranchOffset next = program.allocate_label();
    const BranchOffset end = program.allocate_label();
    program.emit_insn(insn::Rewind{a.cursor, end});
    TRY(program.preassign_label_to_next_insn(top));
    program.emit_insn(insn::Column{a.cursor, 0, got, std::nullopt});
    // A row whose name is NULL names no table.
    program.emit_insn(
        insn::Ne{a.name, got, next, vdbe::CmpInsFlags{}.with_jump_if_null(), std::nullopt});
    program.emit_insn(insn::RowId{a.cursor, a.rowid});
    program.emit_insn(insn::Column{a.cursor, 1, a.value, std::nullopt});
    program.emit_insn(insn::Goto{end});
    TRY(program.preassign_label_to_next_insn(next));
    program.emit_insn(insn::Next{a.cursor, top});
    TRY(program.preassign_label_to_next_insn(end));
    autoinc = a;
    return {};
  };
  auto close_autoincrement = [&]() -> VResult<void> {
    if (!autoinc) return {};
    const AutoIncrement& a = *autoinc;
    const std::size_t regs = program.alloc_registers(2);
    program.emit_insn(insn::Copy{a.name, regs, 0});
    program.emit_insn(insn::Copy{a.value, regs + 1, 0});
    const std::size_t rec = program.alloc_register();
    program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(regs)), 2, TRY(vdbe::to_u16(rec)),
                                       std::nullopt, std::nullopt});
    const BranchOffset have = program.allocate_label();
    program.emit_insn(insn::NotNull{a.rowid, have});
    program.emit_insn(insn::NewRowid{a.cursor, a.rowid, 0});
    TRY(program.preassign_label_to_next_insn(have));
    program.emit_insn(insn::Insert{
        a.cursor, a.rowid, rec,
        vdbe::InsertFlags{vdbe::InsertFlags::REQUIRE_SEEK | vdbe::InsertFlags::NOT_REPORTED},
        "sqlite_sequence"});
    return {};
  };
  auto finish = [&]() -> VResult<void> {
    TRY(close_autoincrement());
    if (cdc) TRY(emit_cdc_autocommit_commit(program, resolver, cdc->target.cursor));
    dml::emit_fk_statement_check(program, fk, returning.active());
    return returning.emit_results(program);
  };

  // One row: `value_of(k, reg)` puts the k-th supplied value into `reg`.
  auto emit_row =
      [&](const std::function<VResult<void>(std::size_t, std::size_t)>& value_of) -> VResult<void> {
    const dml::RowRegisters row{program.alloc_registers(ncol), program.alloc_register()};
    current = row;
    const std::size_t base = row.base;
    const std::size_t rowid_reg = row.rowid_reg;
    std::optional<std::size_t> explicit_rowid;
    std::vector<bool> given(ncol, false);
    for (std::size_t k = 0; k < targets.size(); ++k) {
      if (targets[k] == kRowidTarget) {
        explicit_rowid = k;
        continue;
      }
      // A column named twice keeps its first value; only the rowid alias
      // takes its last (it becomes the key like a rowid name).
      if (given[targets[k]] && !(alias && *alias == targets[k])) continue;
      // union_value() packs for the UNION column it is written into.
      const translate::UnionTargetScope scope(
          program, dml::column_union_type(resolver, table->columns[targets[k]]));
      TRY(value_of(k, base + targets[k]));
      given[targets[k]] = true;
    }
    for (std::size_t i = 0; i < ncol; ++i) {
      if (given[i]) continue;
      const auto& def = table->columns[i].default_value;
      if (def && !(alias && *alias == i)) {
        TRY(translate::translate_expr(program, nullptr, **def, base + i, resolver));
      } else {
        program.emit_insn(insn::Null{base + i, std::nullopt});
      }
    }
    // The rowid: the INTEGER PRIMARY KEY (or rowid) value when given and
    // not NULL, else a new one.
    // A WITHOUT ROWID row is keyed by its primary key, checked like a rowid.
    const bool keyed = !table->has_rowid;
    const bool has_key = explicit_rowid.has_value() || alias.has_value() || keyed;
    if (explicit_rowid) {
      TRY(value_of(*explicit_rowid, rowid_reg));
    } else if (alias) {
      program.emit_insn(insn::Copy{base + *alias, rowid_reg, 0});
    }
    const BranchOffset skip = program.allocate_label();
    if (triggers.has(Time::Before)) {
      // NEW as the row stands before its rowid is chosen: a rowid still to
      // be chosen reads -1.
      const dml::RowRegisters before{program.alloc_registers(ncol), program.alloc_register()};
      program.emit_insn(insn::Copy{base, before.base, ncol - 1});
      if (has_key && !keyed) {
        program.emit_insn(insn::Copy{rowid_reg, before.rowid_reg, 0});
        const BranchOffset known = program.allocate_label();
        program.emit_insn(insn::NotNull{before.rowid_reg, known});
        program.emit_insn(insn::Integer{-1, before.rowid_reg});
        TRY(program.preassign_label_to_next_insn(known));
      } else {
        program.emit_insn(insn::Integer{-1, before.rowid_reg});
      }
      writer.emit_affinity(before);
      TRY(triggers.fire(program, resolver, Time::Before, &before, nullptr, skip, stmt.or_conflict));
    }
    if (keyed) {
      // No rowid: the key columns are the row's key.
    } else if (has_key) {
      const BranchOffset given_key = program.allocate_label();
      const BranchOffset keyed = program.allocate_label();
      program.emit_insn(insn::NotNull{rowid_reg, given_key});
      program.emit_insn(insn::NewRowid{target.cursor, rowid_reg, autoinc ? autoinc->value : 0});
      program.emit_insn(insn::Goto{keyed});
      TRY(program.preassign_label_to_next_insn(given_key));
      program.emit_insn(insn::MustBeInt{rowid_reg, std::nullopt});
      TRY(program.preassign_label_to_next_insn(keyed));
    } else {
      program.emit_insn(insn::NewRowid{target.cursor, rowid_reg, autoinc ? autoinc->value : 0});
    }
    if (alias) program.emit_insn(insn::Copy{rowid_reg, base + *alias, 0});
    // The sequence moves as soon as the rowid is known: a row that a
    // conflict or NOT NULL then skips still uses up its value.
    if (autoinc && !keyed) program.emit_insn(insn::MemMax{autoinc->value, rowid_reg});
    TRY(writer.emit_generated(row));
    TRY(writer.emit_not_null(row, skip));
    writer.emit_affinity(row);
    TRY(writer.emit_checks(row, skip));
    TRY(writer.emit_encode(row));
    auto keys = TRY(writer.emit_keys(row, std::vector<bool>(target.indexes.size(), true)));
    TRY(writer.emit_constraint_checks(row, keys, has_key, std::nullopt, skip));
    if (fk.active()) {
      // Only a lone row with nothing after it can fail at the check itself.
      const bool lone = !program.flags.is_subprogram && inline_values &&
                        (default_values || rows->size() == 1) && triggers.empty() &&
                        !replace_possible;
      TRY(fk.emit_child_checks(program, dml::FkRow{base, rowid_reg}, nullptr, lone));
    }
    TRY(writer.emit_write(row, keys, false));
    if (cdc) TRY(cdc->emit_insert(program, resolver, *table, row));
    if (fk.active()) {
      TRY(fk.emit_parent_arrived(program, dml::FkRow{base, rowid_reg}, nullptr, replace_possible));
    }
    TRY(returning.emit_row(program, resolver, row));
    if (triggers.has(Time::After)) {
      TRY(triggers.fire(program, resolver, Time::After, &row, nullptr, skip, stmt.or_conflict));
    }
    TRY(program.preassign_label_to_next_insn(skip));
    return {};
  };

  // One row whose every check runs before its first write can stop
  // between its writes only on a fault of the storage, which ends the
  // whole transaction: it needs no statement journal. Triggers, foreign
  // keys, REPLACE, UPSERT, AUTOINCREMENT, change capture, RETURNING and
  // index methods write or fail after the row's first write.
  if (inline_values && (default_values || rows->size() == 1) && triggers.empty() && !fk.active() &&
      upserts.empty() && !replace_possible && !table->has_autoincrement && !cdc &&
      !returning.active() &&
      std::none_of(target.indexes.begin(), target.indexes.end(),
                   [](const auto& idx) { return idx->index_method != nullptr; })) {
    program.flags.stmt_journal_always = false;
  }
  if (inline_values) {
    target.emit_open(program);
    TRY(open_autoincrement());
    if (default_values) {
      TRY(emit_row([](std::size_t, std::size_t) -> VResult<void> { return {}; }));
    } else {
      for (const auto& row : *rows) {
        TRY(emit_row([&](std::size_t k, std::size_t reg) -> VResult<void> {
          TRY(translate::translate_expr(program, nullptr, *row[k], reg, resolver));
          return {};
        }));
      }
    }
    TRY(finish());
    return {};
  }

  // A source that reads the target table anywhere is read to its end
  // before the first write, so the statement never sees its own rows.
  // A query's result columns are packed for the UNION columns they fill.
  std::vector<std::shared_ptr<const schema::TypeDef>> union_targets(targets.size());
  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (targets[k] != kRowidTarget) {
      union_targets[k] = dml::column_union_type(resolver, table->columns[targets[k]]);
    }
  }
  // Triggers may change what the source reads: it is read first too.
  if (!triggers.empty() || mentions_table(*select, table->name, cat) ||
      mentions_table(*select, name, cat)) {
    auto buffered = TRY(
        dml::emit_buffered_select(std::move(*select), resolver, program, options, union_targets));
    if (buffered.width != targets.size()) return ombry::err(width_error(buffered.width));
    target.emit_open(program);
    TRY(open_autoincrement());
    TRY(dml::emit_buffered_walk(buffered, program, [&](BranchOffset) -> VResult<void> {
      return emit_row([&](std::size_t k, std::size_t reg) -> VResult<void> {
        dml::read_buffered_column(buffered, program, k, reg);
        return {};
      });
    }));
    TRY(finish());
    return {};
  }

  // Any other source runs as a coroutine that yields one row at a time.
  const std::size_t yield_reg = program.alloc_register();
  const BranchOffset defined = program.allocate_label();
  const BranchOffset body_start = program.allocate_label();
  program.emit_insn(insn::InitCoroutine{yield_reg, defined, body_start});
  TRY(program.preassign_label_to_next_insn(body_start));
  translate::QueryDestination dest;
  dest.v = translate::QueryDestination::CoroutineYield{yield_reg, BranchOffset::placeholder()};
  translate::TableReferences none;
  auto plan = TRY(translate::prepare_select_plan(std::move(*select), resolver, program, none,
                                                 std::move(dest), options));
  const std::size_t width = plan.select_result_columns().size();
  if (width != targets.size()) return ombry::err(width_error(width));
  plan.set_union_targets(union_targets);
  TRY(translate::emit_select_plan(std::move(plan), resolver, program));
  const std::size_t first = program.result_cols_start_reg.value_or(yield_reg + 1);
  program.result_columns.clear();
  program.result_cols_start_reg.reset();
  program.emit_insn(insn::EndCoroutine{yield_reg});
  TRY(program.preassign_label_to_next_insn(defined));
  const BranchOffset loop = program.allocate_label();
  const BranchOffset exhausted = program.allocate_label();
  target.emit_open(program);
  TRY(open_autoincrement());
  TRY(program.preassign_label_to_next_insn(loop));
  program.emit_insn(insn::Yield{yield_reg, exhausted, 0, 0});
  TRY(emit_row([&](std::size_t k, std::size_t reg) -> VResult<void> {
    program.emit_insn(insn::Copy{first + k, reg, 0});
    return {};
  }));
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(exhausted));
  TRY(finish());
  return {};
}

}  // namespace qorda_core
