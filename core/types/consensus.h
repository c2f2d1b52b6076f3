// The consensus grain: an agreement reached across several observers, with
// the threshold that made it one. Built by setting fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types/grain.h"

namespace ombry_core::types::consensus {

struct Consensus final : Grain<Consensus, GrainType::Consensus> {
  std::vector<std::string> participating_observers;
  std::optional<double> threshold;  // must be finite when stored
  std::optional<std::int64_t> agreement_count;
  std::optional<std::int64_t> dissent_count;
  std::vector<std::string> dissent_grains;
  std::optional<std::string> agreed_content;
  GrainCommon common;

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const Consensus&) const = default;
};

}  // namespace ombry_core::types::consensus

namespace ombry_core::types {
using consensus::Consensus;
}
