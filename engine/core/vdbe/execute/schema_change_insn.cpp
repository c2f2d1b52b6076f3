// Handlers of the instructions that change the catalogue or free B-trees:
// adding and dropping columns, dropping tables, indexes, views and
// triggers, and destroying or clearing a B-tree. A catalogue change is
// built on a private copy of the object and installed only when it is
// complete, so a failing instruction leaves the connection's catalogue as
// it was; the statement's abort then undoes the file changes.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/rename_table.h"
#include "engine/core/schema/schema.h"
#include "engine/core/schema/view_columns.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/core/vdbe/execute/mvcc_mode.h"
#include "engine/core/vdbe/execute/trigger_sql.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::vdbe {

namespace {

namespace ast = qorda_parser::ast;
using Step = VResult<InsnFunctionStepResult>;
using Pager = std::shared_ptr<storage::Pager>;

VResult<schema::Schema*> catalogue_for_change(const Program& program, std::size_t db) {
  if (!program.connection) return ombry::err(VarloError::internal("no connection"));
  return program.connection->schema_for_change(db);
}

bool is_rowid_name(std::string_view n) {
  return schema::eq_ignore_ascii_case(n, "rowid") || schema::eq_ignore_ascii_case(n, "_rowid_") ||
         schema::eq_ignore_ascii_case(n, "oid");
}

// Binds every generated column's expression to the table's columns: each
// name it uses must be a column of the table, and no generated column may
// depend on itself through others.
VResult<void> prepare_generated_columns(const schema::BTreeTable& t) {
  const std::size_t n = t.columns.size();
  std::vector<std::vector<std::size_t>> deps(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto* g = t.columns[i].generated_type.as_virtual();
    if (!g) continue;
    const std::vector<std::string> names = schema::collect_column_dependencies_of_expr(*g->expr);
    for (const auto& name : names) {
      auto found = t.get_column(name);
      if (!found) {
        if (is_rowid_name(name) && t.has_rowid) continue;
        return ombry::err(VarloError::parse("no such column: " + name));
      }
      deps[i].push_back(found->first);
    }
  }
  // Depth-first search for a cycle among generated columns.
  std::vector<std::uint8_t> mark(n, 0);
  std::function<bool(std::size_t)> cyclic = [&](std::size_t i) {
    if (mark[i] == 1) return true;
    if (mark[i] == 2) return false;
    mark[i] = 1;
    for (std::size_t d : deps[i])
      if (t.columns[d].is_generated() && cyclic(d)) return true;
    mark[i] = 2;
    return false;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (t.columns[i].is_generated() && cyclic(i)) {
      return ombry::err(
          VarloError::parse("generated column loop on \"" + t.columns[i].name.value_or("") + "\""));
    }
  }
  return {};
}

// Replaces the table entry of `cat` with `table` (same name), keeping its
// indexes, triggers and root-page mapping.
VResult<void> install_table(schema::Schema& cat, std::shared_ptr<const schema::BTreeTable> table) {
  const std::string name = table->name;
  return cat.replace_btree_table(name, std::move(table));
}

// The cursor a resumable Destroy or ClearBtree keeps its progress in,
// kept beside the run state (keyed by it, checked by a token in the
// instruction's resumable state) until the B-tree operation completes.
struct HeldCursor {
  std::int64_t token = 0;
  std::shared_ptr<storage::btree::CursorTrait> cursor;
};
std::mutex& held_lock() {
  static std::mutex m;
  return m;
}
std::map<const ProgramState*, HeldCursor>& held_cursors() {
  static std::map<const ProgramState*, HeldCursor> m;
  return m;
}

void release_cursor(ProgramState& state) {
  std::lock_guard g(held_lock());
  held_cursors().erase(&state);
  state.active_op_state.clear();
}

VResult<storage::btree::CursorTrait*> resumable_cursor(const Program& program, ProgramState& state,
                                                       ActiveOpState::Kind kind, std::size_t db,
                                                       std::int64_t root, const Pager& main) {
  static std::atomic<std::int64_t> tokens{0};
  ActiveOpState* s = TRY(state.active_op_state.get(kind));
  std::lock_guard g(held_lock());
  if (s->step == 1) {
    auto it = held_cursors().find(&state);
    if (it == held_cursors().end() || it->second.token != s->a) {
      return ombry::err(VarloError::internal("resumed B-tree operation lost its cursor"));
    }
    return it->second.cursor.get();
  }
  Pager pager = main;
  if (db != 0) {
    if (!program.connection) return ombry::err(VarloError::internal("no connection"));
    pager = program.connection->pager_for_database(db);
  }
  if (!pager) return ombry::err(VarloError::internal("no such database: " + std::to_string(db)));
  auto port = std::make_shared<storage::btree::PagerAdapter>(pager);
  auto c = TRY(storage::btree::BTreeCursor::create(port, root));
  HeldCursor h{++tokens, std::shared_ptr<storage::btree::CursorTrait>(std::move(c))};
  s->step = 1;
  s->a = h.token;
  auto* raw = h.cursor.get();
  held_cursors()[&state] = std::move(h);
  return raw;
}

}  // namespace

