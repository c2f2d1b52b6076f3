// Grammar core: token access with the contextual keyword rules, expected-token
// errors, the command loop and the statement dispatcher; the small name
// rules; transaction statements.
#include "engine/parser/src/grammar.h"

#include <atomic>
#include <cstring>
#include <random>

#include "engine/parser/src/parser_internal.h"

namespace qorda_parser::parser {

using namespace token;
using namespace ast;
using detail::kFallback;
using detail::kIdLike;
using detail::kNameStart;
using detail::kNameToken;
using ombry::err;

namespace {

std::uint64_t next_seed() {
  static const std::uint64_t process_seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  return process_seed ^ (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::size_t Grammar::Hash::operator()(std::string_view s) const {
  // A seeded hash, so that variable names chosen by the text's author cannot
  // be made to collide on purpose.
  std::uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ull);
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t k;
    std::memcpy(&k, s.data() + i, 8);
    h = mix(h ^ k);
  }
  std::uint64_t tail = 0;
  for (std::size_t j = 0; i < s.size(); ++i, ++j) {
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i])) << (8 * j);
  }
  return static_cast<std::size_t>(mix(h ^ tail));
}

Grammar::Grammar(std::string_view input) : lexer_(input), named_variables_(0, Hash{next_seed()}) {
  current_ = Token{input.substr(0, 0), TK_NONE};
}

// --- token handling ---------------------------------------------------------

PResult<std::optional<Token>> Grammar::peek() {
  if (peeked_) return std::optional<Token>(current_);
  for (;;) {
    auto next = lexer_.next();
    if (!next) return err(std::move(next).error());
    const std::optional<Token> tok = *next;
    if (!tok) return std::optional<Token>{};
    if (tok->token_type == TK_NONE) continue;
    const std::size_t start = lexer_.token_start();
    const std::size_t end = lexer_.offset();
    const TokenType type = TRY(classify(*tok, current_.token_type));
    current_ = Token{tok->value, type};
    current_start_ = start;
    current_end_ = end;
    peeked_ = true;
    return std::optional<Token>(current_);
  }
}

PResult<std::optional<Token>> Grammar::eat() {
  auto tok = TRY(peek());
  if (tok) peeked_ = false;
  return tok;
}

// The three tests below answer from the token already looked at without
// building a result of peek(): they run for nearly every token several times.
PResult<TokenType> Grammar::peek_type() {
  if (peeked_) return current_.token_type;
  const auto tok = TRY(peek());
  return tok ? tok->token_type : TK_EOF;
}

PResult<bool> Grammar::next_is(TokenType t) {
  if (peeked_) return current_.token_type == t;
  const TokenType got = TRY(peek_type());
  return got == t;
}

PResult<bool> Grammar::eat_if(TokenType t) {
  if (peeked_) {
    if (current_.token_type != t) return false;
    consume();
    return true;
  }
  const TokenType got = TRY(peek_type());
  if (got != t) return false;
  consume();
  return true;
}

std::string_view Grammar::current_text() const {
  return lexer_.input().substr(current_start_, current_end_ - current_start_);
}

Error Grammar::unexpected(std::span<const TokenType> expected) const {
  // The span and text come from the token's real bounds in the input; a blob
  // token's value holds only its digits.
  return Error::unexpected_token(error::Span{current_start_, current_end_ - current_start_},
                                 current_.token_type, expected, to_utf8(current_text()),
                                 current_start_);
}

PResult<Token> Grammar::expect(std::span<const TokenType> expected) {
  const auto tok = TRY(peek());
  if (!tok) return err(Error::unexpected_eof());
  for (TokenType t : expected) {
    if (t == tok->token_type) {
      consume();
      return *tok;
    }
  }
  return err(unexpected(expected));
}

PResult<TokenType> Grammar::lookahead(std::size_t& cursor) {
  lexer_.set_offset(cursor);
  for (;;) {
    auto next = lexer_.next();
    if (!next) return err(std::move(next).error());
    const std::optional<Token> tok = *next;
    if (!tok) {
      cursor = lexer_.offset();
      return TK_EOF;
    }
    if (tok->token_type == TK_NONE) continue;
    cursor = lexer_.offset();
    return tok->token_type;
  }
}

