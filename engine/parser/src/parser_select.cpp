// Queries: SELECT and VALUES cores, compound arms, result columns, FROM
// clauses and joins, WITH clauses.
#include "engine/parser/src/grammar.h"
#include "engine/parser/src/parser_internal.h"

namespace qorda_parser::parser {

using namespace token;
using namespace ast;
using detail::iequals;
using detail::kFallback;
using detail::kNameStart;
using detail::kNameToken;
using ombry::err;

namespace {

// Decodes one UTF-8 code point at s[i] (valid UTF-8 assumed); returns its
// length through len.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3F);
  }
  len = 4;
  return ((c & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
         (static_cast<unsigned char>(s[i + 3]) & 0x3F);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// A join word as written, in double quotes with " and \ escaped.
std::string quote_word(std::string_view word) {
  std::string out = "\"";
  for (char c : to_utf8(word)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::uint8_t> join_type_from_bytes(std::string_view w) {
  if (iequals(w, "cross")) return JoinType::INNER | JoinType::CROSS;
  if (iequals(w, "full")) return JoinType::LEFT | JoinType::RIGHT | JoinType::OUTER;
  if (iequals(w, "inner")) return JoinType::INNER;
  if (iequals(w, "left")) return JoinType::LEFT | JoinType::OUTER;
  if (iequals(w, "natural")) return JoinType::NATURAL;
  if (iequals(w, "outer")) return JoinType::OUTER;
  if (iequals(w, "right")) return JoinType::RIGHT | JoinType::OUTER;
  return std::nullopt;
}

}  // namespace

// --- SELECT ----------------------------------------------------------------------

PResult<Select> Grammar::parse_select() {
  TRY(enter_query(offset()));
  DepthGuard guard{query_depth_};
  auto with = TRY(parse_with());
  return parse_select_body(std::move(with));
}

PResult<Select> Grammar::parse_select_without_cte(std::optional<With> with) {
  TRY(enter_query(offset()));
  DepthGuard guard{query_depth_};
  return parse_select_body(std::move(with));
}

PResult<Select> Grammar::parse_select_body(std::optional<With> with) {
  OneSelect first = TRY(parse_one_select());
  std::vector<CompoundSelect> compounds;
  for (;;) {
    const TokenType t = TRY(peek_type());
    CompoundOperator op;
    if (t == TK_INTERSECT) {
      op = CompoundOperator::Intersect;
    } else if (t == TK_EXCEPT) {
      op = CompoundOperator::Except;
    } else if (t == TK_UNION) {
      op = CompoundOperator::Union;
    } else {
      break;
    }
    consume();
    if (op == CompoundOperator::Union && TRY(eat_if(TK_ALL))) op = CompoundOperator::UnionAll;
    OneSelect arm = TRY(parse_one_select());
    compounds.push_back(CompoundSelect{op, std::move(arm)});
  }
  Select s{std::move(with), SelectBody{std::move(first), std::move(compounds)}, {}, std::nullopt};
  s.order_by = TRY(parse_order_by());
  s.limit = TRY(parse_limit());
  return s;
}

PResult<OneSelect> Grammar::parse_one_select() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_SELECT) {
    consume();
    OneSelect::Select core;
    core.distinctness = TRY(parse_distinct());
    core.columns = TRY(parse_select_columns());
    core.from = TRY(parse_from_clause_opt());
    core.where_clause = TRY(parse_where());
    core.group_by = TRY(parse_group_by());
    core.window_clause = TRY(parse_window_clause());
    return OneSelect(std::move(core));
  }
  if (t != TK_VALUES) return err(unexpected<TK_SELECT, TK_VALUES>());
  consume();
  OneSelect::Values values;
  TRY(expect<TK_LP>());
  values.rows.push_back(TRY(parse_nexpr_list()));
  TRY(expect<TK_RP>());
  const std::size_t width = values.rows.front().size();
  while (TRY(eat_if(TK_COMMA))) {
    TRY(expect<TK_LP>());
    ExprList row = TRY(parse_nexpr_list());
    if (row.size() != width) {
      return err(Error::custom("all VALUES must have the same number of terms"));
    }
    values.rows.push_back(std::move(row));
    TRY(expect<TK_RP>());
  }
  return OneSelect(std::move(values));
}

PResult<std::optional<Distinctness>> Grammar::parse_distinct() {
  const TokenType t = TRY(peek_type());
  if (t == TK_DISTINCT) {
    consume();
    return std::optional<Distinctness>(Distinctness::Distinct);
  }
  if (t == TK_ALL) {
    consume();
    return std::optional<Distinctness>(Distinctness::All);
  }
  return std::optional<Distinctness>{};
}

PResult<std::vector<ResultColumn>> Grammar::parse_select_columns() {
  std::vector<ResultColumn> columns;
  columns.push_back(TRY(parse_select_column()));
  while (TRY(eat_if(TK_COMMA))) columns.push_back(TRY(parse_select_column()));
  return columns;
}

PResult<ResultColumn> Grammar::parse_select_column() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_STAR) {
    consume();
    return ResultColumn(ResultColumn::Star{});
  }
  if (kNameStart.contains(t)) {
    // name.* is the one form tried and abandoned: on any failure the
    // position is put back and the expression form reads the same tokens.
    const Position saved = save();
    auto name = parse_nm();
    if (name) {
      auto dot = eat_if(TK_DOT);
      if (dot && *dot) {
        auto star = eat_if(TK_STAR);
        if (star && *star) return ResultColumn(ResultColumn::TableStar{std::move(*name)});
      }
    }
    restore(saved);
  }
  const std::size_t start = offset();
  Box<Expr> expr = TRY(parse_expr(0));
  const std::size_t end = offset();
  std::optional<As> alias = TRY(parse_as());
  if (!alias) {
    const std::string_view text = lexer_.input().substr(start, end - start);
    if (is_valid_utf8(text)) {
      const std::string_view trimmed = trim_unicode(text);
      if (!trimmed.empty()) {
        alias = As{As::Kind::ImplicitColumnName, Name::bare(std::string(trimmed))};
      }
    }
  }
  return ResultColumn(ResultColumn::Expr{std::move(expr), std::move(alias)});
}

