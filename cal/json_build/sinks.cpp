#include "cal/json_build/sinks.h"

#include "core/format/serialize.h"
#include "core/unicode.h"

namespace ombry_cal::json_build {

namespace {

std::string q(std::string_view s) { return ombry_core::unicode::quoted(s); }

OmbryError trigger_refusal(std::string text) { return OmbryError::validation(std::move(text)); }

bool is_query_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}
bool is_param_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trim(std::string_view s) { return ombry_core::unicode::trim(s); }

}  // namespace

ombry::Result<Nothing, OmbryError> CollectSink::consume(const BuiltGrain& grain) {
  grains_.push_back(as_addable(grain).clone_dyn());
  return Nothing{};
}

ombry::Result<ombry_core::Hash, OmbryError> AddressSink::consume(const BuiltGrain& grain) {
  auto clock = clock_;
  return std::visit(
      [clock](const auto& g) -> ombry::Result<ombry_core::Hash, OmbryError> {
        auto s = ombry_core::format::serialize::serialize_grain(g, clock);
        if (!s.ok()) return ombry::err(std::move(s).error());
        return s->hash;
      },
      grain);
}

ombry::Result<ContextQuerySpec, std::string> parse_context_query(std::string_view text) {
  std::string_view t = trim(text);
  ContextQuerySpec out;
  std::string_view name = t;
  std::string_view list;
  bool with_list = false;
  if (auto open = t.find('('); open != std::string_view::npos) {
    if (t.back() != ')' || open + 1 == t.size()) {
      return ombry::err(std::string("missing closing ')' after parameter bindings"));
    }
    // `t` is trimmed, so trimming the name removes only its trailing blanks.
    name = trim(t.substr(0, open));
    list = t.substr(open + 1, t.size() - open - 2);
    with_list = true;
  }
  bool name_ok = !name.empty();
  for (char c : name) name_ok = name_ok && is_query_name_char(c);
  if (!name_ok) {
    return ombry::err(q(name) + " is not a saved-query name (allowed: [A-Za-z0-9_.-])");
  }
  out.name = std::string(name);
  if (!with_list) return out;
  if (trim(list).empty()) {
    return ombry::err(std::string(
        "empty parameter list \xE2\x80\x94 drop the parentheses for a parameterless query"));
  }
  std::size_t start = 0;
  while (true) {
    std::size_t comma = list.find(',', start);
    std::string_view piece =
        trim(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      return ombry::err("binding " + q(piece) + " is not of the form $param = /json/pointer");
    }
    std::string_view left = trim(piece.substr(0, eq));
    std::string_view right = trim(piece.substr(eq + 1));
    if (left.empty() || left[0] != '$') {
      return ombry::err("parameter " + q(left) + " must start with '$'");
    }
    std::string_view param = left.substr(1);
    bool param_ok = !param.empty();
    for (char c : param) param_ok = param_ok && is_param_char(c);
    if (!param_ok) {
      return ombry::err("$" + std::string(param) +
                        " is not a parameter name (allowed: [A-Za-z0-9_])");
    }
    if (right.empty() || right[0] != '/') {
      return ombry::err("pointer " + q(right) + " for $" + std::string(param) +
                        " must be a JSON pointer starting with '/'");
    }
    for (const auto& b : out.bindings) {
      if (b.first == param) {
        return ombry::err("parameter $" + std::string(param) + " is bound twice");
      }
    }
    out.bindings.emplace_back(std::string(param), std::string(right));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

ombry::Result<Nothing, OmbryError> ValidateTriggerOnly::consume(const BuiltGrain& grain) {
  const auto* t = std::get_if<types::Trigger>(&grain);
  if (t == nullptr) return ombry::err(trigger_refusal("only trigger grains can be validated here"));
  if (auto broken = t->incoherence()) {
    return ombry::err(trigger_refusal("TRG-E001: malformed trigger declaration: " + *broken));
  }
  auto stripped = types::trigger::strip_grain_scheme(t->workflow);
  if (auto h = ombry_core::Hash::from_hex(stripped); !h.ok()) {
    return ombry::err(trigger_refusal(
        "TRG-E002: workflow " + t->workflow + " does not resolve: " + h.error().text() +
        " \xE2\x80\x94 a workflow is named by its 64-hex content address, optionally prefixed "
        "`sha256:`"));
  }
  if (t->context_query) {
    auto spec = parse_context_query(*t->context_query);
    if (!spec.ok()) {
      return ombry::err(trigger_refusal("TRG-E001: malformed trigger declaration: context_query: " +
                                        spec.error()));
    }
  }
  // Cron expressions, zone names and composite predicates are checked by
  // the trigger evaluator; until it exists such declarations are refused,
  // never passed unchecked.
  if (t->kind == types::TriggerKind::Schedule) {
    return ombry::err(trigger_refusal("TRG-E006: schedule " + q(t->cron.value_or("")) +
                                      " is unusable: cron schedules are not supported yet"));
  }
  if (t->kind == types::TriggerKind::Composite && t->predicate) {
    return ombry::err(trigger_refusal(
        "TRG-E001: malformed trigger declaration: composite predicates are not supported yet"));
  }
  return Nothing{};
}

}  // namespace ombry_cal::json_build
