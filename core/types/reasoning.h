// The reasoning grain: a recorded chain of inference from premises to a
// conclusion. Built by setting fields; no identifying constructor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types/grain.h"

namespace ombry_core::types::reasoning {

struct Reasoning final : Grain<Reasoning, GrainType::Reasoning> {
  std::vector<std::string> premises;
  std::optional<std::string> conclusion;
  std::optional<std::string> inference_method;
  std::vector<std::string> alternatives_considered;
  std::optional<std::string> thinking_content;
  std::optional<bool> thinking_redacted;
  GrainCommon common;

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const Reasoning&) const = default;
};

}  // namespace ombry_core::types::reasoning

namespace ombry_core::types {
using reasoning::Reasoning;
}
