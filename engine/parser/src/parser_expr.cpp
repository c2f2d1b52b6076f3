// Expressions: operators by precedence climbing, operands, the compound
// operand forms (calls, CAST, CASE, EXISTS, RAISE, ARRAY), call tails and
// windows, sort lists and limits, and declared types.
//
// Height bookkeeping: expr_height_ holds the height of the expression
// completed last; a subquery counts as height 1 wherever it stands.
#include <algorithm>
#include <charconv>

#include "engine/parser/src/grammar.h"
#include "engine/parser/src/parser_internal.h"

namespace qorda_parser::parser {

using namespace token;
using namespace ast;
using detail::iequals;
using detail::kExprStart;
using detail::kFallback;
using detail::kNameStart;
using detail::kNameToken;
using detail::precedence;
using ombry::err;

#define EXPR_GUARD() \
  TRY(enter_expr()); \
  DepthGuard expr_guard_ { expr_depth_ }

namespace {

Error too_large() {
  return Error::parse_error("Expression tree is too large (maximum depth " +
                            std::to_string(kMaxExprDepth) + ")");
}

Operator binary_operator(TokenType t, std::string_view text) {
  switch (t) {
    case TK_OR:
      return Operator::Or;
    case TK_AND:
      return Operator::And;
    case TK_EQ:
      return Operator::Equals;
    case TK_NE:
      return Operator::NotEquals;
    case TK_GT:
      return Operator::Greater;
    case TK_GE:
      return Operator::GreaterEquals;
    case TK_LT:
      return Operator::Less;
    case TK_LE:
      return Operator::LessEquals;
    case TK_ARRAY_CONTAINS:
      return Operator::ArrayContains;
    case TK_ARRAY_OVERLAP:
      return Operator::ArrayOverlap;
    case TK_BITAND:
      return Operator::BitwiseAnd;
    case TK_BITOR:
      return Operator::BitwiseOr;
    case TK_LSHIFT:
      return Operator::LeftShift;
    case TK_RSHIFT:
      return Operator::RightShift;
    case TK_PLUS:
      return Operator::Add;
    case TK_MINUS:
      return Operator::Subtract;
    case TK_STAR:
      return Operator::Multiply;
    case TK_SLASH:
      return Operator::Divide;
    case TK_REM:
      return Operator::Modulus;
    case TK_CONCAT:
      return Operator::Concat;
    case TK_PTR:
      return text.size() == 2 ? Operator::ArrowRight : Operator::ArrowRightShift;
    default:
      return Operator::Add;
  }
}

bool is_plain_binary(TokenType t) {
  switch (t) {
    case TK_OR:
    case TK_AND:
    case TK_EQ:
    case TK_NE:
    case TK_GT:
    case TK_LE:
    case TK_LT:
    case TK_GE:
    case TK_ARRAY_CONTAINS:
    case TK_ARRAY_OVERLAP:
    case TK_BITAND:
    case TK_BITOR:
    case TK_LSHIFT:
    case TK_RSHIFT:
    case TK_PLUS:
    case TK_MINUS:
    case TK_STAR:
    case TK_SLASH:
    case TK_REM:
    case TK_CONCAT:
    case TK_PTR:
      return true;
    default:
      return false;
  }
}

LikeOperator like_operator(TokenType t, std::string_view text) {
  if (t == TK_MATCH) return LikeOperator::Match;
  if (iequals(text, "glob")) return LikeOperator::Glob;
  if (iequals(text, "regexp")) return LikeOperator::Regexp;
  return LikeOperator::Like;
}

Expr::FunctionCall make_call_node(std::string_view name, ExprList args) {
  return Expr::FunctionCall{Name::from_bytes(name), std::nullopt, std::move(args), {}, {},
                            FunctionTail{}};
}

}  // namespace

// --- operators ------------------------------------------------------------------

PResult<Box<Expr>> Grammar::parse_expr(std::uint8_t precedence_level) {
  EXPR_GUARD();
  return parse_expr_inner(precedence_level);
}

PResult<Box<Expr>> Grammar::parse_expr_inner(std::uint8_t min_level) {
  Box<Expr> lhs = TRY(parse_expr_operand());
  std::uint64_t h = expr_height_;
  if (h > kMaxExprDepth) return err(too_large());
  for (;;) {
    const auto tok = TRY(peek());
    if (!tok) break;
    const int level = precedence(tok->token_type);
    if (level < 0 || level < min_level) break;
    TokenType op = tok->token_type;
    bool not_ = false;
    if (op == TK_NOT) {
      consume();
      const TokenType t = TRY(peek_type());
      if (t == TK_EOF) return err(Error::unexpected_eof());
      if (t != TK_BETWEEN && t != TK_IN && t != TK_MATCH && t != TK_LIKE_KW && t != TK_NULL) {
        return err(unexpected<TK_BETWEEN, TK_IN, TK_MATCH, TK_LIKE_KW, TK_NULL>());
      }
      not_ = true;
      op = t;
    }
    if (is_plain_binary(op)) {
      const std::string_view text = current_.value;
      consume();
      const Operator bop = binary_operator(op, text);
      Box<Expr> rhs = TRY(parse_expr(static_cast<std::uint8_t>(level + 1)));
      h = 1 + std::max(h, expr_height_);
      lhs = Expr::Binary{std::move(lhs), bop, std::move(rhs)};
    } else {
      switch (op) {
        case TK_IS: {
          consume();
          const bool is_not = TRY(eat_if(TK_NOT));
          bool distinct = false;
          if (TRY(eat_if(TK_DISTINCT))) {
            TRY(expect<TK_FROM>());
            distinct = true;
          }
          Box<Expr> rhs = TRY(parse_expr(4));
          h = 1 + std::max(h, expr_height_);
          lhs = Expr::Binary{std::move(lhs), (is_not != distinct) ? Operator::IsNot : Operator::Is,
                             std::move(rhs)};
          break;
        }
        case TK_ISNULL:
          consume();
          h += 1;
          lhs = Expr::IsNull{std::move(lhs)};
          break;
        case TK_NOTNULL:
        case TK_NULL:
          consume();
          h += 1;
          lhs = Expr::NotNull{std::move(lhs)};
          break;
        case TK_BETWEEN: {
          consume();
          Box<Expr> start = TRY(parse_expr(3));
          const std::uint64_t hs = expr_height_;
          TRY(expect<TK_AND>());
          Box<Expr> end = TRY(parse_expr(4));
          h = 1 + std::max({h, hs, expr_height_});
          lhs = Expr::Between{std::move(lhs), not_, std::move(start), std::move(end)};
          break;
        }
        case TK_MATCH:
        case TK_LIKE_KW: {
          const LikeOperator lop = like_operator(op, current_.value);
          consume();
          Box<Expr> pattern = TRY(parse_expr(4));
          std::uint64_t hp = expr_height_;
          std::optional<Box<Expr>> escape;
          if (TRY(eat_if(TK_ESCAPE))) {
            escape = TRY(parse_expr(4));
            hp = std::max(hp, expr_height_);
          }
          h = 1 + std::max(h, hp);
          lhs = Expr::Like{std::move(lhs), not_, lop, std::move(pattern), std::move(escape)};
          break;
        }
        case TK_IN: {
          consume();
          lhs = TRY(parse_in(std::move(lhs), not_, h));
          break;
        }
        case TK_COLLATE: {
          auto collation = TRY(parse_collate());
          h += 1;
          lhs = Expr::Collate{std::move(lhs), std::move(*collation)};
          break;
        }
        case TK_LBRACKET: {
          consume();
          Box<Expr> index = TRY(parse_expr(0));
          std::uint64_t hi = expr_height_;
          std::optional<Box<Expr>> upper;
          if (TRY(eat_if(TK_COLON))) {
            upper = TRY(parse_expr(0));
            hi = std::max(hi, expr_height_);
          }
          TRY(expect<TK_RBRACKET>());
          h = 1 + std::max(h, hi);
          ExprList args;
          args.push_back(std::move(lhs));
          args.push_back(std::move(index));
          if (upper) {
            args.push_back(std::move(*upper));
            lhs = make_call_node("array_slice", std::move(args));
          } else {
            lhs = make_call_node("array_element", std::move(args));
          }
          break;
        }
        default:
          break;
      }
    }
    if (h > kMaxExprDepth) return err(too_large());
  }
  expr_height_ = h;
  return lhs;
}

PResult<Box<Expr>> Grammar::parse_in(Box<Expr> lhs, bool not_, std::uint64_t& h) {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_LP) {
    consume();
    const TokenType inner = TRY(peek_type());
    if (inner == TK_EOF) return err(Error::unexpected_eof());
    if (inner == TK_WITH || inner == TK_SELECT || inner == TK_VALUES) {
      Select select = TRY(parse_select());
      TRY(expect<TK_RP>());
      h = 1 + std::max<std::uint64_t>(h, 1);
      return Box<Expr>(Expr::InSelect{std::move(lhs), not_, std::move(select)});
    }
    ExprList list = TRY(parse_expr_list());
    const std::uint64_t hl = expr_height_;
    TRY(expect<TK_RP>());
    if (list.empty()) {
      // x IN () is always false and x NOT IN () always true; x is dropped.
      h = 1;
      return Box<Expr>(Expr::Literal{Literal::numeric(not_ ? "1" : "0")});
    }
    h = 1 + std::max(h, hl);
    return Box<Expr>(Expr::InList{std::move(lhs), not_, std::move(list)});
  }
  QualifiedName table = TRY(parse_fullname(false));
  ExprList args;
  std::uint64_t ha = 0;
  if (TRY(eat_if(TK_LP))) {
    args = TRY(parse_expr_list());
    ha = expr_height_;
    TRY(expect<TK_RP>());
  }
  h = 1 + std::max(h, ha);
  return Box<Expr>(Expr::InTable{std::move(lhs), not_, std::move(table), std::move(args)});
}

