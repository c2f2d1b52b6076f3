// Statements that change data: INSERT with its ON CONFLICT chain and
// RETURNING, UPDATE with SET lists, DELETE, and the conflict-resolution words.
#include "engine/parser/src/grammar.h"
#include "engine/parser/src/parser_internal.h"

namespace qorda_parser::parser {

using namespace token;
using namespace ast;
using detail::kNameStart;
using ombry::err;

PResult<ResolveType> Grammar::parse_resolve_type() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_IGNORE) {
    consume();
    return ResolveType::Ignore;
  }
  if (t == TK_REPLACE) {
    consume();
    return ResolveType::Replace;
  }
  return parse_raise_type();
}

PResult<std::optional<ResolveType>> Grammar::parse_or_conflict() {
  if (!TRY(eat_if(TK_OR))) return std::optional<ResolveType>{};
  const ResolveType r = TRY(parse_resolve_type());
  return std::optional<ResolveType>(r);
}

PResult<std::optional<ResolveType>> Grammar::parse_on_conflict() {
  if (!TRY(eat_if(TK_ON))) return std::optional<ResolveType>{};
  TRY(expect<TK_CONFLICT>());
  const ResolveType r = TRY(parse_resolve_type());
  return std::optional<ResolveType>(r);
}

PResult<std::vector<ResultColumn>> Grammar::parse_returning() {
  if (!TRY(eat_if(TK_RETURNING))) return std::vector<ResultColumn>{};
  return parse_select_columns();
}

PResult<Stmt> Grammar::parse_insert_without_cte(std::optional<With> with) {
  Stmt::Insert ins;
  ins.with = std::move(with);
  const Token first = *TRY(eat());
  if (first.token_type == TK_REPLACE) {
    ins.or_conflict = ResolveType::Replace;
  } else {
    ins.or_conflict = TRY(parse_or_conflict());
  }
  TRY(expect<TK_INTO>());
  ins.tbl_name = TRY(parse_fullname(true));
  ins.columns = TRY(parse_nm_list_opt());
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_DEFAULT) {
    if (!ins.columns.empty()) {
      return err(Error::custom("0 values for " + std::to_string(ins.columns.size()) + " columns"));
    }
    consume();
    TRY(expect<TK_VALUES>());
    ins.returning = TRY(parse_returning());
    ins.body = InsertBody::DefaultValues{};
    return ins;
  }
  Select select = TRY(parse_select());
  if (!ins.columns.empty()) {
    if (const auto count = select.column_count(); count && *count != ins.columns.size()) {
      return err(Error::custom(std::to_string(*count) + " values for " +
                               std::to_string(ins.columns.size()) + " columns"));
    }
  }
  UpsertAndReturning rest = TRY(parse_upsert());
  ins.returning = std::move(rest.returning);
  ins.body = InsertBody::Select{std::move(select), std::move(rest.upsert)};
  return ins;
}

PResult<Grammar::UpsertAndReturning> Grammar::parse_upsert() {
  // The clauses are read in a loop and linked afterwards, last one first, so
  // a long chain costs no stack.
  std::vector<Upsert> clauses;
  UpsertAndReturning out;
  for (;;) {
    const TokenType t = TRY(peek_type());
    if (t == TK_RETURNING) {
      out.returning = TRY(parse_returning());
      break;
    }
    if (t != TK_ON) break;
    consume();
    TRY(expect<TK_CONFLICT>());
    const TokenType target = TRY(peek_type());
    if (target == TK_EOF) return err(Error::unexpected_eof());
    std::optional<UpsertIndex> index;
    if (target == TK_LP) {
      consume();
      UpsertIndex ix;
      ix.targets = TRY(parse_sort_list());
      TRY(expect<TK_RP>());
      ix.where_clause = TRY(parse_where());
      index = std::move(ix);
    }
    TRY(expect<TK_DO>());
    const TokenType action = TRY(peek_type());
    if (action == TK_EOF) return err(Error::unexpected_eof());
    if (action != TK_UPDATE && action != TK_NOTHING) {
      return err(unexpected<TK_NOTHING, TK_UPDATE>());
    }
    consume();
    const bool has_target = index.has_value();
    if (action == TK_NOTHING) {
      clauses.emplace_back(std::move(index), UpsertDo(UpsertDo::Nothing{}));
    } else {
      TRY(expect<TK_SET>());
      UpsertDo::Set set;
      set.sets = TRY(parse_set_list());
      set.where_clause = TRY(parse_where());
      clauses.emplace_back(std::move(index), UpsertDo(std::move(set)));
    }
    if (!has_target) {
      // Only a clause with a conflict target may be followed by another.
      out.returning = TRY(parse_returning());
      break;
    }
  }
  std::optional<Box<Upsert>> next;
  for (auto it = clauses.rbegin(); it != clauses.rend(); ++it) {
    it->next = std::move(next);
    next = Box<Upsert>(std::move(*it));
  }
  out.upsert = std::move(next);
  return out;
}

