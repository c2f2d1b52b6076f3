#include "engine/core/translate/expr/field_access.h"

#include <utility>

#include "engine/core/schema/ident.h"
#include "engine/core/translate/emitter/resolver.h"

namespace qorda_core::translate {

namespace {

using schema::eq_ignore_ascii_case;
using Kind = schema::TypeDef::Kind;

VResult<TypeDefRef> field_access_error(std::string text) {
  return ombry::err(VarloError::parse(std::move(text)));
}

bool is_struct_or_union(const TypeDefRef& t) {
  return t && (t->kind == Kind::Struct || t->kind == Kind::Union);
}

TypeDefRef field_access_type_named(std::string_view name, const emitter::Resolver& resolver) {
  if (name.empty()) return nullptr;
  return resolver.schema().get_type_def_unchecked(name);
}

}  // namespace

VResult<std::optional<CustomTypeColumn>> find_custom_type_column(
    const TableReferences& tables, std::string_view name, const emitter::Resolver& resolver) {
  std::optional<CustomTypeColumn> found;
  for (const auto& jt : tables.joined_tables) {
    const auto& cols = jt.table.columns();
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (!cols[i].name || !eq_ignore_ascii_case(*cols[i].name, name)) continue;
      // Only the table's first column of the name counts.
      TypeDefRef t = field_access_type_named(cols[i].ty_str, resolver);
      if (is_struct_or_union(t)) {
        if (found) {
          return ombry::err(VarloError::parse(
              "ambiguous column reference: '" + std::string(name) +
              "' \xE2\x80\x94 multiple tables have a struct/union column with this name"));
        }
        found = CustomTypeColumn{jt.internal_id, i, cols[i].is_rowid_alias(), std::move(t)};
      }
      break;
    }
  }
  return found;
}

ast::Expr make_field_access_expr(ast::TableInternalId table, std::size_t column,
                                 bool is_rowid_alias, std::string field,
                                 const schema::TypeDef& type) {
  return make_field_access_expr(ast::Expr::Column{std::nullopt, table, column, is_rowid_alias},
                                std::move(field), type);
}

ast::Expr make_field_access_expr(ast::Expr base, std::string field, const schema::TypeDef& type) {
  std::optional<ast::FieldAccessResolution> resolved;
  if (auto f = type.find_struct_field(field)) {
    resolved = ast::FieldAccessResolution(ast::FieldAccessResolution::StructField{f->index});
  } else if (auto v = type.find_union_variant(field)) {
    resolved = ast::FieldAccessResolution(ast::FieldAccessResolution::UnionVariant{v->tag});
  }
  return ast::Expr::FieldAccess{std::move(base), ast::Name::bare(std::move(field)), resolved};
}

VResult<TypeDefRef> resolve_expr_output_type(const ast::Expr& expr, const TableReferences* tables,
                                             const emitter::Resolver& resolver) {
  if (const auto* fa = expr.get_if<ast::Expr::FieldAccess>()) {
    TypeDefRef base = TRY(resolve_expr_output_type(*fa->base, tables, resolver));
    const std::string f = schema::normalize_ident(fa->field.value);
    const schema::TypeDef::Field* member = nullptr;
    if (base->kind == Kind::Union) {
      auto v = base->find_union_variant(f);
      if (!v) return field_access_error("no such variant '" + f + "' in type");
      member = v->variant;
    } else {
      auto s = base->find_struct_field(f);
      if (!s) return field_access_error("no such field '" + f + "' in type");
      member = s->field;
    }
    TypeDefRef t = field_access_type_named(member->type, resolver);
    if (!t) {
      return field_access_error("'" + f + "' resolves to type '" + member->type +
                                "' which is not a known type");
    }
    return t;
  }
  // A row held in registers stands for the self table's columns.
  const schema::Column* self = nullptr;
  if (const auto* r = expr.get_if<ast::Expr::Register>()) self = resolver.self_table_column(r->reg);
  if (self || expr.is<ast::Expr::Column>()) {
    if (!self) {
      const auto& c = *expr.get_if<ast::Expr::Column>();
      const Table* table = tables ? tables->find_table(c.table) : nullptr;
      if (table) {
        if (c.column >= table->columns().size()) {
          return field_access_error("cannot resolve type: table not found");
        }
        self = &table->columns()[c.column];
      } else if (c.table.value == 0 && resolver.self_table()) {
        self = resolver.self_table_column_at(c.column);
        if (!self) return field_access_error("cannot resolve type: table not found");
      } else if (!tables) {
        return field_access_error("cannot resolve type: no table context");
      } else {
        return field_access_error("cannot resolve type: table not found");
      }
    }
    const schema::Column& col = *self;
    TypeDefRef t = field_access_type_named(col.ty_str, resolver);
    if (!t) {
      return field_access_error("column '" + col.name.value_or("?") + "' has type '" + col.ty_str +
                                "' which is not a known struct or union type");
    }
    return t;
  }
  return field_access_error("expression does not produce a known custom type");
}

