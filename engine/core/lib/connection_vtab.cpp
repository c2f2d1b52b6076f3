// The connection's side of virtual tables: the modules it sees, the tables
// created on it, the module transactions of its open transaction, and what
// built-in table cursors ask of it.
#include "engine/core/lib/builtin_vtabs.h"
#include "engine/core/lib/connection.h"
#include "engine/core/lib/statement.h"
#include "engine/core/schema/ident.h"

namespace qorda_core {

const vtab::VTabModuleRegistry* Connection::vtab_modules() const { return &builtin_vtab_modules(); }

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
