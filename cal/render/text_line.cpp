#include "cal/render/text_line.h"

namespace ombry_cal::render {

namespace {

std::string kind_body(const GrainView& v) {
  const Json& f = v.fields;
  const std::string_view t = v.grain_type;
  if (t == "fact") {
    return GrainView::str_or(f, "subject", "?") + " " + GrainView::str_or(f, "relation", "?") +
           " " + GrainView::str_or(f, "object", "?");
  }
  if (t == "event" || t == "literal") return "";
  if (t == "state") return state_label(f);
  if (t == "workflow") {
    return GrainView::str_or(f, "trigger", "workflow") + " (" +
           std::to_string(GrainView::array_len(f, "nodes")) + " nodes, " +
           std::to_string(GrainView::array_len(f, "edges")) + " edges)";
  }
  if (t == "tool") {
    return GrainView::str_or(f, "tool_name", "unknown") +
           (GrainView::is_true(f, "is_error") ? " [FAIL]" : " [OK]");
  }
  if (t == "observation") return GrainView::str_or(f, "observer_id", "?");
  if (t == "goal") {
    return "[" + GrainView::str_or(f, "priority", "medium") + "/" +
           GrainView::str_or(f, "goal_state", "active") + "] " +
           GrainView::str_or(f, "description", "?");
  }
  if (t == "reasoning") return GrainView::str_or(f, "conclusion", "reasoning");
  if (t == "consensus") return GrainView::str_or(f, "agreed_content", "consensus");
  if (t == "consent") {
    std::string out = GrainView::str_or(f, "subject_did", "?") +
                      (GrainView::is_true(f, "is_withdrawal") ? " withdraws" : " grants");
    if (auto scope = GrainView::get_str(f, "scope"); scope && !scope->empty()) {
      out += " " + std::string(*scope);
    }
    return out;
  }
  if (t == "skill") {
    std::string out = GrainView::str_or(f, "name", "?");
    if (auto d = GrainView::get_str(f, "domain")) out += " [" + std::string(*d) + "]";
    return out;
  }
  if (t == "recommendation") {
    return "[" + GrainView::str_or(f, "severity", "info") + "] " + recommendation_summary(f);
  }
  return "[" + std::string(t) + ": " + std::string(v.hash.substr(0, 8)) + "]";
}

}  // namespace

std::string render_grain_text_line(const GrainView& view, std::optional<std::uint64_t> index) {
  const Json& f = view.fields;
  if (!f.is_object()) return "";
  std::string prefix = index ? "[" + std::to_string(*index) + "] " : "";
  auto subject = GrainView::get_str(f, "subject").value_or("");
  auto relation = GrainView::get_str(f, "relation").value_or("");
  auto object = GrainView::get_str(f, "object").value_or("");
  if (!subject.empty() || !relation.empty() || !object.empty()) {
    return prefix + std::string(subject) + " " + std::string(relation) + " " + std::string(object);
  }
  if (auto content = GrainView::get_str(f, "content")) return prefix + std::string(*content);
  return prefix + kind_body(view);
}

}  // namespace ombry_cal::render