PResult<Stmt> Grammar::parse_update_without_cte(std::optional<With> with) {
  consume();  // UPDATE
  Update u;
  u.with = std::move(with);
  u.or_conflict = TRY(parse_or_conflict());
  u.tbl_name = TRY(parse_fullname(true));
  u.indexed = TRY(parse_indexed());
  TRY(expect<TK_SET>());
  u.sets = TRY(parse_set_list());
  u.from = TRY(parse_from_clause_opt());
  u.where_clause = TRY(parse_where());
  u.returning = TRY(parse_returning());
  u.order_by = TRY(parse_order_by());
  u.limit = TRY(parse_limit());
  if (!u.limit && !u.order_by.empty()) {
    return err(Error::custom("ORDER BY without LIMIT on UPDATE"));
  }
  return Stmt(std::move(u));
}

PResult<Stmt> Grammar::parse_delete_without_cte(std::optional<With> with) {
  consume();  // DELETE
  Stmt::Delete d;
  d.with = std::move(with);
  TRY(expect<TK_FROM>());
  d.tbl_name = TRY(parse_fullname(true));
  d.indexed = TRY(parse_indexed());
  d.where_clause = TRY(parse_where());
  d.returning = TRY(parse_returning());
  d.order_by = TRY(parse_order_by());
  d.limit = TRY(parse_limit());
  if (!d.limit && !d.order_by.empty()) {
    return err(Error::custom("ORDER BY without LIMIT on DELETE"));
  }
  return Stmt(std::move(d));
}

PResult<std::vector<Set>> Grammar::parse_set_list() {
  std::vector<Set> sets;
  sets.push_back(TRY(parse_set()));
  while (TRY(eat_if(TK_COMMA))) sets.push_back(TRY(parse_set()));
  return sets;
}

PResult<Set> Grammar::parse_set() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_LP) {
    consume();
    auto names = TRY(parse_nm_list());
    TRY(expect<TK_RP>());
    TRY(expect<TK_EQ>());
    Box<Expr> e = TRY(parse_expr(0));
    return Set{std::move(names), std::move(e)};
  }
  if (!kNameStart.contains(t)) {
    return err(unexpected<TK_LP, TK_ID, TK_STRING, TK_JOIN_KW, TK_INDEXED, TK_LBRACKET>());
  }
  Name column = TRY(parse_nm());
  const TokenType after = TRY(peek_type());
  if (after == TK_LBRACKET) {
    // a[i] = v assigns one element: a = array_set_element(a, i, v).
    consume();
    Box<Expr> index = TRY(parse_expr(0));
    TRY(expect<TK_RBRACKET>());
    TRY(expect<TK_EQ>());
    Box<Expr> value = TRY(parse_expr(0));
    ExprList args;
    args.push_back(Expr::Id{column});
    args.push_back(std::move(index));
    args.push_back(std::move(value));
    Expr::FunctionCall call{Name::from_bytes("array_set_element"),
                            std::nullopt,
                            std::move(args),
                            {},
                            {},
                            FunctionTail{}};
    return Set{{std::move(column)}, Box<Expr>(std::move(call))};
  }
  if (after == TK_EOF) return err(Error::unexpected_eof());
  TRY(expect<TK_EQ>());
  Box<Expr> e = TRY(parse_expr(0));
  return Set{{std::move(column)}, std::move(e)};
}

}  // namespace qorda_parser::parser
