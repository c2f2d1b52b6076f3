// Decision questions: a noul (true/false), choice (named options) or score
// (ordered levels) question with its instructions, its validation and its
// JSON wire form. Plain values; every failure is InvalidQuestion (DEC-E006).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/decide/error.h"
#include "core/json.h"

namespace ombry_core::decide {

enum class QuestionKind : std::uint8_t { Noul, Choice, Score };

// "noul", "choice" or "score".
const char* kind_name(QuestionKind kind);

struct NoulCriteria {
  std::string when_true;
  std::string when_false;
  friend bool operator==(const NoulCriteria&, const NoulCriteria&) = default;
};

struct Question {
  QuestionKind kind = QuestionKind::Noul;
  std::string instructions;
  std::optional<NoulCriteria> criteria;        // noul only
  std::map<std::string, std::string> options;  // choice: key -> description
  std::vector<std::string> levels;             // score: lowest first

  static Question noul(std::string instructions, std::optional<NoulCriteria> criteria = {});
  static Question choice(std::string instructions, std::map<std::string, std::string> options);
  static Question score(std::string instructions, std::vector<std::string> levels);

  Json to_wire() const;
  // `id` is used only in error texts.
  static ombry::Result<Question, DecideError> from_wire(std::string_view id, const Json& value);
  ombry::Result<void, DecideError> validate(std::string_view id) const;

  friend bool operator==(const Question&, const Question&) = default;
};

using Questions = std::map<std::string, Question>;

Json questions_to_wire(const Questions& questions);
ombry::Result<Questions, DecideError> questions_from_wire(const Json& value);

// Blank: empty after removing White_Space at both ends.
bool is_blank(std::string_view text);

}  // namespace ombry_core::decide
