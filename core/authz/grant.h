// The vocabulary of rights: the twelve verbs, a grant of verbs on
// namespaces with its one-line text form ("read,write ON a,b"), and the set
// of grants in force for one principal with its check. Plain immutable
// values; any thread. No verb implies another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/error.h"

namespace ombry_core::authz {

enum class Verb : std::uint8_t {
  Read,
  Write,
  Supersede,
  Delete,
  Erase,
  LoopRun,
  LoopReview,
  LoopApply,
  Admin,
  RunExecute,
  RunRespond,
  RunCancel,
};

inline constexpr std::size_t kVerbCount = 12;

// "read" ... "run.cancel".
std::string_view verb_text(Verb v);
// Exact, case-sensitive; anything else is VAL-E001.
ombry::Result<Verb, OmbryError> parse_verb(std::string_view text);

struct Grant {
  std::vector<Verb> verbs;              // no duplicates, first-seen order
  std::vector<std::string> namespaces;  // "*" or exact names; empty: every namespace

  // "<verbs> ON <namespaces>", both lists split at "," and trimmed.
  static ombry::Result<Grant, OmbryError> from_object_string(std::string_view text);
  // Verbs and namespaces sorted by text; no namespaces render as "*".
  std::string to_object_string() const;
};

struct AuthzSet {
  std::string principal;
  std::vector<Grant> grants;
  bool unrestricted = false;

  bool allows(Verb v, std::string_view ns) const;
  // AUT-E001 "principal {} lacks {} on namespace {}" when refused.
  ombry::Result<void, OmbryError> check(Verb v, std::string_view ns) const;
};

}  // namespace ombry_core::authz
