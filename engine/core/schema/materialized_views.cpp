// The catalogue's record of materialized views: which tables each reads.
// The views' incremental state is kept by no part of this engine, so a
// view is never registered as readable; what is recorded lets writers
// refuse a change that would leave a view's stored rows stale.
#include <type_traits>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/parser.h"

namespace qorda_core::schema {

namespace materialized_views_detail {

// Every table name a SELECT reads from, subqueries and joins included, in
// the order written (a CTE's name counts too: it is harmless extra).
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
  std::vector<std::string> out;
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd || !cmd.value() || cmd.value()->kind != ast::Cmd::Kind::Stmt) return out;
  const auto* mv = cmd.value()->stmt.get_if<ast::Stmt::CreateMaterializedView>();
  if (mv == nullptr) return out;
  SourceTableCollector collector(out);
  collector.walk(mv->select);
  return out;
}

}  // namespace materialized_views_detail

VResult<void> Schema::populate_materialized_views() {
  auto rows = std::move(materialized_view_rows_);
  materialized_view_rows_.clear();
  state_table_roots_.clear();
  state_index_roots_.clear();
  for (const auto& [view, row] : rows) {
    if (!has_compatible_dbsp_state_table(view)) {
      incompatible_materialized_views_.insert(normalize_ident(view));
    }
    // Readers are refused by the view staying unavailable; writers of the
    // tables it reads find it here.
    for (const auto& table : materialized_views_detail::materialized_view_sources(row.first)) {
      add_materialized_view_dependency(table, view);
    }
  }
  return {};
}

bool Schema::has_compatible_dbsp_state_table(std::string_view view) const {
  return tables_.contains("__qorda_internal_dbsp_state_v1_" + normalize_ident(view));
}

void Schema::add_materialized_view_dependency(std::string_view table, std::string_view view) {
  materialized_view_dependencies_[normalize_ident(table)].push_back(normalize_ident(view));
}

std::vector<std::string> Schema::get_dependent_materialized_views(std::string_view table) const {
  const auto it = materialized_view_dependencies_.find(normalize_ident(table));
  return it == materialized_view_dependencies_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace qorda_core::schema
