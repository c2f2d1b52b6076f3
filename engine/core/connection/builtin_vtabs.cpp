#include "engine/core/connection/builtin_vtabs.h"

#include "engine/core/connection/pragma_catalogue.h"
#include "engine/core/json/vtab.h"
#include "engine/core/vtab/internal.h"
#include "engine/core/vtab/series.h"

namespace qorda_core {

namespace {

namespace ext = qorda_ext::types;

// The custom types of the connection's catalogue, one row per type: a
// snapshot taken at each filter.
class QordaTypesCursor final : public vtab::InternalVirtualTableCursor {
 public:
  explicit QordaTypesCursor(vtab::VTabHost& host) : host_(host) {}
  VResult<bool> next() override {
    ++index_;
    return index_ < rows_.size();
  }
  std::int64_t rowid() const override { return static_cast<std::int64_t>(index_) + 1; }
  VResult<types::Value> column(std::size_t column) const override {
    if (index_ >= rows_.size()) return types::Value::null();
    if (column == 0) return types::Value::text(rows_[index_].first);
    if (column == 1) return types::Value::text(rows_[index_].second);
    return types::Value::null();
  }
  VResult<bool> filter(std::span<const types::Value>, std::optional<std::string_view>,
                       std::int32_t) override {
    rows_ = host_.custom_type_definitions();
    index_ = 0;
    return !rows_.empty();
  }

 private:
  vtab::VTabHost& host_;
  std::vector<std::pair<std::string, std::string>> rows_;
  std::size_t index_ = 0;
};

class QordaTypesTable final : public vtab::InternalVirtualTable {
 public:
  std::string debug() const override { return "QordaTypesTable"; }
  std::string name() const override { return "sqlite_qorda_types"; }
  VResult<std::unique_ptr<vtab::InternalVirtualTableCursor>> open(
      vtab::VTabHost& host) const override {
    return std::unique_ptr<vtab::InternalVirtualTableCursor>(
        std::make_unique<QordaTypesCursor>(host));
  }
  vtab::BestIndexResult best_index(std::span<const vtab::ConstraintInfo> constraints,
                                   std::span<const vtab::OrderByInfo>) const override {
    ext::IndexInfo info;
    info.constraint_usages.resize(constraints.size());
    info.estimated_cost = 10.0;
    info.estimated_rows = 20;
    return info;
  }
  std::string sql() const override {
    return "CREATE TABLE sqlite_qorda_types(name TEXT, sql TEXT)";
  }
};

std::vector<std::shared_ptr<const schema::VirtualTable>> make_builtin_virtual_tables() {
  std::vector<std::shared_ptr<const schema::VirtualTable>> out;
  for (const auto& f : pragma_table_functions()) {
    auto t = std::make_shared<schema::VirtualTable>();
    t->name = "pragma_" + std::string(f.name);
    auto cols = schema::VirtualTable::resolve_columns(f.declaration);
    // The declarations are fixed texts: one that does not resolve is a
    // fault of this file, caught by the tests, and the function is left out.
    if (!cols.ok()) continue;
    t->columns = std::move(cols).value();
    t->kind = ext::VTabKind::TableValuedFunction;
    t->vtab_type.v = schema::PragmaVirtualTable{std::string(f.name), f.visible_columns,
                                                f.hidden_columns, f.has_arg};
    t->innocuous = true;
    out.push_back(std::move(t));
  }
  if (auto series =
          schema::VirtualTable::table_valued_function("generate_series", builtin_vtab_modules());
      series.ok()) {
    out.push_back(std::move(series).value());
  }
  for (bool recursive : {false, true}) {
    if (auto t = schema::VirtualTable::internal_table(json::make_json_virtual_table(recursive));
        t.ok()) {
      out.push_back(std::move(t).value());
    }
  }
  if (auto types_table = schema::VirtualTable::internal_table(std::make_unique<QordaTypesTable>());
      types_table.ok()) {
    out.push_back(std::move(types_table).value());
  }
  return out;
}

}  // namespace

const vtab::VTabModuleRegistry& builtin_vtab_modules() {
  static const vtab::VTabModuleRegistry registry = [] {
    vtab::VTabModuleRegistry r;
    r.register_module("generate_series", vtab::VTabImpl{vtab::generate_series_module(),
                                                        ext::VTabKind::TableValuedFunction});
    return r;
  }();
  return registry;
}

const std::vector<std::shared_ptr<const schema::VirtualTable>>& builtin_virtual_tables() {
  static const auto tables = make_builtin_virtual_tables();
  return tables;
}

void add_builtin_virtual_tables(schema::Schema& catalogue) {
  for (const auto& t : builtin_virtual_tables()) (void)catalogue.add_virtual_table(t);
}

std::shared_ptr<schema::Schema> new_catalogue(bool generated_columns_enabled) {
  auto s = schema::Schema::with_options(generated_columns_enabled);
  add_builtin_virtual_tables(*s);
  return s;
}

}  // namespace qorda_core
