// The workflow arm: local tests only (distinct node names, edge ends and
// binding and retry keys that name nodes). The plan graph as a whole is
// checked when a run loads the workflow.
#include <unordered_set>

#include "cal/json_build/arms.h"
#include "cal/json_build/readers.h"

namespace ombry_cal::json_build::detail {

ombry::Result<types::Workflow, OmbryError> build_workflow_from_json(const Json& f) {
  std::vector<std::string> nodes;
  if (const Json* v = member(f, "nodes"); v && v->is_array()) nodes = string_list(*v);
  // Names are looked up in this set, never by scanning the node list, so a
  // large workflow costs linear time.
  std::unordered_set<std::string_view> known;
  known.reserve(nodes.size());
  for (const auto& n : nodes) {
    if (!known.insert(n).second) {
      return ombry::err(refuse("workflow nodes contain duplicate ID: '" + n + "'"));
    }
  }
  std::vector<types::WorkflowEdge> edges;
  if (const Json* v = member(f, "edges"); v && v->is_array()) {
    edges.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      const Json& e = (*v)[i];
      const std::string at = "workflow edges[" + std::to_string(i) + "]";
      if (!e.is_object()) return ombry::err(refuse(at + " must be an object"));
      auto src = e.find("src");
      if (src == e.end() || !src->is_string()) {
        return ombry::err(refuse(at + " requires string 'src'"));
      }
      auto dst = e.find("dst");
      if (dst == e.end() || !dst->is_string()) {
        return ombry::err(refuse(at + " requires string 'dst'"));
      }
      const auto& s = src->get_ref<const std::string&>();
      const auto& d = dst->get_ref<const std::string&>();
      if (!known.contains(s)) {
        return ombry::err(refuse(at + ".src '" + s + "' does not reference a known node"));
      }
      if (!known.contains(d)) {
        return ombry::err(refuse(at + ".dst '" + d + "' does not reference a known node"));
      }
      types::WorkflowEdge edge{s, d, std::nullopt, std::nullopt};
      if (auto c = e.find("cond"); c != e.end() && c->is_string())
        edge.cond = c->get<std::string>();
      // Above the 32-bit range counts as the wrong type, never wrapped.
      if (auto m = e.find("max_cycles"); m != e.end()) edge.max_cycles = u32_of(*m);
      edges.push_back(std::move(edge));
    }
  }
  std::vector<std::pair<std::string, std::string>> bindings;
  if (const Json* v = member(f, "bindings"); v && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!known.contains(it.key())) {
        return ombry::err(
            refuse("workflow bindings key '" + it.key() + "' does not reference a known node"));
      }
      if (it.value().is_string()) bindings.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  std::vector<std::pair<std::string, std::uint32_t>> retries;
  if (const Json* v = member(f, "retries"); v && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!known.contains(it.key())) {
        return ombry::err(
            refuse("workflow retries key '" + it.key() + "' does not reference a known node"));
      }
      if (auto n = u32_of(it.value())) retries.emplace_back(it.key(), *n);
    }
  }
  known.clear();  // views into `nodes`, which moves below
  types::Workflow w(std::move(nodes));
  w.edges = std::move(edges);
  for (auto& [node, binding] : bindings) w.bindings.insert_or_assign(node, std::move(binding));
  for (auto& [node, count] : retries) w.retries.insert_or_assign(node, count);
  return w;
}

}  // namespace ombry_cal::json_build::detail
