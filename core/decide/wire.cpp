#include "core/decide/wire.h"

#include <cmath>
#include <limits>

namespace ombry_core::decide {

std::uint64_t whole_millis(Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

Duration millis_saturating(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(Duration::max().count()) / 1'000'000u;
  if (ms > kMax) return Duration::max();
  return Duration(static_cast<Duration::rep>(ms) * 1'000'000);
}

std::uint64_t millis_since(Clock::time_point start) {
  auto now = Clock::now();
  if (now < start) return 0;
  return whole_millis(now - start);
}

ombry::Result<void, DecideError> DecideRequest::validate() const {
  if (questions.empty()) return ombry::err(DecideError::invalid_question("no questions"));
  if (!(state.is_string() || state.is_object() || state.is_array()))
    return ombry::err(DecideError::invalid_question("`state` must be a string, object or array"));
  for (const auto& [id, q] : questions) {
    if (is_blank(id)) return ombry::err(DecideError::invalid_question("a question id is empty"));
    OMBRY_TRY(q.validate(id));
  }
  return {};
}

Json DecideRequest::to_wire(const std::optional<std::string>& model) const {
  Json out = Json::object();
  if (model) out["model"] = *model;
  out["questions"] = questions_to_wire(questions);
  out["state"] = state;
  return out;
}

Json Decision::to_json() const {
  Json out = Json::object();
  Json ans = Json::object();
  for (const auto& [id, a] : answers) ans[id] = a.to_wire();
  out["answers"] = std::move(ans);
  out["calibrated"] = calibrated;
  out["latency_ms"] = latency_ms;
  out["model"] = model;
  out["provider"] = provider;
  if (input_tokens || output_tokens || usd_micros) {
    Json usage = Json::object();
    usage["input_tokens"] = input_tokens ? Json(*input_tokens) : Json(nullptr);
    usage["output_tokens"] = output_tokens ? Json(*output_tokens) : Json(nullptr);
    if (usd_micros) usage["usd_micros"] = *usd_micros;
    out["usage"] = std::move(usage);
  }
  return out;
}

namespace {

std::optional<std::uint64_t> token_count(const Json& usage, const char* name) {
  auto it = usage.find(name);
  if (it == usage.end() || !it->is_number_integer()) return std::nullopt;
  return json_as_u64(*it);
}

std::optional<std::uint64_t> cost_micros(const Json& usage) {
  auto it = usage.find("cost");
  if (it == usage.end()) return std::nullopt;
  auto x = json_as_f64(*it);
  if (!x || !std::isfinite(*x) || *x < 0.0) return std::nullopt;
  double y = std::ceil(*x * 1'000'000.0);
  if (!(y < 18446744073709551616.0)) return std::nullopt;
  return static_cast<std::uint64_t>(y);
}

}  // namespace

ombry::Result<Decision, DecideError> Decision::from_wire(const DecideRequest& request,
                                                         const Json& reply,
                                                         const std::string& provider,
                                                         const std::string& default_model,
                                                         bool calibrated, Clock::time_point start) {
  if (!reply.is_object() || reply.find("answers") == reply.end())
    return ombry::err(DecideError::malformed_answer("response has no `answers`"));
  Decision d;
  d.answers = OMBRY_TRY(parse_answers(request.questions, *reply.find("answers"), false));
  auto model = reply.find("model");
  if (model != reply.end() && model->is_string() && !model->get_ref<const std::string&>().empty())
    d.model = model->get<std::string>();
  else
    d.model = default_model;
  auto usage = reply.find("usage");
  if (usage != reply.end() && usage->is_object()) {
    d.input_tokens = token_count(*usage, "input_tokens");
    d.output_tokens = token_count(*usage, "output_tokens");
    d.usd_micros = cost_micros(*usage);
  }
  d.provider = provider;
  d.calibrated = calibrated;
  d.latency_ms = millis_since(start);
  return d;
}

}  // namespace ombry_core::decide
