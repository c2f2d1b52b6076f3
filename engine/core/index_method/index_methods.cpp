#include "engine/core/index_method/index_methods.h"

#include "engine/core/index_method/backing_btree.h"
#include "engine/core/index_method/fts.h"
#include "engine/core/index_method/fts_functions.h"
#include "engine/core/index_method/toy_vector_sparse_ivf.h"
#include "engine/core/schema/parser_error.h"
#include "engine/core/schema/schema.h"
#include "engine/core/storage/btree/btree_cursor.h"
#include "engine/core/storage/btree/pager_adapter.h"
#include "engine/parser/parser.h"

namespace qorda_core::index_method {

void register_builtin_index_methods(functions::SymbolTable& table) {
  // Methods carry no state: one object serves every index of its kind.
  table.index_methods.insert_or_assign("toy_vector_sparse_ivf",
                                       std::make_shared<const VectorSparseInvertedIndexMethod>());
  table.index_methods.insert_or_assign("backing_btree",
                                       std::make_shared<const BackingBtreeIndexMethod>());
  table.index_methods.insert_or_assign("fts", std::make_shared<const FtsIndexMethod>());
  // The full-text functions evaluate on plain text, also without an index.
  register_fts_functions(table);
}

VResult<std::unique_ptr<storage::btree::CursorTrait>> open_index_cursor(
    vdbe::ConnectionPort& conn, std::size_t db, std::string_view table_name,
    std::string_view index_name, std::vector<types::KeyInfo> keys) {
  auto pager = conn.pager_for_database(db);
  if (!pager) return ombry::err(VarloError::internal("no such database: " + std::to_string(db)));
  auto cat = conn.schema(db);
  const schema::Index* index = cat ? cat->get_index(table_name, index_name) : nullptr;
  if (!index) {
    return ombry::err(VarloError::internal("index " + std::string(index_name) + " for table " +
                                           std::string(table_name) + " not found"));
  }
  auto info = std::make_shared<types::IndexInfo>();
  info->num_cols = keys.size();
  info->key_info = std::move(keys);
  info->has_rowid = false;
  info->is_unique = index->unique;
  auto port = std::make_shared<storage::btree::PagerAdapter>(pager);
  auto cursor = TRY(storage::btree::BTreeCursor::create_index(
      port, static_cast<storage::PageNumber>(index->root_page), std::move(info)));
  return std::unique_ptr<storage::btree::CursorTrait>(std::move(cursor));
}

VResult<std::vector<qorda_parser::ast::Select>> parse_patterns(
    const std::vector<std::string>& texts) {
  namespace ast = qorda_parser::ast;
  std::vector<ast::Select> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    qorda_parser::parser::Parser parser(text);
    auto cmd = parser.next_cmd();
    if (!cmd)
      return ombry::err(schema::from_parser_error(cmd.error(), schema::ParserErrorAs::Statement));
    if (!cmd.value()) {
      return ombry::err(VarloError::parse("unable to parse pattern statement: " + text));
    }
    const ast::Select* select = nullptr;
    if (cmd.value()->kind == ast::Cmd::Kind::Stmt) {
      select = cmd.value()->stmt.get_if<ast::Select>();
    }
    if (!select) return ombry::err(VarloError::parse("only select patterns are allowed: " + text));
    out.push_back(*select);
  }
  return out;
}

}  // namespace qorda_core::index_method