PResult<TokenType> Grammar::classify(const Token& tok, TokenType previous) {
  const TokenType t = tok.token_type;
  auto get_token = [](TokenType x) { return kIdLike.contains(x) ? TK_ID : x; };
  switch (t) {
    case TK_UNION:
    case TK_EXCEPT:
    case TK_INTERSECT:
    case TK_WINDOW:
    case TK_OVER:
    case TK_FILTER:
    case TK_WITHIN:
    case TK_GENERATED:
    case TK_WITHOUT:
      break;
    case TK_COLUMNKW:
      return (previous == TK_DROP || previous == TK_ALTER || previous == TK_ADD ||
              previous == TK_RENAME)
                 ? t
                 : TK_ID;
    default:
      return t;
  }
  // Rules that need the previous token are decided before any look-ahead.
  if ((t == TK_OVER || t == TK_FILTER || t == TK_WITHIN) && previous != TK_RP) return TK_ID;
  if (t == TK_WITHOUT && previous != TK_RP && previous != TK_COMMA) return TK_ID;

  const std::size_t resume = lexer_.offset();
  std::size_t cursor = resume;
  bool keep = false;
  auto ahead = lookahead(cursor);
  if (!ahead) {
    lexer_.set_offset(resume);
    return err(std::move(ahead).error());
  }
  const TokenType next = *ahead;
  switch (t) {
    case TK_UNION:
      keep = next == TK_ALL || next == TK_SELECT || next == TK_VALUES;
      break;
    case TK_EXCEPT:
    case TK_INTERSECT:
      keep = next == TK_SELECT || next == TK_VALUES;
      break;
    case TK_OVER:
      keep = next == TK_LP || get_token(next) == TK_ID;
      break;
    case TK_FILTER:
      keep = next == TK_LP;
      break;
    case TK_WITHIN:
      keep = next == TK_GROUP;
      break;
    case TK_WITHOUT:
      keep = get_token(next) == TK_ID;
      break;
    case TK_WINDOW:
    case TK_GENERATED: {
      const bool first_ok = t == TK_WINDOW ? get_token(next) == TK_ID : next == TK_ALWAYS;
      if (first_ok) {
        auto after = lookahead(cursor);
        if (!after) {
          lexer_.set_offset(resume);
          return err(std::move(after).error());
        }
        keep = *after == TK_AS;
      }
      break;
    }
    default:
      break;
  }
  lexer_.set_offset(resume);
  return keep ? t : TK_ID;
}

Grammar::Position Grammar::save() const {
  return Position{current_, current_start_, current_end_, peeked_, lexer_.offset()};
}

void Grammar::restore(const Position& p) {
  current_ = p.current;
  current_start_ = p.current_start;
  current_end_ = p.current_end;
  peeked_ = p.peeked;
  lexer_.set_offset(p.lexer_offset);
}

PResult<void> Grammar::enter_expr() {
  if (expr_depth_ + 1 > kMaxExprDepth) {
    return err(Error::parse_error("Expression tree is too large (maximum depth " +
                                  std::to_string(kMaxExprDepth) + ")"));
  }
  ++expr_depth_;
  return {};
}

PResult<void> Grammar::enter_query(std::size_t at) {
  if (query_depth_ + 1 > kMaxQueryDepth) {
    return err(Error::parse_error("Query nesting is too deep (maximum depth " +
                                  std::to_string(kMaxQueryDepth) + ") at offset " +
                                  std::to_string(at)));
  }
  ++query_depth_;
  return {};
}

// --- command loop -------------------------------------------------------------

