#include "engine/core/translate/type_translate.h"

#include <array>

#include "engine/core/functions/functions.h"
#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/translate/ddl_translate.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core {

namespace {

namespace ast = qorda_parser::ast;
namespace insn = vdbe::insn;
using ast::Expr;
using vdbe::Cookie;

VarloError parse_error(std::string text) { return VarloError::parse(std::move(text)); }

bool is_builtin_type(std::string_view name, bool with_any) {
  static constexpr std::array<std::string_view, 6> kNames = {"any",     "blob", "int",
                                                             "integer", "real", "text"};
  for (std::string_view n : kNames) {
    if (n == "any" && !with_any) continue;
    if (schema::eq_ignore_ascii_case(n, name)) return true;
  }
  return false;
}

std::string quote(std::string_view ident) { return schema::quote_identifier(ident); }

std::string expr_sql(const ast::Expr& e) { return ast::fmt::to_sql(e); }

std::string field_list(const std::vector<ast::TypeField>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += quote(fields[i].name.value) + " " + quote(fields[i].field_type.name);
    for (std::uint32_t d = 0; d < fields[i].field_type.array_dimensions; ++d) out += "[]";
  }
  return out;
}

// The one text a type is stored as; it parses back into the same
// definition.
std::string create_type_text(const std::string& name, const ast::CreateTypeBody& body) {
  if (const auto* s = body.get_if<ast::CreateTypeBody::Struct>()) {
    return "CREATE TYPE " + quote(name) + " AS STRUCT(" + field_list(s->fields) + ")";
  }
  if (const auto* u = body.get_if<ast::CreateTypeBody::Union>()) {
    return "CREATE TYPE " + quote(name) + " AS UNION(" + field_list(u->fields) + ")";
  }
  const auto& c = *body.get_if<ast::CreateTypeBody::CustomType>();
  std::string out = "CREATE TYPE " + quote(name);
  if (!c.params.empty()) {
    out += "(";
    for (std::size_t i = 0; i < c.params.size(); ++i) {
      if (i) out += ", ";
      out += quote(c.params[i].name);
      if (c.params[i].ty) out += " " + *c.params[i].ty;
    }
    out += ")";
  }
  out += " BASE " + quote(c.base);
  if (c.encode) out += " ENCODE " + expr_sql(**c.encode);
  if (c.decode) out += " DECODE " + expr_sql(**c.decode);
  if (c.default_) out += " DEFAULT " + expr_sql(**c.default_);
  for (const auto& op : c.operators) {
    out += " OPERATOR '" + schema::doubled_single_quotes(op.op) + "'";
    if (op.func_name) out += " " + quote(*op.func_name);
  }
  return out;
}

std::string create_domain_text(const std::string& name, const ast::Stmt::CreateDomain& d) {
  std::string out = "CREATE DOMAIN " + name + " AS " + d.base_type;
  if (d.default_) out += " DEFAULT " + expr_sql(**d.default_);
  if (d.not_null) out += " NOT NULL";
  for (const auto& c : d.constraints) {
    if (c.name) out += " CONSTRAINT " + *c.name;
    out += " CHECK (" + expr_sql(*c.check) + ")";
  }
  return out;
}

void emit_schema_version_bump(vdbe::ProgramBuilder& program, const schema::Schema& cat) {
  program.emit_insn(insn::SetCookie{0, Cookie::SchemaVersion,
                                    static_cast<std::int32_t>(cat.schema_version + 1), 0});
}

}  // namespace

VResult<void> validate_type_expr(const ast::Expr& expr, std::string_view context) {
  const std::string where(context);
  return translate::walk_expr(expr, [&](const Expr& e) -> VResult<translate::WalkControl> {
    if (e.is<Expr::Exists>() || e.is<Expr::InSelect>() || e.is<Expr::Subquery>() ||
        e.is<Expr::SubqueryResult>()) {
      return ombry::err(parse_error("subqueries prohibited in " + where + " expressions"));
    }
    if (const auto* s = e.get_if<Expr::FunctionCallStar>()) {
      return ombry::err(parse_error("aggregate functions prohibited in " + where +
                                    " expressions: " + s->name.value));
    }
    if (const auto* f = e.get_if<Expr::FunctionCall>()) {
      const std::string& name = f->name.value;
      if (f->filter_over.over_clause) {
        return ombry::err(parse_error("window functions prohibited in " + where + " expressions"));
      }
      const std::string lower = schema::normalize_ident(name);
      const std::size_t argc = f->args.size();
      if (functions::aggregate_takes(lower, argc)) {
        return ombry::err(
            parse_error("aggregate functions prohibited in " + where + " expressions: " + name));
      }
      auto func = TRY(functions::lookup_scalar(name, argc));
      if (func && !func->is_deterministic()) {
        return ombry::err(parse_error("non-deterministic functions prohibited in " + where +
                                      " expressions: " + name));
      }
      if (!func && functions::is_aggregate_name(lower)) {
        return ombry::err(parse_error("wrong number of arguments to function " + name + "()"));
      }
      // Functions the catalogue does not know (an extension's) pass.
    }
    return translate::WalkControl::Continue;
  });
}

