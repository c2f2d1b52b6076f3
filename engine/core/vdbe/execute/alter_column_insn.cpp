// The AlterColumn handler: a column rename or redefinition applied to the
// connection's catalogue. The statement's program has already rewritten the
// stored SQL texts and bumped the schema version; this instruction brings
// the in-memory objects in line: the table's column, its indexes (key
// names, key expressions, partial-index conditions), primary-key and
// UNIQUE lists, CHECK constraints, generated columns, foreign keys on both
// sides and, for a rename, the triggers of the database. It writes nothing
// to the file. Every changed object is built as a copy and installed only
// once all of them are ready, so a failing instruction changes nothing.
#include <string>
#include <type_traits>
#include <vector>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::vdbe {

namespace alter_column_detail {

namespace ast = qorda_parser::ast;
namespace adt = qorda_parser::ast::detail;

// What a rename rewrites: unqualified names when they resolve to the
// altered table (`bound`), and names qualified by one of `qualifiers`.
struct RenameScope {
  std::string table;  // the lookup name
  std::string old_name;
  std::string new_name;
  std::vector<std::string> qualifiers;

  bool qualifies(std::string_view q) const {
    for (const auto& n : qualifiers)
      if (schema::eq_ignore_ascii_case(n, q)) return true;
    return false;
  }
  bool is_old(const ast::Name& n) const { return schema::eq_ignore_ascii_case(n.value, old_name); }
  void rename(ast::Name& n) const { n.value = new_name; }
};

// Walks any syntax node and renames the column where it names the altered
// table's column. A SELECT whose FROM lists the altered table binds its
// own unqualified names to it (and its alias qualifies it); a SELECT that
// does not list it binds none of them.
class ColumnRenamer {
 public:
  explicit ColumnRenamer(RenameScope scope) : scope_(std::move(scope)) {}

  template <class T>
  void walk(T& v, bool bound) {
    if constexpr (std::is_same_v<T, ast::Expr>) {
      rename_expr(v, bound);
      walk(v.node, bound);
    } else if constexpr (std::is_same_v<T, ast::OneSelect::Select>) {
      walk_select(v);
    } else if constexpr (std::is_same_v<T, ast::ResultColumn::Expr>) {
      walk(v.expr, bound);
      rename_implicit_alias(v);
    } else if constexpr (adt::IsOptional<T>::value) {
      if (v) walk(*v, bound);
    } else if constexpr (adt::IsVector<T>::value) {
      for (auto& e : v) walk(e, bound);
    } else if constexpr (adt::IsPair<T>::value) {
      walk(v.first, bound);
      walk(v.second, bound);
    } else if constexpr (adt::IsBox<T>::value) {
      if (v.get() != nullptr) walk(*v, bound);
    } else if constexpr (adt::IsVariant<T>::value) {
      std::visit([&](auto& alt) { this->walk(alt, bound); }, v);
    } else if constexpr (adt::HasNode<T>::value) {
      walk(v.node, bound);
    } else if constexpr (adt::HasFields<T>::value) {
      // The field visitor hands out const references to members of a node
      // this walker owns and may change.
      v.visit_fields([&](std::string_view, const auto& f) {
        using F = std::remove_cvref_t<decltype(f)>;
        this->walk(const_cast<F&>(f), bound);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
      });
    }
  }

  const RenameScope& scope() const { return scope_; }

 private:
  void rename_expr(ast::Expr& e, bool bound) {
    if (auto* id = e.get_if<ast::Expr::Id>()) {
      if (bound && scope_.is_old(id->name)) scope_.rename(id->name);
    } else if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      if (scope_.qualifies(q->table.value) && scope_.is_old(q->column)) scope_.rename(q->column);
    } else if (auto* dq = e.get_if<ast::Expr::DoublyQualified>()) {
      if (schema::eq_ignore_ascii_case(dq->table.value, scope_.table) && scope_.is_old(dq->column))
        scope_.rename(dq->column);
    }
  }

