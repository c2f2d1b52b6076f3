// A WITHOUT ROWID table is stored as an index keyed by its primary key:
// each entry holds the key columns in key order, then every other stored
// column in table order. Its secondary indexes end with the key columns
// they do not hold themselves, where a rowid table's end with the rowid.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/core/schema/index.h"
#include "engine/core/schema/table.h"

namespace qorda_core::schema {

// The table's own B-tree seen as the index it is; a key column takes the
// PRIMARY KEY clause's collation when it names one.
std::shared_ptr<const Index> key_order_index(const BTreeTable& table);

// `index` as its entries are laid out: its own columns, then the first
// `key_count` columns of `key_order` it does not hold, so that a lookup
// compares the whole entry and not only the index's own prefix.
std::shared_ptr<const Index> with_key_columns(const Index& index, const Index& key_order,
                                              std::size_t key_count);

// The number of primary-key columns of a WITHOUT ROWID table (a column
// named twice in the key is stored once).
std::size_t key_column_count(const BTreeTable& table);

}  // namespace qorda_core::schema
