#include "cal/executor/field.h"

#include "cal/text.h"
#include "common/ascii.h"
#include "core/unicode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ombry_cal::executor {

namespace {

using json = nlohmann::json;
using K = Condition::Kind;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Sorted, so a binary search answers the membership test.
constexpr std::array<std::string_view, 75> kTypeSpecificFields = {"agreement_count",
                                                                  "analyzer",
                                                                  "assigned_agent",
                                                                  "binding",
                                                                  "bindings",
                                                                  "conclusion",
                                                                  "confidence",
                                                                  "connector",
                                                                  "consent_action",
                                                                  "content",
                                                                  "context",
                                                                  "created_at",
                                                                  "cron",
                                                                  "deadline",
                                                                  "dedup_key",
                                                                  "depends_on",
                                                                  "description",
                                                                  "domain",
                                                                  "duration_ms",
                                                                  "edges",
                                                                  "enabled",
                                                                  "expires_at",
                                                                  "goal_state",
                                                                  "granted",
                                                                  "grantee_did",
                                                                  "grantor_did",
                                                                  "history",
                                                                  "holder_did",
                                                                  "input",
                                                                  "instructions",
                                                                  "is_error",
                                                                  "kind",
                                                                  "last_practiced_at",
                                                                  "model_id",
                                                                  "name",
                                                                  "node",
                                                                  "nodes",
                                                                  "object",
                                                                  "observer_id",
                                                                  "observer_type",
                                                                  "parent_hash",
                                                                  "parent_message_id",
                                                                  "participating_observers",
                                                                  "plan",
                                                                  "practice_count",
                                                                  "premises",
                                                                  "proficiency",
                                                                  "purpose",
                                                                  "reasoning_type",
                                                                  "rec_status",
                                                                  "relation",
                                                                  "retries",
                                                                  "role",
                                                                  "run_id",
                                                                  "scope",
                                                                  "sensor",
                                                                  "session_id",
                                                                  "severity",
                                                                  "status",
                                                                  "stop_reason",
                                                                  "subject",
                                                                  "subject_did",
                                                                  "target_ref",
                                                                  "threshold",
                                                                  "title",
                                                                  "tool",
                                                                  "tool_call_id",
                                                                  "tool_content",
                                                                  "tool_name",
                                                                  "transferable",
                                                                  "unit",
                                                                  "value",
                                                                  "version",
                                                                  "when_to_use",
                                                                  "workflow"};

bool has_member(const json& fields, const char* name) {
  return fields.is_object() && fields.contains(name);
}

// "12", "+12" give 12; anything else, a sign alone or "-" gives none.
std::optional<std::size_t> array_index(std::string_view seg) {
  if (!seg.empty() && seg.front() == '+') seg.remove_prefix(1);
  if (seg.empty()) return std::nullopt;
  std::size_t v = 0;
  for (char c : seg) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t next = v * 10 + static_cast<std::size_t>(c - '0');
    if (next / 10 != v) return std::nullopt;  // past any array's end anyway
    v = next;
  }
  return v;
}

