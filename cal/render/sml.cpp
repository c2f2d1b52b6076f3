#include "cal/render/sml.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "common/utf8.h"

namespace ombry_cal::render {

namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

enum class Text { Tool, Event, Short };

std::size_t limit_of(Text t, std::optional<DisclosureLevel> level) {
  if (!level) {
    if (t == Text::Tool) return 300;
    if (t == Text::Event) return 500;
    return kUnlimited;
  }
  switch (*level) {
    case DisclosureLevel::Summary:
      return 40;
    case DisclosureLevel::Headlines:
      return 80;
    case DisclosureLevel::Full:
      return kUnlimited;
  }
  return kUnlimited;
}

std::string esc(std::string_view s) { return sml_escape(s); }

std::optional<std::string_view> non_empty(const Json& f, std::string_view key) {
  auto s = GrainView::get_str(f, key);
  if (s && !s->empty()) return s;
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_int(const Json& f, std::string_view key) {
  const Json* v = GrainView::member(f, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::int64_t sml_count_of(const Json& f, std::string_view key) {
  const Json* v = GrainView::member(f, key);
  if (!v || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

std::string sml_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string attrs(const GrainView& v) {
  std::vector<std::string> parts;
  if (const Json* c = GrainView::member(v.fields, "confidence"); c && c->is_number()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "confidence=\"%.2f\"", c->get<double>());
    parts.emplace_back(buf);
  }
  if (v.created_secs != 0) {
    parts.push_back("date=\"" + humanize::epoch_to_date_string(v.created_secs) + "\"");
  }
  std::string out;
  for (const auto& p : parts) out += " " + p;
  return out;
}

std::string event_blocks(const Json& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    auto type = GrainView::get_str(b, "type");
    if (!type) continue;
    if (*type == "text") {
      out += "<text>" + esc(GrainView::str_or(b, "text", "")) + "</text>";
    } else if (*type == "tool_use") {
      const Json* input = GrainView::member(b, "input");
      out += "<tool_use name=\"" + esc(GrainView::str_or(b, "name", "")) + "\" id=\"" +
             esc(GrainView::str_or(b, "id", "")) + "\"><args format=\"json\">" +
             esc(input ? sml_compact(*input) : std::string("{}")) + "</args></tool_use>";
    } else if (*type == "tool_result") {
      out += "<tool_result tool_use_id=\"" + esc(GrainView::str_or(b, "tool_use_id", "")) +
             "\" is_error=\"" + (GrainView::is_true(b, "is_error") ? "true" : "false") + "\">" +
             esc(GrainView::str_or(b, "content", "")) + "</tool_result>";
    }
  }
  return out;
}

std::string render_event(const GrainView& v, std::optional<DisclosureLevel> level) {
  const Json& f = v.fields;
  std::string role;
  for (const char* key : {"relation", "role", "speaker"}) {
    if (auto s = GrainView::get_str(f, key)) {
      if (!s->empty()) role = " role=\"" + esc(*s) + "\"";
      break;
    }
  }
  std::string body;
  if (const Json* blocks = GrainView::member(f, "content_blocks"); blocks && blocks->is_array()) {
    body = event_blocks(*blocks);
  }
  if (body.empty()) {
    auto content = GrainView::str_or(f, "content", "");
    body = esc(cut_text(content, limit_of(Text::Event, level)));
  }
  return "<event" + role + attrs(v) + ">" + body + "</event>";
}

std::string render_generic(const GrainView& v) {
  std::string out = "<grain type=\"" + esc(v.grain_type) + "\"" + attrs(v) + ">";
  if (v.fields.is_object()) {
    for (auto it = v.fields.begin(); it != v.fields.end(); ++it) {
      std::string name = esc(it.key());
      const Json& val = it.value();
      out += "<" + name + ">" + esc(val.is_string() ? val.get<std::string>() : sml_compact(val)) +
             "</" + name + ">";
    }
  }
  return out + "</grain>";
}

std::string sorted_bindings(const Json& b) {
  std::vector<std::string> parts;
  for (auto it = b.begin(); it != b.end(); ++it)
    if (it.value().is_string()) parts.push_back(it.key() + "=" + it.value().get<std::string>());
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace

std::string_view cut_text(std::string_view text, std::size_t limit) {
  if (limit == kUnlimited || text.size() <= limit) return text;
  return ombry::utf8::prefix_within(text, limit >= 3 ? limit - 3 : 0);
}

std::string render_grain_sml_at(const GrainView& v, std::optional<DisclosureLevel> level) {
  const Json& f = v.fields;
  const std::string_view t = v.grain_type;
  if (t == "fact") {
    return "<fact" + attrs(v) + ">" + esc(GrainView::str_or(f, "subject", "?")) + " " +
           esc(GrainView::str_or(f, "relation", "?")) + " " +
           esc(GrainView::str_or(f, "object", "?")) + "</fact>";
  }
  if (t == "tool") {
    bool fail = GrainView::is_true(f, "is_error");
    std::string text;
    if (auto e = GrainView::get_str(f, "error"); fail && e) {
      text = *e;
    } else if (auto c = GrainView::get_str(f, "tool_content")) {
      text = *c;
    } else {
      text = GrainView::str_or(f, "content", "");
    }
    std::string out = "<tool tool=\"" + esc(GrainView::str_or(f, "tool_name", "unknown")) +
                      "\" status=\"" + (fail ? "fail" : "ok") + "\"" + attrs(v) + ">" +
                      esc(cut_text(text, limit_of(Text::Tool, level)));
    if (auto d = non_negative_int(f, "duration_ms")) out += " (" + std::to_string(*d) + "ms)";
    return out + "</tool>";
  }
  if (t == "goal") {
    std::string criteria;
    if (auto c = GrainView::get_str(f, "criteria"))
      criteria = "<criteria>" + esc(*c) + "</criteria>";
    return "<goal state=\"" + esc(GrainView::str_or(f, "goal_state", "active")) + "\" priority=\"" +
           esc(GrainView::str_or(f, "priority", "medium")) + "\"" + attrs(v) + ">" +
           esc(cut_text(GrainView::str_or(f, "description", "?"), limit_of(Text::Short, level))) +
           criteria + "</goal>";
  }
  if (t == "event") return render_event(v, level);
  if (t == "state") return "<state" + attrs(v) + ">" + esc(state_label(f)) + "</state>";
  if (t == "skill") {
    std::string out = "<skill name=\"" + esc(GrainView::str_or(f, "name", "?")) + "\"";
    if (auto d = GrainView::get_str(f, "domain")) out += " domain=\"" + esc(*d) + "\"";
    out += attrs(v) + ">";
    if (auto d = non_empty(f, "description")) out += esc(*d);
    if (level == DisclosureLevel::Full) {
      if (auto w = non_empty(f, "when_to_use")) out += "<when_to_use>" + esc(*w) + "</when_to_use>";
      if (auto i = non_empty(f, "instructions")) {
        out += "<instructions>" + esc(*i) + "</instructions>";
      }
    }
    return out + "</skill>";
  }
  if (t == "literal") return GrainView::str_or(f, "content", "");
  if (t == "consent") {
    std::string out = std::string("<consent action=\"") +
                      (GrainView::is_true(f, "is_withdrawal") ? "withdraws" : "grants") +
                      "\" subject=\"" + esc(GrainView::str_or(f, "subject_did", "?")) + "\"" +
                      attrs(v) + ">";
    if (auto s = non_empty(f, "scope")) out += "<scope>" + esc(*s) + "</scope>";
    if (auto g = GrainView::get_str(f, "grantee_did")) out += "<grantee>" + esc(*g) + "</grantee>";
    return out + "</consent>";
  }
  if (t == "workflow") {
    std::string bindings;
    if (const Json* b = GrainView::member(f, "bindings"); b && b->is_object() && !b->empty()) {
      bindings = " bindings=\"" + esc(sorted_bindings(*b)) + "\"";
    }
    return "<workflow trigger=\"" + esc(GrainView::str_or(f, "trigger", "workflow")) +
           "\" nodes=\"" + std::to_string(GrainView::array_len(f, "nodes")) + "\" edges=\"" +
           std::to_string(GrainView::array_len(f, "edges")) + "\"" + bindings + attrs(v) + ">" +
           esc(workflow_topology(f)) + "</workflow>";
  }
  if (t == "reasoning") {
    std::string out = "<reasoning" + attrs(v) + ">";
    if (auto c = non_empty(f, "conclusion")) {
      out += "<conclusion>" + esc(cut_text(*c, limit_of(Text::Short, level))) + "</conclusion>";
    }
    if (auto n = GrainView::array_len(f, "premises"); n > 0) {
      out += "<premises count=\"" + std::to_string(n) + "\"/>";
    }
    return out + "</reasoning>";
  }
  if (t == "consensus") {
    return "<consensus agreed=\"" + std::to_string(sml_count_of(f, "agreement_count")) +
           "\" dissent=\"" + std::to_string(sml_count_of(f, "dissent_count")) + "\"" + attrs(v) +
           ">" +
           esc(cut_text(GrainView::str_or(f, "agreed_content", ""), limit_of(Text::Short, level))) +
           "</consensus>";
  }
  if (t == "observation") {
    auto subject = GrainView::str_or(f, "subject", "");
    auto object = GrainView::str_or(f, "object", "");
    std::string text = !subject.empty() && !object.empty() ? subject + ": " + object
                       : !subject.empty()                  ? subject
                                                           : object;
    return "<observation observer=\"" + esc(GrainView::str_or(f, "observer_id", "?")) + "\"" +
           attrs(v) + ">" + esc(cut_text(text, limit_of(Text::Short, level))) + "</observation>";
  }
  if (t == "recommendation") {
    return "<recommendation target=\"" + esc(GrainView::str_or(f, "target_ref", "")) +
           "\" severity=\"" + esc(GrainView::str_or(f, "severity", "info")) + "\"" + attrs(v) +
           ">" + esc(recommendation_summary(f)) + "</recommendation>";
  }
  return render_generic(v);
}

}  // namespace ombry_cal::render
