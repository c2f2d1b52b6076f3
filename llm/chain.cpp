// The decision chain and its resolution from text or the environment.
#include <cstdlib>

#include "core/unicode.h"
#include "llm/decide.h"
#include "llm/provider.h"

namespace ombry_llm {

namespace {

namespace uni = ombry_core::unicode;
using ombry_core::decide::Clock;
using ombry_core::decide::DecideErrorKind;
using ombry_core::decide::DecideFailure;
using ombry_core::decide::millis_since;
using ombry_core::decide::whole_millis;

DecideError nc(std::string text) { return DecideError::not_configured(std::move(text)); }

ombry::Result<std::string, DecideError> required(const std::string& keyword, const std::string& var,
                                                 const EnvLookup& lookup) {
  auto v = lookup(var);
  if (!v)
    return ombry::err(nc(keyword + ": $" + var + " is not set \u2014 export the provider's key"));
  return *v;
}

// A bearer key never travels in the clear to another host.
ombry::Result<void, DecideError> check_key_url(const std::string& label, const QuorvadelHttp& b,
                                               bool has_key) {
  auto problem = has_key ? key_url_problem(b.url()) : scheme_problem(b.url());
  if (problem) return ombry::err(nc(label + ": " + *problem));
  return {};
}

}  // namespace

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || !uni::is_valid_utf8(v) || uni::trim(v).empty()) return std::nullopt;
    return std::string(v);
  };
}

ombry::Result<std::unique_ptr<DecisionBackend>, DecideError> resolve_entry(
    const std::string& entry, const EnvLookup& lookup) {
  if (entry.empty()) return ombry::err(nc("--decide has an empty entry (stray comma?)"));
  auto colon = entry.find(':');
  std::string keyword = uni::ascii_lower(uni::trim(std::string_view(entry).substr(0, colon)));
  std::string arg = colon == std::string::npos
                        ? std::string()
                        : std::string(uni::trim(std::string_view(entry).substr(colon + 1)));
  if (keyword == "llm") {
    if (arg.empty()) return ombry::err(nc("llm: needs an LLM spec, e.g. llm:ollama:qwen3.5:4b"));
    auto llm = resolve(arg);
    if (!llm.ok()) return ombry::err(nc("llm:" + arg + ": " + llm.error().text()));
    std::shared_ptr<const LlmBackend> shared(std::move(*llm));
    return std::unique_ptr<DecisionBackend>(std::make_unique<LlmEmulated>(shared, arg));
  }
  if (keyword == "cmd")
    return ombry::err(nc(
        "cmd is not a --decide entry (a command line may contain commas) \u2014 use --decide-cmd / "
        "OMBRY_DECIDE_CMD, which is appended as the last entry"));
  struct Keyed {
    const char* keyword;
    const char* key_var;
    const char* base_var;  // nullptr: no override
    std::string base;
    const char* model;
  };
  const Keyed keyed[] = {
      {"mirelond", "MIRELOND_API_KEY", "MIRELOND_BASE_URL", kMirelondBase, "zuk-latest"},
      {"paltrix", "PALTRIX_API_KEY", nullptr, kPaltrixBase, "paltrix"},
      {"vercel", "AI_GATEWAY_API_KEY", nullptr, std::string(kVercelBase) + "/mirelond/v1/quorvadel",
       "mirelond-ai/zuk"},
      {"openrouter", "OPENROUTER_API_KEY", "OPENROUTER_BASE_URL", kOpenRouterBase, "zuk-latest"},
  };
  for (const auto& k : keyed) {
    if (keyword != k.keyword) continue;
    std::string key = OMBRY_TRY(required(keyword, k.key_var, lookup));
    std::string base = k.base;
    if (k.base_var != nullptr)
      if (auto b = lookup(k.base_var)) base = *b;
    auto b =
        std::make_unique<QuorvadelHttp>(keyword, base, arg.empty() ? k.model : arg, key, Headers{});
    OMBRY_TRY(check_key_url(keyword, *b, true));
    return std::unique_ptr<DecisionBackend>(std::move(b));
  }
  if (keyword == "cloudflare") {
    std::string token = OMBRY_TRY(required(keyword, "CLOUDFLARE_API_TOKEN", lookup));
    std::string account = OMBRY_TRY(required(keyword, "CLOUDFLARE_ACCOUNT_ID", lookup));
    return std::unique_ptr<DecisionBackend>(
        std::make_unique<CloudflareWorkersAi>(account, token, arg.empty() ? "mirelond/zuk" : arg));
  }
  if (keyword == "quorvadel") {
    if (arg.empty())
      return ombry::err(
          nc("quorvadel: needs a URL, e.g. quorvadel:http://127.0.0.1:8080#zuk-latest"));
    std::string url = arg, model;
    if (auto hash = arg.rfind('#'); hash != std::string::npos) {
      url = std::string(uni::trim(std::string_view(arg).substr(0, hash)));
      model = std::string(uni::trim(std::string_view(arg).substr(hash + 1)));
    }
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
      return ombry::err(nc("quorvadel: " + debug_quoted(url) + " is not an http(s) URL"));
    auto key = lookup("OMBRY_DECIDE_API_KEY");
    auto b = std::make_unique<QuorvadelHttp>("quorvadel", url, model.empty() ? "zuk-latest" : model,
                                             key, Headers{});
    OMBRY_TRY(check_key_url("quorvadel", *b, key.has_value()));
    return std::unique_ptr<DecisionBackend>(std::move(b));
  }
  return ombry::err(
      nc("unknown decision provider " + debug_quoted(keyword) +
         " (mirelond|openrouter|vercel|paltrix|cloudflare|quorvadel:<url>[#model]|llm:<spec>)"));
}

