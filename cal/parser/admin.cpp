// EXPLAIN, DESCRIBE, DEFINE, DROP, FORGET, PURGE, REVERT, MERGE, GRANT,
// REVOKE and BATCH.
#include "cal/parser/parser_internal.h"
#include "cal/parser/shared.h"
#include "cal/text.h"

namespace ombry_cal {

using namespace parser_detail;

namespace {

// BECAUSE or REASON and a string; CAL-E018 at the token found instead.
CalResult<std::string> required_reason(Parser& p) {
  if (!p.at(TokenKind::Because) && !p.at(TokenKind::Reason))
    return ombry::err(cal_error(CalErrorKind::MissingReason).at(p.span_here()));
  ++p.pos;
  return p.parse_string_literal();
}

bool at_reason(const Parser& p) { return p.at(TokenKind::Because) || p.at(TokenKind::Reason); }

}  // namespace

CalResult<CalStatement> Parser::parse_explain() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Explain));
  // EXPLAIN nests a statement like brackets do, so EXPLAIN EXPLAIN ... is
  // bounded by the shared depth limit.
  TRY(enter_nested(span_here()));
  CalStatement inner = TRY(parse_statement());
  leave_nested();
  std::string_view refused;
  switch (inner.kind) {
    case StatementKind::describe:
      refused = "DESCRIBE";
      break;
    case StatementKind::define_template:
      refused = "DEFINE TEMPLATE";
      break;
    case StatementKind::drop_template:
      refused = "DROP TEMPLATE";
      break;
    case StatementKind::define_query:
      refused = "DEFINE QUERY";
      break;
    case StatementKind::drop_query:
      refused = "DROP QUERY";
      break;
    default:
      break;
  }
  if (!refused.empty())
    return ombry::err(unexpected_token(
        "RECALL, ASSEMBLE, set operation, ADD, SUPERSEDE, REVERT, BATCH, or COALESCE",
        std::string(refused) + " statement",
        "EXPLAIN may only wrap statements that produce an execution plan (spec §8.5).", first));
  return CalStatement::make(StatementKind::explain, ExplainStmt{std::move(inner)},
                            finish_span(first));
}

CalResult<CalStatement> Parser::parse_describe() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Describe));
  DescribeTarget target;
  using K = DescribeTarget::Kind;
  if (at(TokenKind::Ident)) {
    const std::string word = tokens[pos].token.text;
    ++pos;
    if (auto g = GrainTypePlural::parse(word)) {
      target.kind = K::grain_type;
      target.grain_type = *g;
    } else {
      static constexpr std::pair<std::string_view, K> kWords[] = {
          {"loop", K::loop},           {"stats", K::stats},
          {"fields", K::fields},       {"policy", K::loop_policy},
          {"schema", K::schema},       {"server", K::server},
          {"grammar", K::grammar},     {"queries", K::queries},
          {"outcomes", K::outcomes},   {"analyzers", K::analyzers},
          {"integrity", K::integrity}, {"principal", K::principal},
          {"templates", K::templates}, {"capabilities", K::capabilities}};
      target.kind = K::schema;
      for (const auto& [w, k] : kWords)
        if (text::iequals(word, w)) target.kind = k;
      if (target.kind == K::fields) target.grain_type = TRY(parse_grain_type_plural_opt());
      if (target.kind == K::principal) target.name = TRY(parse_string_literal());
    }
  } else if (eat_exact(TokenKind::Query)) {
    target.kind = K::query;
    target.name = TRY(parse_string_literal());
  }
  return CalStatement::make(StatementKind::describe, DescribeStmt{std::move(target)},
                            finish_span(first));
}

