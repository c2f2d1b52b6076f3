// PlanGraph: a workflow validated and compiled for a run. Node and edge
// indexes are list positions of the workflow and index every per-node and
// per-edge array of the scheduler state, so they are part of the checkpoint
// format. The graph is never stored; the same workflow builds the same graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/types/workflow.h"
#include "run-core/cond.h"
#include "run-core/errors.h"

namespace ombry_run {

struct PlanEdge {
  std::size_t src = 0;
  std::size_t dst = 0;
  std::optional<cond::Cond> cond;
  std::optional<std::string> cond_text;  // as written, untrimmed
  std::optional<std::uint32_t> max_cycles;
};

struct PlanGraph {
  std::vector<std::string> nodes;
  std::vector<PlanEdge> edges;
  std::vector<std::vector<std::size_t>> out_edges;  // ascending edge index
  std::vector<std::vector<std::size_t>> in_edges;   // ascending edge index
  std::vector<std::size_t> scc;                     // component per node
  std::vector<bool> back_edge;                      // per edge
  std::vector<std::uint32_t> retries;
  std::vector<std::optional<std::string>> bindings;

  // The graph, or the first error met: RUN-E019, RUN-E005, RUN-E003, RUN-E002.
  static ombry::Result<PlanGraph, RunError> build(const ombry_core::types::Workflow& workflow);
  // Nodes without an outgoing edge, ascending.
  std::vector<std::size_t> terminals() const;
  // The index of the node with this id (ids are unique in a built graph).
  std::optional<std::size_t> find_node(std::string_view id) const;

  // Per node, its incoming edges that are not back edges.
  std::vector<std::size_t> forward_in;
  // Node id to index, filled by build.
  std::map<std::string, std::size_t, std::less<>> node_ids;
};

struct SccResult {
  std::vector<std::size_t> scc;
  std::vector<bool> back_edge;
};

// Iterative: the depth of the graph never reaches the call stack.
SccResult tarjan_scc(std::size_t node_count, const std::vector<std::vector<std::size_t>>& out_edges,
                     const std::vector<PlanEdge>& edges);

}  // namespace ombry_run
