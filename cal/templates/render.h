// Rendering parsed templates over grain results: the value every variable,
// test and filter works on, the per-render context, variable resolution
// (which never fails: anything that does not apply is Missing), the filters,
// and the plain and sectioned renderers under an output limit. The limit is
// tested after every append, so no single piece can grow far past it before
// the render stops with CAL-E050. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cal/grain_result.h"
#include "cal/render/disclosure.h"
#include "cal/templates/template.h"

namespace ombry_cal::templates {

using render::DisclosureLevel;

inline constexpr std::size_t kMaxEachIterations = 200;
// What result shaping passes as the limit of every template render.
inline constexpr std::size_t kRenderLimitBytes = 1048576;
// Filters that search or parse read at most this much of their input.
inline constexpr std::size_t kFilterInputBytes = 65536;
// The get filter refuses JSON nested deeper than this (Missing).
inline constexpr std::size_t kMaxGetJsonDepth = 128;

class ResolvedValue {
 public:
  enum class Kind : std::uint8_t { Str, Float, Int, Bool, List, Missing };

  ResolvedValue() = default;  // Missing
  static ResolvedValue str(std::string s);
  static ResolvedValue floating(double v);
  static ResolvedValue integer(std::int64_t v);
  static ResolvedValue boolean(bool v);
  static ResolvedValue list(std::vector<std::string> items);

  Kind kind() const { return kind_; }
  bool is_missing() const { return kind_ == Kind::Missing; }
  const std::string& text() const { return text_; }  // Str
  double float_value() const { return float_; }
  std::int64_t int_value() const { return int_; }
  bool bool_value() const { return bool_; }
  const std::vector<std::string>& items() const { return items_; }

  std::string to_display() const;
  bool truthy() const;

  friend bool operator==(const ResolvedValue&, const ResolvedValue&) = default;

 private:
  Kind kind_ = Kind::Missing;
  std::string text_;
  double float_ = 0.0;
  std::int64_t int_ = 0;
  bool bool_ = false;
  std::vector<std::string> items_;
};

struct TemplateContext {
  std::map<std::string, std::string> variables;  // user variables, names without "$"
  std::uint64_t now = 0;                         // seconds since the Unix epoch
  std::uint64_t count = 0;                       // grains of the result
  DisclosureLevel disclosure = DisclosureLevel::Full;
};

struct SourceSection {
  std::string label;
  std::vector<CalGrainResult> grains;
  std::vector<CalGrainResult> omitted;
  std::uint64_t priority = 0;
  std::uint64_t tokens_used = 0;
  bool truncated = false;
};

struct AssemblyContext {
  std::string name;
  std::string intent;
  std::string unit;
  std::uint64_t source_count = 0;
  std::uint64_t grain_count = 0;
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};

struct SectionScope {
  const SourceSection* section = nullptr;
  std::size_t index = 0;
  const AssemblyContext* assembly = nullptr;
};

// Variable resolution.
ResolvedValue resolve_variable(std::string_view name, const CalGrainResult* grain,
                               std::size_t index, const TemplateContext& ctx,
                               const SectionScope& scope);
ResolvedValue resolve_grain_var(std::string_view name, const CalGrainResult& grain,
                                std::uint64_t now, DisclosureLevel level);
ResolvedValue resolve_group_var(std::string_view name, const CalGrainResult& grain);
ResolvedValue resolve_from_fields(const nlohmann::json& fields, std::string_view name);
std::optional<std::string> project_content(const nlohmann::json& fields, std::string_view key);
// "5m ago", "3h ago", "yesterday", "2d ago", "1w ago", "2mo ago", "3y ago";
// a timestamp above 10^11 is taken as milliseconds.
std::string humanize_time(std::int64_t t, std::uint64_t now);
// After the last ':', with '_' as spaces.
std::string humanize_relation(std::string_view text);

// Filters.
TplResult<ResolvedValue> apply_filter(const ResolvedValue& value, const Filter& filter,
                                      const TemplateContext& ctx);
std::string extract_input(const ResolvedValue& value);
// %Y %m %d %H %M %S over UTC; "<invalid date>" before the epoch.
std::string format_epoch(std::int64_t secs, std::string_view format);

// Appends to `out`; fails with CAL-E050 as soon as `out` is longer than
// `limit`, or with CAL-E043 for an unknown filter. `out` keeps what was
// written before a failure; callers drop it.
TplResult<void> render_nodes(const NodeList& nodes, const std::vector<CalGrainResult>& all,
                             const CalGrainResult* grain, std::size_t index,
                             const TemplateContext& ctx, const SectionScope& scope,
                             std::string& out, std::size_t limit);

// The sectioned renderer over grains grouped by source, and any template over
// one grain list.
TplResult<std::string> render_sectioned(const TemplateSections& sections,
                                        const std::vector<SourceSection>& sources,
                                        const TemplateContext& ctx, const AssemblyContext* assembly,
                                        std::size_t limit);
TplResult<std::string> render_with_limit(const Template& tpl,
                                         const std::vector<CalGrainResult>& grains,
                                         const TemplateContext& ctx, std::size_t limit);

}  // namespace ombry_cal::templates