CalResult<CalStatement> Parser::parse_define() {
  const Span first = span_here();
  if (!at(TokenKind::Template, 1) && !at(TokenKind::Query, 1)) {
    const SpannedToken* next = peek(1);
    return ombry::err(
        unexpected_token("TEMPLATE or QUERY after DEFINE",
                         next ? next->token.description() : std::string("end of input"),
                         "Use DEFINE TEMPLATE or DEFINE QUERY.", first));
  }
  TRY(expect_exact(TokenKind::Define));
  if (eat_exact(TokenKind::Query)) {
    // Validating a body parses it again; a body nested in a body nested in
    // ... is bounded like any other nesting.
    if (body_level >= kMaxDepth)
      return ombry::err(
          cal_error(CalErrorKind::NestingTooDeep, body_level + 1, kMaxDepth).at(first));
    DefineQueryStmt q;
    q.name = TRY(parse_string_literal());
    if (!is_valid_query_name(q.name))
      return ombry::err(cal_error(CalErrorKind::InvalidTemplateName, q.name).at(span_here()));
    if (at(TokenKind::LParen)) {
      q.params = TRY(parse_query_param_decls());
      if (q.params.size() > kMaxQueryParams)
        return ombry::err(
            cal_error(CalErrorKind::TooManyQueryParams, q.params.size(), kMaxQueryParams)
                .at(span_here()));
    }
    if (at_word("description")) {
      ++pos;
      q.description = TRY(parse_string_literal());
    }
    TRY(expect_exact(TokenKind::As));
    TRY(expect_exact(TokenKind::LBrace));
    const std::size_t body_first = pos;
    std::size_t level = 1;
    std::size_t close = tokens.size();
    for (std::size_t i = pos; i < tokens.size(); ++i) {
      TokenKind k = tokens[i].token.kind;
      if (k == TokenKind::LBrace) ++level;
      if (k == TokenKind::RBrace && --level == 0) {
        close = i;
        break;
      }
    }
    if (close == tokens.size())
      return ombry::err(unexpected_token("closing '}' for DEFINE QUERY body", "end of input",
                                         std::nullopt, Span::start_span()));
    pos = close;
    q.body = reconstruct_body_text(body_first);
    if (q.body.size() > kMaxQueryBodyBytes)
      return ombry::err(
          cal_error(CalErrorKind::QueryBodyTooLarge, q.body.size(), kMaxQueryBodyBytes).at(first));
    TRY(validate_query_body(q.body, first));
    ++pos;  // the closing brace
    return CalStatement::make(StatementKind::define_query, std::move(q), finish_span(first));
  }
  TRY(expect_exact(TokenKind::Template));
  DefineTemplateStmt t;
  t.name = TRY(parse_template_name());
  while (true) {
    if (eat_exact(TokenKind::For)) {
      while (!at_end()) {
        const Token& w = tokens[pos++].token;
        t.grain_types.push_back(
            text::unicode_lower(w.kind == TokenKind::Ident ? w.text : w.description()));
        if (!eat_exact(TokenKind::Comma)) break;
      }
    } else if (eat_exact(TokenKind::Extends)) {
      t.parent = TRY(parse_template_name());
    } else if (at_word("description")) {
      ++pos;
      t.description = TRY(parse_string_literal());
    } else {
      break;
    }
  }
  if (eat_exact(TokenKind::As)) {
    Span text_span = span_here();
    std::string body = TRY(parse_string_literal());
    if (body.empty())
      return ombry::err(
          cal_error(CalErrorKind::TemplateSyntax, "template source cannot be empty").at(text_span));
    if (body.find("{{#each") != std::string::npos) {
      t.source = std::move(body);
    } else {
      TemplateSectionSources s;
      s.element = std::move(body);
      t.source = s.to_source();
      t.sections = std::move(s);
    }
  } else {
    TemplateSectionSources s = TRY(parse_template_sections());
    if (!s.any())
      return ombry::err(
          cal_error(CalErrorKind::TemplateSyntax,
                    "template body must be AS \"...\" or at least one section (HEADER, ELEMENT, "
                    "ELEMENT_SUMMARY, ELEMENT_OMIT, SOURCE_BREAK, FOOTER)")
              .at(span_here()));
    t.source = s.to_source();
    t.sections = std::move(s);
  }
  return CalStatement::make(StatementKind::define_template, std::move(t), finish_span(first));
}

