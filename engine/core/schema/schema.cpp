#include "engine/core/schema/schema.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "common/ascii.h"
#include "engine/core/schema/fault_injection.h"
#include "engine/core/schema/index_method.h"
#include "engine/core/schema/parser_error.h"
#include "engine/core/schema/view_columns.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/parser.h"

namespace qorda_core::schema {

namespace {

const std::vector<Column>& no_columns() {
  static const std::vector<Column> empty;
  return empty;
}

bool starts_with_folded(std::string_view s, std::string_view prefix) {
  return ombry::ascii::istarts_with(s, prefix);
}

// The (state version, view name) of a materialized view's state table:
// "__qorda_internal_dbsp_state_v" + decimal version + "_" + view name.
std::optional<std::pair<std::uint32_t, std::string>> dbsp_state_table_view(std::string_view table) {
  constexpr std::string_view prefix = "__qorda_internal_dbsp_state_v";
  if (!table.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = table.substr(prefix.size());
  const std::size_t cut = rest.find('_');
  if (cut == std::string_view::npos || cut == 0 || cut > 10) return std::nullopt;
  std::uint64_t version = 0;
  for (const char c : rest.substr(0, cut)) {
    if (c < '0' || c > '9') return std::nullopt;
    version = version * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (version > 0xFFFFFFFFu) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(version), std::string(rest.substr(cut + 1)));
}

VResult<std::optional<ast::Cmd>> parse_first(std::string_view sql) {
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd) return ombry::err(from_parser_error(cmd.error(), ParserErrorAs::Statement));
  return std::move(cmd.value());
}

// The schema table itself, at root page 1.
std::shared_ptr<const BTreeTable> schema_table() {
  std::vector<Column> cols;
  for (auto [name, ty] : {std::pair{"type", "TEXT"},
                          {"name", "TEXT"},
                          {"tbl_name", "TEXT"},
                          {"rootpage", "INT"},
                          {"sql", "TEXT"}}) {
    cols.push_back(Column::make(std::string(name), std::string(ty), std::nullopt, std::nullopt,
                                type_from_name(ty).first, std::nullopt, ColumnFlags{}));
  }
  return std::make_shared<const BTreeTable>(BTreeTable::make(
      1, "sqlite_schema", {}, std::move(cols), TableFlags{}, {}, {}, {}, std::nullopt));
}

}  // namespace

// ---------------------------------------------------------------------------
// Table

const std::string& Table::name() const {
  if (auto* t = btree()) return t->name;
  if (auto* v = virtual_table()) return v->name;
  return subquery()->name;
}

const std::vector<Column>& Table::columns() const {
  if (auto* t = btree()) return t->columns;
  if (auto* v = virtual_table()) return v->columns;
  if (auto* s = subquery()) return s->columns;
  return no_columns();
}

VResult<std::int64_t> Table::get_root_page() const {
  if (auto* t = btree()) return t->root_page;
  if (virtual_table()) {
    return ombry::err(VarloError::internal("Virtual tables do not have a root page"));
  }
  return ombry::err(VarloError::internal("FROM clause subqueries do not have a root page"));
}

std::optional<std::pair<std::size_t, const Column*>> Table::get_column_by_name(
    std::string_view name) const {
  const auto& cols = columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name && eq_ignore_ascii_case(*cols[i].name, name)) {
      return std::make_pair(i, &cols[i]);
    }
  }
  return std::nullopt;
}

std::string_view object_type_name(ObjectType t) {
  switch (t) {
    case ObjectType::Table:
      return "table";
    case ObjectType::View:
      return "view";
    case ObjectType::Index:
      return "index";
  }
  return "table";
}

bool is_system_table(std::string_view name) {
  return starts_with_folded(name, "sqlite_") || starts_with_folded(name, "__qorda_internal_");
}

// ---------------------------------------------------------------------------
// Schema lookups

