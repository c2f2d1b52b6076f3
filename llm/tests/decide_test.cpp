// Decision back-ends: chain resolution and budget, HTTP services against a
// loopback fake, the command back-end, the LLM-emulated back-end, the
// pseudonymizing wrapper and fact extraction.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "llm/decide.h"
#include "llm/extract.h"
#include "llm/pseudonymize.h"
#include "llm/session_anonymizer.h"
#include "llm/tests/fake_server.h"
#include "llm/tests/script_file.h"

namespace ombry_llm {
namespace {

using namespace std::chrono_literals;
using ombry_core::decide::Question;
using testing::FakeServer;
using testing::Gate;
using testing::reply;
using testing::script;

const std::string kNc = "DEC-E001: decision backend not configured: ";

EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

DecideRequest request(std::optional<Duration> timeout = std::nullopt) {
  return DecideRequest{Json("state"), {{"q", Question::noul("true?")}}, timeout};
}

std::string describe_or_error(const std::string& spec, std::map<std::string, std::string> vars = {},
                              std::optional<std::string> cmd = {}) {
  auto r = resolve_chain_with(spec, cmd, 2000ms, env(std::move(vars)));
  if (!r.ok()) return r.error().text();
  if (!*r) return "none";
  return (**r)->describe();
}

TEST(ResolveChain, Entries) {
  std::map<std::string, std::string> keys{
      {"MIRELOND_API_KEY", "k"},   {"PALTRIX_API_KEY", "k"},      {"AI_GATEWAY_API_KEY", "k"},
      {"OPENROUTER_API_KEY", "k"}, {"CLOUDFLARE_API_TOKEN", "t"}, {"CLOUDFLARE_ACCOUNT_ID", "a"}};
  const std::pair<std::string, std::string> cases[] = {
      {"  ", "none"},
      {"MIRELOND, paltrix:p2 ,vercel,openrouter,cloudflare",
       "mirelond:zuk-latest,paltrix:p2,vercel:mirelond-ai/"
       "zuk,openrouter:zuk-latest,cloudflare:mirelond/zuk"},
      {"Quorvadel:http://127.0.0.1:8080#", "quorvadel:zuk-latest"},
      {"quorvadel:http://127.0.0.1:8080/a#b#m2", "quorvadel:m2"},
      {"quorvadel:HTTP://x", kNc + "quorvadel: \"HTTP://x\" is not an http(s) URL"},
      {"quorvadel",
       kNc + "quorvadel: needs a URL, e.g. quorvadel:http://127.0.0.1:8080#zuk-latest"},
      {"mirelond,,paltrix", kNc + "--decide has an empty entry (stray comma?)"},
      {"mirelond,", kNc + "--decide has an empty entry (stray comma?)"},
      {" , ", kNc + "--decide has an empty entry (stray comma?)"},
      {"llm", kNc + "llm: needs an LLM spec, e.g. llm:ollama:qwen3.5:4b"},
      {"llm:ollama:qwen3.5:4b", "llm:ollama:qwen3.5:4b"},
      {"cmd:/bin/x a,b",
       kNc + "cmd is not a --decide entry (a command line may contain commas) \u2014 use "
             "--decide-cmd / OMBRY_DECIDE_CMD, which is appended as the last entry"},
      {"Azure",
       kNc + "unknown decision provider \"azure\" "
             "(mirelond|openrouter|vercel|paltrix|cloudflare|quorvadel:<url>[#model]|llm:<spec>)"},
  };
  for (const auto& [spec, want] : cases) EXPECT_EQ(describe_or_error(spec, keys), want) << spec;
  EXPECT_EQ(describe_or_error("mirelond,quorvadel:http://127.0.0.1:1"),
            kNc + "mirelond: $MIRELOND_API_KEY is not set \u2014 export the provider's key");
  EXPECT_EQ(describe_or_error("cloudflare", {{"CLOUDFLARE_API_TOKEN", "t"}}),
            kNc + "cloudflare: $CLOUDFLARE_ACCOUNT_ID is not set \u2014 export the provider's key");
  EXPECT_EQ(describe_or_error("", {}, std::string("  /bin/dec  --a\t b ")), "cmd:/bin/dec");
  EXPECT_EQ(describe_or_error("mirelond", keys, std::string("/bin/dec")),
            "mirelond:zuk-latest,cmd:/bin/dec");
  EXPECT_EQ(describe_or_error("", {}, std::string("   ")), "none");
  // A key never travels over plain http to another host.
  EXPECT_NE(describe_or_error("mirelond", {{"MIRELOND_API_KEY", "k"},
                                           {"MIRELOND_BASE_URL", "http://decide.example"}})
                .find("refusing to send a key over plain http"),
            std::string::npos);
  EXPECT_EQ(describe_or_error("quorvadel:http://decide.example"), "quorvadel:zuk-latest");
  EXPECT_NE(describe_or_error("quorvadel:http://decide.example", {{"OMBRY_DECIDE_API_KEY", "k"}})
                .find("refusing to send a key over plain http"),
            std::string::npos);
}

TEST(ResolveChain, EnvironmentBudget) {
  const std::pair<const char*, const char*> cases[] = {
      {"+250", nullptr},
      {" 250 ", nullptr},
      {"0", nullptr},
      {"2.5", "\"2.5\""},
      {"-1", "\"-1\""},
      {"+", "\"+\""},
      {"99999999999999999999", "\"99999999999999999999\""}};
  for (const auto& [value, bad] : cases) {
    ::setenv("OMBRY_DECIDE_TIMEOUT_MS", value, 1);
    auto r = env_chain();
    if (bad) {
      ASSERT_FALSE(r.ok()) << value;
      EXPECT_EQ(
          r.error().text(),
          kNc + "$OMBRY_DECIDE_TIMEOUT_MS must be a whole number of milliseconds, got " + bad);
    } else {
      ASSERT_TRUE(r.ok()) << value;
      EXPECT_FALSE(r->has_value());
    }
  }
  ::setenv("OMBRY_DECIDE_TIMEOUT_MS", "0", 1);
  ::setenv("OMBRY_DECIDE", "quorvadel:http://127.0.0.1:1", 1);
  auto zero = env_chain();
  ASSERT_TRUE(zero.ok() && *zero);
  EXPECT_EQ(
      (**zero)->decide(request()).error().text(),
      "DEC-E005: every decision backend failed: quorvadel:zuk-latest \u2192 DEC-E004: decision "
      "deadline exceeded: not tried: the 0 ms budget was spent");
  ::unsetenv("OMBRY_DECIDE_TIMEOUT_MS");
  ::unsetenv("OMBRY_DECIDE");
}

// A scripted member: sleeps, then answers or fails.
class Scripted final : public DecisionBackend {
 public:
  Scripted(std::string name, std::optional<DecideError> error, Duration delay = 0ms)
      : name_(std::move(name)), error_(std::move(error)), delay_(delay) {}
  DecideResult decide(const DecideRequest& r) const override {
    seen_timeout = r.timeout;
    std::this_thread::sleep_for(delay_);
    if (error_) return ombry::err(*error_);
    Decision d;
    d.provider = name_;
    return d;
  }
  bool calibrated() const override { return name_ != "uncal"; }
  std::string describe() const override { return name_; }
  mutable std::optional<Duration> seen_timeout;