Step op_add_column(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::AddColumn>(i));
  if (!k->column) return ombry::err(VarloError::internal("AddColumn without a column"));
  schema::Schema* cat = TRY(catalogue_for_change(program, k->db));
  auto current = cat->get_table(schema::normalize_ident(k->table));
  if (!current) {
    return ombry::err(VarloError::internal("table being altered should be in schema"));
  }
  auto shared = current->btree_shared();
  if (!shared) {
    return ombry::err(VarloError::internal("only btree tables can have columns added"));
  }
  // The program keeps its operands: the change works on copies.
  auto table = std::make_shared<schema::BTreeTable>(*shared);
  table->columns.push_back(*k->column);
  table->columns_changed();
  table->check_constraints.clear();
  for (const auto& c : k->check_constraints)
    if (c) table->check_constraints.push_back(*c);
  table->foreign_keys = k->foreign_keys;
  TRY(prepare_generated_columns(*table));
  TRY(install_table(*cat, std::move(table)));
  // A view over the table with a star reads the new column too.
  schema::refresh_view_columns(*cat);
  return advance(state);
}

Step op_drop_column(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::DropColumn>(i));
  schema::Schema* cat = TRY(catalogue_for_change(program, k->db));
  const std::string key = schema::normalize_ident(k->table);
  auto shared = cat->get_btree_table(key);
  if (!shared) return ombry::err(VarloError::internal("table being ALTERed should be in schema"));
  if (k->column_index >= shared->columns.size()) {
    return ombry::err(VarloError::internal("column being ALTERed should be in schema"));
  }
  const auto& dropped = shared->columns[k->column_index];
  if (!dropped.name)
    return ombry::err(VarloError::internal("column being ALTERed should be named"));
  const std::string name = *dropped.name;
  // Every check runs before anything changes.
  auto indexes = cat->get_all_indices(key);
  for (const auto& idx : indexes) {
    for (const auto& col : idx->columns) {
      if (col.pos_in_table == k->column_index) {
        return ombry::err(VarloError::parse("cannot drop column \"" + name + "\": indexed"));
      }
    }
  }
  auto table = std::make_shared<schema::BTreeTable>(*shared);
  table->columns.erase(table->columns.begin() + static_cast<std::ptrdiff_t>(k->column_index));
  table->columns_changed();
  std::erase_if(table->check_constraints, [&](const schema::CheckConstraint& c) {
    return c.column && schema::eq_ignore_ascii_case(*c.column, name);
  });
  for (const auto& c : table->columns) {
    if (const auto* g = c.generated_type.as_virtual()) {
      const std::vector<std::string> names = schema::collect_column_dependencies_of_expr(*g->expr);
      for (const auto& n : names) {
        if (schema::eq_ignore_ascii_case(n, name)) {
          return ombry::err(
              VarloError::internal("dropped column remained referenced by generated column"));
        }
      }
    }
  }
  // Index keys after the dropped column move down by one.
  std::vector<std::shared_ptr<const schema::Index>> shifted;
  for (const auto& idx : indexes) {
    auto copy = std::make_shared<schema::Index>(*idx);
    for (auto& col : copy->columns) {
      if (col.pos_in_table != schema::kRowidColumn && col.pos_in_table > k->column_index) {
        --col.pos_in_table;
      }
    }
    shifted.push_back(std::move(copy));
  }
  TRY(install_table(*cat, std::move(table)));
  // Re-adding in reverse keeps the catalogue's order (add_index puts each
  // new index in front of the REPLACE group it belongs to).
  for (const auto& idx : indexes) cat->remove_index(*idx);
  for (auto it = shifted.rbegin(); it != shifted.rend(); ++it) TRY(cat->add_index(*it));
  schema::refresh_view_columns(*cat);
  return advance(state);
}

