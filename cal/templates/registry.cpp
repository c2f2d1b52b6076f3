#include "cal/templates/registry.h"

#include <algorithm>
#include <chrono>

#include "cal/templates/stored_json.h"
#include "cal/text.h"

namespace ombry_cal::templates {

namespace {

using Json = nlohmann::json;

struct Preset {
  std::string_view name;
  std::string_view description;
  std::string_view element;
  std::string_view summary;
};

constexpr Preset kPresets[] = {
    {"structured", "ZVR §10.1 structured/sml preset — one SML element per grain",
     "<{{grain.type}} subject=\"{{grain.subject}}\"{{#grain.confidence}} "
     "confidence=\"{{grain.confidence}}\"{{/grain.confidence}}>{{grain.content}}</{{grain.type}}>",
     "<{{grain.type}} subject=\"{{grain.subject}}\">{{grain.content}}</{{grain.type}}>"},
    {"readable", "ZVR §10.1 readable/markdown preset — the default parent",
     "- **{{grain.subject}}** {{grain.content}}{{#grain.confidence}} _({{grain.confidence | "
     "percent}})_{{/grain.confidence}}",
     "- {{grain.subject}} {{grain.content}}"},
    {"compact", "ZVR §10.1 compact/text preset — minimal, token-efficient",
     "{{grain.subject}} {{grain.content}}", "{{grain.content}}"},
};

std::string preset_source(const Preset& p) {
  return "ELEMENT {\n" + std::string(p.element) + "\n}\nELEMENT_SUMMARY {\n" +
         std::string(p.summary) + "\n}\n";
}

TemplateListEntry list_entry(const std::string& name, const TemplateEntry& e) {
  return TemplateListEntry{e.last_run_at, e.updated_at, name,     e.description,
                           e.grain_types, e.tpl.source, e.parent, e.builtin};
}

ombry::Err<CalError> fail(CalError e) { return ombry::err(std::move(e)); }

}  // namespace

std::uint64_t system_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool is_valid_template_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxTemplateNameBytes) return false;
  if (!text::is_ascii_letter(name[0])) return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    char c = name[i];
    if (!(text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == ' ' || c == '-' || c == '_'))
      return false;
    if (c == ' ' && name[i - 1] == ' ') return false;
  }
  return name.back() != ' ';
}

std::string PersistedTemplate::to_json() const {
  std::string out = "{\"source\":" + stored_json::string_text(source) +
                    ",\"description\":" + stored_json::string_text(description) +
                    ",\"parent\":" + (parent ? stored_json::string_text(*parent) : "null") +
                    ",\"grain_types\":[";
  for (std::size_t i = 0; i < grain_types.size(); ++i)
    out += (i ? "," : "") + stored_json::string_text(grain_types[i]);
  out += "],\"last_run_at\":" + stored_json::time_text(last_run_at) +
         ",\"updated_at\":" + stored_json::time_text(updated_at) + "}";
  return out;
}

ombry::Result<PersistedTemplate, std::string> PersistedTemplate::from_json(std::string_view text) {
  Json doc = TRY(stored_json::read_object(text));
  PersistedTemplate p;
  auto required_string = [&](const char* key,
                             std::string& into) -> ombry::Result<void, std::string> {
    auto it = doc.find(key);
    if (it == doc.end()) return ombry::err("missing field `" + std::string(key) + "`");
    if (!it->is_string())
      return ombry::err("invalid type for `" + std::string(key) + "`, expected a string");
    into = it->get<std::string>();
    return {};
  };
  TRY(required_string("source", p.source));
  TRY(required_string("description", p.description));
  if (auto it = doc.find("parent"); it != doc.end() && !it->is_null()) {
    if (!it->is_string())
      return ombry::err(std::string("invalid type for `parent`, expected a string"));
    p.parent = it->get<std::string>();
  }
  auto types = doc.find("grain_types");
  if (types == doc.end()) return ombry::err(std::string("missing field `grain_types`"));
  if (!types->is_array())
    return ombry::err(std::string("invalid type for `grain_types`, expected an array"));
  for (const auto& t : *types) {
    if (!t.is_string())
      return ombry::err(std::string("invalid type in `grain_types`, expected a string"));
    p.grain_types.push_back(t.get<std::string>());
  }
  p.last_run_at = TRY(stored_json::optional_time(doc, "last_run_at"));
  p.updated_at = TRY(stored_json::optional_time(doc, "updated_at"));
  return p;
}

TemplateRegistry::TemplateRegistry(SecondsClock clock) : clock_(std::move(clock)) {
  for (const auto& p : kPresets) {
    TemplateEntry e;
    e.tpl = std::move(parse_template_any(preset_source(p))).value();
    e.description = std::string(p.description);
    e.builtin = true;
    entries_.emplace(std::string(p.name), std::move(e));
  }
}

std::size_t TemplateRegistry::user_count() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                [](const auto& kv) { return !kv.second.builtin; }));
}

