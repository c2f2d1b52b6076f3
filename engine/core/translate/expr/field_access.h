// Struct and union members in expressions. Dotted names cannot be told from
// table qualifiers by the parser; binding reads them as fields of STRUCT or
// UNION columns (find_custom_type_column, make_field_access_expr), and
// translation finds the custom type an expression yields to compute field
// indexes and union tags. Type definitions come from the main schema's type
// map. The optional-result lookups never fail; their callers report a
// missing type.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error/error.h"
#include "engine/core/schema/type_def.h"
#include "engine/core/translate/plan/plan.h"

namespace qorda_core::translate::emitter {
class Resolver;
}

namespace qorda_core::translate {

using TypeDefRef = std::shared_ptr<const schema::TypeDef>;

// The one column among the joined tables (each table's first column of that
// name) whose declared type is a STRUCT or UNION; none when no table has
// one, ParseError when two have. `name` is already lower-cased.
struct CustomTypeColumn {
  ast::TableInternalId internal_id;
  std::size_t column = 0;
  bool is_rowid_alias = false;
  TypeDefRef type;
};
VResult<std::optional<CustomTypeColumn>> find_custom_type_column(const TableReferences& tables,
                                                                 std::string_view name,
                                                                 const emitter::Resolver& resolver);

// A FieldAccess on the column, resolved to the field's index or the
// variant's tag when the definition has that member.
ast::Expr make_field_access_expr(ast::TableInternalId table, std::size_t column,
                                 bool is_rowid_alias, std::string field,
                                 const schema::TypeDef& type);
// The same on any base (a register that holds a row's column, say).
ast::Expr make_field_access_expr(ast::Expr base, std::string field, const schema::TypeDef& type);

// The custom type an expression yields: a column's declared type, or the
// declared type of the member a FieldAccess reads. Errors name what is
// missing.
VResult<TypeDefRef> resolve_expr_output_type(const ast::Expr& expr, const TableReferences* tables,
                                             const emitter::Resolver& resolver);

// The type definition named by a column's declared type or a parameter's
// column type.
TypeDefRef resolve_typedef_from_column(const ast::Expr& expr, const TableReferences* tables,
                                       const emitter::Resolver& resolver);
TypeDefRef resolve_union_from_column(const ast::Expr& expr, const TableReferences* tables,
                                     const emitter::Resolver& resolver);
// A STRUCT column, or a struct_extract or union_extract call whose member
// is itself a STRUCT.
TypeDefRef resolve_struct_from_expr(const ast::Expr& expr, const TableReferences* tables,
                                    const emitter::Resolver& resolver);

// A string literal's text with its leading and trailing quotes removed.
VResult<std::string> extract_string_literal(const ast::Expr& expr);

}  // namespace qorda_core::translate