std::string regenerate_trigger_sql(const schema::Trigger& t) {
  ast::Stmt::CreateTrigger ct;
  ct.temporary = t.temporary;
  ct.if_not_exists = false;
  ct.trigger_name = ast::QualifiedName::single(ast::Name::from_string(t.name));
  ct.time = t.time;
  ct.event = t.event;
  ct.tbl_name = ast::QualifiedName::single(ast::Name::from_string(t.table_name));
  ct.for_each_row = t.for_each_row;
  ct.when_clause = t.when_clause;
  ct.commands = t.commands;
  return ast::fmt::to_sql(ast::Stmt(std::move(ct)));
}

Step op_rename_table(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::RenameTable>(i));
  schema::Schema* cat = TRY(catalogue_for_change(program, k->db));
  const std::string old_name = schema::normalize_ident(k->from);
  const std::string new_name = schema::normalize_ident(k->to);
  auto current = cat->get_table(old_name);
  if (!current) return ombry::err(VarloError::internal("table being renamed should be in schema"));
  auto shared = current->btree_shared();
  if (!shared) {
    const auto* vt = current->virtual_table();
    if (!vt) return ombry::err(VarloError::internal("table being renamed is no table"));
    // The module renamed its table already (VRename); the catalogue and the
    // connection's map of created tables take the new name, the instance
    // stays the same.
    auto renamed = std::make_shared<schema::VirtualTable>(*vt);
    renamed->name = k->to;
    cat->remove_table(old_name);
    TRY(cat->add_virtual_table(renamed));
    if (program.connection && program.connection->remove_created_vtab(vt->name)) {
      program.connection->enter_created_vtab(renamed);
    }
    return advance(state);
  }
  // Indexes follow the table; automatic index names carry the table's name.
  const std::string auto_prefix = "sqlite_autoindex_" + old_name + "_";
  auto indexes = cat->get_all_indices(old_name);
  std::vector<std::shared_ptr<const schema::Index>> moved;
  for (const auto& idx : indexes) {
    auto copy = std::make_shared<schema::Index>(*idx);
    copy->table_name = new_name;
    if (copy->name.size() > auto_prefix.size() &&
        schema::eq_ignore_ascii_case(std::string_view(copy->name).substr(0, auto_prefix.size()),
                                     auto_prefix)) {
      copy->name = "sqlite_autoindex_" + k->to + "_" + copy->name.substr(auto_prefix.size());
    }
    moved.push_back(std::move(copy));
  }
  auto renamed_fks = [&](const schema::BTreeTable& t) {
    std::vector<std::shared_ptr<const schema::ForeignKey>> fks;
    bool changed = false;
    for (const auto& fk : t.foreign_keys) {
      if (fk && schema::normalize_ident(fk->parent_table) == old_name) {
        auto copy = std::make_shared<schema::ForeignKey>(*fk);
        copy->parent_table = k->to;
        fks.push_back(std::move(copy));
        changed = true;
      } else {
        fks.push_back(fk);
      }
    }
    return std::make_pair(changed, fks);
  };
  auto table = std::make_shared<schema::BTreeTable>(*shared);
  // The name as written, as the stored row keeps it.
  table->name = k->to;
  table->foreign_keys = renamed_fks(*table).second;
  for (auto& c : table->check_constraints) {
    schema::rewrite_check_expr_table_refs(*c.expr, old_name, k->to);
  }
  // Triggers and views take the texts the stored rows were given, and the
  // trees those texts read as.
  using TriggerList = std::vector<std::shared_ptr<const schema::Trigger>>;
  std::vector<std::pair<std::string, TriggerList>> trigger_lists;
  for (const auto& [key, list] : cat->triggers()) {
    TriggerList changed_list(list.begin(), list.end());
    bool changed = key == old_name;
    for (auto& tr : changed_list) {
      if (!tr) continue;
      schema::SchemaRowText row{"trigger", tr->name, tr->table_name, tr->sql};
      row = TRY(schema::rename_table_in_schema_row(std::move(row), k->from, k->to));
      if (row.sql == tr->sql && key != old_name) continue;
      auto copy = std::make_shared<schema::Trigger>(*tr);
      copy->sql = *row.sql;
      copy->table_name = row.tbl_name;
      qorda_parser::parser::Parser reread(copy->sql);
      if (auto again = reread.next_cmd(); again && again.value()) {
        if (auto* ct = again.value()->stmt.get_if<ast::Stmt::CreateTrigger>()) {
          copy->when_clause = std::move(ct->when_clause);
          copy->commands = std::move(ct->commands);
          copy->event = std::move(ct->event);
        }
      }
      tr = std::move(copy);
      changed = true;
    }
    if (changed) trigger_lists.emplace_back(key, std::move(changed_list));
  }
  std::vector<schema::View> views;
  for (const auto& [key, view] : cat->views()) {
    if (!view) continue;
    schema::SchemaRowText row{"view", view->name, view->name, view->sql};
    row = TRY(schema::rename_table_in_schema_row(std::move(row), k->from, k->to));
    if (row.sql == view->sql) continue;
    schema::View copy = *view;
    copy.sql = *row.sql;
    qorda_parser::parser::Parser reread(copy.sql);
    if (auto again = reread.next_cmd(); again && again.value()) {
      if (auto* cv = again.value()->stmt.get_if<ast::Stmt::CreateView>())
        copy.select = std::move(cv->select);
    }
    views.push_back(std::move(copy));
  }
  // Other tables' foreign keys that name the old table as their parent.
  std::vector<std::shared_ptr<const schema::BTreeTable>> others;
  for (const auto& [key, t] : cat->tables()) {
    const auto* b = t.btree();
    if (!b || key == old_name || key == new_name) continue;
    auto [changed, fks] = renamed_fks(*b);
    if (!changed) continue;
    auto copy = std::make_shared<schema::BTreeTable>(*b);
    copy->foreign_keys = std::move(fks);
    others.push_back(std::move(copy));
  }
  cat->remove_indices_for_table(old_name);
  TRY(cat->replace_btree_table(old_name, std::move(table)));
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) TRY(cat->add_index(*it));
  for (auto& t : others) TRY(install_table(*cat, std::move(t)));
  for (auto& [key, list] : trigger_lists) {
    cat->remove_triggers_for_table(key);
    const std::string on = key == old_name ? new_name : key;
    // add_trigger puts each in front: adding in reverse keeps the order.
    for (auto it = list.rbegin(); it != list.rend(); ++it) cat->add_trigger(**it, on);
  }
  for (auto& v : views) {
    (void)cat->remove_view(v.name);
    TRY(cat->add_view(std::move(v)));
  }
  // Temporary triggers that name the main table take the texts the
  // statement stored for them, unless a temporary table of the old name is
  // what their bare names mean.
  if (k->db != 1 && program.connection && program.connection->has_temp_objects()) {
    schema::Schema* temp = TRY(catalogue_for_change(program, 1));
    if (!temp->get_table(old_name)) {
      std::vector<std::shared_ptr<const schema::Trigger>> all;
      for (const auto& [key, list] : temp->triggers())
        for (const auto& tr : list)
          if (tr) all.push_back(tr);
      for (const auto& tr : all) {
        auto text = schema::rewrite_trigger_sql_for_table_rename(tr->sql, k->from, k->to, "main");
        if (!text || text.value() == tr->sql) continue;
        qorda_parser::parser::Parser stored(tr->sql);
        qorda_parser::parser::Parser reread(text.value());
        auto before = stored.next_cmd();
        auto again = reread.next_cmd();
        if (!again || !again.value()) continue;
        auto* ct = again.value()->stmt.get_if<ast::Stmt::CreateTrigger>();
        if (ct == nullptr) continue;
        if (before && before.value() && before.value()->stmt == again.value()->stmt) continue;
        schema::Trigger copy = *tr;
        copy.sql = text.value();
        copy.table_name = ct->tbl_name.name.value;
        copy.when_clause = std::move(ct->when_clause);
        copy.commands = std::move(ct->commands);
        copy.event = std::move(ct->event);
        (void)temp->remove_trigger(tr->name);
        temp->add_trigger(std::move(copy), schema::normalize_ident(ct->tbl_name.name.value));
      }
    }
  }
  return advance(state);
}

