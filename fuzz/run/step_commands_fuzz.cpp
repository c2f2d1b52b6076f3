// Arbitrary bytes as a sequence of scheduler events on a fixed plan (a fan
// out and join, a bounded loop, a client-gated node, "$send" tasks and an
// abstract node whose flows take turns, call tools, narrow and fold):
// every step returns, and after every step the state keeps its invariants
// and its JSON reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.h"
#include "run-core/step.h"

using namespace ombry_run;

namespace {

const PlanGraph& fixed_plan() {
  static const PlanGraph plan = [] {
    ombry_core::types::Workflow w({"a", "b", "c", "d", "w"});
    w.edges = {{"a", "b", {}, {}}, {"a", "c", "k", {}},    {"b", "d", {}, {}},
               {"c", "d", {}, {}}, {"d", "a", "again", 2}, {"d", "w", "never", {}}};
    w.retries["b"] = 2;
    w.retries["w"] = 1;
    return std::move(PlanGraph::build(w)).value();
  }();
  return plan;
}

void check(const PlanGraph& plan, const SchedulerState& s) {
  if (!s.fits(plan)) std::abort();
  if (s.phase.kind != Phase::Kind::Open && !s.phase.outstanding.empty()) std::abort();
  for (const auto& id : s.announced_asks) {
    if (!s.pending_asks.contains(id)) std::abort();
  }
  for (const auto& [path, task] : s.send_tasks) {
    if (task.node_idx >= plan.nodes.size()) std::abort();
  }
  if (flow_owners(s).size() > s.abstract_flows.size()) std::abort();
  for (const auto& [key, flow] : s.abstract_flows) {
    if (key.empty() || key[0] < '0' || key[0] > '9') std::abort();
    for (const auto& [seq, call] : flow.pending_tools) {
      if (seq >= flow.next_effect_seq) std::abort();
    }
    if (flow.deciding && flow.deciding->effect_seq >= flow.next_effect_seq) std::abort();
    if (flow.folding && flow.folding->effect_seq >= flow.next_effect_seq) std::abort();
    if (flow.messages.empty()) std::abort();
  }
  std::string text = ombry_core::json_text(s.to_json());
  auto back = SchedulerState::from_json(Json::parse(text));
  if (!back.ok() || ombry_core::json_text(back->to_json()) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PlanGraph& plan = fixed_plan();
  StepContext ctx;
  ctx.plan = &plan;
  ctx.executors.resize(plan.nodes.size());
  ctx.executors[2].kind = NodeExecutor::Kind::Client;
  ctx.executors[4].kind = NodeExecutor::Kind::Abstract;
  for (int t = 0; t < 9; ++t)
    ctx.executors[4].tools.push_back({"t" + std::to_string(t), "h" + std::to_string(t)});
  ctx.decider_calibrated = true;
  ctx.llm_context_tokens = 3000;
  ctx.llm_tool_result_chars = 8;
  ctx.ask_ttl_sec = 60;
  ctx.reduce = reduce_lww;
  ctx.eval_cond = builtin_eval;
  ctx.limits[0] = 40;
  SchedulerState s = SchedulerState::create("fz", plan);
  std::vector<JournalKey> seen;  // keys the engine emitted, for results to name
  std::vector<std::string> asks;
  std::size_t i = 0;
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    std::vector<EventIn> events;
    for (int n = 1 + next() % 4; n > 0 && i < size; --n) {
      EventIn e;
      std::uint8_t op = next();
      switch (op % 9) {
        case 0:
          e.kind = EventIn::Kind::RunInput;
          e.value = op & 0x10 ? Json{{"k", true}} : Json(op);
          break;
        case 1:
          e.kind = EventIn::Kind::ClockTick;
          e.now_ms = static_cast<std::uint64_t>(next()) * 1000;
          break;
        case 2:
        case 3: {
          e.kind = EventIn::Kind::EffectResult;
          if (!seen.empty()) e.key = seen[next() % seen.size()];
          std::uint8_t how = next();
          if (how % 3 == 0) {
            e.outcome = EffectOutcome::fail(static_cast<FailCause>(how % 6), "f", how);
          } else if (how % 3 == 1 && how % 4 < 2) {
            e.outcome = EffectOutcome::ok(Json{{"k", how % 2 == 0}, {"again", how % 4 == 1}}, how);
          } else if (how % 3 == 1) {
            // What a model turn or a decision answers.
            std::string tool = "t" + std::to_string(how % 11);
            e.outcome = EffectOutcome::ok(
                Json{{"tool_calls",
                      how & 0x40 ? Json::array({Json{
                                       {"id", "x"}, {"name", tool}, {"arguments", Json::object()}}})
                                 : Json::array()},
                     {"text", how & 0x20 ? "{\"r\":1}" : "done"},
                     {"calibrated", (how & 0x80) != 0},
                     {"answers", Json{{"tool", Json{{"probabilities", Json{{"t0", 0.9}}}}},
                                      {"keep_call_2", Json{{"noul", 0.1}}},
                                      {"keep_result_2", Json{{"noul", 0.2}}}}}},
                how);
            e.outcome.input_tokens = static_cast<std::uint64_t>(how) * 20;
          } else {
            e.outcome = EffectOutcome::ok(
                Json{{"$send", Json::array({Json{{"node", how % 2 ? "w" : "b"}, {"input", how}}})}},
                how);
          }
          break;
        }
        case 4:
          e.kind = EventIn::Kind::AskResult;
          if (!asks.empty()) e.ask = asks[next() % asks.size()];
          e.outcome = EffectOutcome::ok(Json(op));
          break;
        case 5:
          e.kind = EventIn::Kind::AskRelease;
          if (!asks.empty()) e.ask = asks[next() % asks.size()];
          break;
        case 6:
          e.kind = EventIn::Kind::InboxMessage;
          e.value = Json(op);
          break;
        case 7:
          e.kind = op & 0x10 ? EventIn::Kind::CancelRequest : EventIn::Kind::MarkPaused;
          e.by = "fz";
          break;
        default:
          e.kind = EventIn::Kind::PauseRequested;
          break;
      }
      events.push_back(std::move(e));
    }
    auto r = step(ctx, std::move(s), events);
    s = std::move(r.state);
    for (const auto& c : r.commands) {
      if (c.kind == Command::Kind::JournalIntent && seen.size() < 256) seen.push_back(c.key);
      if (c.kind == Command::Kind::RaiseAsks) {
        for (const auto& a : c.asks) asks.push_back(a.tool_call_id);
      }
    }
    check(plan, s);
  }
  return 0;
}
