#include <algorithm>
#include <cmath>
#include <limits>

#include "cal/number_format.h"
#include "cal/templates/json_value.h"
#include "cal/templates/render.h"
#include "cal/templates/variables.h"
#include "core/json.h"

namespace ombry_cal::templates {

namespace {

using Json = nlohmann::json;

std::optional<std::string> string_field(const Json& fields, std::string_view key) {
  const Json* m = ombry_core::json_member(fields, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

ResolvedValue non_empty(std::optional<std::string> s) {
  if (!s || s->empty()) return {};
  return ResolvedValue::str(std::move(*s));
}

ResolvedValue content_projection(const CalGrainResult& g) {
  const Json& f = g.fields;
  const std::string& t = g.grain_type;
  auto first_string = [&](std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
      if (auto s = project_content(f, k)) return s;
    return std::optional<std::string>();
  };
  if (t == "fact") {
    std::string h = humanize_relation(string_field(f, "relation").value_or(""));
    std::string o = string_field(f, "object").value_or("");
    return non_empty(o.empty() ? h : h + " " + o);
  }
  if (t == "goal" || t == "consensus" || t == "observation")
    return non_empty(string_field(f, "object"));
  if (t == "event") return non_empty(string_field(f, "content"));
  if (t == "consent") return non_empty(string_field(f, "purpose"));
  if (t == "skill") return non_empty(string_field(f, "description"));
  if (t == "tool") return non_empty(first_string({"tool_content", "content", "object"}));
  if (t == "state") return non_empty(first_string({"plan", "state_value"}));
  if (t == "reasoning") return non_empty(string_field(f, "conclusion"));
  if (t == "workflow") {
    const Json* nodes = ombry_core::json_member(f, "nodes");
    if (!nodes || !nodes->is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& n : *nodes) {
      if (!n.is_string()) continue;
      if (!first) out += " -> ";
      out += n.get<std::string>();
      first = false;
    }
    return non_empty(std::move(out));
  }
  if (t == "recommendation") {
    const Json* summary = ombry_core::json_member(f, "summary");
    const Json* args = summary ? ombry_core::json_member(*summary, "args") : nullptr;
    if (args && args->is_object()) {
      std::vector<std::string> parts;
      for (auto it = args->begin(); it != args->end(); ++it)
        parts.push_back(it.key() + "=" +
                        (it.value().is_string() ? it.value().get<std::string>()
                                                : json_value::compact(it.value())));
      std::sort(parts.begin(), parts.end());
      std::string out;
      for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
      return non_empty(std::move(out));
    }
    return non_empty(string_field(f, "target_ref"));
  }
  const Json* content = ombry_core::json_member(f, "content");
  if (content && content->is_string()) return non_empty(content->get<std::string>());
  return non_empty(string_field(f, "object"));
}

// The JSON integer of a field in the 64-bit signed range.
std::optional<std::int64_t> json_i64(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t clamp_u64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

ResolvedValue count_value(std::uint64_t v) { return ResolvedValue::integer(clamp_u64(v)); }

}  // namespace

ResolvedValue ResolvedValue::str(std::string s) {
  ResolvedValue v;
  v.kind_ = Kind::Str;
  v.text_ = std::move(s);
  return v;
}
ResolvedValue ResolvedValue::floating(double d) {
  ResolvedValue v;
  v.kind_ = Kind::Float;
  v.float_ = d;
  return v;
}
ResolvedValue ResolvedValue::integer(std::int64_t i) {
  ResolvedValue v;
  v.kind_ = Kind::Int;
  v.int_ = i;
  return v;
}
ResolvedValue ResolvedValue::boolean(bool b) {
  ResolvedValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
ResolvedValue ResolvedValue::list(std::vector<std::string> items) {
  ResolvedValue v;
  v.kind_ = Kind::List;
  v.items_ = std::move(items);
  return v;
}

std::string ResolvedValue::to_display() const {
  switch (kind_) {
    case Kind::Str:
      return text_;
    case Kind::Float: {
      std::int64_t i = json_value::saturating_i64(float_);
      if (static_cast<double>(i) == float_) return std::to_string(i);
      return number_format::plain(float_);
    }
    case Kind::Int:
      return std::to_string(int_);
    case Kind::Bool:
      return bool_ ? "true" : "false";
    case Kind::List: {
      std::string out;
      for (std::size_t i = 0; i < items_.size(); ++i) out += (i ? ", " : "") + items_[i];
      return out;
    }
    case Kind::Missing:
      break;
  }
  return {};
}

bool ResolvedValue::truthy() const {
  switch (kind_) {
    case Kind::Str:
      return !text_.empty();
    case Kind::Float:
      return float_ != 0.0;  // NaN is true
    case Kind::Int:
      return int_ != 0;
    case Kind::Bool:
      return bool_;
    case Kind::List:
      return !items_.empty();
    case Kind::Missing:
      break;
  }
  return false;
}

std::optional<std::string> project_content(const Json& fields, std::string_view key) {
  return string_field(fields, key);
}

ResolvedValue resolve_from_fields(const Json& fields, std::string_view name) {
  const Json* m = ombry_core::json_member(fields, name);
  if (!m) return {};
  return json_value::from_json(*m, json_value::Arrays::as_list);
}

std::string humanize_time(std::int64_t t, std::uint64_t now) {
  if (t > 100000000000) t /= 1000;
  std::int64_t d = saturating_sub(clamp_u64(now), t);
  if (d < 3600) return std::to_string(d < 0 ? 0 : d / 60) + "m ago";
  if (d < 86400) return std::to_string(d / 3600) + "h ago";
  if (d < 604800) return d < 172800 ? "yesterday" : std::to_string(d / 86400) + "d ago";
  if (d < 2592000) return std::to_string(d / 604800) + "w ago";
  if (d < 31536000) return std::to_string(d / 2592000) + "mo ago";
  return std::to_string(d / 31536000) + "y ago";
}

std::string humanize_relation(std::string_view text) {
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
  std::string out(text);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

ResolvedValue resolve_grain_var(std::string_view name, const CalGrainResult& g, std::uint64_t now,
                                DisclosureLevel level) {
  if (name == "type") return ResolvedValue::str(g.grain_type);
  if (name == "hash") return ResolvedValue::str(g.hash);
  if (name == "score") return ResolvedValue::floating(g.score);
  if (name == "content") return content_projection(g);
  if (name == "is_full") return ResolvedValue::boolean(level == DisclosureLevel::Full);
  if (name == "is_summary") return ResolvedValue::boolean(level == DisclosureLevel::Summary);
  if (name == "relative_time") {
    auto t = json_i64(ombry_core::json_member(g.fields, "created_at"));
    if (!t) return {};
    return ResolvedValue::str(humanize_time(*t, now));
  }
  if (name == "humanized_relation") {
    auto r = string_field(g.fields, "relation");
    if (!r) return {};
    return ResolvedValue::str(humanize_relation(*r));
  }
  if (is_grain_field_name(name)) return resolve_from_fields(g.fields, name);
  return {};
}

ResolvedValue resolve_group_var(std::string_view name, const CalGrainResult& g) {
  if (name == "count" || name == "key") return resolve_from_fields(g.fields, name);
  auto index = group_key_index(name);
  if (!index) return {};
  std::size_t n = *index;
  const Json* keys = ombry_core::json_member(g.fields, "keys");
  if (keys && keys->is_array()) {
    if (n >= keys->size()) return {};
    const Json& k = (*keys)[n];
    if (k.is_null()) return {};
    return ResolvedValue::str(k.is_string() ? k.get<std::string>() : json_value::compact(k));
  }
  if (n == 0) return resolve_from_fields(g.fields, "key");
  return {};
}

ResolvedValue resolve_variable(std::string_view name, const CalGrainResult* grain,
                               std::size_t index, const TemplateContext& ctx,
                               const SectionScope& scope) {
  if (name.starts_with("$")) {
    auto it = ctx.variables.find(std::string(name.substr(1)));
    if (it == ctx.variables.end()) return {};
    return ResolvedValue::str(it->second);
  }
  if (name == "timestamp") return ResolvedValue::integer(clamp_u64(ctx.now));
  if (name == "disclosure.level") {
    switch (ctx.disclosure) {
      case DisclosureLevel::Summary:
        return ResolvedValue::str("summary");
      case DisclosureLevel::Headlines:
        return ResolvedValue::str("headlines");
      case DisclosureLevel::Full:
        break;
    }
    return ResolvedValue::str("full");
  }
  if (name.starts_with("assembly.")) {
    if (!scope.assembly) return {};
    const AssemblyContext& a = *scope.assembly;
    std::string_view rest = name.substr(9);
    if (rest == "name") return ResolvedValue::str(a.name);
    if (rest == "intent") return ResolvedValue::str(a.intent);
    if (rest == "grain_count") return count_value(a.grain_count);
    if (rest == "source_count") return count_value(a.source_count);
    return {};
  }
  if (name.starts_with("budget.")) {
    if (!scope.assembly) return {};
    const AssemblyContext& a = *scope.assembly;
    std::string_view rest = name.substr(7);
    if (rest == "total") return count_value(a.total);
    if (rest == "used") return count_value(a.used);
    if (rest == "unit") return ResolvedValue::str(a.unit);
    if (rest == "remaining") return count_value(a.used > a.total ? 0 : a.total - a.used);
    if (rest == "utilization")
      return ResolvedValue::floating(
          a.total == 0 ? 0.0 : static_cast<double>(a.used) / static_cast<double>(a.total));
    return {};
  }
  if (name.starts_with("source.")) {
    if (!scope.section) return {};
    const SourceSection& s = *scope.section;
    std::string_view rest = name.substr(7);
    if (rest == "label") return ResolvedValue::str(s.label);
    if (rest == "index") return count_value(scope.index);
    if (rest == "priority") return count_value(s.priority);
    if (rest == "truncated") return ResolvedValue::boolean(s.truncated);
    if (rest == "grain_count") return count_value(s.grains.size());
    if (rest == "tokens_used") return count_value(s.tokens_used);
    return {};
  }
  if (name.starts_with("grain.")) {
    if (!grain) return {};
    return resolve_grain_var(name.substr(6), *grain, ctx.now, ctx.disclosure);
  }
  if (name.starts_with("group.")) {
    if (!grain || grain->grain_type != "group") return {};
    return resolve_group_var(name.substr(6), *grain);
  }
  const bool in_loop = grain != nullptr;
  if (name == "_index") return count_value(in_loop ? index : 0);
  if (name == "_count") return count_value(ctx.count);
  if (name == "_first") return ResolvedValue::boolean(in_loop && index == 0);
  if (name == "_last") return ResolvedValue::boolean(in_loop && index + 1 == ctx.count);
  if (name == "_now") {
    std::int64_t ms;
    if (__builtin_mul_overflow(clamp_u64(ctx.now), std::int64_t{1000}, &ms))
      ms = std::numeric_limits<std::int64_t>::max();
    return ResolvedValue::integer(ms);
  }
  if (!grain) return {};
  if (name == "hash") return ResolvedValue::str(grain->hash);
  if (name == "score") return ResolvedValue::floating(grain->score);
  if (name == "grain_type") return ResolvedValue::str(grain->grain_type);
  if (is_grain_field_name(name)) return resolve_from_fields(grain->fields, name);
  return {};
}

namespace {

TplResult<void> check_limit(const std::string& out, std::size_t limit) {
  if (out.size() > limit)
    return ombry::err(cal_error(CalErrorKind::RenderedTooLarge, out.size(), limit));
  return {};
}

}  // namespace

// Recursion is bounded by the parser's nesting limit; a tree built by other
// means is rendered the same way.
TplResult<void> render_nodes(const NodeList& nodes, const std::vector<CalGrainResult>& all,
                             const CalGrainResult* grain, std::size_t index,
                             const TemplateContext& ctx, const SectionScope& scope,
                             std::string& out, std::size_t limit) {
  for (const auto& n : nodes) {
    if (const auto* t = n.as<TextNode>()) {
      out += t->text;
      TRY(check_limit(out, limit));
    } else if (const auto* v = n.as<VariableNode>()) {
      ResolvedValue value = resolve_variable(v->name, grain, index, ctx, scope);
      for (const auto& f : v->filters) value = TRY(apply_filter(value, f, ctx));
      out += value.to_display();
      TRY(check_limit(out, limit));
    } else if (const auto* e = n.as<EachNode>()) {
      std::size_t upto = std::min(all.size(), kMaxEachIterations);
      for (std::size_t i = 0; i < upto; ++i) {
        TRY(render_nodes(e->body, all, &all[i], i, ctx, scope, out, limit));
        TRY(check_limit(out, limit));
      }
    } else if (const auto* i = n.as<IfNode>()) {
      bool yes = resolve_variable(i->field, grain, index, ctx, scope).truthy();
      TRY(render_nodes(yes ? i->then_nodes : i->else_nodes, all, grain, index, ctx, scope, out,
                       limit));
    } else if (const auto* inv = n.as<InvertedNode>()) {
      if (!resolve_variable(inv->field, grain, index, ctx, scope).truthy())
        TRY(render_nodes(inv->body, all, grain, index, ctx, scope, out, limit));
    } else if (const auto* g = n.as<GrainTypeBlockNode>()) {
      if (grain && grain->grain_type == g->type_name)
        TRY(render_nodes(g->body, all, grain, index, ctx, scope, out, limit));
    }
  }
  return {};
}

}  // namespace ombry_cal::templates
