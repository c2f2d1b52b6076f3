// A table definition written back as CREATE TABLE text, and read from it.
// ALTER TABLE stores the written text as the table's schema SQL and the
// loader compiles it again, so the text carries every property that
// create_table reads: collations, the hidden flag (part of the type text),
// sort orders, ON CONFLICT clauses, type sizes and the order in which the
// unique sets come back, which decides the numbering of automatic indexes.
// The text is built as a syntax tree and printed by the SQL printer, whose
// output parses back to an equal tree.
#include <algorithm>

#include "engine/core/schema/parser_error.h"
#include "engine/core/schema/table.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::schema {

namespace {

using ast::ColumnConstraint;
using ast::NamedColumnConstraint;
using ast::NamedTableConstraint;
using ast::TableConstraint;

ast::Name bare(std::string value) { return ast::Name::bare(std::move(value)); }

std::optional<ast::SortOrder> written_order(ast::SortOrder o) {
  if (o == ast::SortOrder::Desc) return o;
  return std::nullopt;
}

ast::SortedColumn key_column(const std::string& name, ast::SortOrder order,
                             const std::optional<CollationSeq>& collation) {
  ast::Box<ast::Expr> e = ast::Expr::Id{bare(name)};
  if (collation) e = ast::Expr::Collate{std::move(e), bare(collation->name())};
  return ast::SortedColumn{std::move(e), written_order(order), std::nullopt};
}

ast::ForeignKeyClause fk_clause(const ForeignKey& fk) {
  ast::ForeignKeyClause clause;
  clause.tbl_name = bare(fk.parent_table);
  for (const auto& p : fk.parent_columns) {
    clause.columns.push_back(ast::IndexedColumn{bare(p), std::nullopt, std::nullopt});
  }
  if (fk.on_delete != ast::RefAct::NoAction) {
    clause.args.push_back(ast::RefArg{ast::RefArg::OnDelete{fk.on_delete}});
  }
  if (fk.on_update != ast::RefAct::NoAction) {
    clause.args.push_back(ast::RefArg{ast::RefArg::OnUpdate{fk.on_update}});
  }
  return clause;
}

std::optional<ast::DeferSubclause> fk_defer(const ForeignKey& fk) {
  if (!fk.deferred) return std::nullopt;
  return ast::DeferSubclause{true, ast::InitDeferredPred::InitiallyDeferred};
}

bool one_plain_column(const UniqueSet& s) {
  return s.columns.size() == 1 && !s.collations.empty() && !s.collations[0].has_value();
}

bool same_names(const UniqueSet& s, const std::vector<std::pair<std::string, ast::SortOrder>>& k) {
  if (s.columns.size() != k.size()) return false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (!eq_ignore_ascii_case(s.columns[i].first, k[i].first)) return false;
  }
  return true;
}

}  // namespace

