// Token mappings (token -> original value, ordered bytewise), their JSON
// form, matching text against a placeholder template, and rehydration:
// restoring originals in a text and reporting token-shaped strings that
// have no mapping. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/error.h"

namespace ombry_core::anon {

using TokenMapping = std::map<std::string, std::string>;

struct RehydrateOutcome {
  std::string text;
  std::size_t replaced = 0;
  std::vector<std::string> unmatched;  // ascending, each once
};

// One JSON object of strings; a repeated member keeps the last value.
// Errors: VAL-E001 "invalid anonymization mapping: ..." with line and column.
ombry::Result<TokenMapping, OmbryError> mapping_from_json(std::string_view json);

// (category, identifier) when the whole token matches the template.
std::optional<std::pair<std::string, std::string>> parse_token_parts(std::string_view tmpl,
                                                                     std::string_view token);

// Every token-shaped string of the text (leftmost, non-overlapping).
std::set<std::string> template_shaped_tokens(std::string_view text, std::string_view tmpl);

// NFC-normalises the text, replaces every occurrence of every key (the
// longest key wins at one position), and lists unmatched token shapes.
// Fails on an empty key before any replacement.
ombry::Result<RehydrateOutcome, OmbryError> rehydrate_with_template(std::string_view text,
                                                                    const TokenMapping& mapping,
                                                                    std::string_view tmpl);

}  // namespace ombry_core::anon
