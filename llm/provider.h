// The three provider clients (OpenAI-compatible, Anthropic, Ollama), each
// serving both the loop completion port and the tool-calling port, and
// their resolution from a "provider:model" text. Clients are immutable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "llm/base.h"
#include "llm/profile.h"
#include "llm/toolcall.h"

namespace ombry_llm {

struct OpenAiCompat final : LlmBackend, ToolCallLlm {
  std::string base_url;
  std::string model_id;
  RequestProfile profile;
  std::shared_ptr<const Credential> credential;

  std::string model() const override { return model_id; }
  ombry::Result<std::string, LlmError> complete(const std::string& request) const override {
    return complete_within(request, std::nullopt);
  }
  ombry::Result<std::string, LlmError> complete_within(
      const std::string& request, std::optional<std::chrono::nanoseconds> timeout) const override;
  std::string provider() const override { return "openai"; }
  std::optional<std::string> request_profile_digest() const override { return profile.digest(); }
  ToolCallResult call(const ToolCallRequest& request) const override;
  ToolCallResult call_streaming(const ToolCallRequest& request,
                                const OnText& on_text) const override;
  static Json build_body(const std::string& model, const std::string& system,
                         const std::string& user, const std::string& op, bool strict);
};

struct Anthropic final : LlmBackend, ToolCallLlm {
  std::string model_id;
  std::string base_url;
  RequestProfile profile;
  std::shared_ptr<const Credential> credential;
  AuthScheme auth = AuthScheme::XApiKey;

  std::string model() const override { return model_id; }
  ombry::Result<std::string, LlmError> complete(const std::string& request) const override {
    return complete_within(request, std::nullopt);
  }
  ombry::Result<std::string, LlmError> complete_within(
      const std::string& request, std::optional<std::chrono::nanoseconds> timeout) const override;
  std::string provider() const override { return "anthropic"; }
  std::optional<std::uint32_t> context_window() const override;
  std::optional<double> effective_temperature(double requested) const override;
  std::optional<std::string> request_profile_digest() const override { return profile.digest(); }
  ToolCallResult call(const ToolCallRequest& request) const override;
  ToolCallResult call_streaming(const ToolCallRequest& request,
                                const OnText& on_text) const override;
};

struct Ollama final : LlmBackend, ToolCallLlm {
  std::string base_url;
  std::string model_id;

  std::string model() const override { return model_id; }
  ombry::Result<std::string, LlmError> complete(const std::string& request) const override {
    return complete_within(request, std::nullopt);
  }
  ombry::Result<std::string, LlmError> complete_within(
      const std::string& request, std::optional<std::chrono::nanoseconds> timeout) const override;
  std::string provider() const override { return "ollama"; }
  ToolCallResult call(const ToolCallRequest& request) const override;
  ToolCallResult call_streaming(const ToolCallRequest& request,
                                const OnText& on_text) const override;
};

using Provider = std::variant<OpenAiCompat, Anthropic, Ollama>;

inline constexpr const char* kOpenAiBase = "https://api.openai.com/v1";
inline constexpr const char* kAnthropicBase = "https://api.anthropic.com";
inline constexpr const char* kOllamaBase = "http://127.0.0.1:11434";

ombry::Result<Provider, LlmError> build_provider(const std::string& spec,
                                                 const std::optional<std::string>& base_url,
                                                 const std::optional<std::string>& key_env);
ombry::Result<std::unique_ptr<LlmBackend>, LlmError> resolve(
    const std::string& spec, const std::optional<std::string>& base_url = {},
    const std::optional<std::string>& key_env = {});
ombry::Result<std::shared_ptr<ToolCallLlm>, LlmError> resolve_toolcall(
    const std::string& spec, const std::optional<std::string>& base_url = {},
    const std::optional<std::string>& key_env = {});
ombry::Result<std::string, LlmError> read_key(const std::optional<std::string>& key_env,
                                              const std::string& provider);
ombry::Result<Json, LlmError> post_json(const std::string& url, const Headers& headers,
                                        const Json& body,
                                        std::optional<std::chrono::nanoseconds> timeout = {});

// Loop completion helpers.
std::string request_op(const std::string& request);
std::pair<std::string, std::string> split_request(const std::string& request);
std::optional<std::string> probe_reply(const std::string& request, const std::string& model);
std::optional<Json> op_schema(const std::string& op);

// Request building and stream reading, exposed for tests and fuzzing.
std::vector<Json> openai_messages(const ToolCallRequest& request);
ombry::Result<Json, ToolCallError> openai_body(const ToolCallRequest& request,
                                               const std::string& model,
                                               const RequestProfile& profile);
ToolCallResult openai_accumulate(LineReader& lines, const OnText& on_text);
bool anthropic_accepts_temperature(const std::string& model);
ombry::Result<Json, ToolCallError> anthropic_body(const ToolCallRequest& request,
                                                  const std::string& model,
                                                  const RequestProfile& profile);
ToolCallResult anthropic_accumulate(LineReader& lines, const OnText& on_text);
ombry::Result<Json, ToolCallError> ollama_body(const ToolCallRequest& request,
                                               const std::string& model);
ToolCallResult ollama_accumulate(LineReader& lines, const OnText& on_text);

// A line reader over an in-memory text, for tests and fuzzing.
class TextLineReader final : public LineReader {
 public:
  explicit TextLineReader(std::string text) : text_(std::move(text)) {}
  std::optional<ombry::Result<std::string, std::string>> next() override;
  std::size_t lines_read() const { return lines_; }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  std::size_t lines_ = 0;
};

}  // namespace ombry_llm

namespace ombry_llm {
// The headers that authenticate one request: the credential's signature,
// else its token through `scheme`. Failures carry the credential's text.
ombry::Result<Headers, ToolCallError> client_auth_headers(const Credential& cred,
                                                          const std::string& url,
                                                          const std::string& body,
                                                          AuthScheme scheme);
}  // namespace ombry_llm
