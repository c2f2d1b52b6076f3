// Token readers of the parser: names, field paths, literals, numbers,
// values, labels, value lists and grain-type words, with their errors.
#include <cmath>

#include "cal/parser/parser_internal.h"
#include "cal/parser/shared.h"
#include "cal/text.h"

namespace ombry_cal {

using namespace parser_detail;

Parser::Parser(std::vector<SpannedToken> t, std::string s)
    : tokens(std::move(t)), source(std::move(s)) {}

bool Parser::at_word(std::string_view word, std::size_t ahead) const {
  const SpannedToken* t = peek(ahead);
  return t && t->token.kind == TokenKind::Ident && text::iequals(t->token.text, word);
}

Span Parser::span_here() const {
  const SpannedToken* t = peek();
  return t ? t->span : Span::start_span();
}

std::optional<Span> Parser::span_here_or_none() const {
  const SpannedToken* t = peek();
  if (!t) return std::nullopt;
  return t->span;
}

std::string Parser::found_here(std::string_view at_end_text) const {
  const SpannedToken* t = peek();
  return t ? t->token.description() : std::string(at_end_text);
}

Span Parser::finish_span(const Span& first) const {
  Span s = first;
  s.end = pos > 0 && pos <= tokens.size() ? tokens[pos - 1].span.end : 0;
  return s;
}

CalResult<void> Parser::enter_nested(const Span& at) {
  ++depth;
  if (depth > kMaxDepth)
    return ombry::err(cal_error(CalErrorKind::NestingTooDeep, depth, kMaxDepth).at(at));
  return {};
}

CalResult<SpannedToken> Parser::expect_exact(const Token& expected) {
  const SpannedToken* t = peek();
  if (t && t->token == expected) {
    ++pos;
    return *t;
  }
  return ombry::err(
      unexpected_token(expected.description(), found_here(), std::nullopt, span_here_or_none()));
}

CalResult<void> Parser::expect_word(std::string_view word, std::string_view hint) {
  if (at_word(word)) {
    ++pos;
    return {};
  }
  return ombry::err(unexpected_token(std::string(word), found_here("end of input"),
                                     std::string(hint), span_here_or_none()));
}

bool Parser::eat_exact(TokenKind kind) {
  if (!at(kind)) return false;
  ++pos;
  return true;
}

CalResult<std::string> Parser::parse_parameter() {
  if (at(TokenKind::Parameter)) return tokens[pos++].token.text;
  return ombry::err(
      unexpected_token("$parameter", found_here(), std::nullopt, span_here_or_none()));
}

CalResult<std::string> Parser::parse_identifier() {
  const SpannedToken* t = peek();
  if (!t) return ombry::err(unexpected_token("identifier", "<end of query>"));
  switch (t->token.kind) {
    case TokenKind::Scope:
    case TokenKind::Literal:
    case TokenKind::On:
    case TokenKind::When:
    case TokenKind::Bind:
      ++pos;
      return text::to_ascii_lower(written_form(t->token.kind));
    case TokenKind::Ident:
      ++pos;
      if (is_destructive_keyword(t->token.text))
        return ombry::err(unexpected_token("a field name or grain type", t->token.text,
                                           std::string(kDestructiveHint), t->span));
      return t->token.text;
    default:
      return ombry::err(
          unexpected_token("identifier", t->token.description(), std::nullopt, t->span));
  }
}

CalResult<std::string> Parser::parse_field_name() {
  std::string path = TRY(parse_identifier());
  std::size_t segments = 1;
  while (at(TokenKind::Dot)) {
    if (segments == 8) {
      std::string expected = "at most 8 segments in a field path" + std::string(26, ' ') + "(got " +
                             text::debug_quote(path) + ")";
      return ombry::err(unexpected_token(std::move(expected), ".", std::nullopt, tokens[pos].span));
    }
    ++pos;
    std::string segment = TRY(parse_identifier());
    path += ".";
    path += segment;
    ++segments;
  }
  return path;
}

CalResult<std::string> Parser::parse_string_literal() {
  const SpannedToken* t = peek();
  if (!t) return ombry::err(unexpected_token("string literal", "<end of query>"));
  if (t->token.kind == TokenKind::StringLiteral) {
    ++pos;
    return t->token.text;
  }
  return ombry::err(unexpected_token("string literal", t->token.description(),
                                     "string values must be enclosed in double quotes", t->span));
}

CalResult<double> Parser::parse_number() {
  if (at(TokenKind::NumberLiteral)) return tokens[pos++].token.number;
  return ombry::err(
      unexpected_token("number literal", found_here(), std::nullopt, span_here_or_none()));
}

CalResult<std::uint64_t> Parser::parse_u64() {
  Span at = span_here();
  double v = TRY(parse_number());
  if (v < 0 || std::isinf(v) || std::isnan(v) || v != std::floor(v))
    return ombry::err(cal_error(CalErrorKind::InvalidNumber, number_format_plain(v)).at(at));
  return saturating_u64(v);
}

CalResult<std::optional<std::uint64_t>> Parser::parse_word_number(std::string_view word) {
  const SpannedToken* t = peek();
  bool match = t && ((t->token.kind == TokenKind::Limit && text::iequals(word, "limit")) ||
                     (t->token.kind == TokenKind::Ident && text::iequals(t->token.text, word)));
  if (!match) return std::optional<std::uint64_t>{};
  ++pos;
  const SpannedToken* n = peek();
  if (n && n->token.kind == TokenKind::NumberLiteral && n->token.number >= 1) {
    ++pos;
    return std::optional<std::uint64_t>{saturating_u64(n->token.number)};
  }
  return ombry::err(unexpected_token("a positive number after " + std::string(word),
                                     found_here("end of input"), std::nullopt,
                                     span_here_or_none()));
}

CalResult<std::string> Parser::parse_hash_literal() {
  const SpannedToken* t = peek();
  if (!t) return ombry::err(unexpected_token("hash literal (sha256:...)", "<end of query>"));
  if (t->token.kind == TokenKind::HashLiteral) {
    ++pos;
    return t->token.text;
  }
  return ombry::err(unexpected_token("hash literal (sha256:...)", t->token.description(),
                                     "hash literals use the format sha256:<hex digits>", t->span));
}

CalResult<Value> Parser::parse_value() {
  const SpannedToken* t = peek();
  if (!t) return ombry::err(unexpected_token("a value", "<end of query>"));
  switch (t->token.kind) {
    case TokenKind::True:
      ++pos;
      return Value::of_bool(true);
    case TokenKind::False:
      ++pos;
      return Value::of_bool(false);
    case TokenKind::StringLiteral:
      ++pos;
      return Value::of_string(t->token.text);
    case TokenKind::NumberLiteral:
      ++pos;
      return Value::of_number(t->token.number);
    case TokenKind::HashLiteral:
      ++pos;
      return Value::of_hash(t->token.text);
    case TokenKind::Parameter:
      ++pos;
      return Value::of_parameter(t->token.text);
    case TokenKind::LBracket: {
      ++pos;
      TRY(enter_nested(span_here()));
      std::vector<Value> items;
      while (!at(TokenKind::RBracket)) {
        items.push_back(TRY(parse_value()));
        if (at_end()) break;
        if (!eat_exact(TokenKind::Comma)) break;
        if (at_end()) break;
      }
      leave_nested();
      TRY(expect_exact(TokenKind::RBracket));
      return Value::of_array(std::move(items));
    }
    default:
      return ombry::err(
          unexpected_token("a value (string, number, boolean, hash, $parameter, or [array])",
                           t->token.description(), std::nullopt, t->span));
  }
}

CalResult<std::string> Parser::parse_label() {
  const SpannedToken* t = peek();
  if (!t) return ombry::err(unexpected_token("label name", "<end of query>"));
  switch (t->token.kind) {
    case TokenKind::Ident:
      ++pos;
      return t->token.text;
    default:
      if (refused_label_start(t->token.kind))
        return ombry::err(
            unexpected_token("label name", t->token.description(), std::nullopt, t->span));
      ++pos;
      return text::to_ascii_lower(t->token.description());
  }
}

CalResult<std::vector<Value>> Parser::parse_value_list() {
  TRY(expect_exact(TokenKind::LParen));
  TRY(enter_nested(span_here()));
  std::vector<Value> values;
  if (!at_end() && !at(TokenKind::RParen)) {
    while (true) {
      if (at(TokenKind::Parameter))
        values.push_back(Value::of_parameter(TRY(parse_parameter())));
      else
        values.push_back(TRY(parse_value()));
      if (!eat_exact(TokenKind::Comma)) break;
      if (at(TokenKind::RParen)) break;
    }
  }
  leave_nested();
  SpannedToken close = TRY(expect_exact(TokenKind::RParen));
  if (values.empty())
    return ombry::err(unexpected_token("at least one value inside IN ( ... )", "empty IN list",
                                       "IN requires one or more values.", close.span));
  if (values.size() > kMaxInValues)
    return ombry::err(
        cal_error(CalErrorKind::InSetTooLarge, values.size(), kMaxInValues).at(close.span));
  return values;
}

namespace {

struct Alias {
  std::string_view word;
  std::string_view plural;    // empty: no plural hint
  std::string_view singular;  // empty: no singular hint
};

constexpr Alias kAliases[] = {
    {"belief", "facts", "fact"},       {"beliefs", "facts", ""},
    {"action", "tools", ""},           {"actions", "tools", ""},
    {"episode", "events", "event"},    {"episodes", "events", ""},
    {"toolcall", "", "tool"},          {"toolcalls", "tools", ""},
    {"tool_calls", "tools", ""},       {"tool_call", "tools", "tool"},
    {"checkpoint", "states", "state"}, {"checkpoints", "states", ""},
};

constexpr std::pair<std::string_view, std::string_view> kRefusedSingular[] = {
    {"fact", "facts"},
    {"tool", "tools"},
    {"goal", "goals"},
    {"event", "events"},
    {"state", "states"},
    {"consent", "consents"},
    {"workflow", "workflows"},
    {"reasoning", "reasonings"},
    {"consensus", "consensuses"},
    {"observation", "observations"},
};

std::optional<std::string> alias_hint(std::string_view word, bool plural) {
  std::string w = text::to_ascii_lower(word);
  for (const auto& a : kAliases) {
    if (w != a.word) continue;
    std::string_view target = plural ? a.plural : a.singular;
    if (target.empty()) return std::nullopt;
    return "did you mean \"" + std::string(target) + "\"?";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Parser::suggest_grain_type_plural(std::string_view word) {
  if (word.empty()) return std::nullopt;
  return alias_hint(word, true);
}

CalResult<GrainTypePlural> Parser::parse_grain_type_plural() {
  const SpannedToken* t = peek();
  if (!t) return ombry::err(unexpected_token("grain type", "<end of query>"));
  if (t->token.kind == TokenKind::All) {
    ++pos;
    return GrainTypePlural{GrainTypePlural::all};
  }
  if (t->token.kind == TokenKind::Ident) {
    std::string lower = text::to_ascii_lower(t->token.text);
    for (const auto& [singular, plural] : kRefusedSingular)
      if (lower == singular)
        return ombry::err(cal_error(CalErrorKind::UnknownGrainType, t->token.text)
                              .with_hint("did you mean \"" + std::string(plural) +
                                         "\"? RECALL requires the plural form.")
                              .at(t->span));
    if (auto g = GrainTypePlural::parse(t->token.text)) {
      ++pos;
      return *g;
    }
    CalError e = cal_error(CalErrorKind::UnknownGrainType, t->token.text).at(t->span);
    e.hint = suggest_grain_type_plural(t->token.text);
    return ombry::err(std::move(e));
  }
  return ombry::err(unexpected_token("grain type (facts, events, states, ...)",
                                     t->token.description(),
                                     "valid grain types: facts, events, states, workflows, tools, "
                                     "observations, goals, reasonings, consensuses, "
                                     "consents, skills, *",
                                     t->span));
}

CalResult<std::optional<GrainTypePlural>> Parser::parse_grain_type_plural_opt() {
  const SpannedToken* t = peek();
  if (t && t->token.kind == TokenKind::Ident) {
    if (auto g = GrainTypePlural::parse(t->token.text)) {
      ++pos;
      return std::optional<GrainTypePlural>{*g};
    }
    if (auto hint = suggest_grain_type_plural(t->token.text))
      return ombry::err(
          cal_error(CalErrorKind::UnknownGrainType, t->token.text).with_hint(*hint).at(t->span));
  }
  if (t && t->token.kind == TokenKind::All) {
    ++pos;
    return std::optional<GrainTypePlural>{GrainTypePlural{GrainTypePlural::all}};
  }
  return std::optional<GrainTypePlural>{};
}

CalResult<GrainTypeSingular> Parser::parse_grain_type_singular() {
  const SpannedToken* t = peek();
  if (!t) return ombry::err(unexpected_token("grain type", "<end of query>"));
  if (t->token.kind == TokenKind::Observation) {
    ++pos;
    return GrainTypeSingular{GrainTypeSingular::observation};
  }
  if (t->token.kind == TokenKind::Ident) {
    if (auto g = GrainTypeSingular::parse(t->token.text)) {
      ++pos;
      return *g;
    }
    CalError e = cal_error(CalErrorKind::UnknownGrainType, t->token.text).at(t->span);
    e.hint = alias_hint(t->token.text, false);
    return ombry::err(std::move(e));
  }
  return ombry::err(unexpected_token("grain type (fact, event, state, ...)", t->token.description(),
                                     std::nullopt, t->span));
}

bool is_destructive_keyword(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "KEY",      "DEK",      "SEAL",      "ERASE",    "WRITE",   "STORE",   "TOKEN",
      "INDEX",    "DELETE",   "INSERT",    "CREATE",   "ROTATE",  "MASTER",  "SECRET",
      "POLICY",   "UNSEAL",   "SCHEMA",    "DESTROY",  "ENCRYPT", "DECRYPT", "CONSENT",
      "TRUNCATE", "RESTRICT", "PARTITION", "MIGRATION"};
  if (word.size() < 3 || word.size() > 9) return false;
  std::string upper = text::to_ascii_upper(word);
  for (std::string_view w : kWords)
    if (w == upper) return true;
  return false;
}

bool is_valid_query_name(std::string_view name) {
  if (name.empty() || text::trim_unicode_space(name).size() != name.size()) return false;
  if (name.find("  ") != std::string_view::npos) return false;
  auto plain = [&] {
    if (name.size() > 64 || !text::is_ascii_letter(name[0])) return false;
    for (char c : name)
      if (!text::is_ascii_letter(c) && !text::is_ascii_digit(c) && c != ' ' && c != '_' && c != '-')
        return false;
    return true;
  };
  auto agent_path = [&] {
    constexpr std::string_view kPrefix = "agent/";
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
    std::string_view rest = name.substr(kPrefix.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view agent = rest.substr(0, slash);
    std::string_view tail = rest.substr(slash + 1);
    if (agent.size() < 2 || agent.size() > 64 || agent.back() == '-') return false;
    for (char c : agent)
      if (!((c >= 'a' && c <= 'z') || text::is_ascii_digit(c) || c == '-')) return false;
    if (agent[0] == '-') return false;
    if (tail.empty() || tail.size() > 16) return false;
    for (char c : tail)
      if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
  };
  return plain() || agent_path();
}

}  // namespace ombry_cal