bool literal_equals(const json& f, const Value& lit) {
  switch (lit.kind) {
    case Value::Kind::number:
      return f.is_number() && std::fabs(f.get<double>() - lit.number) < kEpsilon;
    case Value::Kind::boolean:
      return f.is_boolean() && f.get<bool>() == lit.boolean;
    case Value::Kind::string:
      return f.is_string() && f.get_ref<const std::string&>() == lit.text;
    default:
      return false;
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) { return ombry::ascii::iequals(a, b); }

Truth leaf_truth(const CalGrainResult& g, const Condition& c) {
  if (c.kind == K::comparison) {
    // The "sha256:" prefix is stripped inside the comparison, so resolve the
    // field there; absent and null are unknown before it.
    auto v = resolve_grain_field(g, c.field);
    if (!v || v->is_null()) return Truth::unknown;
    return grain_matches_condition(g, c.field, c.comparator, c.value) ? Truth::true_
                                                                      : Truth::false_;
  }
  auto v = resolve_grain_field(g, c.field);
  switch (c.kind) {
    case K::is_null:
      return (!v || v->is_null()) ? Truth::true_ : Truth::false_;
    case K::is_not_null:
      return (!v || v->is_null()) ? Truth::false_ : Truth::true_;
    case K::in:
    case K::not_in: {
      if (!v || v->is_null()) return Truth::unknown;
      bool any = std::any_of(c.values.begin(), c.values.end(),
                             [&](const Value& lit) { return literal_equals(*v, lit); });
      return (any == (c.kind == K::in)) ? Truth::true_ : Truth::false_;
    }
    case K::contains:
    case K::starts_with:
    case K::is_category: {
      if (!v) return Truth::unknown;
      if (!v->is_string()) return Truth::false_;
      const auto& s = v->get_ref<const std::string&>();
      bool hit = c.kind == K::contains      ? s.find(c.text) != std::string::npos
                 : c.kind == K::starts_with ? s.starts_with(c.text)
                                            : ascii_iequals(s, c.text);
      return hit ? Truth::true_ : Truth::false_;
    }
    default:
      return Truth::unknown;
  }
}

Truth kleene_and(Truth a, Truth b) {
  if (a == Truth::false_ || b == Truth::false_) return Truth::false_;
  if (a == Truth::true_ && b == Truth::true_) return Truth::true_;
  return Truth::unknown;
}

Truth kleene_or(Truth a, Truth b) {
  if (a == Truth::true_ || b == Truth::true_) return Truth::true_;
  if (a == Truth::false_ && b == Truth::false_) return Truth::false_;
  return Truth::unknown;
}

}  // namespace

std::optional<json> parse_bounded_json(std::string_view text, std::size_t max_depth) {
  // Depth is counted before parsing so deep text costs one linear scan.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > max_depth) return std::nullopt;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  json parsed = json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<json> resolve_grain_field(const CalGrainResult& g, std::string_view name) {
  if (name == "hash") return json(g.hash);
  if (name == "type" || name == "grain_type") return json(g.grain_type);
  if (name == "score") {
    if (!std::isfinite(g.score)) return std::nullopt;
    return json(g.score);
  }
  if (g.grain_type == "tool") {
    if (name == "kind" && !has_member(g.fields, "kind")) return json("execution");
    if (name == "status" && !has_member(g.fields, "status")) return json("complete");
  }
  if (!g.fields.is_object()) return std::nullopt;
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) {
    auto it = g.fields.find(std::string(name));
    if (it == g.fields.end()) return std::nullopt;
    return *it;
  }
  auto first = g.fields.find(std::string(name.substr(0, dot)));
  if (first == g.fields.end()) return std::nullopt;
  std::optional<json> parsed;
  const json* cur = &*first;
  if (cur->is_string()) {
    parsed = parse_bounded_json(cur->get_ref<const std::string&>(), kMaxFieldJsonDepth);
    if (!parsed) return std::nullopt;
    cur = &*parsed;
  }
  std::string_view rest = name.substr(dot + 1);
  std::size_t levels = 0;
  while (true) {
    if (++levels > kMaxPathLevels) return std::nullopt;
    std::size_t next = rest.find('.');
    std::string_view seg = rest.substr(0, next);
    if (cur->is_object()) {
      auto it = cur->find(std::string(seg));
      if (it == cur->end()) return std::nullopt;
      cur = &*it;
    } else if (cur->is_array()) {
      auto idx = array_index(seg);
      if (!idx || *idx >= cur->size()) return std::nullopt;
      cur = &(*cur)[*idx];
    } else {
      return std::nullopt;
    }
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return *cur;
}

