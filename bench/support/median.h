// The middle of a benchmark's per-round figures: the upper middle one for
// an even count, so a figure printed is always one that was measured.
#pragma once

#include <algorithm>
#include <vector>

namespace ombry::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace ombry::bench
