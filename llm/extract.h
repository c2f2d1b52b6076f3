// Fact extraction behind remember: one extraction call, a confidence floor,
// and an optional entailment pass by a grounding model. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "llm/base.h"

namespace ombry_llm {

struct ExtractedFact {
  std::string subject;
  std::string relation;
  std::string object;
  double confidence = 0;
  friend bool operator==(const ExtractedFact&, const ExtractedFact&) = default;
};

struct ExtractOutcome {
  std::vector<ExtractedFact> facts;
  std::size_t extracted = 0;
  bool grounded = false;
};

// One grounding result as the loop's reader gives it.
struct GroundResult {
  std::uint64_t id = 0;
  bool supported = false;
  std::string reason;
};
std::vector<GroundResult> parse_ground(std::string_view text);

extern const char* const kExtractPrompt;
extern const char* const kGroundPrompt;

ombry::Result<ExtractOutcome, LlmError> extract_pipeline(
    const LlmBackend& extractor, const LlmBackend* grounder, const std::string& evidence_hash,
    double min_confidence, const std::string& text, const std::optional<std::string>& hint);
ombry::Result<std::vector<ExtractedFact>, LlmError> extract_facts(
    const LlmBackend& extractor, const std::string& text, const std::optional<std::string>& hint);
std::vector<ExtractedFact> parse_extract(std::string_view reply);
ombry::Result<std::vector<bool>, LlmError> ground_facts(const LlmBackend& grounder,
                                                        const std::string& evidence_hash,
                                                        const std::string& text,
                                                        const std::vector<ExtractedFact>& facts);

}  // namespace ombry_llm
