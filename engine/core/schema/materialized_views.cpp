// The catalogue's registry of materialized views: each view's run-time
// object, its CREATE text, the storage table that holds its rows, and for
// each base table the views that read it. Views are completed at the end
// of a load, once every table they read and their state tables are known.
#include <algorithm>
#include <atomic>
#include <type_traits>

#include "common/log.h"
#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/parser.h"

namespace qorda_core::schema {

namespace materialized_views_detail {

class SourceTableCollector {
 public:
  explicit SourceTableCollector(std::vector<std::string>& out) : out_(out) {}

  template <class T>
  void walk(const T& v) {
    namespace d = ast::detail;
    if constexpr (std::is_same_v<T, ast::SelectTable::Table>) {
      out_.push_back(v.name.name.value);
    } else {
      d::for_each_part(v, [this](const auto& part) { this->walk(part); });
    }
  }

 private:
  std::vector<std::string>& out_;
};

std::vector<std::string> materialized_view_sources(const std::string& sql) {
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd || !cmd.value() || cmd.value()->kind != ast::Cmd::Kind::Stmt) return {};
  const auto* mv = cmd.value()->stmt.get_if<ast::Stmt::CreateMaterializedView>();
  if (mv == nullptr) return {};
  return tables_read_by(mv->select);
}

}  // namespace materialized_views_detail

std::vector<std::string> tables_read_by(const ast::Select& select) {
  std::vector<std::string> out;
  materialized_views_detail::SourceTableCollector collector(out);
  collector.walk(select);
  return out;
}

std::string dbsp_state_table_name(std::string_view view) {
  return "__qorda_internal_dbsp_state_v" + std::to_string(kDbspStateVersion) + "_" +
         normalize_ident(view);
}

std::string circuit_view_tbl_name(std::string_view view) { return dbsp_state_table_name(view); }

namespace {
std::atomic<bool> circuit_views_seen{false};
}  // namespace

bool circuit_views_built() { return circuit_views_seen.load(std::memory_order_relaxed); }

std::string dbsp_state_index_name(std::string_view view) {
  return "sqlite_autoindex_" + dbsp_state_table_name(view) + "_1";
}

VResult<void> Schema::populate_materialized_views(const MaterializedViewEngine* engine) {
  auto rows = std::move(materialized_view_rows_);
  auto state_roots = std::move(state_table_roots_);
  auto index_roots = std::move(state_index_roots_);
  materialized_view_rows_.clear();
  state_table_roots_.clear();
  state_index_roots_.clear();
  struct PendingView {
    std::string view;
    std::string sql;
    std::int64_t root = 0;
    std::int64_t state_root = 0;
    std::int64_t index_root = 0;
    bool weighted = false;
  };
  std::vector<PendingView> pending;
  for (auto& [view, row] : rows) {
    const std::string n = normalize_ident(view);
    std::int64_t state_root = 0;
    if (auto it = state_roots.find(n); it != state_roots.end()) state_root = it->second;
    if (state_root == 0 || !has_compatible_dbsp_state_table(view)) {
      OMBRY_LOG(
          warn, "engine::schema",
          "Materialized view '" + view + "' has incompatible version or missing DBSP state table");
      incompatible_materialized_views_.insert(n);
      state_root = 0;
    }
    if (engine == nullptr || !engine->build) {
      for (const auto& table : materialized_views_detail::materialized_view_sources(row.sql)) {
        add_materialized_view_dependency(table, view);
      }
      continue;
    }
    std::int64_t index_root = 0;
    if (auto it = index_roots.find(n); it != index_roots.end()) index_root = it->second;
    if (state_root > 0 && index_root > 0 && engine->state_index) {
      Index idx = TRY(engine->state_index(index_root));
      idx.table_name = dbsp_state_table_name(view);
      idx.name = dbsp_state_index_name(view);
      auto added = add_index(std::make_shared<const Index>(std::move(idx)));
      if (!added.ok() && added.error().to_string().find("already exists") == std::string::npos) {
        return added;
      }
    }
    pending.push_back({view, std::move(row.sql), row.root, state_root, index_root, row.weighted});
  }
  // A view may read another view, whose storage table must be known
  // first: each pass builds what it can, until a pass builds nothing.
  while (!pending.empty()) {
    std::vector<PendingView> waiting;
    std::optional<VarloError> first_error;
    for (auto& p : pending) {
      const std::string n = normalize_ident(p.view);
      auto built = engine->build(*this, p.sql, p.root, p.state_root, p.index_root, p.weighted);
      if (!built.ok()) {
        // A view whose state cannot be used is not registered; the tables
        // it reads are recorded all the same.
        if (incompatible_materialized_views_.contains(n)) {
          for (const auto& table : materialized_views_detail::materialized_view_sources(p.sql)) {
            add_materialized_view_dependency(table, p.view);
          }
          continue;
        }
        if (!first_error) first_error = built.error();
        waiting.push_back(std::move(p));
        continue;
      }
      BuiltMaterializedView b = std::move(built).value();
      auto table = std::make_shared<const BTreeTable>(BTreeTable::make(
          p.root, p.view, {}, std::move(b.columns), TableFlags{}, {}, {}, {}, std::nullopt));
      if (!incompatible_materialized_views_.contains(n)) {
        add_materialized_view(std::move(b.view), std::move(table), p.sql,
                              std::move(b.row_maintenance), b.circuit_kept);
      }
      for (const auto& t : b.referenced_tables) add_materialized_view_dependency(t, p.view);
    }
    if (waiting.size() == pending.size()) return ombry::err(std::move(*first_error));
    pending = std::move(waiting);
  }
  return {};
}

