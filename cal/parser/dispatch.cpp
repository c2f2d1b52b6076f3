// Statement dispatch on the first token, grouping in parentheses and braces,
// set operations and the clauses that may follow any statement.
#include "cal/parser/parser_internal.h"
#include "cal/parser/shared.h"
#include "cal/text.h"

namespace ombry_cal {

using namespace parser_detail;

namespace {

constexpr std::string_view kStatementWords =
    "RECALL, EXISTS, ASSEMBLE, HISTORY, EXPLAIN, DESCRIBE, BATCH, COALESCE, ADD, SUPERSEDE, "
    "REVERT, FORGET, "
    "DEFINE, DROP, or RUN";
constexpr std::string_view kStatementWordsStream =
    "RECALL, EXISTS, ASSEMBLE, HISTORY, EXPLAIN, DESCRIBE, BATCH, COALESCE, ADD, SUPERSEDE, "
    "REVERT, FORGET, "
    "DEFINE, DROP, or STREAM";

std::optional<SetOperator> set_operator(const SpannedToken* t) {
  if (!t) return std::nullopt;
  switch (t->token.kind) {
    case TokenKind::Union:
      return SetOperator::union_;
    case TokenKind::Intersect:
      return SetOperator::intersect;
    case TokenKind::Except:
      return SetOperator::except;
    default:
      return std::nullopt;
  }
}

}  // namespace

CalResult<CalStatement> Parser::parse_statement() {
  const SpannedToken* t = peek();
  if (!t) return ombry::err(cal_error(CalErrorKind::EmptyQuery));
  if (t->token.kind == TokenKind::Ident && is_destructive_keyword(t->token.text))
    return ombry::err(unexpected_token(std::string(kStatementWordsStream), t->token.text,
                                       std::string(kDestructiveHint), t->span));
  auto governance = [&](TokenKind verb, StatementKind kind) -> CalResult<CalStatement> {
    Span first = t->span;
    GovernanceStmt g = TRY(parse_governance_body(verb));
    return CalStatement::make(kind, std::move(g), finish_span(first));
  };
  switch (t->token.kind) {
    case TokenKind::Recall: {
      RecallStmt r = TRY(parse_recall_stmt());
      std::optional<Span> span = r.span;
      return parse_set_op_tail(CalStatement::make(StatementKind::recall, std::move(r), span));
    }
    case TokenKind::LParen: {
      CalStatement inner = TRY(parse_paren_statement());
      return parse_set_op_tail(std::move(inner));
    }
    case TokenKind::Assemble:
      return parse_assemble();
    case TokenKind::Stream:
      return parse_stream_assemble();
    case TokenKind::Explain:
      return parse_explain();
    case TokenKind::Exists:
      return parse_exists();
    case TokenKind::History:
      return parse_history();
    case TokenKind::Describe:
      return parse_describe();
    case TokenKind::Batch:
      return parse_batch();
    case TokenKind::Coalesce:
      return parse_coalesce();
    case TokenKind::Define:
      return parse_define();
    case TokenKind::Drop:
      return parse_drop();
    case TokenKind::Run:
      return parse_run_query();
    case TokenKind::Add:
      return parse_add();
    case TokenKind::Accumulate:
      return parse_accumulate();
    case TokenKind::Supersede:
      return parse_supersede();
    case TokenKind::Revert:
      return parse_revert();
    case TokenKind::Remember:
      return parse_remember();
    case TokenKind::Entity:
      return parse_entity_at();
    case TokenKind::Merge:
      return parse_merge();
    case TokenKind::Related:
      return parse_related();
    case TokenKind::Novelty:
      return parse_novelty();
    case TokenKind::Runs:
      return parse_runs_touching();
    case TokenKind::Derived:
      return parse_derived_from();
    case TokenKind::Approve:
      return governance(TokenKind::Approve, StatementKind::approve);
    case TokenKind::Reject:
      return governance(TokenKind::Reject, StatementKind::reject);
    case TokenKind::Apply:
      return governance(TokenKind::Apply, StatementKind::apply_rec);
    case TokenKind::Rollback:
      return governance(TokenKind::Rollback, StatementKind::rollback_rec);
    case TokenKind::Grant:
      return parse_grant();
    case TokenKind::Revoke:
      return parse_revoke();
    case TokenKind::Show:
      return parse_show_grants();
    case TokenKind::Forget:
      return parse_forget();
    case TokenKind::Purge:
      return parse_purge();
    case TokenKind::Report:
      return parse_report_subject();
    default:
      return ombry::err(unexpected_token(std::string(kStatementWords), t->token.description(),
                                         std::nullopt, t->span));
  }
}

namespace {

CalResult<CalStatement> grouped(Parser& p, TokenKind open, TokenKind close) {
  TRY(p.expect_exact(open));
  TRY(p.enter_nested(p.span_here()));
  CalStatement inner = TRY(p.parse_statement());
  p.leave_nested();
  TRY(p.expect_exact(close));
  return inner;
}

}  // namespace

CalResult<CalStatement> Parser::parse_paren_statement() {
  return grouped(*this, TokenKind::LParen, TokenKind::RParen);
}

CalResult<CalStatement> Parser::parse_brace_statement() {
  return grouped(*this, TokenKind::LBrace, TokenKind::RBrace);
}

CalResult<CalStatement> Parser::parse_set_op_tail(CalStatement first) {
  std::optional<SetOperator> op = set_operator(peek());
  if (!op) return first;
  const Span op_span = tokens[pos].span;
  ++pos;
  auto operand = [&]() -> CalResult<CalStatement> {
    if (at(TokenKind::LParen)) return parse_paren_statement();
    RecallStmt r = TRY(parse_recall_stmt());
    std::optional<Span> span = r.span;
    return CalStatement::make(StatementKind::recall, std::move(r), span);
  };
  SetOpStmt current;
  current.op = *op;
  current.operands.push_back(std::move(first));
  current.operands.push_back(TRY(operand()));
  std::size_t total = 2;
  // A run of one operator is one operation; a different operator nests what
  // was read so far as its left operand (A UNION B EXCEPT C is
  // (A UNION B) EXCEPT C), so mixed operators never collapse into one.
  while (total < kMaxSetOperands) {
    std::optional<SetOperator> next = set_operator(peek());
    if (!next) break;
    const Span left_span = finish_span(op_span);
    ++pos;
    CalStatement rhs = TRY(operand());
    ++total;
    if (*next == current.op) {
      current.operands.push_back(std::move(rhs));
    } else {
      CalStatement left = CalStatement::make(StatementKind::set_op, std::move(current), left_span);
      SetOpStmt outer;
      outer.op = *next;
      outer.operands.push_back(std::move(left));
      outer.operands.push_back(std::move(rhs));
      current = std::move(outer);
    }
  }
  if (total == kMaxSetOperands && set_operator(peek()))
    return ombry::err(cal_error(CalErrorKind::TooManySetOperands, total + 1, kMaxSetOperands)
                          .at(tokens[pos].span));
  return CalStatement::make(StatementKind::set_op, std::move(current), finish_span(op_span));
}

CalResult<BatchEntry> Parser::parse_statement_full() {
  BatchEntry entry;
  entry.statement = TRY(parse_statement());
  entry.pipeline = TRY(parse_pipeline());
  bool have_format = false;
  bool have_vars = false;
  while (!at_end()) {
    if (at(TokenKind::Format) && !have_format) {
      ++pos;
      entry.format = TRY(parse_format_value());
      have_format = true;
    } else if (at(TokenKind::As) && !have_format) {
      if (at(TokenKind::Of, 1)) break;
      ++pos;
      entry.format = TRY(parse_format_value());
      have_format = true;
    } else if (at(TokenKind::With) && at(TokenKind::Vars, 1)) {
      if (have_vars) break;
      entry.user_vars = TRY(parse_with_vars());
      have_vars = !entry.user_vars.empty();
    } else if (at(TokenKind::With)) {
      std::vector<WithOption> opts = TRY(parse_with_clause());
      for (auto& o : opts) entry.with_options.push_back(std::move(o));
    } else if (at(TokenKind::Where)) {
      PipelineStage stage;
      stage.kind = PipelineStage::Kind::filter;
      stage.span = tokens[pos].span;
      ++pos;
      stage.condition = TRY(parse_condition_or());
      entry.pipeline.push_back(std::move(stage));
    } else {
      break;
    }
  }
  return entry;
}

CalResult<std::map<std::string, std::string>> Parser::parse_with_vars() {
  Span with_span = span_here();
  TRY(expect_exact(TokenKind::With));
  TRY(expect_exact(TokenKind::Vars));
  TRY(expect_exact(TokenKind::LBrace));
  std::map<std::string, std::string> vars;
  if (eat_exact(TokenKind::RBrace)) return vars;
  while (true) {
    std::string key = TRY(parse_string_literal());
    constexpr std::string_view kHint = "variable names must match [a-zA-Z_][a-zA-Z0-9_]*";
    if (key.empty() || !(text::is_ascii_letter(key[0]) || key[0] == '_'))
      return ombry::err(
          unexpected_token("valid variable name (must start with a letter or underscore)", key,
                           std::string(kHint), with_span));
    for (char c : key)
      if (!text::is_word_char(c))
        return ombry::err(
            unexpected_token("valid variable name (alphanumeric and underscores only)", key,
                             std::string(kHint), with_span));
    TRY(expect_exact(TokenKind::Colon));
    std::string value = TRY(parse_string_literal());
    if (value.size() > kMaxUserVarBytes)
      return ombry::err(
          cal_error(CalErrorKind::UserVarTooLarge, key, value.size(), kMaxUserVarBytes)
              .at(with_span));
    vars[key] = std::move(value);
    if (vars.size() > kMaxUserVars)
      return ombry::err(
          cal_error(CalErrorKind::TooManyUserVars, vars.size(), kMaxUserVars).at(with_span));
    if (eat_exact(TokenKind::Comma)) {
      if (eat_exact(TokenKind::RBrace)) break;
      continue;
    }
    TRY(expect_exact(TokenKind::RBrace));
    break;
  }
  return vars;
}

}  // namespace ombry_cal
