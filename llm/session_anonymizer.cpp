#include "llm/session_anonymizer.h"

namespace ombry_llm {

ombry::Result<std::unique_ptr<SessionTextAnonymizer>, OmbryError> SessionTextAnonymizer::create(
    ombry_core::anon::AnonPolicy policy) {
  auto s = TRY(ombry_core::anon::SessionAnonymizer::create(std::move(policy)));
  return std::unique_ptr<SessionTextAnonymizer>(new SessionTextAnonymizer(std::move(s)));
}

ombry::Result<std::string, OmbryError> SessionTextAnonymizer::transform_text_with(
    std::string_view text, const std::vector<std::string>& extra_values,
    const std::vector<std::string>& more) {
  std::vector<std::string> known = extra_values;
  known.insert(known.end(), more.begin(), more.end());
  auto out = TRY(session_.transform_text_with(text, known, {}));
  session_.evict_to(ombry_core::anon::kLiveSessionBound);
  return std::move(out.first);
}

}  // namespace ombry_llm
