#include "engine/core/translate/expr/bind.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/expr/field_access.h"
#include "engine/core/translate/expr/walk.h"

namespace qorda_core::translate {

namespace {

using schema::eq_ignore_ascii_case;

bool is_rowid_name(std::string_view n) {
  return eq_ignore_ascii_case(n, "rowid") || eq_ignore_ascii_case(n, "_rowid_") ||
         eq_ignore_ascii_case(n, "oid");
}

std::optional<std::size_t> first_named_column(const Table& t, std::string_view n) {
  const auto& cols = t.columns();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name && eq_ignore_ascii_case(*cols[i].name, n)) return i;
  }
  return std::nullopt;
}

bool in_using(const JoinedTable& t, std::string_view n) {
  if (!t.join_info) return false;
  for (const auto& u : t.join_info->using_) {
    if (eq_ignore_ascii_case(u.value, n)) return true;
  }
  return false;
}

ast::Expr column_expr(ast::TableInternalId id, std::size_t col, const Table& t) {
  return ast::Expr::Column{std::nullopt, id, col, t.columns()[col].is_rowid_alias()};
}

// A generated column that is never stored is computed from other columns of
// its row: reading it reads them too.
template <class Ref>
void mark_used(Ref& ref, std::size_t col) {
  ref.mark_column_used(col);
  const schema::BTreeTable* bt = ref.table.btree();
  if (!bt || col >= bt->columns.size() || !bt->columns[col].is_virtual_generated()) return;
  auto graph = bt->column_graph();
  if (!graph.ok()) return;
  for (std::size_t d : graph.value()->dependencies[col]) ref.mark_column_used(d);
}

bool is_array_function(std::string_view name) {
  static constexpr std::string_view kArrayFunctions[] = {
      "array",        "array_slice",     "array_contains",  "array_contains_all", "array_position",
      "array_cat",    "string_to_array", "array_to_string", "array_set_element",  "array_length",
      "array_append", "array_remove",    "array_element",   "array_prepend",      "array_overlap"};
  return std::find(std::begin(kArrayFunctions), std::end(kArrayFunctions), name) !=
         std::end(kArrayFunctions);
}

// x IN t is x IN (SELECT * FROM t), and x IN f(args) reads the table-valued
// function the same way; the subquery's width is checked where it is planned.
ast::Expr in_table_as_select(ast::Expr::InTable in) {
  ast::SelectTable source =
      in.args.empty()
          ? ast::SelectTable{ast::SelectTable::Table{std::move(in.rhs), std::nullopt, std::nullopt}}
          : ast::SelectTable{
                ast::SelectTable::TableCall{std::move(in.rhs), std::move(in.args), std::nullopt}};
  ast::OneSelect::Select core;
  core.columns.emplace_back(ast::ResultColumn::Star{});
  core.from = ast::FromClause{ast::Box<ast::SelectTable>(std::move(source)), {}};
  ast::Select select;
  select.body.select = ast::OneSelect{std::move(core)};
  return ast::Expr::InSelect{std::move(in.lhs), in.not_, std::move(select)};
}

}  // namespace

VResult<void> check_custom_type_call(const ast::Expr::FunctionCall& f,
                                     const emitter::Resolver& resolver) {
  const std::string name = schema::normalize_ident(f.name.value);
  const bool is_array = is_array_function(name);
  const bool is_struct = name == "struct_pack" || name == "struct_extract";
  const bool is_union = name == "union_value" || name == "union_tag" || name == "union_extract";
  if (!is_array && !is_struct && !is_union) return {};
  if (!resolver.custom_types_enabled()) {
    const char* family = is_array ? "Array" : is_struct ? "Struct" : "Union";
    return ombry::err(VarloError::parse(std::string(family) +
                                        " features require --experimental-custom-types flag"));
  }
  if (is_array) return {};
  auto is_string = [](const ast::Expr& a) {
    const auto* lit = a.get_if<ast::Expr::Literal>();
    return lit && lit->literal.kind == ast::Literal::Kind::String;
  };
  auto refuse = [](const std::string& text) -> VResult<void> {
    return ombry::err(VarloError::parse(text));
  };
  if (name == "union_tag") {
    if (f.args.size() != 1) return refuse("union_tag() requires exactly 1 argument");
    return {};
  }
  if (name == "struct_pack") return {};
  if (f.args.size() != 2) return refuse(name + "() requires exactly 2 arguments");
  if (name == "union_value") {
    if (!is_string(*f.args[0])) {
      return refuse("union_value() first argument must be a string literal");
    }
  } else if (!is_string(*f.args[1])) {
    return refuse(name + "() second argument must be a string literal");
  }
  return {};
}

