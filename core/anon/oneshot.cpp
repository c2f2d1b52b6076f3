#include "core/anon/oneshot.h"

#include "core/anon/session.h"

namespace ombry_core::anon {
namespace {

// The message that turns the caller's key into the one-shot token key; its
// own label keeps these tokens apart from the store's keyed tokens.
constexpr std::string_view kOneShotLabel = "ombry-anon-oneshot-key";
static_assert(kOneShotLabel.size() == 22);

}  // namespace

ombry::Result<AnonOutcome, OmbryError> anonymize(std::string_view text, const AnonPolicy& policy,
                                                 const std::vector<std::string>& known,
                                                 std::optional<std::span<const std::uint8_t>> key) {
  std::optional<SessionAnonymizer> session;
  if (policy.scope == "memory") {
    if (!key) {
      return ombry::err(OmbryError::validation(
          "anonymization scope \"memory\" needs a key (pass key_hex; value-derived tokens are "
          "keyed by design)"));
    }
    TokenKey token_key = hmac_sha256(
        *key, {reinterpret_cast<const std::uint8_t*>(kOneShotLabel.data()), kOneShotLabel.size()});
    TRY(AnonPolicy::validate(policy));
    session.emplace(TRY(SessionAnonymizer::new_keyed(policy, token_key)));
  } else {
    session.emplace(TRY(SessionAnonymizer::create(policy)));
  }
  auto [out, replaced] = TRY(session->transform_text_with(text, known, {}));
  std::string id = TRY(session->mapping_id(key));
  return AnonOutcome{std::move(out), std::move(id), std::move(*session).into_mapping(), replaced};
}

}  // namespace ombry_core::anon
