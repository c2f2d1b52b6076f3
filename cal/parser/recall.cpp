// RECALL, WHERE conditions, relation categories and the namespace-only WHERE
// of graph and as-of reads.
#include "cal/parser/parser_internal.h"
#include "cal/parser/shared.h"
#include "cal/relations.h"
#include "cal/text.h"

namespace ombry_cal {

using namespace parser_detail;

namespace {

// Whether a comparison, IN or NOT IN anywhere under and/or/not names the
// field exactly. Walks with a work list: chains may be very long.
bool mentions_field(const std::optional<WhereClause>& where, std::string_view field) {
  if (!where) return false;
  std::vector<const Condition*> work{&where->condition};
  while (!work.empty()) {
    const Condition* c = work.back();
    work.pop_back();
    switch (c->kind) {
      case Condition::Kind::and_:
      case Condition::Kind::or_:
      case Condition::Kind::not_:
        if (c->left) work.push_back(c->left.get());
        if (c->right) work.push_back(c->right.get());
        break;
      case Condition::Kind::comparison:
      case Condition::Kind::in:
      case Condition::Kind::not_in:
        if (c->field == field) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

CalError ambiguous(std::string_view first, std::string_view second, std::string_view advice,
                   const Span& at) {
  return cal_error(CalErrorKind::FieldNotAvailable,
                   std::string(first) + " + " + std::string(second), "RECALL")
      .with_hint("Combination ambiguous per spec §9.8: " + std::string(first) + " with " +
                 std::string(second) + ". " + std::string(advice))
      .at(at);
}

}  // namespace

CalResult<RecallStmt> Parser::parse_recall_stmt() {
  const Span first = span_here();
  TRY(expect_exact(TokenKind::Recall));
  RecallStmt r;
  if (at(TokenKind::My)) {
    r.my = true;
    r.my_span = tokens[pos].span;
    CalWarning w = cal_warning(CalWarningKind::UnknownRelation, kMyShorthandNote);
    w.span = tokens[pos].span;
    warnings.push_back(std::move(w));
    ++pos;
  }
  if (eat_exact(TokenKind::Asterisk)) {
    r.grain_type = GrainTypePlural{GrainTypePlural::all};
  } else if (at(TokenKind::Where) || at(TokenKind::Recent) || at(TokenKind::Since) ||
             at(TokenKind::Until) || at(TokenKind::Between) || at(TokenKind::About) ||
             at(TokenKind::Like) || at(TokenKind::Limit) || at(TokenKind::Pipe)) {
    r.grain_type = GrainTypePlural{GrainTypePlural::all};
  } else {
    r.grain_type = TRY(parse_grain_type_plural());
  }
  auto clause_span = [&] { return tokens[pos].span; };
  if (at(TokenKind::About)) {
    Span s = clause_span();
    ++pos;
    r.about = AboutClause{TRY(parse_string_literal()), s};
  }
  if (at(TokenKind::Like)) {
    Span s = clause_span();
    ++pos;
    r.like = LikeClause{TRY(parse_string_literal()), s};
  }
  if (at(TokenKind::Since)) {
    Span s = clause_span();
    ++pos;
    r.since = SinceClause{TRY(parse_string_literal()), s};
  }
  if (at(TokenKind::Until)) {
    Span s = clause_span();
    ++pos;
    r.until = UntilClause{TRY(parse_string_literal()), s};
  }
  if (at(TokenKind::Between)) {
    Span s = clause_span();
    ++pos;
    std::string a = TRY(parse_string_literal());
    TRY(expect_exact(TokenKind::And));
    std::string b = TRY(parse_string_literal());
    r.between = BetweenClause{std::move(a), std::move(b), s};
  }
  if (at(TokenKind::Where) || at(TokenKind::And)) {
    Span s = clause_span();
    ++pos;
    r.where_clause = WhereClause{TRY(parse_condition_or()), s};
  }
  if (!r.since && at(TokenKind::Since)) {
    Span s = clause_span();
    ++pos;
    r.since = SinceClause{TRY(parse_string_literal()), s};
  }
  if (!r.until && at(TokenKind::Until)) {
    Span s = clause_span();
    ++pos;
    r.until = UntilClause{TRY(parse_string_literal()), s};
  }
  if (at(TokenKind::Recent)) {
    Span s = clause_span();
    ++pos;
    r.recent = RecentClause{TRY(parse_u64()), s};
  }
  if (at(TokenKind::Limit)) {
    ++pos;
    Span number = span_here();
    std::uint64_t n = TRY(parse_u64());
    if (n == 0 || n > kMaxLimit)
      return ombry::err(cal_error(CalErrorKind::LimitExceeded, n, kMaxLimit).at(number));
    r.limit = n;
  }
  r.contradictions = TRY(parse_contradictions_clause());

  if (r.about && r.like)
    return ombry::err(ambiguous(
        "ABOUT", "LIKE", "use ABOUT for semantic search or LIKE for textual similarity, not both.",
        first));
  if (r.recent && r.limit)
    return ombry::err(ambiguous("RECENT", "LIMIT",
                                "RECENT N already caps the result count; remove LIMIT.", first));
  if (r.since && mentions_field(r.where_clause, "time"))
    return ombry::err(
        ambiguous("SINCE", "WHERE time", "SINCE is shorthand for WHERE time — pick one.", first));
  if (r.since && r.between)
    return ombry::err(
        ambiguous("SINCE", "BETWEEN",
                  "SINCE sets a lower bound; BETWEEN gives an explicit range — pick one.", first));
  if (r.my && mentions_field(r.where_clause, "user_id"))
    return ombry::err(ambiguous(
        "MY", "WHERE user_id",
        "MY desugars to `WHERE user_id = $current_user_id` — remove the explicit clause.", first));
  r.span = finish_span(first);
  return r;
}

CalResult<std::optional<ContradictionsClause>> Parser::parse_contradictions_clause() {
  if (!at(TokenKind::Contradictions)) return std::optional<ContradictionsClause>{};
  ContradictionsClause c;
  c.span = tokens[pos].span;
  ++pos;
  eat_exact(TokenKind::Of);
  if (at(TokenKind::LParen)) c.inner = TRY(parse_paren_statement());
  return std::optional<ContradictionsClause>{std::move(c)};
}

CalResult<std::optional<WhereClause>> Parser::parse_where_clause() {
  if (!at(TokenKind::Where)) return std::optional<WhereClause>{};
  Span s = tokens[pos].span;
  ++pos;
  Condition c = TRY(parse_condition_or());
  return std::optional<WhereClause>{WhereClause{std::move(c), s}};
}

CalResult<Condition> Parser::parse_condition_or() {
  const Span first = span_here();
  Condition left = TRY(parse_condition_and());
  while (at(TokenKind::Or)) {
    ++pos;
    Condition right = TRY(parse_condition_and());
    left = Condition::binary(Condition::Kind::or_, std::move(left), std::move(right));
    left.span = finish_span(first);
  }
  return left;
}

CalResult<Condition> Parser::parse_condition_and() {
  const Span first = span_here();
  Condition left = TRY(parse_condition_unary());
  while (at(TokenKind::And)) {
    ++pos;
    Condition right = TRY(parse_condition_unary());
    left = Condition::binary(Condition::Kind::and_, std::move(left), std::move(right));
    left.span = finish_span(first);
  }
  return left;
}

CalResult<Condition> Parser::parse_condition_unary() {
  if (at(TokenKind::Not)) {
    Span s = tokens[pos].span;
    ++pos;
    Condition inner = TRY(parse_condition_primary());
    Condition c = Condition::negation(std::move(inner));
    c.span = s;
    return c;
  }
  return parse_condition_primary();
}

std::optional<std::string> Parser::try_parse_relation_category() {
  const SpannedToken* t = peek();
  if (!t) return std::nullopt;
  switch (t->token.kind) {
    case TokenKind::Preference:
    case TokenKind::Knowledge:
    case TokenKind::Permission:
    case TokenKind::Interaction:
    case TokenKind::Agency:
    case TokenKind::Lifecycle:
    case TokenKind::Observation:
      ++pos;
      return text::to_ascii_lower(written_form(t->token.kind));
    case TokenKind::Ident:
      for (std::string_view w : {"governance", "consensus", "workflow"})
        if (text::iequals(t->token.text, w)) {
          ++pos;
          return std::string(w);
        }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

CalResult<Condition> Parser::parse_condition_primary() {
  if (at(TokenKind::LParen)) {
    ++pos;
    TRY(enter_nested(span_here()));
    Condition inner = TRY(parse_condition_or());
    leave_nested();
    TRY(expect_exact(TokenKind::RParen));
    return inner;
  }
  const Span first = span_here();
  std::string field = TRY(parse_field_name());
  const SpannedToken* t = peek();
  if (!t) return ombry::err(unexpected_token("comparison operator", "<end of query>"));
  auto unknown_operator = [&](const SpannedToken& tok) {
    return unexpected_token(
        "comparison operator (=, !=, >=, <=, >, <), IN, IS, CONTAINS, STARTS WITH, INCLUDE, or "
        "EXCLUDE",
        tok.token.description(), std::nullopt, tok.span);
  };
  Condition c;
  auto comparator = [&](TokenKind k) -> std::optional<Comparator> {
    switch (k) {
      case TokenKind::Eq:
        return Comparator::eq;
      case TokenKind::NotEq:
        return Comparator::not_eq_;
      case TokenKind::Gte:
        return Comparator::gte;
      case TokenKind::Lte:
        return Comparator::lte;
      case TokenKind::Gt:
        return Comparator::gt;
      case TokenKind::Lt:
        return Comparator::lt;
      default:
        return std::nullopt;
    }
  };
  if (auto cmp = comparator(t->token.kind)) {
    ++pos;
    Value v = TRY(parse_value());
    if (field == "relation" && v.kind == Value::Kind::string)
      if (auto w = validate_relation(v.text)) warnings.push_back(std::move(*w));
    c = Condition::comparison(std::move(field), *cmp, std::move(v));
  } else if (t->token.kind == TokenKind::Not) {
    if (!at(TokenKind::In, 1)) return ombry::err(unknown_operator(*t));
    pos += 2;
    c = Condition::leaf(Condition::Kind::not_in, std::move(field));
    c.values = TRY(parse_value_list());
  } else if (t->token.kind == TokenKind::In) {
    ++pos;
    c = Condition::leaf(Condition::Kind::in, std::move(field));
    if (at(TokenKind::Parameter))
      c.values.push_back(Value::of_parameter(TRY(parse_parameter())));
    else
      c.values = TRY(parse_value_list());
  } else if (t->token.kind == TokenKind::Include || t->token.kind == TokenKind::Exclude) {
    bool include = t->token.kind == TokenKind::Include;
    ++pos;
    Span value_span = span_here();
    Value v = TRY(parse_value());
    c = Condition::leaf(include ? Condition::Kind::in : Condition::Kind::not_in, std::move(field));
    if (v.kind == Value::Kind::array) {
      c.values = std::move(v.items);
    } else if (v.kind == Value::Kind::parameter) {
      c.values.push_back(std::move(v));
    } else {
      return ombry::err(
          include
              ? unexpected_token(
                    "array literal `[...]` after INCLUDE", std::string(v.kind_name()),
                    "tags INCLUDE requires an array, e.g. tags INCLUDE [\"tag1\", \"tag2\"]",
                    value_span)
              : unexpected_token("array literal `[...]` after EXCLUDE", std::string(v.kind_name()),
                                 "tags EXCLUDE requires an array, e.g. tags EXCLUDE [\"tag1\"]",
                                 value_span));
    }
  } else if (t->token.kind == TokenKind::Is) {
    ++pos;
    if (eat_exact(TokenKind::Not)) {
      TRY(expect_exact(TokenKind::Null));
      c = Condition::leaf(Condition::Kind::is_not_null, std::move(field));
    } else if (auto category = try_parse_relation_category()) {
      c = Condition::leaf(Condition::Kind::is_category, std::move(field));
      c.text = std::move(*category);
    } else {
      TRY(expect_exact(TokenKind::Null));
      c = Condition::leaf(Condition::Kind::is_null, std::move(field));
    }
  } else if (t->token.kind == TokenKind::Ident && text::iequals(t->token.text, "contains")) {
    ++pos;
    c = Condition::leaf(Condition::Kind::contains, std::move(field));
    c.text = TRY(parse_string_literal());
  } else if (t->token.kind == TokenKind::Ident && text::iequals(t->token.text, "starts")) {
    ++pos;
    if (at(TokenKind::With) || at_word("with")) ++pos;
    c = Condition::leaf(Condition::Kind::starts_with, std::move(field));
    c.text = TRY(parse_string_literal());
  } else {
    return ombry::err(unknown_operator(*t));
  }
  c.span = finish_span(first);
  return c;
}

CalResult<std::vector<std::string>> Parser::parse_trailing_namespace_set() {
  std::vector<std::string> names;
  if (!at(TokenKind::Where)) return names;
  ++pos;
  if (!at_word("namespace"))
    return ombry::err(unexpected_token(
        "namespace", found_here("end of input"),
        "the only WHERE clause these statements take is WHERE namespace IN (\"a\", \"b\")",
        span_here_or_none()));
  ++pos;
  TRY(expect_exact(TokenKind::In));
  std::vector<Value> values = TRY(parse_value_list());
  Span close = tokens[pos - 1].span;
  for (auto& v : values) {
    if (v.kind != Value::Kind::string)
      return ombry::err(
          unexpected_token("a quoted namespace name", v.debug(), std::nullopt, close));
    if (v.text.find('*') != std::string::npos)
      return ombry::err(unexpected_token(
          "an exact namespace name", v.text,
          "a graph or as-of read takes exact namespaces, never a prefix scope — every "
          "named namespace is read-checked as itself",
          close));
    names.push_back(std::move(v.text));
  }
  return names;
}

}  // namespace ombry_cal
