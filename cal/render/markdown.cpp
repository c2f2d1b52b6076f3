#include "cal/render/markdown.h"

#include <cstdio>
#include <vector>

namespace ombry_cal::render {

namespace {

std::int64_t count_of(const Json& f, std::string_view key) {
  const Json* v = GrainView::member(f, key);
  if (!v || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

std::string fixed(double v, int digits) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string note(const GrainView& v) {
  std::vector<std::string> items;
  if (const Json* c = GrainView::member(v.fields, "confidence"); c && c->is_number()) {
    double d = c->get<double>();
    if (d < 1.0) items.push_back(fixed(d, 2));
  }
  if (v.created_secs != 0) items.push_back(humanize::epoch_to_date_string(v.created_secs));
  if (GrainView::member(v.fields, "superseded_by")) items.emplace_back("superseded");
  if (items.empty()) return "";
  std::string out = " *(";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + ")*";
}

std::string field_list(const Json& f) {
  static constexpr std::string_view kSkipped[] = {"type",          "namespace",    "created_at",
                                                  "confidence",    "observer_id",  "derived_from",
                                                  "superseded_by", "observer_type"};
  std::string out;
  bool first = true;
  for (auto it = f.begin(); it != f.end(); ++it) {
    bool skip = false;
    for (auto s : kSkipped) skip = skip || it.key() == s;
    if (skip) continue;
    const Json& v = it.value();
    out += (first ? "" : ", ") + it.key() + ": " +
           (v.is_string() ? v.get<std::string>()
                          : v.dump(-1, ' ', false, Json::error_handler_t::replace));
    first = false;
  }
  return out;
}

std::string general(const Json& f, std::optional<DisclosureLevel> level) {
  auto subject = GrainView::str_or(f, "subject");
  auto relation = GrainView::str_or(f, "relation");
  auto object = GrainView::str_or(f, "object");
  auto tool = GrainView::str_or(f, "tool_name");
  auto name = GrainView::str_or(f, "name");
  auto content = GrainView::str_or(f, "content");
  std::string text;
  for (const char* key : {"content", "body", "tool_content", "description"}) {
    text = GrainView::str_or(f, key);
    if (!text.empty()) break;
  }
  if (!subject.empty() && !relation.empty() && !object.empty()) {
    return "**" + subject + "** " + relation + " " + object;
  }
  if (!relation.empty() && !content.empty()) return "**" + relation + "**: " + text;
  if (!tool.empty()) {
    std::string out =
        "**" + tool + "** " + (GrainView::is_true(f, "is_error") ? "failed" : "returned");
    return text.empty() ? out : out + ": " + text;
  }
  if (!name.empty()) {
    std::string out = "**" + name + "**";
    if (!text.empty()) out += " \xE2\x80\x94 " + text;
    if (const Json* p = GrainView::member(f, "proficiency"); p && p->is_number()) {
      out += " (proficiency " + fixed(p->get<double>(), 2) + ", practised " +
             std::to_string(count_of(f, "practice_count")) + "\xC3\x97)";
    }
    if (level == DisclosureLevel::Full) {
      if (auto w = GrainView::str_or(f, "when_to_use"); !w.empty()) out += "\n\n*Use when*: " + w;
      if (auto i = GrainView::str_or(f, "instructions"); !i.empty()) out += "\n\n" + i;
    }
    return out;
  }
  if (!subject.empty()) {
    if (text.empty()) return "**" + subject + "**";
    std::string out = "**" + subject + "**: " + text;
    if (auto state = GrainView::get_str(f, "goal_state")) {
      std::string progress;
      if (const Json* p = GrainView::member(f, "progress"); p && p->is_number()) {
        progress = ", " + fixed(p->get<double>() * 100.0, 0) + "% done";
      }
      out += " (" + std::string(*state) + progress + ")";
    }
    return out;
  }
  if (!text.empty()) return relation.empty() ? text : "**" + relation + "**: " + text;
  return field_list(f);
}

std::string headline(const GrainView& v, std::optional<DisclosureLevel> level) {
  const Json& f = v.fields;
  const std::string_view t = v.grain_type;
  if (t == "state") return "**State**: " + state_label(f);
  if (t == "consent") {
    std::string out = "**" + GrainView::str_or(f, "subject_did", "?") + "** " +
                      (GrainView::is_true(f, "is_withdrawal") ? "withdraws" : "grants");
    if (auto scope = GrainView::str_or(f, "scope"); !scope.empty()) out += " for " + scope;
    return out;
  }
  if (t == "workflow") {
    auto trigger = GrainView::str_or(f, "trigger", "workflow");
    auto name = GrainView::get_str(f, "name");
    std::string title = name ? std::string(*name) : trigger;
    std::string out = "**" + title + "** (on: " + trigger + ")";
    if (auto topo = workflow_topology(f); !topo.empty()) out += ": " + topo;
    return out;
  }
  if (t == "reasoning") {
    std::string suffix;
    if (auto m = GrainView::get_str(f, "inference_method")) suffix = " (" + std::string(*m) + ")";
    if (auto c = GrainView::str_or(f, "conclusion"); !c.empty()) return c + suffix;
    const Json* p = GrainView::member(f, "premises");
    return "Reasoning" + suffix + " (" + std::to_string(p && p->is_array() ? p->size() : 0) +
           " premises)";
  }
  if (t == "consensus") {
    auto agreed = count_of(f, "agreement_count");
    auto dissent = count_of(f, "dissent_count");
    std::string suffix;
    if (agreed > 0 || dissent > 0) {
      suffix = " (" + std::to_string(agreed) + " agreed, " + std::to_string(dissent) + " dissent)";
    }
    if (auto c = GrainView::str_or(f, "agreed_content"); !c.empty()) return c + suffix;
    return "Consensus" + suffix;
  }
  if (t == "recommendation") {
    return "[" + GrainView::str_or(f, "severity", "info") + "] " + recommendation_summary(f) +
           " \xE2\x86\x92 `" + GrainView::str_or(f, "target_ref") + "`";
  }
  if (t == "literal") return GrainView::str_or(f, "content");
  return general(f, level);
}

}  // namespace

std::string render_grain_markdown_at(const GrainView& view, std::optional<DisclosureLevel> level) {
  if (!view.fields.is_object()) return "";
  return "- " + headline(view, level) + note(view);
}

}  // namespace ombry_cal::render