PResult<ExprList> Grammar::parse_expr_list() {
  ExprList list;
  std::uint64_t h = 0;
  for (;;) {
    const TokenType t = TRY(peek_type());
    if (t == TK_EOF || !kExprStart.contains(t)) break;
    list.push_back(TRY(parse_expr(0)));
    h = std::max(h, expr_height_);
    const TokenType after = TRY(peek_type());
    if (after == TK_EOF) return err(Error::unexpected_eof());
    if (after != TK_COMMA) break;
    consume();
  }
  expr_height_ = h;
  return list;
}

PResult<ExprList> Grammar::parse_nexpr_list() {
  ExprList list;
  list.push_back(TRY(parse_expr(0)));
  std::uint64_t h = expr_height_;
  while (TRY(eat_if(TK_COMMA))) {
    list.push_back(TRY(parse_expr(0)));
    h = std::max(h, expr_height_);
  }
  expr_height_ = h;
  return list;
}

PResult<std::optional<Name>> Grammar::parse_collate() {
  if (!TRY(eat_if(TK_COLLATE))) return std::optional<Name>{};
  const TokenType t = TRY(peek_type());
  if (t == TK_LBRACKET) {
    Name n = TRY(parse_bracket_quoted_name());
    return std::optional<Name>(std::move(n));
  }
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_ID || t == TK_STRING || kFallback.contains(t)) {
    consume();
    return std::optional<Name>(Name::from_bytes(current_.value));
  }
  return err(unexpected<TK_ID, TK_STRING>());
}

