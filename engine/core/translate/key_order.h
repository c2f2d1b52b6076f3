// The DML translators name the key order of WITHOUT ROWID tables from
// their own namespace; the catalogue owns it (the VM reads it too).
#pragma once

#include "engine/core/schema/key_order.h"

namespace qorda_core::dml {

using schema::key_column_count;
using schema::key_order_index;
using schema::with_key_columns;

}  // namespace qorda_core::dml
