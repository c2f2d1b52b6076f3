// Credentials, authentication schemes and request profiles of the provider
// clients. All are immutable once built and safe to use from many threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "llm/base.h"
#include "llm/http.h"

namespace ombry_llm {

class Credential {
 public:
  virtual ~Credential() = default;
  virtual ombry::Result<std::string, LlmError> token() const = 0;
  virtual const char* kind() const = 0;
  // Headers that sign this one request, or nothing when the credential does
  // not sign (the caller then sends token() through its AuthScheme).
  virtual ombry::Result<std::optional<Headers>, LlmError> authorize(std::string_view method,
                                                                    std::string_view url,
                                                                    std::string_view body) const {
    (void)method, (void)url, (void)body;
    return std::optional<Headers>{};
  }
};

class StaticKey final : public Credential {
 public:
  explicit StaticKey(std::string key) : key_(std::move(key)) {}
  ombry::Result<std::string, LlmError> token() const override { return key_; }
  const char* kind() const override { return "static"; }

 private:
  std::string key_;
};

enum class AuthScheme : std::uint8_t { XApiKey, Bearer };
std::pair<std::string, std::string> auth_header(AuthScheme scheme, const std::string& token);

enum class TokenLimit : std::uint8_t { MaxTokens, MaxCompletionTokens };
enum class TemperatureMode : std::uint8_t { Send, Omit };

struct RequestProfile {
  std::map<std::string, Json> extra_body;
  TokenLimit token_limit = TokenLimit::MaxTokens;
  TemperatureMode temperature = TemperatureMode::Send;

  // Copies every extra into the top level of an object body, replacing.
  void apply_extra(Json& body) const;
  // 64 hex digits of an HMAC-SHA256 over the profile; nothing for the default.
  std::optional<std::string> digest() const;
};

}  // namespace ombry_llm