 private:
  std::string name_;
  std::optional<DecideError> error_;
  Duration delay_;
};

TEST(Chain, Order) {
  std::vector<std::unique_ptr<DecisionBackend>> none;
  Chain empty(std::move(none), std::nullopt);
  EXPECT_EQ(empty.decide(DecideRequest{}).error().text(), kNc + "the decision chain is empty");
  EXPECT_TRUE(empty.calibrated());

  auto build = [](std::vector<std::unique_ptr<DecisionBackend>> m, std::optional<Duration> b) {
    return Chain(std::move(m), b);
  };
  std::vector<std::unique_ptr<DecisionBackend>> m1;
  m1.push_back(std::make_unique<Scripted>("a", DecideError::rate_limited("a", std::nullopt), 30ms));
  m1.push_back(std::make_unique<Scripted>("b", std::nullopt));
  auto* b_member = static_cast<Scripted*>(m1.back().get());
  Chain c1 = build(std::move(m1), 1000ms);
  auto d = c1.decide(request());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->provider, "b");
  EXPECT_GE(d->latency_ms, 30u);
  ASSERT_TRUE(b_member->seen_timeout);
  EXPECT_LT(*b_member->seen_timeout, 1000ms);
  EXPECT_EQ(c1.describe(), "a,b");

  const DecideError stops[] = {DecideError::provider_failed("x", "m", 422, false),
                               DecideError::provider_failed("x", "m", 400, false),
                               DecideError::invalid_question("x"),
                               DecideError::pseudonymization_failed("x")};
  for (const auto& e : stops) {
    std::vector<std::unique_ptr<DecisionBackend>> m;
    m.push_back(std::make_unique<Scripted>("a", e));
    m.push_back(std::make_unique<Scripted>("b", std::nullopt));
    EXPECT_EQ(build(std::move(m), std::nullopt).decide(request()).error().text(), e.text());
  }
  std::vector<std::unique_ptr<DecisionBackend>> m2;
  m2.push_back(std::make_unique<Scripted>("slow", DecideError::deadline_exceeded("late"), 120ms));
  m2.push_back(std::make_unique<Scripted>("uncal", std::nullopt));
  Chain c2 = build(std::move(m2), 100ms);
  EXPECT_FALSE(c2.calibrated());
  EXPECT_EQ(
      c2.decide(request()).error().text(),
      "DEC-E005: every decision backend failed: slow \u2192 DEC-E004: decision deadline exceeded: "
      "late; "
      "uncal \u2192 DEC-E004: decision deadline exceeded: not tried: the 100 ms budget was spent");
  // The request's own time limit replaces the chain's budget.
  std::vector<std::unique_ptr<DecisionBackend>> m3;
  m3.push_back(std::make_unique<Scripted>("a", std::nullopt));
  auto* a = static_cast<Scripted*>(m3.back().get());
  Chain c3 = build(std::move(m3), 100ms);
  ASSERT_TRUE(c3.decide(request(5s)).ok());
  EXPECT_GT(*a->seen_timeout, 4s);
  EXPECT_EQ(c1.decide(DecideRequest{Json(3), {{"q", Question::noul("x")}}, {}}).error().code(),
            std::string("DEC-E006"));
}

TEST(HttpBackends, Quorvadel) {
  EXPECT_EQ(quorvadel_url("  http://h/x/ "), "http://h/x/v1/quorvadel");
  EXPECT_EQ(quorvadel_url("http://h/v1/"), "http://h/v1/quorvadel");
  EXPECT_EQ(quorvadel_url("http://h/v1/quorvadel///"), "http://h/v1/quorvadel");
  EXPECT_EQ(quorvadel_url("http://h/api"), "http://h/api/v1/quorvadel");
  EXPECT_EQ(quorvadel_url(""), "/v1/quorvadel");

  FakeServer ok(reply(200, R"({"answers":{"q":{"noul":0.25}},"model":"served"})"));
  QuorvadelHttp q("mirelond", ok.base(), "zuk-latest", std::string("sekret"), {});
  auto d = q.decide(request());
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->model, "served");
  EXPECT_EQ(d->provider, "mirelond");
  auto seen = ok.seen().at(0);
  EXPECT_EQ(seen.path, "/v1/quorvadel");
  EXPECT_EQ(
      seen.body,
      R"({"model":"zuk-latest","questions":{"q":{"instructions":"true?","type":"noul"}},"state":"state"})");
  EXPECT_EQ(seen.headers.find("Authorization")->second, "Bearer sekret");
  QuorvadelHttp blank("quorvadel", ok.base(), "m", std::string("  "), {});
  ASSERT_TRUE(blank.decide(request()).ok());
  EXPECT_EQ(ok.seen().at(1).headers.count("Authorization"), 0u);

