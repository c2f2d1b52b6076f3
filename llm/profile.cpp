#include "llm/profile.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/hex.h"

namespace ombry_llm {

namespace {
// Keys every profile digest; changing it changes every pinned digest.
constexpr std::string_view kDigestLabel = "ombry-request-profile-v1";
static_assert(kDigestLabel.size() == 24);
}  // namespace

std::pair<std::string, std::string> auth_header(AuthScheme scheme, const std::string& token) {
  if (scheme == AuthScheme::XApiKey) return {"x-api-key", token};
  return {"authorization", "Bearer " + token};
}

void RequestProfile::apply_extra(Json& body) const {
  if (!body.is_object() || extra_body.empty()) return;
  for (const auto& [k, v] : extra_body) body[k] = v;
}

std::optional<std::string> RequestProfile::digest() const {
  if (token_limit == TokenLimit::MaxTokens && temperature == TemperatureMode::Send &&
      extra_body.empty())
    return std::nullopt;
  Json extras = Json::object();
  for (const auto& [k, v] : extra_body) extras[k] = v;
  Json doc = Json::object();
  doc["extra_body"] = std::move(extras);
  doc["temperature"] = temperature == TemperatureMode::Omit ? "omit" : "send";
  doc["token_limit"] =
      token_limit == TokenLimit::MaxCompletionTokens ? "max_completion_tokens" : "max_tokens";
  std::string text = dump(doc);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kDigestLabel.data(), static_cast<int>(kDigestLabel.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return ombry::hex::encode(std::span<const std::uint8_t>(mac, len));
}

}  // namespace ombry_llm
