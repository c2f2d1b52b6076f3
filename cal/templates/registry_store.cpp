#include "cal/templates/registry_store.h"

namespace ombry_cal::templates {

namespace {

ombry::Err<std::string> store_refuse(std::string text) { return ombry::err(std::move(text)); }

std::string row_key(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + std::string(name);
}

}  // namespace

ombry::Result<MetaRowList, std::string> MemoryMetaRows::scan_prefix(std::string_view prefix) {
  if (fail_with) return store_refuse(*fail_with);
  MetaRowList out;
  for (auto it = rows_.lower_bound(prefix); it != rows_.end() && it->first.starts_with(prefix);
       ++it)
    out.emplace_back(it->first, it->second);
  return out;
}

ombry::Result<void, std::string> MemoryMetaRows::put(std::string_view key, std::string_view value) {
  if (fail_with) return store_refuse(*fail_with);
  rows_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

ombry::Result<void, std::string> MemoryMetaRows::remove(std::string_view key) {
  if (fail_with) return store_refuse(*fail_with);
  if (auto it = rows_.find(key); it != rows_.end()) rows_.erase(it);
  return {};
}

TemplateCatalog::TemplateCatalog(MetaRows& rows, SecondsClock clock)
    : rows_(rows), clock_(std::move(clock)) {}

TemplateRegistry& TemplateCatalog::loaded() {
  if (!registry_) {
    auto scanned = rows_.scan_prefix(kTemplateRowPrefix);
    if (scanned) {
      registry_.emplace(load_template_registry(scanned.value(), warnings_, clock_));
    } else {
      warnings_.push_back("templates: the meta rows could not be read: " + scanned.error());
      registry_.emplace(clock_);
    }
  }
  return *registry_;
}

ombry::Result<void, std::string> TemplateCatalog::define_template(
    std::string_view name, std::string_view body, std::string_view description,
    std::optional<std::string_view> parent, const std::vector<std::string>& grain_types) {
  std::lock_guard<std::mutex> lock(mu_);
  TemplateRegistry& reg = loaded();
  std::optional<TemplateEntry> before;
  if (const TemplateEntry* e = reg.find(name)) before = *e;
  if (auto r = reg.register_template(name, body, description, parent); !r)
    return store_refuse(r.error().text());
  reg.set_grain_types(name, grain_types);
  PersistedTemplate stored = *reg.persisted(name);
  stored.last_run_at.reset();
  if (auto w = rows_.put(row_key(kTemplateRowPrefix, name), stored.to_json()); !w) {
    reg.reinstate(name, std::move(before));
    return store_refuse(w.error());
  }
  return {};
}

ombry::Result<void, std::string> TemplateCatalog::drop_template(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  TemplateRegistry& reg = loaded();
  std::optional<TemplateEntry> before;
  if (const TemplateEntry* e = reg.find(name)) before = *e;
  if (auto r = reg.delete_template(name); !r) return store_refuse(r.error().text());
  if (auto w = rows_.remove(row_key(kTemplateRowPrefix, name)); !w) {
    reg.reinstate(name, std::move(before));
    return store_refuse(w.error());
  }
  return {};
}

std::vector<TemplateListEntry> TemplateCatalog::list_templates() {
  std::lock_guard<std::mutex> lock(mu_);
  return loaded().list();
}

std::optional<TemplateListEntry> TemplateCatalog::get_template(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  return loaded().get(name);
}

void TemplateCatalog::record_template_run(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  TemplateRegistry& reg = loaded();
  const TemplateEntry* e = reg.find(name);
  if (!e) return;
  auto before = e->last_run_at;
  reg.record_run(name);
  if (e->builtin || e->last_run_at == before) return;
  // A failed rewrite keeps the stamp in memory; the next run writes again.
  (void)rows_.put(row_key(kTemplateRowPrefix, name), reg.persisted(name)->to_json());
}

std::vector<std::string> TemplateCatalog::take_warnings() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(warnings_, {});
}

QueryCatalog::QueryCatalog(MetaRows& rows, SecondsClock clock)
    : rows_(rows), clock_(std::move(clock)) {}

QueryRegistry& QueryCatalog::loaded() {
  if (!registry_) {
    auto scanned = rows_.scan_prefix(kQueryRowPrefix);
    if (scanned) {
      registry_.emplace(load_query_registry(scanned.value(), warnings_, clock_));
    } else {
      warnings_.push_back("saved queries: the meta rows could not be read: " + scanned.error());
      registry_.emplace(clock_);
    }
  }
  return *registry_;
}

ombry::Result<void, std::string> QueryCatalog::persist(std::string_view name, const QueryEntry& e) {
  PersistedQuery p{e.body, e.description, e.params, e.last_run_at, e.updated_at};
  return rows_.put(row_key(kQueryRowPrefix, name), p.to_json());
}

ombry::Result<void, std::string> QueryCatalog::define_query(std::string_view name,
                                                            std::string_view body,
                                                            std::string_view description,
                                                            std::vector<QueryParam> params) {
  std::lock_guard<std::mutex> lock(mu_);
  QueryRegistry& reg = loaded();
  std::optional<QueryEntry> before;
  if (const QueryEntry* e = reg.get(name)) before = *e;
  TRY(reg.register_full(name, body, description, std::move(params), std::nullopt, std::nullopt));
  if (auto w = persist(name, *reg.get(name)); !w) {
    reg.reinstate(name, std::move(before));
    return w;
  }
  return {};
}

ombry::Result<void, std::string> QueryCatalog::drop_query(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  QueryRegistry& reg = loaded();
  std::optional<QueryEntry> before;
  if (const QueryEntry* e = reg.get(name)) before = *e;
  TRY(reg.delete_query(name));
  if (auto w = rows_.remove(row_key(kQueryRowPrefix, name)); !w) {
    reg.reinstate(name, std::move(before));
    return w;
  }
  return {};
}

std::vector<QueryListEntry> QueryCatalog::list_queries() {
  std::lock_guard<std::mutex> lock(mu_);
  return loaded().list();
}

std::optional<QueryEntry> QueryCatalog::get_query(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (const QueryEntry* e = loaded().get(name)) return *e;
  return std::nullopt;
}

void QueryCatalog::update_query_last_run(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  QueryRegistry& reg = loaded();
  const QueryEntry* e = reg.get(name);
  std::uint64_t now = clock_();
  if (!e || e->builtin || e->last_run_at == now) return;
  // Stamped in place: a run is no new registration, so the entry count
  // must not refuse it when the registry is full.
  QueryEntry before = *e;
  QueryEntry stamped = before;
  stamped.last_run_at = now;
  reg.reinstate(name, stamped);
  if (!persist(name, stamped)) reg.reinstate(name, std::move(before));
}

std::vector<std::string> QueryCatalog::take_warnings() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(warnings_, {});
}

}  // namespace ombry_cal::templates