  struct Case {
    int status;
    std::string body;
    std::string retry_after;
    std::string text;
  };
  const Case cases[] = {
      {503, R"({"error":{"message":"overloaded"}})", "",
       "DEC-E002: decision provider p HTTP 503 (retryable): overloaded"},
      {404, "", "", "DEC-E002: decision provider p HTTP 404: (empty body)"},
      {400, R"({"errors":[{"code":7003,"message":"bad input"}]})", "",
       "DEC-E002: decision provider p HTTP 400: 7003: bad input"},
      {400, R"({"errors":[{"code":"x","message":"m"},5]})", "",
       "DEC-E002: decision provider p HTTP 400: \"x\": m; 5"},
      {400, R"({"error":"flat","message":"no"})", "",
       "DEC-E002: decision provider p HTTP 400: flat"},
      {400, R"({"detail":"why"})", "", "DEC-E002: decision provider p HTTP 400: why"},
      {429, "", "30", "DEC-E007: decision provider p rate limited (retry after 30s)"},
      {429, "", "Wed, 21 Oct 2015 07:28:00 GMT", "DEC-E007: decision provider p rate limited"},
      {200, "nope", "", "DEC-E003: malformed decision answer: p: response is not JSON: "},
  };
  for (const auto& c : cases) {
    FakeServer s([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.retry_after.empty()) res.set_header("Retry-After", c.retry_after);
      res.set_content(c.body, "application/json");
    });
    auto r = QuorvadelHttp("p", s.base(), "m", std::nullopt, {}).decide(request());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().substr(0, c.text.size()), c.text) << c.body;
  }
  // A service that never answers: the time limit holds.
  Gate stalled;
  FakeServer silent([&](const httplib::Request&, httplib::Response& res) {
    stalled.hold(4000ms);
    res.set_content("{}", "application/json");
  });
  auto start = std::chrono::steady_clock::now();
  auto late =
      QuorvadelHttp("mirelond", silent.base(), "m", std::nullopt, {}).decide(request(300ms));
  EXPECT_EQ(late.error().text(),
            "DEC-E004: decision deadline exceeded: mirelond: no answer within 300 ms");
  // Well before the service's answer, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
  EXPECT_EQ(
      QuorvadelHttp("p", silent.base(), "m", std::nullopt, {}).decide(request(0ms)).error().text(),
      "DEC-E004: decision deadline exceeded: p: no budget left");
  stalled.open();
}