  // A result column named after the renamed column takes the new name, as
  // reading the rewritten text would give it.
  void rename_implicit_alias(ast::ResultColumn::Expr& rc) const {
    if (!rc.as || rc.as->kind != ast::As::Kind::ImplicitColumnName || rc.expr.get() == nullptr)
      return;
    if (!scope_.is_old(rc.as->name)) return;
    const ast::Name* now = nullptr;
    if (const auto* id = rc.expr->get_if<ast::Expr::Id>()) now = &id->name;
    if (const auto* q = rc.expr->get_if<ast::Expr::Qualified>()) now = &q->column;
    if (now && same_name_ascii(now->value, scope_.new_name)) rc.as->name.value = scope_.new_name;
  }
  static bool same_name_ascii(std::string_view a, std::string_view b) {
    return schema::eq_ignore_ascii_case(a, b);
  }

  // Whether the FROM clause lists the altered table; its alias is added to
  // the qualifiers for the SELECT's own expressions.
  bool lists_table(const ast::FromClause& from, RenameScope& local) const {
    bool found = false;
    auto look = [&](const ast::SelectTable& t) {
      const auto* named = t.get_if<ast::SelectTable::Table>();
      if (!named || !schema::eq_ignore_ascii_case(named->name.name.value, scope_.table)) return;
      found = true;
      if (named->alias) local.qualifiers.push_back(named->alias->name.value);
    };
    if (from.select.get() != nullptr) look(*from.select);
    for (const auto& j : from.joins)
      if (j.table.get() != nullptr) look(*j.table);
    return found;
  }

  void walk_select(ast::OneSelect::Select& s) {
    RenameScope local = scope_;
    const bool bound = s.from && lists_table(*s.from, local);
    std::swap(scope_, local);
    walk(s.columns, bound);
    walk(s.from, bound);
    walk(s.where_clause, bound);
    walk(s.group_by, bound);
    walk(s.window_clause, bound);
    std::swap(scope_, local);
  }

  RenameScope scope_;
};

bool same_name(std::string_view a, std::string_view b) {
  return schema::eq_ignore_ascii_case(a, b);
}

void rename_in_list(std::vector<ast::Name>& names, const RenameScope& s) {
  for (auto& n : names)
    if (s.is_old(n)) s.rename(n);
}

// The CREATE TRIGGER text of a catalogue trigger.
std::string regenerate_trigger_sql(const schema::Trigger& t) {
  ast::Stmt::CreateTrigger ct;
  ct.temporary = t.temporary;
  ct.trigger_name = ast::QualifiedName::single(ast::Name::bare(t.name));
  ct.time = t.time;
  ct.event = t.event;
  ct.tbl_name = ast::QualifiedName::single(ast::Name::bare(t.table_name));
  ct.for_each_row = t.for_each_row;
  ct.when_clause = t.when_clause;
  ct.commands = t.commands;
  return ast::fmt::to_sql(ast::Stmt(std::move(ct)));
}

