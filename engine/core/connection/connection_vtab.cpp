// The connection's side of virtual tables: the modules it sees, the tables
// created on it, the module transactions of its open transaction, and what
// built-in table cursors ask of it.
#include <cstdio>

#include "engine/core/connection/builtin_vtabs.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/schema_load.h"
#include "engine/core/connection/statement.h"
#include "engine/core/ext/extension.h"
#include "engine/core/schema/ident.h"
#include "engine/parser/parser.h"

namespace qorda_core {

namespace {

std::shared_lock<std::shared_mutex> conn_vtab_syms_lock(std::shared_mutex& mu,
                                                        const functions::SymbolTable& table) {
  // A compile on this thread already holds the lock.
  if (functions::scoped_symbols() == &table) return {};
  return std::shared_lock(mu);
}

}  // namespace

const vtab::VTabModuleRegistry* Connection::vtab_modules() const {
  const std::uint64_t generation = schema_generation_.load();
  if (generation != module_registry_generation_) {
    auto lock = conn_vtab_syms_lock(syms_lock_, syms_);
    module_registry_ = ext::module_registry(syms_, builtin_vtab_modules());
    module_registry_generation_ = generation;
  }
  return &module_registry_;
}

VResult<std::shared_ptr<const schema::VirtualTable>> Connection::connect_virtual_table(
    std::string_view name, std::string_view module_name, const std::vector<std::string>& args) {
  {
    std::lock_guard lock(vtab_lock_);
    if (auto it = created_vtabs_.find(name); it != created_vtabs_.end()) return it->second;
  }
  // A table this connection already reads keeps its instance: a rebuilt
  // catalogue must not make the module create it again.
  if (auto current = schema(0)) {
    if (auto t = current->get_table(name)) {
      const auto* vt = t->virtual_table();
      if (vt && vt->external() && vt->external()->implementation) {
        return std::get<1>(t->node);
      }
    }
  }
  const vtab::VTabModuleRegistry* modules = vtab_modules();
  if (!modules || !modules->find(module_name)) return std::shared_ptr<const schema::VirtualTable>();
  std::vector<qorda_ext::types::Value> values;
  values.reserve(args.size());
  for (const auto& a : args) values.push_back(types::Value::text(a).to_ffi());
  auto made = schema::VirtualTable::table(std::string(name), std::string(module_name),
                                          std::move(values), *modules);
  if (!made.ok()) return ombry::err(std::move(made).error());
  enter_created_vtab(made.value());
  return std::move(made).value();
}

std::vector<std::shared_ptr<const schema::VirtualTable>> Connection::module_function_tables()
    const {
  std::vector<std::shared_ptr<const schema::VirtualTable>> out;
  auto current = schema(0);
  if (!current) return out;
  for (const auto& [key, t] : current->tables()) {
    const auto* vt = t.virtual_table();
    if (!vt || vt->kind != qorda_ext::types::VTabKind::TableValuedFunction || !vt->external()) {
      continue;
    }
    out.push_back(std::get<1>(t.node));
  }
  return out;
}

VResult<void> Connection::reparse_schema_after_extension_load() {
  if (closed_.load()) return ombry::err(VarloError::internal("Connection closed"));
  auto rows = TRY(run_nested_rows("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema"));
  struct Row {
    std::string name, tbl_name, sql;
    std::int64_t root = 0;
  };
  std::vector<Row> pending;
  for (const auto& r : rows) {
    if (r.size() < 5 || !r[0].is_text() || !r[1].is_text() || !r[2].is_text()) {
      return ombry::err(VarloError::conversion("Expected text value"));
    }
    if (!r[3].is_integer()) return ombry::err(VarloError::conversion("Expected integer value"));
    if (r[0].display() != "table" || !r[4].is_text()) continue;
    pending.push_back({r[1].display(), r[2].display(), r[4].display(), *r[3].as_integer()});
  }
  // Only a table still waiting for its module is built again; every other
  // stored object is in the catalogue already. The modules are asked
  // before the catalogue is locked (connecting reads it).
  std::map<std::string, std::shared_ptr<const schema::VirtualTable>> connected;
  {
    const CompileSymbols symbols(*this);
    auto current = schema(0);
    for (const auto& row : pending) {
      auto existing = current ? current->get_table(row.name) : std::nullopt;
      const auto* vt = existing ? existing->virtual_table() : nullptr;
      if (existing && (!vt || !vt->external() || vt->external()->implementation)) continue;
      auto stmt = qorda_parser::parser::Parser(row.sql).next_cmd();
      if (!stmt.ok() || !stmt.value() || stmt.value()->kind != qorda_parser::ast::Cmd::Kind::Stmt)
        continue;
      const auto* cv = stmt.value()->stmt.get_if<qorda_parser::ast::CreateVirtualTable>();
      if (!cv) continue;
      auto made = connect_virtual_table(row.name, cv->module_name.value, cv->args);
      if (!made.ok() && made.error().kind() == VarloError::Kind::ExtensionError) {
        std::fprintf(stderr, "Warning: %s\n", made.error().to_string().c_str());
        continue;
      }
      connected[row.name] = TRY(std::move(made));
    }
  }
  std::unique_lock lock(schema_lock_);
  std::shared_ptr<schema::Schema> target = schema_mut_;
  if (!target) {
    auto copy = schema::Schema::try_make_mut(schema_);
    if (!copy.ok()) return ombry::err(VarloError::out_of_memory());
    target = copy.value();
  }
  for (const auto& row : pending) {
    auto made = connected.find(row.name);
    if (made == connected.end()) continue;
    if (target->get_table(row.name)) target->remove_table(row.name);
    auto applied = target->handle_schema_row(
        "table", row.name, row.tbl_name, row.root, row.sql,
        [&made](std::string_view, std::string_view, const std::vector<std::string>&)
            -> VResult<std::shared_ptr<const schema::VirtualTable>> { return made->second; });
    if (applied.ok()) continue;
    const VarloError& e = applied.error();
    if (e.kind() == VarloError::Kind::ParseError &&
        e.to_string().find("already exists") != std::string::npos) {
      continue;
    }
    if (!schema_mut_) schema_ = target;
    return ombry::err(e);
  }
  if (!schema_mut_) schema_ = target;
  return {};
}

void Connection::enter_created_vtab(std::shared_ptr<const schema::VirtualTable> table) {
  std::lock_guard lock(vtab_lock_);
  std::string name = table->name;
  created_vtabs_.insert_or_assign(std::move(name), std::move(table));
}

std::shared_ptr<const schema::VirtualTable> Connection::remove_created_vtab(std::string_view name) {
  std::lock_guard lock(vtab_lock_);
  auto it = created_vtabs_.find(name);
  if (it == created_vtabs_.end()) return nullptr;
  auto t = std::move(it->second);
  created_vtabs_.erase(it);
  return t;
}

std::shared_ptr<const schema::VirtualTable> Connection::created_vtab_by_id(std::uint64_t id) const {
  std::lock_guard lock(vtab_lock_);
  for (const auto& [name, t] : created_vtabs_) {
    if (t->vtab_id == id) return t;
  }
  return nullptr;
}

bool Connection::add_vtab_transaction(std::shared_ptr<const schema::VirtualTable> table) {
  std::lock_guard lock(vtab_lock_);
  const std::uint64_t id = table->vtab_id;
  return vtab_transactions_.emplace(id, std::move(table)).second;
}

std::vector<std::shared_ptr<const schema::VirtualTable>> Connection::take_vtab_transactions() {
  std::lock_guard lock(vtab_lock_);
  std::vector<std::shared_ptr<const schema::VirtualTable>> out;
  for (auto& [id, t] : vtab_transactions_) out.push_back(std::move(t));
  vtab_transactions_.clear();
  return out;
}

VResult<std::vector<std::vector<types::Value>>> Connection::run_nested_rows(std::string_view sql) {
  auto stmt = TRY(prepare_with_origin(sql, PrepareOrigin::Internal));
  return stmt->run_collect_rows();
}

std::vector<std::pair<std::string, std::string>> Connection::custom_type_definitions() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto catalogue = schema(0);
  if (!catalogue) return out;
  // An alias is listed under its own definition only.
  for (const auto& [key, def] : catalogue->types()) {
    if (!def || key != schema::normalize_ident(def->name)) continue;
    out.emplace_back(def->display_name(), def->sql);
  }
  return out;
}

}  // namespace qorda_core
