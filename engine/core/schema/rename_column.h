// Column renames inside stored syntax trees, decided by names alone (no
// catalogue is consulted). rename_identifiers renames a column wherever an
// expression names it; the scoped routines follow the scopes of the
// SELECTs they walk, as a trigger's body needs: a bare name is renamed only
// where the altered table is visible (or the statement belongs to it), a
// qualified one only when its qualifier denotes that table. The
// still-references checks walk the same parts without changing anything
// and answer whether a reference to the old column remains. Pure functions
// over trees the caller owns; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/parser/ast/ast.h"

namespace qorda_core::schema {

// Every Id, Name and Qualified reference whose column is `old_name`
// (ASCII case folded) takes `new_name`, unquoted; a DoublyQualified one and
// the bodies of subqueries are left alone.
void rename_identifiers(qorda_parser::ast::Expr& expr, std::string_view old_name,
                        std::string_view new_name);

// The names every scoped routine passes down: the altered table, the table
// the trigger is on (the one NEW and OLD rows belong to), and the column's
// old and new names (the checks ignore `new_name`).
struct ScopedColumnRename {
  std::string_view target;
  std::string_view trigger_table;
  std::string_view old_name;
  std::string_view new_name;

  bool trigger_on_target() const;
};

// The folded names under which the altered table is visible in the
// enclosing SELECT scopes. A routine that extends it removes its own
// entries before it returns.
using TargetQualifiers = std::vector<std::string>;

// The qualifiers a FROM clause gives the target: the folded target and
// alias for each named-table entry that is the target (its database part
// ignored), each once.
TargetQualifiers from_clause_target_qualifiers_inner(const qorda_parser::ast::FromClause& from,
                                                     std::string_view target);
// Appends each entry not yet held; returns how many were appended.
std::size_t extend_qualifiers_scoped(TargetQualifiers& list, const TargetQualifiers& entries);

// `quals` may be null (an empty list).
void rename_identifiers_scoped_inner(qorda_parser::ast::Expr& expr, const ScopedColumnRename& r,
                                     bool allow_bare, const TargetQualifiers* quals);
void rewrite_select_column_refs_scoped(qorda_parser::ast::Select& select,
                                       const ScopedColumnRename& r, TargetQualifiers& quals);
void rewrite_one_select_column_refs_scoped(qorda_parser::ast::OneSelect& one,
                                           const ScopedColumnRename& r, TargetQualifiers& quals);
void rewrite_from_clause_column_refs_scoped(qorda_parser::ast::FromClause& from,
                                            const ScopedColumnRename& r, TargetQualifiers& quals);
void rewrite_select_table_entry_column_refs_scoped(qorda_parser::ast::SelectTable& entry,
                                                   const ScopedColumnRename& r,
                                                   TargetQualifiers& quals);
// An ON CONFLICT chain of an INSERT into `insert_table`: when that is the
// target, bare names and excluded.<old> are renamed too.
void rewrite_upsert_column_refs_scoped(qorda_parser::ast::Upsert& upsert,
                                       const ScopedColumnRename& r, std::string_view insert_table);

bool expr_still_references_renamed_column(const qorda_parser::ast::Expr& expr,
                                          const ScopedColumnRename& r, bool allow_bare,
                                          const TargetQualifiers& quals);
bool select_still_references_renamed_column(const qorda_parser::ast::Select& select,
                                            const ScopedColumnRename& r, TargetQualifiers& quals);
bool one_select_still_references_renamed_column(const qorda_parser::ast::OneSelect& one,
                                                const ScopedColumnRename& r,
                                                TargetQualifiers& quals);
bool from_clause_still_references_renamed_column(const qorda_parser::ast::FromClause& from,
                                                 const ScopedColumnRename& r,
                                                 TargetQualifiers& quals);

// Whether an ORDER BY term is a bare name equal to `old_name` that some
// core of `select` gives as an explicit alias (so it names that result
// column, not the table's).
bool is_order_by_alias_ref(const qorda_parser::ast::Select& select,
                           const qorda_parser::ast::Expr& term, std::string_view old_name);
bool one_select_has_explicit_alias(const qorda_parser::ast::OneSelect& one, std::string_view name);

}  // namespace qorda_core::schema
