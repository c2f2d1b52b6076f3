// What of a grain is searchable and how text becomes index terms. Pure
// functions over values in memory: no state, no database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format/deserialize.h"
#include "core/types/registry.h"

namespace ombry_store {

using ombry_core::format::deserialize::DeserializedGrain;

// The index-facing fields of a decoded grain.
struct GrainView {
  std::string namespace_ = "shared";
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  std::optional<std::string> object;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_to;
  std::int64_t created_at = 0;
  ombry_core::types::GrainType gtype = ombry_core::types::GrainType::Fact;
  std::optional<std::string> run_id;
  std::optional<std::string> derived_from;
  bool corpus_export = false;
  std::vector<std::pair<std::string, std::string>> related;  // (relation type, hash)
};

// Splits at every non-alphanumeric character, drops pieces longer than 64
// characters, lower-cases the rest; text order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

struct TokenFreqs {
  std::vector<std::pair<std::string, std::int64_t>> freqs;  // one per distinct token
  std::uint64_t total = 0;
};
TokenFreqs token_freqs(std::string_view text);

// The one text the index covers: a non-blank "embedding_text", else
// "subject relation object" and "content" joined by a blank.
std::optional<std::string> projected_text(const DeserializedGrain& grain);

// `now` is the creation time of a grain without one.
GrainView extract_view(const DeserializedGrain& grain, std::int64_t now);

// Backslashes doubled, then "%" and "_" escaped with a backslash.
std::string like_escape(std::string_view text);

// Decimal integers joined by "," (no blanks): the only values ever pasted
// into a statement text.
std::string seq_csv(const std::vector<std::int64_t>& values);

}  // namespace ombry_store
