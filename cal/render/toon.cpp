#include "cal/render/toon.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "core/types/registry.h"
#include "core/unicode.h"

namespace ombry_cal::render {

namespace {

namespace registry = ombry_core::types::registry;

std::string non_empty_or(const Json& f, std::string_view key, std::string_view fallback = "") {
  auto s = GrainView::get_str(f, key);
  return std::string(s && !s->empty() ? *s : fallback);
}

std::string toon_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : toon_compact(v);
}

// Two texts joined by `sep` when both are non-empty, else the non-empty one.
std::string pair(const Json& f, std::string_view a, std::string_view b, std::string_view sep) {
  auto x = GrainView::str_or(f, a);
  auto y = GrainView::str_or(f, b);
  if (!x.empty() && !y.empty()) return x + std::string(sep) + y;
  return !x.empty() ? x : y;
}

// The chosen key's string: `first` when present, else `second`.
std::string either(const Json& f, std::string_view first, std::string_view second,
                   std::string_view fallback) {
  const Json* v = GrainView::member(f, first);
  if (v == nullptr) v = GrainView::member(f, second);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::string number_cell(const Json& f, std::string_view key) {
  const Json* v = GrainView::member(f, key);
  return v && v->is_number() ? toon_canonicalize(v->get<double>()) : "";
}

std::string state_summary(const Json& f) {
  const Json* ctx = GrainView::member(f, "context");
  std::string out;
  if (ctx && ctx->is_object()) {
    int taken = 0;
    for (auto it = ctx->begin(); it != ctx->end() && taken < 3; ++it) {
      const auto& k = it.key();
      if (k == "name" || k == "label" || k == "title" || k == "description") continue;
      out += (taken ? "; " : "") + k + "=" + text_of(it.value());
      ++taken;
    }
  }
  return out.empty() ? state_label(f) : out;
}

std::string recommendation_args(const Json& f) {
  const Json* s = GrainView::member(f, "summary");
  const Json* args = s ? GrainView::member(*s, "args") : nullptr;
  if (!args || !args->is_object()) return "";
  std::vector<std::string> parts;
  for (auto it = args->begin(); it != args->end(); ++it)
    parts.push_back(it.key() + "=" + text_of(it.value()));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

struct Cell {
  std::string text;
  bool raw = false;
};

std::vector<Cell> cells(const GrainView& v) {
  const Json& f = v.fields;
  const std::string_view t = v.grain_type;
  if (t == "fact") {
    return {{GrainView::str_or(f, "subject")},
            {pair(f, "relation", "object", " ")},
            {number_cell(f, "confidence"), true}};
  }
  if (t == "event") {
    std::string time;
    if (auto c = GrainView::get_str(f, "created_at")) {
      time = *c;
    } else if (v.created_secs != 0) {
      time = humanize::epoch_to_date_string(v.created_secs);
    }
    return {{either(f, "role", "speaker", "user")}, {time}, {GrainView::str_or(f, "content")}};
  }
  if (t == "state") return {{state_label(f)}, {state_summary(f)}};
  if (t == "workflow") {
    auto len = [&](std::string_view k) {
      const Json* a = GrainView::member(f, k);
      return std::to_string(a && a->is_array() ? a->size() : 0);
    };
    return {{non_empty_or(f, "trigger")}, {len("nodes") + " nodes, " + len("edges") + " edges"}};
  }
  if (t == "tool") {
    std::string text = GrainView::member(f, "tool_content") ? GrainView::str_or(f, "tool_content")
                                                            : GrainView::str_or(f, "content");
    return {{GrainView::str_or(f, "tool_name", "unknown")},
            {GrainView::is_true(f, "is_error") ? "fail" : "ok"},
            {text}};
  }
  if (t == "observation")
    return {{GrainView::str_or(f, "observer_id", "?")}, {pair(f, "subject", "object", ": ")}};
  if (t == "goal") {
    auto subject = GrainView::get_str(f, "subject");
    return {{subject ? std::string(*subject) : GrainView::str_or(f, "description")},
            {GrainView::str_or(f, "description")},
            {either(f, "goal_state", "state", "active")}};
  }
  if (t == "reasoning")
    return {{non_empty_or(f, "inference_method", "reasoning")},
            {GrainView::str_or(f, "conclusion")}};
  if (t == "consensus") {
    std::int64_t agreed = 0;
    if (const Json* a = GrainView::member(f, "agreement_count"); a && a->is_number_integer()) {
      if (!a->is_number_unsigned()) {
        agreed = a->get<std::int64_t>();
      } else if (a->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        agreed = static_cast<std::int64_t>(a->get<std::uint64_t>());
      }
    }
    return {{non_empty_or(f, "threshold", "-")},
            {std::to_string(agreed), true},
            {GrainView::str_or(f, "agreed_content")}};
  }
  if (t == "consent") {
    return {{GrainView::str_or(f, "subject_did")},
            {GrainView::str_or(f, "grantee_did")},
            {GrainView::is_true(f, "is_withdrawal") ? "withdraws" : "grants"},
            {GrainView::str_or(f, "scope")}};
  }
  if (t == "skill")
    return {{GrainView::str_or(f, "name")},
            {GrainView::str_or(f, "domain")},
            {number_cell(f, "proficiency")}};
  if (t == "recommendation") {
    return {{non_empty_or(f, "target_ref")},
            {non_empty_or(f, "severity", "info")},
            {recommendation_args(f)}};
  }
  if (t == "literal") return {{"", true}, {GrainView::str_or(f, "content"), true}, {"", true}};
  std::vector<Cell> out;
  if (!f.is_object()) {
    out.push_back({toon_compact(f)});
    return out;
  }
  for (auto it = f.begin(); it != f.end(); ++it) out.push_back({text_of(it.value())});
  return out;
}

}  // namespace

std::string toon_escape(std::string_view text) {
  if (text.empty()) return "\"\"";
  bool quote = ombry_core::unicode::trim(text).size() != text.size() || text == "true" ||
               text == "false" || text == "null" || text.front() == '-' ||
               text.find_first_of(":\"\\[]{},\n\r\t") != std::string_view::npos;
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"";
}

std::string toon_canonicalize(double x) {
  if (!std::isfinite(x)) return "null";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string toon_row(const GrainView& view) {
  std::string out;
  bool first = true;
  for (const auto& c : cells(view)) {
    if (!first) out += ",";
    out += c.raw ? c.text : toon_escape(c.text);
    first = false;
  }
  return out;
}

std::string render_toon(const std::vector<GrainView>& views) {
  std::map<std::string_view, std::vector<const GrainView*>> groups;
  for (const auto& v : views) groups[v.grain_type].push_back(&v);
  std::string out;
  for (const auto& [name, members] : groups) {
    if (!out.empty()) out += "\n\n";
    std::string table(name);
    std::string columns = "content";
    if (auto type = registry::from_str(name)) {
      const auto& meta = registry::meta(*type);
      table = meta.plural;
      columns.clear();
      for (std::size_t i = 0; i < meta.summary_fields.size(); ++i) {
        columns += (i ? "," : "") + std::string(meta.summary_fields[i]);
      }
    }
    out += table + "[" + std::to_string(members.size()) + "]{" + columns + "}:";
    for (const auto* v : members) out += "\n" + toon_row(*v);
  }
  return out;
}

}  // namespace ombry_cal::render