VResult<void> persist_type_definition(std::string_view name, const std::string& sql,
                                      translate::emitter::Resolver& resolver,
                                      vdbe::ProgramBuilder& program) {
  (void)name;
  const schema::Schema& cat = resolver.schema();
  std::shared_ptr<const schema::BTreeTable> types =
      cat.get_btree_table(schema::kInternalTypesTable);
  std::optional<std::size_t> new_root;
  if (!types) {
    const std::size_t r = program.alloc_register();
    program.emit_insn(insn::CreateBtree{0, r, vdbe::kCreateBTreeTable});
    const std::string create = "CREATE TABLE " + std::string(schema::kInternalTypesTable) +
                               "(name TEXT PRIMARY KEY, sql TEXT)";
    types =
        std::make_shared<const schema::BTreeTable>(TRY(schema::BTreeTable::from_sql(create, 0)));
    auto schema_table = cat.get_btree_table("sqlite_schema");
    if (!schema_table) fatal("the catalogue has no sqlite_schema table");
    const std::size_t s = program.alloc_cursor_id(vdbe::CursorType::btree_table(schema_table));
    program.emit_insn(insn::OpenWrite{s, vdbe::RegisterOrLiteral::literal(1), 0});
    emit_schema_entry(program, s, "table", schema::kInternalTypesTable, schema::kInternalTypesTable,
                      r, create);
    program.emit_insn(insn::ParseSchema{
        0, "tbl_name = '" + std::string(schema::kInternalTypesTable) + "' AND type != 'trigger'"});
    new_root = r;
  }
  const std::size_t c = program.alloc_cursor_id(vdbe::CursorType::btree_table(types));
  program.emit_insn(insn::OpenWrite{c,
                                    new_root ? vdbe::RegisterOrLiteral::reg(*new_root)
                                             : vdbe::RegisterOrLiteral::literal(types->root_page),
                                    0});
  const std::size_t key = program.alloc_register();
  program.emit_insn(insn::NewRowid{c, key, 0});
  const std::size_t p = program.alloc_registers(2);
  program.emit_insn(insn::String8{std::string(name), p});
  program.emit_insn(insn::String8{sql, p + 1});
  const std::size_t rec = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(p)), 2, TRY(vdbe::to_u16(rec)), std::nullopt,
                                     std::nullopt});
  // The engine's own row: no change count, no last inserted rowid.
  program.emit_insn(insn::Insert{
      c, key, rec,
      vdbe::InsertFlags{vdbe::InsertFlags::REQUIRE_SEEK | vdbe::InsertFlags::NOT_REPORTED |
                        vdbe::InsertFlags::NOT_COUNTED},
      std::string(schema::kInternalTypesTable)});
  program.emit_insn(insn::AddType{0, sql});
  emit_schema_version_bump(program, cat);
  return {};
}

VResult<void> translate_create_type(ast::Stmt::CreateType& stmt,
                                    translate::emitter::Resolver& resolver,
                                    vdbe::ProgramBuilder& program,
                                    const translate::TranslateOptions&) {
  const std::string name = schema::normalize_ident(stmt.type_name);
  if (is_builtin_type(name, true)) {
    return ombry::err(parse_error("cannot create type \"" + name + "\": name is a built-in type"));
  }
  program.begin_write_on_database(0, resolver.schema().schema_version);
  if (resolver.schema().get_type_def_unchecked(name)) {
    if (stmt.if_not_exists) return {};
    return ombry::err(parse_error("type " + name + " already exists"));
  }
  if (const auto* c = stmt.body.get_if<ast::CreateTypeBody::CustomType>()) {
    if (c->encode) TRY(validate_type_expr(**c->encode, "ENCODE"));
    if (c->decode) TRY(validate_type_expr(**c->decode, "DECODE"));
  }
  return persist_type_definition(name, create_type_text(name, stmt.body), resolver, program);
}

