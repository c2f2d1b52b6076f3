#include "engine/core/schema/virtual_table.h"

#include "engine/core/schema/parser_error.h"
#include "engine/parser/parser.h"

namespace qorda_core::schema {

namespace ast = qorda_parser::ast;

VResult<std::vector<Column>> VirtualTable::resolve_columns(std::string sql) {
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd) return ombry::err(from_parser_error(cmd.error(), ParserErrorAs::Definition));
  const std::optional<ast::Cmd>& first = cmd.value();
  const ast::Stmt::CreateTable* ct = nullptr;
  if (first && first->kind == ast::Cmd::Kind::Stmt)
    ct = first->stmt.get_if<ast::Stmt::CreateTable>();
  if (!ct) return ombry::err(VarloError::parse("Failed to parse schema from virtual table module"));
  const auto* body = ct->body.get_if<ast::CreateTableBody::ColumnsAndConstraints>();
  if (!body) {
    return ombry::err(VarloError::parse("CREATE TABLE body must contain columns and constraints"));
  }
  std::vector<Column> out;
  out.reserve(body->columns.size());
  for (const auto& def : body->columns) out.push_back(TRY(Column::try_from(def)));
  return out;
}

VResult<std::pair<ExtVirtualTable, std::string>> ExtVirtualTable::create(
    std::string_view module_name, const std::optional<vtab::VTabImpl>& registration,
    std::vector<ext::Value> args, ext::VTabKind expected) {
  auto release = [&] {
    for (auto& a : args) a.free_internal_type();
  };
  if (!registration || !registration->module) {
    release();
    return ombry::err(
        VarloError::extension("Virtual table module not found: " + std::string(module_name)));
  }
  if (registration->kind != expected) {
    release();
    const char* word =
        expected == ext::VTabKind::VirtualTable ? "virtual table" : "table-valued function";
    return ombry::err(
        VarloError::extension(std::string(module_name) + " is not a " + word + " module"));
  }
  auto made = registration->module->call_create(std::move(args));
  if (auto* code = std::get_if<ext::ResultCode>(&made)) {
    return ombry::err(VarloError::extension(std::string(ext::result_code_text(*code))));
  }
  auto& created = std::get<ext::VTabModuleImpl::Created>(made);
  return std::pair{ExtVirtualTable{registration->module, created.table}, std::move(created.schema)};
}

VResult<std::shared_ptr<const VirtualTable>> VirtualTable::table(
    std::optional<std::string> table_name, std::string module_name, std::vector<ext::Value> args,
    const vtab::VTabModuleRegistry& modules) {
  auto [ext_table, sql] = TRY(ExtVirtualTable::create(
      module_name, modules.find(module_name), std::move(args), ext::VTabKind::VirtualTable));
  auto columns = TRY(resolve_columns(std::move(sql)));
  auto t = std::make_shared<VirtualTable>();
  t->name = table_name ? std::move(*table_name) : module_name;
  t->columns = std::move(columns);
  t->kind = ext::VTabKind::VirtualTable;
  t->vtab_type.v = std::move(ext_table);
  t->vtab_id = vtab::next_vtab_id();
  t->innocuous = false;
  return std::shared_ptr<const VirtualTable>(std::move(t));
}

VResult<std::shared_ptr<const VirtualTable>> VirtualTable::table_valued_function(
    std::string module_name, const vtab::VTabModuleRegistry& modules) {
  auto [ext_table, sql] = TRY(ExtVirtualTable::create(module_name, modules.find(module_name), {},
                                                      ext::VTabKind::TableValuedFunction));
  auto columns = TRY(resolve_columns(std::move(sql)));
  auto t = std::make_shared<VirtualTable>();
  t->name = std::move(module_name);
  t->columns = std::move(columns);
  t->kind = ext::VTabKind::TableValuedFunction;
  t->vtab_type.v = std::move(ext_table);
  return std::shared_ptr<const VirtualTable>(std::move(t));
}

VResult<std::shared_ptr<const VirtualTable>> VirtualTable::internal_table(
    std::unique_ptr<vtab::InternalVirtualTable> impl) {
  auto t = std::make_shared<VirtualTable>();
  t->name = impl->name();
  t->columns = TRY(resolve_columns(impl->sql()));
  t->kind = ext::VTabKind::TableValuedFunction;
  t->vtab_type.v = std::make_shared<vtab::LockedInternalTable>(std::move(impl));
  t->innocuous = true;
  return std::shared_ptr<const VirtualTable>(std::move(t));
}

}  // namespace qorda_core::schema