PResult<std::optional<Cmd>> Grammar::next_cmd() {
  max_variable_index_ = 0;
  named_variables_.clear();
  for (;;) {
    const TokenType t = TRY(peek_type());
    if (t == TK_EOF) return std::optional<Cmd>{};
    if (t != TK_SEMI) break;
    consume();
  }
  Cmd::Kind kind = Cmd::Kind::Stmt;
  if (TRY(eat_if(TK_EXPLAIN))) {
    kind = Cmd::Kind::Explain;
    const TokenType t = TRY(peek_type());
    if (t == TK_EOF) return err(Error::unexpected_eof());
    if (t == TK_QUERY) {
      consume();
      TRY(expect<TK_PLAN>());
      kind = Cmd::Kind::ExplainQueryPlan;
    }
  }
  Stmt stmt = TRY(parse_stmt());
  const auto tok = TRY(peek());
  if (tok) {
    if (tok->token_type != TK_SEMI) {
      return err(Error::unexpected_token(error::Span{current_start_, 1}, current_.token_type,
                                         Expected<TK_SEMI>::kList, to_utf8(current_text()),
                                         current_start_));
    }
    while (TRY(eat_if(TK_SEMI))) {
    }
  }
  return std::optional<Cmd>(Cmd{kind, std::move(stmt)});
}

PResult<Stmt> Grammar::parse_stmt() {
  const TokenType t = TRY(peek_type());
  switch (t) {
    case TK_EOF:
      return err(Error::unexpected_eof());
    case TK_BEGIN:
      return parse_begin();
    case TK_COMMIT:
    case TK_END: {
      consume();
      auto name = TRY(parse_transopt());
      return Stmt::Commit{std::move(name)};
    }
    case TK_ROLLBACK:
      return parse_rollback();
    case TK_SAVEPOINT:
      return parse_savepoint();
    case TK_RELEASE:
      return parse_release();
    case TK_CREATE:
      return parse_create_stmt();
    case TK_SELECT:
    case TK_VALUES: {
      auto with = TRY(parse_with());
      Select select = TRY(parse_select_without_cte(std::move(with)));
      return Stmt(std::move(select));
    }
    case TK_WITH:
      return parse_with_stmt();
    case TK_INSERT:
    case TK_REPLACE: {
      auto with = TRY(parse_with());
      return parse_insert_without_cte(std::move(with));
    }
    case TK_UPDATE:
      return parse_update_without_cte(std::nullopt);
    case TK_DELETE:
      return parse_delete_without_cte(std::nullopt);
    case TK_ALTER:
      return parse_alter();
    case TK_DROP:
      return parse_drop_stmt();
    case TK_ATTACH:
      return parse_attach();
    case TK_DETACH:
      return parse_detach();
    case TK_PRAGMA:
      return parse_pragma();
    case TK_VACUUM:
      return parse_vacuum();
    case TK_ANALYZE:
      return parse_analyze();
    case TK_REINDEX:
      return parse_reindex();
    case TK_OPTIMIZE:
      return parse_optimize();
    default:
      return err(unexpected<TK_BEGIN, TK_COMMIT, TK_END, TK_ROLLBACK, TK_SAVEPOINT, TK_RELEASE,
                            TK_CREATE, TK_SELECT, TK_VALUES, TK_WITH, TK_ANALYZE, TK_ATTACH,
                            TK_DETACH, TK_PRAGMA, TK_VACUUM, TK_ALTER, TK_DELETE, TK_DROP,
                            TK_INSERT, TK_REPLACE, TK_UPDATE, TK_REINDEX, TK_OPTIMIZE>());
  }
}

// --- names ------------------------------------------------------------------

PResult<Name> Grammar::parse_nm() {
  const TokenType t = TRY(peek_type());
  if (t == TK_LBRACKET) return parse_bracket_quoted_name();
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (!kNameToken.contains(t)) return err(unexpected<TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW>());
  consume();
  return Name::from_bytes(current_.value);
}

PResult<Name> Grammar::parse_bracket_quoted_name() {
  consume();  // [
  const std::string_view input = lexer_.input();
  const std::size_t from = lexer_.offset();
  const std::size_t close = input.find(']', from);
  if (close == std::string_view::npos) return err(Error::unexpected_eof());
  lexer_.set_offset(close + 1);
  return Name{std::nullopt, to_utf8(input.substr(from, close - from))};
}

PResult<std::optional<As>> Grammar::parse_as() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return std::optional<As>{};
  if (t == TK_AS) {
    consume();
    Name n = TRY(parse_nm());
    return std::optional<As>(As{As::Kind::As, std::move(n)});
  }
  if (t == TK_ID || t == TK_STRING || t == TK_LBRACKET || kFallback.contains(t)) {
    Name n = TRY(parse_nm());
    return std::optional<As>(As{As::Kind::Elided, std::move(n)});
  }
  return std::optional<As>{};
}

