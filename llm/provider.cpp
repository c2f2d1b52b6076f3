#include "llm/provider.h"

#include <cstdlib>

#include "core/proc/run.h"
#include "core/unicode.h"

namespace ombry_llm {

namespace {

namespace uni = ombry_core::unicode;

std::optional<std::string> env_unicode(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || !uni::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

LlmError llm_error(std::string message) { return LlmError{std::move(message)}; }

}  // namespace

ombry::Result<std::string, LlmError> read_key(const std::optional<std::string>& key_env,
                                              const std::string& provider) {
  std::string name = key_env                                             ? *key_env
                     : (provider == "anthropic" || provider == "claude") ? "ANTHROPIC_API_KEY"
                                                                         : "OPENAI_API_KEY";
  // Whatever variable holds the key, no helper command may inherit it.
  ombry_core::proc::deny_env_var(name);
  auto v = env_unicode(name);
  if (!v)
    return ombry::err(llm_error(
        "$" + name + " is not set \u2014 export your API key (or pass --llm-api-key-env)"));
  if (uni::trim(*v).empty()) return ombry::err(llm_error("$" + name + " is empty"));
  return *v;
}

ombry::Result<Provider, LlmError> build_provider(const std::string& spec,
                                                 const std::optional<std::string>& base_url,
                                                 const std::optional<std::string>& key_env) {
  std::string provider, model;
  auto colon = spec.find(':');
  if (colon != std::string::npos) {
    provider = uni::to_lower(uni::trim(std::string_view(spec).substr(0, colon)));
    model = std::string(uni::trim(std::string_view(spec).substr(colon + 1)));
    if (model.empty()) return ombry::err(llm_error("--model: empty model name"));
  } else {
    if (spec.empty()) return ombry::err(llm_error("--model: empty model name"));
    model = spec;
    std::string lower = uni::to_lower(spec);
    if (lower.rfind("claude", 0) == 0)
      provider = "anthropic";
    else if (lower.rfind("gpt", 0) == 0)
      provider = "openai";
    else if (lower.size() >= 2 && lower[0] == 'o' && lower[1] >= '0' && lower[1] <= '9')
      provider = "openai";
    else if (env_unicode("ANTHROPIC_API_KEY"))
      provider = "anthropic";
    else if (env_unicode("OPENAI_API_KEY"))
      provider = "openai";
    else
      provider = "ollama";
  }
  if (provider == "anthropic" || provider == "claude") {
    Anthropic a;
    a.model_id = std::move(model);
    a.base_url = kAnthropicBase;
    a.credential = std::make_shared<StaticKey>(OMBRY_TRY(read_key(key_env, "anthropic")));
    return Provider(std::move(a));
  }
  if (provider == "openai" || provider == "openai-compat" || provider == "compat" ||
      provider == "gpt") {
    OpenAiCompat o;
    o.model_id = std::move(model);
    if (base_url)
      o.base_url = *base_url;
    else if (auto env = env_unicode("OPENAI_BASE_URL"))
      o.base_url = *env;
    else
      o.base_url = kOpenAiBase;
    // The key travels with every request: never in the clear off this host.
    if (auto problem = key_url_problem(std::string(trim_slashes(o.base_url)) + "/chat/completions"))
      return ombry::err(llm_error(*problem));
    o.credential = std::make_shared<StaticKey>(OMBRY_TRY(read_key(key_env, "openai")));
    return Provider(std::move(o));
  }
  if (provider == "ollama" || provider == "local") {
    Ollama o;
    if (base_url)
      o.base_url = *base_url;
    else if (auto env = env_unicode("OLLAMA_HOST"))
      o.base_url = *env;
    else
      o.base_url = kOllamaBase;
    o.model_id = std::move(model);
    return Provider(std::move(o));
  }
  if (provider == "vertex" || provider == "vertexai")
    return ombry::err(llm_error(
        "vertex support was not compiled into this build (enable the optional build feature "
        "\"vertex\")"));
  if (provider == "openrouter")
    return ombry::err(llm_error(
        "openrouter support was not compiled into this build (the optional build feature "
        "\"openrouter\" is off by default because a third-party router is an extra jurisdiction "
        "in the transfer path)"));
  return ombry::err(llm_error("unknown provider " + debug_quoted(provider) +
                              " (use anthropic|openai|ollama, or provider:model, or --llm-cmd)"));
}

ombry::Result<std::unique_ptr<LlmBackend>, LlmError> resolve(
    const std::string& spec, const std::optional<std::string>& base_url,
    const std::optional<std::string>& key_env) {
  auto p = OMBRY_TRY(build_provider(spec, base_url, key_env));
  return std::visit(
      [](auto&& c) -> std::unique_ptr<LlmBackend> {
        return std::make_unique<std::decay_t<decltype(c)>>(std::move(c));
      },
      std::move(p));
}

ombry::Result<std::shared_ptr<ToolCallLlm>, LlmError> resolve_toolcall(
    const std::string& spec, const std::optional<std::string>& base_url,
    const std::optional<std::string>& key_env) {
  auto p = OMBRY_TRY(build_provider(spec, base_url, key_env));
  return std::visit(
      [](auto&& c) -> std::shared_ptr<ToolCallLlm> {
        return std::make_shared<std::decay_t<decltype(c)>>(std::move(c));
      },
      std::move(p));
}

ombry::Result<Json, LlmError> post_json(const std::string& url, const Headers& headers,
                                        const Json& body,
                                        std::optional<std::chrono::nanoseconds> timeout) {
  HttpOptions options;
  options.total_timeout = timeout;
  auto r = http_post(url, headers, dump(body), options);
  if (!r.ok()) {
    if (r.error().kind == HttpFailure::Kind::Body)
      return ombry::err(llm_error("read response: " + r.error().message));
    return ombry::err(llm_error(url + ": " + r.error().message));
  }
  if (r->status >= 400 && r->status <= 599)
    return ombry::err(llm_error(url + ": HTTP status " + std::to_string(r->status)));
  auto v = parse_json(r->body);
  if (!v.ok()) return ombry::err(llm_error("decode response: " + v.error()));
  return std::move(*v);
}

std::optional<ombry::Result<std::string, std::string>> TextLineReader::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  auto nl = text_.find('\n', pos_);
  std::string line = text_.substr(pos_, nl == std::string::npos ? std::string::npos : nl - pos_);
  pos_ = nl == std::string::npos ? text_.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  ++lines_;
  return ombry::Result<std::string, std::string>(std::move(line));
}

}  // namespace ombry_llm
