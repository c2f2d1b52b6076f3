#include "engine/core/connection/analyze_stats.h"

#include "common/ascii.h"
#include "common/log.h"
#include "engine/core/connection/connection.h"
#include "engine/core/connection/database.h"
#include "engine/core/connection/statement.h"

namespace qorda_core {

namespace {

constexpr std::string_view kTarget = "qorda_core::stats";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool is_analyze_text(std::string_view sql) {
  while (!sql.empty() && is_space(sql.front())) sql.remove_prefix(1);
  if (sql.size() < 7) return false;
  return ombry::ascii::istarts_with(sql, "analyze");
}

void refresh_analyze_stats(Connection& conn) {
  if (!conn.pager()->db_initialized()) return;
  if (conn.internal_statements() > 0) return;
  if (conn.get_tx_state().kind == storage::TransactionState::Kind::Write) return;
  const std::shared_ptr<const schema::Schema> current = conn.schema(0);
  if (!current || !current->get_btree_table("sqlite_stat1")) return;
  auto loaded = [&]() -> VResult<schema::AnalyzeStats> {
    auto stmt = TRY(conn.prepare_with_origin("SELECT tbl, idx, stat FROM sqlite_stat1",
                                             PrepareOrigin::Internal));
    auto rows = TRY(stmt->run_collect_rows());
    schema::AnalyzeStats stats;
    for (const auto& row : rows) {
      auto at = [&](std::size_t i) {
        return i < row.size() ? row[i].as_ref() : types::ValueRef::null();
      };
      TRY(schema::load_sqlite_stat1_row(stats, at(0), at(1), at(2), *current));
    }
    return stats;
  }();
  if (!loaded.ok()) {
    OMBRY_LOG(debug, kTarget, "analyze stats kept: " + loaded.error().to_string());
    return;
  }
  auto installed = conn.install_analyze_stats(std::move(loaded).value());
  if (!installed.ok()) {
    OMBRY_LOG(warn, kTarget, "Failed to refresh analyze stats: " + installed.error().to_string());
  }
}

}  // namespace qorda_core
