#include "engine/core/vdbe/sorter.h"

#include <algorithm>
#include <numeric>

namespace qorda_core::vdbe {

VResult<void> Sorter::sort() {
  const std::size_t n = key_info_.size();
  std::vector<std::vector<types::ValueRef>> keys;
  keys.reserve(records_.size());
  for (const auto& r : records_) {
    auto v = TRY(r.get_values_range(0, n));
    if (v.size() < n) return ombry::err(VarloError::corrupt("sorter record has too few columns"));
    keys.push_back(std::move(v));
  }
  std::vector<std::size_t> order(records_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return types::compare_immutable(keys[a], keys[b], key_info_) < 0;
  });
  std::vector<types::ImmutableRecord> sorted;
  sorted.reserve(records_.size());
  for (std::size_t i : order) sorted.push_back(std::move(records_[i]));
  records_ = std::move(sorted);
  pos_ = 0;
  return {};
}

}  // namespace qorda_core::vdbe
