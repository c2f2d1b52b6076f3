#include "fulltext/query_parser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "fulltext/automaton_query.h"
#include "fulltext/boolean_query.h"
#include "fulltext/error.h"
#include "fulltext/facet.h"
#include "fulltext/json_indexing.h"
#include "fulltext/phrase_query.h"
#include "fulltext/range_query.h"
#include "fulltext/scorers.h"
#include "fulltext/term_query.h"

namespace ombry::fulltext {

namespace {

using grammar::UserInputAst;
using grammar::UserInputBound;
using grammar::UserInputLeaf;
using K = QueryParserError::Kind;

QueryParserError error(K k, std::string m) {
  return QueryParserError{k, std::move(m), std::nullopt};
}

QueryParserError unsupported(const std::string& what) {
  return error(K::UnsupportedQuery, "Unsupported query: " + what);
}

struct Literal {
  enum class Kind : uint8_t { Term, Phrase, Range, Set, All, Regex } kind = Kind::All;
  std::optional<Term> term;
  std::vector<std::pair<uint32_t, Term>> phrase;
  uint32_t slop = 0;
  bool prefix = false;
  Field field = 0;
  TermBound lower, upper;
  std::vector<Term> set;
  std::shared_ptr<const Regex> regex;
};

struct LogicalEntry;

struct Logical {
  enum class Kind : uint8_t { Clause, Leaf, Boost } kind = Kind::Clause;
  std::vector<LogicalEntry> clauses;
  std::vector<Literal> leaf;
  std::vector<Logical> inner;
  float boost = 1.0f;
  static Logical make_leaf(Literal l);
  static Logical make_boost(Logical in, float b);
};

struct LogicalEntry {
  Occur occur;
  Logical ast;
};

Logical Logical::make_leaf(Literal l) {
  Logical a;
  a.kind = Kind::Leaf;
  a.leaf.push_back(std::move(l));
  return a;
}

Logical Logical::make_boost(Logical in, float b) {
  Logical a;
  a.kind = Kind::Boost;
  a.inner.push_back(std::move(in));
  a.boost = b;
  return a;
}

using Errors = std::vector<QueryParserError>;

std::string int_error(std::string_view kind) {
  return "Expected a valid integer: 'ParseIntError { kind: " + std::string(kind) + " }'";
}

Result<uint64_t, QueryParserError> parse_u64(std::string_view t) {
  if (t.empty()) return err(error(K::ExpectedInteger, int_error("Empty")));
  size_t i = t[0] == '+' ? 1 : 0;
  if (i == t.size()) return err(error(K::ExpectedInteger, int_error("InvalidDigit")));
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return err(error(K::ExpectedInteger, int_error("InvalidDigit")));
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return err(error(K::ExpectedInteger, int_error("PosOverflow")));
    v = v * 10 + d;
  }
  return v;
}

Result<int64_t, QueryParserError> parse_i64(std::string_view t) {
  if (t.empty()) return err(error(K::ExpectedInteger, int_error("Empty")));
  const bool neg = t[0] == '-';
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return err(error(K::ExpectedInteger, int_error("InvalidDigit")));
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return err(error(K::ExpectedInteger, int_error("InvalidDigit")));
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    if (v > (limit - d) / 10) {
      return err(error(K::ExpectedInteger, int_error(neg ? "NegOverflow" : "PosOverflow")));
    }
    v = v * 10 + d;
  }
  return neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

Result<double, QueryParserError> parse_f64(std::string_view t) {
  auto fail = [&](std::string_view kind) {
    return err(error(K::ExpectedFloat, "Expected a valid float: 'ParseFloatError { kind: " +
                                           std::string(kind) + " }'"));
  };
  if (t.empty()) return fail("Empty");
  std::string s(t);
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-' || std::isalpha(static_cast<unsigned char>(c)))) {
      return fail("Invalid");
    }
  }
  const std::string lower = ombry::ascii::lower(s);
  std::string body = lower[0] == '+' || lower[0] == '-' ? lower.substr(1) : lower;
  const bool neg = lower[0] == '-';
  if (body == "inf" || body == "infinity") return neg ? -INFINITY : INFINITY;
  if (body == "nan") return static_cast<double>(NAN);
  if (body.find_first_of("abcdfghijklmnopqrstuvwxyz") != std::string::npos) return fail("Invalid");
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return fail("Invalid");
  return v;
}

