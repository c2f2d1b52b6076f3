// The template registry of one memory: the three built-in presets and up to
// 50 user templates, each checked (name, parent, count, syntax) before it is
// stored; a refused definition changes nothing. The registry keeps no lock
// and writes nothing itself: its owner serialises access and persists each
// change as a "tpl:<name>" row in the stored form below, and rebuilds the
// registry from those rows with `load_template_registry`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cal/templates/template.h"

namespace ombry_cal::templates {

inline constexpr std::size_t kMaxUserTemplates = 50;
inline constexpr std::size_t kMaxTemplateNameBytes = 64;
inline constexpr std::string_view kTemplateRowPrefix = "tpl:";

// Whole seconds since the Unix epoch; 0 before it.
using SecondsClock = std::function<std::uint64_t()>;
std::uint64_t system_seconds();

struct TemplateEntry {
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;
  Template tpl;
  std::string description;
  std::vector<std::string> grain_types;
  std::optional<std::string> parent;
  bool builtin = false;
};

struct TemplateListEntry {
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;
  std::string name;
  std::string description;
  std::vector<std::string> grain_types;
  std::string source;
  std::optional<std::string> parent;
  bool builtin = false;
};

// The stored form of a user template: compact JSON, keys in this order.
struct PersistedTemplate {
  std::string source;
  std::string description;
  std::optional<std::string> parent;
  std::vector<std::string> grain_types;
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;

  std::string to_json() const;
  // Keys in any order, unknown keys ignored; a repeated key, a missing
  // required key or a wrongly typed value is refused with the reason.
  static ombry::Result<PersistedTemplate, std::string> from_json(std::string_view text);
};

class TemplateRegistry {
 public:
  // The three presets: structured, readable, compact.
  explicit TemplateRegistry(SecondsClock clock = system_seconds);

  TplResult<void> register_template(std::string_view name, std::string_view body,
                                    std::string_view description,
                                    std::optional<std::string_view> parent);
  TplResult<void> delete_template(std::string_view name);
  // Newest first by updated_at (absent counts as 0).
  std::vector<TemplateListEntry> list() const;
  void set_grain_types(std::string_view name, const std::vector<std::string>& types);
  void record_run(std::string_view name);
  void restore_timestamps(std::string_view name, std::optional<std::uint64_t> last_run_at,
                          std::optional<std::uint64_t> updated_at);

  const TemplateEntry* find(std::string_view name) const;
  std::optional<TemplateListEntry> get(std::string_view name) const;
  // The stored form of a user template; nothing for a preset or an unknown name.
  std::optional<PersistedTemplate> persisted(std::string_view name) const;
  std::size_t user_count() const;
  // Puts an entry back as it was (or removes the name when none), unchecked:
  // for an owner undoing a change its storage refused.
  void reinstate(std::string_view name, std::optional<TemplateEntry> entry);

 private:
  SecondsClock clock_;
  std::unordered_map<std::string, TemplateEntry> entries_;
};

bool is_valid_template_name(std::string_view name);

// Rebuilds a registry from "tpl:" rows (key, JSON text) in the order given.
// Rows without a parent are registered first, so a child never depends on
// where its parent's row happens to stand. Skipped rows add a warning.
TemplateRegistry load_template_registry(
    const std::vector<std::pair<std::string, std::string>>& rows,
    std::vector<std::string>& warnings, SecondsClock clock = system_seconds);

}  // namespace ombry_cal::templates
