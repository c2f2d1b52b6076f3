#include "engine/core/types/seek.h"

#include "engine/core/types/record.h"

namespace qorda_core::types {

std::string SeekKey::debug_string() const {
  if (is_table_rowid()) return "TableRowId(" + std::to_string(rowid()) + ")";
  return "IndexKey(" + record().debug() + ")";
}

}  // namespace qorda_core::types
