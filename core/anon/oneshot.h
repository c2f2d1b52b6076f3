// One-shot anonymisation: one text under one policy with a fresh session,
// giving the text, the mapping and its id. Nothing is kept and no external
// back-end takes part. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/anon/mapping.h"
#include "core/anon/policy.h"
#include "core/error.h"

namespace ombry_core::anon {

struct AnonOutcome {
  std::string text;
  std::string mapping_id;
  TokenMapping mapping;
  std::size_t replaced = 0;
};

// Scope "memory" needs a key (its tokens are keyed by a value derived from
// it); other scopes use counter tokens, and the key only keys the mapping id.
ombry::Result<AnonOutcome, OmbryError> anonymize(std::string_view text, const AnonPolicy& policy,
                                                 const std::vector<std::string>& known,
                                                 std::optional<std::span<const std::uint8_t>> key);

}  // namespace ombry_core::anon
