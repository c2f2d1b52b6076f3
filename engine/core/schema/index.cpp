#include "engine/core/schema/index.h"

#include "engine/core/schema/index_method.h"
#include "engine/core/schema/parser_error.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::schema {

VResult<CollationSeq> collation_from_name(std::string_view name) {
  // A name some connection registered its own collation under comes first;
  // whether this connection has it is known when a comparison asks for it.
  // Otherwise a built-in name or a locale.
  if (auto custom = CollationSeq::known_custom(name)) return *custom;
  return CollationSeq::from_name(name);
}

namespace {

// The table column a key names: a bare or quoted name, the column part of
// t.c or s.t.c (the qualifiers are the caller's to check), or a string
// whose text, without its surrounding single quotes, is a column's name.
std::optional<std::pair<std::size_t, const Column*>> named_column(const BTreeTable& table,
                                                                  const ast::Expr& e) {
  std::string text;
  if (const auto* id = e.get_if<ast::Expr::Id>()) {
    text = id->name.value;
  } else if (const auto* n = e.get_if<ast::Expr::Name>()) {
    text = n->name.value;
  } else if (const auto* q = e.get_if<ast::Expr::Qualified>()) {
    text = q->column.value;
  } else if (const auto* dq = e.get_if<ast::Expr::DoublyQualified>()) {
    text = dq->column.value;
  } else if (const auto* lit = e.get_if<ast::Expr::Literal>();
             lit && lit->literal.kind == ast::Literal::Kind::String) {
    text = lit->literal.text;
    while (!text.empty() && text.front() == '\'') text.erase(text.begin());
    while (!text.empty() && text.back() == '\'') text.pop_back();
  } else {
    return std::nullopt;
  }
  return table.get_column(text);
}

}  // namespace

VResult<std::vector<IndexColumn>> resolve_sorted_columns(
    const BTreeTable& table, const std::vector<ast::SortedColumn>& columns) {
  std::vector<IndexColumn> out;
  for (const auto& sc : columns) {
    // Parentheses around one element and COLLATE wrappers are peeled; the
    // outermost COLLATE decides, the ones further in are never resolved.
    const ast::Expr* e = sc.expr.get();
    std::optional<CollationSeq> coll;
    bool collated = false;
    for (;;) {
      if (const auto* p = e->get_if<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) {
        e = p->exprs[0].get();
      } else if (const auto* c = e->get_if<ast::Expr::Collate>()) {
        if (!collated) coll = TRY(collation_from_name(c->collation.value));
        collated = true;
        e = c->expr.get();
      } else {
        break;
      }
    }
    IndexColumn ic;
    ic.order = sc.order.value_or(ast::SortOrder::Asc);
    if (auto found = named_column(table, *e)) {
      ic.name = normalize_ident(*found->second->name);
      ic.pos_in_table = found->first;
      ic.collation = coll ? coll : found->second->collation();
      ic.default_value = found->second->default_value;
      out.push_back(std::move(ic));
      continue;
    }
    if (const auto* lit = e->get_if<ast::Expr::Literal>();
        lit && lit->literal.kind == ast::Literal::Kind::String) {
      return ombry::err(VarloError::parse("Error: invalid expression in CREATE INDEX: " +
                                          ast::fmt::to_sql(*sc.expr)));
    }
    // An expression key: named by its text as written, read from no
    // column. Whether the expression may be a key at all is checked where
    // the index is created; a stored definition passed that check.
    ic.name = ast::fmt::to_sql(*sc.expr);
    ic.pos_in_table = kRowidColumn;
    ic.collation = coll;
    ic.expr = *sc.expr;
    out.push_back(std::move(ic));
  }
  return out;
}