// --- operands ----------------------------------------------------------------------

PResult<Box<Expr>> Grammar::parse_expr_operand() {
  expr_height_ = 1;
  const auto tok = TRY(peek());
  if (!tok) return err(Error::unexpected_eof());
  const TokenType t = tok->token_type;
  switch (t) {
    case TK_NOT:
    case TK_BITNOT:
    case TK_MINUS:
    case TK_PLUS: {
      consume();
      EXPR_GUARD();
      Box<Expr> operand = TRY(parse_expr_inner(t == TK_NOT ? 2 : 11));
      expr_height_ += 1;
      const UnaryOperator op = t == TK_NOT      ? UnaryOperator::Not
                               : t == TK_BITNOT ? UnaryOperator::BitwiseNot
                               : t == TK_MINUS  ? UnaryOperator::Negative
                                                : UnaryOperator::Positive;
      return Box<Expr>(Expr::Unary{op, std::move(operand)});
    }
    case TK_NULL:
      consume();
      return Box<Expr>(Expr::Literal{Literal::of(Literal::Kind::Null)});
    case TK_INTEGER:
    case TK_FLOAT:
      consume();
      return Box<Expr>(Expr::Literal{Literal::numeric(std::string(tok->value))});
    case TK_BLOB:
      consume();
      return Box<Expr>(Expr::Literal{Literal{Literal::Kind::Blob, std::string(tok->value)}});
    case TK_CTIME_KW: {
      consume();
      Literal::Kind k = Literal::Kind::CurrentTimestamp;
      if (iequals(tok->value, "current_date")) k = Literal::Kind::CurrentDate;
      if (iequals(tok->value, "current_time")) k = Literal::Kind::CurrentTime;
      return Box<Expr>(Expr::Literal{Literal::of(k)});
    }
    case TK_VARIABLE:
      consume();
      return parse_variable(*tok);
    case TK_DEFAULT:
      consume();
      return Box<Expr>(Expr::Default{});
    case TK_LP: {
      consume();
      const TokenType inner = TRY(peek_type());
      if (inner == TK_EOF) return err(Error::unexpected_eof());
      if (inner == TK_WITH || inner == TK_SELECT || inner == TK_VALUES) {
        Select select = TRY(parse_select());
        TRY(expect<TK_RP>());
        expr_height_ = 1;
        return Box<Expr>(Expr::Subquery{std::move(select)});
      }
      ExprList list = TRY(parse_nexpr_list());
      const std::uint64_t h = expr_height_;
      TRY(expect<TK_RP>());
      expr_height_ = h + 1;
      return Box<Expr>(Expr::Parenthesized{std::move(list)});
    }
    case TK_EXISTS:
      return parse_exists();
    case TK_CAST:
      return parse_cast();
    case TK_CASE:
      return parse_case();
    case TK_RAISE:
      return parse_raise();
    case TK_LBRACKET: {
      Name first = TRY(parse_bracket_quoted_name());
      if (!TRY(eat_if(TK_DOT))) return Box<Expr>(Expr::Id{std::move(first)});
      Name second = TRY(parse_nm());
      if (!TRY(eat_if(TK_DOT)))
        return Box<Expr>(Expr::Qualified{std::move(first), std::move(second)});
      Name third = TRY(parse_nm());
      return Box<Expr>(
          Expr::DoublyQualified{std::move(first), std::move(second), std::move(third)});
    }
    default:
      break;
  }
  if (kNameToken.contains(t)) {
    consume();
    return parse_name_led(*tok);
  }
  return err(
      unexpected<TK_LP, TK_CAST, TK_CTIME_KW, TK_RAISE, TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW,
                 TK_NULL, TK_BLOB, TK_FLOAT, TK_INTEGER, TK_VARIABLE, TK_NOT, TK_BITNOT, TK_PLUS,
                 TK_MINUS, TK_EXISTS, TK_CASE, TK_LBRACKET, TK_DEFAULT>());
}