CalResult<CalStatement> Parser::parse_drop() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Drop));
  if (eat_exact(TokenKind::Template))
    return CalStatement::make(StatementKind::drop_template, DropStmt{TRY(parse_string_literal())},
                              finish_span(first));
  if (eat_exact(TokenKind::Query))
    return CalStatement::make(StatementKind::drop_query, DropStmt{TRY(parse_string_literal())},
                              finish_span(first));
  return ombry::err(unexpected_token("TEMPLATE or QUERY after DROP", found_here("end of input"),
                                     "Use DROP TEMPLATE \"name\" or DROP QUERY \"name\".",
                                     span_here()));
}

CalResult<CalStatement> Parser::parse_forget() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Forget));
  ForgetStmt f;
  if (at(TokenKind::Scope) || at_word("user"))
    return ombry::err(unexpected_token(
        "a grain hash or SUBJECT", at(TokenKind::Scope) ? "SCOPE" : "USER",
        "identity erasure is spelled FORGET SUBJECT \"<id>\" BECAUSE \"<why>\"; scope "
        "erasure is not part of the text grammar",
        tokens[pos].span));
  if (at_word("subject")) {
    ++pos;
    f.target.kind = ForgetTarget::Kind::user;
    f.target.value = TRY(parse_string_literal());
    while (eat_exact(TokenKind::With)) {
      if (at_word("text_mentions"))
        f.text_mentions = true;
      else if (at_word("override_hold"))
        f.override_hold = true;
      else
        return ombry::err(unexpected_token(
            "text_mentions or override_hold", found_here("end of input"),
            "FORGET SUBJECT supports two options: WITH text_mentions and WITH override_hold",
            span_here_or_none()));
      ++pos;
    }
    f.reason = TRY(required_reason(*this));
    return CalStatement::make(StatementKind::forget, std::move(f), finish_span(first));
  }
  f.target.kind = ForgetTarget::Kind::hash;
  f.target.value = TRY(parse_hash_literal());
  if (at(TokenKind::With)) {
    ++pos;
    if (!at_word("override_hold"))
      return ombry::err(unexpected_token("override_hold", found_here("end of input"),
                                         "FORGET <hash> supports one option: WITH override_hold",
                                         span_here_or_none()));
    ++pos;
    f.override_hold = true;
    while (at(TokenKind::With) && at_word("override_hold", 1)) pos += 2;
    f.reason = TRY(required_reason(*this));
  } else if (at_reason(*this)) {
    f.reason = TRY(required_reason(*this));
  }
  return CalStatement::make(StatementKind::forget, std::move(f), finish_span(first));
}

CalResult<CalStatement> Parser::parse_purge() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Purge));
  constexpr std::string_view kSweepHint =
      "the retention sweep is spelled PURGE OLDER THAN <n><d|h|m> [TYPE <t>] [IN \"<ns>\"] BECAUSE "
      "\"<why>\"";
  TRY(expect_word("OLDER", kSweepHint));
  TRY(expect_word("THAN", kSweepHint));
  if (!at(TokenKind::NumberLiteral) || !(tokens[pos].token.number > 0))
    return ombry::err(unexpected_token("a positive age like 90d, 6h, or 30m",
                                       found_here("end of input"), std::nullopt,
                                       span_here_or_none()));
  double age = tokens[pos++].token.number;
  if (!at(TokenKind::Ident))
    return ombry::err(unexpected_token("an age unit: d, h, or m", found_here("end of input"),
                                       "write the age as one word, e.g. 90d", span_here_or_none()));
  const SpannedToken& unit = tokens[pos];
  std::string u = text::to_ascii_lower(unit.token.text);
  PurgeStmt p;
  if (u == "d")
    p.min_age_days = age;
  else if (u == "h")
    p.min_age_days = age / 24;
  else if (u == "m")
    p.min_age_days = age / 1440;
  else
    return ombry::err(
        unexpected_token("an age unit: d, h, or m", unit.token.text, std::nullopt, unit.span));
  ++pos;
  while (true) {
    if (!p.grain_type && at_word("type")) {
      ++pos;
      if (!at(TokenKind::Ident))
        return ombry::err(unexpected_token("a grain type, e.g. event", found_here("end of input"),
                                           std::nullopt, span_here_or_none()));
      p.grain_type = text::to_ascii_lower(tokens[pos++].token.text);
    } else if (!p.namespace_ && at(TokenKind::In)) {
      ++pos;
      p.namespace_ = TRY(parse_string_literal());
    } else if (!p.limit && at(TokenKind::Limit)) {
      ++pos;
      if (!at(TokenKind::NumberLiteral) || !(tokens[pos].token.number >= 1))
        return ombry::err(unexpected_token("a positive LIMIT", found_here("end of input"),
                                           std::nullopt, span_here_or_none()));
      p.limit = saturating_u64(tokens[pos++].token.number);
    } else {
      break;
    }
  }
  p.reason = TRY(required_reason(*this));
  return CalStatement::make(StatementKind::purge, std::move(p), finish_span(first));
}

