// ASSEMBLE and its STREAM form: one source or up to eight labelled sources,
// budget, priorities, format and dedup options, in a fixed clause order.
#include <cmath>
#include <set>

#include "cal/parser/parser_internal.h"
#include "cal/parser/shared.h"
#include "cal/text.h"

namespace ombry_cal {

using namespace parser_detail;

namespace {

// The statement a LITERAL source stands for.
CalStatement literal_placeholder() {
  AssembleStmt a;
  a.from.kind = Source::Kind::parameter;
  a.from.name = "_literal";
  return CalStatement::make(StatementKind::assemble, std::move(a));
}

constexpr std::string_view kClauseOrderHint =
    "ASSEMBLE clauses are ordered: ASSEMBLE \"name\" FOR \"…\" FROM … [WHERE …] BUDGET n PRIORITY "
    "… FORMAT … "
    "WITH dedup. A clause written out of order used to be dropped silently — put it in this order.";

}  // namespace

CalResult<CalStatement> Parser::parse_assemble() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Assemble));
  AssembleStmt a;

  std::string name;
  if (at(TokenKind::StringLiteral)) {
    name = TRY(parse_string_literal());
  } else if (at(TokenKind::Ident)) {
    name = tokens[pos++].token.text;
  }
  if (std::size_t n = text::count_chars(name); n > 64)
    return ombry::err(unexpected_token(
        "context name ≤ 64 characters", std::to_string(n) + "-character context name",
        "Shorten the ASSEMBLE context name (spec §8.2: max 64 chars).", first));
  a.topic = name;
  if (!name.empty()) a.context_name = name;

  if (eat_exact(TokenKind::For)) {
    std::string whom = TRY(parse_string_literal());
    if (std::size_t n = text::count_chars(whom); n > 256)
      return ombry::err(unexpected_token(
          "FOR string ≤ 256 characters", std::to_string(n) + "-character FOR clause",
          "Shorten the ASSEMBLE FOR string (spec §8.2: max 256 chars).", first));
    a.for_whom = std::move(whom);
  }
  TRY(expect_exact(TokenKind::From));
  if (at_end()) return ombry::err(unexpected_token("FROM source", "<end of query>"));

  const bool labelled = at(TokenKind::Colon, 1) && !refused_label_start(tokens[pos].token.kind);
  if (labelled) {
    std::vector<NamedSource> sources;
    do {
      NamedSource src;
      src.span = span_here();
      src.label = TRY(parse_label());
      TRY(expect_exact(TokenKind::Colon));
      if (eat_exact(TokenKind::Pin)) src.pinned = true;
      if (eat_exact(TokenKind::Literal)) {
        src.literal = TRY(parse_string_literal());
        src.query = literal_placeholder();
      } else {
        if (at(TokenKind::LParen)) {
          ++pos;
          TRY(enter_nested(span_here()));
          src.query = TRY(parse_statement());
          src.pipeline = TRY(parse_pipeline());
          leave_nested();
          if (at(TokenKind::With) && !peek_next_is_vars())
            src.with_options = TRY(parse_with_clause());
          TRY(expect_exact(TokenKind::RParen));
        } else {
          RecallStmt r = TRY(parse_recall_stmt());
          std::optional<Span> span = r.span;
          src.query = CalStatement::make(StatementKind::recall, std::move(r), span);
        }
        if (at(TokenKind::With) && !peek_next_is_vars()) {
          std::vector<WithOption> more = TRY(parse_with_clause());
          for (auto& o : more) src.with_options.push_back(std::move(o));
        }
      }
      sources.push_back(std::move(src));
    } while (eat_exact(TokenKind::Comma));
    a.from.kind = Source::Kind::parameter;
    a.from.name = "_multi_source";
    if (sources.size() > 8)
      return ombry::err(
          cal_error(CalErrorKind::TooManyAssembleSources, sources.size(), 8).at(first));
    for (std::size_t i = 0; i < sources.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (sources[j].label == sources[i].label)
          return ombry::err(
              cal_error(CalErrorKind::DuplicateSourceLabel, sources[i].label).at(sources[i].span));
    a.sources = std::move(sources);
  } else {
    const SpannedToken& t = tokens[pos];
    if (t.token.kind == TokenKind::LParen) {
      ++pos;
      TRY(enter_nested(span_here()));
      RecallStmt r = TRY(parse_recall_stmt());
      leave_nested();
      TRY(expect_exact(TokenKind::RParen));
      a.from.kind = Source::Kind::query;
      a.from.query = std::move(r);
    } else if (t.token.kind == TokenKind::Recall) {
      a.from.kind = Source::Kind::query;
      a.from.query = TRY(parse_recall_stmt());
    } else if (t.token.kind == TokenKind::Parameter) {
      a.from.kind = Source::Kind::parameter;
      a.from.name = TRY(parse_parameter());
    } else if (t.token.kind == TokenKind::HashLiteral) {
      a.from.kind = Source::Kind::hashes;
      while (true) {
        a.from.hashes.push_back(TRY(parse_hash_literal()));
        if (!eat_exact(TokenKind::Comma)) break;
        if (!at(TokenKind::HashLiteral)) break;  // the comma stays consumed
      }
    } else if (auto g = t.token.kind == TokenKind::Ident ? GrainTypePlural::parse(t.token.text)
                                                         : std::optional<GrainTypePlural>{}) {
      ++pos;
      RecallStmt r;
      r.grain_type = *g;
      r.span = t.span;
      if (at(TokenKind::Where)) {
        Span where = tokens[pos].span;
        ++pos;
        r.where_clause = WhereClause{TRY(parse_condition_or()), where};
      }
      if (at(TokenKind::Recent)) {
        Span recent = tokens[pos].span;
        ++pos;
        r.recent = RecentClause{TRY(parse_u64()), recent};
      }
      a.from.kind = Source::Kind::query;
      a.from.query = std::move(r);
    } else {
      return ombry::err(unexpected_token(
          "source (RECALL ..., $parameter, sha256:..., grain type, or (RECALL ...))",
          t.token.description(), std::nullopt, t.span));
    }
  }

  if (at(TokenKind::Where)) {
    Span where = tokens[pos].span;
    std::optional<WhereClause> w = TRY(parse_where_clause());
    if (labelled)
      return ombry::err(unexpected_token("BUDGET, PRIORITY, FORMAT, or WITH", "WHERE",
                                         "WHERE is not supported with multi-source ASSEMBLE — "
                                         "apply WHERE inside each source's RECALL instead",
                                         where));
    a.where_clause = std::move(w);
  }

  if (eat_exact(TokenKind::Budget)) {
    Span number = span_here();
    std::uint64_t n = TRY(parse_u64());
    if (n >= (std::uint64_t{1} << 32))
      return ombry::err(
          cal_error(CalErrorKind::AssembleBudgetExceeded, n, "tokens", 16000).at(number));
    BudgetSpec b;
    b.span = number;
    if (at_word("tokens")) {
      ++pos;
    } else if (at_word("grains")) {
      ++pos;
      b.unit = BudgetSpec::Unit::grains;
    }
    if (n < 1 || n > 16000)
      return ombry::err(cal_error(CalErrorKind::AssembleBudgetExceeded, n,
                                  b.unit == BudgetSpec::Unit::tokens ? "tokens" : "grains", 16000)
                            .at(number));
    b.tokens = static_cast<std::uint32_t>(n);
    a.budget = b;
  }

  if (eat_exact(TokenKind::Priority)) {
    std::vector<PrioritySpec> entries;
    if (at(TokenKind::Colon, 1)) {
      do {
        PrioritySpec e;
        e.span = span_here();
        e.label = TRY(parse_label());
        TRY(expect_exact(TokenKind::Colon));
        double w = TRY(parse_number());
        if (!(w >= 0.0 && w <= 1.0))
          return ombry::err(unexpected_token("weight between 0.0 and 1.0", number_format_plain(w),
                                             "PRIORITY weights must be in the range 0.0 to 1.0",
                                             e.span));
        e.weight = w;
        entries.push_back(std::move(e));
      } while (eat_exact(TokenKind::Comma));
    } else {
      do {
        PrioritySpec e;
        e.span = span_here();
        e.label = TRY(parse_label());
        entries.push_back(std::move(e));
      } while (eat_exact(TokenKind::Gt));
      const double n = static_cast<double>(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].weight = (n - static_cast<double>(i)) / n;
    }
    if (a.sources) {
      for (const auto& e : entries) {
        bool known = false;
        for (const auto& s : *a.sources) known = known || s.label == e.label;
        if (!known)
          return ombry::err(cal_error(CalErrorKind::UnknownPriorityLabel, e.label).at(e.span));
      }
    }
    a.priority = std::move(entries);
  }

  if (at(TokenKind::Format)) a.format = TRY(parse_format());

  if (at(TokenKind::With) && at(TokenKind::Dedup, 1)) {
    std::vector<WithOption> opts = TRY(parse_with_clause());
    for (auto& o : opts) {
      if (o.kind == WithOption::Kind::dedup)
        a.assemble_with.push_back(AssembleWithOption{std::move(o.text)});
      else
        a.with_options.push_back(std::move(o));
    }
  }

  if (const SpannedToken* t = peek()) {
    switch (t->token.kind) {
      case TokenKind::Where:
      case TokenKind::For:
      case TokenKind::From:
      case TokenKind::Budget:
      case TokenKind::Priority:
      case TokenKind::Format:
        return ombry::err(
            unexpected_token("end of the ASSEMBLE statement",
                             std::string(written_form(t->token.kind)) + " clause out of order",
                             std::string(kClauseOrderHint), t->span));
      default:
        break;
    }
  }
  a.span = finish_span(first);
  std::optional<Span> span = a.span;
  return CalStatement::make(StatementKind::assemble, std::move(a), span);
}

}  // namespace ombry_cal