PResult<Box<Expr>> Grammar::parse_variable(const Token& tok) {
  const std::string_view t = tok.value;
  auto out_of_range = [] {
    return Error::custom("variable number must be between ?1 and ?250000");
  };
  if (t == "?") {
    // An anonymous parameter takes the next number; past the limit it is
    // refused like an explicit ?NNN would be.
    if (max_variable_index_ >= kMaxVariableNumber) return err(out_of_range());
    ++max_variable_index_;
    return Box<Expr>(Expr::Variable{Variable{max_variable_index_, std::nullopt, std::nullopt}});
  }
  if (t.front() == '?') {
    std::string_view digits = t.substr(1);
    if (!is_valid_utf8(digits)) {
      return err(Error::custom("non-utf8 positional variable id: invalid utf-8 sequence"));
    }
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t number = 0;
    if (digits.empty()) {
      return err(Error::custom(
          "non-integer positional variable id: cannot parse integer from empty string"));
    }
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc::result_out_of_range) {
      return err(Error::custom(
          "non-integer positional variable id: number too large to fit in target type"));
    }
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return err(
          Error::custom("non-integer positional variable id: invalid digit found in string"));
    }
    if (number == 0 || number > kMaxVariableNumber) return err(out_of_range());
    max_variable_index_ = std::max(max_variable_index_, number);
    return Box<Expr>(Expr::Variable{Variable{number, std::nullopt, std::nullopt}});
  }
  std::uint32_t index = 0;
  if (auto it = named_variables_.find(t); it != named_variables_.end()) {
    index = it->second;
  } else {
    if (max_variable_index_ >= kMaxVariableNumber) return err(out_of_range());
    index = ++max_variable_index_;
    named_variables_.emplace(t, index);
  }
  return Box<Expr>(Expr::Variable{Variable{index, to_utf8(t), std::nullopt}});
}

PResult<Box<Expr>> Grammar::parse_name_led(const Token& tok) {
  const std::string_view t = tok.value;
  const TokenType next = TRY(peek_type());
  if (next == TK_LBRACKET && iequals(t, "array")) return parse_array_literal();
  if (next == TK_LP) {
    if (tok.token_type == TK_STRING) {
      // Report at the string itself, which is no longer the peeked token.
      return err(Error::unexpected_token(
          error::Span{static_cast<std::size_t>(t.data() - lexer_.input().data()), t.size()},
          TK_STRING, Expected<TK_ID, TK_INDEXED, TK_JOIN_KW>::kList, to_utf8(t),
          static_cast<std::size_t>(t.data() - lexer_.input().data())));
    }
    return parse_function_call(tok);
  }
  if (next == TK_DOT) {
    consume();
    Name first = Name::from_bytes(t);
    Name second = TRY(parse_nm());
    if (!TRY(eat_if(TK_DOT)))
      return Box<Expr>(Expr::Qualified{std::move(first), std::move(second)});
    Name third = TRY(parse_nm());
    return Box<Expr>(Expr::DoublyQualified{std::move(first), std::move(second), std::move(third)});
  }
  if (tok.token_type == TK_STRING) {
    return Box<Expr>(Expr::Literal{Literal::string(to_utf8(t))});
  }
  if (iequals(t, "true")) return Box<Expr>(Expr::Literal{Literal::of(Literal::Kind::True)});
  if (iequals(t, "false")) return Box<Expr>(Expr::Literal{Literal::of(Literal::Kind::False)});
  return Box<Expr>(Expr::Id{Name::from_bytes(t)});
}

