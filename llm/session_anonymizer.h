// The session anonymiser behind the pseudonymizing decider's seam: one
// counter session per decider, so a value keeps its token across every
// request the decider forwards. The extra values are known identities
// passed to the detectors; no external back-end takes part.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/anon/policy.h"
#include "core/anon/session.h"
#include "llm/pseudonymize.h"

namespace ombry_llm {

class SessionTextAnonymizer final : public TextAnonymizer {
 public:
  // Refuses an invalid policy and scope "memory", which needs a key.
  static ombry::Result<std::unique_ptr<SessionTextAnonymizer>, OmbryError> create(
      ombry_core::anon::AnonPolicy policy);

  ombry::Result<std::string, OmbryError> transform_text_with(
      std::string_view text, const std::vector<std::string>& extra_values,
      const std::vector<std::string>& more) override;

  // The tokens issued so far, for restoring a reply.
  const ombry_core::anon::SessionAnonymizer& session() const { return session_; }

 private:
  explicit SessionTextAnonymizer(ombry_core::anon::SessionAnonymizer s) : session_(std::move(s)) {}
  ombry_core::anon::SessionAnonymizer session_;
};

}  // namespace ombry_llm