Step op_drop_table(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::DropTable>(i));
  schema::Schema* cat = TRY(catalogue_for_change(program, k->db));
  cat->remove_indices_for_table(k->table_name);
  cat->remove_triggers_for_table(k->table_name);
  cat->remove_table(k->table_name);
  return advance(state);
}

Step op_drop_index(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::DropIndex>(i));
  if (!k->index) return ombry::err(VarloError::internal("DropIndex without an index"));
  schema::Schema* cat = TRY(catalogue_for_change(program, k->db));
  cat->remove_index(*k->index);
  return advance(state);
}

Step op_drop_view(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::DropView>(i));
  schema::Schema* cat = TRY(catalogue_for_change(program, k->db));
  (void)cat->remove_view(k->view_name);  // an absent view is no error
  return advance(state);
}

Step op_drop_trigger(const Program& program, ProgramState& state, const Insn& i, const Pager&) {
  const auto* k = TRY(insn_of<insn::DropTrigger>(i));
  schema::Schema* cat = TRY(catalogue_for_change(program, k->db));
  (void)cat->remove_trigger(k->trigger_name);  // an absent trigger is no error
  return advance(state);
}

Step op_destroy(const Program& program, ProgramState& state, const Insn& i, const Pager& main) {
  const auto* k = TRY(insn_of<insn::Destroy>(i));
  // In multi-version mode the checkpoint frees the B-tree of a dropped
  // object once its schema row's delete is written.
  if (mvcc_mode::store_of(program, k->db)) return advance(state);
  auto* c =
      TRY(resumable_cursor(program, state, ActiveOpState::Kind::Destroy, k->db, k->root, main));
  OMBRY_VTRY_IO(c->btree_destroy());
  release_cursor(state);
  // Root pages never move here, so no root was relocated.
  if (k->former_root_reg != 0) {
    TRY(state.reg(k->former_root_reg))->set_value(types::Value::integer(0));
  }
  return advance(state);
}