namespace {

struct Binder {
  TableReferences* tables;
  const std::vector<ResultSetColumn>* result_columns;
  emitter::Resolver& resolver;
  AliasPolicy policy;

  bool alias_lookup(ast::Expr& e, std::string_view n) {
    if (!result_columns) return false;
    for (const auto& rc : *result_columns) {
      if (rc.alias && eq_ignore_ascii_case(*rc.alias, n)) {
        ast::Expr copy = *rc.expr;
        e = std::move(copy);
        return true;
      }
    }
    return false;
  }

  VResult<void> bind_id(ast::Expr& e, const ast::Name& name) {
    const std::string written = name.value;
    if (!tables) {
      if (policy == AliasPolicy::AllowUnbound) return {};
      return ombry::err(VarloError::parse("no such column: " + written));
    }
    if (policy == AliasPolicy::AliasesFirst && alias_lookup(e, written)) return {};
    struct Candidate {
      ast::TableInternalId id;
      std::size_t col;
      const Table* table;
    };
    std::optional<Candidate> cand;
    for (auto& jt : tables->joined_tables) {
      auto col = first_named_column(jt.table, written);
      if (col) {
        if (cand) {
          if (in_using(jt, written)) continue;
          return ombry::err(VarloError::parse("ambiguous column name: " + written));
        }
        cand = Candidate{jt.internal_id, *col, &jt.table};
      } else if (jt.table.btree() && is_rowid_name(written)) {
        if (tables->joined_tables.size() != 1) {
          return ombry::err(VarloError::parse("ROWID is ambiguous"));
        }
        if (!jt.table.btree()->has_rowid) {
          return ombry::err(VarloError::parse("no such column: " + written));
        }
        e = ast::Expr::RowId{std::nullopt, jt.internal_id};
        return {};
      }
    }
    if (cand) {
      e = column_expr(cand->id, cand->col, *cand->table);
      mark_used(*tables->find_joined_table_mut(cand->id), cand->col);
      return {};
    }
    std::optional<std::pair<Candidate, std::size_t>> outer;
    for (auto& o : tables->outer_query_refs) {
      if (outer && o.scope_depth > outer->second) continue;
      auto col = first_named_column(o.table, written);
      if (!col || o.using_dedup_hidden_cols.bitset.get(*col)) continue;
      if (outer) return ombry::err(VarloError::parse("ambiguous column name: " + written));
      outer = std::make_pair(Candidate{o.internal_id, *col, &o.table}, o.scope_depth);
    }
    if (outer) {
      e = column_expr(outer->first.id, outer->first.col, *outer->first.table);
      mark_used(*tables->find_outer_query_ref_mut(outer->first.id), outer->first.col);
      return {};
    }
    if (policy == AliasPolicy::AliasesLast && alias_lookup(e, written)) return {};
    if (name.quote == '"' && !resolver.reject_double_quoted_strings()) {
      e = ast::Expr::Literal{ast::Literal::string(name.as_literal())};
      return {};
    }
    return ombry::err(VarloError::parse("no such column: " + written));
  }

