#include "cal/assemble/budget.h"

#include <cmath>

namespace ombry_cal::assemble {

std::vector<double> default_weights(std::size_t n) {
  switch (n) {
    case 0:
      return {};
    case 1:
      return {1.0};
    case 2:
      return {0.65, 0.35};
    case 3:
      return {0.5, 0.3, 0.2};
    case 4:
      return {0.4, 0.28, 0.2, 0.12};
    default:
      break;
  }
  std::vector<double> w(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double p = 1.0;
    for (std::size_t k = 0; k < i; ++k) p *= 0.6;  // integer exponentiation, in order
    w[i] = p;
    sum += p;
  }
  for (auto& x : w) x /= sum;
  return w;
}

std::unordered_map<std::string, std::uint32_t> allocate_budget(
    const std::vector<std::string_view>& labels, std::uint32_t budget,
    const std::optional<std::vector<PrioritySpec>>& priority) {
  std::unordered_map<std::string, std::uint32_t> out;
  if (labels.empty()) return out;
  std::vector<double> weights;
  if (priority) {
    weights.reserve(labels.size());
    double sum = 0.0;
    for (auto label : labels) {
      double w = 0.0;
      for (const auto& p : *priority) {
        if (p.label == label) {
          w = p.weight;
          break;
        }
      }
      weights.push_back(w);
      sum += w;
    }
    if (sum > 0.0) {
      for (auto& w : weights) w /= sum;
    } else {
      weights = default_weights(labels.size());
    }
  } else {
    weights = default_weights(labels.size());
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    double t = std::round(weights[i] * static_cast<double>(budget));
    std::uint32_t tokens = 0;
    if (t >= 4294967295.0) {
      tokens = 4294967295u;
    } else if (t > 0.0) {  // false for NaN and for negatives
      tokens = static_cast<std::uint32_t>(t);
    }
    out.insert_or_assign(std::string(labels[i]), tokens);
  }
  return out;
}

}  // namespace ombry_cal::assemble