VResult<void> translate_create_domain(ast::Stmt::CreateDomain& stmt,
                                      translate::emitter::Resolver& resolver,
                                      vdbe::ProgramBuilder& program,
                                      const translate::TranslateOptions&) {
  const std::string name = schema::normalize_ident(stmt.domain_name);
  if (is_builtin_type(name, true)) {
    return ombry::err(
        parse_error("cannot create domain \"" + name + "\": name is a built-in type"));
  }
  program.begin_write_on_database(0, resolver.schema().schema_version);
  const schema::Schema& cat = resolver.schema();
  if (cat.get_type_def_unchecked(name)) {
    if (stmt.if_not_exists) return {};
    return ombry::err(parse_error("type " + name + " already exists"));
  }
  if (!is_builtin_type(stmt.base_type, false) && !cat.get_type_def_unchecked(stmt.base_type)) {
    return ombry::err(parse_error("base type \"" + stmt.base_type + "\" does not exist"));
  }
  for (const auto& c : stmt.constraints) TRY(validate_type_expr(*c.check, "domain CHECK"));
  if (stmt.default_) TRY(validate_type_expr(**stmt.default_, "domain DEFAULT"));
  return persist_type_definition(name, create_domain_text(name, stmt), resolver, program);
}

VResult<void> translate_drop_type(std::string_view written, bool if_exists, bool domain,
                                  translate::emitter::Resolver& resolver,
                                  vdbe::ProgramBuilder& program) {
  const std::string name = schema::normalize_ident(written);
  const std::string kind = domain ? "domain" : "type";
  const schema::Schema& cat = resolver.schema();
  program.begin_write_on_database(0, cat.schema_version);
  auto def = cat.get_type_def_unchecked(name);
  // The built-in types are types, never domains, and stay.
  if (!def && is_builtin_type(name, true)) {
    if (domain) {
      return ombry::err(parse_error(name + " is a type, not a domain. Use DROP TYPE instead"));
    }
    return ombry::err(parse_error("cannot drop built-in type: " + name));
  }
  if (!def) {
    if (if_exists) return {};
    return ombry::err(parse_error("no such " + kind + ": " + name));
  }
  if (domain && !def->is_domain()) {
    return ombry::err(parse_error(name + " is a type, not a domain. Use DROP TYPE instead"));
  }
  if (!domain && def->is_domain()) {
    return ombry::err(parse_error(name + " is a domain, not a type. Use DROP DOMAIN instead"));
  }
  for (const auto& [tname, table] : cat.tables()) {
    for (const auto& col : table.columns()) {
      if (schema::normalize_ident(col.ty_str) == name) {
        return ombry::err(parse_error("cannot drop type " + name + ": used by column " +
                                      col.name.value_or("?") + " in table " + table.name()));
      }
    }
  }
  for (const auto& [other, d] : cat.types()) {
    const bool composite =
        d->kind == schema::TypeDef::Kind::Struct || d->kind == schema::TypeDef::Kind::Union;
    const std::string base = composite ? std::string("blob") : schema::normalize_ident(d->base);
    if (base == name) {
      return ombry::err(
          parse_error("cannot drop type " + name + ": type " + d->name + " depends on it"));
    }
  }
  auto types = cat.get_btree_table(schema::kInternalTypesTable);
  if (!types) return ombry::err(parse_error("no such type: " + name));
  const std::size_t c = program.alloc_cursor_id(vdbe::CursorType::btree_table(types));
  program.emit_insn(insn::OpenWrite{c, vdbe::RegisterOrLiteral::literal(types->root_page), 0});
  const std::size_t n = program.alloc_register();
  program.emit_insn(insn::String8{name, n});
  const vdbe::BranchOffset end = program.allocate_label();
  const vdbe::BranchOffset loop = program.allocate_label();
  const vdbe::BranchOffset skip = program.allocate_label();
  const std::size_t v = program.alloc_register();
  const std::size_t rowid = program.alloc_register();
  program.emit_insn(insn::Rewind{c, end});
  TRY(program.preassign_label_to_next_insn(loop));
  program.emit_insn(insn::Column{c, 0, v, std::nullopt});
  program.emit_insn(insn::Ne{v, n, skip, vdbe::CmpInsFlags{}, std::nullopt});
  program.emit_insn(insn::RowId{c, rowid});
  program.emit_insn(insn::Delete{c, std::string(schema::kInternalTypesTable), true});
  // Every row of the name goes, not only the first: the walk goes on after
  // the deleted one.
  program.emit_insn(insn::SeekGT{false, c, rowid, 1, end});
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(skip));
  program.emit_insn(insn::Next{c, loop});
  TRY(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{c});
  program.emit_insn(insn::DropType{0, name});
  emit_schema_version_bump(program, cat);
  return {};
}

}  // namespace qorda_core