  VResult<void> bind_qualified(ast::Expr& e, const ast::Name& tname, const ast::Name& cname) {
    if (!tables) {
      if (policy == AliasPolicy::AllowUnbound) return {};
      return ombry::err(VarloError::parse("no such column: " + tname.value + "." + cname.value));
    }
    const std::string t = schema::normalize_ident(tname.value);
    const std::string c = cname.value;
    std::optional<ast::Expr> found;
    std::optional<std::pair<ast::TableInternalId, std::size_t>> mark;
    bool any_table = false;
    auto lookup = [&](const Table& table, ast::TableInternalId id) -> std::optional<ast::Expr> {
      if (auto col = first_named_column(table, c)) {
        mark = std::make_pair(id, *col);
        return column_expr(id, *col, table);
      }
      if (table.btree() && is_rowid_name(c) && table.btree()->has_rowid) {
        return ast::Expr{ast::Expr::RowId{std::nullopt, id}};
      }
      return std::nullopt;
    };
    for (auto& jt : tables->joined_tables) {
      if (jt.identifier != t) continue;
      any_table = true;
      auto r = lookup(jt.table, jt.internal_id);
      if (!r) continue;
      if (found) {
        if (r->is<ast::Expr::Column>() && in_using(jt, c)) continue;
        return ombry::err(
            VarloError::parse("ambiguous column name: " + tname.value + "." + cname.value));
      }
      found = std::move(r);
    }
    if (found) {
      e = std::move(*found);
      if (auto* col = e.get_if<ast::Expr::Column>()) {
        mark_used(*tables->find_joined_table_mut(col->table), col->column);
      }
      return {};
    }
    if (any_table)
      return ombry::err(VarloError::parse("no such column: " + schema::normalize_ident(c)));
    for (auto& o : tables->outer_query_refs) {
      if (o.identifier != t) continue;
      auto r = lookup(o.table, o.internal_id);
      if (!r) return ombry::err(VarloError::parse("no such column: " + schema::normalize_ident(c)));
      e = std::move(*r);
      if (auto* col = e.get_if<ast::Expr::Column>()) {
        mark_used(o, col->column);
      } else {
        o.rowid_referenced = true;
      }
      return {};
    }
    // A CTE's name is no table of this query unless a FROM item names it.
    if (tables->ctes && tables->ctes->find(t)) {
      return ombry::err(VarloError::parse("no such column: " + tname.value + "." + cname.value));
    }
    // No table of that name: the qualifier may be a STRUCT or UNION column.
    auto custom = TRY(find_custom_type_column(*tables, t, resolver));
    if (!custom) return ombry::err(VarloError::parse("no such table: " + t));
    e = make_field_access_expr(custom->internal_id, custom->column, custom->is_rowid_alias,
                               schema::normalize_ident(c), *custom->type);
    mark_used(*tables->find_joined_table_mut(custom->internal_id), custom->column);
    return {};
  }

  // db.table.column: a table (or view) of that database among this
  // query's tables. False when the first name is no database or neither
  // this query nor that database has such a column (the name may read
  // otherwise).
  VResult<bool> bind_database_column(ast::Expr& e, const ast::Expr::DoublyQualified& d) {
    auto db = resolver.resolve_database_id(ast::QualifiedName{d.schema, d.table, std::nullopt});
    if (!db.ok()) return false;
    const std::string tname = schema::normalize_ident(d.table.value);
    const bool rowid_name = is_rowid_name(d.column.value);
    // A main-database name binds as the unqualified one would, so that
    // equal columns stay equal expressions.
    const std::optional<std::size_t> database =
        db.value() == emitter::MAIN_DB_ID ? std::nullopt : std::optional<std::size_t>(db.value());
    for (auto& jt : tables->joined_tables) {
      if (jt.identifier != tname || jt.database_id != db.value()) continue;
      if (auto col = first_named_column(jt.table, d.column.value)) {
        e = ast::Expr::Column{database, jt.internal_id, *col,
                              jt.table.columns()[*col].is_rowid_alias()};
        mark_used(jt, *col);
        return true;
      }
      if (rowid_name && jt.table.btree() && jt.table.btree()->has_rowid) {
        e = ast::Expr::RowId{database, jt.internal_id};
        return true;
      }
    }
    // A table of an enclosing query (correlated subqueries).
    for (auto& o : tables->outer_query_refs) {
      if (o.identifier != tname) continue;
      if (auto col = first_named_column(o.table, d.column.value)) {
        e = ast::Expr::Column{database, o.internal_id, *col,
                              o.table.columns()[*col].is_rowid_alias()};
        mark_used(o, *col);
        return true;
      }
      if (rowid_name && o.table.btree() && o.table.btree()->has_rowid) {
        e = ast::Expr::RowId{database, o.internal_id};
        o.rowid_referenced = true;
        return true;
      }
    }
    std::shared_ptr<const schema::Schema> held = resolver.schema_ref();
    if (db.value() != emitter::MAIN_DB_ID) {
      auto other = resolver.cached_non_main_schema(db.value());
      if (!other.ok()) return false;
      held = other.value();
    }
    auto table = held->get_table(d.table.value);
    if (!table || !first_named_column(*table, d.column.value)) return false;
    return ombry::err(VarloError::parse(
        "table " + tname +
        " is not in FROM clause \xE2\x80\x94 cross-database column references require the table "
        "to be explicitly joined"));
  }

