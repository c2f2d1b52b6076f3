// EXPLAIN: how a statement would run, read off its syntax tree, the
// executor's pins and switches and two answers of the facade. Nothing is
// read from the grains and nothing is written.
#include <algorithm>

#include "cal/ast_walk.h"
#include "cal/executor/executor.h"
#include "cal/number_format.h"
#include "cal/shaping/pipeline.h"
#include "core/types/registry.h"

namespace ombry_cal::executor {

namespace {

using SK = StatementKind;

std::optional<std::string> singular(GrainTypePlural g) {
  if (g.kind == GrainTypePlural::all) return std::nullopt;
  return std::string(ombry_core::types::registry::GRAIN_TYPES[g.kind].name);
}

bool has_any(const std::vector<std::string>& names, std::initializer_list<std::string_view> want) {
  for (const auto& n : names)
    for (auto w : want)
      if (n == w) return true;
  return false;
}

struct PlanRow {
  std::optional<std::string> grain_type;
  std::vector<std::string> index_usage;
  std::vector<std::string> filters;
  std::string routing = "unknown";
};

PlanRow plan_row(const CalStatement& s) {
  PlanRow r;
  switch (s.kind) {
    case SK::recall: {
      const auto& x = s.as<RecallStmt>();
      r.grain_type = singular(x.grain_type);
      std::vector<std::string> names;
      if (x.where_clause) names = collect_filter_names(x.where_clause->condition);
      bool text = x.about || x.like;
      bool graph = has_any(names, {"subject", "object", "relation"});
      if (text) r.index_usage.push_back("bm25_fts");
      if (graph) r.index_usage.push_back("hexastore");
      r.filters = names;
      if (x.since || x.until || x.between) r.filters.push_back("temporal");
      r.routing = text ? (graph ? "hybrid_rrf" : "bm25") : "structural";
      break;
    }
    case SK::exists: {
      const auto& x = s.as<ExistsStmt>();
      r.grain_type = singular(x.grain_type);
      r.index_usage = {"hexastore"};
      if (x.where_clause) r.filters = collect_filter_names(x.where_clause->condition);
      r.routing = "structural";
      break;
    }
    case SK::assemble: {
      const auto& x = s.as<AssembleStmt>();
      std::size_t n = x.sources ? x.sources->size() : 1;
      r.index_usage = {"bm25_fts", "hexastore"};
      r.filters.push_back("sources: " + std::to_string(n));
      if (x.budget) r.filters.push_back("budget_allocation");
      for (std::size_t i = 0; i < x.assemble_with.size(); ++i) r.filters.push_back("dedup");
      r.routing = "multi_source_assemble(" + std::to_string(n) + "_sources)";
      break;
    }
    case SK::history: {
      const auto& x = s.as<HistoryStmt>();
      r.index_usage = {"entity_latest", "supersession_chain"};
      r.filters.push_back("hash");
      if (x.diff_target) r.filters.push_back("diff_target");
      if (x.where_clause) r.filters.push_back("where_clause");
      r.routing = x.diff_target ? "diff_comparison" : "entity_latest";
      break;
    }
    case SK::describe:
      r.routing = "introspection";
      break;
    case SK::batch: {
      const auto& x = s.as<BatchStmt>();
      r.filters.push_back("parallel_execution: " + std::to_string(x.statements.size()) +
                          " statements");
      if (x.labeled && !x.labeled->empty()) r.filters.push_back("labeled_results");
      bool format = false, pipeline = false;
      for (const auto& e : x.statements) {
        format = format || e.format.has_value();
        pipeline = pipeline || !e.pipeline.empty();
      }
      if (format) r.filters.push_back("per_entry_format");
      if (pipeline) r.filters.push_back("per_entry_pipeline");
      r.routing = "parallel_batch";
      break;
    }
    case SK::coalesce: {
      const auto& x = s.as<CoalesceStmt>();
      r.grain_type = singular(x.grain_type);
      r.index_usage = {"bm25_fts", "hexastore"};
      std::size_t n = x.branches.empty() ? 1 : x.branches.size();
      r.filters.push_back("fallback_chain: " + std::to_string(n) + " branches");
      if (x.else_branch) r.filters.push_back("else_fallback");
      r.routing = "coalesce_fallback";
      break;
    }
    case SK::report_subject: {
      const auto& x = s.as<ReportSubjectStmt>();
      r.index_usage = {"terms_dictionary", "fts_postings"};
      r.filters.push_back("subject: " + x.subject_id);
      if (x.text_mentions) r.filters.push_back("text_mentions");
      r.routing = "subject_report";
      break;
    }
    case SK::forget: {
      const auto& t = s.as<ForgetStmt>().target;
      r.index_usage = {"blobs_partition"};
      if (t.kind != ForgetTarget::Kind::hash) r.index_usage.push_back("key_store");
      const char* label = t.kind == ForgetTarget::Kind::hash   ? "hash: "
                          : t.kind == ForgetTarget::Kind::user ? "user: "
                                                               : "scope: ";
      r.filters.push_back(label + t.value);
      r.routing = "destructive_forget";
      break;
    }
    case SK::purge: {
      const auto& x = s.as<PurgeStmt>();
      r.index_usage = {"blobs_partition", "decay_engine"};
      if (x.min_age_days)
        r.filters.push_back("min_age_days: " + number_format::plain(*x.min_age_days));
      if (x.namespace_) r.filters.push_back("namespace: " + *x.namespace_);
      if (x.limit) r.filters.push_back("batch_limit: " + std::to_string(*x.limit));
      r.routing = "destructive_purge_stale";
      break;
    }
    case SK::define_template:
      r.index_usage = {"meta_partition"};
      r.filters.push_back("template_name: " + s.as<DefineTemplateStmt>().name);
      r.routing = "template_registry_write";
      break;
    case SK::drop_template:
      r.index_usage = {"meta_partition"};
      r.filters.push_back("template_name: " + s.as<DropStmt>().name);
      r.routing = "template_registry_delete";
      break;
    case SK::define_query:
      r.index_usage = {"meta_partition"};
      r.filters.push_back("query_name: " + s.as<DefineQueryStmt>().name);
      r.routing = "query_registry_write";
      break;
    case SK::drop_query:
      r.index_usage = {"meta_partition"};
      r.filters.push_back("query_name: " + s.as<DropStmt>().name);
      r.routing = "query_registry_delete";
      break;
    case SK::run_query:
      r.index_usage = {"meta_partition"};
      r.filters.push_back("query_name: " + s.as<RunQueryStmt>().name);
      r.routing = "saved_query_execute";
      break;
    default:
      break;
  }
  return r;
}

}  // namespace

std::vector<std::string> collect_filter_names(const Condition& c) {
  std::vector<std::string> names;
  walk::condition(
      c,
      [&](const Condition& leaf) {
        if (std::find(names.begin(), names.end(), leaf.field) == names.end())
          names.push_back(leaf.field);
      },
      [](const Condition&) {}, [](const Condition&) {}, [](const Condition&) {});
  return names;
}

CalResultPayload CalExecutor::execute_explain(const CalStatement& s, const CalStoreFacade& f,
                                              const std::vector<PipelineStage>& stages) const {
  PlanRow row = plan_row(s);
  CalQueryPlan plan;
  plan.statement_type = statement_type_name(s);
  plan.grain_type = std::move(row.grain_type);
  plan.query_routing = std::move(row.routing);
  plan.index_usage = std::move(row.index_usage);
  plan.filters = std::move(row.filters);
  plan.pipeline.push_back("execute_" + plan.statement_type);
  for (const auto& st : stages) plan.pipeline.push_back(shaping::pipeline_stage_name(st));

  std::optional<std::string> session_ns = f.default_namespace();
  if (config_.pinned_namespace) {
    plan.filters.push_back("namespace_override (capability token)");
  } else if (session_ns) {
    plan.filters.push_back("namespace_scope (session)");
  }
  if (config_.pinned_user) {
    plan.filters.push_back("user_id_override (capability token)");
  } else if (f.active_user()) {
    plan.filters.push_back("user_id_scope (session)");
  }
  if (!config_.tier1_enabled) plan.filters.push_back("tier1_disabled (read-only mode)");

  std::string cost = plan.index_usage.empty()       ? "O(n) full scan"
                     : plan.index_usage.size() == 1 ? "O(log n) index lookup"
                                                    : "O(log n) hybrid with RRF fusion";
  if (config_.pinned_namespace) {
    cost += " (namespace: from capability token)";
  } else if (session_ns) {
    cost += " (namespace: from session)";
  } else {
    cost += " (namespace: not set)";
  }
  plan.estimated_cost = std::move(cost);
  return CalResultPayload{payload::Explain{std::move(plan)}};
}

}  // namespace ombry_cal::executor
