#include "core/decide/question.h"

#include "core/json.h"
#include "core/unicode.h"

namespace ombry_core::decide {

namespace {

DecideError question_error(std::string_view id, std::string_view message) {
  return DecideError::invalid_question(unicode::quoted(id) + ": " + std::string(message));
}

// The first of `primary` and (only when `primary` is missing) `alias`.
const Json* criteria_text(const Json& criteria, const char* primary, const char* alias) {
  if (const Json* v = json_member(criteria, primary)) return v;
  return json_member(criteria, alias);
}

}  // namespace

const char* kind_name(QuestionKind kind) {
  switch (kind) {
    case QuestionKind::Noul:
      return "noul";
    case QuestionKind::Choice:
      return "choice";
    case QuestionKind::Score:
      return "score";
  }
  return "noul";
}

bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

Question Question::noul(std::string instructions, std::optional<NoulCriteria> criteria) {
  Question q;
  q.kind = QuestionKind::Noul;
  q.instructions = std::move(instructions);
  q.criteria = std::move(criteria);
  return q;
}

Question Question::choice(std::string instructions, std::map<std::string, std::string> options) {
  Question q;
  q.kind = QuestionKind::Choice;
  q.instructions = std::move(instructions);
  q.options = std::move(options);
  return q;
}

Question Question::score(std::string instructions, std::vector<std::string> levels) {
  Question q;
  q.kind = QuestionKind::Score;
  q.instructions = std::move(instructions);
  q.levels = std::move(levels);
  return q;
}

Json Question::to_wire() const {
  Json out = Json::object();
  out["type"] = kind_name(kind);
  out["instructions"] = instructions;
  switch (kind) {
    case QuestionKind::Noul:
      if (criteria) {
        out["criteria"] = Json{{"false", criteria->when_false}, {"true", criteria->when_true}};
      }
      break;
    case QuestionKind::Choice: {
      Json c = Json::object();
      for (const auto& [k, v] : options) c[k] = v;
      out["criteria"] = std::move(c);
      break;
    }
    case QuestionKind::Score: {
      Json c = Json::array();
      for (const auto& l : levels) c.push_back(l);
      out["criteria"] = std::move(c);
      break;
    }
  }
  return out;
}

ombry::Result<Question, DecideError> Question::from_wire(std::string_view id, const Json& value) {
  if (!value.is_object()) return ombry::err(question_error(id, "a question must be a JSON object"));
  const Json* instr = json_member(value, "instructions");
  if (instr == nullptr || !instr->is_string())
    return ombry::err(question_error(id, "missing string `instructions`"));
  const Json* criteria = json_member(value, "criteria");
  if (criteria != nullptr && criteria->is_null()) criteria = nullptr;
  const Json* type = json_member(value, "type");
  if (type == nullptr || !type->is_string())
    return ombry::err(question_error(id, "missing `type` (noul|choice|score)"));
  const auto& type_text = type->get_ref<const std::string&>();

  Question q;
  q.instructions = instr->get<std::string>();
  if (type_text == "noul") {
    q.kind = QuestionKind::Noul;
    if (criteria != nullptr) {
      if (!criteria->is_object())
        return ombry::err(question_error(id, "noul `criteria` must be an object"));
      const Json* t = criteria_text(*criteria, "true", "yes");
      if (t == nullptr || !t->is_string())
        return ombry::err(question_error(id, "noul `criteria` needs a \"true\" string"));
      const Json* f = criteria_text(*criteria, "false", "no");
      if (f == nullptr || !f->is_string())
        return ombry::err(question_error(id, "noul `criteria` needs a \"false\" string"));
      q.criteria = NoulCriteria{t->get<std::string>(), f->get<std::string>()};
    }
  } else if (type_text == "choice") {
    q.kind = QuestionKind::Choice;
    if (criteria == nullptr || !criteria->is_object())
      return ombry::err(
          question_error(id, "choice `criteria` must be an object of option \u2192 description"));
    for (auto it = criteria->begin(); it != criteria->end(); ++it) {
      if (!it.value().is_string())
        return ombry::err(question_error(id, "choice option descriptions must be strings"));
      q.options.emplace(it.key(), it.value().get<std::string>());
    }
  } else if (type_text == "score") {
    q.kind = QuestionKind::Score;
    if (criteria == nullptr || !criteria->is_array())
      return ombry::err(
          question_error(id, "score `criteria` must be an array of levels, lowest first"));
    for (const auto& level : *criteria) {
      if (!level.is_string()) return ombry::err(question_error(id, "score levels must be strings"));
      q.levels.push_back(level.get<std::string>());
    }
  } else {
    return ombry::err(question_error(
        id, "unknown question type " + unicode::quoted(type_text) + " (noul|choice|score)"));
  }
  OMBRY_TRY(q.validate(id));
  return q;
}

ombry::Result<void, DecideError> Question::validate(std::string_view id) const {
  if (is_blank(instructions)) return ombry::err(question_error(id, "instructions are empty"));
  switch (kind) {
    case QuestionKind::Noul:
      break;
    case QuestionKind::Choice:
      if (options.size() < 2 || options.size() > 255)
        return ombry::err(question_error(
            id, "a choice needs 2..=255 options, got " + std::to_string(options.size())));
      for (const auto& [key, text] : options) {
        if (is_blank(key)) return ombry::err(question_error(id, "a choice option key is empty"));
      }
      break;
    case QuestionKind::Score:
      if (levels.size() < 2 || levels.size() > 10)
        return ombry::err(question_error(
            id, "a score needs 2..=10 levels, got " + std::to_string(levels.size())));
      break;
  }
  return {};
}

Json questions_to_wire(const Questions& questions) {
  Json out = Json::object();
  for (const auto& [id, q] : questions) out[id] = q.to_wire();
  return out;
}

ombry::Result<Questions, DecideError> questions_from_wire(const Json& value) {
  if (!value.is_object())
    return ombry::err(
        DecideError::invalid_question("`questions` must be a JSON object of id \u2192 question"));
  if (value.empty()) return ombry::err(DecideError::invalid_question("no questions"));
  Questions out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out.emplace(it.key(), OMBRY_TRY(Question::from_wire(it.key(), it.value())));
  }
  return out;
}

}  // namespace ombry_core::decide
