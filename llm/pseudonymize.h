// The pseudonymizing decider: a decision back-end that passes every string
// of a request's state, the state's object keys and the question texts
// through a session anonymiser before the wrapped back-end sees them. The
// anonymiser sits behind a one-function seam (TextAnonymizer) so the
// session anonymiser of the anonymisation subsystem plugs in unchanged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/error.h"
#include "llm/decide.h"

namespace ombry_llm {

using ombry_core::error::OmbryError;

// The seam: one text in, the anonymised text out (tokens issued and
// remembered by the implementation). Called under the wrapper's lock only.
class TextAnonymizer {
 public:
  virtual ~TextAnonymizer() = default;
  virtual ombry::Result<std::string, OmbryError> transform_text_with(
      std::string_view text, const std::vector<std::string>& extra_values,
      const std::vector<std::string>& more) = 0;
};

ombry::Result<Json, OmbryError> pseudonymize_value(TextAnonymizer& anonymizer,
                                                   const std::vector<std::string>& extra_values,
                                                   const Json& value);

class PseudonymizingDecider final : public DecisionBackend {
 public:
  PseudonymizingDecider(std::shared_ptr<const DecisionBackend> inner,
                        std::unique_ptr<TextAnonymizer> anonymizer,
                        std::vector<std::string> extra_values = {})
      : extra_values_(std::move(extra_values)),
        inner_(std::move(inner)),
        anonymizer_(std::move(anonymizer)) {}
  DecideResult decide(const DecideRequest& request) const override;
  bool calibrated() const override { return inner_->calibrated(); }
  std::string describe() const override { return inner_->describe() + "+anon"; }

 private:
  std::vector<std::string> extra_values_;
  std::shared_ptr<const DecisionBackend> inner_;
  mutable std::mutex mu_;
  std::unique_ptr<TextAnonymizer> anonymizer_;
};

}  // namespace ombry_llm
