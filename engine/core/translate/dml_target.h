// The target table of INSERT, UPDATE and DELETE: looked up by its
// normalised name, refused when it is a system table a user statement may
// not change, and the expression that reads its rowid in a source query.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/translate.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::dml {

// The database a statement's target names and its schema: a qualified
// name's own, else the temporary database's table of that name when there
// is one, else main's.
struct TargetDatabase {
  std::size_t db = 0;
  std::shared_ptr<const schema::Schema> schema;
};
VResult<TargetDatabase> target_database(const translate::emitter::Resolver& resolver,
                                        const qorda_parser::ast::QualifiedName& name);

// Refuses a system table to a user's statement: sqlite_schema under any of
// its names and letter cases, and the engine's own internal tables.
VResult<void> check_protected_target(const qorda_parser::ast::QualifiedName& name,
                                     translate::StatementOrigin origin);

// The B-tree table `name` (ASCII case folded, sqlite_master and the temp
// names meaning sqlite_schema). System tables are refused to a user's
// statement.
VResult<std::shared_ptr<const schema::BTreeTable>> target_table(
    const schema::Schema& cat, const qorda_parser::ast::QualifiedName& name,
    translate::StatementOrigin origin);

// A name that reads the rowid of `table` inside a query over it: its rowid
// alias column, else the first of rowid, _rowid_, oid that no column takes.
VResult<std::string> rowid_reference(const schema::BTreeTable& table);

// The columns a query over `table` reads to find its rows again: the
// rowid reference, or a WITHOUT ROWID table's key columns in key order.
VResult<std::vector<std::string>> row_locator(const schema::BTreeTable& table);

// The query's FROM clause over the target, with its alias.
qorda_parser::ast::FromClause target_from(const qorda_parser::ast::QualifiedName& name,
                                          const std::optional<qorda_parser::ast::Indexed>& indexed);

// Joins UPDATE ... FROM's tables after the target in the row query's FROM
// clause; the target's own name or alias may not appear among them.
VResult<void> append_update_from(qorda_parser::ast::FromClause& query_from,
                                 std::optional<qorda_parser::ast::FromClause>& update_from,
                                 const std::string& identifier);

// Whether a VALUES row holds a subquery: such rows go through the SELECT
// path, which plans the subqueries and reads every row before the first
// write.
bool values_hold_subquery(const std::vector<qorda_parser::ast::ExprList>& rows);

}  // namespace qorda_core::dml