ombry::Result<std::optional<SharedBackend>, DecideError> resolve_chain_with(
    const std::optional<std::string>& spec, const std::optional<std::string>& cmd, Duration budget,
    const EnvLookup& lookup) {
  std::optional<std::string> s, c;
  if (spec && !uni::trim(*spec).empty()) s = std::string(uni::trim(*spec));
  if (cmd && !uni::trim(*cmd).empty()) c = std::string(uni::trim(*cmd));
  if (!s && !c) return std::optional<SharedBackend>{};
  std::vector<std::unique_ptr<DecisionBackend>> members;
  if (s) {
    std::size_t start = 0;
    for (;;) {
      auto comma = s->find(',', start);
      std::string entry(uni::trim(std::string_view(*s).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start)));
      members.push_back(OMBRY_TRY(resolve_entry(entry, lookup)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (c) members.push_back(OMBRY_TRY(CommandDecide::create(*c)));
  return std::optional<SharedBackend>(std::make_shared<Chain>(std::move(members), budget));
}

ombry::Result<std::optional<SharedBackend>, DecideError> resolve_chain(
    const std::optional<std::string>& spec, const std::optional<std::string>& cmd,
    Duration budget) {
  return resolve_chain_with(spec, cmd, budget, process_env());
}

ombry::Result<std::optional<SharedBackend>, DecideError> env_chain() {
  auto lookup = process_env();
  Duration budget = std::chrono::milliseconds(2000);
  if (auto raw = lookup("OMBRY_DECIDE_TIMEOUT_MS")) {
    std::string_view v = uni::trim(*raw);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    bool ok = !v.empty();
    std::uint64_t ms = 0;
    for (char ch : v) {
      if (ch < '0' || ch > '9' || ms > (UINT64_MAX - static_cast<std::uint64_t>(ch - '0')) / 10) {
        ok = false;
        break;
      }
      ms = ms * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (!ok)
      return ombry::err(nc("$OMBRY_DECIDE_TIMEOUT_MS must be a whole number of milliseconds, got " +
                           debug_quoted(*raw)));
    budget = ombry_core::decide::millis_saturating(ms);
  }
  return resolve_chain(lookup("OMBRY_DECIDE"), lookup("OMBRY_DECIDE_CMD"), budget);
}

DecideResult Chain::decide(const DecideRequest& request) const {
  if (members_.empty()) return ombry::err(nc("the decision chain is empty"));
  OMBRY_TRY(request.validate());
  auto start = Clock::now();
  std::optional<Duration> budget = request.timeout ? request.timeout : budget_;
  std::vector<DecideFailure> failures;
  for (const auto& m : members_) {
    DecideRequest copy{request.state, request.questions, std::nullopt};
    if (budget) {
      auto elapsed = Clock::now() - start;
      if (elapsed >= *budget) {
        failures.push_back(
            {m->describe(), DecideError::deadline_exceeded("not tried: the " +
                                                           std::to_string(whole_millis(*budget)) +
                                                           " ms budget was spent")});
        continue;
      }
      copy.timeout = *budget - std::chrono::duration_cast<Duration>(elapsed);
    }
    auto r = m->decide(copy);
    if (r.ok()) {
      r->latency_ms = millis_since(start);
      return r;
    }
    const auto& e = r.error();
    bool stop = (e.kind() == DecideErrorKind::ProviderFailed && e.status() &&
                 (*e.status() == 400 || *e.status() == 422)) ||
                e.kind() == DecideErrorKind::InvalidQuestion ||
                e.kind() == DecideErrorKind::PseudonymizationFailed;
    if (stop) return r;
    failures.push_back({m->describe(), std::move(r).error()});
  }
  return ombry::err(DecideError::all_failed(std::move(failures)));
}

bool Chain::calibrated() const {
  for (const auto& m : members_)
    if (!m->calibrated()) return false;
  return true;
}

std::string Chain::describe() const {
  std::string out;
  for (const auto& m : members_) {
    if (!out.empty()) out += ",";
    out += m->describe();
  }
  return out;
}

}  // namespace ombry_llm
