// The one order of scores used by every sort and selection of the engine: a
// total order on 32-bit floats in which NaN is lower than every number and
// equal to itself, and -0 equals +0. A NaN score therefore never displaces a
// real hit and never breaks the strict weak ordering a sort relies on.
#pragma once

#include <cmath>

namespace ombry::fulltext {

// -1, 0 or 1 as a is lower than, equal to or higher than b.
inline int compare_scores(float a, float b) {
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// True when a ranks strictly before b (higher score first).
inline bool score_ranks_before(float a, float b) { return compare_scores(a, b) > 0; }

}  // namespace ombry::fulltext
