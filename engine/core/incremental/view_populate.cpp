#include "engine/core/incremental/view_populate.h"

#include "engine/core/incremental/incremental_view.h"

namespace qorda_core::incremental {

using io::IOResult;

std::string PopulateState::debug() const {
  if (const auto* a = std::get_if<ProcessingAllTables>(&state)) {
    return "ProcessingAllTables { current_idx: " + std::to_string(a->current_idx) +
           ", num_queries: " + std::to_string(a->queries.size()) + " }";
  }
  if (const auto* o = std::get_if<ProcessingOneTable>(&state)) {
    return "ProcessingOneTable { current_idx: " + std::to_string(o->current_idx) +
           ", rows_processed: " + std::to_string(o->rows_processed) +
           ", has_pending: " + (o->pending ? "true" : "false") +
           ", total_queries: " + std::to_string(o->queries.size()) + " }";
  }
  return std::holds_alternative<Start>(state) ? "Start" : "Done";
}

namespace {

// The rowid of a population row and its column values: the rowid alias
// column's integer, or the trailing rowid that the query added (taken off
// the values); none when the row carries no integer there.
std::optional<std::int64_t> take_rowid(const schema::BTreeTable& table,
                                       std::vector<types::Value>& values) {
  std::optional<std::size_t> alias;
  std::size_t visible = 0;
  for (const auto& c : table.columns) {
    if (c.hidden()) continue;
    if (c.is_rowid_alias()) alias = visible;
    ++visible;
  }
  if (alias) {
    if (*alias < values.size() && values[*alias].is_integer()) return *values[*alias].as_integer();
    return std::nullopt;
  }
  if (values.empty() || !values.back().is_integer()) return std::nullopt;
  const std::int64_t rowid = *values.back().as_integer();
  values.pop_back();
  return rowid;
}

std::size_t result_width(const schema::BTreeTable& table) {
  std::size_t n = 0;
  for (const auto& c : table.columns) n += c.hidden() ? 0 : 1;
  return table.rowid_alias_column() ? n : n + 1;
}

}  // namespace

VResult<IOResult<void>> IncrementalView::populate_from_table(const PrepareQuery& prepare,
                                                             const WriteViewDelta& write,
                                                             DbspStateCursors* cursors) {
  if (root_page_ == 0) {
    return ombry::err(VarloError::internal(
        "populate_from_table should only be called for materialized views with root_page"));
  }
  // Held out of the view while it advances; an error leaves Done behind.
  PopulateState st = std::move(populate_state_);
  populate_state_.state = PopulateState::Done{};
  auto park = [&] { populate_state_ = std::move(st); };
  for (;;) {
    if (std::holds_alternative<PopulateState::Start>(st.state)) {
      std::vector<std::string> queries = TRY(populate_queries());
      st.state = PopulateState::ProcessingAllTables{std::move(queries), 0, false, std::nullopt};
      continue;
    }
    if (auto* all = std::get_if<PopulateState::ProcessingAllTables>(&st.state)) {
      if (all->current_idx >= all->queries.size()) {
        if (!all->closing && circuit_) {
          all->closing = true;
          Delta out = TRY(circuit_->commit_unchanged(cursors));
          if (!out.empty()) all->pending = std::move(out);
        }
        if (all->pending) {
          auto written = TRY(write(*all->pending));
          if (written.is_io()) {
            park();
            return written;
          }
          all->pending.reset();
        }
        return IOResult<void>();
      }
      std::unique_ptr<vdbe::NestedStatement> stmt = TRY(prepare(all->queries[all->current_idx]));
      PopulateState::ProcessingOneTable one;
      one.queries = std::move(all->queries);
      one.current_idx = all->current_idx;
      one.statement = std::move(stmt);
      st.state = std::move(one);
      continue;
    }
    auto* one = std::get_if<PopulateState::ProcessingOneTable>(&st.state);
    if (one == nullptr) return IOResult<void>();  // Done
    if (one->pending) {
      auto written = TRY(write(*one->pending));
      if (written.is_io()) {
        park();
        return written;
      }
      one->pending.reset();
      ++one->rows_processed;
    }
    const auto step = TRY(one->statement->step());
    using Step = vdbe::NestedStatement::Step;
    switch (step) {
      case Step::Row: {
        const schema::BTreeTable& table = *referenced_tables_.at(one->current_idx);
        std::vector<types::Value> values;
        const std::size_t width = result_width(table);
        values.reserve(width);
        for (std::size_t i = 0; i < width; ++i) values.push_back(one->statement->column(i));
        const auto rowid = take_rowid(table, values);
        if (!rowid) {
          ++one->rows_processed;
          break;
        }
        Delta out = TRY(process_one_row(*rowid, std::move(values), one->current_idx, cursors));
        if (out.empty()) {
          ++one->rows_processed;
        } else {
          one->pending = std::move(out);
        }
        break;
      }
      case Step::Done:
        st.state = PopulateState::ProcessingAllTables{std::move(one->queries), one->current_idx + 1,
                                                      false, std::nullopt};
        break;
      case Step::IO: {
        auto io = one->statement->take_pending_io();
        if (!io) break;  // nothing to wait for: step again
        park();
        return IOResult<void>(std::move(*io));
      }
      case Step::Interrupt:
      case Step::Busy:
        park();
        return ombry::err(VarloError::busy());
    }
  }
}

}  // namespace qorda_core::incremental