std::string BTreeTable::to_sql() const {
  ast::CreateTableBody::ColumnsAndConstraints cc;
  const bool single_pk = primary_key_columns.size() == 1;

  auto position_of = [&](std::string_view n) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name && eq_ignore_ascii_case(*columns[i].name, n)) return i;
    }
    return std::nullopt;
  };
  auto exact_column = [&](const UniqueSet& s) -> std::optional<std::size_t> {
    if (!one_plain_column(s)) return std::nullopt;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].name && *columns[i].name == s.columns[0].first) return i;
    }
    return std::nullopt;
  };

  // Column-level constraints come back first, in column order, so the
  // longest prefix of the unique sets that can be written with its columns
  // is; the rest follow as table constraints in their order.
  std::size_t prefix = 0;
  std::vector<std::vector<std::size_t>> sets_of_column(columns.size());
  {
    std::size_t last_pos = 0;
    for (; prefix < unique_sets.size(); ++prefix) {
      const UniqueSet& s = unique_sets[prefix];
      auto pos = exact_column(s);
      if (!pos || *pos < last_pos) break;
      const Column& col = columns[*pos];
      if (s.is_primary_key ? !(single_pk && col.primary_key()) : !col.unique()) break;
      if (s.is_primary_key && !has_rowid && !single_pk) break;
      last_pos = *pos;
      sets_of_column[*pos].push_back(prefix);
    }
  }

  // Where the PRIMARY KEY goes when no unique set stands for it: a rowid
  // alias, or a key that a same-named earlier set absorbed.
  std::optional<std::size_t> pk_set;
  for (std::size_t i = 0; i < unique_sets.size(); ++i) {
    if (unique_sets[i].is_primary_key) pk_set = i;
  }
  std::optional<std::size_t> pk_column_level;  // column position
  std::optional<std::size_t> pk_after_set;     // written as table constraint after this set
  bool pk_table_first = false;
  if (!pk_set && !primary_key_columns.empty()) {
    const auto& [key, order] = primary_key_columns[0];
    auto pos = single_pk ? position_of(key) : std::nullopt;
    std::optional<std::size_t> keeper;
    for (std::size_t i = 0; i < unique_sets.size(); ++i) {
      if (same_names(unique_sets[i], primary_key_columns)) {
        keeper = i;
        break;
      }
    }
    const bool name_exact = pos && columns[*pos].name && *columns[*pos].name == key;
    if (pos && columns[*pos].is_rowid_alias()) {
      // Only an ascending column-level key stays an alias when written so.
      if (name_exact && order == ast::SortOrder::Asc) {
        pk_column_level = pos;
      } else {
        pk_table_first = true;
      }
    } else if (keeper) {
      if (name_exact && *keeper < prefix) {
        pk_column_level = pos;
      } else {
        pk_after_set = keeper;
      }
    } else {
      pk_table_first = true;
    }
  }

  auto pk_constraint_column = [&](ast::SortOrder order) {
    return ColumnConstraint{ColumnConstraint::PrimaryKey{
        written_order(order), rowid_alias_conflict_clause, has_autoincrement}};
  };
  auto pk_table_constraint = [&](std::optional<ast::ResolveType> conflict,
                                 const std::vector<std::optional<CollationSeq>>& collations) {
    TableConstraint::PrimaryKey p;
    for (std::size_t i = 0; i < primary_key_columns.size(); ++i) {
      const auto& [name, order] = primary_key_columns[i];
      p.columns.push_back(
          key_column(name, order, i < collations.size() ? collations[i] : std::nullopt));
    }
    p.auto_increment = has_autoincrement;
    p.conflict_clause = conflict;
    return NamedTableConstraint{std::nullopt, TableConstraint{std::move(p)}};
  };
  auto set_table_constraint = [&](const UniqueSet& s) {
    if (s.is_primary_key) return pk_table_constraint(rowid_alias_conflict_clause, s.collations);
    TableConstraint::Unique u;
    for (std::size_t i = 0; i < s.columns.size(); ++i) {
      u.columns.push_back(key_column(s.columns[i].first, s.columns[i].second,
                                     i < s.collations.size() ? s.collations[i] : std::nullopt));
    }
    u.conflict_clause = s.conflict_clause;
    return NamedTableConstraint{std::nullopt, TableConstraint{std::move(u)}};
  };

  for (std::size_t ci = 0; ci < columns.size(); ++ci) {
    const Column& col = columns[ci];
    ast::ColumnDefinition def;
    def.col_name = bare(col.name.value_or(std::string()));
    if (!col.ty_str.empty() || !col.ty_params.empty()) {
      // The size goes into the type's text so it is written as declared,
      // VARCHAR(20); it parses back into the size.
      ast::Type ty;
      ty.name = col.ty_str;
      if (!col.ty_params.empty()) {
        ty.name += "(" + ast::fmt::to_sql(*col.ty_params[0]);
        if (col.ty_params.size() > 1) ty.name += ", " + ast::fmt::to_sql(*col.ty_params[1]);
        ty.name += ")";
      }
      ty.array_dimensions = col.array_dimensions();
      def.col_type = std::move(ty);
    }
    auto& cons = def.constraints;
    const bool implied_notnull =
        !has_rowid &&
        std::any_of(primary_key_columns.begin(), primary_key_columns.end(), [&](const auto& k) {
          return col.name && eq_ignore_ascii_case(k.first, *col.name);
        });
    if (col.explicit_notnull || (col.notnull() && !implied_notnull)) {
      cons.push_back({std::nullopt, ColumnConstraint{ColumnConstraint::NotNull{
                                        false, col.notnull_conflict_clause}}});
    }
    bool wrote_unique = false, wrote_pk = false;
    for (std::size_t si : sets_of_column[ci]) {
      const UniqueSet& s = unique_sets[si];
      if (s.is_primary_key) {
        cons.push_back({std::nullopt, pk_constraint_column(s.columns[0].second)});
        wrote_pk = true;
      } else {
        cons.push_back(
            {std::nullopt, ColumnConstraint{ColumnConstraint::Unique{s.conflict_clause}}});
        wrote_unique = true;
      }
    }
    if (pk_column_level && *pk_column_level == ci && !wrote_pk) {
      cons.push_back({std::nullopt, pk_constraint_column(primary_key_columns[0].second)});
    }
    if (col.unique() && !wrote_unique) {
      cons.push_back({std::nullopt, ColumnConstraint{ColumnConstraint::Unique{std::nullopt}}});
    }
    if (auto coll = col.collation()) {
      cons.push_back(
          {std::nullopt, ColumnConstraint{ColumnConstraint::Collate{bare(coll->name())}}});
    }
    if (col.default_value) {
      cons.push_back(
          {std::nullopt, ColumnConstraint{ColumnConstraint::Default{*col.default_value}}});
    }
    if (const auto* g = col.generated_type.as_virtual()) {
      cons.push_back({std::nullopt, ColumnConstraint{ColumnConstraint::Generated{
                                        g->expr, g->stored ? ast::GeneratedColumnType::Stored
                                                           : ast::GeneratedColumnType::Virtual}}});
    }
    for (const auto& ch : check_constraints) {
      if (ch.from_domain || !ch.column || !col.name || *ch.column != *col.name) continue;
      std::optional<ast::Name> n;
      if (ch.name) n = bare(*ch.name);
      cons.push_back({n, ColumnConstraint{ColumnConstraint::Check{ch.expr}}});
    }
    cc.columns.push_back(std::move(def));
  }

  // Foreign keys: table-level ones come first in the list, column-level
  // ones after them and numbered from 0. Column-level keys are written
  // with their column, so both keep their numbers.
  std::size_t table_fk_count = foreign_keys.size();
  for (std::size_t i = 0; i < foreign_keys.size(); ++i) {
    if (foreign_keys[i]->decl_order < i) {
      table_fk_count = i;
      break;
    }
  }
  if (table_fk_count == foreign_keys.size()) {
    // Either every key is table-level or every key is column-level: the
    // two read back alike unless a child name is not in lower case, which
    // only a column-level key keeps.
    for (const auto& fk : foreign_keys) {
      if (fk->child_columns.size() == 1 &&
          normalize_ident(fk->child_columns[0]) != fk->child_columns[0]) {
        table_fk_count = 0;
        break;
      }
    }
  }
  for (std::size_t i = table_fk_count; i < foreign_keys.size(); ++i) {
    const ForeignKey& fk = *foreign_keys[i];
    for (std::size_t ci = 0; ci < columns.size(); ++ci) {
      if (columns[ci].name && fk.child_columns.size() == 1 &&
          *columns[ci].name == fk.child_columns[0]) {
        cc.columns[ci].constraints.push_back(
            {std::nullopt,
             ColumnConstraint{ColumnConstraint::ForeignKey{fk_clause(fk), fk_defer(fk)}}});
        break;
      }
    }
  }

  if (pk_table_first)
    cc.constraints.push_back(pk_table_constraint(rowid_alias_conflict_clause, {}));
  for (std::size_t i = prefix; i < unique_sets.size(); ++i) {
    cc.constraints.push_back(set_table_constraint(unique_sets[i]));
    if (pk_after_set && *pk_after_set == i) {
      cc.constraints.push_back(pk_table_constraint(rowid_alias_conflict_clause, {}));
    }
  }
  if (pk_after_set && *pk_after_set < prefix) {
    cc.constraints.push_back(pk_table_constraint(rowid_alias_conflict_clause, {}));
  }
  // A key set whose clause came from a later duplicate of it: the
  // duplicate is written again so the clause merges back the same way.
  if (pk_set && unique_sets[*pk_set].conflict_clause != rowid_alias_conflict_clause) {
    TableConstraint::Unique u;
    for (const auto& [name, order] : unique_sets[*pk_set].columns) {
      u.columns.push_back(key_column(name, order, std::nullopt));
    }
    u.conflict_clause = unique_sets[*pk_set].conflict_clause;
    cc.constraints.push_back({std::nullopt, TableConstraint{std::move(u)}});
  }
  for (std::size_t i = 0; i < table_fk_count; ++i) {
    const ForeignKey& fk = *foreign_keys[i];
    TableConstraint::ForeignKey f;
    for (const auto& c : fk.child_columns) {
      f.columns.push_back(ast::IndexedColumn{bare(c), std::nullopt, std::nullopt});
    }
    f.clause = fk_clause(fk);
    f.defer_clause = fk_defer(fk);
    cc.constraints.push_back({std::nullopt, TableConstraint{std::move(f)}});
  }
  for (const auto& ch : check_constraints) {
    if (ch.column) continue;
    std::optional<ast::Name> n;
    if (ch.name) n = bare(*ch.name);
    cc.constraints.push_back({n, TableConstraint{TableConstraint::Check{ch.expr}}});
  }
  if (is_strict) cc.options.strict_text = "STRICT";
  if (!has_rowid) cc.options.without_rowid_text = "WITHOUT ROWID";

  ast::Stmt::CreateTable stmt;
  stmt.tbl_name = ast::QualifiedName::single(bare(name));
  stmt.body = ast::CreateTableBody{std::move(cc)};
  return ast::fmt::to_sql(ast::Stmt{std::move(stmt)});
}

VResult<BTreeTable> BTreeTable::from_sql(std::string_view sql, std::int64_t root_page) {
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd) return ombry::err(from_parser_error(cmd.error(), ParserErrorAs::Definition));
  const ast::Stmt::CreateTable* ct = *cmd ? (*cmd)->stmt.get_if<ast::Stmt::CreateTable>() : nullptr;
  if (!ct) return ombry::err(VarloError::internal("Expected CREATE TABLE statement"));
  return create_table(ct->tbl_name.name.value, ct->body, root_page);
}

}  // namespace qorda_core::schema
