#include "run-core/plan.h"

#include <map>
#include <string_view>

#include "core/unicode.h"

namespace ombry_run {

namespace {

constexpr std::size_t kMaxNodeIdBytes = 256;
constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

// C0 controls, DEL, and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool has_control(std::string_view id) {
  for (std::size_t i = 0; i < id.size(); ++i) {
    auto b = static_cast<unsigned char>(id[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < id.size()) {
      auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool valid_node_id(std::string_view id) {
  return !ombry_core::unicode::trim(id).empty() && id.size() <= kMaxNodeIdBytes && !has_control(id);
}

}  // namespace

SccResult tarjan_scc(std::size_t node_count, const std::vector<std::vector<std::size_t>>& out_edges,
                     const std::vector<PlanEdge>& edges) {
  SccResult result;
  result.scc.assign(node_count, 0);
  result.back_edge.assign(edges.size(), false);
  std::vector<std::size_t> index(node_count, kUnset);
  std::vector<std::size_t> low(node_count, 0);
  std::vector<bool> on_stack(node_count, false);
  std::vector<bool> on_path(node_count, false);
  std::vector<std::size_t> stack;
  std::vector<std::pair<std::size_t, std::size_t>> path;
  std::size_t next_index = 0;
  std::size_t next_component = 0;

  auto discover = [&](std::size_t v) {
    index[v] = next_index;
    low[v] = next_index;
    ++next_index;
    stack.push_back(v);
    on_stack[v] = true;
    on_path[v] = true;
    path.emplace_back(v, 0);
  };

  for (std::size_t root = 0; root < node_count; ++root) {
    if (index[root] != kUnset) continue;
    discover(root);
    while (!path.empty()) {
      auto& [v, position] = path.back();
      if (position < out_edges[v].size()) {
        std::size_t e = out_edges[v][position];
        ++position;
        std::size_t w = edges[e].dst;
        if (index[w] == kUnset) {
          discover(w);  // invalidates v and position
          continue;
        }
        if (on_stack[w] && index[w] < low[v]) low[v] = index[w];
        if (on_path[w]) result.back_edge[e] = true;
        continue;
      }
      std::size_t done = v;
      path.pop_back();
      on_path[done] = false;
      if (!path.empty()) {
        std::size_t parent = path.back().first;
        if (low[done] < low[parent]) low[parent] = low[done];
      }
      if (low[done] == index[done]) {
        while (true) {
          std::size_t w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          result.scc[w] = next_component;
          if (w == done) break;
        }
        ++next_component;
      }
    }
  }
  return result;
}

ombry::Result<PlanGraph, RunError> PlanGraph::build(const ombry_core::types::Workflow& workflow) {
  if (workflow.nodes.empty())
    return ombry::err(RunError::invalid_workflow("workflow has no nodes"));
  std::map<std::string, std::size_t, std::less<>> ids;
  for (std::size_t i = 0; i < workflow.nodes.size(); ++i) {
    const std::string& id = workflow.nodes[i];
    if (!valid_node_id(id))
      return ombry::err(RunError::invalid_workflow("node id " + ombry_core::unicode::quoted(id) +
                                                   " is empty, oversized, or has control chars"));
    if (!ids.emplace(id, i).second)
      return ombry::err(RunError::invalid_workflow("duplicate node id '" + id + "'"));
  }

  PlanGraph graph;
  for (const auto& edge : workflow.edges) {
    auto src = ids.find(edge.src);
    auto dst = ids.find(edge.dst);
    if (src == ids.end() || dst == ids.end())
      return ombry::err(RunError::invalid_workflow("edge " + edge.src + " -> " + edge.dst +
                                                   " references an unknown node"));
    PlanEdge plan_edge;
    plan_edge.src = src->second;
    plan_edge.dst = dst->second;
    plan_edge.max_cycles = edge.max_cycles;
    if (edge.cond) {
      auto parsed = cond::parse(*edge.cond);
      if (!parsed.ok())
        return ombry::err(
            RunError::invalid_condition(edge.src + " -> " + edge.dst, std::move(parsed).error()));
      plan_edge.cond = std::move(*parsed);
      plan_edge.cond_text = edge.cond;
    }
    graph.edges.push_back(std::move(plan_edge));
  }
  // The maps iterate in hash order; with several unknown keys any one may
  // be reported, which is allowed.
  for (const auto& [key, value] : workflow.bindings) {
    if (!ids.contains(key))
      return ombry::err(RunError::invalid_workflow("bindings names unknown node '" + key + "'"));
  }
  for (const auto& [key, value] : workflow.retries) {
    if (!ids.contains(key))
      return ombry::err(RunError::invalid_workflow("retries names unknown node '" + key + "'"));
  }

  std::size_t n = workflow.nodes.size();
  graph.out_edges.assign(n, {});
  graph.in_edges.assign(n, {});
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    graph.out_edges[graph.edges[e].src].push_back(e);
    graph.in_edges[graph.edges[e].dst].push_back(e);
  }

  std::vector<bool> reached(n, false);
  std::vector<std::size_t> todo{0};
  reached[0] = true;
  while (!todo.empty()) {
    std::size_t v = todo.back();
    todo.pop_back();
    for (std::size_t e : graph.out_edges[v]) {
      std::size_t w = graph.edges[e].dst;
      if (!reached[w]) {
        reached[w] = true;
        todo.push_back(w);
      }
    }
  }
  std::vector<std::string> unreachable;
  for (std::size_t i = 0; i < n; ++i) {
    if (!reached[i]) unreachable.push_back(workflow.nodes[i]);
  }
  if (!unreachable.empty()) return ombry::err(RunError::unreachable(unreachable));

  auto components = tarjan_scc(n, graph.out_edges, graph.edges);
  graph.scc = std::move(components.scc);
  graph.back_edge = std::move(components.back_edge);

  std::size_t component_count = 0;
  for (std::size_t c : graph.scc) component_count = std::max(component_count, c + 1);
  std::vector<std::vector<std::size_t>> groups(component_count);
  for (std::size_t i = 0; i < n; ++i) groups[graph.scc[i]].push_back(i);
  for (std::size_t c = 0; c < component_count; ++c) {
    const auto& group = groups[c];
    bool cycle = group.size() >= 2;
    bool bounded = false;
    for (std::size_t v : group) {
      for (std::size_t e : graph.out_edges[v]) {
        const PlanEdge& edge = graph.edges[e];
        if (graph.scc[edge.dst] != c) continue;
        if (edge.dst == v) cycle = true;
        if (edge.max_cycles) bounded = true;
      }
    }
    if (cycle && !bounded) {
      std::vector<std::string> names;
      for (std::size_t v : group) names.push_back(workflow.nodes[v]);
      return ombry::err(RunError::unbounded_cycle(names));
    }
  }

  graph.nodes = workflow.nodes;
  graph.node_ids = std::move(ids);
  graph.forward_in.assign(n, 0);
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    if (!graph.back_edge[e]) graph.forward_in[graph.edges[e].dst] += 1;
  }
  graph.retries.assign(n, 0);
  graph.bindings.assign(n, std::nullopt);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto it = workflow.retries.find(workflow.nodes[i]); it != workflow.retries.end())
      graph.retries[i] = it->second;
    if (auto it = workflow.bindings.find(workflow.nodes[i]); it != workflow.bindings.end())
      graph.bindings[i] = it->second;
  }
  return graph;
}

std::optional<std::size_t> PlanGraph::find_node(std::string_view id) const {
  auto it = node_ids.find(id);
  if (it == node_ids.end()) return std::nullopt;
  return it->second;
}

std::vector<std::size_t> PlanGraph::terminals() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < out_edges.size(); ++i) {
    if (out_edges[i].empty()) out.push_back(i);
  }
  return out;
}

}  // namespace ombry_run
