// Arbitrary JSON as a workflow ({"nodes": [...], "edges": [[src, dst, cond,
// max_cycles], ...], "bindings": {...}, "retries": {...}, "context": ...}):
// the plan build answers with a graph or a coded run error, and a graph it
// builds keeps its invariants; every parsed condition evaluates against the
// given context without failing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "run-core/json_read.h"
#include "run-core/plan.h"

using namespace ombry_run;

namespace {

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json_text(text);
  if (!value.ok() || !value->is_object()) return 0;
  const Json* nodes = ombry_core::json_member(*value, "nodes");
  if (nodes == nullptr || !nodes->is_array() || nodes->size() > 4096) return 0;
  std::vector<std::string> ids;
  for (const auto& n : *nodes) ids.push_back(text_of(n));
  ombry_core::types::Workflow w(ids);
  if (const Json* edges = ombry_core::json_member(*value, "edges"); edges && edges->is_array()) {
    for (const auto& e : *edges) {
      if (!e.is_array() || e.size() < 2) continue;
      ombry_core::types::WorkflowEdge edge{text_of(e[0]), text_of(e[1]), {}, {}};
      if (e.size() > 2 && e[2].is_string()) edge.cond = e[2].get<std::string>();
      if (e.size() > 3 && e[3].is_number_unsigned())
        edge.max_cycles = static_cast<std::uint32_t>(e[3].get<std::uint64_t>());
      w.edges.push_back(std::move(edge));
    }
  }
  if (const Json* b = ombry_core::json_member(*value, "bindings"); b && b->is_object()) {
    for (auto it = b->begin(); it != b->end(); ++it) w.bindings[it.key()] = text_of(it.value());
  }
  if (const Json* r = ombry_core::json_member(*value, "retries"); r && r->is_object()) {
    for (auto it = r->begin(); it != r->end(); ++it) w.retries[it.key()] = 1;
  }
  auto graph = PlanGraph::build(w);
  if (!graph.ok()) {
    auto kind = graph.error().kind();
    if (kind != RunErrorKind::InvalidWorkflow && kind != RunErrorKind::InvalidCondition &&
        kind != RunErrorKind::Unreachable && kind != RunErrorKind::UnboundedCycle)
      std::abort();
    if (graph.error().text().rfind(graph.error().code() + ": ", 0) != 0) std::abort();
    return 0;
  }
  const PlanGraph& g = *graph;
  std::size_t n = g.nodes.size();
  if (n == 0 || g.scc.size() != n || g.out_edges.size() != n || g.in_edges.size() != n ||
      g.back_edge.size() != g.edges.size() || g.retries.size() != n || g.bindings.size() != n)
    std::abort();
  std::size_t listed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t e : g.out_edges[i]) {
      if (g.edges[e].src != i) std::abort();
      ++listed;
    }
    for (std::size_t e : g.in_edges[i]) {
      if (g.edges[e].dst != i) std::abort();
    }
  }
  if (listed != g.edges.size()) std::abort();
  Json context;
  if (const Json* c = ombry_core::json_member(*value, "context")) context = *c;
  for (const auto& edge : g.edges) {
    if (edge.cond.has_value() != edge.cond_text.has_value()) std::abort();
    // A self-loop always closes a cycle on the depth-first path.
    if (edge.cond) (void)cond::eval(*edge.cond, context);
  }
  for (std::size_t e = 0; e < g.edges.size(); ++e) {
    if (g.edges[e].src == g.edges[e].dst && !g.back_edge[e]) std::abort();
  }
  return 0;
}
