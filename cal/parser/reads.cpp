// Read and review statements: ENTITY AT, RUN (trace, loop, saved query),
// RUNS TOUCHING, REPORT SUBJECT, SHOW, the recommendation reviews, HISTORY,
// RELATED, NOVELTY, EXISTS and COALESCE.
#include <charconv>
#include <cmath>

#include "cal/parser/parser_internal.h"
#include "cal/parser/shared.h"
#include "cal/text.h"

namespace ombry_cal {

using namespace parser_detail;

CalResult<CalStatement> Parser::parse_entity_at() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Entity));
  EntityAtStmt e;
  e.subject = TRY(parse_string_literal());
  if (!at_word("relation"))
    return ombry::err(unexpected_token("RELATION", found_here("end of input"),
                                       "the as-of read is spelled ENTITY \"<subject>\" RELATION "
                                       "\"<relation>\" AT <epoch-ms> [AXIS world|knowledge]",
                                       span_here_or_none()));
  ++pos;
  e.relation = TRY(parse_string_literal());
  if (!at_word("at"))
    return ombry::err(
        unexpected_token("AT", found_here("end of input"), std::nullopt, span_here_or_none()));
  ++pos;
  if (!at(TokenKind::NumberLiteral) || !(tokens[pos].token.number >= 0))
    return ombry::err(unexpected_token("a point in time (epoch milliseconds)",
                                       found_here("end of input"), std::nullopt,
                                       span_here_or_none()));
  e.at_ms = saturating_i64(tokens[pos++].token.number);
  if (at_word("axis")) {
    ++pos;
    if (at(TokenKind::Knowledge) || at_word("knowledge")) {
      e.axis = "knowledge";
    } else if (at_word("world")) {
      e.axis = "world";
    } else {
      return ombry::err(unexpected_token("world or knowledge", found_here("end of input"),
                                         std::nullopt, span_here_or_none()));
    }
    ++pos;
  }
  e.namespaces = TRY(parse_trailing_namespace_set());
  return CalStatement::make(StatementKind::entity_at, std::move(e), finish_span(first));
}

namespace {

// "6h", " 90m ", "1.5h", "2d": a non-negative finite number and one unit.
std::optional<std::int64_t> duration_ms(std::string_view raw) {
  std::string_view t = text::trim_unicode_space(raw);
  if (t.size() < 2) return std::nullopt;
  double factor;
  switch (t.back()) {
    case 's':
      factor = 1000;
      break;
    case 'm':
      factor = 60000;
      break;
    case 'h':
      factor = 3600000;
      break;
    case 'd':
      factor = 86400000;
      break;
    default:
      return std::nullopt;
  }
  std::string_view number = t.substr(0, t.size() - 1);
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  if (r.ec != std::errc() || r.ptr != number.data() + number.size()) return std::nullopt;
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  double ms = v * factor;
  if (ms >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<std::int64_t>(ms);
}

}  // namespace

CalResult<CalStatement> Parser::parse_run_query() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Run));
  if (at_word("trace")) return parse_run_trace(first);
  if (at_word("loop")) {
    ++pos;
    RunLoopStmt r;
    if (at_word("full")) {
      ++pos;
      r.full_sweep = true;
    }
    if (eat_exact(TokenKind::With)) {
      while (true) {
        if (at_word("min_new")) {
          ++pos;
          TRY(expect_exact(TokenKind::LParen));
          if (!at(TokenKind::NumberLiteral) || !(tokens[pos].token.number >= 0))
            return ombry::err(unexpected_token("a number", found_here("end of input"), std::nullopt,
                                               span_here_or_none()));
          r.min_new = saturating_u64(tokens[pos++].token.number);
          TRY(expect_exact(TokenKind::RParen));
        } else if (at_word("if_stale")) {
          ++pos;
          TRY(expect_exact(TokenKind::LParen));
          Span text_span = span_here();
          std::string text = TRY(parse_string_literal());
          auto ms = duration_ms(text);
          if (!ms)
            return ombry::err(unexpected_token("a duration like \"6h\", \"90m\", or \"2d\"", text,
                                               std::nullopt, text_span));
          r.if_stale_ms = *ms;
          TRY(expect_exact(TokenKind::RParen));
        } else {
          return ombry::err(unexpected_token("min_new(N) or if_stale(\"<dur>\")",
                                             found_here("end of input"),
                                             "RUN LOOP supports WITH min_new(N), if_stale(\"6h\") "
                                             "— model and policy configuration is host-side, "
                                             "never statement text",
                                             span_here_or_none()));
        }
        if (!eat_exact(TokenKind::Comma)) break;
      }
    }
    return CalStatement::make(StatementKind::run_loop, r, finish_span(first));
  }
  RunQueryStmt q;
  q.name = TRY(parse_string_literal());
  if (eat_exact(TokenKind::LParen) && !eat_exact(TokenKind::RParen)) {
    while (true) {
      if (!at(TokenKind::Parameter))
        return ombry::err(
            unexpected_token("parameter binding ($name = value)", found_here("end of input"),
                             "Parameter bindings use $name = value syntax, e.g. ($user = \"john\")",
                             span_here_or_none()));
      std::string name = tokens[pos++].token.text;
      TRY(expect_exact(TokenKind::Eq));
      Value v = TRY(parse_value());
      q.bindings.emplace_back(std::move(name), std::move(v));
      if (eat_exact(TokenKind::RParen)) break;
      TRY(expect_exact(TokenKind::Comma));
    }
  }
  return CalStatement::make(StatementKind::run_query, std::move(q), finish_span(first));
}

