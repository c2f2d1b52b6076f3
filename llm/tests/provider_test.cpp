// Provider resolution, keys, profiles, the JSON transport and fences.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/proc/run.h"
#include "llm/provider.h"
#include "llm/tests/fake_server.h"

namespace ombry_llm {
namespace {

const std::string kLop = "LOP-E050 LLM backend error: ";

using Vars = std::vector<std::pair<const char*, const char*>>;

struct EnvGuard {
  explicit EnvGuard(std::vector<std::pair<const char*, const char*>> vars) {
    for (const char* n :
         {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_BASE_URL", "OLLAMA_HOST", "OMBRY_T_KEY"})
      ::unsetenv(n);
    for (auto [n, v] : vars) ::setenv(n, v, 1);
  }
  ~EnvGuard() {
    for (const char* n :
         {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_BASE_URL", "OLLAMA_HOST", "OMBRY_T_KEY"})
      ::unsetenv(n);
  }
};

// "openai:<model>", "anthropic:<model>", "ollama:<model>" or the error text.
std::string kind_of(const std::string& spec, std::optional<std::string> base = {}) {
  auto p = build_provider(spec, base, std::nullopt);
  if (!p.ok()) return p.error().text();
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        std::string k = std::is_same_v<T, OpenAiCompat> ? "openai"
                        : std::is_same_v<T, Anthropic>  ? "anthropic"
                                                        : "ollama";
        return k + ":" + c.model_id;
      },
      *p);
}

TEST(BuildProvider, Specs) {
  EnvGuard env(Vars{{"OPENAI_API_KEY", "k"}, {"ANTHROPIC_API_KEY", "k"}});
  const std::pair<const char*, std::string> cases[] = {
      {"anthropic:claude-x", "anthropic:claude-x"},
      {"claude:claude-x", "anthropic:claude-x"},
      {" OpenAI :  gpt-4o ", "openai:gpt-4o"},
      {"ollama:llama3:8b", "ollama:llama3:8b"},
      {"gpt-4o", "openai:gpt-4o"},
      {"O3-mini", "openai:O3-mini"},
      {"claude-sonnet", "anthropic:claude-sonnet"},
      {"mistral", "anthropic:mistral"},
      {"   ", "anthropic:   "},
      {"openai:", kLop + "--model: empty model name"},
      {"openai:   ", kLop + "--model: empty model name"},
      {"", kLop + "--model: empty model name"},
      {"vertex:", kLop + "--model: empty model name"},
      {":m",
       kLop +
           "unknown provider \"\" (use anthropic|openai|ollama, or provider:model, or --llm-cmd)"},
      {"azure:x", kLop + "unknown provider \"azure\" (use anthropic|openai|ollama, or "
                         "provider:model, or --llm-cmd)"},
  };
  for (const auto& [spec, want] : cases) EXPECT_EQ(kind_of(spec), want) << spec;
  for (const char* spec : {"Vertex:any", "vertexai:any"})
    EXPECT_EQ(kind_of(spec).rfind(kLop + "vertex support was not compiled into this build (", 0),
              0u);
  auto router = kind_of("OpenRouter:any");
  EXPECT_EQ(router.rfind(kLop + "openrouter support was not compiled into this build (", 0), 0u);
  EXPECT_NE(router.find("off by default because a third-party router is an extra jurisdiction in "
                        "the transfer path"),
            std::string::npos);
}

TEST(BuildProvider, InferenceFromEnvironment) {
  {
    EnvGuard env(Vars{{"OPENAI_API_KEY", "k"}});
    EXPECT_EQ(kind_of("mistral"), "openai:mistral");
  }
  {
    EnvGuard env(Vars{});
    EXPECT_EQ(kind_of("mistral"), "ollama:mistral");
    auto o = build_provider("ollama:m", std::nullopt, std::nullopt);
    EXPECT_EQ(std::get<Ollama>(*o).base_url, kOllamaBase);
  }
}

TEST(BuildProvider, KeysAndBases) {
  {
    EnvGuard env(Vars{});
    EXPECT_EQ(
        kind_of("openai:m"),
        kLop + "$OPENAI_API_KEY is not set \u2014 export your API key (or pass --llm-api-key-env)");
    EXPECT_EQ(
        kind_of("claude:m"),
        kLop +
            "$ANTHROPIC_API_KEY is not set \u2014 export your API key (or pass --llm-api-key-env)");
  }
  {
    EnvGuard env(Vars{{"OPENAI_API_KEY", "   "}, {"OMBRY_T_KEY", " spaced "}});
    EXPECT_EQ(kind_of("openai:m"), kLop + "$OPENAI_API_KEY is empty");
    auto p = build_provider("openai:m", std::nullopt, std::string("OMBRY_T_KEY"));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*std::get<OpenAiCompat>(*p).credential->token(), " spaced ");
    // The key's own variable is kept from every helper command from now on.
    auto secrets = ombry_core::proc::secret_env_vars();
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), "OMBRY_T_KEY"), secrets.end());
  }
  {
    EnvGuard env(Vars{{"OPENAI_API_KEY", "k"},
                      {"ANTHROPIC_API_KEY", "k"},
                      {"OPENAI_BASE_URL", "https://env.example/v1"}});
    EXPECT_EQ(
        std::get<OpenAiCompat>(*build_provider("openai:m", std::nullopt, std::nullopt)).base_url,
        "https://env.example/v1");
    EXPECT_EQ(std::get<OpenAiCompat>(
                  *build_provider("openai:m", std::string("http://127.0.0.1:9/v1"), std::nullopt))
                  .base_url,
              "http://127.0.0.1:9/v1");
    EXPECT_EQ(
        std::get<Anthropic>(*build_provider("claude:m", std::string("http://x"), std::nullopt))
            .base_url,
        kAnthropicBase);
    // A key never goes over plain http to another host, nor over another protocol.
    for (const char* bad :
         {"http://api.example.com/v1", "ftp://127.0.0.1/v1", "file:///etc/passwd"}) {
      auto r = build_provider("openai:m", std::string(bad), std::nullopt);
      EXPECT_FALSE(r.ok()) << bad;
    }
    for (const char* good :
         {"http://localhost:8080/v1", "http://[::1]:8/v1", "http://127.1.2.3/v1"})
      EXPECT_TRUE(build_provider("openai:m", std::string(good), std::nullopt).ok()) << good;
  }
}

