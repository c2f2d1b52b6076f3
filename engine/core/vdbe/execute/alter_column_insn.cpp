// The AlterColumn handler: a column rename or redefinition applied to the
// connection's catalogue. The statement's program has already rewritten the
// stored SQL texts and bumped the schema version; this instruction brings
// the in-memory objects in line: the table's column, its indexes (key
// names, key expressions, partial-index conditions), primary-key and
// UNIQUE lists, CHECK constraints, generated columns, foreign keys on both
// sides and, for a rename, the triggers and views of the database (and of
// the temporary database, whose objects may name a main table). It writes
// nothing to the file. Every changed object is built as a copy first and
// installed only once all of them are ready, so a failing instruction
// changes nothing; the one check that needs the changed catalogue (views
// of a temporary or attached database must still compile) puts the
// previous catalogue back when it fails.
#include <string>
#include <vector>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/rename_column.h"
#include "engine/core/schema/rename_column_view.h"
#include "engine/core/schema/schema.h"
#include "engine/core/schema/view_columns.h"
#include "engine/core/vdbe/execute/trigger_sql.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::vdbe {

namespace alter_column_detail {

namespace ast = qorda_parser::ast;

bool same_name(std::string_view a, std::string_view b) {
  return schema::eq_ignore_ascii_case(a, b);
}

template <class List>
void rename_pairs(List& list, std::string_view old_name, const std::string& new_name) {
  for (auto& entry : list)
    if (same_name(entry.first, old_name)) entry.first = new_name;
}

void rename_strings(std::vector<std::string>& list, std::string_view old_name,
                    const std::string& new_name) {
  for (auto& entry : list)
    if (same_name(entry, old_name)) entry = new_name;
}

void rename_names(std::vector<ast::Name>& list, std::string_view old_name,
                  std::string_view new_name) {
  for (auto& n : list)
    if (same_name(n.value, old_name)) n = ast::Name::bare(std::string(new_name));
}

bool names_hold(const std::vector<ast::Name>& list, std::string_view name) {
  for (const auto& n : list)
    if (same_name(n.value, name)) return true;
  return false;
}

// The stored text of a generated column after a rename: its expression
// names columns, so it is renamed and printed again.
std::string render_gencol_expr_sql_with_new_names(schema::GeneratedType::Virtual& g,
                                                  std::string_view old_name,
                                                  std::string_view new_name) {
  schema::rename_identifiers(*g.expr, old_name, new_name);
  return ast::fmt::to_sql(*g.expr);
}

// A view of database `db` (key: its lower-cased name) with the text,
// query and columns it takes after the rename.
struct ViewRewrite {
  std::size_t db = 0;
  std::string key;
  schema::RewrittenView view;
};

VResult<void> collect_view_rewrites(const schema::Schema& cat, std::size_t db,
                                    std::string_view table, std::string_view database,
                                    std::string_view old_name, std::string_view new_name,
                                    const std::vector<std::string>& table_columns,
                                    std::vector<ViewRewrite>& out) {
  for (const auto& [key, view] : cat.views()) {
    if (!view) continue;
    auto rewritten = TRY(schema::rewrite_view_sql_for_column_rename(
        view->sql, cat, table, database, old_name, new_name, table_columns));
    if (rewritten) out.push_back(ViewRewrite{db, key, std::move(*rewritten)});
  }
  return {};
}

// The altered table and everything of its catalogue that the change
// reaches, built as copies.
struct TableChange {
  std::shared_ptr<const schema::BTreeTable> table;
  std::vector<std::shared_ptr<const schema::Index>> old_indexes;
  std::vector<std::shared_ptr<const schema::Index>> new_indexes;
  std::vector<std::shared_ptr<const schema::BTreeTable>> others;
};

VResult<TableChange> table_change(const schema::Schema& cat, const insn::AlterColumn& k,
                                  const std::string& key, schema::Column new_column,
                                  const std::string& new_name) {
  auto current = cat.get_table(key);
  if (!current) return ombry::err(VarloError::internal("table being ALTERed should be in schema"));
  auto shared = current->btree_shared();
  if (!shared) return ombry::err(VarloError::internal("only btree tables can be altered"));
  if (k.column_index >= shared->columns.size())
    return ombry::err(VarloError::internal("column being ALTERed should be in schema"));
  if (!shared->columns[k.column_index].name)
    return ombry::err(VarloError::internal("btree column should be named"));
  const std::string old_name = *shared->columns[k.column_index].name;
  TableChange out;

  // Indexes: expression keys are renamed and named by their printed text
  // again; plain keys follow the column's name.
  out.old_indexes = cat.get_all_indices(key);
  for (const auto& idx : out.old_indexes) {
    auto copy = std::make_shared<schema::Index>(*idx);
    for (auto& col : copy->columns) {
      if (col.expr) {
        schema::rename_identifiers(**col.expr, old_name, new_name);
        col.name = ast::fmt::to_sql(**col.expr);
      } else if (same_name(col.name, old_name)) {
        col.name = schema::normalize_ident(new_name);
      }
    }
    if (copy->where_clause) schema::rename_identifiers(**copy->where_clause, old_name, new_name);
    out.new_indexes.push_back(std::move(copy));
  }

  auto table = std::make_shared<schema::BTreeTable>(*shared);
  bool loses_autoincrement = false;
  // Before the layout is worked out again: a WITHOUT ROWID table's record
  // puts its key columns first, found by these names.
  rename_pairs(table->primary_key_columns, old_name, new_name);
  if (k.rename) {
    table->columns[k.column_index].name = new_name;
    table->columns_changed();
    for (auto& c : table->columns) {
      if (auto* g = c.generated_type.as_virtual_mut())
        g->original_sql = render_gencol_expr_sql_with_new_names(*g, old_name, new_name);
    }
  } else {
    const schema::Column& old_col = table->columns[k.column_index];
    loses_autoincrement =
        table->has_autoincrement && old_col.is_rowid_alias() && !new_column.is_rowid_alias();
    table->columns[k.column_index] = std::move(new_column);
    table->columns_changed();
  }
  TRY(table->prepare_generated_columns());
  for (auto& u : table->unique_sets) rename_pairs(u.columns, old_name, new_name);
  for (auto& c : table->check_constraints) {
    schema::rename_identifiers(*c.expr, schema::normalize_ident(old_name), new_name);
    if (c.column && same_name(*c.column, old_name)) c.column = new_name;
  }
  if (loses_autoincrement) table->has_autoincrement = false;
  for (auto& fk : table->foreign_keys) {
    if (!fk) continue;
    auto copy = std::make_shared<schema::ForeignKey>(*fk);
    rename_strings(copy->child_columns, old_name, new_name);
    if (schema::normalize_ident(copy->parent_table) == key)
      rename_strings(copy->parent_columns, old_name, new_name);
    fk = std::move(copy);
  }
  out.table = std::move(table);

  // Other tables whose foreign keys name this table as their parent.
  for (const auto& [other_key, t] : cat.tables()) {
    const auto* b = t.btree();
    if (!b || other_key == key) continue;
    bool changed = false;
    auto copy = std::make_shared<schema::BTreeTable>(*b);
    for (auto& fk : copy->foreign_keys) {
      if (!fk || schema::normalize_ident(fk->parent_table) != key) continue;
      auto fk_copy = std::make_shared<schema::ForeignKey>(*fk);
      rename_strings(fk_copy->parent_columns, old_name, new_name);
      if (fk_copy->parent_columns == fk->parent_columns) continue;
      fk = std::move(fk_copy);
      changed = true;
    }
    if (changed) out.others.push_back(std::move(copy));
  }
  return out;
}

void install_table_change(schema::Schema& cat, TableChange& change, const std::string& key) {
  (void)cat.replace_btree_table(key, change.table);
  for (const auto& idx : change.old_indexes) cat.remove_index(*idx);
  // add_index puts each new index in front of the group it belongs to:
  // adding in reverse keeps the catalogue's order.
  for (auto it = change.new_indexes.rbegin(); it != change.new_indexes.rend(); ++it)
    (void)cat.add_index(*it);
  for (auto& t : change.others) {
    const std::string name = schema::normalize_ident(t->name);
    (void)cat.replace_btree_table(name, t);
  }
}

// Whether the renamed trigger still names the old column somewhere the
// rewrite could not reach (a three-part name, EXISTS in a result column).
bool trigger_still_references(const schema::Trigger& t, const schema::ScopedColumnRename& r) {
  const schema::TargetQualifiers none;
  if (t.when_clause &&
      schema::expr_still_references_renamed_column(**t.when_clause, r, false, none))
    return true;
  for (const auto& cmd : t.commands) {
    schema::TargetQualifiers q;
    if (const auto* ins = cmd.get_if<ast::TriggerCmd::Insert>()) {
      const bool target = same_name(ins->tbl_name.value, r.target);
      if (target && names_hold(ins->col_names, r.old_name)) return true;
      if (schema::select_still_references_renamed_column(ins->select, r, q)) return true;
      for (const ast::Upsert* u = ins->upsert ? ins->upsert->get() : nullptr; u != nullptr;
           u = u->next ? u->next->get() : nullptr) {
        if (u->index) {
          for (const auto& e : u->index->targets)
            if (schema::expr_still_references_renamed_column(*e.expr, r, target, none)) return true;
          if (u->index->where_clause && schema::expr_still_references_renamed_column(
                                            **u->index->where_clause, r, target, none))
            return true;
        }
        if (const auto* set = u->do_clause.get_if<ast::UpsertDo::Set>()) {
          for (const auto& s : set->sets) {
            if (target && names_hold(s.col_names, r.old_name)) return true;
            if (schema::expr_still_references_renamed_column(*s.expr, r, target, none)) return true;
          }
          if (set->where_clause &&
              schema::expr_still_references_renamed_column(**set->where_clause, r, target, none))
            return true;
        }
      }
    } else if (const auto* up = cmd.get_if<ast::TriggerCmd::Update>()) {
      const bool target = same_name(up->tbl_name.value, r.target);
      for (const auto& s : up->sets) {
        if (target && names_hold(s.col_names, r.old_name)) return true;
        if (schema::expr_still_references_renamed_column(*s.expr, r, target, none)) return true;
      }
      if (up->where_clause &&
          schema::expr_still_references_renamed_column(**up->where_clause, r, target, none))
        return true;
      if (up->from && schema::from_clause_still_references_renamed_column(*up->from, r, q))
        return true;
    } else if (const auto* del = cmd.get_if<ast::TriggerCmd::Delete>()) {
      const bool target = same_name(del->tbl_name.value, r.target);
      if (del->where_clause &&
          schema::expr_still_references_renamed_column(**del->where_clause, r, target, none))
        return true;
    } else if (const auto* sel = cmd.get_if<ast::TriggerCmd::Select>()) {
      if (schema::select_still_references_renamed_column(sel->select, r, q)) return true;
    }
  }
  return false;
}

// The trigger with the column renamed and its text printed again; none
// when neither its tree nor its text changes.
VResult<std::shared_ptr<const schema::Trigger>> renamed_trigger(const schema::Trigger& t,
                                                                const std::string& key,
                                                                const std::string& old_name,
                                                                const std::string& new_name) {
  auto copy = std::make_shared<schema::Trigger>(t);
  const std::string trigger_table = schema::normalize_ident(copy->table_name);
  const schema::ScopedColumnRename r{key, trigger_table, old_name, new_name};
  if (copy->when_clause)
    schema::rename_identifiers_scoped_inner(**copy->when_clause, r, false, nullptr);
  if (trigger_table == key && copy->event.kind == ast::TriggerEvent::Kind::UpdateOf)
    rename_names(copy->event.columns, old_name, new_name);
  for (auto& cmd : copy->commands) {
    schema::TargetQualifiers q;
    if (auto* ins = cmd.get_if<ast::TriggerCmd::Insert>()) {
      if (same_name(ins->tbl_name.value, key)) rename_names(ins->col_names, old_name, new_name);
      schema::rewrite_select_column_refs_scoped(ins->select, r, q);
      if (ins->upsert)
        schema::rewrite_upsert_column_refs_scoped(**ins->upsert, r, ins->tbl_name.value);
    } else if (auto* up = cmd.get_if<ast::TriggerCmd::Update>()) {
      const bool target = same_name(up->tbl_name.value, key);
      for (auto& s : up->sets) {
        if (target) rename_names(s.col_names, old_name, new_name);
        schema::rename_identifiers_scoped_inner(*s.expr, r, target, nullptr);
      }
      if (up->where_clause)
        schema::rename_identifiers_scoped_inner(**up->where_clause, r, target, nullptr);
      if (up->from) schema::rewrite_from_clause_column_refs_scoped(*up->from, r, q);
    } else if (auto* del = cmd.get_if<ast::TriggerCmd::Delete>()) {
      if (del->where_clause)
        schema::rename_identifiers_scoped_inner(**del->where_clause, r,
                                                same_name(del->tbl_name.value, key), nullptr);
    } else if (auto* sel = cmd.get_if<ast::TriggerCmd::Select>()) {
      schema::rewrite_select_column_refs_scoped(sel->select, r, q);
    }
  }
  // A column renamed to its own name in other letters is still there.
  if (!same_name(old_name, new_name) && trigger_still_references(*copy, r)) {
    return ombry::err(VarloError::parse("error in trigger " + copy->name +
                                        " after rename: no such column: " + old_name));
  }
  // A trigger the rename does not reach keeps its text as stored.
  if (copy->when_clause == t.when_clause && copy->commands == t.commands && copy->event == t.event)
    return std::shared_ptr<const schema::Trigger>{};
  std::string printed = regenerate_trigger_sql(*copy);
  // The trigger keeps the tree its new text reads as (result columns'
  // implicit names are the new text's), as a reload would give it.
  qorda_parser::parser::Parser reread(printed);
  if (auto again = reread.next_cmd(); again && again.value()) {
    if (auto* ct = again.value()->stmt.get_if<ast::Stmt::CreateTrigger>()) {
      copy->when_clause = std::move(ct->when_clause);
      copy->commands = std::move(ct->commands);
      copy->event = std::move(ct->event);
    }
  }
  if (printed != copy->sql) copy->sql = std::move(printed);
  if (copy->sql == t.sql && copy->when_clause == t.when_clause && copy->commands == t.commands &&
      copy->event == t.event)
    return std::shared_ptr<const schema::Trigger>{};
  return std::shared_ptr<const schema::Trigger>(std::move(copy));
}

// The changed trigger lists of one catalogue, by the table they are on.
using TriggerLists =
    std::vector<std::pair<std::string, std::vector<std::shared_ptr<const schema::Trigger>>>>;

VResult<TriggerLists> trigger_change(const schema::Schema& cat, const std::string& key,
                                     const std::string& old_name, const std::string& new_name) {
  TriggerLists out;
  for (const auto& [table_key, deque] : cat.triggers()) {
    std::vector<std::shared_ptr<const schema::Trigger>> list(deque.begin(), deque.end());
    bool changed = false;
    for (auto& tr : list) {
      if (!tr) continue;
      if (auto renamed = TRY(renamed_trigger(*tr, key, old_name, new_name))) {
        tr = std::move(renamed);
        changed = true;
      }
    }
    if (changed) out.emplace_back(table_key, std::move(list));
  }
  return out;
}

void install_triggers(schema::Schema& cat, TriggerLists& lists) {
  for (auto& [table_key, list] : lists) {
    cat.remove_triggers_for_table(table_key);
    // add_trigger puts each in front: adding in reverse keeps the order.
    for (auto it = list.rbegin(); it != list.rend(); ++it) cat.add_trigger(**it, table_key);
  }
}

void install_view(schema::Schema& cat, ViewRewrite& rw) {
  auto current = cat.get_view(rw.key);
  if (!current) return;  // gone since it was collected: nothing to change
  schema::View view = *current;
  view.sql = std::move(rw.view.sql);
  view.select = std::move(rw.view.select);
  view.columns = std::move(rw.view.columns);
  // The query its new text reads as: result columns take their implicit
  // names from it, as when the view is loaded again.
  qorda_parser::parser::Parser reread(view.sql);
  if (auto again = reread.next_cmd(); again && again.value()) {
    if (auto* cv = again.value()->stmt.get_if<ast::Stmt::CreateView>())
      view.select = std::move(cv->select);
  }
  (void)cat.remove_view(rw.key);
  (void)cat.add_view(std::move(view));
}

// Every view of a temporary or attached database must still compile.
VResult<void> check_views(ConnectionPort& conn, std::size_t db, const std::string& key,
                          std::size_t column_index, const std::string& old_name) {
  auto cat = conn.schema(db);
  if (!cat) return {};
  auto table = cat->get_table(key);
  if (!table) return ombry::err(VarloError::internal("table being ALTERed should be in schema"));
  if (table->columns().size() <= column_index)
    return ombry::err(VarloError::internal("column being ALTERed should be in schema"));
  const std::string database = conn.database_name(db).value_or("main");
  for (const auto& [view_key, view] : cat->views()) {
    if (!view) continue;
    // Qualified, so the view of this database is the one compiled.
    const std::string sql = "SELECT * FROM " + schema::quote_identifier(database) + "." +
                            schema::quote_identifier(view_key);
    auto stmt = conn.prepare_nested_statement(sql);
    if (!stmt) {
      return ombry::err(VarloError::parse("cannot rename column \"" + old_name +
                                          "\": referenced in VIEW " + view_key + ": " + view->sql +
                                          ". " + stmt.error().to_string()));
    }
  }
  return {};
}

}  // namespace alter_column_detail

