// Typed answers of the decision wire and the parsing of raw answers into
// them: shape checks per question kind, probabilities read in single
// precision, normalisation, the winner, confidence, expected level and
// legend. Strict mode serves wire replies; lenient mode serves language
// models. Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "core/decide/error.h"
#include "core/decide/question.h"
#include "core/json.h"

namespace ombry_core::decide {

using ProbabilityMap = std::map<std::string, float>;

struct Answer {
  QuestionKind kind = QuestionKind::Noul;
  float p = 0;                                // noul
  std::string choice;                         // choice
  float score = 0;                            // score
  ProbabilityMap probabilities;               // choice, score
  float confidence = 0;                       // choice, score
  std::map<std::string, std::string> legend;  // score

  Json to_wire() const;
  friend bool operator==(const Answer&, const Answer&) = default;
};

using Answers = std::map<std::string, Answer>;

ombry::Result<Answers, DecideError> parse_answers(const Questions& questions, const Json& raw,
                                                  bool lenient);
ombry::Result<Answer, DecideError> parse_answer(std::string_view id, const Question& question,
                                                const Json& raw, bool lenient);

// Rescales in place; on failure the map is unchanged and the message returned.
std::optional<std::string> normalize(ProbabilityMap& probabilities, bool lenient);
// First key with the strictly largest value; ("", -inf) for an empty map.
std::pair<std::string, float> argmax(const ProbabilityMap& probabilities);
// A JSON number rounded to single precision, when still finite.
std::optional<float> as_f32(const Json& value);
// Strict: the answer's own "confidence" clamped to [0, 1]; lenient: none.
ombry::Result<std::optional<float>, std::string> provided_confidence(const Json& answer,
                                                                     bool lenient);
// The shortest decimal that reads back to the same float, as a JSON number;
// null when not finite.
Json num(float value);
// The shortest round-trip decimal without exponent ("1.5", "2", "0.0000001").
std::string f32_text(float value);

}  // namespace ombry_core::decide
