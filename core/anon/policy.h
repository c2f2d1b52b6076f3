// The anonymisation policy of one namespace: on which road text is
// anonymised, which detectors run, what happens to each category of
// detected span, how tokens look and how long mappings live. Read from the
// host's JSON, validated by every consumer before use, written back in one
// canonical JSON form (stored and hashed into mapping ids). Plain data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/error.h"

namespace ombry_core::anon {

enum class Bucket : std::uint8_t { Month, Year, Decade };

struct Action {
  enum class Kind : std::uint8_t { Allow, Pseudonym, Generalize, Mask, Redact };
  Kind kind = Kind::Redact;
  Bucket bucket = Bucket::Month;  // for Generalize only

  // The exact, case-sensitive text forms: "allow", "pseudonym", "mask",
  // "redact", "generalize:month|year|decade".
  static ombry::Result<Action, OmbryError> parse(std::string_view text);
  // Strength when overlapping detections compete: allow 0 ... redact 4.
  int rank() const;
};

struct CoOccurrence {
  std::string when;
  std::string near;
  std::uint64_t within_chars = 120;
  std::string as_category;
  friend bool operator==(const CoOccurrence&, const CoOccurrence&) = default;
};

struct KnownIdentity {
  std::string value;
  std::string category = "person";
  friend bool operator==(const KnownIdentity&, const KnownIdentity&) = default;
};

std::string default_mode();
std::string default_scope();
std::string default_action();
std::vector<std::string> default_detectors();
std::string default_placeholder();

struct AnonPolicy {
  std::string mode = default_mode();
  std::map<std::string, std::string> categories;
  std::string default_action = anon::default_action();
  std::vector<std::string> custom_terms;
  std::map<std::string, std::vector<std::string>> term_sets;
  std::vector<CoOccurrence> co_occurrence;
  std::string scope = default_scope();
  std::string placeholder = default_placeholder();
  float min_confidence = 0.5F;
  std::vector<std::string> detectors = default_detectors();
  bool vault = false;
  std::optional<double> vault_ttl_days;
  std::optional<std::string> because;
  std::vector<KnownIdentity> known;

  friend bool operator==(const AnonPolicy&, const AnonPolicy&) = default;

  // Reads the object form or the positional array form, then validates.
  // Every error is VAL-E001 "invalid anonymization policy..." .
  static ombry::Result<AnonPolicy, OmbryError> from_json(std::string_view text);
  // The first failing check decides the message.
  static ombry::Result<void, OmbryError> validate(const AnonPolicy& policy);
  // The category's action, else the default action; redact when the text
  // does not parse, so an unvalidated policy fails closed.
  static Action action_for(const AnonPolicy& policy, std::string_view category);

  // Compact JSON, keys in declaration order, optional members only when
  // set; reads back to an equal policy.
  std::string to_json() const;
};

}  // namespace ombry_core::anon
