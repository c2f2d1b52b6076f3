// RunOutcome: how a run ended for good. Part of the checkpointed phase, so
// its JSON form is a file format; its display form is what hosts show.
#pragma once

#include <string>

#include "common/result.h"
#include "core/json.h"
#include "run-core/errors.h"

namespace ombry_run {

struct RunOutcome {
  enum class Kind { Completed, Stalled, Failed, Canceled, BudgetExhausted };
  Kind kind = Kind::Completed;
  // Stalled, Failed: node; Canceled: by.
  std::string first;
  // Failed: detail; Canceled: reason.
  std::string second;
  BudgetAxis axis = BudgetAxis::Supersteps;  // BudgetExhausted

  static RunOutcome completed() { return {}; }
  static RunOutcome stalled(std::string node) { return {Kind::Stalled, std::move(node), {}, {}}; }
  static RunOutcome failed(std::string node, std::string detail) {
    return {Kind::Failed, std::move(node), std::move(detail), {}};
  }
  static RunOutcome canceled(std::string by, std::string reason) {
    return {Kind::Canceled, std::move(by), std::move(reason), {}};
  }
  static RunOutcome budget_exhausted(BudgetAxis axis) {
    return {Kind::BudgetExhausted, {}, {}, axis};
  }

  Json to_json() const;
  static ombry::Result<RunOutcome, std::string> from_json(const Json& value);
  // `Failed { node: "fetch", detail: "timeout" }`.
  std::string display() const;

  bool operator==(const RunOutcome&) const = default;
};

}  // namespace ombry_run