// The trigger with the column renamed, or none when nothing changed.
std::shared_ptr<const schema::Trigger> renamed_trigger(const schema::Trigger& t,
                                                       const RenameScope& base) {
  auto copy = std::make_shared<schema::Trigger>(t);
  RenameScope scope = base;
  const bool on_table = same_name(t.table_name, base.table);
  // NEW and OLD stand for rows of the trigger's own table.
  if (on_table) {
    scope.qualifiers.emplace_back("new");
    scope.qualifiers.emplace_back("old");
  }
  ColumnRenamer renamer(scope);
  if (copy->when_clause) renamer.walk(*copy->when_clause, false);
  if (on_table && copy->event.kind == ast::TriggerEvent::Kind::UpdateOf)
    rename_in_list(copy->event.columns, scope);
  for (auto& cmd : copy->commands) {
    if (auto* ins = cmd.get_if<ast::TriggerCmd::Insert>()) {
      if (same_name(ins->tbl_name.value, base.table)) rename_in_list(ins->col_names, scope);
      renamer.walk(ins->select, false);
      renamer.walk(ins->upsert, same_name(ins->tbl_name.value, base.table));
    } else if (auto* up = cmd.get_if<ast::TriggerCmd::Update>()) {
      const bool target = same_name(up->tbl_name.value, base.table);
      if (target)
        for (auto& set : up->sets) rename_in_list(set.col_names, scope);
      for (auto& set : up->sets) renamer.walk(set.expr, target);
      renamer.walk(up->where_clause, target);
      renamer.walk(up->from, false);
    } else if (auto* del = cmd.get_if<ast::TriggerCmd::Delete>()) {
      renamer.walk(del->where_clause, same_name(del->tbl_name.value, base.table));
    } else if (auto* sel = cmd.get_if<ast::TriggerCmd::Select>()) {
      renamer.walk(sel->select, false);
    }
  }
  // Every trigger takes the printed form, as a reload after the rename would
  // give it.
  copy->sql = regenerate_trigger_sql(*copy);
  if (copy->sql == t.sql && copy->when_clause == t.when_clause && copy->commands == t.commands &&
      copy->event == t.event)
    return nullptr;
  return copy;
}

// A key or constraint column list entry equal to the old name takes the new.
template <class List>
void rename_pairs(List& list, const RenameScope& s) {
  for (auto& entry : list)
    if (same_name(entry.first, s.old_name)) entry.first = s.new_name;
}

void rename_strings(std::vector<std::string>& list, const RenameScope& s) {
  for (auto& entry : list)
    if (same_name(entry, s.old_name)) entry = s.new_name;
}

}  // namespace alter_column_detail