CalResult<CalStatement> Parser::parse_revert() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Revert));
  RevertStmt r;
  r.hash = TRY(parse_hash_literal());
  if (!at_reason(*this)) return ombry::err(cal_error(CalErrorKind::MissingReason).at(span_here()));
  ++pos;
  Span text_span = span_here();
  r.reason = TRY(parse_string_literal());
  if (r.reason.size() > kMaxReasonBytes)
    return ombry::err(
        cal_error(CalErrorKind::ReasonTooLong, r.reason.size(), kMaxReasonBytes).at(text_span));
  return CalStatement::make(StatementKind::revert, std::move(r), finish_span(first));
}

CalResult<CalStatement> Parser::parse_merge() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Merge));
  MergeStmt m;
  m.subject = TRY(parse_string_literal());
  TRY(expect_word("RELATION",
                  "a merge is spelled MERGE \"<subject>\" RELATION \"<relation>\" TO \"<object>\" "
                  "[CONFIDENCE <n>] "
                  "BECAUSE \"<why>\""));
  m.relation = TRY(parse_string_literal());
  TRY(expect_exact(TokenKind::To));
  m.object = TRY(parse_string_literal());
  if (at_word("confidence")) {
    ++pos;
    if (!at(TokenKind::NumberLiteral) ||
        !(tokens[pos].token.number >= 0 && tokens[pos].token.number <= 1))
      return ombry::err(unexpected_token("a confidence between 0 and 1", found_here("end of input"),
                                         std::nullopt, span_here_or_none()));
    m.confidence = tokens[pos++].token.number;
  }
  m.reason = TRY(required_reason(*this));
  return CalStatement::make(StatementKind::merge, std::move(m), finish_span(first));
}