Step op_clear_btree(const Program& program, ProgramState& state, const Insn& i, const Pager& main) {
  const auto* k = TRY(insn_of<insn::ClearBtree>(i));
  if (mvcc_mode::store_of(program, k->db)) {
    return ombry::err(VarloError::internal("ClearBtree is not supported in MVCC mode"));
  }
  auto* c =
      TRY(resumable_cursor(program, state, ActiveOpState::Kind::ClearBtree, k->db, k->root, main));
  auto r = c->clear_btree();
  if (!r.ok()) {
    const auto kind = r.error().kind();
    if (kind != VarloError::Kind::Busy && kind != VarloError::Kind::BusySnapshot) {
      release_cursor(state);
    }
    return ombry::err(std::move(r).error());
  }
  if (r.value().is_io()) return InsnFunctionStepResult::wait(std::move(r.value()).io());
  release_cursor(state);
  // No cursor of this program may keep a page of the emptied tree.
  for (auto& slot : state.cursors) {
    if (!slot) continue;
    if (auto bt = state.btree_cursor(static_cast<std::size_t>(&slot - state.cursors.data()));
        bt.ok() && bt.value() != nullptr) {
      bt.value()->invalidate_btree_cache();
    }
  }
  return advance(state);
}

}  // namespace qorda_core::vdbe