CalResult<CalStatement> Parser::parse_run_trace(const Span& run_span) {
  ++pos;  // TRACE
  RunTraceStmt r;
  r.run_id = TRY(parse_string_literal());
  r.limit = TRY(parse_word_number("LIMIT"));
  return CalStatement::make(StatementKind::run_trace, std::move(r), finish_span(run_span));
}

CalResult<CalStatement> Parser::parse_runs_touching() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Runs));
  if (!at_word("touching"))
    return ombry::err(unexpected_token(
        "TOUCHING", found_here("end of input"),
        "the reverse join is spelled RUNS TOUCHING <hash> [DEPTH <n>]", span_here_or_none()));
  ++pos;
  RunsTouchingStmt r;
  r.hash = TRY(parse_hash_literal());
  r.depth = TRY(parse_word_number("DEPTH"));
  return CalStatement::make(StatementKind::runs_touching, std::move(r), finish_span(first));
}

CalResult<CalStatement> Parser::parse_report_subject() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Report));
  if (!at_word("subject"))
    return ombry::err(
        unexpected_token("SUBJECT", found_here("end of input"),
                         "the DSAR read is spelled REPORT SUBJECT \"<id>\" [WITH text_mentions]",
                         span_here_or_none()));
  ++pos;
  ReportSubjectStmt r;
  r.subject_id = TRY(parse_string_literal());
  if (eat_exact(TokenKind::With)) {
    if (!at_word("text_mentions"))
      return ombry::err(unexpected_token(
          "text_mentions", found_here("end of input"),
          "REPORT SUBJECT supports exactly one option: WITH text_mentions", span_here_or_none()));
    ++pos;
    r.text_mentions = true;
  }
  return CalStatement::make(StatementKind::report_subject, std::move(r), finish_span(first));
}

CalResult<CalStatement> Parser::parse_show_grants() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Show));
  if (at_word("forks")) {
    ++pos;
    return CalStatement::make(StatementKind::show_forks, ShowForksStmt{}, finish_span(first));
  }
  if (at_word("grants")) {
    ++pos;
    ShowGrantsStmt s;
    if (eat_exact(TokenKind::For)) s.principal = TRY(parse_string_literal());
    return CalStatement::make(StatementKind::show_grants, std::move(s), finish_span(first));
  }
  return ombry::err(unexpected_token("GRANTS or FORKS", found_here("end of input"),
                                     "SHOW GRANTS [FOR \"<principal>\"] | SHOW FORKS",
                                     span_here_or_none()));
}

CalResult<GovernanceStmt> Parser::parse_governance_body(TokenKind verb) {
  TRY(expect_exact(verb));
  GovernanceStmt g;
  g.hash = TRY(parse_hash_literal());
  if (!at(TokenKind::Because) && !at(TokenKind::Reason))
    return ombry::err(cal_error(CalErrorKind::MissingReason).at(span_here()));
  ++pos;
  g.reason = TRY(parse_string_literal());
  return g;
}

CalResult<CalStatement> Parser::parse_stream_assemble() {
  TRY(expect_exact(TokenKind::Stream));
  CalStatement s = TRY(parse_assemble());
  s.as<AssembleStmt>().streaming = true;
  return s;
}

CalResult<CalStatement> Parser::parse_history() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::History));
  eat_exact(TokenKind::Of);
  HistoryStmt h;
  if (at(TokenKind::Where)) {
    Span where = tokens[pos].span;
    ++pos;
    h.where_clause = WhereClause{TRY(parse_condition_or()), where};
  } else {
    h.hash = TRY(parse_hash_literal());
  }
  if (eat_exact(TokenKind::Diff)) h.diff_target = TRY(parse_hash_literal());
  return CalStatement::make(StatementKind::history, std::move(h), finish_span(first));
}