PResult<std::optional<Box<Expr>>> Grammar::parse_where() {
  if (!TRY(eat_if(TK_WHERE))) return std::optional<Box<Expr>>{};
  Box<Expr> e = TRY(parse_expr(0));
  return std::optional<Box<Expr>>(std::move(e));
}

PResult<std::optional<GroupBy>> Grammar::parse_group_by() {
  const TokenType t = TRY(peek_type());
  GroupBy g;
  if (t == TK_GROUP) {
    consume();
    TRY(expect<TK_BY>());
    g.exprs = TRY(parse_nexpr_list());
  } else if (t != TK_HAVING) {
    return std::optional<GroupBy>{};
  }
  if (TRY(eat_if(TK_HAVING))) g.having = TRY(parse_expr(0));
  if (g.exprs.empty() && !g.having) return std::optional<GroupBy>{};
  return std::optional<GroupBy>(std::move(g));
}

// --- FROM ----------------------------------------------------------------------------------

PResult<std::optional<FromClause>> Grammar::parse_from_clause_opt() {
  if (!TRY(eat_if(TK_FROM))) return std::optional<FromClause>{};
  FromClause f = TRY(parse_from_clause());
  return std::optional<FromClause>(std::move(f));
}

PResult<FromClause> Grammar::parse_from_clause() {
  SelectTable first = TRY(parse_from_item());
  auto joins = TRY(parse_joined_tables());
  return FromClause{Box<SelectTable>(std::move(first)), std::move(joins)};
}

PResult<SelectTable> Grammar::parse_from_item() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (kNameStart.contains(t)) {
    QualifiedName name = TRY(parse_fullname(false));
    if (TRY(eat_if(TK_LP))) {
      ExprList args = TRY(parse_expr_list());
      TRY(expect<TK_RP>());
      auto alias = TRY(parse_as());
      return SelectTable(
          SelectTable::TableCall{std::move(name), std::move(args), std::move(alias)});
    }
    auto alias = TRY(parse_as());
    auto indexed = TRY(parse_indexed());
    return SelectTable(SelectTable::Table{std::move(name), std::move(alias), std::move(indexed)});
  }
  if (t != TK_LP) {
    return err(unexpected<TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW, TK_LP, TK_LBRACKET>());
  }
  const std::size_t open = offset();
  consume();
  const TokenType inner = TRY(peek_type());
  if (inner == TK_EOF) return err(Error::unexpected_eof());
  if (inner == TK_WITH || inner == TK_SELECT || inner == TK_VALUES) {
    Select select = TRY(parse_select());
    TRY(expect<TK_RP>());
    auto alias = TRY(parse_as());
    return SelectTable(SelectTable::Select{std::move(select), std::move(alias)});
  }
  // A parenthesised FROM clause nests like a query does.
  TRY(enter_query(open));
  DepthGuard guard{query_depth_};
  FromClause from = TRY(parse_from_clause());
  TRY(expect<TK_RP>());
  auto alias = TRY(parse_as());
  return SelectTable(SelectTable::Sub{std::move(from), std::move(alias)});
}

PResult<std::vector<JoinedSelectTable>> Grammar::parse_joined_tables() {
  std::vector<JoinedSelectTable> joins;
  for (;;) {
    const TokenType t = TRY(peek_type());
    if (t != TK_COMMA && t != TK_JOIN && t != TK_JOIN_KW) return joins;
    JoinOperator op = TRY(parse_join_operator());
    SelectTable table = TRY(parse_from_item());
    auto constraint = TRY(parse_on_using());
    joins.push_back(
        JoinedSelectTable{op, Box<SelectTable>(std::move(table)), std::move(constraint)});
  }
}