TEST(HttpBackends, Cloudflare) {
  FakeServer ok(reply(200, R"({"success":true,"result":{"answers":{"q":{"noul":1}}}})"));
  CloudflareWorkersAi cf("acct", "tok", "mirelond/zuk");
  cf.set_base_for_testing(ok.base() + "/client/v4/");
  auto d = cf.decide(request());
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->provider, "cloudflare");
  EXPECT_TRUE(d->calibrated);
  auto seen = ok.seen().at(0);
  EXPECT_EQ(seen.path, "/client/v4/accounts/acct/ai/run/mirelond/zuk");
  EXPECT_EQ(seen.body,
            R"({"questions":{"q":{"instructions":"true?","type":"noul"}},"state":"state"})");
  EXPECT_EQ(seen.headers.find("Authorization")->second, "Bearer tok");
  const std::pair<const char*, const char*> bad[] = {
      {R"({"success":"true","result":{}})",
       "DEC-E002: decision provider cloudflare HTTP 200: success was not true"},
      {R"({"success":false,"errors":[{"message":"m"}]})",
       "DEC-E002: decision provider cloudflare HTTP 200: m"},
      {R"({"success":true})",
       "DEC-E003: malformed decision answer: cloudflare: response has no `result`"},
  };
  for (const auto& [body, text] : bad) {
    FakeServer s(reply(200, body));
    cf.set_base_for_testing(s.base());
    EXPECT_EQ(cf.decide(request()).error().text(), text);
  }
}