TypeDefRef resolve_typedef_from_column(const ast::Expr& expr, const TableReferences* tables,
                                       const emitter::Resolver& resolver) {
  if (const auto* c = expr.get_if<ast::Expr::Column>()) {
    const Table* table = tables ? tables->find_table(c->table) : nullptr;
    const schema::Column* col = nullptr;
    if (table) {
      if (c->column < table->columns().size()) col = &table->columns()[c->column];
    } else if (c->table.value == 0) {
      // Table id 0 outside any query: the self table's column.
      col = resolver.self_table_column_at(c->column);
    }
    return col ? field_access_type_named(col->ty_str, resolver) : nullptr;
  }
  if (const auto* r = expr.get_if<ast::Expr::Register>()) {
    const schema::Column* col = resolver.self_table_column(r->reg);
    return col ? field_access_type_named(col->ty_str, resolver) : nullptr;
  }
  if (const auto* v = expr.get_if<ast::Expr::Variable>()) {
    if (v->variable.col_type) return field_access_type_named(*v->variable.col_type, resolver);
  }
  return nullptr;
}

TypeDefRef resolve_union_from_column(const ast::Expr& expr, const TableReferences* tables,
                                     const emitter::Resolver& resolver) {
  TypeDefRef t = resolve_typedef_from_column(expr, tables, resolver);
  return t && t->kind == Kind::Union ? t : nullptr;
}

TypeDefRef resolve_struct_from_expr(const ast::Expr& expr, const TableReferences* tables,
                                    const emitter::Resolver& resolver) {
  if (expr.is<ast::Expr::Column>() || expr.is<ast::Expr::Register>()) {
    TypeDefRef t = resolve_typedef_from_column(expr, tables, resolver);
    return t && t->kind == Kind::Struct ? t : nullptr;
  }
  const auto* f = expr.get_if<ast::Expr::FunctionCall>();
  if (!f || f->args.size() != 2) return nullptr;
  auto member_name = extract_string_literal(*f->args[1]);
  if (!member_name.ok()) return nullptr;
  std::string member_type;
  if (eq_ignore_ascii_case(f->name.value, "union_extract")) {
    TypeDefRef u = resolve_union_from_column(*f->args[0], tables, resolver);
    if (!u) return nullptr;
    auto v = u->find_union_variant(member_name.value());
    if (!v) return nullptr;
    member_type = v->variant->type;
  } else if (eq_ignore_ascii_case(f->name.value, "struct_extract")) {
    TypeDefRef s = resolve_struct_from_expr(*f->args[0], tables, resolver);
    if (!s) return nullptr;
    auto field = s->find_struct_field(member_name.value());
    if (!field) return nullptr;
    member_type = field->field->type;
  } else {
    return nullptr;
  }
  TypeDefRef t = field_access_type_named(member_type, resolver);
  return t && t->kind == Kind::Struct ? t : nullptr;
}

VResult<std::string> extract_string_literal(const ast::Expr& expr) {
  const auto* lit = expr.get_if<ast::Expr::Literal>();
  if (!lit || lit->literal.kind != ast::Literal::Kind::String) {
    return ombry::err(VarloError::parse("expected a string literal argument"));
  }
  std::string_view text = lit->literal.text;
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace qorda_core::translate
