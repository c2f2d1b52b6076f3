// Table and column renames inside stored SQL. The table-rename rewriters
// change every name that denotes the old table in a syntax tree: FROM
// entries, qualifiers (an alias of the same spelling included), `t.*`,
// IN-table tests, foreign-key parents and trigger command targets. Names
// are compared with ASCII case folded; a replaced name takes the new text
// unquoted, and the printer quotes it where it must. The schema-row
// rewrites are what ALTER TABLE's programs apply to each stored row: the
// text is parsed, changed on its tree and printed back; a text that needs
// no change comes back as it was. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::schema {

void rewrite_check_expr_table_refs(qorda_parser::ast::Expr& expr, std::string_view old_name,
                                   std::string_view new_name);
void rewrite_select_table_refs(qorda_parser::ast::Select& select, std::string_view old_name,
                               std::string_view new_name);
void rewrite_one_select_table_refs(qorda_parser::ast::OneSelect& one, std::string_view old_name,
                                   std::string_view new_name);
void rewrite_select_table_entry_table_refs(qorda_parser::ast::SelectTable& entry,
                                           std::string_view old_name, std::string_view new_name);
void rewrite_trigger_cmd_table_refs(qorda_parser::ast::TriggerCmd& cmd, std::string_view old_name,
                                    std::string_view new_name);
// True when the clause's parent table was the old table.
bool rewrite_fk_parent_table_if_needed(qorda_parser::ast::ForeignKeyClause& clause,
                                       std::string_view old_name, std::string_view new_name);
// The parent columns named `old_col`, when the clause's parent is `table`.
void rewrite_fk_parent_cols_if_self_ref(qorda_parser::ast::ForeignKeyClause& clause,
                                        std::string_view table, std::string_view old_col,
                                        std::string_view new_col);
// CHECK and generated expressions and self-referencing REFERENCES of one
// column's constraints; DEFAULT is left as written.
void rewrite_column_references_if_needed(
    std::vector<qorda_parser::ast::NamedColumnConstraint>& constraints, std::string_view table,
    std::string_view old_col, std::string_view new_col);

// The columns of one sqlite_schema row that a rename may change.
struct SchemaRowText {
  std::string type;
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;
};

// The row after table `old_name` became `new_name` (as written). Fails with
// "CREATE TABLE AS SELECT schemas cannot be altered" and "Unexpected
// command during ALTER TABLE RENAME processing".
VResult<SchemaRowText> rename_table_in_schema_row(SchemaRowText row, std::string_view old_name,
                                                  std::string_view new_name);

// The stored text of a CREATE TABLE or CREATE INDEX row after column
// `old_col` of `table` took the definition `def` (a rename: only its name
// differs); other rows keep their text. Fails with "CREATE TABLE AS SELECT
// schemas cannot be altered", "Unexpected command during ALTER TABLE RENAME
// COLUMN processing" and the key-list refusals.
VResult<std::optional<std::string>> alter_column_in_schema_sql(
    const std::optional<std::string>& sql, std::string_view table, std::string_view old_col,
    const qorda_parser::ast::ColumnDefinition& def, bool rename);

// A stored CREATE TRIGGER after table `old_name` became `new_name`: its ON
// target when it is the table (unqualified or qualified with `database`),
// its WHEN clause and its commands. Fails with "failed to parse trigger
// SQL: {}".
VResult<std::string> rewrite_trigger_sql_for_table_rename(std::string_view sql,
                                                          std::string_view old_name,
                                                          std::string_view new_name,
                                                          std::string_view database);

}  // namespace qorda_core::schema
