// The command back-end's probe, its runs and their failure texts.
#include "llm/command.h"

#include <sys/wait.h>

#include <chrono>

#include "common/utf8.h"
#include "core/proc/run.h"
#include "core/unicode.h"

namespace ombry_llm {

namespace {

namespace uni = ombry_core::unicode;

constexpr std::string_view kOption = "--llm-cmd";
constexpr std::string_view kProbe = R"({"loop":1,"op":"probe"})";
constexpr std::uint64_t kOutputCap = 64ull << 20;

LlmError fail(std::string message) { return LlmError{std::move(message)}; }

// The decoder's account of the first ill-formed sequence at `at`: how many
// bytes form it, or that the text ends inside a sequence that could still
// have been well formed.
std::string utf8_error_text(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(at);
  std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  std::size_t good = 0;
  if (need > 0) {
    for (std::size_t k = 1; k < need && at + k < s.size(); ++k) {
      unsigned char c = byte(at + k);
      unsigned char lo = 0x80;
      unsigned char hi = 0xBF;
      if (k == 1) {
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) break;
      ++good;
    }
    if (at + 1 + good == s.size() && good + 1 < need)
      return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  }
  return "invalid utf-8 sequence of " + std::to_string(good + 1) + " bytes from index " +
         std::to_string(at);
}

}  // namespace

ombry::Result<std::string, std::string> parse_probe_reply(std::string_view reply) {
  std::string_view text = uni::trim(reply);
  std::size_t models = 0;
  Json value;
  try {
    // Duplicate keys are seen only while parsing: the value keeps one.
    value = Json::parse(text.begin(), text.end(),
                        [&](int depth, Json::parse_event_t event, Json& parsed) {
                          if (depth == 1 && event == Json::parse_event_t::key && parsed == "model")
                            ++models;
                          return true;
                        });
  } catch (const std::exception& e) {
    return ombry::err(std::string(e.what()));
  }
  if (value.is_object()) {
    if (models > 1) return ombry::err(std::string("duplicate field `model`"));
    const Json* model = ombry_core::json_member(value, "model");
    if (model == nullptr) return std::string();
    if (!model->is_string())
      return ombry::err("invalid type: " + std::string(model->type_name()) + ", expected a string");
    return model->get<std::string>();
  }
  if (value.is_array()) {
    if (value.size() > 1)
      return ombry::err("invalid length " + std::to_string(value.size()) +
                        ", expected at most one element");
    if (value.empty()) return std::string();
    if (!value[0].is_string())
      return ombry::err("invalid type: " + std::string(value[0].type_name()) +
                        ", expected a string");
    return value[0].get<std::string>();
  }
  return ombry::err("invalid type: " + std::string(value.type_name()) +
                    ", expected an object with a model or an array of one model");
}

ombry::Result<CommandLlm, LlmError> CommandLlm::create(
    std::string_view command, const std::optional<std::string>& model_override) {
  std::vector<std::string> argv = split_white(command);
  if (argv.empty()) return ombry::err(fail(std::string(kOption) + " is empty"));
  std::string reply = OMBRY_TRY(run(argv, kProbe));
  auto probed = parse_probe_reply(reply);
  if (!probed.ok())
    return ombry::err(
        fail(std::string(kOption) + " probe did not return JSON with a model: " + probed.error()));
  std::string model = model_override.value_or("");
  if (model.empty()) model = *probed;
  if (model.empty()) model = "unspecified";
  return CommandLlm(std::move(argv), std::move(model));
}

ombry::Result<std::string, LlmError> CommandLlm::complete(const std::string& request) const {
  return run(argv_, request);
}

ombry::Result<std::string, LlmError> CommandLlm::run(const std::vector<std::string>& argv,
                                                     std::string_view input) {
  ombry_core::proc::SpawnPolicy policy;
  policy.env = ombry_core::proc::EnvPolicy::deny(ombry_core::proc::secret_env_vars());
  policy.timeout = std::chrono::seconds(300);
  policy.max_output = kOutputCap;
  policy.inherit_stderr = true;
  auto out = ombry_core::proc::run(argv, std::string(input), {}, policy);
  if (!out.ok())
    return ombry::err(fail("spawn " + std::string(kOption) + " " + debug_quoted(argv.front()) +
                           ": " + out.error().message));
  if (out->timed_out) return ombry::err(fail(std::string(kOption) + " timed out and was killed"));
  if (!WIFEXITED(out->status) || WEXITSTATUS(out->status) != 0)
    return ombry::err(
        fail(std::string(kOption) + " exited with " + ombry_core::proc::status_text(out->status)));
  if (auto bad = ombry::utf8::find_invalid(out->stdout))
    return ombry::err(
        fail(std::string(kOption) + " stdout not UTF-8: " + utf8_error_text(out->stdout, *bad)));
  return std::move(out->stdout);
}

}  // namespace ombry_llm
