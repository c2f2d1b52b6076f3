// The consent grain: a subject's recorded permission, granted or withdrawn
// and scoped by purpose.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types/grain.h"

namespace ombry_core::types::consent {

struct Consent final : Grain<Consent, GrainType::Consent> {
  std::string subject_did;
  std::optional<std::string> grantee_did;
  std::optional<std::string> scope;
  std::optional<bool> is_withdrawal;
  std::optional<std::string> basis;
  std::optional<std::string> jurisdiction;
  std::optional<std::string> prior_consent;
  std::vector<std::string> witness_dids;
  GrainCommon common;

  explicit Consent(std::string subject_did_) : subject_did(std::move(subject_did_)) {}

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const Consent&) const = default;
};

}  // namespace ombry_core::types::consent

namespace ombry_core::types {
using consent::Consent;
}