std::unique_ptr<CommandDecide> command(const std::string& script_path) {
  auto r = CommandDecide::create("/bin/sh " + script_path);
  return std::move(r).value();
}

TEST(CommandDecide, Outcomes) {
  EXPECT_EQ(CommandDecide::create(" \t ").error().text(), kNc + "--decide-cmd is empty");
  EXPECT_EQ((*CommandDecide::create("a  b\tc"))->argv(), (std::vector<std::string>{"a", "b", "c"}));
  auto echo = command(
      script("read -r line; case \"$line\" in *'\"state\":\"state\"'*) ;; *) exit 9;; esac\n"
             "printf '{\"answers\":{\"q\":{\"noul\":0.5}},\"calibrated\":false,\"provider\":\"  me "
             " \"}\\n'\n"));
  EXPECT_TRUE(echo->calibrated());
  auto d = echo->decide(request());
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->provider, "me");
  EXPECT_EQ(d->model, "/bin/sh");
  EXPECT_FALSE(echo->calibrated());
  EXPECT_EQ(echo->describe(), "cmd:/bin/sh");

  struct Case {
    std::string body;
    std::optional<Duration> timeout;
    std::string text;
  };
  const Case cases[] = {
      {"echo reason >&2; exit 1\n",
       {},
       "DEC-E002: decision provider cmd (retryable): --decide-cmd \"/bin/sh\" exited with exit "
       "status: 1: reason"},
      {"sleep 5\n", 200ms,
       "DEC-E004: decision deadline exceeded: --decide-cmd \"/bin/sh\" gave no answer within 200 "
       "ms and was killed"},
      {"echo '{} {}'\n",
       {},
       "DEC-E003: malformed decision answer: --decide-cmd \"/bin/sh\" stdout is not JSON: "},
      {"echo '{\"answers\":{}}'\n",
       {},
       "DEC-E003: malformed decision answer: no answer for question \"q\""},
      {"exit 0\n", 0ms, "DEC-E004: decision deadline exceeded: cmd: no budget left"},
  };
  for (const auto& c : cases) {
    auto r = command(script(c.body))->decide(request(c.timeout));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().text().substr(0, c.text.size()), c.text);
  }
  auto missing = (*CommandDecide::create("/nonexistent/decider"))->decide(request());
  EXPECT_EQ(missing.error().text().rfind("DEC-E002: decision provider cmd (retryable): spawn "
                                         "--decide-cmd \"/nonexistent/decider\": ",
                                         0),
            0u);
  // The child sees none of the secret names.
  ::setenv("OPENAI_API_KEY", "leak", 1);
  auto env_check = command(script(
      "env | grep -q '^OPENAI_API_KEY=' && exit 7; echo '{\"answers\":{\"q\":{\"noul\":1}}}'\n"));
  // The name, not the value, is sought: sanitizer options also hold "leak".
  auto seen = env_check->decide(request(std::chrono::seconds(60)));
  EXPECT_TRUE(seen.ok()) << (seen.ok() ? "" : seen.error().text());
  ::unsetenv("OPENAI_API_KEY");
}

class FakeLlm final : public LlmBackend {
 public:
  FakeLlm(std::string answer, Duration delay = 0ms) : answer_(std::move(answer)), delay_(delay) {}
  std::string model() const override { return "fake-model"; }
  ombry::Result<std::string, LlmError> complete(const std::string& request) const override {
    std::lock_guard<std::mutex> lock(mu_);
    requests.push_back(request);
    std::this_thread::sleep_for(delay_);
    if (answer_ == "FAIL") return ombry::err(LlmError{"down"});
    return answer_;
  }
  mutable std::vector<std::string> requests;