VResult<InsnFunctionStepResult> op_alter_column(const Program& program, ProgramState& state,
                                                const Insn& i,
                                                const std::shared_ptr<storage::Pager>&) {
  namespace d = alter_column_detail;
  const auto* k = TRY(insn_of<insn::AlterColumn>(i));
  if (!program.connection) return ombry::err(VarloError::internal("no connection"));
  if (!k->definition) return ombry::err(VarloError::internal("AlterColumn without a definition"));
  const std::string key = schema::normalize_ident(k->table);
  schema::Schema* cat = TRY(program.connection->schema_for_change(k->db));
  auto current = cat->get_table(key);
  if (!current) return ombry::err(VarloError::internal("table being ALTERed should be in schema"));
  auto shared = current->btree_shared();
  if (!shared) return ombry::err(VarloError::internal("only btree tables can be altered"));
  if (k->column_index >= shared->columns.size())
    return ombry::err(VarloError::internal("column being ALTERed should be in schema"));
  if (!shared->columns[k->column_index].name)
    return ombry::err(VarloError::internal("btree column should be named"));
  const std::string old_name = *shared->columns[k->column_index].name;
  schema::Column new_column = TRY(schema::Column::try_from(*k->definition));
  const std::string new_name = k->definition->col_name.value;
  d::RenameScope scope{key, old_name, new_name, {key}};
  d::ColumnRenamer own(scope);

  // The table's indexes: expression keys are renamed and named by their
  // printed text again; plain keys follow the column's name.
  std::vector<std::shared_ptr<const schema::Index>> indexes = cat->get_all_indices(key);
  std::vector<std::shared_ptr<const schema::Index>> new_indexes;
  for (const auto& idx : indexes) {
    auto copy = std::make_shared<schema::Index>(*idx);
    for (auto& col : copy->columns) {
      if (col.expr) {
        own.walk(*col.expr, true);
        col.name = qorda_parser::ast::fmt::to_sql(**col.expr);
      } else if (d::same_name(col.name, old_name)) {
        col.name = schema::normalize_ident(new_name);
      }
    }
    if (copy->where_clause) own.walk(*copy->where_clause, true);
    new_indexes.push_back(std::move(copy));
  }

  auto table = std::make_shared<schema::BTreeTable>(*shared);
  bool loses_autoincrement = false;
  if (k->rename) {
    table->columns[k->column_index].name = new_name;
    // Generated expressions name the column too; their stored text follows.
    for (auto& c : table->columns) {
      if (auto* g = c.generated_type.as_virtual_mut()) {
        own.walk(g->expr, true);
        g->original_sql = qorda_parser::ast::fmt::to_sql(*g->expr);
      }
    }
  } else {
    const schema::Column& old_col = table->columns[k->column_index];
    loses_autoincrement =
        table->has_autoincrement && old_col.is_rowid_alias() && !new_column.is_rowid_alias();
    table->columns[k->column_index] = std::move(new_column);
  }
  table->columns_changed();
  d::rename_pairs(table->primary_key_columns, scope);
  for (auto& u : table->unique_sets) d::rename_pairs(u.columns, scope);
  for (auto& c : table->check_constraints) {
    own.walk(c.expr, true);
    if (c.column && d::same_name(*c.column, old_name)) c.column = new_name;
  }
  if (loses_autoincrement) table->has_autoincrement = false;
  for (auto& fk : table->foreign_keys) {
    if (!fk) continue;
    auto copy = std::make_shared<schema::ForeignKey>(*fk);
    d::rename_strings(copy->child_columns, scope);
    if (schema::normalize_ident(copy->parent_table) == key)
      d::rename_strings(copy->parent_columns, scope);
    fk = std::move(copy);
  }
  // Other tables whose foreign keys name this table as their parent.
  std::vector<std::shared_ptr<const schema::BTreeTable>> others;
  for (const auto& [other_key, t] : cat->tables()) {
    const auto* b = t.btree();
    if (!b || other_key == key) continue;
    bool changed = false;
    auto copy = std::make_shared<schema::BTreeTable>(*b);
    for (auto& fk : copy->foreign_keys) {
      if (!fk || schema::normalize_ident(fk->parent_table) != key) continue;
      auto fk_copy = std::make_shared<schema::ForeignKey>(*fk);
      const auto before = fk_copy->parent_columns;
      d::rename_strings(fk_copy->parent_columns, scope);
      if (fk_copy->parent_columns == before) continue;
      fk = std::move(fk_copy);
      changed = true;
    }
    if (changed) others.push_back(std::move(copy));
  }

  // A rename carries into the triggers of the database, grouped by the
  // table they are on.
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<const schema::Trigger>>>> triggers;
  if (k->rename) {
    for (const auto& [table_key, t] : cat->tables()) {
      auto list = cat->get_triggers_for_table(table_key);
      bool changed = false;
      for (auto& tr : list) {
        if (auto renamed = d::renamed_trigger(*tr, scope)) {
          tr = std::move(renamed);
          changed = true;
        }
      }
      if (changed) triggers.emplace_back(table_key, std::move(list));
    }
  }

  // Everything is ready: install.
  cat->remove_table(key);
  TRY(cat->add_btree_table(std::move(table)));
  for (const auto& idx : indexes) cat->remove_index(*idx);
  // Re-adding in reverse keeps the catalogue's order (add_index puts each
  // new index in front of the group it belongs to).
  for (auto it = new_indexes.rbegin(); it != new_indexes.rend(); ++it) TRY(cat->add_index(*it));
  for (auto& t : others) {
    const std::string name = t->name;
    cat->remove_table(name);
    TRY(cat->add_btree_table(std::move(t)));
  }
  for (auto& [table_key, list] : triggers) {
    cat->remove_triggers_for_table(table_key);
    // add_trigger puts each in front: adding in reverse keeps the order.
    for (auto it = list.rbegin(); it != list.rend(); ++it) cat->add_trigger(**it, table_key);
  }
  return advance(state);
}

}  // namespace qorda_core::vdbe