  // a.b.c read as table a, column b and field c, or as column a, field b
  // and subfield c.
  VResult<bool> bind_field_readings(ast::Expr& e, const ast::Expr::DoublyQualified& d) {
    const std::string a = schema::normalize_ident(d.schema.value);
    const std::string b = schema::normalize_ident(d.table.value);
    const std::string c = schema::normalize_ident(d.column.value);
    const Table* table = nullptr;
    ast::TableInternalId id{};
    JoinedTable* joined = nullptr;
    OuterQueryReference* outer = nullptr;
    for (auto& jt : tables->joined_tables) {
      if (jt.identifier == a) {
        table = &jt.table;
        id = jt.internal_id;
        joined = &jt;
        break;
      }
    }
    if (!table) {
      for (auto& o : tables->outer_query_refs) {
        if (o.identifier == a) {
          table = &o.table;
          id = o.internal_id;
          outer = &o;
          break;
        }
      }
    }
    if (table) {
      if (auto col = first_named_column(*table, b)) {
        const schema::Column& column = table->columns()[*col];
        auto type = resolver.schema().get_type_def_unchecked(column.ty_str);
        if (!type || (type->kind != schema::TypeDef::Kind::Struct &&
                      type->kind != schema::TypeDef::Kind::Union)) {
          return ombry::err(VarloError::parse("column '" + b +
                                              "' is not a STRUCT or UNION type; cannot access "
                                              "field '" +
                                              c + "'"));
        }
        e = make_field_access_expr(id, *col, column.is_rowid_alias(), c, *type);
        if (joined) mark_used(*joined, *col);
        if (outer) mark_used(*outer, *col);
        return true;
      }
    }
    auto custom = TRY(find_custom_type_column(*tables, a, resolver));
    if (!custom) return false;
    const schema::TypeDef& t = *custom->type;
    std::string member_type;
    if (auto v = t.find_union_variant(b)) {
      member_type = v->variant->type;
    } else if (auto f = t.find_struct_field(b)) {
      member_type = f->field->type;
    } else {
      return false;
    }
    auto inner = resolver.schema().get_type_def_unchecked(member_type);
    if (!inner || !inner->find_struct_field(c)) return false;
    ast::Expr base = ast::Expr::Column{std::nullopt, custom->internal_id, custom->column,
                                       custom->is_rowid_alias};
    ast::Expr middle = ast::Expr::FieldAccess{std::move(base), ast::Name::bare(b), std::nullopt};
    e = ast::Expr::FieldAccess{std::move(middle), ast::Name::bare(c), std::nullopt};
    mark_used(*tables->find_joined_table_mut(custom->internal_id), custom->column);
    return true;
  }

  VResult<void> bind_doubly_qualified(ast::Expr& e, const ast::Expr::DoublyQualified& d) {
    const std::string written = d.schema.value + "." + d.table.value + "." + d.column.value;
    if (!tables) {
      if (policy == AliasPolicy::AllowUnbound) return {};
      return ombry::err(VarloError::parse("no such column: " + written));
    }
    if (TRY(bind_database_column(e, d))) return {};
    if (TRY(bind_field_readings(e, d))) return {};
    return ombry::err(VarloError::parse("no such column or database: " + written));
  }

  VResult<WalkControl> visit(ast::Expr& e) {
    if (auto* id = e.get_if<ast::Expr::Id>()) {
      ast::Name name = id->name;
      TRY(bind_id(e, name));
    } else if (auto* q = e.get_if<ast::Expr::Qualified>()) {
      ast::Name t = q->table, c = q->column;
      TRY(bind_qualified(e, t, c));
    } else if (auto* d = e.get_if<ast::Expr::DoublyQualified>()) {
      ast::Expr::DoublyQualified names = *d;
      TRY(bind_doubly_qualified(e, names));
    } else if (const auto* f = e.get_if<ast::Expr::FunctionCall>()) {
      TRY(check_custom_type_call(*f, resolver));
    } else if (auto* in = e.get_if<ast::Expr::InTable>()) {
      e = in_table_as_select(std::move(*in));
    }
    return WalkControl::Continue;
  }
};

}  // namespace

VResult<void> bind_and_rewrite_expr(ast::Expr& expr, TableReferences* tables,
                                    const std::vector<ResultSetColumn>* result_columns,
                                    emitter::Resolver& resolver, AliasPolicy policy) {
  Binder b{tables, result_columns, resolver, policy};
  return walk_expr_mut(expr, [&](ast::Expr& e) { return b.visit(e); });
}

}  // namespace qorda_core::translate
