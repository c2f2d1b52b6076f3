#include "core/decide/answer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/unicode.h"

namespace ombry_core::decide {

namespace {

std::string quote(std::string_view text) { return unicode::quoted(text); }

DecideError answer_error(std::string_view id, std::string_view message) {
  return DecideError::malformed_answer(quote(id) + ": " + std::string(message));
}

// The derived confidence: 0 for a uniform distribution, 1 for a one-hot one.
float derived_confidence(std::size_t n, float m) {
  if (n < 2) return 1.0f;
  float c = (static_cast<float>(n) * m - 1.0f) / static_cast<float>(n - 1);
  return std::clamp(c, 0.0f, 1.0f);
}

// "+"? digits, leading zeros allowed; nothing when not such a text or >= n.
std::optional<std::size_t> level_index(std::string_view key, std::size_t n) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  for (char c : key)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t value = 0;
  for (char c : key) {
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value >= n) return std::nullopt;  // also stops before any overflow
  }
  return value;
}

ombry::Result<float, DecideError> confidence_for(std::string_view id, const Json& answer,
                                                 bool lenient, std::size_t n, float m) {
  auto given = provided_confidence(answer, lenient);
  if (!given.ok()) return ombry::err(answer_error(id, given.error()));
  if (*given) return **given;
  return derived_confidence(n, m);
}

ombry::Result<Answer, DecideError> parse_noul(std::string_view id, const Json& raw) {
  std::optional<float> p;
  if (raw.is_number()) {
    p = as_f32(raw);
  } else {
    const Json* v = json_member(raw, "noul");
    if (v == nullptr) v = json_member(raw, "p");
    if (v == nullptr) v = json_member(raw, "probability");
    if (v == nullptr) return ombry::err(answer_error(id, "noul answer has no `noul` probability"));
    p = as_f32(*v);
    if (!p) return ombry::err(answer_error(id, "noul probability is not a finite number"));
  }
  if (!(*p >= -0.01f && *p <= 1.01f))
    return ombry::err(answer_error(id, "noul probability " + f32_text(*p) + " is outside 0..=1"));
  Answer a;
  a.kind = QuestionKind::Noul;
  a.p = std::clamp(*p, 0.0f, 1.0f);
  return a;
}

ombry::Result<Answer, DecideError> parse_choice(std::string_view id, const Question& q,
                                                const Json& raw, bool lenient) {
  ProbabilityMap probs;
  for (const auto& [key, text] : q.options) probs.emplace(key, 0.0f);
  std::optional<std::string> stated;
  if (const Json* c = json_member(raw, "choice"); c != nullptr && c->is_string())
    stated = c->get<std::string>();
  const Json* given = json_member(raw, "probabilities");
  if (given != nullptr && given->is_object()) {
    for (auto it = given->begin(); it != given->end(); ++it) {
      auto slot = probs.find(it.key());
      if (slot == probs.end())
        return ombry::err(answer_error(id, "probability for unknown option " + quote(it.key())));
      auto v = as_f32(it.value());
      if (!v)
        return ombry::err(
            answer_error(id, "probability for " + quote(it.key()) + " is not a finite number"));
      slot->second = *v;
    }
  } else if (lenient && stated && probs.count(*stated) != 0) {
    probs[*stated] = 1.0f;
  } else {
    return ombry::err(answer_error(id, "choice answer has no `probabilities`"));
  }
  if (auto msg = normalize(probs, lenient)) return ombry::err(answer_error(id, *msg));
  auto [best, m] = argmax(probs);
  Answer a;
  a.kind = QuestionKind::Choice;
  if (stated && probs.count(*stated) != 0) {
    a.choice = *stated;
  } else if (stated && !lenient) {
    return ombry::err(answer_error(id, "choice " + quote(*stated) + " is not an option"));
  } else {
    a.choice = best;
  }
  a.confidence = OMBRY_TRY(confidence_for(id, raw, lenient, probs.size(), m));
  a.probabilities = std::move(probs);
  return a;
}

ombry::Result<Answer, DecideError> parse_score(std::string_view id, const Question& q,
                                               const Json& raw, bool lenient) {
  const std::size_t n = q.levels.size();
  ProbabilityMap probs;
  for (std::size_t i = 0; i < n; ++i) probs.emplace(std::to_string(i), 0.0f);
  const float top = n == 0 ? 0.0f : static_cast<float>(n - 1);
  const Json* given = json_member(raw, "probabilities");
  if (given != nullptr && given->is_object()) {
    for (auto it = given->begin(); it != given->end(); ++it) {
      auto index = level_index(it.key(), n);
      if (!index && lenient) {
        for (std::size_t i = 0; i < n; ++i) {
          if (q.levels[i] == it.key()) {
            index = i;
            break;
          }
        }
      }
      if (!index)
        return ombry::err(answer_error(id, "probability for unknown level " + quote(it.key())));
      auto v = as_f32(it.value());
      if (!v)
        return ombry::err(
            answer_error(id, "probability for " + quote(it.key()) + " is not a finite number"));
      probs[std::to_string(*index)] = *v;
    }
  } else {
    std::optional<float> s;
    if (lenient) {
      if (const Json* sv = json_member(raw, "score")) s = as_f32(*sv);
    }
    if (!s || !(*s >= 0.0f && *s <= top))
      return ombry::err(answer_error(id, "score answer has no `probabilities`"));
    probs[std::to_string(static_cast<std::size_t>(std::round(*s)))] = 1.0f;
  }
  if (auto msg = normalize(probs, lenient)) return ombry::err(answer_error(id, *msg));
  float expected = 0.0f;
  for (const auto& [key, p] : probs) expected += p * static_cast<float>(std::stoul(key));
  if (!lenient) {
    if (const Json* sv = json_member(raw, "score")) {
      if (auto s = as_f32(*sv)) {
        if (!(*s >= 0.0f && *s <= top))
          return ombry::err(answer_error(id, "score " + f32_text(*s) + " is outside 0..=" +
                                                 std::to_string(n == 0 ? 0 : n - 1)));
        expected = *s;
      }
    }
  }
  auto [best, m] = argmax(probs);
  Answer a;
  a.kind = QuestionKind::Score;
  a.score = expected;
  a.confidence = OMBRY_TRY(confidence_for(id, raw, lenient, n, m));
  if (!lenient) {
    if (const Json* lv = json_member(raw, "legend"); lv != nullptr && lv->is_object()) {
      std::map<std::string, std::string> legend;
      for (auto it = lv->begin(); it != lv->end(); ++it)
        if (it.value().is_string()) legend.emplace(it.key(), it.value().get<std::string>());
      if (legend.size() == n) a.legend = std::move(legend);
    }
  }
  if (a.legend.empty() || a.legend.size() != n) {
    a.legend.clear();
    for (std::size_t i = 0; i < n; ++i) a.legend.emplace(std::to_string(i), q.levels[i]);
  }
  a.probabilities = std::move(probs);
  return a;
}

}  // namespace

