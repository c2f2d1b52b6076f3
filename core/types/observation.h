// An observation: what an observer noticed (telemetry, measurements, audit
// records), unconfirmed.
#pragma once

#include <optional>
#include <string>

#include "core/types/grain.h"

namespace ombry_core::types::observation {

enum class ObservationMode : std::uint8_t { Realtime, Batch, Streaming };
enum class ObservationScope : std::uint8_t { Private, Shared, Public };

std::string_view as_str(ObservationMode v);
std::string_view as_str(ObservationScope v);
std::optional<ObservationMode> parse_observation_mode(std::string_view text);
std::optional<ObservationScope> parse_observation_scope(std::string_view text);

struct Observation final : Grain<Observation, GrainType::Observation> {
  std::string observer_id;
  std::string observer_type;
  std::optional<std::string> subject;
  std::optional<std::string> object;
  std::optional<std::string> observer_model;
  std::optional<ObservationMode> observation_mode;
  std::optional<ObservationScope> observation_scope;
  GrainCommon common;

  Observation(std::string observer_id_, std::string observer_type_)
      : observer_id(std::move(observer_id_)), observer_type(std::move(observer_type_)) {}

  OMBRY_GRAIN_BUILDER(Observation, with_subject, std::string, g.subject = std::move(arg))
  OMBRY_GRAIN_BUILDER(Observation, with_object, std::string, g.object = std::move(arg))

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const Observation&) const = default;
};

}  // namespace ombry_core::types::observation

namespace ombry_core::types {
using observation::Observation;
using observation::ObservationMode;
using observation::ObservationScope;
}  // namespace ombry_core::types
