// The detail texts of EXPLAIN QUERY PLAN: how one table of a join is read,
// and the constraint list that follows the index name of a search.
#pragma once

#include <string>
#include <vector>

#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::display {

// " (a=? AND b>?)" for the seek's keys over the index columns; empty when
// the seek has none.
std::string seek_constraint_annotation(const std::vector<schema::IndexColumn>& columns,
                                       const SeekDef& seek);

// "SCAN t", "SEARCH t USING INDEX i (a=?)" and the like; `outer` adds the
// suffix of a LEFT JOIN's right table to a search.
std::string format_eqp_detail(const JoinedTable& table, bool outer);

}  // namespace qorda_core::translate::display