 private:
  mutable std::mutex mu_;
  std::string answer_;
  Duration delay_;
};

TEST(LlmEmulated, Decide) {
  auto llm = std::make_shared<FakeLlm>("```json\n{\"answers\":{\"q\":0.9}}\n```");
  LlmEmulated e(llm, "x");
  EXPECT_EQ(e.describe(), "llm:x");
  EXPECT_FALSE(e.calibrated());
  auto d = e.decide(request());
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->model, "fake-model");
  EXPECT_EQ(d->provider, "llm");
  EXPECT_FLOAT_EQ(d->answers.at("q").p, 0.9f);
  Json sent = Json::parse(llm->requests.at(0));
  EXPECT_EQ(sent["op"], "decide");
  EXPECT_EQ(sent["loop"], 1);
  std::string instructions = sent["instructions"].get<std::string>();
  EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 10);
  EXPECT_EQ(instructions.rfind("You are a decision model.", 0), 0u);
  auto bare = std::make_shared<FakeLlm>(R"({"q":{"noul":0.1}})");
  EXPECT_TRUE(LlmEmulated(bare, "x").decide(request()).ok());
  EXPECT_EQ(LlmEmulated(std::make_shared<FakeLlm>("FAIL"), "x").decide(request()).error().text(),
            "DEC-E002: decision provider llm (retryable): LOP-E050 LLM backend error: down");
  EXPECT_EQ(LlmEmulated(std::make_shared<FakeLlm>("prose"), "x")
                .decide(request())
                .error()
                .text()
                .rfind("DEC-E003: malformed decision answer: llm answer is not JSON: ", 0),
            0u);
  EXPECT_EQ(LlmEmulated(llm, "x").decide(request(0ms)).error().text(),
            "DEC-E004: decision deadline exceeded: llm: no budget left");
  auto slow = std::make_shared<FakeLlm>(R"({"q":0.5})", 4s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LlmEmulated(slow, "s").decide(request(300ms)).error().text(),
            "DEC-E004: decision deadline exceeded: llm:s: no answer within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Too many abandoned workers: later timed calls fail at once.
  for (int i = 0; i < LlmEmulated::kMaxAbandonedWorkers; ++i)
    (void)LlmEmulated(slow, "s").decide(request(1ms));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(LlmEmulated(slow, "s").decide(request(500ms)).error().code(), std::string("DEC-E004"));
  // At once: well inside the 500 ms it would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
}

// Replaces e-mail addresses with stable tokens, as a session anonymiser does.
class FakeAnonymizer final : public TextAnonymizer {
 public:
  ombry::Result<std::string, OmbryError> transform_text_with(
      std::string_view text, const std::vector<std::string>&,
      const std::vector<std::string>&) override {
    std::string s(text);
    if (s.find("FAILME") != std::string::npos)
      return ombry::err(OmbryError::validation("detector failed"));
    static const std::regex email(R"([A-Za-z0-9._]+@[A-Za-z0-9.]+)");
    std::string out;
    auto begin = std::sregex_iterator(s.begin(), s.end(), email);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out += s.substr(last, it->position() - last);
      auto [slot, fresh] =
          tokens.emplace(it->str(), "<EMAIL_" + std::to_string(tokens.size()) + ">");
      out += slot->second;
      last = it->position() + it->length();
    }
    out += s.substr(last);
    return out;
  }
  std::map<std::string, std::string> tokens;
};

class Recorder final : public DecisionBackend {
 public:
  DecideResult decide(const DecideRequest& r) const override {
    seen.push_back(r);
    return Decision{};
  }
  bool calibrated() const override { return false; }
  std::string describe() const override { return "mirelond:zuk-latest"; }
  mutable std::vector<DecideRequest> seen;
};

