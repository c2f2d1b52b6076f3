// Index definitions: explicit indexes from stored CREATE INDEX text and the
// automatic indexes behind PRIMARY KEY and UNIQUE constraints. An Index is
// immutable once built and shared through the catalogue; every constructor
// returns a complete definition or an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/schema/table.h"

namespace qorda_core::schema {

class IndexMethod;
class IndexMethodAttachment;

// Finds an index method by its exact name; null when there is none.
using IndexMethodLookup = std::function<std::shared_ptr<const IndexMethod>(std::string_view)>;

struct IndexColumn {
  std::string name;  // ASCII-lower-cased
  ast::SortOrder order = ast::SortOrder::Asc;
  std::size_t pos_in_table = 0;
  std::optional<CollationSeq> collation;
  std::optional<ast::Box<ast::Expr>> default_value;
  // The key expression when the key is not a stored column value.
  std::optional<ast::Box<ast::Expr>> expr;
  bool operator==(const IndexColumn&) const = default;
};

struct Index {
  std::string name;  // ASCII-lower-cased
  std::string table_name;
  std::int64_t root_page = 0;
  std::vector<IndexColumn> columns;
  bool unique = false;
  bool ephemeral = false;
  bool has_rowid = true;
  std::optional<ast::Box<ast::Expr>> where_clause;
  std::optional<ast::ResolveType> on_conflict;
  // The index method that serves the index (CREATE INDEX ... USING), bound
  // to it; null for an ordinary index.
  std::shared_ptr<const IndexMethodAttachment> index_method;

  // From the stored CREATE INDEX text of a schema row. An index USING a
  // method is attached anew through `methods`; ParseError "unknown module
  // name: '<name>'" when it finds none.
  static VResult<Index> from_sql(std::string_view sql, std::int64_t root_page,
                                 const BTreeTable& table,
                                 const IndexMethodLookup& methods = nullptr);
  // The automatic index of a PRIMARY KEY that is not the rowid.
  static VResult<Index> automatic_from_primary_key(
      const BTreeTable& table, std::pair<std::string, std::int64_t> name_and_root,
      std::size_t column_count, std::optional<ast::ResolveType> conflict_clause,
      const std::vector<std::optional<CollationSeq>>& collations);
  // The automatic index of a UNIQUE constraint; keys are (table position, order).
  static VResult<Index> automatic_from_unique(
      const BTreeTable& table, std::pair<std::string, std::int64_t> name_and_root,
      std::vector<std::pair<std::size_t, ast::SortOrder>> keys,
      std::optional<ast::ResolveType> conflict_clause,
      const std::vector<std::optional<CollationSeq>>& collations);

  bool operator==(const Index&) const = default;
};

// The key columns of a CREATE INDEX resolved against the table: a name
// (bare, qualified or as a string) of a column becomes a column key (with
// its position, default and collation); the outermost COLLATE sets the
// key's collation; any other expression becomes an expression key, named
// by its text and placed at kRowidColumn, with `expr` set. A string that
// names no column is refused.
VResult<std::vector<IndexColumn>> resolve_sorted_columns(
    const BTreeTable& table, const std::vector<ast::SortedColumn>& columns);

// A collation name written in SQL: BINARY, NOCASE, RTRIM (ASCII case
// folded); anything else is ParseError "no such collation sequence: {}".
VResult<CollationSeq> collation_from_name(std::string_view name);

}  // namespace qorda_core::schema