VResult<Index> Index::from_sql(std::string_view sql, std::int64_t root_page,
                               const BTreeTable& table, const IndexMethodLookup& methods) {
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd) return ombry::err(from_parser_error(cmd.error(), ParserErrorAs::Statement));
  const ast::Stmt::CreateIndex* ci = nullptr;
  if (cmd.value() && cmd.value()->kind == ast::Cmd::Kind::Stmt) {
    ci = cmd.value()->stmt.get_if<ast::Stmt::CreateIndex>();
  }
  if (ci == nullptr) return ombry::err(VarloError::parse("Expected create index statement"));
  Index idx;
  idx.name = normalize_ident(ci->idx_name.name.value);
  idx.table_name = normalize_ident(ci->tbl_name.value);
  idx.root_page = root_page;
  idx.columns = TRY(resolve_sorted_columns(table, ci->columns));
  idx.unique = ci->unique;
  idx.has_rowid = table.has_rowid;
  idx.where_clause = ci->where_clause;
  if (ci->using_) {
    // Every read of the schema binds the method again: an attachment lives
    // only as long as the schema that holds it.
    // A method answers for the key alone: no row filter, no uniqueness.
    if (ci->where_clause) {
      return ombry::err(VarloError::parse("custom index module do not support partial indices"));
    }
    if (ci->unique) {
      return ombry::err(VarloError::parse("custom index module do not support UNIQUE indices"));
    }
    const std::string& method_name = ci->using_->value;
    auto method = methods ? methods(method_name) : nullptr;
    if (!method) {
      return ombry::err(VarloError::parse("unknown module name: '" + method_name + "'"));
    }
    IndexMethodConfiguration config;
    config.table_name = table.name;
    config.index_name = idx.name;
    config.columns = idx.columns;
    config.parameters = TRY(resolve_index_method_parameters(ci->with_clause));
    idx.index_method = TRY(method->attach(config));
  }
  return idx;
}

VResult<Index> Index::automatic_from_primary_key(
    const BTreeTable& table, std::pair<std::string, std::int64_t> name_and_root,
    std::size_t column_count, std::optional<ast::ResolveType> conflict_clause,
    const std::vector<std::optional<CollationSeq>>& collations) {
  Index idx;
  for (std::size_t i = 0; i < table.primary_key_columns.size(); ++i) {
    const auto& [key, order] = table.primary_key_columns[i];
    auto found = table.get_column(key);
    if (!found) {
      return ombry::err(VarloError::parse("Column " + key + " not found in table " + table.name));
    }
    IndexColumn ic;
    ic.name = normalize_ident(key);
    ic.order = order;
    ic.pos_in_table = found->first;
    ic.collation =
        (i < collations.size() && collations[i]) ? collations[i] : found->second->collation();
    ic.default_value = found->second->default_value;
    idx.columns.push_back(std::move(ic));
  }
  if (idx.columns.size() != column_count) {
    return ombry::err(
        VarloError::internal("primary key index column count mismatch on table " + table.name));
  }
  idx.name = normalize_ident(name_and_root.first);
  idx.table_name = table.name;
  idx.root_page = name_and_root.second;
  idx.unique = true;
  idx.has_rowid = table.has_rowid;
  idx.on_conflict = conflict_clause;
  return idx;
}

VResult<Index> Index::automatic_from_unique(
    const BTreeTable& table, std::pair<std::string, std::int64_t> name_and_root,
    std::vector<std::pair<std::size_t, ast::SortOrder>> keys,
    std::optional<ast::ResolveType> conflict_clause,
    const std::vector<std::optional<CollationSeq>>& collations) {
  Index idx;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto [pos, order] = keys[i];
    if (pos >= table.columns.size()) {
      return ombry::err(
          VarloError::parse("Unique constraint column not found in table " + table.name));
    }
    const Column& col = table.columns[pos];
    IndexColumn ic;
    ic.name = normalize_ident(col.name.value_or(""));
    ic.order = order;
    ic.pos_in_table = pos;
    ic.collation = (i < collations.size() && collations[i]) ? collations[i] : col.collation();
    ic.default_value = col.default_value;
    idx.columns.push_back(std::move(ic));
  }
  idx.name = normalize_ident(name_and_root.first);
  idx.table_name = table.name;
  idx.root_page = name_and_root.second;
  idx.unique = true;
  idx.has_rowid = table.has_rowid;
  idx.on_conflict = conflict_clause;
  return idx;
}

}  // namespace qorda_core::schema