TEST(Pseudonymizing, ThroughTheSessionAnonymiser) {
  auto inner = std::make_shared<Recorder>();
  auto anon = SessionTextAnonymizer::create(ombry_core::anon::AnonPolicy{});
  ASSERT_TRUE(anon.ok());
  PseudonymizingDecider p(inner, std::move(anon).value(), {"Ann Lee"});
  DecideRequest r{Json::parse(R"({"who":"Ann Lee, ann@example.org"})"),
                  {{"q", Question::choice("mail ann@example.org?", {{"yes", "y"}, {"no", "n"}})}},
                  250ms};
  ASSERT_TRUE(p.decide(r).ok());
  ASSERT_EQ(inner->seen.size(), 1U);
  const std::string sent = inner->seen[0].state.dump();
  EXPECT_EQ(sent.find("ann@example.org"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Ann Lee"), std::string::npos) << sent;
  EXPECT_NE(sent.find("[EMAIL_1]"), std::string::npos) << sent;
  EXPECT_NE(sent.find("[PERSON_1]"), std::string::npos) << sent;
  auto bad = SessionTextAnonymizer::create(ombry_core::anon::AnonPolicy{.scope = "memory"});
  EXPECT_FALSE(bad.ok());
}

TEST(Pseudonymizing, StateAndQuestions) {
  auto inner = std::make_shared<Recorder>();
  PseudonymizingDecider p(inner, std::make_unique<FakeAnonymizer>());
  EXPECT_EQ(p.describe(), "mirelond:zuk-latest+anon");
  EXPECT_FALSE(p.calibrated());
  DecideRequest r{Json::parse(R"({"who":"mail a@x.io","n":12345,"b":true,"bob@y.io":["a@x.io"]})"),
                  {{"q", Question::choice("is a@x.io ok?", {{"yes", "a@x.io"}, {"no", "no"}})}},
                  250ms};
  ASSERT_TRUE(p.decide(r).ok());
  ASSERT_TRUE(p.decide(DecideRequest{Json("a@x.io"), r.questions, {}}).ok());
  const auto& first = inner->seen.at(0);
  EXPECT_EQ(dump(first.state),
            R"({"<EMAIL_0>":["<EMAIL_1>"],"b":true,"n":12345,"who":"mail <EMAIL_1>"})");
  EXPECT_EQ(first.timeout, r.timeout);
  EXPECT_EQ(first.questions.at("q").instructions, "is <EMAIL_1> ok?");
  EXPECT_EQ(first.questions.at("q").options.at("yes"), "<EMAIL_1>");
  EXPECT_EQ(inner->seen.at(1).state, Json("<EMAIL_1>"));
  auto failed = p.decide(DecideRequest{Json::array({"FAILME"}), r.questions, {}});
  EXPECT_EQ(failed.error().text(),
            "DEC-E008: egress pseudonymization failed; the decision request was not sent: "
            "pseudonymize state: "
            "VAL-E001: validation error: detector failed");
  EXPECT_EQ(inner->seen.size(), 2u);
  auto clash =
      p.decide(DecideRequest{Json::parse(R"({"a@x.io":1,"<EMAIL_1>":2})"), r.questions, {}});
  EXPECT_EQ(clash.error().code(), std::string("DEC-E008"));
}

TEST(Extract, Pipeline) {
  const std::pair<const char*, std::size_t> replies[] = {
      {"```json\n{\"facts\":[{\"subject\":\"a\",\"relation\":\"r\",\"object\":\"o\"}]}\n```", 1},
      {"```", 0},
      {"```json", 0},
      {"```\n{\"facts\":[[\"a\",\"r\",\"o\"]]}\n```\ncommentary", 0},
      {"Here: {\"facts\":[]}", 0},
      {"{\"facts\":[{\"subject\":\"a\",\"relation\":\"r\",\"object\":\"o\"},{\"subject\":\"  "
       "\",\"relation\":\"r\",\"object\":\"o\"},[\"b\",\"r\",\"o\",0.5]]}",
       2},
      {"{\"facts\":[{\"subject\":\"a\",\"relation\":\"r\",\"object\":\"o\",\"confidence\":\"high\"}"
       "]}",
       0},
      {"{\"facts\":[{\"subject\":\"a\",\"subject\":\"b\",\"relation\":\"r\",\"object\":\"o\"}]}",
       0},
      {"[{\"subject\":\"a\",\"relation\":\"r\",\"object\":\"o\"}]", 0},
      {"[[{\"subject\":\"a\",\"relation\":\"r\",\"object\":\"o\"}]]", 1},
      {"{\"notes\":1,\"facts\":[[\"a\",\"r\",\"o\"]]}", 1},
      {"{\"other\":1}", 0},
  };
  for (const auto& [text, n] : replies) EXPECT_EQ(parse_extract(text).size(), n) << text;
  auto conf = parse_extract(
      R"({"facts":[["a","r","o"],["a","r","o",null],["a","r","o",5],["a","r","o",-0.2]]})");
  ASSERT_EQ(conf.size(), 4u);
  EXPECT_EQ(conf[0].confidence, 0.8);
  EXPECT_EQ(conf[1].confidence, 0.8);
  EXPECT_EQ(conf[2].confidence, 1.0);
  EXPECT_EQ(conf[3].confidence, 0.0);
  std::string seventy = "{\"facts\":[";
  for (int i = 0; i < 70; ++i)
    seventy += std::string(i ? "," : "") + "[\"s\",\"r\",\"o" + std::to_string(i) + "\"]";
  seventy += "]}";
  EXPECT_EQ(parse_extract(seventy).size(), 64u);

  FakeLlm none("unused");
  auto empty = extract_pipeline(none, nullptr, "h", 0.0, "   ", std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->extracted, 0u);
  EXPECT_TRUE(none.requests.empty());

  FakeLlm extractor(R"({"facts":[["x","r","o",0.8],["y","r","o",0.79],["z","r","o",0.9]]})");
  FakeLlm grounder(
      R"({"results":[{"id":1,"supported":true},{"id":3,"supported":true},{"supported":true}]})");
  auto out =
      extract_pipeline(extractor, &grounder, "abc", 0.8, "text", std::string("  be terse \n"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->extracted, 3u);
  EXPECT_TRUE(out->grounded);
  ASSERT_EQ(out->facts.size(), 2u);  // ids 0 (default) and 1 of the two kept facts
  EXPECT_EQ(out->facts[0].subject, "x");
  EXPECT_EQ(out->facts[1].subject, "z");
  Json ex = Json::parse(extractor.requests.at(0));
  EXPECT_EQ(ex["instructions"],
            std::string(kExtractPrompt) + "\n\nAdditional guidance from the operator:\nbe terse");
  EXPECT_EQ(std::string(kExtractPrompt).size(), 985u);
  EXPECT_EQ(std::string(kGroundPrompt).size(), 480u);
  EXPECT_EQ(grounder.requests.at(0),
            "{\"loop\":1,\"op\":\"ground\",\"instructions\":" + dump(Json(kGroundPrompt)) +
                ",\"claims\":[{\"id\":0,\"claim\":\"x r "
                "o\",\"evidence\":[{\"id\":\"e1\",\"hash\":\"abc\",\"grain_type\":\"event\","
                "\"text\":\"text\"}]},"
                "{\"id\":1,\"claim\":\"z r "
                "o\",\"evidence\":[{\"id\":\"e1\",\"hash\":\"abc\",\"grain_type\":\"event\","
                "\"text\":\"text\"}]}]}");
  FakeLlm broken("FAIL");
  EXPECT_EQ(extract_pipeline(extractor, &broken, "h", 0.0, "t", std::nullopt).error().text(),
            "LOP-E050 LLM backend error: down");
  FakeLlm hint_ws(R"({"facts":[]})");
  ASSERT_TRUE(extract_facts(hint_ws, "t", std::string(" \n ")).ok());
  EXPECT_EQ(Json::parse(hint_ws.requests.at(0))["instructions"], kExtractPrompt);
}

}  // namespace
}  // namespace ombry_llm
