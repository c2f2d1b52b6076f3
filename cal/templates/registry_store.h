// The registries of one memory behind the meta-table seam: each catalog
// builds its registry on first use from the rows under its prefix, writes or
// deletes a row on every definition, drop and recorded run, and undoes the
// in-memory change when storage refuses the write, so registry and rows
// stay alike. Each catalog holds its own lock; any thread. `MemoryMetaRows`
// stands in for the memory's meta table until the store provides one.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cal/templates/registry.h"
#include "cal/templates/registry_queries.h"
#include "common/result.h"

namespace ombry_cal::templates {

using MetaRowList = std::vector<std::pair<std::string, std::string>>;

// Key-value rows of a memory's meta table. Failures are the store's texts.
class MetaRows {
 public:
  virtual ~MetaRows() = default;
  virtual ombry::Result<MetaRowList, std::string> scan_prefix(std::string_view prefix) = 0;
  virtual ombry::Result<void, std::string> put(std::string_view key, std::string_view value) = 0;
  virtual ombry::Result<void, std::string> remove(std::string_view key) = 0;
};

class MemoryMetaRows final : public MetaRows {
 public:
  ombry::Result<MetaRowList, std::string> scan_prefix(std::string_view prefix) override;
  ombry::Result<void, std::string> put(std::string_view key, std::string_view value) override;
  ombry::Result<void, std::string> remove(std::string_view key) override;

  const std::map<std::string, std::string, std::less<>>& rows() const { return rows_; }
  std::map<std::string, std::string, std::less<>>& rows() { return rows_; }
  // While set, every write and scan fails with this text.
  std::optional<std::string> fail_with;

 private:
  std::map<std::string, std::string, std::less<>> rows_;
};

class TemplateCatalog {
 public:
  explicit TemplateCatalog(MetaRows& rows, SecondsClock clock = system_seconds);

  ombry::Result<void, std::string> define_template(std::string_view name, std::string_view body,
                                                   std::string_view description,
                                                   std::optional<std::string_view> parent,
                                                   const std::vector<std::string>& grain_types);
  ombry::Result<void, std::string> drop_template(std::string_view name);
  std::vector<TemplateListEntry> list_templates();
  std::optional<TemplateListEntry> get_template(std::string_view name);
  void record_template_run(std::string_view name);
  // Rows skipped while loading, and failed scans; taken once.
  std::vector<std::string> take_warnings();

 private:
  TemplateRegistry& loaded();

  MetaRows& rows_;
  SecondsClock clock_;
  std::mutex mu_;
  std::optional<TemplateRegistry> registry_;
  std::vector<std::string> warnings_;
};

class QueryCatalog {
 public:
  explicit QueryCatalog(MetaRows& rows, SecondsClock clock = system_seconds);

  ombry::Result<void, std::string> define_query(std::string_view name, std::string_view body,
                                                std::string_view description,
                                                std::vector<QueryParam> params);
  ombry::Result<void, std::string> drop_query(std::string_view name);
  std::vector<QueryListEntry> list_queries();
  std::optional<QueryEntry> get_query(std::string_view name);
  // Stamps a user query with the current second and rewrites its row;
  // built-ins and entries already stamped with that second are left alone.
  void update_query_last_run(std::string_view name);
  std::vector<std::string> take_warnings();

 private:
  QueryRegistry& loaded();
  ombry::Result<void, std::string> persist(std::string_view name, const QueryEntry& e);

  MetaRows& rows_;
  SecondsClock clock_;
  std::mutex mu_;
  std::optional<QueryRegistry> registry_;
  std::vector<std::string> warnings_;
};

}  // namespace ombry_cal::templates
