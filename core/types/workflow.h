// The workflow grain: a plan, a directed graph of steps bound to tools. Like
// every grain it is immutable once stored, so an edited plan is a new grain;
// runs point at the plan through "mg:step_action:<node>" links instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types/grain.h"

namespace ombry_core::types::workflow {

struct WorkflowEdge {
  std::string src;
  std::string dst;
  std::optional<std::string> cond;
  std::optional<std::uint32_t> max_cycles;
  bool operator==(const WorkflowEdge&) const = default;
};

struct Workflow final : Grain<Workflow, GrainType::Workflow> {
  std::vector<std::string> nodes;
  std::vector<WorkflowEdge> edges;
  // Node id to the hash text of the tool definition the step runs. The
  // stored form orders keys by bytes, so iteration order never reaches it.
  std::unordered_map<std::string, std::string> bindings;
  std::unordered_map<std::string, std::uint32_t> retries;
  GrainCommon common;

  explicit Workflow(std::vector<std::string> nodes_) : nodes(std::move(nodes_)) {}

  // Sets the binding of a node id (any id; `nodes` is not consulted).
  Workflow bind(std::string node, std::string binding) const& {
    return Workflow(*this).bind(std::move(node), std::move(binding));
  }
  Workflow bind(std::string node, std::string binding) && {
    bindings.insert_or_assign(std::move(node), std::move(binding));
    return std::move(*this);
  }
  // Sets the retry count of a node id (any id).
  Workflow retry(std::string node, std::uint32_t count) const& {
    return Workflow(*this).retry(std::move(node), count);
  }
  Workflow retry(std::string node, std::uint32_t count) && {
    retries.insert_or_assign(std::move(node), count);
    return std::move(*this);
  }

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const Workflow&) const = default;
};

// The node id after "mg:step_action:", when at least one byte follows it;
// a view into `relation_type`.
std::optional<std::string_view> step_action_node(std::string_view relation_type);

}  // namespace ombry_core::types::workflow

namespace ombry_core::types {
using workflow::Workflow;
using workflow::WorkflowEdge;
}  // namespace ombry_core::types