PResult<Box<Expr>> Grammar::parse_array_literal() {
  consume();  // [
  ExprList elements = TRY(parse_expr_list());
  const std::uint64_t h = expr_height_;
  TRY(expect<TK_RBRACKET>());
  expr_height_ = h + 1;
  return Box<Expr>(make_call_node("array", std::move(elements)));
}

PResult<Box<Expr>> Grammar::parse_function_call(const Token& tok) {
  consume();  // (
  Name name = Name::from_bytes(tok.value);
  if (TRY(eat_if(TK_STAR))) {
    TRY(expect<TK_RP>());
    FunctionTail tail = TRY(parse_filter_over());
    expr_height_ += 1;
    return Box<Expr>(Expr::FunctionCallStar{std::move(name), std::move(tail)});
  }
  Expr::FunctionCall call;
  call.name = std::move(name);
  call.distinctness = TRY(parse_distinct());
  call.args = TRY(parse_expr_list());
  std::uint64_t h = expr_height_;
  call.order_by = TRY(parse_order_by());
  h = std::max(h, expr_height_);
  TRY(expect<TK_RP>());
  call.within_group = TRY(parse_within_group());
  h = std::max(h, expr_height_);
  call.filter_over = TRY(parse_filter_over());
  h = std::max(h, expr_height_);
  expr_height_ = h + 1;
  return Box<Expr>(std::move(call));
}

PResult<Box<Expr>> Grammar::parse_term() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  switch (t) {
    case TK_CTIME_KW:
    case TK_STRING:
    case TK_NULL:
    case TK_BLOB:
    case TK_FLOAT:
    case TK_INTEGER:
      return parse_expr_operand();
    default:
      return err(unexpected<TK_NULL, TK_BLOB, TK_STRING, TK_FLOAT, TK_INTEGER, TK_CTIME_KW>());
  }
}

// --- compound operands ---------------------------------------------------------------

PResult<Box<Expr>> Grammar::parse_exists() {
  consume();  // EXISTS
  TRY(expect<TK_LP>());
  Select select = TRY(parse_select());
  TRY(expect<TK_RP>());
  expr_height_ = 1;
  return Box<Expr>(Expr::Exists{std::move(select)});
}

PResult<Box<Expr>> Grammar::parse_cast() {
  consume();  // CAST
  TRY(expect<TK_LP>());
  Box<Expr> expr = TRY(parse_expr(0));
  const std::uint64_t h = expr_height_;
  TRY(expect<TK_AS>());
  std::optional<Type> type = TRY(parse_type());
  TRY(expect<TK_RP>());
  expr_height_ = h + 1;
  return Box<Expr>(Expr::Cast{std::move(expr), std::move(type)});
}

PResult<Box<Expr>> Grammar::parse_case() {
  consume();  // CASE
  Expr::Case node;
  std::uint64_t h = 0;
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t != TK_WHEN) {
    node.base = TRY(parse_expr(0));
    h = expr_height_;
  }
  TRY(expect<TK_WHEN>());
  for (;;) {
    Box<Expr> when = TRY(parse_expr(0));
    h = std::max(h, expr_height_);
    TRY(expect<TK_THEN>());
    Box<Expr> then = TRY(parse_expr(0));
    h = std::max(h, expr_height_);
    node.when_then_pairs.emplace_back(std::move(when), std::move(then));
    if (!TRY(eat_if(TK_WHEN))) break;
  }
  if (TRY(eat_if(TK_ELSE))) {
    node.else_expr = TRY(parse_expr(0));
    h = std::max(h, expr_height_);
  }
  TRY(expect<TK_END>());
  expr_height_ = h + 1;
  return Box<Expr>(std::move(node));
}

PResult<Box<Expr>> Grammar::parse_raise() {
  consume();  // RAISE
  TRY(expect<TK_LP>());
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  ResolveType type = ResolveType::Abort;
  std::optional<Box<Expr>> message;
  if (t == TK_IGNORE) {
    consume();
    type = ResolveType::Ignore;
  } else if (t == TK_STRING) {
    message = TRY(parse_expr(0));
  } else {
    type = TRY(parse_raise_type());
    TRY(expect<TK_COMMA>());
    message = TRY(parse_expr(0));
  }
  const std::uint64_t h = message ? expr_height_ : 0;
  TRY(expect<TK_RP>());
  expr_height_ = h + 1;
  return Box<Expr>(Expr::Raise{type, std::move(message)});
}

