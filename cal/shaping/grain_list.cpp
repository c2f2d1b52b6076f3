#include "cal/shaping/grain_list.h"

#include "cal/payload/payload.h"
#include "cal/render/markdown.h"
#include "cal/render/sml.h"
#include "cal/render/text_line.h"
#include "cal/render/toon.h"
#include "core/json.h"

namespace ombry_cal::shaping {

namespace {

using render::GrainView;
using K = FormatSpec::Kind;
using Json = nlohmann::json;

std::string compact(const Json& v) {
  std::string out;
  write_payload_json(v, out);
  return out;
}

std::string noun(std::size_t n) { return n == 1 ? "memory" : "memories"; }

std::string csv_cell(const Json& f, std::string_view key) {
  const Json* v = ombry_core::json_member(f, key);
  if (!v) return "";
  if (!v->is_string()) return compact(*v);
  const auto& s = v->get_ref<const std::string&>();
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

std::string table_cell(const Json& f, std::string_view key) {
  const Json* v = ombry_core::json_member(f, key);
  if (!v) return "";
  if (!v->is_string()) return compact(*v);
  std::string out;
  for (char c : v->get_ref<const std::string&>()) {
    if (c == '|') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string triple_part(const Json& f, std::string_view key) {
  const Json* v = ombry_core::json_member(f, key);
  return v && v->is_string() ? v->get<std::string>() : "_";
}

std::string sml(const std::vector<CalGrainResult>& grains, const std::vector<GrainGroup>* groups,
                std::optional<render::DisclosureLevel> level) {
  std::string out = "<grains>\n";
  if (groups) {
    for (const auto& g : *groups) {
      out += "  <group key=\"" + render::sml_escape(g.key) + "\" count=\"" +
             std::to_string(g.members.size()) + "\">\n";
      for (const auto* m : g.members)
        out += "    " + render::render_grain_sml_at(GrainView::of(*m), level) + "\n";
      out += "  </group>\n";
    }
  } else {
    for (const auto& g : grains)
      out += "  " + render::render_grain_sml_at(GrainView::of(g), level) + "\n";
  }
  return out + "</grains>";
}

std::string markdown(const std::vector<CalGrainResult>& grains,
                     const std::vector<GrainGroup>* groups,
                     std::optional<render::DisclosureLevel> level) {
  std::string out;
  if (groups) {
    for (const auto& g : *groups) {
      out += "### " + g.key + " (" + std::to_string(g.members.size()) + " " +
             noun(g.members.size()) + ")\n\n";
      for (const auto* m : g.members)
        out += render::render_grain_markdown_at(GrainView::of(*m), level) + "\n";
    }
  } else {
    for (const auto& g : grains)
      out += render::render_grain_markdown_at(GrainView::of(g), level) + "\n";
  }
  return out;
}

std::string grains_json(const std::vector<CalGrainResult>& grains,
                        const std::vector<GrainGroup>* groups) {
  std::string text = "[";
  if (groups) {
    for (std::size_t i = 0; i < groups->size(); ++i) {
      const auto& g = (*groups)[i];
      Json obj = Json::object();
      obj["count"] = g.members.size();
      obj["grains"] = Json::array();
      for (const auto* m : g.members) obj["grains"].push_back(grain_result_to_json(*m));
      obj["group_key"] = g.key;
      if (i) text += ",";
      write_payload_json(obj, text);
    }
  } else {
    for (std::size_t i = 0; i < grains.size(); ++i) {
      if (i) text += ",";
      write_grain_result_text(grains[i], text);
    }
  }
  return pretty_json(text + "]");
}

std::string yaml(const std::vector<CalGrainResult>& grains) {
  std::string out;
  for (std::size_t i = 0; i < grains.size(); ++i) {
    const auto& g = grains[i];
    out += "- hash: \"" + g.hash + "\"\n  grain_type: \"" + g.grain_type + "\"\n";
    if (g.fields.is_object()) {
      out += "  fields:\n";
      for (auto it = g.fields.begin(); it != g.fields.end(); ++it)
        out += "    " + it.key() + ": " + compact(it.value()) + "\n";
    }
    if (i + 1 < grains.size()) out += "\n";
  }
  return out;
}

std::string text(const std::vector<CalGrainResult>& grains, const std::vector<GrainGroup>* groups) {
  std::string out;
  if (groups) {
    for (std::size_t i = 0; i < groups->size(); ++i) {
      const auto& g = (*groups)[i];
      out += "--- Group " + std::to_string(i + 1) + "/" + std::to_string(groups->size()) + ": " +
             g.key + " (" + std::to_string(g.members.size()) + " " + noun(g.members.size()) +
             ") ---\n";
      for (std::size_t k = 0; k < g.members.size(); ++k)
        out += render::render_grain_text_line(GrainView::of(*g.members[k]), k + 1) + "\n";
      if (i + 1 < groups->size()) out += "\n";
    }
  } else {
    for (const auto& g : grains)
      out += render::render_grain_text_line(GrainView::of(g), std::nullopt) + "\n";
  }
  return out;
}

}  // namespace

bool is_builtin_layout(FormatSpec::Kind kind) {
  return kind != K::preset && kind != K::template_ && kind != K::template_ref &&
         kind != K::template_inline;
}

std::string pretty_json(std::string_view s) {
  std::string out;
  std::size_t depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(2 * depth, ' ');
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < s.size()) {
        out.push_back(s[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < s.size() && (s[i + 1] == '}' || s[i + 1] == ']')) {
          out.push_back(s[++i]);  // an empty container stays on its line
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string render_grain_list(FormatSpec::Kind kind, const std::vector<CalGrainResult>& grains,
                              const std::vector<GrainGroup>* groups,
                              std::optional<render::DisclosureLevel> level) {
  switch (kind) {
    case K::sml:
      return sml(grains, groups, level);
    case K::toon: {
      std::vector<GrainView> views;
      views.reserve(grains.size());
      for (const auto& g : grains) views.push_back(GrainView::of(g));
      return render::render_toon(views);
    }
    case K::markdown:
      return markdown(grains, groups, level);
    case K::json:
      return grains_json(grains, groups);
    case K::yaml:
      return yaml(grains);
    case K::text:
      return text(grains, groups);
    case K::triples: {
      std::string out;
      for (const auto& g : grains) {
        if (!g.fields.is_object()) continue;
        out += triple_part(g.fields, "subject") + "\t" + triple_part(g.fields, "relation") + "\t" +
               triple_part(g.fields, "object") + "\n";
      }
      return out;
    }
    case K::csv: {
      std::string out = "hash,grain_type,subject,relation,object,confidence\n";
      for (const auto& g : grains) {
        out += g.hash + "," + g.grain_type + "," + csv_cell(g.fields, "subject") + "," +
               csv_cell(g.fields, "relation") + "," + csv_cell(g.fields, "object") + "," +
               csv_cell(g.fields, "confidence") + "\n";
      }
      return out;
    }
    case K::table: {
      std::string out =
          "| hash | grain_type | subject | relation | object | confidence |\n"
          "| --- | --- | --- | --- | --- | --- |\n";
      for (const auto& g : grains) {
        out += "| " + g.hash.substr(0, 8) + " | " + g.grain_type + " | " +
               table_cell(g.fields, "subject") + " | " + table_cell(g.fields, "relation") + " | " +
               table_cell(g.fields, "object") + " | " + table_cell(g.fields, "confidence") + " |\n";
      }
      return out;
    }
    default:
      return "";
  }
}

}  // namespace ombry_cal::shaping
