// SELECT planning and its emission entry: a SELECT syntax tree becomes a
// plan (binding names, expanding result columns, collecting aggregates,
// ORDER BY and LIMIT), which is optimized and emitted into the builder.
// INSERT ... SELECT and subqueries call the same entry with their own
// destination.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/translate/plan/plan.h"
#include "engine/core/translate/translate.h"

namespace qorda_core::translate {

// Plans, optimizes and emits one SELECT to `destination`; returns the number
// of result columns. `reads_tables`, when given, tells whether the plan has
// table references (the dispatch then marks the read).
VResult<std::size_t> translate_select(ast::Select select, emitter::Resolver& resolver,
                                      vdbe::ProgramBuilder& program, QueryDestination destination,
                                      const TranslateOptions& options,
                                      bool* reads_tables = nullptr);

// The plan of a SELECT (simple or compound), not yet optimized.
VResult<Plan> prepare_select_plan(ast::Select select, emitter::Resolver& resolver,
                                  vdbe::ProgramBuilder& program,
                                  const TableReferences& outer_query_refs,
                                  QueryDestination destination, const TranslateOptions& options);

// Appends to `refs` a joined table whose rows come from `select` run as a
// coroutine (a subquery in FROM, or a reference to a CTE with its id and
// explicit column names).
VResult<void> plan_select_source(const ast::Select& select, std::string identifier,
                                 const std::vector<std::string>& explicit_columns,
                                 std::optional<FromClauseSubquery::CteMetadata> cte,
                                 emitter::Resolver& resolver, vdbe::ProgramBuilder& program,
                                 TableReferences& refs, std::optional<JoinInfo> join_info);

// Appends the aggregate calls of a subquery's plan (its own and those its
// subqueries handed on) that belong to the query right around it, which
// read only that query's tables, to `here`; those of queries further out
// go to `further`, with their depth as the query around the subquery sees it.
VResult<void> collect_enclosing_aggregates(const Plan& inner, std::vector<Aggregate>& here,
                                           std::vector<std::pair<std::size_t, Aggregate>>& further);

// Optimizes the plan, sizes the builder and hands it to the emitter.
// `keep_expr_cache`: a simple SELECT is emitted with the resolver's
// cache of translated expressions (a subquery evaluated where the
// enclosing row is held in registers).
VResult<void> emit_select_plan(Plan plan, emitter::Resolver& resolver,
                               vdbe::ProgramBuilder& program, bool keep_expr_cache = false);
// As emit_select_plan for a plan optimize_plan has already been run on
// (a caller that looks at the chosen access paths before emission).
VResult<void> emit_optimized_select_plan(Plan plan, emitter::Resolver& resolver,
                                         vdbe::ProgramBuilder& program,
                                         bool keep_expr_cache = false);

}  // namespace qorda_core::translate