std::string f32_text(float value) {
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return "NaN";
  return std::string(buf, r.ptr);
}

Json num(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return Json(d);
}

std::optional<float> as_f32(const Json& value) {
  auto d = json_as_f64(value);
  if (!d) return std::nullopt;
  float f = static_cast<float>(*d);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

ombry::Result<std::optional<float>, std::string> provided_confidence(const Json& answer,
                                                                     bool lenient) {
  if (lenient) return std::optional<float>{};
  const Json* c = json_member(answer, "confidence");
  if (c == nullptr || c->is_null()) return std::optional<float>{};
  auto v = as_f32(*c);
  if (!v) return ombry::err(std::string("confidence is not a finite number"));
  return std::optional<float>{std::clamp(*v, 0.0f, 1.0f)};
}

std::optional<std::string> normalize(ProbabilityMap& probabilities, bool lenient) {
  for (const auto& [key, p] : probabilities) {
    if (p < 0.0f) return "negative probability " + f32_text(p) + " for " + quote(key);
  }
  float sum = 0.0f;
  for (const auto& [key, p] : probabilities) sum += p;
  bool ok = lenient ? sum > 0.0f : std::fabs(sum - 1.0f) <= 0.0101f;
  if (!ok) return "probabilities sum to " + f32_text(sum) + ", not 1";
  for (auto& [key, p] : probabilities) p /= sum;
  return std::nullopt;
}

std::pair<std::string, float> argmax(const ProbabilityMap& probabilities) {
  std::pair<std::string, float> best{"", -std::numeric_limits<float>::infinity()};
  for (const auto& [key, p] : probabilities) {
    if (p > best.second) best = {key, p};
  }
  return best;
}

ombry::Result<Answer, DecideError> parse_answer(std::string_view id, const Question& question,
                                                const Json& raw, bool lenient) {
  if (raw.is_number()) {
    if (lenient && question.kind == QuestionKind::Noul && as_f32(raw)) return parse_noul(id, raw);
    return ombry::err(answer_error(id, "an answer must be a JSON object"));
  }
  if (!raw.is_object()) return ombry::err(answer_error(id, "an answer must be a JSON object"));
  if (const Json* t = json_member(raw, "type")) {
    if (!t->is_string()) return ombry::err(answer_error(id, "`type` is not a string"));
    const auto& given = t->get_ref<const std::string&>();
    const std::string asked = kind_name(question.kind);
    if (given != asked) {
      if (given == "noul" || given == "choice" || given == "score")
        return ombry::err(
            answer_error(id, "answered as " + quote(given) + " but asked as " + quote(asked)));
      return ombry::err(answer_error(id, "unknown answer type " + quote(given)));
    }
  }
  switch (question.kind) {
    case QuestionKind::Noul:
      return parse_noul(id, raw);
    case QuestionKind::Choice:
      return parse_choice(id, question, raw, lenient);
    case QuestionKind::Score:
      return parse_score(id, question, raw, lenient);
  }
  return ombry::err(answer_error(id, "an answer must be a JSON object"));
}

ombry::Result<Answers, DecideError> parse_answers(const Questions& questions, const Json& raw,
                                                  bool lenient) {
  if (!raw.is_object())
    return ombry::err(DecideError::malformed_answer("`answers` is not a JSON object"));
  Answers out;
  for (const auto& [id, q] : questions) {
    auto it = raw.find(id);
    if (it == raw.end())
      return ombry::err(DecideError::malformed_answer("no answer for question " + quote(id)));
    out.emplace(id, OMBRY_TRY(parse_answer(id, q, *it, lenient)));
  }
  return out;
}

Json Answer::to_wire() const {
  Json out = Json::object();
  out["type"] = kind_name(kind);
  switch (kind) {
    case QuestionKind::Noul:
      out["noul"] = num(p);
      break;
    case QuestionKind::Choice: {
      out["choice"] = choice;
      Json probs = Json::object();
      for (const auto& [k, v] : probabilities) probs[k] = num(v);
      out["probabilities"] = std::move(probs);
      out["confidence"] = num(confidence);
      break;
    }
    case QuestionKind::Score: {
      out["score"] = num(score);
      Json probs = Json::object();
      for (const auto& [k, v] : probabilities) probs[k] = num(v);
      out["probabilities"] = std::move(probs);
      Json leg = Json::object();
      for (const auto& [k, v] : legend) leg[k] = v;
      out["legend"] = std::move(leg);
      out["confidence"] = num(confidence);
      break;
    }
  }
  return out;
}

}  // namespace ombry_core::decide