Result<std::vector<uint8_t>, QueryParserError> parse_base64(std::string_view t) {
  auto fail = [&](const std::string& e) {
    return err(error(K::ExpectedBase64, "Expected base64: '" + e + "'"));
  };
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t n = t.size();
  size_t pad = 0;
  while (pad < 2 && n > 0 && t[n - 1] == '=') {
    --n;
    ++pad;
  }
  for (size_t i = 0; i < n; ++i) {
    if (val(t[i]) < 0) {
      return fail("InvalidByte(" + std::to_string(i) + ", " +
                  std::to_string(static_cast<uint8_t>(t[i])) + ")");
    }
  }
  if ((n + pad) % 4 != 0 || n % 4 == 1) {
    if (n % 4 == 1) return fail("InvalidLength");
    return fail("InvalidPadding");
  }
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(val(t[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fail("InvalidLastSymbol(" + std::to_string(n - 1) + ", " +
                std::to_string(static_cast<uint8_t>(t[n - 1])) + ")");
  }
  return out;
}

Result<std::array<uint8_t, 16>, QueryParserError> parse_ip(std::string_view t) {
  std::string s(t);
  std::array<uint8_t, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return err(error(K::MalformedIp, "The ip field is malformed: invalid IP address syntax"));
}

// Compiled regular expressions of query leaves stay below this size.
constexpr size_t kRegexSizeLimit = 10485760;

bool field_is_indexed(const FieldType& t) {
  return t.kind() == FieldType::Kind::Facet || t.is_indexed();
}

}  // namespace

struct QueryParser::Impl {
  const QueryParser& p;

  struct Target {
    Field field;
    std::string path;
  };

  Result<std::vector<Target>, QueryParserError> targets(
      const std::optional<std::string>& name) const {
    std::vector<Target> out;
    if (!name) {
      if (p.default_fields_.empty()) {
        return err(
            error(K::NoDefaultField, "No default field declared and no field specified in query"));
      }
      for (Field f : p.default_fields_) out.push_back({f, ""});
      return out;
    }
    if (auto r = p.schema_.find_field(*name)) {
      out.push_back({r->first, std::string(r->second)});
      return out;
    }
    for (Field f : p.default_fields_) {
      const FieldType& t = p.schema_.entry(f).field_type;
      if (t.kind() == FieldType::Kind::JsonObject && t.is_indexed()) out.push_back({f, *name});
    }
    if (out.empty()) {
      return err(error(K::FieldDoesNotExist, "Field does not exist: '" + *name + "'"));
    }
    return out;
  }

  Result<TextAnalyzer, QueryParserError> analyzer(Field f, const std::string& tok) const {
    auto a = p.tokenizers_.get(tok);
    if (!a) {
      return err(
          error(K::UnknownTokenizer, "The tokenizer '" + debug_quote(tok) + "' for the field '" +
                                         debug_quote(p.schema_.entry(f).name) + "' is unknown"));
    }
    return std::move(*a);
  }

  static std::vector<std::pair<uint32_t, std::string>> tokens(TextAnalyzer& a,
                                                              std::string_view text) {
    std::vector<std::pair<uint32_t, std::string>> out;
    auto st = a.token_stream(text);
    while (st->advance()) {
      out.emplace_back(static_cast<uint32_t>(st->token().position), st->token().text);
    }
    return out;
  }

  Result<std::optional<Literal>, QueryParserError> literals_for_str(
      Field f, const std::string& name, const std::string& text, TextAnalyzer& a,
      IndexRecordOption option, const std::string& tokenizer, uint32_t slop, bool prefix) const {
    std::vector<std::pair<uint32_t, Term>> terms;
    for (auto& [pos, tok] : tokens(a, text)) terms.emplace_back(pos, Term::from_field_text(f, tok));
    if (terms.size() >= 2) {
      if (option != IndexRecordOption::WithFreqsAndPositions) {
        return err(error(K::FieldWithoutPositions,
                         "The field '" + name + "' does not have positions indexed"));
      }
      Literal l;
      l.kind = Literal::Kind::Phrase;
      l.phrase = std::move(terms);
      l.slop = slop;
      l.prefix = prefix;
      return std::optional<Literal>(std::move(l));
    }
    if (prefix) {
      return err(error(K::PhraseTooShortForPrefix,
                       "The phrase '" + debug_quote(text) +
                           "' does not produce at least two terms using the tokenizer '" +
                           debug_quote(tokenizer) + "'"));
    }
    if (terms.size() == 1) {
      Literal l;
      l.kind = Literal::Kind::Term;
      l.term = std::move(terms[0].second);
      return std::optional<Literal>(std::move(l));
    }
    return std::optional<Literal>();
  }

  // The typed term of a non-text value.
  Result<Term, QueryParserError> typed_term(Field f, const FieldType& t, const std::string& text,
                                            bool truncate_date) const {
    switch (t.kind()) {
      case FieldType::Kind::U64:
        return Term::from_field_u64(f, TRY(parse_u64(text)));
      case FieldType::Kind::I64:
        return Term::from_field_i64(f, TRY(parse_i64(text)));
      case FieldType::Kind::F64:
        return Term::from_field_f64(f, TRY(parse_f64(text)));
      case FieldType::Kind::Bool:
        if (text == "true") return Term::from_field_bool(f, true);
        if (text == "false") return Term::from_field_bool(f, false);
        return err(error(K::ExpectedBool, "Expected a bool value: 'ParseBoolError'"));
      case FieldType::Kind::Date: {
        auto n = parse_rfc3339(text);
        if (!n) return err(error(K::InvalidDateFormat, "The date field has an invalid format"));
        // A range bound keeps its sub-second part: columns may hold it.
        if (!truncate_date) return Term::from_field_date(f, DateTime{*n});
        return Term::from_field_date_for_search(f, DateTime{*n});
      }
      case FieldType::Kind::Facet: {
        auto facet = Facet::from_text(text);
        if (!facet.ok()) {
          return err(
              error(K::MalformedFacet, "The facet field is malformed: " + facet.error().display()));
        }
        const std::string& e = facet->encoded();
        return Term::with_bytes_and_field_and_payload(
            Type::Facet, f,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
      }
      case FieldType::Kind::Bytes: {
        auto b = TRY(parse_base64(text));
        return Term::with_bytes_and_field_and_payload(Type::Bytes, f, b);
      }
      case FieldType::Kind::IpAddr:
        return Term::from_field_ip_addr(f, TRY(parse_ip(text)));
      default:
        break;
    }
    return err(unsupported("unsupported field type"));
  }

  Result<std::vector<Literal>, QueryParserError> literals(
      const Target& tg, const grammar::UserInputLiteral& lit) const {
    const FieldEntry& e = p.schema_.entry(tg.field);
    const FieldType& t = e.field_type;
    if (!field_is_indexed(t)) {
      return err(
          error(K::FieldNotIndexed, "The field '" + e.name + "' is not declared as indexed"));
    }
    if (!tg.path.empty() && t.kind() != FieldType::Kind::JsonObject) {
      return err(unsupported("Json path is not supported for field " + debug_quote(e.name)));
    }
    std::vector<Literal> out;
    if (t.kind() == FieldType::Kind::Str) {
      const auto* o = t.options<TextOptions>();
      const std::string tok = o->indexing->tokenizer;
      TextAnalyzer a = TRY(analyzer(tg.field, tok));
      auto l = TRY(literals_for_str(tg.field, e.name, lit.phrase, a, o->indexing->record, tok,
                                    lit.slop, lit.prefix));
      if (l) out.push_back(std::move(*l));
      return out;
    }
    if (t.kind() == FieldType::Kind::JsonObject) {
      const auto* o = t.options<JsonObjectOptions>();
      TextAnalyzer a = TRY(analyzer(tg.field, o->indexing->tokenizer));
      const Term prefix_term =
          Term::from_field_json_path(tg.field, tg.path, o->expand_dots_enabled);
      if (auto typed =
              convert_to_fast_value_and_append_to_json_term(prefix_term, lit.phrase, true)) {
        Literal l;
        l.kind = Literal::Kind::Term;
        l.term = std::move(*typed);
        out.push_back(std::move(l));
      }
      std::vector<std::pair<uint32_t, Term>> terms;
      for (auto& [pos, tok] : tokens(a, lit.phrase)) {
        Term term = prefix_term;
        const uint8_t s = static_cast<uint8_t>(Type::Str);
        term.append_bytes(std::span<const uint8_t>(&s, 1));
        term.append_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tok.data()), tok.size()));
        terms.emplace_back(pos, std::move(term));
      }
      if (terms.size() == 1) {
        Literal l;
        l.kind = Literal::Kind::Term;
        l.term = std::move(terms[0].second);
        out.push_back(std::move(l));
      } else if (terms.size() >= 2) {
        if (o->indexing->record != IndexRecordOption::WithFreqsAndPositions) {
          return err(error(K::FieldWithoutPositions,
                           "The field '" + e.name + "' does not have positions indexed"));
        }
        Literal l;
        l.kind = Literal::Kind::Phrase;
        l.phrase = std::move(terms);
        out.push_back(std::move(l));
      }
      return out;
    }
    Literal l;
    l.kind = Literal::Kind::Term;
    l.term = TRY(typed_term(tg.field, t, lit.phrase, true));
    out.push_back(std::move(l));
    return out;
  }

  Result<Term, QueryParserError> boundary_term(Field f, const std::string& path,
                                               const std::string& text) const {
    const FieldEntry& e = p.schema_.entry(f);
    const FieldType& t = e.field_type;
    if (!field_is_indexed(t) && !t.is_fast()) {
      return err(
          error(K::FieldNotIndexed, "The field '" + e.name + "' is not declared as indexed"));
    }
    if (t.kind() == FieldType::Kind::JsonObject) {
      const auto* o = t.options<JsonObjectOptions>();
      const Term prefix_term = Term::from_field_json_path(f, path, o->expand_dots_enabled);
      if (auto typed = convert_to_fast_value_and_append_to_json_term(prefix_term, text, false)) {
        return std::move(*typed);
      }
      Term term = prefix_term;
      const uint8_t s = static_cast<uint8_t>(Type::Str);
      term.append_bytes(std::span<const uint8_t>(&s, 1));
      term.append_bytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      return term;
    }
    if (!path.empty()) {
      return err(unsupported("Json path is not supported for field " + debug_quote(e.name)));
    }
    if (t.kind() == FieldType::Kind::Str) {
      const auto* o = t.options<TextOptions>();
      if (!o->indexing) {
        return err(
            error(K::FieldNotIndexed, "The field '" + e.name + "' is not declared as indexed"));
      }
      TextAnalyzer a = TRY(analyzer(f, o->indexing->tokenizer));
      auto toks = tokens(a, text);
      if (toks.size() != 1) {
        std::string list = "[";
        for (size_t i = 0; i < toks.size(); ++i) {
          if (i) list += ", ";
          list += Term::from_field_text(f, toks[i].second).debug();
        }
        list += "]";
        return err(unsupported("Range query boundary cannot have multiple tokens: " +
                               debug_quote(text) + " " + list + "."));
      }
      return Term::from_field_text(f, toks[0].second);
    }
    return typed_term(f, t, text, false);
  }

  std::pair<std::optional<Logical>, Errors> from_leaf(const UserInputLeaf& leaf) const {
    Errors errs;
    switch (leaf.kind) {
      case UserInputLeaf::Kind::Literal: {
        auto tg = targets(leaf.literal.field_name);
        if (!tg.ok()) return {std::nullopt, {tg.error()}};
        std::vector<Logical> leaves;
        for (const auto& t : *tg) {
          auto ls = literals(t, leaf.literal);
          if (!ls.ok()) {
            errs.push_back(ls.error());
            continue;
          }
          for (auto& l : *ls) {
            Logical a = Logical::make_leaf(std::move(l));
            auto b = p.boosts_.find(t.field);
            if (b != p.boosts_.end() && std::fabs(b->second - 1.0f) >= 1.1920929e-7f) {
              a = Logical::make_boost(std::move(a), b->second);
            }
            leaves.push_back(std::move(a));
          }
        }
        if (leaves.empty()) return {Logical{}, std::move(errs)};
        if (leaves.size() == 1) return {std::move(leaves[0]), {}};
        Logical c;
        for (auto& l : leaves) c.clauses.push_back({Occur::Should, std::move(l)});
        return {std::move(c), {}};
      }
      case UserInputLeaf::Kind::All: {
        Literal l;
        l.kind = Literal::Kind::All;
        return {Logical::make_leaf(std::move(l)), {}};
      }
      case UserInputLeaf::Kind::Range:
      case UserInputLeaf::Kind::Set: {
        if (!leaf.field)
          return {std::nullopt, {unsupported("Range query need to target a specific field.")}};
        auto r = p.schema_.find_field(*leaf.field);
        if (!r) {
          return {std::nullopt,
                  {error(K::FieldDoesNotExist, "Field does not exist: '" + *leaf.field + "'")}};
        }
        const Field f = r->first;
        const std::string path(r->second);
        Literal l;
        if (leaf.kind == UserInputLeaf::Kind::Set) {
          l.kind = Literal::Kind::Set;
          for (const auto& el : leaf.elements) {
            auto t = boundary_term(f, path, el);
            if (t.ok()) {
              l.set.push_back(std::move(t).value());
            } else {
              errs.push_back(t.error());
            }
          }
          return {Logical::make_leaf(std::move(l)), std::move(errs)};
        }
        l.kind = Literal::Kind::Range;
        l.field = f;
        auto bound = [&](const UserInputBound& b, TermBound& out) -> bool {
          if (b.kind == UserInputBound::Kind::Unbounded || b.text == "*") {
            out = TermBound::unbounded();
            return true;
          }
          auto t = boundary_term(f, path, b.text);
          if (!t.ok()) {
            errs.push_back(t.error());
            return false;
          }
          out = b.kind == UserInputBound::Kind::Inclusive
                    ? TermBound::included(std::move(t).value())
                    : TermBound::excluded(std::move(t).value());
          return true;
        };
        const bool lo = bound(leaf.lower, l.lower);
        const bool hi = bound(leaf.upper, l.upper);
        if (!lo || !hi) return {std::nullopt, std::move(errs)};
        return {Logical::make_leaf(std::move(l)), {}};
      }
      case UserInputLeaf::Kind::Exists:
        return {std::nullopt,
                {unsupported("Exists queries are not supported by the query parser.")}};
      case UserInputLeaf::Kind::Regex:
        return regex_leaf(leaf);
    }
    return {std::nullopt, {}};
  }

  std::pair<std::optional<Logical>, Errors> regex_leaf(const UserInputLeaf& leaf) const {
    auto refuse = [](const std::string& why) {
      return std::pair<std::optional<Logical>, Errors>{std::nullopt, {unsupported(why)}};
    };
    if (!p.allow_regexes_) return refuse("Regex queries are not allowed.");
    if (!leaf.field) return refuse("Regex query need to target a specific field.");
    auto r = p.schema_.find_field(*leaf.field);
    if (!r) {
      return {std::nullopt,
              {error(K::FieldDoesNotExist, "Field does not exist: '" + *leaf.field + "'")}};
    }
    if (!r->second.empty()) return refuse("Regex query does not support json paths.");
    if (p.schema_.entry(r->first).field_type.kind() != FieldType::Kind::Str) {
      return refuse("Regex query only supported on text fields");
    }
    auto regex = Regex::with_size_limit(kRegexSizeLimit, leaf.pattern);
    if (!regex.ok()) return refuse("Invalid regex: " + regex.error());
    Literal l;
    l.kind = Literal::Kind::Regex;
    l.field = r->first;
    l.regex = std::move(regex).value();
    return {Logical::make_leaf(std::move(l)), {}};
  }

  std::pair<Logical, Errors> compute(const UserInputAst& node) const {
    switch (node.kind) {
      case UserInputAst::Kind::Boost: {
        auto [inner, errs] = compute(node.inner[0]);
        const float b = static_cast<float>(node.boost);
        if (std::fabs(b - 1.0f) < 1.1920929e-7f) return {std::move(inner), std::move(errs)};
        return {Logical::make_boost(std::move(inner), b), std::move(errs)};
      }
      case UserInputAst::Kind::Leaf: {
        auto [ast, errs] = from_leaf(node.leaf[0]);
        return {ast ? std::move(*ast) : Logical{}, std::move(errs)};
      }
      case UserInputAst::Kind::Clause:
        break;
    }
    Logical c;
    Errors errs;
    for (const auto& e : node.clauses) {
      auto [child, ce] = compute(e.ast);
      const Occur fallback = p.conjunction_default_ ? Occur::Must : Occur::Should;
      c.clauses.push_back({e.occur.value_or(fallback), std::move(child)});
      for (auto& x : ce) errs.push_back(std::move(x));
    }
    return {std::move(c), std::move(errs)};
  }

  static bool all_negative(const Logical& a) {
    const Logical* x = &a;
    while (x->kind == Logical::Kind::Boost) x = &x->inner[0];
    if (x->kind == Logical::Kind::Leaf) return false;
    for (const auto& c : x->clauses) {
      if (c.occur != Occur::MustNot && !all_negative(c.ast)) return false;
    }
    return true;
  }

  static Logical simplify(Logical a) {
    if (a.kind != Logical::Kind::Clause) return a;
    Logical out;
    for (auto& c : a.clauses) {
      Logical s = simplify(std::move(c.ast));
      const bool splice = c.occur != Occur::MustNot && s.kind == Logical::Kind::Clause &&
                          std::all_of(s.clauses.begin(), s.clauses.end(),
                                      [&](const LogicalEntry& e) { return e.occur == c.occur; });
      if (splice) {
        for (auto& e : s.clauses) out.clauses.push_back(std::move(e));
      } else {
        out.clauses.push_back({c.occur, std::move(s)});
      }
    }
    return out;
  }

  static std::optional<Logical> trim(Logical a) {
    if (a.kind != Logical::Kind::Clause) return a;
    Logical out;
    for (auto& c : a.clauses) {
      if (auto t = trim(std::move(c.ast))) out.clauses.push_back({c.occur, std::move(*t)});
    }
    if (out.clauses.empty()) return std::nullopt;
    return out;
  }

  std::unique_ptr<Query> convert(Logical a) const {
    switch (a.kind) {
      case Logical::Kind::Clause: {
        std::vector<std::pair<Occur, std::unique_ptr<Query>>> qs;
        bool all_should = true;
        for (auto& c : a.clauses) {
          all_should = all_should && c.occur == Occur::Should;
          qs.emplace_back(c.occur, convert(std::move(c.ast)));
        }
        return std::make_unique<BooleanQuery>(std::move(qs), all_should ? 1 : 0);
      }
      case Logical::Kind::Boost:
        return std::make_unique<BoostQuery>(convert(std::move(a.inner[0])), a.boost);
      case Logical::Kind::Leaf:
        break;
    }
    Literal& l = a.leaf[0];
    switch (l.kind) {
      case Literal::Kind::Term: {
        auto fz = p.fuzzy_.find(l.term->field());
        if (fz != p.fuzzy_.end()) {
          return std::make_unique<FuzzyTermQuery>(std::move(*l.term), fz->second.distance,
                                                  fz->second.transposition_cost_one,
                                                  fz->second.prefix);
        }
        return std::make_unique<TermQuery>(std::move(*l.term), IndexRecordOption::WithFreqs);
      }
      case Literal::Kind::Phrase:
        if (l.prefix) {
          return std::make_unique<PhrasePrefixQuery>(
              PhrasePrefixQuery::new_with_offset(std::move(l.phrase)));
        }
        return std::make_unique<PhraseQuery>(
            PhraseQuery::new_with_offset_and_slop(std::move(l.phrase), l.slop));
      case Literal::Kind::Range:
        return std::make_unique<RangeQuery>(l.field, std::move(l.lower), std::move(l.upper));
      case Literal::Kind::Set:
        return std::make_unique<TermSetQuery>(std::move(l.set));
      case Literal::Kind::All:
        return std::make_unique<AllQuery>();
      case Literal::Kind::Regex:
        return std::make_unique<RegexQuery>(std::move(l.regex), l.field);
    }
    return std::make_unique<EmptyQuery>();
  }
};

Result<std::unique_ptr<Query>, QueryParserError> QueryParser::parse_query(
    std::string_view text) const {
  std::size_t offset = 0;
  auto tree = grammar::parse_query(text, offset);
  if (!tree) {
    QueryParserError e = error(K::SyntaxError, "Syntax Error: " + std::string(text));
    e.offset = offset;
    return err(std::move(e));
  }
  Impl impl{*this};
  auto [logical, errs] = impl.compute(*tree);
  const bool empty_clause = logical.kind == Logical::Kind::Clause && logical.clauses.empty();
  if (!empty_clause && Impl::all_negative(logical)) {
    errs.push_back(error(K::OnlyExcludingTerms, "Invalid query: Only excluding terms given"));
  }
  if (!errs.empty()) return err(std::move(errs[0]));
  auto trimmed = Impl::trim(Impl::simplify(std::move(logical)));
  if (!trimmed) return std::unique_ptr<Query>(std::make_unique<EmptyQuery>());
  return impl.convert(std::move(*trimmed));
}

}  // namespace ombry::fulltext
