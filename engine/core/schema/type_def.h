// User-defined types of the catalogue: a type over a base storage class
// (with its ENCODE, DECODE and DEFAULT expressions and operators), a STRUCT
// or UNION of named fields, or a domain (a base type narrowed by CHECK
// constraints). A TypeDef is built once from its defining statement and is
// immutable while the catalogue shares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/parser/ast/ast.h"

namespace qorda_core::schema {

namespace ast = qorda_parser::ast;

// The table that keeps each type's (name, statement text) in the file.
inline constexpr std::string_view kInternalTypesTable = "__qorda_internal_types";

struct TypeDef {
  enum class Kind : std::uint8_t { Custom, Struct, Union, Domain };

  struct Param {
    std::string name;
    std::optional<std::string> type;
    bool operator==(const Param&) const = default;
  };
  struct Field {
    std::string name;
    std::string type;
    bool operator==(const Field&) const = default;
  };
  struct Operator {
    std::string op;
    std::optional<std::string> func_name;
    bool operator==(const Operator&) const = default;
  };
  // A domain's CHECK, written against the placeholder `value`.
  struct DomainConstraint {
    std::optional<std::string> name;
    ast::Box<ast::Expr> check;
    bool operator==(const DomainConstraint&) const = default;
  };

  std::string name;  // as written in the defining statement
  std::string sql;   // the defining statement's text
  Kind kind = Kind::Custom;
  std::vector<Param> params;
  // Custom types and domains: the type they are built on.
  std::string base;
  std::optional<ast::Box<ast::Expr>> encode;
  std::optional<ast::Box<ast::Expr>> decode;
  std::optional<ast::Box<ast::Expr>> default_value;
  std::vector<Operator> operators;
  // STRUCT fields or UNION variants, in declaration order.
  std::vector<Field> fields;
  // Domains only.
  bool not_null = false;
  std::vector<DomainConstraint> constraints;

  // A UNION holds its tag in one byte: a variant's tag is its position.
  static constexpr std::size_t kMaxUnionVariants = 256;

  // A STRUCT's field of that name (ASCII case folded, the first one) and
  // its position; none for a name it lacks or a definition of another kind.
  struct FieldRef {
    std::size_t index = 0;
    const Field* field = nullptr;
  };
  std::optional<FieldRef> find_struct_field(std::string_view field_name) const;
  // A UNION's variant of that name (ASCII case folded, the first one): its
  // tag and declared type; none for another kind.
  struct VariantRef {
    std::uint8_t tag = 0;
    const Field* variant = nullptr;
  };
  std::optional<VariantRef> find_union_variant(std::string_view variant_name) const;
  std::optional<std::uint8_t> resolve_union_tag_index(std::string_view variant_name) const;

  static VResult<TypeDef> from_create_type(const ast::Stmt::CreateType& stmt, std::string sql);
  static VResult<TypeDef> from_domain(const ast::Stmt::CreateDomain& stmt, std::string sql);

  bool is_domain() const { return kind == Kind::Domain; }
  // The name with its parameters, "name(p1, p2 type)", as listings show it.
  std::string display_name() const;
  // The type an input value must have before ENCODE: the declared type of
  // the parameter named `value` (ASCII case folded, the first one) when it
  // declares one, else the base; "blob" for a STRUCT or UNION.
  std::string value_input_type() const;
};

}  // namespace qorda_core::schema
