#include "core/anon/policy.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/anon/json_read.h"
#include "core/json.h"
#include "core/unicode.h"

namespace ombry_core::anon {
namespace {

using jsonr::Value;
using K = Value::Kind;

constexpr std::string_view kPrefix = "invalid anonymization policy: ";

constexpr std::array<std::string_view, 14> kFields = {
    "mode",          "categories",     "default_action", "custom_terms",   "term_sets",
    "co_occurrence", "scope",          "placeholder",    "min_confidence", "detectors",
    "vault",         "vault_ttl_days", "because",        "known"};

OmbryError policy_error(std::string_view message) {
  return OmbryError::validation(std::string(kPrefix) + std::string(message));
}

// Each reader leaves its message in `err` and answers false on a fault.
bool read_string(const Value& v, std::string& out, std::string& err) {
  if (v.kind != K::String) {
    err = jsonr::type_error(v, "a string");
    return false;
  }
  out = v.text;
  return true;
}

bool read_strings(const Value& v, std::vector<std::string>& out, std::string& err) {
  if (v.kind != K::Array) {
    err = jsonr::type_error(v, "a sequence");
    return false;
  }
  out.clear();
  for (const auto& item : v.items) {
    std::string s;
    if (!read_string(item, s, err)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

bool read_u64(const Value& v, std::uint64_t& out, std::string& err) {
  auto n = v.as_u64();
  if (!n) {
    err = v.kind == K::Number
              ? "invalid value: " + jsonr::describe(v) + ", expected u64" + jsonr::at(v)
              : jsonr::type_error(v, "u64");
    return false;
  }
  out = *n;
  return true;
}

bool read_f64(const Value& v, double& out, std::string_view type, std::string& err) {
  auto n = v.as_f64();
  if (!n) {
    err = jsonr::type_error(v, type);
    return false;
  }
  out = *n;
  return true;
}

bool read_bool(const Value& v, bool& out, std::string& err) {
  if (v.kind != K::Bool) {
    err = jsonr::type_error(v, "a boolean");
    return false;
  }
  out = v.boolean;
  return true;
}

// A record that is an object (unknown keys ignored, repeats refused) or an
// array read by position. `set` stores field i; `required` marks fields
// that must be given.
template <std::size_t N, class Set>
bool read_record(const Value& v, std::string_view name,
                 const std::array<std::string_view, N>& fields, const std::array<bool, N>& required,
                 Set&& set, std::string& err) {
  std::array<bool, N> seen{};
  if (v.kind == K::Object) {
    for (const auto& [key, value] : v.members) {
      std::size_t i = 0;
      while (i < N && fields[i] != key) ++i;
      if (i == N) continue;
      if (seen[i]) {
        err = "duplicate field `" + key + "`" + jsonr::at(value);
        return false;
      }
      seen[i] = true;
      if (!set(i, value, err)) return false;
    }
  } else if (v.kind == K::Array) {
    if (v.items.size() > N) {
      err = "invalid length " + std::to_string(v.items.size()) + ", expected " + std::string(name) +
            " with at most " + std::to_string(N) + " elements" + jsonr::at(v);
      return false;
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      seen[i] = true;
      if (!set(i, v.items[i], err)) return false;
    }
  } else {
    err = jsonr::type_error(v, name);
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (required[i] && !seen[i]) {
      err = "missing field `" + std::string(fields[i]) + "`" + jsonr::at(v);
      return false;
    }
  }
  return true;
}

bool read_co_occurrence(const Value& v, CoOccurrence& out, std::string& err) {
  static constexpr std::array<std::string_view, 4> kNames = {"when", "near", "within_chars",
                                                             "as_category"};
  return read_record(
      v, "struct CoOccurrence", kNames, {true, true, false, true},
      [&](std::size_t i, const Value& f, std::string& e) {
        switch (i) {
          case 0:
            return read_string(f, out.when, e);
          case 1:
            return read_string(f, out.near, e);
          case 2:
            return read_u64(f, out.within_chars, e);
          default:
            return read_string(f, out.as_category, e);
        }
      },
      err);
}

bool read_known(const Value& v, KnownIdentity& out, std::string& err) {
  static constexpr std::array<std::string_view, 2> kNames = {"value", "category"};
  return read_record(
      v, "struct KnownIdentity", kNames, {true, false},
      [&](std::size_t i, const Value& f, std::string& e) {
        return i == 0 ? read_string(f, out.value, e) : read_string(f, out.category, e);
      },
      err);
}

template <class T, class One>
bool read_list(const Value& v, std::vector<T>& out, One&& one, std::string& err) {
  if (v.kind != K::Array) {
    err = jsonr::type_error(v, "a sequence");
    return false;
  }
  out.clear();
  for (const auto& item : v.items) {
    T t;
    if (!one(item, t, err)) return false;
    out.push_back(std::move(t));
  }
  return true;
}

bool set_field(AnonPolicy& p, std::size_t i, const Value& v, std::string& err) {
  switch (i) {
    case 0:
      return read_string(v, p.mode, err);
    case 1: {
      if (v.kind != K::Object) {
        err = jsonr::type_error(v, "a map");
        return false;
      }
      p.categories.clear();
      for (const auto& [key, value] : v.members) {
        std::string s;
        if (!read_string(value, s, err)) return false;
        p.categories[key] = std::move(s);  // a repeated key keeps the last value
      }
      return true;
    }
    case 2:
      return read_string(v, p.default_action, err);
    case 3:
      return read_strings(v, p.custom_terms, err);
    case 4: {
      if (v.kind != K::Object) {
        err = jsonr::type_error(v, "a map");
        return false;
      }
      p.term_sets.clear();
      for (const auto& [key, value] : v.members) {
        std::vector<std::string> terms;
        if (!read_strings(value, terms, err)) return false;
        p.term_sets[key] = std::move(terms);
      }
      return true;
    }
    case 5:
      return read_list(v, p.co_occurrence, read_co_occurrence, err);
    case 6:
      return read_string(v, p.scope, err);
    case 7:
      return read_string(v, p.placeholder, err);
    case 8: {
      double d = 0;
      if (!read_f64(v, d, "f32", err)) return false;
      p.min_confidence = static_cast<float>(d);
      return true;
    }
    case 9:
      return read_strings(v, p.detectors, err);
    case 10:
      return read_bool(v, p.vault, err);
    case 11: {
      if (v.kind == K::Null) {
        p.vault_ttl_days.reset();
        return true;
      }
      double d = 0;
      if (!read_f64(v, d, "f64", err)) return false;
      p.vault_ttl_days = d;
      return true;
    }
    case 12: {
      if (v.kind == K::Null) {
        p.because.reset();
        return true;
      }
      std::string s;
      if (!read_string(v, s, err)) return false;
      p.because = std::move(s);
      return true;
    }
    default:
      return read_list(v, p.known, read_known, err);
  }
}

bool read_policy(const Value& v, AnonPolicy& p, std::string& err) {
  if (v.kind == K::Object) {
    std::array<bool, kFields.size()> seen{};
    for (const auto& [key, value] : v.members) {
      std::size_t i = 0;
      while (i < kFields.size() && kFields[i] != key) ++i;
      if (i == kFields.size()) {
        err = "unknown field `" + key + "`, expected one of ";
        for (std::size_t j = 0; j < kFields.size(); ++j) {
          err += (j ? ", `" : "`") + std::string(kFields[j]) + "`";
        }
        err += jsonr::at(value);
        return false;
      }
      if (seen[i]) {
        err = "duplicate field `" + key + "`" + jsonr::at(value);
        return false;
      }
      seen[i] = true;
      if (!set_field(p, i, value, err)) return false;
    }
    return true;
  }
  if (v.kind == K::Array) {
    if (v.items.size() > kFields.size()) {
      err = "invalid length " + std::to_string(v.items.size()) +
            ", expected struct AnonPolicy with at most 14 elements" + jsonr::at(v);
      return false;
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      if (!set_field(p, i, v.items[i], err)) return false;
    }
    return true;
  }
  err = jsonr::type_error(v, "struct AnonPolicy");
  return false;
}

bool blank(std::string_view s) { return unicode::trim(s).empty(); }

std::string quote(std::string_view s) { return json_text(Json(std::string(s))); }

std::string f32_text(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, res.ptr);
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

std::string f64_text(double v) { return std::isfinite(v) ? float_text(v) : "null"; }

void append_strings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += quote(list[i]);
  }
  out += ']';
}

}  // namespace

std::string default_mode() { return "egress"; }
std::string default_scope() { return "context"; }
std::string default_action() { return "pseudonym"; }
std::vector<std::string> default_detectors() { return {"tier0"}; }
std::string default_placeholder() { return "[{CATEGORY}_{ID}]"; }

ombry::Result<Action, OmbryError> Action::parse(std::string_view text) {
  using AK = Action::Kind;
  if (text == "allow") return Action{AK::Allow};
  if (text == "pseudonym") return Action{AK::Pseudonym};
  if (text == "mask") return Action{AK::Mask};
  if (text == "redact") return Action{AK::Redact};
  if (text == "generalize:month") return Action{AK::Generalize, Bucket::Month};
  if (text == "generalize:year") return Action{AK::Generalize, Bucket::Year};
  if (text == "generalize:decade") return Action{AK::Generalize, Bucket::Decade};
  if (text == "generalize" || text.starts_with("generalize:")) {
    return ombry::err(OmbryError::validation(
        "unknown generalization '" + std::string(text) +
        "' (expected generalize:month, generalize:year, or generalize:decade)"));
  }
  return ombry::err(OmbryError::validation(
      "unknown anonymization action '" + std::string(text) +
      "' (expected pseudonym, mask, redact, generalize:<bucket>, or allow)"));
}

int Action::rank() const {
  switch (kind) {
    case Kind::Allow:
      return 0;
    case Kind::Pseudonym:
      return 1;
    case Kind::Generalize:
      return 2;
    case Kind::Mask:
      return 3;
    case Kind::Redact:
      return 4;
  }
  return 4;
}

ombry::Result<AnonPolicy, OmbryError> AnonPolicy::from_json(std::string_view text) {
  auto doc = jsonr::read(text);
  if (!doc) return ombry::err(policy_error(doc.error()));
  AnonPolicy p;
  std::string err;
  if (!read_policy(*doc, p, err)) return ombry::err(policy_error(err));
  TRY(validate(p));
  return p;
}

ombry::Result<void, OmbryError> AnonPolicy::validate(const AnonPolicy& p) {
  const std::string& m = p.mode;
  if (m != "off" && m != "both" && m != "audit" && m != "egress" && m != "ingress") {
    return ombry::err(
        policy_error("unknown mode '" + m + "' (expected off, egress, ingress, both, or audit)"));
  }
  const std::string& s = p.scope;
  if (s != "memory" && s != "context" && s != "session") {
    return ombry::err(
        policy_error("unknown scope '" + s + "' (expected context, session, or memory)"));
  }
  if (p.placeholder.find("{CATEGORY}") == std::string::npos ||
      p.placeholder.find("{ID}") == std::string::npos) {
    return ombry::err(policy_error("placeholder template must contain {CATEGORY} and {ID}"));
  }
  float c = p.min_confidence;
  if (!std::isfinite(c) || c < 0.0F || c > 1.0F) {
    return ombry::err(policy_error("min_confidence must be within 0.0..=1.0"));
  }
  if (auto a = Action::parse(p.default_action); !a) {
    return ombry::err(OmbryError::validation("invalid anonymization policy default_action: " +
                                             a.error().message()));
  }
  for (const auto& [category, action] : p.categories) {
    if (category.empty()) return ombry::err(policy_error("empty category name"));
    if (auto a = Action::parse(action); !a) {
      return ombry::err(OmbryError::validation("invalid anonymization policy for category '" +
                                               category + "': " + a.error().message()));
    }
  }
  if (p.detectors.empty()) {
    return ombry::err(policy_error("detectors must not be empty (use [\"tier0\"])"));
  }
  for (const auto& d : p.detectors) {
    if (d != "tier0" && d != "ner" && d != "llm") {
      return ombry::err(policy_error("unknown detector '" + d + "' (expected tier0, ner, or llm)"));
    }
  }
  if (p.vault && s == "context") {
    return ombry::err(policy_error(
        "vault persistence needs scope \"session\" or \"memory\" \u2014 context-scope mappings "
        "are ephemeral by definition"));
  }
  if (p.vault_ttl_days) {
    if (!p.vault) return ombry::err(policy_error("vault_ttl_days needs vault: true"));
    double d = *p.vault_ttl_days;
    if (!std::isfinite(d) || d < 0.0) {
      return ombry::err(policy_error("vault_ttl_days must be a non-negative, finite number"));
    }
  }
  for (const auto& t : p.custom_terms) {
    if (blank(t)) return ombry::err(policy_error("empty custom_terms entry"));
  }
  for (const auto& k : p.known) {
    if (blank(k.value)) return ombry::err(policy_error("empty known[].value entry"));
    if (blank(k.category)) return ombry::err(policy_error("empty known[].category entry"));
  }
  return {};
}

Action AnonPolicy::action_for(const AnonPolicy& policy, std::string_view category) {
  auto it = policy.categories.find(std::string(category));
  const std::string& text = it != policy.categories.end() ? it->second : policy.default_action;
  auto a = Action::parse(text);
  return a ? *a : Action{Action::Kind::Redact};
}

std::string AnonPolicy::to_json() const {
  std::string out = "{\"mode\":" + quote(mode) + ",\"categories\":{";
  bool first = true;
  for (const auto& [k, v] : categories) {
    if (!first) out += ',';
    first = false;
    out += quote(k) + ":" + quote(v);
  }
  out += "},\"default_action\":" + quote(default_action) + ",\"custom_terms\":";
  append_strings(out, custom_terms);
  if (!term_sets.empty()) {
    out += ",\"term_sets\":{";
    first = true;
    for (const auto& [k, v] : term_sets) {
      if (!first) out += ',';
      first = false;
      out += quote(k) + ":";
      append_strings(out, v);
    }
    out += '}';
  }
  if (!co_occurrence.empty()) {
    out += ",\"co_occurrence\":[";
    for (std::size_t i = 0; i < co_occurrence.size(); ++i) {
      const auto& r = co_occurrence[i];
      if (i) out += ',';
      out += "{\"when\":" + quote(r.when) + ",\"near\":" + quote(r.near) +
             ",\"within_chars\":" + std::to_string(r.within_chars) +
             ",\"as_category\":" + quote(r.as_category) + "}";
    }
    out += ']';
  }
  out += ",\"scope\":" + quote(scope) + ",\"placeholder\":" + quote(placeholder) +
         ",\"min_confidence\":" + f32_text(min_confidence) + ",\"detectors\":";
  append_strings(out, detectors);
  if (vault) out += ",\"vault\":true";
  if (vault_ttl_days) out += ",\"vault_ttl_days\":" + f64_text(*vault_ttl_days);
  if (because) out += ",\"because\":" + quote(*because);
  if (!known.empty()) {
    out += ",\"known\":[";
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (i) out += ',';
      out +=
          "{\"value\":" + quote(known[i].value) + ",\"category\":" + quote(known[i].category) + "}";
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace ombry_core::anon
