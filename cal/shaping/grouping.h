// Reading field values of grain results for shaping, group keys, runs of
// equal keys, the ORDER BY and GROUP BY orders, grouped COUNT and the
// aggregate arithmetic. Every order is stable with a stated tie rule, and
// nothing here fails: a field a grain lacks is a missing value. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cal/ast.h"
#include "cal/grain_result.h"
#include "cal/shaping/grain_list.h"

namespace ombry_cal::shaping {

// Separator of group key parts: blank, U+00B7, blank.
inline constexpr std::string_view kGroupKeySeparator = " \xC2\xB7 ";

// A field value: lent from the field object, or owned when computed from a
// dotted path. Empty when missing.
class FieldValue {
 public:
  FieldValue() = default;
  explicit FieldValue(const nlohmann::json* lent) : lent_(lent) {}
  explicit FieldValue(nlohmann::json owned) : owned_(std::move(owned)), has_owned_(true) {}
  bool missing() const { return !lent_ && !has_owned_; }
  const nlohmann::json& get() const { return lent_ ? *lent_ : owned_; }

 private:
  const nlohmann::json* lent_ = nullptr;
  nlohmann::json owned_;
  bool has_owned_ = false;
};

FieldValue pipeline_value(const CalGrainResult& g, std::string_view name);
std::vector<std::string> group_key_parts(const CalGrainResult& g,
                                         const std::vector<std::string>& fields);
std::string group_key_of(const CalGrainResult& g, const std::vector<std::string>& fields);
std::vector<GrainGroup> collect_groups(const std::vector<CalGrainResult>& grains,
                                       const std::vector<std::string>& fields);

// The ORDER BY order: missing, strings, numbers, arrays, false, null, true,
// objects; DESC is the exact reverse with ties kept in input order.
std::vector<CalGrainResult> sort_grains_by(std::vector<CalGrainResult> grains,
                                           std::string_view field, bool descending);
// Runs of one key each, ordered by their first grain's "created_at_sec",
// the empty key last.
std::vector<CalGrainResult> group_grains_by_field(std::vector<CalGrainResult> grains,
                                                  const std::vector<std::string>& fields);

struct GroupCount {
  std::string key;
  std::vector<std::string> parts;
  std::uint64_t count = 0;
};
// Larger counts first, equal counts by key.
std::vector<GroupCount> count_by_fields(const std::vector<CalGrainResult>& grains,
                                        const std::vector<std::string>& fields);

struct AggTally {
  std::uint64_t skipped = 0;  // present but not a number
  std::uint64_t missing = 0;  // missing or null
  // Appends CAL-W020 when anything was left out.
  void warn(AggregateFn function, std::string_view field, std::uint64_t total,
            std::vector<std::string>& warnings) const;
};

class Aggregator {
 public:
  void add(const FieldValue& v);
  // A JSON number, or null.
  nlohmann::json finish(AggregateFn function) const;
  std::uint64_t count() const { return count_; }
  const AggTally& tally() const { return tally_; }

 private:
  struct Extreme {
    bool is_float = false;
    __int128 integer = 0;
    double real = 0.0;
  };
  std::optional<Extreme> smallest_;
  std::optional<Extreme> largest_;
  __int128 integer_sum_ = 0;
  double float_sum_ = 0.0;
  std::uint64_t count_ = 0;
  AggTally tally_;
  bool float_seen_ = false;
};

struct GroupAggregate {
  std::string key;
  std::vector<std::string> parts;
  std::uint64_t count = 0;
  nlohmann::json value;
};
// Entries ordered by value (MIN smallest first, others largest first, null
// last, ties by key), with one CAL-W020 over all groups together.
std::vector<GroupAggregate> aggregate_by_fields(const std::vector<CalGrainResult>& grains,
                                                const std::vector<std::string>& fields,
                                                AggregateFn function, std::string_view field,
                                                std::vector<std::string>& warnings);

// The rows of grouped answers: grain_type "group", hash "", score 0.
CalGrainResult group_row(const std::string& key, const std::vector<std::string>& parts,
                         std::uint64_t count, const nlohmann::json* value, bool multi_field);

}  // namespace ombry_cal::shaping