CalResult<CalStatement> Parser::parse_related() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Related));
  RelatedStmt r;
  r.start = TRY(parse_string_literal());
  TRY(expect_word("VIA",
                  "the graph walk is spelled RELATED \"<start>\" VIA \"<r1,r2>\" [DIRECTION "
                  "out|in|both] [DEPTH <n>] "
                  "[LIMIT <n>]"));
  r.relations = TRY(parse_string_literal());
  if (at_word("direction")) {
    ++pos;
    if (at(TokenKind::In)) {
      r.direction = "in";
    } else if (at_word("out") || at_word("in") || at_word("both")) {
      r.direction = text::to_ascii_lower(tokens[pos].token.text);
    } else {
      return ombry::err(unexpected_token("out, in, or both", found_here("end of input"),
                                         std::nullopt, span_here_or_none()));
    }
    ++pos;
  }
  r.depth = TRY(parse_word_number("DEPTH"));
  r.limit = TRY(parse_word_number("LIMIT"));
  r.namespaces = TRY(parse_trailing_namespace_set());
  return CalStatement::make(StatementKind::related, std::move(r), finish_span(first));
}

CalResult<CalStatement> Parser::parse_novelty() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Novelty));
  NoveltyStmt n;
  n.text = TRY(parse_string_literal());
  while (at(TokenKind::Ident)) {
    if (!n.subject && at_word("subject")) {
      ++pos;
      n.subject = TRY(parse_string_literal());
    } else if (!n.relation && at_word("relation")) {
      ++pos;
      n.relation = TRY(parse_string_literal());
    } else {
      break;
    }
  }
  n.limit = TRY(parse_word_number("LIMIT"));
  return CalStatement::make(StatementKind::novelty, std::move(n), finish_span(first));
}

CalResult<CalStatement> Parser::parse_exists() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Exists));
  ExistsStmt e;
  if (at(TokenKind::HashLiteral) || at(TokenKind::Parameter)) {
    Value v = at(TokenKind::HashLiteral) ? Value::of_hash(TRY(parse_hash_literal()))
                                         : Value::of_parameter(TRY(parse_parameter()));
    e.grain_type = GrainTypePlural{GrainTypePlural::all};
    e.where_clause =
        WhereClause{Condition::comparison("hash", Comparator::eq, std::move(v)), std::nullopt};
    return CalStatement::make(StatementKind::exists, std::move(e), finish_span(first));
  }
  e.grain_type = TRY(parse_grain_type_plural());
  if (at(TokenKind::About)) {
    Span s = tokens[pos].span;
    ++pos;
    e.about = AboutClause{TRY(parse_string_literal()), s};
  }
  if (at(TokenKind::Where)) {
    Span s = tokens[pos].span;
    ++pos;
    e.where_clause = WhereClause{TRY(parse_condition_or()), s};
  }
  return CalStatement::make(StatementKind::exists, std::move(e), finish_span(first));
}

CalResult<CalStatement> Parser::parse_coalesce() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Coalesce));
  CoalesceStmt c;
  c.grain_type = GrainTypePlural{GrainTypePlural::all};
  if (at(TokenKind::LBrace)) {
    do {
      CalStatement branch = TRY(parse_brace_statement());
      c.branches.push_back(CoalesceBranch{std::move(branch), tokens[pos - 1].span});
    } while (eat_exact(TokenKind::Or));
    if (at_word("else")) {
      ++pos;
      c.else_branch = TRY(parse_brace_statement());
    }
    return CalStatement::make(StatementKind::coalesce, std::move(c), finish_span(first));
  }
  TRY(expect_exact(TokenKind::LParen));
  TRY(enter_nested(span_here()));
  std::vector<CalStatement> statements;
  while (!at(TokenKind::RParen)) {
    statements.push_back(TRY(parse_statement()));
    if (!eat_exact(TokenKind::Comma)) break;
  }
  leave_nested();
  TRY(expect_exact(TokenKind::RParen));
  if (statements.size() < 2)
    return ombry::err(unexpected_token(
        "at least 2 branches in COALESCE(...)", std::to_string(statements.size()) + " branches",
        "COALESCE requires 2-5 RECALL branches (spec §8.13).", first));
  if (statements.size() > 5)
    return ombry::err(
        cal_error(CalErrorKind::TooManyCoalesceBranches, statements.size(), 5).at(first));
  for (auto& s : statements) c.branches.push_back(CoalesceBranch{std::move(s), std::nullopt});
  return CalStatement::make(StatementKind::coalesce, std::move(c), finish_span(first));
}

}  // namespace ombry_cal
