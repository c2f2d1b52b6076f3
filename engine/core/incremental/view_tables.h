// What a view's SELECT reads, as the circuit path needs it: the base
// tables (each once), the aliases they are read under, the text each is
// queried by, and per table the WHERE conditions that concern it alone,
// one entry per simple SELECT visited while the table was known (absent
// where that arm has no such condition). Population reads each table
// through those conditions, so an arm without one reads it unfiltered.
// Pure functions over syntax trees and the catalogue.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/schema/schema.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::incremental {

struct ViewTables {
  // Table name as written in FROM -> the table.
  std::map<std::string, std::shared_ptr<const schema::BTreeTable>> tables;
  // Alias as written -> table name as written.
  std::map<std::string, std::string> table_aliases;
  // Table name as written -> "db.table" when FROM named a database, else
  // the bare name.
  std::map<std::string, std::string> qualified_table_names;
  // Table name as written -> one optional condition per arm visited.
  std::map<std::string, std::vector<std::optional<qorda_parser::ast::Expr>>> table_conditions;
};

// The tables, aliases, qualified names and conditions of `select`. A FROM
// item naming neither an ordinary table nor a common table expression is
// refused: "Table '<name>' not found in schema".
VResult<ViewTables> extract_view_tables(const qorda_parser::ast::Select& select,
                                        const schema::Schema& catalogue);

// `expr` with the qualifier dropped from every column of `table` (read
// under itself or under one of `aliases`); other columns stay qualified.
qorda_parser::ast::Expr unqualify_expression(const qorda_parser::ast::Expr& expr,
                                             const std::string& table,
                                             const std::map<std::string, std::string>& aliases);

// One query per table of `referenced` (in that order) reading every row
// the view could need: all columns, then the rowid unless a column is its
// alias, pre-filtered by the table's conditions when every arm has one.
VResult<std::vector<std::string>> generate_populate_queries(
    const std::vector<std::shared_ptr<const schema::BTreeTable>>& referenced,
    const ViewTables& parts);

namespace view_tables_detail {

// Whether `expr` is made only of literals, column references, NOT NULL
// tests and the comparison, arithmetic and logical operators.
bool is_simple_comparison(const qorda_parser::ast::Expr& expr);

}  // namespace view_tables_detail

}  // namespace qorda_core::incremental