namespace {

CalResult<std::string> dcl_verb(Parser& p) {
  std::string verb;
  if (p.eat_exact(TokenKind::Run))
    verb = "run";
  else if (p.eat_exact(TokenKind::Supersede))
    verb = "supersede";
  else if (p.at(TokenKind::Ident))
    verb = text::to_ascii_lower(p.tokens[p.pos++].token.text);
  else
    return ombry::err(
        unexpected_token("a verb (read, write, supersede, delete, erase, loop.run, loop.review, "
                         "loop.apply, run.execute, "
                         "run.respond, run.cancel, admin)",
                         p.found_here("end of input"), std::nullopt, p.span_here_or_none()));
  if (p.eat_exact(TokenKind::Dot)) {
    std::string tail;
    if (p.eat_exact(TokenKind::Run))
      tail = "run";
    else if (p.eat_exact(TokenKind::Apply))
      tail = "apply";
    else if (p.at(TokenKind::Ident))
      tail = text::to_ascii_lower(p.tokens[p.pos++].token.text);
    else
      return ombry::err(
          unexpected_token("the dotted verb tail (run, review, apply, execute, respond, cancel)",
                           p.found_here("end of input"), std::nullopt, p.span_here_or_none()));
    verb += "." + tail;
  }
  return verb;
}

CalResult<GrantStmt> dcl_body(Parser& p, TokenKind connector) {
  GrantStmt g;
  g.verbs.push_back(TRY(dcl_verb(p)));
  while (p.eat_exact(TokenKind::Comma)) g.verbs.push_back(TRY(dcl_verb(p)));
  TRY(p.expect_exact(TokenKind::On));
  while (true) {
    if (p.eat_exact(TokenKind::Asterisk))
      g.namespaces.push_back("*");
    else if (p.at(TokenKind::StringLiteral) || p.at(TokenKind::Ident))
      g.namespaces.push_back(p.tokens[p.pos++].token.text);
    else
      return ombry::err(unexpected_token("a namespace or *", p.found_here("end of input"),
                                         std::nullopt, p.span_here_or_none()));
    if (!p.eat_exact(TokenKind::Comma)) break;
  }
  TRY(p.expect_exact(connector));
  g.principal = TRY(p.parse_string_literal());
  if (p.eat_exact(TokenKind::With)) {
    if (!p.at(TokenKind::Because) && !p.at(TokenKind::Reason))
      return ombry::err(
          unexpected_token("because(\"<why>\")", p.found_here("end of input"),
                           "GRANT/REVOKE support exactly one option: WITH because(\"<why>\")",
                           p.span_here_or_none()));
    ++p.pos;
    TRY(p.expect_exact(TokenKind::LParen));
    g.reason = TRY(p.parse_string_literal());
    TRY(p.expect_exact(TokenKind::RParen));
  }
  return g;
}

}  // namespace

CalResult<CalStatement> Parser::parse_grant() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Grant));
  GrantStmt g = TRY(dcl_body(*this, TokenKind::To));
  return CalStatement::make(StatementKind::grant, std::move(g), finish_span(first));
}

CalResult<CalStatement> Parser::parse_revoke() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Revoke));
  GrantStmt g = TRY(dcl_body(*this, TokenKind::From));
  return CalStatement::make(StatementKind::revoke, std::move(g), finish_span(first));
}

CalResult<CalStatement> Parser::parse_batch() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Batch));
  TRY(expect_exact(TokenKind::LBrace));
  TRY(enter_nested(span_here()));
  BatchStmt b;
  auto statement_keyword = [&](TokenKind k) {
    switch (k) {
      case TokenKind::Recall:
      case TokenKind::Assemble:
      case TokenKind::Explain:
      case TokenKind::Exists:
      case TokenKind::History:
      case TokenKind::Describe:
      case TokenKind::Batch:
      case TokenKind::Coalesce:
      case TokenKind::Drop:
      case TokenKind::Run:
      case TokenKind::Add:
      case TokenKind::Accumulate:
      case TokenKind::Supersede:
      case TokenKind::Revert:
      case TokenKind::Forget:
      case TokenKind::Purge:
      case TokenKind::Report:
        return true;
      default:
        return false;
    }
  };
  while (!at_end() && !at(TokenKind::RBrace)) {
    if (b.statements.size() == kMaxBatchMembers)
      return ombry::err(
          cal_error(CalErrorKind::TooManyPipelineStages, kMaxBatchMembers + 1, kMaxBatchMembers)
              .at(span_here()));
    // A label ("name:") is read and not kept.
    if (!statement_keyword(tokens[pos].token.kind) && at(TokenKind::Colon, 1)) pos += 2;
    b.statements.push_back(TRY(parse_statement_full()));
    eat_exact(TokenKind::Comma);
    eat_exact(TokenKind::Semicolon);
  }
  leave_nested();
  TRY(expect_exact(TokenKind::RBrace));
  if (b.statements.empty())
    return ombry::err(unexpected_token("at least one statement inside BATCH { ... }", "empty batch",
                                       "BATCH requires one or more statements (spec §8.7).",
                                       first));
  return CalStatement::make(StatementKind::batch, std::move(b), finish_span(first));
}

}  // namespace ombry_cal