PResult<QualifiedName> Grammar::parse_fullname(bool allow_alias) {
  QualifiedName q;
  q.name = TRY(parse_nm());
  if (TRY(eat_if(TK_DOT))) {
    q.db_name = std::move(q.name);
    q.name = TRY(parse_nm());
  }
  if (allow_alias && TRY(eat_if(TK_AS))) q.alias = TRY(parse_nm());
  return q;
}

PResult<std::vector<Name>> Grammar::parse_nm_list() {
  std::vector<Name> names;
  names.push_back(TRY(parse_nm()));
  while (TRY(eat_if(TK_COMMA))) names.push_back(TRY(parse_nm()));
  return names;
}

PResult<std::vector<Name>> Grammar::parse_nm_list_opt() {
  if (!TRY(eat_if(TK_LP))) return std::vector<Name>{};
  auto names = TRY(parse_nm_list());
  TRY(expect<TK_RP>());
  return names;
}

PResult<bool> Grammar::parse_if_exists() {
  if (!TRY(eat_if(TK_IF))) return false;
  TRY(expect<TK_EXISTS>());
  return true;
}

PResult<bool> Grammar::parse_if_not_exists() {
  if (!TRY(eat_if(TK_IF))) return false;
  TRY(expect<TK_NOT>());
  TRY(expect<TK_EXISTS>());
  return true;
}

PResult<Box<Expr>> Grammar::parse_signed() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t != TK_PLUS && t != TK_MINUS && t != TK_FLOAT && t != TK_INTEGER) {
    return err(unexpected<TK_FLOAT, TK_INTEGER, TK_PLUS, TK_MINUS>());
  }
  Box<Expr> e = TRY(parse_expr_operand());
  if (const auto* u = e->get_if<Expr::Unary>()) {
    const auto* lit = u->expr->get_if<Expr::Literal>();
    if (lit == nullptr || lit->literal.kind != Literal::Kind::Numeric) {
      return err(Error::custom("Expected a numeric literal after unary operator"));
    }
  }
  return e;
}

// --- transactions ---------------------------------------------------------------

PResult<std::optional<Name>> Grammar::parse_transopt() {
  if (!TRY(eat_if(TK_TRANSACTION))) return std::optional<Name>{};
  const TokenType t = TRY(peek_type());
  if (t == TK_ID || t == TK_INDEXED || t == TK_STRING || t == TK_JOIN_KW || t == TK_LBRACKET) {
    Name n = TRY(parse_nm());
    return std::optional<Name>(std::move(n));
  }
  return std::optional<Name>{};
}

PResult<Stmt> Grammar::parse_begin() {
  consume();  // BEGIN
  std::optional<TransactionType> typ;
  switch (TRY(peek_type())) {
    case TK_DEFERRED:
      typ = TransactionType::Deferred;
      break;
    case TK_IMMEDIATE:
      typ = TransactionType::Immediate;
      break;
    case TK_EXCLUSIVE:
      typ = TransactionType::Exclusive;
      break;
    case TK_CONCURRENT:
      typ = TransactionType::Concurrent;
      break;
    default:
      break;
  }
  if (typ) consume();
  auto name = TRY(parse_transopt());
  return Stmt::Begin{typ, std::move(name)};
}

PResult<Stmt> Grammar::parse_rollback() {
  consume();  // ROLLBACK
  Stmt::Rollback r;
  r.tx_name = TRY(parse_transopt());
  if (TRY(eat_if(TK_TO))) {
    const TokenType t = TRY(peek_type());
    if (t == TK_EOF) return err(Error::unexpected_eof());
    if (t == TK_SAVEPOINT) consume();
    r.savepoint_name = TRY(parse_nm());
  }
  return r;
}

PResult<Stmt> Grammar::parse_savepoint() {
  consume();  // SAVEPOINT
  Name n = TRY(parse_nm());
  return Stmt::Savepoint{std::move(n)};
}

PResult<Stmt> Grammar::parse_release() {
  consume();  // RELEASE
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_SAVEPOINT) consume();
  Name n = TRY(parse_nm());
  return Stmt::Release{std::move(n)};
}

}  // namespace qorda_parser::parser