PResult<ResolveType> Grammar::parse_raise_type() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  switch (t) {
    case TK_ROLLBACK:
      consume();
      return ResolveType::Rollback;
    case TK_ABORT:
      consume();
      return ResolveType::Abort;
    case TK_FAIL:
      consume();
      return ResolveType::Fail;
    default:
      return err(unexpected<TK_ROLLBACK, TK_ABORT, TK_FAIL>());
  }
}

// --- types ------------------------------------------------------------------------------

PResult<bool> Grammar::bracket_word_is_empty_pair() {
  // With "[" peeked, the lexer stands right after it.
  const std::string_view input = lexer_.input();
  const std::size_t after = lexer_.offset();
  return after < input.size() && input[after] == ']';
}

PResult<std::optional<Type>> Grammar::parse_type() {
  auto word_start = [&](TokenType t) {
    return t == TK_ID || t == TK_STRING || kFallback.contains(t);
  };
  // Reads one word; a bracketed word keeps its brackets, so that printing the
  // type writes it back as one bracketed word rather than as bare keywords.
  auto read_word = [&](TokenType t) -> PResult<std::string> {
    if (t == TK_LBRACKET) {
      Name n = TRY(parse_bracket_quoted_name());
      return "[" + n.value + "]";
    }
    consume();
    return to_utf8(current_.value);
  };

  TokenType t = TRY(peek_type());
  if (t == TK_EOF) return std::optional<Type>{};
  bool bracketed = false;
  if (t == TK_LBRACKET) {
    if (TRY(bracket_word_is_empty_pair())) return std::optional<Type>{};
    bracketed = true;
  } else if (!word_start(t)) {
    return std::optional<Type>{};
  }
  Type type;
  type.name = TRY(read_word(t));
  const std::string_view first = bracketed
                                     ? std::string_view(type.name).substr(1, type.name.size() - 2)
                                     : std::string_view(type.name);
  if ((iequals(first, "struct") || iequals(first, "union")) && TRY(next_is(TK_LP))) {
    // Composite types are declared with CREATE TYPE, also inside the field
    // list of another composite: an inline one would lose its fields.
    return err(Error::parse_error(
        "inline STRUCT/UNION column types are not supported; use CREATE TYPE to define a named "
        "type first, then use the type name in the column definition"));
  }
  for (;;) {
    t = TRY(peek_type());
    if (t == TK_LBRACKET) {
      if (TRY(bracket_word_is_empty_pair())) break;
    } else if (!word_start(t)) {
      break;
    }
    std::string word = TRY(read_word(t));
    type.name += ' ';
    type.name += word;
  }
  if (TRY(eat_if(TK_LP))) {
    Box<Expr> first_size = TRY(parse_signed());
    const TokenType after = TRY(peek_type());
    if (after == TK_EOF) return err(Error::unexpected_eof());
    if (after == TK_RP) {
      consume();
      type.size = TypeSize{std::move(first_size), std::nullopt};
    } else if (after == TK_COMMA) {
      consume();
      Box<Expr> second = TRY(parse_signed());
      TRY(expect<TK_RP>());
      type.size = TypeSize{std::move(first_size), std::move(second)};
    } else {
      return err(unexpected<TK_RP, TK_COMMA>());
    }
  }
  while (TRY(eat_if(TK_LBRACKET))) {
    TRY(expect<TK_RBRACKET>());
    ++type.array_dimensions;
  }
  return std::optional<Type>(std::move(type));
}

PResult<std::vector<TypeField>> Grammar::parse_type_field_list() {
  if (field_list_depth_ + 1 > kMaxFieldListDepth) {
    return err(Error::parse_error("STRUCT/UNION nesting depth exceeds maximum (32)"));
  }
  ++field_list_depth_;
  DepthGuard guard{field_list_depth_};
  return parse_type_field_list_inner();
}

PResult<std::vector<TypeField>> Grammar::parse_type_field_list_inner() {
  TRY(expect<TK_LP>());
  std::vector<TypeField> fields;
  for (;;) {
    Name name = TRY(parse_nm());
    std::optional<Type> type = TRY(parse_type());
    if (!type) return err(Error::parse_error("expected type after field name in STRUCT/UNION"));
    fields.push_back(TypeField{std::move(name), std::move(*type)});
    const TokenType t = TRY(peek_type());
    if (t == TK_COMMA) {
      consume();
      continue;
    }
    if (t == TK_RP) {
      consume();
      return fields;
    }
    if (t == TK_EOF) return err(Error::unexpected_eof());
    return err(unexpected<TK_RP>());
  }
}

