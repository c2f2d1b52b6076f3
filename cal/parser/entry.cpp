// The query entry: limits, the version header, LET bindings, the statement
// and the trailing semicolons; saved-query parameter lists and the checks of
// saved-query bodies.
#include "cal/parser/parser_internal.h"
#include "cal/parser/shared.h"
#include "cal/text.h"

namespace ombry_cal {

using namespace parser_detail;

namespace {

bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    auto cp = text::decode_utf8(s, i, len);
    if (!cp || !text::is_unicode_space(*cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace

CalResult<CalQuery> parse_with_params(std::string_view text) { return parse_query_text(text, 0); }

CalResult<CalQuery> parse_query_text(std::string_view text, std::size_t body_level) {
  // The raw length is bounded before normalisation can grow the text.
  if (text.size() > kMaxQueryBytes)
    return ombry::err(cal_error(CalErrorKind::QueryTooLong, text.size(), kMaxQueryBytes));
  if (is_blank(text)) return ombry::err(cal_error(CalErrorKind::EmptyQuery));
  LexedText lexed = TRY(Lexer::lex(text));
  if (lexed.tokens.empty())
    return ombry::err(cal_error(CalErrorKind::EmptyQuery).at(Span::start_span()));
  Parser p(std::move(lexed.tokens), std::move(lexed.source));
  p.body_level = body_level;
  return p.parse_query();
}

CalResult<CalQuery> Parser::parse_query() {
  CalQuery q;
  if (pos == 0 && at(TokenKind::Cal)) {
    Span cal_span = tokens[pos].span;
    ++pos;
    TRY(expect_exact(TokenKind::Slash));
    std::uint64_t version = TRY(parse_u64());
    if (version != 1) {
      std::uint32_t shown = version > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(version);
      return ombry::err(cal_error(CalErrorKind::UnsupportedVersion, shown).at(cal_span));
    }
  }
  while (at(TokenKind::Let)) q.let_bindings.push_back(TRY(parse_let_binding()));
  BatchEntry entry = TRY(parse_statement_full());
  while (!at_end()) {
    if (at(TokenKind::Semicolon)) {
      ++pos;
      continue;
    }
    return ombry::err(unexpected_token(
        "end of query", tokens[pos].token.description(),
        "a query is one statement; use BATCH { stmt1 ; stmt2 } to run several", tokens[pos].span));
  }
  q.statement = std::move(*entry.statement);
  q.pipeline = std::move(entry.pipeline);
  q.with_options = std::move(entry.with_options);
  q.format = std::move(entry.format);
  q.vars = std::move(entry.user_vars);
  q.warnings = std::move(warnings);
  q.version = 1;
  return q;
}

CalResult<LetExtractor> Parser::parse_extractor() {
  if (eat_exact(TokenKind::Subjects)) return LetExtractor::Subjects;
  if (eat_exact(TokenKind::Objects)) return LetExtractor::Objects;
  if (eat_exact(TokenKind::Hashes)) return LetExtractor::Hashes;
  return ombry::err(unexpected_token("SUBJECTS, OBJECTS, or HASHES", found_here(), std::nullopt,
                                     span_here_or_none()));
}

CalResult<LetBinding> Parser::parse_let_binding() {
  Span let_span = tokens[pos].span;
  ++pos;
  LetBinding b;
  b.name = TRY(parse_parameter());
  TRY(expect_exact(TokenKind::Eq));
  RecallStmt recall;
  auto is_extractor = [&] {
    return at(TokenKind::Subjects) || at(TokenKind::Objects) || at(TokenKind::Hashes);
  };
  if (is_extractor()) {
    b.extractor = TRY(parse_extractor());
    if (at(TokenKind::Of) || at_word("of")) ++pos;
    if (at(TokenKind::LParen)) {
      ++pos;
      TRY(enter_nested(span_here()));
      recall = TRY(parse_recall_stmt());
      leave_nested();
      TRY(expect_exact(TokenKind::RParen));
    } else {
      recall = TRY(parse_recall_stmt());
    }
  } else {
    recall = TRY(parse_recall_stmt());
    if (at(TokenKind::Pipe)) {
      const SpannedToken* after = peek(1);
      warnings.push_back(bare_pipe_warning(after ? after->span : Span::start_span()));
      ++pos;
      b.extractor = TRY(parse_extractor());
    } else if (is_extractor()) {
      b.extractor = TRY(parse_extractor());
    } else {
      b.extractor = LetExtractor::Hashes;
    }
  }
  SpannedToken semi = TRY(expect_exact(TokenKind::Semicolon));
  std::optional<Span> recall_span = recall.span;
  b.query = CalStatement::make(StatementKind::recall, std::move(recall), recall_span);
  b.span = Span{let_span.start, semi.span.end, let_span.line, let_span.column};
  return b;
}

CalResult<std::vector<QueryParam>> Parser::parse_query_param_decls() {
  TRY(expect_exact(TokenKind::LParen));
  std::vector<QueryParam> params;
  if (eat_exact(TokenKind::RParen)) return params;
  while (true) {
    if (!at(TokenKind::Parameter))
      return ombry::err(unexpected_token(
          "parameter name ($name)", found_here("end of input"),
          "Parameter declarations use $name syntax, e.g. ($user, $limit = 10)", span_here()));
    QueryParam p;
    p.name = tokens[pos++].token.text;
    if (eat_exact(TokenKind::Eq)) p.default_value = TRY(parse_value());
    params.push_back(std::move(p));
    if (eat_exact(TokenKind::RParen)) return params;
    TRY(expect_exact(TokenKind::Comma));
  }
}

bool Parser::peek_next_is_vars() const { return at(TokenKind::With) && at(TokenKind::Vars, 1); }

std::string Parser::reconstruct_body_text(std::size_t first) const {
  if (first >= pos || pos > tokens.size()) return {};
  std::size_t start = tokens[first].span.start;
  std::size_t end = tokens[pos - 1].span.end;
  if (end < start || end > source.size()) return {};
  return std::string(text::trim_unicode_space(std::string_view(source).substr(start, end - start)));
}

namespace {

// Words that end a parameterised body's validation, by length.
std::optional<std::string_view> refused_body_word(std::string_view upper_word) {
  static constexpr std::string_view kWords[] = {
      "RUN",    "ADD",    "DROP",   "PURGE",  "ERASE",  "GRANT",    "REVERT",    "FORGET",
      "DEFINE", "DELETE", "INSERT", "UPDATE", "CREATE", "TRUNCATE", "SUPERSEDE", "ACCUMULATE"};
  if (upper_word.size() < 3 || upper_word.size() > 10) return std::nullopt;
  for (std::string_view w : kWords)
    if (w == upper_word) return w;
  return std::nullopt;
}

// The body with every `$name` outside quotes replaced by 1.
std::string substitute_parameters(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  char quote = 0;
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (quote) {
      out.push_back(c);
      if (c == '\\' && i + 1 < body.size()) {
        out.push_back(body[i + 1]);
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '$') {
      ++i;
      while (i < body.size() && text::is_word_char(body[i])) ++i;
      out.push_back('1');
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

CalResult<void> validate_saved_query_body(std::string_view body) {
  Parser p({}, std::string());
  return p.validate_query_body(body, Span::start_span());
}

CalResult<void> Parser::validate_query_body(std::string_view body, const Span& span) const {
  std::size_t level = body_level + 1;
  if (body.find('$') == std::string_view::npos) {
    auto parsed = parse_query_text(body, level);
    if (!parsed)
      return ombry::err(cal_error(CalErrorKind::InvalidQueryBody, parsed.error().text()).at(span));
    return check_read_only_statement(parsed->statement, span);
  }
  std::string upper = text::to_ascii_upper(body);
  std::size_t i = 0;
  while (i < upper.size()) {
    if (!text::is_word_char(upper[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < upper.size() && text::is_word_char(upper[j])) ++j;
    if (auto w = refused_body_word(std::string_view(upper).substr(i, j - i))) {
      if (*w == "RUN") return ombry::err(cal_error(CalErrorKind::RunInQueryBody).at(span));
      return ombry::err(cal_error(CalErrorKind::WriteInQueryBody, *w).at(span));
    }
    i = j;
  }
  auto parsed = parse_query_text(body, level);
  if (parsed) return check_read_only_statement(parsed->statement, span);
  CalError first = std::move(parsed).error();
  auto substituted = parse_query_text(substitute_parameters(body), level);
  if (substituted) return check_read_only_statement(substituted->statement, span);
  return ombry::err(cal_error(CalErrorKind::InvalidQueryBody, first.text()).at(span));
}

namespace {

// The word CAL-E058 names for a write kind; nothing for kinds that only read.
std::optional<std::string_view> write_word(StatementKind k) {
  using K = StatementKind;
  switch (k) {
    case K::add:
    case K::add_workflow:
      return "ADD";
    case K::supersede:
    case K::supersede_workflow:
      return "SUPERSEDE";
    case K::accumulate:
      return "ACCUMULATE";
    case K::revert:
      return "REVERT";
    case K::forget:
      return "FORGET";
    case K::purge:
      return "PURGE";
    case K::grant:
      return "GRANT";
    case K::revoke:
      return "REVOKE";
    case K::approve:
      return "APPROVE";
    case K::reject:
      return "REJECT";
    case K::apply_rec:
      return "APPLY";
    case K::rollback_rec:
      return "ROLLBACK";
    case K::run_loop:
      return "RUN LOOP";
    case K::remember:
      return "REMEMBER";
    case K::merge:
      return "MERGE";
    case K::define_template:
      return "DEFINE TEMPLATE";
    case K::drop_template:
      return "DROP TEMPLATE";
    case K::define_query:
      return "DEFINE QUERY";
    case K::drop_query:
      return "DROP QUERY";
    default:
      return std::nullopt;
  }
}

void push_recall_children(std::vector<const CalStatement*>& out, const RecallStmt& r) {
  if (r.contradictions && r.contradictions->inner) out.push_back(r.contradictions->inner.get());
}

}  // namespace

CalResult<void> check_read_only_statement(const CalStatement& statement, const Span& span) {
  // Depth first, in written order, over every statement nested anywhere:
  // a write hidden in a COALESCE branch, an ASSEMBLE source, an EXPLAIN or
  // a set operand is refused like one at the top.
  std::vector<const CalStatement*> work{&statement};
  std::vector<const CalStatement*> children;
  while (!work.empty()) {
    const CalStatement* s = work.back();
    work.pop_back();
    if (s->kind == StatementKind::run_query)
      return ombry::err(cal_error(CalErrorKind::RunInQueryBody).at(span));
    if (auto w = write_word(s->kind))
      return ombry::err(cal_error(CalErrorKind::WriteInQueryBody, *w).at(span));
    children.clear();
    switch (s->kind) {
      case StatementKind::recall:
        push_recall_children(children, s->as<RecallStmt>());
        break;
      case StatementKind::set_op:
        for (const auto& o : s->as<SetOpStmt>().operands) children.push_back(&o);
        break;
      case StatementKind::explain:
        if (s->as<ExplainStmt>().inner) children.push_back(s->as<ExplainStmt>().inner.get());
        break;
      case StatementKind::batch: {
        const auto& b = s->as<BatchStmt>();
        for (const auto& e : b.statements)
          if (e.statement) children.push_back(e.statement.get());
        if (b.labeled)
          for (const auto& [label, e] : *b.labeled)
            if (e.statement) children.push_back(e.statement.get());
        break;
      }
      case StatementKind::coalesce: {
        const auto& c = s->as<CoalesceStmt>();
        for (const auto& br : c.branches)
          if (br.query) children.push_back(br.query.get());
        if (c.else_branch) children.push_back(c.else_branch.get());
        break;
      }
      case StatementKind::assemble: {
        const auto& a = s->as<AssembleStmt>();
        if (a.from.kind == Source::Kind::query && a.from.query)
          push_recall_children(children, *a.from.query);
        if (a.sources)
          for (const auto& src : *a.sources)
            if (src.query) children.push_back(src.query.get());
        break;
      }
      default:
        break;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(*it);
  }
  return {};
}

}  // namespace ombry_cal
