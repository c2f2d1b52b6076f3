// The output columns of a view, as the planner derives them from its
// SELECT: one column per result column, named under the result-naming
// rules (or by the view's own column list).
#pragma once

#include <vector>

#include "engine/core/schema/table.h"

namespace qorda_core::incremental {

struct ViewColumnSchema {
  std::vector<schema::Column> columns;

  // The columns as one flat list (the storage table's columns).
  std::vector<schema::Column> flat_columns() const { return columns; }
};

}  // namespace qorda_core::incremental
