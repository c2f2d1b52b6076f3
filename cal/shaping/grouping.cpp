#include "cal/shaping/grouping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "cal/errors.h"
#include "cal/executor/field.h"

namespace ombry_cal::shaping {

namespace {

using json = nlohmann::json;

std::string grouping_compact(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Negative: a before b; zero: equal; positive: b before a.
int compare_values(const FieldValue& a, const FieldValue& b) {
  if (a.missing() || b.missing()) return a.missing() == b.missing() ? 0 : (a.missing() ? -1 : 1);
  const json& x = a.get();
  const json& y = b.get();
  if (x.is_number() && y.is_number()) {
    double p = x.get<double>();
    double q = y.get<double>();
    return p < q ? -1 : (q < p ? 1 : 0);
  }
  if (x.is_boolean() && y.is_boolean()) return int(x.get<bool>()) - int(y.get<bool>());
  if (x.is_string() && y.is_string()) {
    int c = x.get_ref<const std::string&>().compare(y.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  int c = grouping_compact(x).compare(grouping_compact(y));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Creation time for the GROUP BY orders; none sorts first.
std::optional<double> created_at_sec(const CalGrainResult& g) {
  if (!g.fields.is_object()) return std::nullopt;
  auto it = g.fields.find("created_at_sec");
  if (it == g.fields.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool time_less(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return !a && b.has_value();
  return *a < *b;
}

__int128 saturating_add(__int128 a, __int128 b) {
  constexpr __int128 kMax = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
  constexpr __int128 kMin = -kMax - 1;
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

json integer_json(__int128 v) {
  constexpr __int128 kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 kU64Max = std::numeric_limits<std::uint64_t>::max();
  if (v >= 0 && v <= kU64Max) return json(static_cast<std::uint64_t>(v));
  if (v < 0 && v >= kI64Min) return json(static_cast<std::int64_t>(v));
  return json(static_cast<double>(v));
}

json float_json(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Ordering of two aggregate values for the grouped order; negative puts a
// first. Nulls last; MIN ascending, the others descending.
int compare_aggregates(const json& a, const json& b, AggregateFn fn) {
  if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : (a.is_null() ? 1 : -1);
  if (!a.is_number() || !b.is_number()) return 0;
  int c = 0;
  if (a.is_number_integer() && b.is_number_integer()) {
    auto wide = [](const json& v) -> __int128 {
      return v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                    : static_cast<__int128>(v.get<std::int64_t>());
    };
    __int128 p = wide(a);
    __int128 q = wide(b);
    c = p < q ? -1 : (q < p ? 1 : 0);
  } else {
    double p = a.get<double>();
    double q = b.get<double>();
    c = p < q ? -1 : (q < p ? 1 : 0);
  }
  return fn.kind == AggregateFn::min ? c : -c;
}

}  // namespace

FieldValue pipeline_value(const CalGrainResult& g, std::string_view name) {
  if (name.find('.') != std::string_view::npos) {
    auto v = executor::resolve_grain_field(g, name);
    return v ? FieldValue(std::move(*v)) : FieldValue();
  }
  if (!g.fields.is_object()) return FieldValue();
  auto it = g.fields.find(std::string(name));
  return it == g.fields.end() ? FieldValue() : FieldValue(&*it);
}

std::vector<std::string> group_key_parts(const CalGrainResult& g,
                                         const std::vector<std::string>& fields) {
  std::vector<std::string> parts;
  parts.reserve(fields.size());
  for (const auto& f : fields) {
    FieldValue v = pipeline_value(g, f);
    if (v.missing()) {
      parts.emplace_back();
    } else if (v.get().is_string()) {
      parts.push_back(v.get().get<std::string>());
    } else {
      parts.push_back(grouping_compact(v.get()));
    }
  }
  return parts;
}

std::string group_key_of(const CalGrainResult& g, const std::vector<std::string>& fields) {
  std::string key;
  auto parts = group_key_parts(g, fields);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) key += kGroupKeySeparator;
    key += parts[i];
  }
  return key;
}

std::vector<GrainGroup> collect_groups(const std::vector<CalGrainResult>& grains,
                                       const std::vector<std::string>& fields) {
  std::vector<GrainGroup> groups;
  for (const auto& g : grains) {
    std::string key = group_key_of(g, fields);
    if (!groups.empty() && groups.back().key == key) {
      groups.back().members.push_back(&g);
    } else {
      groups.push_back({std::move(key), {&g}});
    }
  }
  return groups;
}

std::vector<CalGrainResult> sort_grains_by(std::vector<CalGrainResult> grains,
                                           std::string_view field, bool descending) {
  std::vector<std::pair<FieldValue, std::size_t>> keyed;
  keyed.reserve(grains.size());
  for (std::size_t i = 0; i < grains.size(); ++i) {
    FieldValue v = pipeline_value(grains[i], field);
    // A copy, so moving the grains below leaves no dangling reference.
    keyed.emplace_back(v.missing() ? FieldValue() : FieldValue(json(v.get())), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    int c = compare_values(a.first, b.first);
    return descending ? c > 0 : c < 0;
  });
  std::vector<CalGrainResult> out;
  out.reserve(grains.size());
  for (auto& k : keyed) out.push_back(std::move(grains[k.second]));
  return out;
}

std::vector<CalGrainResult> group_grains_by_field(std::vector<CalGrainResult> grains,
                                                  const std::vector<std::string>& fields) {
  std::map<std::string, std::vector<CalGrainResult>> by_key;
  for (auto& g : grains) {
    std::string key = group_key_of(g, fields);
    by_key[std::move(key)].push_back(std::move(g));
  }
  std::vector<std::pair<std::string, std::vector<CalGrainResult>>> groups;
  groups.reserve(by_key.size());
  for (auto& [key, members] : by_key) {
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      return time_less(created_at_sec(a), created_at_sec(b));
    });
    groups.emplace_back(key, std::move(members));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    return time_less(created_at_sec(a.second.front()), created_at_sec(b.second.front()));
  });
  auto empty = std::stable_partition(groups.begin(), groups.end(),
                                     [](const auto& grp) { return !grp.first.empty(); });
  (void)empty;
  std::vector<CalGrainResult> out;
  out.reserve(grains.size());
  for (auto& grp : groups)
    for (auto& g : grp.second) out.push_back(std::move(g));
  return out;
}

std::vector<GroupCount> count_by_fields(const std::vector<CalGrainResult>& grains,
                                        const std::vector<std::string>& fields) {
  std::vector<GroupCount> out;
  for (const auto& grp : collect_groups(grains, fields)) {
    out.push_back({grp.key, group_key_parts(*grp.members.front(), fields), grp.members.size()});
  }
  std::stable_sort(out.begin(), out.end(), [](const GroupCount& a, const GroupCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.key < b.key;
  });
  return out;
}

void AggTally::warn(AggregateFn function, std::string_view field, std::uint64_t total,
                    std::vector<std::string>& warnings) const {
  if (skipped + missing == 0) return;
  warnings.push_back(
      partial_aggregate_warning(function.upper(), field, total, skipped, missing).text());
}

void Aggregator::add(const FieldValue& fv) {
  if (fv.missing() || fv.get().is_null()) {
    ++tally_.missing;
    return;
  }
  const json& v = fv.get();
  if (!v.is_number()) {
    ++tally_.skipped;
    return;
  }
  ++count_;
  Extreme e;
  if (v.is_number_float()) {
    e.is_float = true;
    e.real = v.get<double>();
    float_sum_ += e.real;
    float_seen_ = true;
  } else {
    e.integer = v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                       : static_cast<__int128>(v.get<std::int64_t>());
    integer_sum_ = saturating_add(integer_sum_, e.integer);
  }
  auto as_double = [](const Extreme& x) {
    return x.is_float ? x.real : static_cast<double>(x.integer);
  };
  auto less = [&](const Extreme& a, const Extreme& b) {
    if (!a.is_float && !b.is_float) return a.integer < b.integer;
    return as_double(a) < as_double(b);
  };
  if (!smallest_ || less(e, *smallest_)) smallest_ = e;
  if (!largest_ || less(*largest_, e)) largest_ = e;
}

json Aggregator::finish(AggregateFn function) const {
  auto extreme = [](const std::optional<Extreme>& x) -> json {
    if (!x) return nullptr;
    return x->is_float ? float_json(x->real) : integer_json(x->integer);
  };
  switch (function.kind) {
    case AggregateFn::sum:
      if (float_seen_) return float_json(static_cast<double>(integer_sum_) + float_sum_);
      return integer_json(integer_sum_);
    case AggregateFn::min:
      return extreme(smallest_);
    case AggregateFn::max:
      return extreme(largest_);
    case AggregateFn::avg:
      if (count_ == 0) return nullptr;
      return float_json((static_cast<double>(integer_sum_) + float_sum_) /
                        static_cast<double>(count_));
  }
  return nullptr;
}

std::vector<GroupAggregate> aggregate_by_fields(const std::vector<CalGrainResult>& grains,
                                                const std::vector<std::string>& fields,
                                                AggregateFn function, std::string_view field,
                                                std::vector<std::string>& warnings) {
  std::vector<GroupAggregate> out;
  AggTally all;
  for (const auto& grp : collect_groups(grains, fields)) {
    Aggregator agg;
    for (const CalGrainResult* g : grp.members) agg.add(pipeline_value(*g, field));
    all.skipped += agg.tally().skipped;
    all.missing += agg.tally().missing;
    out.push_back({grp.key, group_key_parts(*grp.members.front(), fields), grp.members.size(),
                   agg.finish(function)});
  }
  all.warn(function, field, grains.size(), warnings);
  std::stable_sort(out.begin(), out.end(), [&](const GroupAggregate& a, const GroupAggregate& b) {
    int c = compare_aggregates(a.value, b.value, function);
    if (c != 0) return c < 0;
    return a.key < b.key;
  });
  return out;
}

CalGrainResult group_row(const std::string& key, const std::vector<std::string>& parts,
                         std::uint64_t count, const json* value, bool multi_field) {
  CalGrainResult row;
  row.grain_type = "group";
  row.is_deterministic = true;
  row.fields = json::object();
  row.fields["key"] = key;
  row.fields["count"] = count;
  if (value) row.fields["value"] = *value;
  if (multi_field) row.fields["keys"] = parts;
  return row;
}

}  // namespace ombry_cal::shaping