std::shared_ptr<Schema> Schema::with_options(bool generated_columns_enabled) {
  auto s = std::make_shared<Schema>();
  s->generated_columns_enabled = generated_columns_enabled;
  auto t = schema_table();
  s->table_name_by_root_page_[t->root_page] = t->name;
  s->tables_.emplace(t->name, Table::btree(t));
  return s;
}

std::string Schema::normalize_table_lookup_name(std::string_view name) {
  std::string n = normalize_ident(name);
  if (n == "sqlite_master" || n == "sqlite_temp_schema" || n == "sqlite_temp_master") {
    return "sqlite_schema";
  }
  return n;
}

std::optional<Table> Schema::get_table(std::string_view name) const {
  auto it = tables_.find(normalize_table_lookup_name(name));
  if (it == tables_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const BTreeTable> Schema::get_btree_table(std::string_view name) const {
  auto t = get_table(name);
  return t ? t->btree_shared() : nullptr;
}

std::shared_ptr<const View> Schema::get_view(std::string_view name) const {
  auto it = views_.find(normalize_ident(name));
  return it == views_.end() ? nullptr : it->second;
}

bool Schema::is_unparseable_view(std::string_view name) const {
  return unparseable_views_.contains(normalize_ident(name));
}

std::optional<ObjectType> Schema::get_object_type(std::string_view name) const {
  std::string n = normalize_table_lookup_name(name);
  if (materialized_view_names_.count(n)) return ObjectType::View;
  if (tables_.count(n)) return ObjectType::Table;
  if (views_.count(n)) return ObjectType::View;
  if (index_names_.count(ascii_lower(name))) return ObjectType::Index;
  return std::nullopt;
}

const Index* Schema::get_index(std::string_view table_name, std::string_view index_name) const {
  auto it = indexes_.find(normalize_ident(table_name));
  if (it == indexes_.end()) return nullptr;
  for (const auto& idx : it->second) {
    if (idx->name == index_name) return idx.get();
  }
  return nullptr;
}

std::vector<std::shared_ptr<const Index>> Schema::get_indices(std::string_view table_name) const {
  auto it = indexes_.find(normalize_ident(table_name));
  if (it == indexes_.end()) return {};
  std::vector<std::shared_ptr<const Index>> out;
  for (const auto& idx : it->second) {
    if (!has_backing_btree(*idx)) out.push_back(idx);
  }
  return out;
}

std::vector<std::shared_ptr<const Index>> Schema::get_all_indices(
    std::string_view table_name) const {
  auto it = indexes_.find(normalize_ident(table_name));
  if (it == indexes_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool Schema::has_fts_index(std::string_view table_name) const {
  auto it = indexes_.find(normalize_ident(table_name));
  if (it == indexes_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [](const auto& idx) {
    return idx->index_method && idx->index_method->definition().method_name == "fts";
  });
}

std::shared_ptr<const Trigger> Schema::get_trigger(std::string_view name) const {
  std::string n = normalize_ident(name);
  for (const auto& [table, list] : triggers_) {
    for (const auto& t : list) {
      if (normalize_ident(t->name) == n) return t;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<const Trigger>> Schema::get_triggers_for_table(
    std::string_view table_name) const {
  auto it = triggers_.find(normalize_ident(table_name));
  if (it == triggers_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool Schema::has_child_fks(std::string_view table_name) const {
  auto t = get_btree_table(table_name);
  return t && !t->foreign_keys.empty();
}

bool Schema::is_unique_idx_name(std::string_view name) const {
  for (const auto& [table, list] : indexes_) {
    for (const auto& idx : list) {
      if (idx->name == name) return false;
    }
  }
  return true;
}

std::optional<std::string> Schema::table_name_by_root_page(std::int64_t root_page) const {
  auto it = table_name_by_root_page_.find(root_page);
  if (it == table_name_by_root_page_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Schema changes

namespace {

VResult<void> clash(const Schema& s, std::string_view name) {
  if (auto kind = s.get_object_type(name)) {
    return ombry::err(VarloError::parse(std::string(object_type_name(*kind)) + " \"" +
                                        std::string(name) + "\" already exists"));
  }
  return {};
}

}  // namespace

VResult<void> Schema::add_btree_table(std::shared_ptr<const BTreeTable> table) {
  TRY(clash(*this, table->name));
  std::string n = normalize_ident(table->name);
  table_name_by_root_page_[table->root_page] = n;
  creation_rank_.try_emplace(n, ++last_creation_rank_);
  tables_.insert_or_assign(n, Table::btree(std::move(table)));
  return {};
}

VResult<void> Schema::replace_btree_table(std::string_view old_name,
                                          std::shared_ptr<const BTreeTable> table) {
  const std::uint64_t rank = creation_rank(old_name);
  remove_table(old_name);
  TRY(add_btree_table(table));
  if (rank != 0) creation_rank_[normalize_ident(table->name)] = rank;
  return {};
}

std::uint64_t Schema::creation_rank(std::string_view table_name) const {
  auto it = creation_rank_.find(normalize_ident(table_name));
  return it == creation_rank_.end() ? 0 : it->second;
}

VResult<void> Schema::add_virtual_table(std::shared_ptr<const VirtualTable> table) {
  TRY(clash(*this, table->name));
  std::string n = normalize_ident(table->name);
  tables_.insert_or_assign(n, Table::virtual_table(std::move(table)));
  return {};
}

VResult<void> Schema::add_view(View view) {
  TRY(clash(*this, view.name));
  std::string n = normalize_ident(view.name);
  views_.insert_or_assign(n, std::make_shared<const View>(std::move(view)));
  return {};
}

VResult<void> Schema::add_index(std::shared_ptr<const Index> index) {
  TRY(clash(*this, index->name));
  ++index_names_[ascii_lower(index->name)];
  auto& list = indexes_[normalize_ident(index->table_name)];
  bool replace = index->on_conflict == ast::ResolveType::Replace;
  if (!replace) {
    list.push_front(std::move(index));
    return {};
  }
  auto it = std::find_if(list.begin(), list.end(), [](const std::shared_ptr<const Index>& i) {
    return i->on_conflict == ast::ResolveType::Replace;
  });
  list.insert(it, std::move(index));
  return {};
}

void Schema::add_trigger(Trigger trigger, std::string_view table_name) {
  triggers_[normalize_ident(table_name)].push_front(
      std::make_shared<const Trigger>(std::move(trigger)));
}

void Schema::remove_table(std::string_view name) {
  std::string n = normalize_ident(name);
  auto it = tables_.find(n);
  if (it == tables_.end()) return;
  if (auto* t = it->second.btree()) table_name_by_root_page_.erase(t->root_page);
  tables_.erase(it);
  creation_rank_.erase(n);
  analyze_stats.remove_table(n);
  if (materialized_view_names_.erase(n) > 0) {
    incremental_views_.erase(n);
    materialized_view_sql_.erase(n);
  }
}

VResult<void> Schema::remove_view(std::string_view name) {
  std::string n = normalize_ident(name);
  if (views_.erase(n) > 0 || unparseable_views_.erase(n) > 0) return {};
  if (materialized_view_names_.contains(n)) {
    remove_table(n);
    const std::string state = dbsp_state_table_name(n);
    remove_table(state);
    remove_indices_for_table(state);
    materialized_view_names_.erase(n);
    materialized_view_sql_.erase(n);
    incremental_views_.erase(n);
    for (auto& [table, list] : materialized_view_dependencies_) {
      std::erase(list, n);
    }
    return {};
  }
  return ombry::err(VarloError::parse("no such view: " + n));
}

std::string Schema::ascii_lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void Schema::forget_index_name(std::string_view name) {
  auto it = index_names_.find(ascii_lower(name));
  if (it != index_names_.end() && --it->second == 0) index_names_.erase(it);
}

void Schema::remove_index(const Index& index) {
  auto it = indexes_.find(normalize_ident(index.table_name));
  if (it == indexes_.end()) return;
  auto& list = it->second;
  std::string name = index.name;
  for (const auto& i : list) {
    if (i->name == name) forget_index_name(i->name);
  }
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::shared_ptr<const Index>& i) { return i->name == name; }),
             list.end());
  analyze_stats.remove_index(index.table_name, name);
}

void Schema::remove_indices_for_table(std::string_view table_name) {
  auto it = indexes_.find(normalize_ident(table_name));
  if (it != indexes_.end()) {
    for (const auto& idx : it->second) forget_index_name(idx->name);
    indexes_.erase(it);
  }
  analyze_stats.remove_table(normalize_ident(table_name));
}

VResult<void> Schema::remove_trigger(std::string_view name) {
  std::string n = normalize_ident(name);
  for (auto& [table, list] : triggers_) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (normalize_ident((*it)->name) == n) {
        list.erase(it);
        return {};
      }
    }
  }
  return ombry::err(VarloError::parse("no such trigger: " + n));
}

void Schema::remove_triggers_for_table(std::string_view table_name) {
  triggers_.erase(normalize_ident(table_name));
}

// ---------------------------------------------------------------------------
// Custom types

VResult<void> Schema::add_type_from_sql(std::string_view sql) {
  auto cmd = TRY(parse_first(sql));
  std::optional<TypeDef> def;
  if (cmd && cmd->kind == ast::Cmd::Kind::Stmt) {
    if (const auto* ct = cmd->stmt.get_if<ast::Stmt::CreateType>()) {
      def = TRY(TypeDef::from_create_type(*ct, std::string(sql)));
    } else if (const auto* cd = cmd->stmt.get_if<ast::Stmt::CreateDomain>()) {
      def = TRY(TypeDef::from_domain(*cd, std::string(sql)));
    }
  }
  if (!def) return ombry::err(VarloError::parse("invalid type sql: " + std::string(sql)));
  std::string key = normalize_ident(def->name);
  types_[std::move(key)] = std::make_shared<const TypeDef>(std::move(*def));
  return {};
}

void Schema::remove_type(std::string_view name) { types_.erase(normalize_ident(name)); }

std::shared_ptr<const TypeDef> Schema::get_type_def_unchecked(std::string_view name) const {
  auto it = types_.find(normalize_ident(name));
  return it == types_.end() ? nullptr : it->second;
}

VResult<std::vector<std::shared_ptr<const TypeDef>>> Schema::resolve_base_type_chain(
    std::string_view name) const {
  std::vector<std::shared_ptr<const TypeDef>> chain;
  std::set<std::string> seen;
  std::string key = normalize_ident(name);
  for (;;) {
    if (!seen.insert(key).second) {
      return ombry::err(VarloError::parse("circular type dependency detected: " + key));
    }
    auto it = types_.find(key);
    if (it == types_.end()) return chain;
    chain.push_back(it->second);
    const TypeDef& t = *it->second;
    key = t.kind == TypeDef::Kind::Struct || t.kind == TypeDef::Kind::Union
              ? std::string("blob")
              : normalize_ident(t.base);
  }
}

std::vector<std::shared_ptr<const TypeDef>> Schema::resolve_type_unchecked(
    std::string_view name) const {
  auto chain = resolve_base_type_chain(name);
  if (!chain) return {};
  return std::move(*chain);
}

namespace {
thread_local bool fail_next_copy = false;
}  // namespace

void fail_next_schema_copy_for_testing() { fail_next_copy = true; }

// Running out of memory while copying is OutOfMemory: the shared catalogue
// is left as it was and the partial copy released.
VResult<std::shared_ptr<Schema>> Schema::try_make_mut(const std::shared_ptr<const Schema>& s) {
  try {
    if (fail_next_copy) {
      fail_next_copy = false;
      throw std::bad_alloc();
    }
    return std::make_shared<Schema>(*s);
  } catch (const std::bad_alloc&) {
    return ombry::err(VarloError::out_of_memory());
  } catch (const std::length_error&) {
    return ombry::err(VarloError::out_of_memory());
  }
}

// ---------------------------------------------------------------------------
// Sequences

std::shared_ptr<const Sequence> Schema::get_sequence(std::string_view name) const {
  auto it = sequences_.find(normalize_ident(name));
  return it == sequences_.end() ? nullptr : it->second;
}

void Schema::add_sequence(std::shared_ptr<const Sequence> sequence) {
  std::string key = normalize_ident(sequence->name);
  sequences_[std::move(key)] = std::move(sequence);
}

void Schema::remove_sequence(std::string_view name) {
  const std::string key = normalize_ident(name);
  sequences_.erase(key);
  remove_table(sequence_backing_table_name(key));
}

std::vector<std::pair<std::string, std::string>> Schema::sequence_backing_table_names() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, table] : tables_) {
    if (key.starts_with(kSequenceBackingPrefix)) {
      out.emplace_back(key, key.substr(kSequenceBackingPrefix.size()));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Loading from the schema table

VResult<void> Schema::handle_schema_row(std::string_view type, std::string_view name,
                                        std::string_view tbl_name, std::int64_t root_page,
                                        std::optional<std::string_view> sql,
                                        const VirtualTableConnector& connect) {
  if (type == "table") {
    if (!sql) return ombry::err(VarloError::internal("sql should be present for table"));
    auto cmd = TRY(parse_first(*sql));
    const ast::Stmt::CreateTable* ct = nullptr;
    if (cmd && cmd->kind == ast::Cmd::Kind::Stmt) {
      // The stored statement was parsed whole, comments and all. A table
      // whose module is not registered keeps its name in the catalogue
      // without a module, so nothing can open it and no other object can
      // take its name; the rest of the schema loads (its shadow tables are
      // ordinary tables).
      if (const auto* cv = cmd->stmt.get_if<ast::CreateVirtualTable>()) {
        if (root_page != 0) {
          return ombry::err(
              VarloError::corrupt("sqlite_schema root_page must be 0 for virtual table " +
                                  std::string(name) + ", got " + std::to_string(root_page)));
        }
        std::shared_ptr<const VirtualTable> connected;
        if (connect) connected = TRY(connect(name, cv->module_name.value, cv->args));
        if (connected) return add_virtual_table(std::move(connected));
        auto placeholder = std::make_shared<VirtualTable>();
        placeholder->name = std::string(name);
        placeholder->kind = qorda_ext::types::VTabKind::VirtualTable;
        placeholder->vtab_type.v = ExtVirtualTable{};
        return add_virtual_table(std::move(placeholder));
      }
      ct = cmd->stmt.get_if<ast::Stmt::CreateTable>();
    }
    if (ct == nullptr) {
      std::string parsed = cmd ? qorda_parser::ast::debug_string(*cmd) : std::string("nothing");
      return ombry::err(VarloError::corrupt(
          "sqlite_schema table row " + std::string(name) + " has unexpected SQL " +
          qorda_parser::ast::debug_string(std::string(*sql)) + ": parsed as " + parsed));
    }
    auto table = TRY(create_table(ct->tbl_name.name.value, ct->body, root_page));
    // Types registered before this row (a table created after its types)
    // apply now; the others after the types load.
    table.resolve_custom_type_affinities(*this);
    table.propagate_domain_constraints(*this);
    // Generated columns load whatever the switch says: files written by
    // other writers hold them, and refusing would refuse the whole file.
    loaded_tables_.push_back(table.name);
    // Only state tables of the current version are recorded; the table
    // itself loads whatever its version.
    if (const auto state = dbsp_state_table_view(table.name); state && state->first == 1) {
      state_table_roots_[state->second] = root_page;
    }
    // An AUTOINCREMENT table comes with its implicit sequence.
    if (table.has_autoincrement) {
      const std::string seq = autoincrement_sequence_name(normalize_ident(table.name));
      if (!get_sequence(seq)) {
        auto made = TRY(Sequence::make(seq, 1, 1, std::nullopt, std::nullopt, false));
        add_sequence(std::make_shared<const Sequence>(std::move(made)));
      }
    }
    return add_btree_table(std::make_shared<const BTreeTable>(std::move(table)));
  }
  if (type == "index") {
    if (!sql) {
      if (const auto state = dbsp_state_table_view(tbl_name); state && state->first == 1) {
        state_index_roots_[state->second] = root_page;
      }
      pending_auto_indexes_.push_back(
          PendingAutoIndex{std::string(tbl_name), std::string(name), root_page});
    } else {
      pending_indexes_.push_back({std::string(tbl_name), {std::string(*sql), root_page}});
    }
    return {};
  }
  if (type == "view") {
    if (!sql) return ombry::err(VarloError::internal("sql should be present for view"));
    auto cmd = parse_first(*sql);
    if (!cmd.ok() || !*cmd || (*cmd)->kind != ast::Cmd::Kind::Stmt) {
      // Such a view stays unavailable but can be dropped.
      unparseable_views_.insert(normalize_ident(name));
      return {};
    }
    if (auto* cv = (*cmd)->stmt.get_if<ast::Stmt::CreateView>()) {
      TRY(validate_select_for_unsupported_features(cv->select));
      View view;
      view.name = std::string(name);
      view.sql = std::string(*sql);
      // A view may outlive the tables it reads (DROP TABLE leaves it): it
      // then loads without columns, and naming it reports what is missing.
      if (auto derived = extract_view_columns(cv->select, *this); derived.ok()) {
        view.columns = derived.value().flat_columns();
        apply_view_column_names(view.columns, cv->columns);
      } else {
        // Its tables are not in this database (a temporary view over main's
        // tables) or gone: a column list still names the columns.
        for (const auto& c : cv->columns) {
          view.columns.push_back(Column::make(c.col_name.value, "", std::nullopt, std::nullopt,
                                              type_from_name("").first, std::nullopt,
                                              ColumnFlags{}));
        }
      }
      view.select = std::move(cv->select);
      return add_view(std::move(view));
    }
    // A materialized view is completed once every table is known.
    if ((*cmd)->stmt.is<ast::Stmt::CreateMaterializedView>()) {
      materialized_view_rows_.insert_or_assign(
          std::string(name),
          MaterializedViewRow{std::string(*sql), root_page,
                              normalize_ident(tbl_name) == circuit_view_tbl_name(name)});
    }
    return {};
  }
  if (type == "trigger") {
    if (!sql) return ombry::err(VarloError::internal("sql should be present for trigger"));
    auto cmd = TRY(parse_first(*sql));
    const ast::Stmt::CreateTrigger* tr = nullptr;
    if (cmd && cmd->kind == ast::Cmd::Kind::Stmt) tr = cmd->stmt.get_if<ast::Stmt::CreateTrigger>();
    if (tr == nullptr)
      return ombry::err(VarloError::parse("invalid trigger sql: " + std::string(*sql)));
    Trigger t;
    t.name = std::string(name);
    t.sql = std::string(*sql);
    t.table_name = tr->tbl_name.name.value;
    t.time = tr->time.value_or(ast::TriggerTime::Before);
    t.event = tr->event;
    t.for_each_row = tr->for_each_row;
    t.when_clause = tr->when_clause;
    t.commands = tr->commands;
    t.temporary = tr->temporary;
    if (tr->tbl_name.db_name) {
      const auto& db = tr->tbl_name.db_name->value;
      t.target_database_id = eq_ignore_ascii_case(db, "main")   ? 0
                             : eq_ignore_ascii_case(db, "temp") ? 1
                                                                : static_cast<std::size_t>(-1);
    }
    std::string table_name = t.table_name;
    add_trigger(std::move(t), table_name);
    return {};
  }
  return {};
}

VResult<void> Schema::populate_indices(const IndexMethodLookup& methods) {
  // A table's automatic indexes come before its declared ones, which then
  // go in front of them as each was created: a table's index list reads
  // the same after a reopen as after the CREATE statements.
  auto indexes = std::move(pending_indexes_);
  pending_indexes_.clear();

  // Automatic index rows, grouped per table in row order.
  auto autos = std::move(pending_auto_indexes_);
  pending_auto_indexes_.clear();
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> by_table;
  for (auto& a : autos) by_table[a.table_name].emplace_back(a.index_name, a.root_page);
  // A table whose UNIQUE or PRIMARY KEY constraints have no index rows at
  // all is damaged: read without them it would accept duplicates.
  std::set<std::string> with_rows;
  for (const auto& [tbl, rows] : by_table) with_rows.insert(normalize_ident(tbl));
  auto loaded = std::move(loaded_tables_);
  loaded_tables_.clear();
  for (const auto& name : loaded) {
    if (with_rows.count(name)) continue;
    // The engine's types table declares a key it keeps no index for.
    if (name == kInternalTypesTable) continue;
    auto table = get_btree_table(name);
    if (!table) continue;
    for (const auto& set : table->unique_sets) {
      // A WITHOUT ROWID table is keyed by its primary key: no index row.
      if (set.is_primary_key && !table->has_rowid) continue;
      if (set.is_primary_key && set.columns.size() == 1) {
        auto col = table->get_column(set.columns[0].first);
        if (col && col->second->is_rowid_alias()) continue;
      }
      return ombry::err(VarloError::corrupt(
          std::string("Missing automatic index entry for ") +
          (set.is_primary_key ? "primary key" : "UNIQUE constraint") + " on table " + table->name));
    }
  }
  for (auto& [tbl, rows] : by_table) {
    auto table = get_btree_table(tbl);
    if (!table) {
      std::string list = "[";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) list += ", ";
        list += "(\"" + rows[i].first + "\", " + std::to_string(rows[i].second) + ")";
      }
      list += "]";
      return ombry::err(
          VarloError::corrupt("sqlite_schema contains automatic index for missing table '" + tbl +
                              "': indexes=" + list));
    }
    std::size_t next = 0;
    for (const auto& set : table->unique_sets) {
      if (set.is_primary_key) {
        if (!table->has_rowid) continue;
        if (set.columns.size() == 1) {
          auto col = table->get_column(set.columns[0].first);
          if (!col) {
            return ombry::err(VarloError::parse("Column " + set.columns[0].first +
                                                " not found in table " + table->name));
          }
          if (col->second->is_rowid_alias()) continue;
        }
        if (next >= rows.size()) {
          return ombry::err(VarloError::internal(
              "Missing automatic index entry for primary key on table " + table->name));
        }
        auto idx = TRY(Index::automatic_from_primary_key(*table, rows[next++],
                                                         table->primary_key_columns.size(),
                                                         set.conflict_clause, set.collations));
        TRY(add_index(std::make_shared<const Index>(std::move(idx))));
      } else {
        std::vector<std::pair<std::size_t, ast::SortOrder>> keys;
        for (const auto& [cname, order] : set.columns) {
          auto col = table->get_column(cname);
          if (!col) {
            return ombry::err(
                VarloError::parse("Column " + cname + " not found in table " + table->name));
          }
          keys.emplace_back(col->first, order);
        }
        if (next >= rows.size()) {
          return ombry::err(VarloError::internal(
              "Missing automatic index entry for UNIQUE constraint on table " + table->name));
        }
        auto idx = TRY(Index::automatic_from_unique(*table, rows[next++], std::move(keys),
                                                    set.conflict_clause, set.collations));
        TRY(add_index(std::make_shared<const Index>(std::move(idx))));
      }
    }
    if (next < rows.size()) {
      return ombry::err(VarloError::internal(
          "all automatic indexes parsed from sqlite_schema should have been consumed, but " +
          std::to_string(rows.size() - next) + " remain"));
    }
  }
  for (auto& [tbl, sql_root] : indexes) {
    auto table = get_btree_table(tbl);
    if (!table) {
      return ombry::err(VarloError::corrupt("sqlite_schema contains index for missing table '" +
                                            tbl + "': rootpage=" + std::to_string(sql_root.second) +
                                            " sql=" + sql_root.first));
    }
    auto idx = TRY(Index::from_sql(sql_root.first, sql_root.second, *table, methods));
    TRY(add_index(std::make_shared<const Index>(std::move(idx))));
  }
  return {};
}

}  // namespace qorda_core::schema
