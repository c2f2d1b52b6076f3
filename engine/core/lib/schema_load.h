// The schema load of an open: the rows of sqlite_schema become the
// database's committed schema.
#pragma once

#include "engine/core/error/error.h"

namespace qorda_core {

class Connection;

VResult<void> load_schema(Connection& conn);

}  // namespace qorda_core