void Schema::add_materialized_view(std::shared_ptr<incremental::IncrementalView> view,
                                   std::shared_ptr<const BTreeTable> table, std::string sql,
                                   std::vector<std::shared_ptr<const Trigger>> row_maintenance,
                                   bool circuit_kept) {
  const std::string n = normalize_ident(table->name);
  table_name_by_root_page_[table->root_page] = n;
  tables_.insert_or_assign(n, Table::btree(std::move(table)));
  materialized_view_names_.insert(n);
  materialized_view_sql_.insert_or_assign(n, std::move(sql));
  auto locked = std::make_shared<LockedIncrementalView>();
  locked->view = std::move(view);
  locked->row_maintenance = std::move(row_maintenance);
  locked->circuit_kept = circuit_kept;
  if (circuit_kept) circuit_views_seen.store(true, std::memory_order_relaxed);
  incremental_views_.insert_or_assign(n, std::move(locked));
}

std::vector<std::shared_ptr<const Trigger>> Schema::view_maintenance_triggers(
    std::string_view table) const {
  std::vector<std::shared_ptr<const Trigger>> out;
  const std::string n = normalize_ident(table);
  std::vector<std::string> seen;
  for (const auto& view : get_dependent_materialized_views(n)) {
    if (std::find(seen.begin(), seen.end(), view) != seen.end()) continue;
    seen.push_back(view);
    auto locked = get_materialized_view(view);
    if (!locked) continue;
    for (const auto& t : locked->row_maintenance) {
      if (normalize_ident(t->table_name) == n) out.push_back(t);
    }
  }
  return out;
}

std::shared_ptr<LockedIncrementalView> Schema::get_materialized_view(std::string_view name) const {
  const auto it = incremental_views_.find(normalize_ident(name));
  return it == incremental_views_.end() ? nullptr : it->second;
}

bool Schema::is_materialized_view(std::string_view name) const {
  return materialized_view_names_.contains(normalize_ident(name));
}

bool Schema::has_compatible_dbsp_state_table(std::string_view view) const {
  return tables_.contains(dbsp_state_table_name(view));
}

void Schema::add_materialized_view_dependency(std::string_view table, std::string_view view) {
  materialized_view_dependencies_[normalize_ident(table)].push_back(normalize_ident(view));
}

std::vector<std::string> Schema::get_dependent_materialized_views(std::string_view table) const {
  const auto it = materialized_view_dependencies_.find(normalize_ident(table));
  return it == materialized_view_dependencies_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace qorda_core::schema
