// A fact: durable subject-relation-object knowledge. Its confidence is the
// common confidence (1.0 unless set).
#pragma once

#include <string>

#include "core/types/grain.h"

namespace ombry_core::types::fact {

struct Fact final : Grain<Fact, GrainType::Fact> {
  std::string subject;
  std::string relation;
  std::string object;
  GrainCommon common;

  Fact(std::string subject_, std::string relation_, std::string object_)
      : subject(std::move(subject_)), relation(std::move(relation_)), object(std::move(object_)) {}

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const Fact&) const = default;
};

}  // namespace ombry_core::types::fact

namespace ombry_core::types {
using fact::Fact;
}