TEST(RequestProfile, ExtrasAndDigest) {
  RequestProfile p;
  EXPECT_FALSE(p.digest());
  Json body = Json::array();
  p.extra_body["x"] = 1;
  p.apply_extra(body);
  EXPECT_EQ(body, Json::array());
  Json obj = {{"x", 0}, {"y", 2}};
  p.apply_extra(obj);
  EXPECT_EQ(dump(obj), R"({"x":1,"y":2})");
  RequestProfile omit;
  omit.temperature = TemperatureMode::Omit;
  auto d = omit.digest();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 64u);
  EXPECT_EQ(d->find_first_not_of("0123456789abcdef"), std::string::npos);
  RequestProfile limit;
  limit.token_limit = TokenLimit::MaxCompletionTokens;
  EXPECT_NE(limit.digest(), d);
  EXPECT_EQ(omit.digest(), d);
  EXPECT_EQ(auth_header(AuthScheme::XApiKey, "t"),
            (std::pair<std::string, std::string>{"x-api-key", "t"}));
  EXPECT_EQ(auth_header(AuthScheme::Bearer, "t"),
            (std::pair<std::string, std::string>{"authorization", "Bearer t"}));
}

TEST(PostJson, Transport) {
  testing::FakeServer ok(testing::reply(200, R"({"a":1})"));
  auto r = post_json(ok.base() + "/x", {{"X-One", "1"}}, Json{{"b", 2}, {"a", 1}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(dump(*r), R"({"a":1})");
  auto seen = ok.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"a":1,"b":2})");
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen[0].headers.find("X-One")->second, "1");

  testing::FakeServer denied(testing::reply(401, "{}"));
  auto e = post_json(denied.base() + "/x", {}, Json::object());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text().rfind(kLop + denied.base() + "/x: ", 0), 0u);
  EXPECT_NE(e.error().text().find("401"), std::string::npos);

  testing::FakeServer big(testing::reply(200, std::string(kMaxBody + 1, ' ')));
  auto b = post_json(big.base(), {}, Json::object());
  EXPECT_EQ(b.error().text().rfind(kLop + "read response: ", 0), 0u);
  testing::FakeServer prose(testing::reply(200, "hello"));
  EXPECT_EQ(post_json(prose.base(), {}, Json::object())
                .error()
                .text()
                .rfind(kLop + "decode response: ", 0),
            0u);
  std::string deep(300, '[');
  testing::FakeServer nested(testing::reply(200, deep + std::string(300, ']')));
  EXPECT_EQ(post_json(nested.base(), {}, Json::object())
                .error()
                .text()
                .rfind(kLop + "decode response: ", 0),
            0u);
  // Redirects are not followed.
  testing::FakeServer moved([](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:1/elsewhere");
  });
  auto m = post_json(moved.base(), {}, Json::object());
  EXPECT_FALSE(m.ok());
}

TEST(StripFence, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```", ""},
      {"```json", ""},
      {"```\n{}\n```\nmore words", "{}\n```\nmore words"},
      {"  plain `x` ```  ", "plain `x` ```"},
      {"```\n{}\n``````", "{}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_fence(in), out) << in;
}

}  // namespace
}  // namespace ombry_llm
