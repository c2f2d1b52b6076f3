#include "llm/pseudonymize.h"

namespace ombry_llm {

namespace {

using ombry_core::decide::Question;
using ombry_core::decide::Questions;

ombry::Result<std::string, OmbryError> text(TextAnonymizer& a,
                                            const std::vector<std::string>& extra,
                                            const std::string& s) {
  return a.transform_text_with(s, extra, {});
}

// Walks with an explicit stack depth bound: a state deeper than any reply we
// accept is refused rather than recursed into without end.
ombry::Result<Json, OmbryError> walk(TextAnonymizer& a, const std::vector<std::string>& extra,
                                     const Json& v, int depth) {
  if (depth > kMaxJsonDepth)
    return ombry::err(OmbryError::validation("state nests deeper than " +
                                             std::to_string(kMaxJsonDepth) + " levels"));
  if (v.is_string()) return Json(OMBRY_TRY(text(a, extra, v.get_ref<const std::string&>())));
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& el : v) out.push_back(OMBRY_TRY(walk(a, extra, el, depth + 1)));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Keys can carry sensitive values as well ({"alice@example.com": ...}).
      std::string key = OMBRY_TRY(text(a, extra, it.key()));
      if (out.contains(key))
        return ombry::err(OmbryError::validation(
            "two state keys pseudonymize to the same text, which would merge their values"));
      out[key] = OMBRY_TRY(walk(a, extra, it.value(), depth + 1));
    }
    return out;
  }
  return v;
}

// Instructions and descriptive texts travel pseudonymized; question ids and
// option keys stay, because the answers must name them exactly.
ombry::Result<Questions, OmbryError> questions_texts(TextAnonymizer& a,
                                                     const std::vector<std::string>& extra,
                                                     const Questions& qs) {
  Questions out;
  for (const auto& [id, q] : qs) {
    Question c = q;
    c.instructions = OMBRY_TRY(text(a, extra, q.instructions));
    if (c.criteria) {
      c.criteria->when_true = OMBRY_TRY(text(a, extra, q.criteria->when_true));
      c.criteria->when_false = OMBRY_TRY(text(a, extra, q.criteria->when_false));
    }
    for (auto& [key, desc] : c.options) desc = OMBRY_TRY(text(a, extra, desc));
    for (auto& level : c.levels) level = OMBRY_TRY(text(a, extra, level));
    out.emplace(id, std::move(c));
  }
  return out;
}

}  // namespace

ombry::Result<Json, OmbryError> pseudonymize_value(TextAnonymizer& anonymizer,
                                                   const std::vector<std::string>& extra_values,
                                                   const Json& value) {
  return walk(anonymizer, extra_values, value, 0);
}

DecideResult PseudonymizingDecider::decide(const DecideRequest& request) const {
  DecideRequest out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto state = pseudonymize_value(*anonymizer_, extra_values_, request.state);
    if (!state.ok())
      return ombry::err(
          DecideError::pseudonymization_failed("pseudonymize state: " + state.error().message()));
    auto qs = questions_texts(*anonymizer_, extra_values_, request.questions);
    if (!qs.ok())
      return ombry::err(
          DecideError::pseudonymization_failed("pseudonymize questions: " + qs.error().message()));
    out.state = std::move(*state);
    out.questions = std::move(*qs);
  }
  out.timeout = request.timeout;
  return inner_->decide(out);
}

}  // namespace ombry_llm
