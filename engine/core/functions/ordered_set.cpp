#include "engine/core/functions/ordered_set.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/core/types/compare.h"

namespace qorda_core::functions {

namespace {

using types::Value;

// Texts by the collation, everything else by the value order. The order is
// total, so a stable sort over it is sound.
bool less(const Value& a, const Value& b, types::CollationSeq collation) {
  return types::compare_immutable_single(a.as_ref(), b.as_ref(), collation) < 0;
}

std::vector<Value> sorted(const std::vector<Value>& values, types::CollationSeq collation) {
  std::vector<Value> v = values;
  std::stable_sort(v.begin(), v.end(),
                   [&](const Value& a, const Value& b) { return less(a, b, collation); });
  return v;
}

std::size_t saturating_index(double d) {
  if (!(d > 0)) return 0;
  if (d >= 1.8e19) return SIZE_MAX;
  return static_cast<std::size_t>(d);
}

}  // namespace

std::string_view ordered_set_name(OrderedSet kind) {
  switch (kind) {
    case OrderedSet::Mode:
      return "mode";
    case OrderedSet::PercentileCont:
      return "percentile_cont";
    case OrderedSet::PercentileDisc:
      return "percentile_disc";
  }
  return "mode";
}

VResult<std::optional<double>> checked_fraction(OrderedSet kind, const types::ValueRef& v) {
  if (v.is_null()) return std::optional<double>();
  // Beyond 0..1 the position would pass the last value; it is refused
  // rather than clamped.
  if (v.is_numeric()) {
    const double f = v.as_numeric().to_f64();
    if (f >= 0.0 && f <= 1.0) return std::optional<double>(f);
  }
  return ombry::err(VarloError::constraint("the fraction argument to " +
                                           std::string(ordered_set_name(kind)) +
                                           "() must be a number between 0.0 and 1.0"));
}

Value ordered_set_mode(const std::vector<Value>& values, types::CollationSeq collation) {
  if (values.empty()) return Value::null();
  const std::vector<Value> v = sorted(values, collation);
  std::size_t best = 0, best_len = 0;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i + 1;
    while (j < v.size() && !less(v[i], v[j], collation)) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  return v[best];
}

Value ordered_set_percentile_cont(const std::vector<Value>& values, double fraction) {
  std::vector<double> nums;
  for (const auto& x : values) {
    if (x.is_numeric()) nums.push_back(x.as_numeric().to_f64());
  }
  if (nums.empty()) return Value::null();
  std::sort(nums.begin(), nums.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
  const double c = fraction * static_cast<double>(nums.size() - 1);
  const std::size_t lo = std::min(saturating_index(std::floor(c)), nums.size() - 1);
  const std::size_t hi = std::min(saturating_index(std::ceil(c)), nums.size() - 1);
  double r = nums[lo];
  if (lo != hi) {
    const double f = c - static_cast<double>(lo);
    r = f * nums[hi] + (1 - f) * nums[lo];
  }
  if (std::isnan(r)) return Value::null();
  return Value::from_f64(r);
}

Value ordered_set_percentile_disc(const std::vector<Value>& values, types::CollationSeq collation,
                                  double fraction) {
  if (values.empty()) return Value::null();
  const std::vector<Value> v = sorted(values, collation);
  std::size_t k = 0;
  if (fraction > 0) {
    const std::size_t c = saturating_index(std::ceil(fraction * static_cast<double>(v.size())));
    k = c == 0 ? 0 : c - 1;
  }
  return v[std::min(k, v.size() - 1)];
}

}  // namespace qorda_core::functions