PResult<JoinOperator> Grammar::parse_join_operator() {
  const Token first = *TRY(eat());
  if (first.token_type == TK_COMMA) return JoinOperator{JoinOperator::Kind::Comma, std::nullopt};
  if (first.token_type == TK_JOIN) return JoinOperator{JoinOperator::Kind::TypedJoin, std::nullopt};
  std::string_view words[3] = {first.value, {}, {}};
  std::size_t count = 1;
  for (;;) {
    const TokenType t = TRY(peek_type());
    if (t == TK_EOF) return err(Error::unexpected_eof());
    if (count == 3) {
      TRY(expect<TK_JOIN>());
      break;
    }
    if (t != TK_JOIN && !kNameToken.contains(t)) {
      return err(unexpected<TK_JOIN, TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW>());
    }
    consume();
    if (t == TK_JOIN) break;
    words[count++] = current_.value;
  }
  std::uint8_t bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto flags = join_type_from_bytes(words[i]);
    if (!flags) return err(Error::custom("unsupported JOIN type: " + quote_word(words[i])));
    bits = static_cast<std::uint8_t>(bits | *flags);
  }
  const bool inner = bits & JoinType::INNER;
  const bool outer = bits & JoinType::OUTER;
  const bool left_or_right = bits & (JoinType::LEFT | JoinType::RIGHT);
  if ((inner && outer) || (outer && !left_or_right)) {
    return err(Error::custom("unsupported JOIN type: " + quote_word(words[0]) + " " +
                             quote_word(words[1]) + " " + quote_word(words[2])));
  }
  return JoinOperator{JoinOperator::Kind::TypedJoin, JoinType{bits}};
}

PResult<std::optional<JoinConstraint>> Grammar::parse_on_using() {
  const TokenType t = TRY(peek_type());
  if (t == TK_ON) {
    consume();
    Box<Expr> e = TRY(parse_expr(0));
    return std::optional<JoinConstraint>(JoinConstraint::On{std::move(e)});
  }
  if (t == TK_USING) {
    consume();
    TRY(expect<TK_LP>());
    auto names = TRY(parse_nm_list());
    TRY(expect<TK_RP>());
    return std::optional<JoinConstraint>(JoinConstraint::Using{std::move(names)});
  }
  return std::optional<JoinConstraint>{};
}

PResult<std::optional<Indexed>> Grammar::parse_indexed() {
  const TokenType t = TRY(peek_type());
  if (t == TK_INDEXED) {
    consume();
    TRY(expect<TK_BY>());
    Name n = TRY(parse_nm());
    return std::optional<Indexed>(Indexed{Indexed::Kind::IndexedBy, std::move(n)});
  }
  if (t == TK_NOT) {
    consume();
    TRY(expect<TK_INDEXED>());
    return std::optional<Indexed>(Indexed{Indexed::Kind::NotIndexed, Name{}});
  }
  return std::optional<Indexed>{};
}

// --- WITH --------------------------------------------------------------------------------

PResult<std::optional<With>> Grammar::parse_with() {
  if (!TRY(eat_if(TK_WITH))) return std::optional<With>{};
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  With with;
  if (t == TK_RECURSIVE) {
    consume();
    with.recursive = true;
  }
  with.ctes.push_back(TRY(parse_common_table_expr()));
  while (TRY(eat_if(TK_COMMA))) {
    CommonTableExpr cte = TRY(parse_common_table_expr());
    for (const CommonTableExpr& earlier : with.ctes) {
      if (iequals(earlier.tbl_name.value, cte.tbl_name.value)) {
        return err(Error::custom("duplicate WITH table name: " + detail::display(cte.tbl_name)));
      }
    }
    with.ctes.push_back(std::move(cte));
  }
  return std::optional<With>(std::move(with));
}

PResult<CommonTableExpr> Grammar::parse_common_table_expr() {
  Name name = TRY(parse_nm());
  auto columns = TRY(parse_eid_list(false));
  TRY(expect<TK_AS>());
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  Materialized m = Materialized::Any;
  if (t == TK_MATERIALIZED) {
    consume();
    m = Materialized::Yes;
  } else if (t == TK_NOT) {
    consume();
    TRY(expect<TK_MATERIALIZED>());
    m = Materialized::No;
  }
  TRY(expect<TK_LP>());
  Select select = TRY(parse_select());
  TRY(expect<TK_RP>());
  return CommonTableExpr{std::move(name), std::move(columns), m, std::move(select)};
}

PResult<Stmt> Grammar::parse_with_stmt() {
  auto with = TRY(parse_with());
  const TokenType t = TRY(peek_type());
  switch (t) {
    case TK_EOF:
      return err(Error::unexpected_eof());
    case TK_SELECT:
    case TK_VALUES: {
      Select s = TRY(parse_select_without_cte(std::move(with)));
      return Stmt(std::move(s));
    }
    case TK_INSERT:
    case TK_REPLACE:
      return parse_insert_without_cte(std::move(with));
    case TK_UPDATE:
      return parse_update_without_cte(std::move(with));
    case TK_DELETE:
      return parse_delete_without_cte(std::move(with));
    default:
      return err(unexpected<TK_SELECT, TK_VALUES, TK_UPDATE, TK_DELETE, TK_INSERT, TK_REPLACE>());
  }
}

}  // namespace qorda_parser::parser