// --- function tails and windows ------------------------------------------------------

PResult<std::vector<SortedColumn>> Grammar::parse_within_group() {
  expr_height_ = 0;
  if (!TRY(eat_if(TK_WITHIN))) return std::vector<SortedColumn>{};
  TRY(expect<TK_GROUP>());
  TRY(expect<TK_LP>());
  std::vector<SortedColumn> list = TRY(parse_order_by());
  if (list.empty()) return err(Error::custom("WITHIN GROUP requires an ORDER BY clause"));
  const std::uint64_t h = expr_height_;
  TRY(expect<TK_RP>());
  expr_height_ = h;
  return list;
}

PResult<FunctionTail> Grammar::parse_filter_over() {
  expr_height_ = 0;
  FunctionTail tail;
  if (TRY(eat_if(TK_FILTER))) {
    TRY(expect<TK_LP>());
    TRY(expect<TK_WHERE>());
    tail.filter_clause = TRY(parse_expr(0));
    TRY(expect<TK_RP>());
  }
  const std::uint64_t filter_height = expr_height_;
  expr_height_ = 0;
  if (TRY(eat_if(TK_OVER))) {
    const TokenType t = TRY(peek_type());
    if (t == TK_EOF) return err(Error::unexpected_eof());
    if (t == TK_LP) {
      consume();
      Window w = TRY(parse_window());
      const std::uint64_t h = expr_height_;
      TRY(expect<TK_RP>());
      expr_height_ = h;
      tail.over_clause = Over(std::move(w));
    } else if (kNameToken.contains(t)) {
      Name n = TRY(parse_nm());
      tail.over_clause = Over(std::move(n));
    } else {
      return err(unexpected<TK_LP, TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW>());
    }
  }
  expr_height_ = std::max(expr_height_, filter_height);
  return tail;
}

PResult<Window> Grammar::parse_window() {
  Window w;
  const TokenType first = TRY(peek_type());
  if (first != TK_EOF && first != TK_PARTITION && first != TK_ORDER && first != TK_RANGE &&
      first != TK_ROWS && first != TK_GROUPS && kNameToken.contains(first)) {
    w.base = TRY(parse_nm());
  }
  std::uint64_t remembered = 0;
  if (TRY(eat_if(TK_PARTITION))) {
    TRY(expect<TK_BY>());
    w.partition_by = TRY(parse_nexpr_list());
    remembered = expr_height_;
  }
  w.order_by = TRY(parse_order_by());
  remembered = std::max(remembered, expr_height_);
  expr_height_ = 0;
  FrameMode mode;
  switch (TRY(peek_type())) {
    case TK_GROUPS:
      mode = FrameMode::Groups;
      break;
    case TK_RANGE:
      mode = FrameMode::Range;
      break;
    case TK_ROWS:
      mode = FrameMode::Rows;
      break;
    default:
      expr_height_ = remembered;
      return w;
  }
  consume();
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  const bool between = t == TK_BETWEEN;
  if (between) consume();
  std::uint64_t frame_height = 0;
  FrameClause frame{mode, TRY(parse_frame_bound(true, frame_height)), std::nullopt, std::nullopt};
  if (between) {
    TRY(expect<TK_AND>());
    frame.end = TRY(parse_frame_bound(false, frame_height));
  }
  if (TRY(eat_if(TK_EXCLUDE))) {
    const TokenType x = TRY(peek_type());
    switch (x) {
      case TK_EOF:
        return err(Error::unexpected_eof());
      case TK_NO:
        consume();
        TRY(expect<TK_OTHERS>());
        frame.exclude = FrameExclude::NoOthers;
        break;
      case TK_CURRENT:
        consume();
        TRY(expect<TK_ROW>());
        frame.exclude = FrameExclude::CurrentRow;
        break;
      case TK_GROUP:
        consume();
        frame.exclude = FrameExclude::Group;
        break;
      case TK_TIES:
        consume();
        frame.exclude = FrameExclude::Ties;
        break;
      default:
        return err(unexpected<TK_NO, TK_CURRENT, TK_GROUP, TK_TIES>());
    }
  }
  w.frame_clause = std::move(frame);
  expr_height_ = std::max(frame_height, remembered);
  return w;
}