bool grain_matches_condition(const CalGrainResult& g, std::string_view field, Comparator cmp,
                             const Value& literal) {
  const Value* lit = &literal;
  Value stripped;
  if (field == "hash" && literal.kind == Value::Kind::string &&
      literal.text.starts_with("sha256:")) {
    stripped = Value::of_string(literal.text.substr(7));
    lit = &stripped;
  }
  auto v = resolve_grain_field(g, field);
  if (cmp == Comparator::eq) return v && literal_equals(*v, *lit);
  if (cmp == Comparator::not_eq_) return v && !v->is_null() && !literal_equals(*v, *lit);
  if (!v || !v->is_number() || lit->kind != Value::Kind::number) return false;
  double f = v->get<double>();
  switch (cmp) {
    case Comparator::gte:
      return f >= lit->number;
    case Comparator::lte:
      return f <= lit->number;
    case Comparator::gt:
      return f > lit->number;
    case Comparator::lt:
      return f < lit->number;
    default:
      return false;
  }
}

Truth grain_condition_truth(const CalGrainResult& g, const Condition& root) {
  // Post-order over the tree: a frame is entered, then its children, then
  // combined from the value stack.
  struct Frame {
    const Condition* c;
    bool expanded;
  };
  std::vector<Frame> work{{&root, false}};
  std::vector<Truth> values;
  while (!work.empty()) {
    Frame f = work.back();
    work.pop_back();
    const Condition& c = *f.c;
    bool connective = c.kind == K::and_ || c.kind == K::or_ || c.kind == K::not_;
    if (!connective) {
      values.push_back(leaf_truth(g, c));
      continue;
    }
    if (!f.expanded) {
      work.push_back({f.c, true});
      if (c.kind != K::not_ && c.right) work.push_back({c.right.get(), false});
      if (c.left) work.push_back({c.left.get(), false});
      continue;
    }
    if (c.kind == K::not_) {
      Truth t = c.left ? values.back() : Truth::unknown;
      if (c.left) values.pop_back();
      values.push_back(t == Truth::unknown ? t
                                           : (t == Truth::true_ ? Truth::false_ : Truth::true_));
      continue;
    }
    Truth r = c.right ? values.back() : Truth::unknown;
    if (c.right) values.pop_back();
    Truth l = c.left ? values.back() : Truth::unknown;
    if (c.left) values.pop_back();
    values.push_back(c.kind == K::and_ ? kleene_and(l, r) : kleene_or(l, r));
  }
  return values.empty() ? Truth::unknown : values.back();
}

std::optional<std::string> json_field(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("kind");
  if (it == v.end()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool is_known_type_specific_field(std::string_view name) {
  return std::binary_search(kTypeSpecificFields.begin(), kTypeSpecificFields.end(), name);
}

std::optional<std::string> dedup_key(const CalGrainResult& g, std::string_view field) {
  if (!g.fields.is_object()) return std::nullopt;
  auto it = g.fields.find(std::string(field));
  if (it == g.fields.end()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::set<std::pair<std::string, std::string>> word_pairs(const std::vector<std::string>& words) {
  auto lower = [](const std::string& s) { return ombry_core::unicode::to_lower(s); };
  std::set<std::pair<std::string, std::string>> out;
  if (words.size() == 1) out.emplace(lower(words[0]), "");
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    out.emplace(lower(words[i]), lower(words[i + 1]));
  return out;
}

namespace {

std::vector<std::string> split_words(std::string_view t) {
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t len = 1;
    auto cp = text::decode_utf8(t, i, len);
    if (len == 0) len = 1;
    if (cp && text::is_unicode_space(*cp)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(t.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

double text_similarity(std::string_view a, std::string_view b) {
  if (a == b) return 1.0;
  auto wa = split_words(a);
  auto wb = split_words(b);
  if (wa.empty()) return wb.empty() ? 1.0 : 0.0;
  if (wb.empty()) return 0.0;
  auto pa = word_pairs(wa);
  auto pb = word_pairs(wb);
  std::size_t both = 0;
  for (const auto& x : pa) both += pb.count(x);
  std::size_t all = pa.size() + pb.size() - both;
  return all == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(all);
}

}  // namespace ombry_cal::executor
