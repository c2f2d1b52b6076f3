#include "engine/core/schema/type_def.h"

#include <utility>

#include "engine/core/schema/ident.h"

namespace qorda_core::schema {

namespace {

std::vector<TypeDef::Field> fields_of(const std::vector<ast::TypeField>& fields) {
  std::vector<TypeDef::Field> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(TypeDef::Field{f.name.value, f.field_type.name});
  return out;
}

}  // namespace

VResult<TypeDef> TypeDef::from_create_type(const ast::Stmt::CreateType& stmt, std::string sql) {
  TypeDef t;
  t.name = stmt.type_name;
  t.sql = std::move(sql);
  if (const auto* c = stmt.body.get_if<ast::CreateTypeBody::CustomType>()) {
    t.kind = Kind::Custom;
    for (const auto& p : c->params) t.params.push_back(Param{p.name, p.ty});
    t.base = c->base;
    t.encode = c->encode;
    t.decode = c->decode;
    t.default_value = c->default_;
    for (const auto& op : c->operators) t.operators.push_back(Operator{op.op, op.func_name});
  } else if (const auto* s = stmt.body.get_if<ast::CreateTypeBody::Struct>()) {
    t.kind = Kind::Struct;
    t.fields = fields_of(s->fields);
  } else if (const auto* u = stmt.body.get_if<ast::CreateTypeBody::Union>()) {
    if (u->fields.size() > kMaxUnionVariants) {
      return ombry::err(VarloError::parse("UNION type cannot have more than 256 variants (got " +
                                          std::to_string(u->fields.size()) + ")"));
    }
    t.kind = Kind::Union;
    t.fields = fields_of(u->fields);
  }
  return t;
}

VResult<TypeDef> TypeDef::from_domain(const ast::Stmt::CreateDomain& stmt, std::string sql) {
  TypeDef t;
  t.name = stmt.domain_name;
  t.sql = std::move(sql);
  t.kind = Kind::Domain;
  t.base = stmt.base_type;
  t.default_value = stmt.default_;
  t.not_null = stmt.not_null;
  for (const auto& c : stmt.constraints) t.constraints.push_back(DomainConstraint{c.name, c.check});
  return t;
}

std::string TypeDef::value_input_type() const {
  if (kind == Kind::Struct || kind == Kind::Union) return "blob";
  for (const Param& p : params) {
    if (normalize_ident(p.name) != "value") continue;
    if (p.type) return *p.type;
    break;
  }
  return base;
}

std::optional<TypeDef::FieldRef> TypeDef::find_struct_field(std::string_view field_name) const {
  if (kind != Kind::Struct) return std::nullopt;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (eq_ignore_ascii_case(fields[i].name, field_name)) return FieldRef{i, &fields[i]};
  }
  return std::nullopt;
}

std::optional<TypeDef::VariantRef> TypeDef::find_union_variant(
    std::string_view variant_name) const {
  if (kind != Kind::Union) return std::nullopt;
  // The definition refuses more variants than one byte can tag.
  for (std::size_t i = 0; i < fields.size() && i < kMaxUnionVariants; ++i) {
    if (eq_ignore_ascii_case(fields[i].name, variant_name)) {
      return VariantRef{static_cast<std::uint8_t>(i), &fields[i]};
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> TypeDef::resolve_union_tag_index(std::string_view variant_name) const {
  auto v = find_union_variant(variant_name);
  if (!v) return std::nullopt;
  return v->tag;
}

std::string TypeDef::display_name() const {
  if (params.empty()) return name;
  std::string out = name + "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    out += params[i].name;
    if (params[i].type) out += " " + *params[i].type;
  }
  return out + ")";
}

}  // namespace qorda_core::schema