TplResult<void> TemplateRegistry::register_template(std::string_view name, std::string_view body,
                                                    std::string_view description,
                                                    std::optional<std::string_view> parent) {
  if (!is_valid_template_name(name))
    return fail(cal_error(CalErrorKind::InvalidTemplateName, name));
  const TemplateEntry* existing = find(name);
  if (existing && existing->builtin)
    return fail(cal_error(CalErrorKind::BuiltinTemplateReadOnly, name));
  if (parent) {
    if (text::iequals(*parent, "data"))
      return fail(cal_error(CalErrorKind::TemplateExtendsData, name));
    const TemplateEntry* p = find(*parent);
    if (!p) return fail(cal_error(CalErrorKind::TemplateUnknownParent, name, *parent));
    if (p->parent) return fail(cal_error(CalErrorKind::TemplateInheritanceTooDeep, name));
  }
  if (!existing) {
    std::size_t users = user_count();
    if (users >= kMaxUserTemplates)
      return fail(cal_error(CalErrorKind::TooManyTemplates, users, kMaxUserTemplates));
  }
  Template tpl = TRY(parse_template_any(body));
  TemplateEntry e;
  e.updated_at = clock_();
  e.tpl = std::move(tpl);
  e.description = std::string(description);
  if (parent) e.parent = std::string(*parent);
  entries_.insert_or_assign(std::string(name), std::move(e));
  return {};
}

TplResult<void> TemplateRegistry::delete_template(std::string_view name) {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return fail(cal_error(CalErrorKind::TemplateNotFound, name));
  if (it->second.builtin) return fail(cal_error(CalErrorKind::BuiltinTemplateReadOnly, name));
  entries_.erase(it);
  return {};
}

std::vector<TemplateListEntry> TemplateRegistry::list() const {
  std::vector<TemplateListEntry> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_) out.push_back(list_entry(name, e));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.updated_at.value_or(0) > b.updated_at.value_or(0);
  });
  return out;
}

void TemplateRegistry::set_grain_types(std::string_view name,
                                       const std::vector<std::string>& types) {
  if (auto it = entries_.find(std::string(name)); it != entries_.end())
    it->second.grain_types = types;
}

void TemplateRegistry::record_run(std::string_view name) {
  if (auto it = entries_.find(std::string(name)); it != entries_.end())
    it->second.last_run_at = clock_();
}

void TemplateRegistry::restore_timestamps(std::string_view name,
                                          std::optional<std::uint64_t> last_run_at,
                                          std::optional<std::uint64_t> updated_at) {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return;
  if (last_run_at) it->second.last_run_at = last_run_at;
  if (updated_at) it->second.updated_at = updated_at;
}

const TemplateEntry* TemplateRegistry::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<TemplateListEntry> TemplateRegistry::get(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::nullopt;
  return list_entry(it->first, it->second);
}

std::optional<PersistedTemplate> TemplateRegistry::persisted(std::string_view name) const {
  const TemplateEntry* e = find(name);
  if (!e || e->builtin) return std::nullopt;
  return PersistedTemplate{e->tpl.source,  e->description, e->parent,
                           e->grain_types, e->last_run_at, e->updated_at};
}

void TemplateRegistry::reinstate(std::string_view name, std::optional<TemplateEntry> entry) {
  if (entry) {
    entries_.insert_or_assign(std::string(name), std::move(*entry));
  } else {
    entries_.erase(std::string(name));
  }
}

TemplateRegistry load_template_registry(
    const std::vector<std::pair<std::string, std::string>>& rows,
    std::vector<std::string>& warnings, SecondsClock clock) {
  TemplateRegistry reg(std::move(clock));
  struct Row {
    std::string name;
    PersistedTemplate stored;
  };
  std::vector<Row> parentless, children;
  for (const auto& [key, value] : rows) {
    if (!key.starts_with(kTemplateRowPrefix)) continue;
    std::string name = key.substr(kTemplateRowPrefix.size());
    auto stored = PersistedTemplate::from_json(value);
    if (!stored) {
      warnings.push_back("template row \"" + key +
                         "\" is unreadable and was skipped: " + stored.error());
      continue;
    }
    (stored.value().parent ? children : parentless)
        .push_back(Row{std::move(name), std::move(stored).value()});
  }
  for (auto* group : {&parentless, &children}) {
    for (const auto& row : *group) {
      const PersistedTemplate& p = row.stored;
      auto r = reg.register_template(
          row.name, p.source, p.description,
          p.parent ? std::optional<std::string_view>(*p.parent) : std::nullopt);
      if (!r) {
        warnings.push_back("template \"" + row.name + "\" was not loaded: " + r.error().text());
        continue;
      }
      reg.restore_timestamps(row.name, p.last_run_at, p.updated_at);
      reg.set_grain_types(row.name, p.grain_types);
    }
  }
  return reg;
}

}  // namespace ombry_cal::templates
