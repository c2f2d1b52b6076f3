// What naming a result column reads of a query plan: the table references
// of a query with their identifiers and column lists. A stand-in holding
// exactly those fields until the planner's own types take their place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/parser/src/ast/ast.h"

namespace qorda_core::translate::display {

struct Column {
  // The declared name; absent for unnamed expression columns of a subquery.
  std::optional<std::string> name;
};

// The table handle of a table reference: a B-tree table, a virtual table or a
// subquery in FROM, each with its ordered columns.
struct Table {
  enum class Kind { BTree, Virtual, FromClauseSubquery };
  Kind kind = Kind::BTree;
  std::vector<Column> columns;
};

struct JoinedTable {
  qorda_parser::ast::TableInternalId internal_id;
  std::string identifier;  // the alias, or the table name without one
  Table table;
};

struct OuterQueryReference {
  qorda_parser::ast::TableInternalId internal_id;
  std::string identifier;
  Table table;
};

struct TableReferences {
  std::vector<JoinedTable> joined_tables;
  std::vector<OuterQueryReference> outer_query_refs;
};

}  // namespace qorda_core::translate::display