PResult<FrameBound> Grammar::parse_frame_bound(bool is_start, std::uint64_t& height) {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_CURRENT) {
    consume();
    TRY(expect<TK_ROW>());
    return FrameBound{FrameBound::Kind::CurrentRow, std::nullopt};
  }
  if (t == TK_UNBOUNDED) {
    consume();
    if (is_start) {
      TRY(expect<TK_PRECEDING>());
      return FrameBound{FrameBound::Kind::UnboundedPreceding, std::nullopt};
    }
    TRY(expect<TK_FOLLOWING>());
    return FrameBound{FrameBound::Kind::UnboundedFollowing, std::nullopt};
  }
  Box<Expr> e = TRY(parse_expr(0));
  height = std::max(height, expr_height_);
  const Token dir = TRY((expect<TK_PRECEDING, TK_FOLLOWING>()));
  return FrameBound{
      dir.token_type == TK_FOLLOWING ? FrameBound::Kind::Following : FrameBound::Kind::Preceding,
      std::move(e)};
}

PResult<WindowDef> Grammar::parse_window_defn() {
  Name name = TRY(parse_nm());
  TRY(expect<TK_AS>());
  TRY(expect<TK_LP>());
  Window w = TRY(parse_window());
  TRY(expect<TK_RP>());
  return WindowDef{std::move(name), std::move(w)};
}

PResult<std::vector<WindowDef>> Grammar::parse_window_clause() {
  std::vector<WindowDef> defs;
  if (!TRY(eat_if(TK_WINDOW))) return defs;
  defs.push_back(TRY(parse_window_defn()));
  while (TRY(eat_if(TK_COMMA))) defs.push_back(TRY(parse_window_defn()));
  return defs;
}

// --- sort lists, limits and column lists ---------------------------------------------

PResult<std::optional<SortOrder>> Grammar::parse_sort_order() {
  const TokenType t = TRY(peek_type());
  if (t == TK_DESC) {
    consume();
    return std::optional<SortOrder>(SortOrder::Desc);
  }
  if (t == TK_ASC) {
    consume();
    return std::optional<SortOrder>(SortOrder::Asc);
  }
  return std::optional<SortOrder>{};
}

PResult<SortedColumn> Grammar::parse_sorted_column() {
  SortedColumn c{TRY(parse_expr(0)), std::nullopt, std::nullopt};
  const std::uint64_t h = expr_height_;
  c.order = TRY(parse_sort_order());
  if (TRY(eat_if(TK_NULLS))) {
    const Token t = TRY((expect<TK_FIRST, TK_LAST>()));
    c.nulls = t.token_type == TK_FIRST ? NullsOrder::First : NullsOrder::Last;
  }
  expr_height_ = h;
  return c;
}

PResult<std::vector<SortedColumn>> Grammar::parse_sort_list() {
  std::vector<SortedColumn> list;
  list.push_back(TRY(parse_sorted_column()));
  std::uint64_t h = expr_height_;
  while (TRY(eat_if(TK_COMMA))) {
    list.push_back(TRY(parse_sorted_column()));
    h = std::max(h, expr_height_);
  }
  expr_height_ = h;
  return list;
}

PResult<std::vector<SortedColumn>> Grammar::parse_order_by() {
  expr_height_ = 0;
  if (!TRY(eat_if(TK_ORDER))) return std::vector<SortedColumn>{};
  TRY(expect<TK_BY>());
  return parse_sort_list();
}

PResult<std::optional<Limit>> Grammar::parse_limit() {
  if (!TRY(eat_if(TK_LIMIT))) return std::optional<Limit>{};
  Box<Expr> first = TRY(parse_expr(0));
  if (TRY(eat_if(TK_OFFSET))) {
    Box<Expr> second = TRY(parse_expr(0));
    return std::optional<Limit>(Limit{std::move(first), std::move(second)});
  }
  if (TRY(eat_if(TK_COMMA))) {
    // LIMIT offset, count
    Box<Expr> second = TRY(parse_expr(0));
    return std::optional<Limit>(Limit{std::move(second), std::move(first)});
  }
  return std::optional<Limit>(Limit{std::move(first), std::nullopt});
}

PResult<IndexedColumn> Grammar::parse_eid() {
  IndexedColumn c;
  c.col_name = TRY(parse_nm());
  c.collation_name = TRY(parse_collate());
  c.order = TRY(parse_sort_order());
  return c;
}

PResult<std::vector<IndexedColumn>> Grammar::parse_eid_list(bool check_duplicates) {
  std::vector<IndexedColumn> list;
  if (!TRY(eat_if(TK_LP))) return list;
  list.push_back(TRY(parse_eid()));
  while (TRY(eat_if(TK_COMMA))) {
    IndexedColumn c = TRY(parse_eid());
    if (check_duplicates) {
      for (const IndexedColumn& earlier : list) {
        if (earlier.col_name.value == c.col_name.value) {
          return err(Error::custom("duplicate column name: " + detail::display(earlier.col_name)));
        }
      }
    }
    list.push_back(std::move(c));
  }
  TRY(expect<TK_RP>());
  return list;
}

}  // namespace qorda_parser::parser
