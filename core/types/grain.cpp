#include "core/types/grain.h"

#include "core/unicode.h"

namespace ombry_core::types {

std::string_view as_str(TemporalType v) {
  switch (v) {
    case TemporalType::State:
      return "state";
    case TemporalType::Event:
      return "event";
    case TemporalType::Interval:
      return "interval";
  }
  return "state";
}

std::optional<TemporalType> parse_temporal_type(std::string_view text) {
  if (text == "state") return TemporalType::State;
  if (text == "event") return TemporalType::Event;
  if (text == "interval") return TemporalType::Interval;
  return std::nullopt;
}

}  // namespace ombry_core::types

namespace ombry_core::types::grain {

ombry::Result<void, OmbryError> validate_run_id(std::string_view run_id) {
  if (unicode::trim(run_id).empty()) {
    return ombry::err(OmbryError::validation("run_id must be non-empty"));
  }
  if (run_id.size() > 128) {
    return ombry::err(OmbryError::validation("run_id exceeds 128 bytes (" +
                                             std::to_string(run_id.size()) + " bytes)"));
  }
  std::size_t i = 0;
  while (i < run_id.size()) {
    auto d = unicode::decode_utf8(run_id, i);
    if (!d) return ombry::err(OmbryError::validation("run_id is not valid UTF-8"));
    char32_t c = d->cp;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return ombry::err(OmbryError::validation("run_id contains control characters"));
    }
    i += d->len;
  }
  return {};
}

}  // namespace ombry_core::types::grain
