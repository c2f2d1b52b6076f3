// Helpers of the step tests: plans from short descriptions, a step context
// with the default reducer and evaluator, and commands as short texts.
#pragma once

#include <string>
#include <vector>

#include "run-core/step.h"

namespace ombry_run::testing {

inline std::string describe(const Command& c) {
  auto key = [](const JournalKey& k) {
    return k.node + (k.task_path.empty() ? "" : k.task_path) + "#" + std::to_string(k.attempt);
  };
  switch (c.kind) {
    case Command::Kind::JournalIntent:
      return "intent " + key(c.key);
    case Command::Kind::DispatchEffect:
      return "dispatch " + key(c.key) + " " + ombry_core::json_text(c.input);
    case Command::Kind::RaiseAsks: {
      std::string out = "asks";
      for (const auto& a : c.asks) out += " " + a.node;
      return out;
    }
    case Command::Kind::WriteCheckpoint:
      return "checkpoint " + std::to_string(c.superstep) + " " +
             ombry_core::json_text(c.record.to_json());
    case Command::Kind::FinishRun:
      return "finish " + c.outcome.display();
  }
  return "?";
}

inline std::vector<std::string> describe_all(const std::vector<Command>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(describe(c));
  return out;
}

inline StepContext context_for(const PlanGraph& plan, std::vector<NodeExecutor> executors = {}) {
  StepContext ctx;
  ctx.plan = &plan;
  ctx.executors = std::move(executors);
  ctx.executors.resize(plan.nodes.size());
  ctx.reduce = reduce_lww;
  ctx.eval_cond = builtin_eval;
  return ctx;
}

inline EventIn run_input(Json value) {
  EventIn e;
  e.kind = EventIn::Kind::RunInput;
  e.value = std::move(value);
  return e;
}

inline EventIn result(const std::string& run, const std::string& node, std::uint32_t attempt,
                      EffectOutcome outcome, const std::string& task = "") {
  EventIn e;
  e.kind = EventIn::Kind::EffectResult;
  e.key = JournalKey{run, task, node, attempt, 0, EffectKind::Tool};
  e.outcome = std::move(outcome);
  return e;
}

}  // namespace ombry_run::testing
