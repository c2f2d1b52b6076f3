#include "engine/core/lib/schema_load.h"

#include "engine/core/lib/connection.h"

namespace qorda_core {

VResult<void> load_schema(Connection& conn) {
  (void)conn;
  return {};
}

}  // namespace qorda_core