VResult<std::shared_ptr<const schema::Trigger>> trigger_after_column_rename(
    const schema::Trigger& trigger, const std::string& table_key, const std::string& old_name,
    const std::string& new_name) {
  return alter_column_detail::renamed_trigger(trigger, table_key, old_name, new_name);
}

VResult<InsnFunctionStepResult> op_alter_column(const Program& program, ProgramState& state,
                                                const Insn& i,
                                                const std::shared_ptr<storage::Pager>&) {
  namespace d = alter_column_detail;
  const auto* k = TRY(insn_of<insn::AlterColumn>(i));
  if (!program.connection) return ombry::err(VarloError::internal("no connection"));
  if (!k->definition) return ombry::err(VarloError::internal("AlterColumn without a definition"));
  ConnectionPort& conn = *program.connection;
  const std::string key = schema::normalize_ident(k->table);

  // The old name, from the catalogue statements compile against.
  std::string old_name;
  std::vector<std::string> table_columns;
  {
    auto cat = conn.schema(k->db);
    auto table = cat ? cat->get_table(key) : std::nullopt;
    if (!table) return ombry::err(VarloError::internal("table being ALTERed should be in schema"));
    if (k->column_index >= table->columns().size())
      return ombry::err(VarloError::internal("column being ALTERed should be in schema"));
    const auto& name = table->columns()[k->column_index].name;
    if (!name) return ombry::err(VarloError::internal("column being ALTERed should be named"));
    old_name = *name;
    for (const auto& c : table->columns())
      if (c.name) table_columns.push_back(*c.name);
  }
  schema::Column new_column = TRY(schema::Column::try_from(*k->definition));
  const std::string new_name = k->definition->col_name.value;

  // Views are rewritten against the catalogue as it is before the rename.
  std::vector<d::ViewRewrite> views;
  if (k->rename) {
    const auto database = conn.database_name(k->db);
    if (!database) {
      return ombry::err(VarloError::internal("unknown database id " + std::to_string(k->db) +
                                             " during ALTER TABLE"));
    }
    if (auto cat = conn.schema(k->db))
      TRY(d::collect_view_rewrites(*cat, k->db, key, *database, old_name, new_name, table_columns,
                                   views));
    if (k->db != 1 && conn.has_temp_objects()) {
      if (auto temp = conn.schema(1))
        TRY(d::collect_view_rewrites(*temp, 1, key, *database, old_name, new_name, table_columns,
                                     views));
    }
  }

  // Everything is built before anything is installed.
  schema::Schema* cat = TRY(conn.schema_for_change(k->db));
  d::TableChange change = TRY(d::table_change(*cat, *k, key, std::move(new_column), new_name));
  d::TriggerLists triggers;
  d::TriggerLists temp_triggers;
  schema::Schema* temp = nullptr;
  if (k->rename) {
    triggers = TRY(d::trigger_change(*cat, key, old_name, new_name));
    const bool temp_involved =
        k->db != 1 && conn.has_temp_objects() &&
        (!views.empty() || (conn.schema(1) && !conn.schema(1)->triggers().empty()));
    if (temp_involved) {
      temp = TRY(conn.schema_for_change(1));
      temp_triggers = TRY(d::trigger_change(*temp, key, old_name, new_name));
    }
  }
  // The view check needs the changed catalogue; a failure puts this one back.
  std::optional<schema::Schema> before;
  std::optional<schema::Schema> temp_before;
  if (k->rename && k->db != 0) {
    before = *cat;
    if (temp) temp_before = *temp;
  }

  d::install_table_change(*cat, change, key);
  if (!k->rename) return advance(state);
  d::install_triggers(*cat, triggers);
  if (temp) d::install_triggers(*temp, temp_triggers);
  for (auto& rw : views) {
    schema::Schema* target = rw.db == k->db ? cat : TRY(conn.schema_for_change(rw.db));
    d::install_view(*target, rw);
  }
  // Columns are derived again against the changed table.
  schema::refresh_view_columns(*cat);
  if (temp) schema::refresh_view_columns(*temp);
  if (k->db != 0) {
    auto checked = d::check_views(conn, k->db, key, k->column_index, old_name);
    if (!checked) {
      *cat = std::move(*before);
      if (temp_before) *temp = std::move(*temp_before);
      return ombry::err(std::move(checked).error());
    }
  }
  return advance(state);
}

}  // namespace qorda_core::vdbe
