#include "core/types/trigger.h"

#include "core/unicode.h"

namespace ombry_core::types::trigger {

namespace {

constexpr std::string_view kKinds[] = {"interval", "schedule", "once",   "polling",
                                       "memory",   "webhook",  "manual", "composite"};
constexpr std::string_view kConcurrency[] = {"forbid", "allow", "replace"};
constexpr std::string_view kCatchup[] = {"last", "none", "all"};

bool blank(std::string_view text) { return unicode::trim(text).empty(); }
bool absent_or_blank(const std::optional<std::string>& text) { return !text || blank(*text); }

}  // namespace

std::string_view as_str(TriggerKind v) { return kKinds[static_cast<std::size_t>(v)]; }
std::string_view as_str(TriggerConcurrency v) { return kConcurrency[static_cast<std::size_t>(v)]; }
std::string_view as_str(TriggerCatchup v) { return kCatchup[static_cast<std::size_t>(v)]; }

std::optional<TriggerKind> parse_trigger_kind(std::string_view text) {
  return detail::enum_from_text<TriggerKind>(kKinds, text);
}
std::optional<TriggerConcurrency> parse_trigger_concurrency(std::string_view text) {
  return detail::enum_from_text<TriggerConcurrency>(kConcurrency, text);
}
std::optional<TriggerCatchup> parse_trigger_catchup(std::string_view text) {
  return detail::enum_from_text<TriggerCatchup>(kCatchup, text);
}

std::optional<std::string> Trigger::incoherence() const {
  if (blank(workflow)) return "a trigger must name the workflow it starts";
  auto needs_interval = [&](std::string_view kind_text) -> std::optional<std::string> {
    if (!interval_secs || *interval_secs == 0)
      return "a " + std::string(kind_text) + " trigger needs a non-zero interval_secs";
    return std::nullopt;
  };
  switch (kind) {
    case TriggerKind::Interval:
      return needs_interval("interval");
    case TriggerKind::Polling:
      if (auto m = needs_interval("polling")) return m;
      if (absent_or_blank(connector))
        return std::string("a polling trigger needs a connector name");
      return std::nullopt;
    case TriggerKind::Schedule:
      if (absent_or_blank(cron)) return std::string("a schedule trigger needs a cron expression");
      return std::nullopt;
    case TriggerKind::Once:
      if (!at_ms) return std::string("a once trigger needs at_ms");
      return std::nullopt;
    case TriggerKind::Memory:
      if (!predicate) return std::string("a memory trigger needs a predicate");
      return std::nullopt;
    case TriggerKind::Composite:
      if (members.size() < 2) return std::string("a composite trigger needs at least two members");
      if (!predicate) return std::string("a composite trigger needs a predicate over its members");
      return std::nullopt;
    case TriggerKind::Webhook:
    case TriggerKind::Manual:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view strip_grain_scheme(std::string_view text) {
  std::string_view t = unicode::trim(text);
  constexpr std::string_view kLong = "grain:sha256:";
  constexpr std::string_view kShort = "sha256:";
  if (t.size() >= kLong.size() + 1 && unicode::ascii_iequals(t.substr(0, kLong.size()), kLong))
    return t.substr(kLong.size());
  if (t.size() >= kShort.size() + 1 && unicode::ascii_iequals(t.substr(0, kShort.size()), kShort))
    return t.substr(kShort.size());
  return t;
}

}  // namespace ombry_core::types::trigger
