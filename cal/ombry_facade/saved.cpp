// Saved templates and queries: the catalogs of cal/templates over this
// memory's meta rows ("tpl:" and "qry:" keys), loaded on first use and
// written through on every change. Query bodies are checked as DEFINE QUERY
// checks them, both when defined and when read back from the file.
#include "cal/ombry_facade/ombry_facade.h"
#include "cal/parser.h"
#include "core/unicode.h"

namespace ombry_cal::ombry_facade {

namespace {

// The store's own error behind the text a catalog hands back, so a
// read-only refusal reaches the caller as itself.
thread_local std::optional<OmbryError> t_meta_error;

std::string store_text(OmbryError e) {
  std::string text = e.text();
  t_meta_error = std::move(e);
  return text;
}

std::string load_warning(std::string_view kind, std::string_view name, std::string_view error) {
  return std::string(kind) + " " + ombry_core::unicode::quoted(name) +
         " is in the file but could not be loaded (" + std::string(error) +
         "); it is not available in this process and will be lost if you overwrite it";
}

}  // namespace

ombry::Result<templates::MetaRowList, std::string> OmbryFacade::StoreMetaRows::scan_prefix(
    std::string_view prefix) {
  auto scanned = [&] {
    std::lock_guard<std::mutex> lock(facade_.store_mutex_);
    return facade_.store_.meta_scan(prefix);
  }();
  if (!scanned.ok()) return ombry::err(store_text(std::move(scanned).error()));
  templates::MetaRowList rows;
  for (auto& [name, value] : *scanned) {
    if (validate_queries_) {
      // A body that DEFINE QUERY would refuse is not loaded: running it
      // could reach a write a saved query must never hold.
      auto stored = templates::PersistedQuery::from_json(value);
      if (stored.ok()) {
        if (auto checked = validate_saved_query_body(stored->body); !checked.ok()) {
          facade_.note_meta_warning(load_warning("saved query", name, checked.error().text()));
          continue;
        }
      }
    }
    rows.emplace_back(std::string(prefix) + name, std::move(value));
  }
  return rows;
}

ombry::Result<void, std::string> OmbryFacade::StoreMetaRows::put(std::string_view key,
                                                                 std::string_view value) {
  std::lock_guard<std::mutex> lock(facade_.store_mutex_);
  auto written = facade_.store_.meta_put(key, value);
  if (!written.ok()) return ombry::err(store_text(std::move(written).error()));
  return {};
}

ombry::Result<void, std::string> OmbryFacade::StoreMetaRows::remove(std::string_view key) {
  std::lock_guard<std::mutex> lock(facade_.store_mutex_);
  auto removed = facade_.store_.meta_delete(key);
  if (!removed.ok()) return ombry::err(store_text(std::move(removed).error()));
  return {};
}

OmbryError OmbryFacade::catalog_error(const std::string& text) {
  if (t_meta_error && t_meta_error->text() == text) return *std::exchange(t_meta_error, {});
  t_meta_error.reset();
  return OmbryError::validation(text);
}

StoreResult<void> OmbryFacade::define_template(const std::string& name, const std::string& source,
                                               const std::optional<std::string>& description,
                                               const std::optional<std::string>& parent,
                                               const std::vector<std::string>& grain_types) const {
  TRY(check_verb(Verb::Admin, "*"));
  t_meta_error.reset();
  std::optional<std::string_view> parent_view;
  if (parent) parent_view = *parent;
  auto r =
      templates_.define_template(name, source, description.value_or(""), parent_view, grain_types);
  if (!r.ok()) return ombry::err(catalog_error(r.error()));
  return {};
}

StoreResult<void> OmbryFacade::drop_template(const std::string& name) const {
  TRY(check_verb(Verb::Admin, "*"));
  t_meta_error.reset();
  auto r = templates_.drop_template(name);
  if (!r.ok()) return ombry::err(catalog_error(r.error()));
  return {};
}

namespace {

facade::TemplateListEntry listed(const templates::TemplateListEntry& e) {
  facade::TemplateListEntry out;
  out.name = e.name;
  out.description = e.description;
  out.source = e.source;
  out.builtin = e.builtin;
  out.parent = e.parent;
  return out;
}

}  // namespace

std::vector<facade::TemplateListEntry> OmbryFacade::list_templates() const {
  std::vector<facade::TemplateListEntry> out;
  for (const auto& e : templates_.list_templates()) out.push_back(listed(e));
  for (std::string& w : templates_.take_warnings()) note_meta_warning(std::move(w));
  return out;
}

std::optional<facade::TemplateListEntry> OmbryFacade::get_template(const std::string& name) const {
  auto e = templates_.get_template(name);
  for (std::string& w : templates_.take_warnings()) note_meta_warning(std::move(w));
  if (!e) return std::nullopt;
  return listed(*e);
}

void OmbryFacade::record_template_run(const std::string& name) const {
  templates_.record_template_run(name);
}

StoreResult<void> OmbryFacade::define_query(const std::string& name, const std::string& body,
                                            const std::optional<std::string>& description,
                                            const std::vector<QueryParam>& params) const {
  TRY(check_verb(Verb::Admin, "*"));
  if (auto checked = validate_saved_query_body(body); !checked.ok())
    return ombry::err(OmbryError::validation(checked.error().text()));
  t_meta_error.reset();
  auto r = queries_.define_query(name, body, description.value_or(""), params);
  if (!r.ok()) return ombry::err(catalog_error(r.error()));
  return {};
}

StoreResult<void> OmbryFacade::drop_query(const std::string& name) const {
  TRY(check_verb(Verb::Admin, "*"));
  t_meta_error.reset();
  auto r = queries_.drop_query(name);
  if (!r.ok()) return ombry::err(catalog_error(r.error()));
  return {};
}

std::vector<facade::QueryListEntry> OmbryFacade::list_queries() const {
  std::vector<facade::QueryListEntry> out;
  for (const auto& e : queries_.list_queries()) {
    facade::QueryListEntry q;
    q.name = e.name;
    q.description = e.description;
    q.param_count = e.param_count;
    q.body_size = e.body_size;
    q.last_run_at = e.last_run_at;
    q.updated_at = e.updated_at;
    q.builtin = e.builtin;
    out.push_back(std::move(q));
  }
  for (std::string& w : queries_.take_warnings()) note_meta_warning(std::move(w));
  return out;
}

std::optional<facade::QueryEntry> OmbryFacade::get_query(const std::string& name) const {
  auto e = queries_.get_query(name);
  for (std::string& w : queries_.take_warnings()) note_meta_warning(std::move(w));
  if (!e) return std::nullopt;
  facade::QueryEntry q;
  q.body = e->body;
  q.params = e->params;
  q.description = e->description;
  q.builtin = e->builtin;
  q.updated_at = e->updated_at;
  return q;
}

void OmbryFacade::update_query_last_run(const std::string& name) const {
  queries_.update_query_last_run(name);
}

}  // namespace ombry_cal::ombry_facade
