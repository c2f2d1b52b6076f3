// Clauses that follow statements: pipeline stages, WITH options, FORMAT
// values, template names and inline template sections.
#include <set>

#include "cal/parser/parser_internal.h"
#include "cal/parser/shared.h"
#include "cal/text.h"

namespace ombry_cal {

using namespace parser_detail;

namespace {

bool starts_name(const SpannedToken* t) {
  if (!t) return false;
  switch (t->token.kind) {
    case TokenKind::Ident:
    case TokenKind::Scope:
    case TokenKind::Literal:
    case TokenKind::On:
    case TokenKind::When:
    case TokenKind::Bind:
      return true;
    default:
      return false;
  }
}

}  // namespace

CalResult<std::vector<PipelineStage>> Parser::parse_pipeline() {
  std::vector<PipelineStage> stages;
  auto starts_stage = [&] {
    const SpannedToken* t = peek();
    if (!t) return false;
    switch (t->token.kind) {
      case TokenKind::Pipe:
      case TokenKind::Select:
      case TokenKind::Count:
      case TokenKind::First:
      case TokenKind::Group:
      case TokenKind::Subjects:
      case TokenKind::Objects:
      case TokenKind::Hashes:
      case TokenKind::Project:
      case TokenKind::Limit:
      case TokenKind::Offset:
      case TokenKind::Order:
        return true;
      case TokenKind::Ident:
        if (text::iequals(t->token.text, "sort")) return true;
        return AggregateFn::from_keyword(t->token.text).has_value() && starts_name(peek(1));
      default:
        return false;
    }
  };
  auto order_direction = [&](PipelineStage& s) {
    if (eat_exact(TokenKind::Desc))
      s.descending = true;
    else
      eat_exact(TokenKind::Asc);
  };
  while (starts_stage()) {
    if (stages.size() == kMaxPipelineStages)
      return ombry::err(
          cal_error(CalErrorKind::TooManyPipelineStages, kMaxPipelineStages + 1, kMaxPipelineStages)
              .at(tokens[pos].span));
    if (at(TokenKind::Pipe)) {
      const SpannedToken* after = peek(1);
      warnings.push_back(bare_pipe_warning(after ? after->span : Span::start_span()));
      ++pos;
      if (at_end()) return ombry::err(unexpected_token("pipeline stage", "<end of query>"));
    }
    const SpannedToken& t = tokens[pos];
    PipelineStage s;
    s.span = t.span;
    using K = PipelineStage::Kind;
    switch (t.token.kind) {
      case TokenKind::Limit: {
        ++pos;
        Span number = span_here();
        s.kind = K::limit;
        s.value = TRY(parse_u64());
        if (s.value == 0 || s.value > kMaxLimit)
          return ombry::err(cal_error(CalErrorKind::LimitExceeded, s.value, kMaxLimit).at(number));
        break;
      }
      case TokenKind::Offset:
        ++pos;
        s.kind = K::offset;
        s.value = TRY(parse_u64());
        break;
      case TokenKind::Order:
        ++pos;
        TRY(expect_exact(TokenKind::By));
        s.kind = K::order_by;
        s.field = TRY(parse_field_name());
        order_direction(s);
        break;
      case TokenKind::Select:
        ++pos;
        s.kind = K::select;
        s.fields.push_back(TRY(parse_identifier()));
        while (eat_exact(TokenKind::Comma)) s.fields.push_back(TRY(parse_identifier()));
        break;
      case TokenKind::Project:
        ++pos;
        s.kind = K::project;
        do {
          ProjectField f;
          f.field = TRY(parse_identifier());
          if (eat_exact(TokenKind::As)) f.alias = TRY(parse_identifier());
          s.project.push_back(std::move(f));
        } while (eat_exact(TokenKind::Comma));
        break;
      case TokenKind::Count:
        ++pos, s.kind = K::count;
        break;
      case TokenKind::First:
        ++pos, s.kind = K::first;
        break;
      case TokenKind::Subjects:
        ++pos, s.kind = K::subjects;
        break;
      case TokenKind::Objects:
        ++pos, s.kind = K::objects;
        break;
      case TokenKind::Hashes:
        ++pos, s.kind = K::hashes;
        break;
      case TokenKind::Group: {
        Span group = t.span;
        ++pos;
        TRY(expect_exact(TokenKind::By));
        s.kind = K::group_by;
        s.fields.push_back(TRY(parse_field_name()));
        while (eat_exact(TokenKind::Comma)) s.fields.push_back(TRY(parse_field_name()));
        if (s.fields.size() >= 5)
          return ombry::err(
              cal_error(CalErrorKind::TooManyGroupByKeys, s.fields.size(), 4).at(group));
        break;
      }
      default: {
        if (t.token.kind == TokenKind::Ident) {
          if (text::iequals(t.token.text, "sort")) {
            ++pos;
            s.kind = K::order_by;
            s.field = TRY(parse_field_name());
            order_direction(s);
            break;
          }
          if (auto fn = AggregateFn::from_keyword(t.token.text)) {
            ++pos;
            s.kind = K::aggregate;
            s.function = *fn;
            s.field = TRY(parse_field_name());
            break;
          }
        }
        return ombry::err(
            unexpected_token("pipeline stage (SELECT, ORDER BY, LIMIT, OFFSET, COUNT, FIRST, "
                             "SUBJECTS, OBJECTS, HASHES, GROUP BY, "
                             "PROJECT, SUM, MIN, MAX, AVG)",
                             t.token.description(), std::nullopt, t.span));
      }
    }
    stages.push_back(std::move(s));
  }
  return stages;
}

namespace {

struct OptionKeyword {
  TokenKind token;
  WithOption::Kind kind;
};

constexpr OptionKeyword kOptionKeywords[] = {
    {TokenKind::Superseded, WithOption::Kind::superseded},
    {TokenKind::ScoreBreakdown, WithOption::Kind::score_breakdown},
    {TokenKind::Explanation, WithOption::Kind::explanation},
    {TokenKind::Provenance, WithOption::Kind::provenance},
    {TokenKind::ContradictionDetection, WithOption::Kind::contradiction_detection},
    {TokenKind::Diversity, WithOption::Kind::diversity},
    {TokenKind::Dedup, WithOption::Kind::dedup},
    {TokenKind::ProgressiveDisclosure, WithOption::Kind::progressive_disclosure},
    {TokenKind::Consistency, WithOption::Kind::consistency},
    {TokenKind::Locale, WithOption::Kind::locale},
    {TokenKind::Cache, WithOption::Kind::cache},
    {TokenKind::Rerank, WithOption::Kind::rerank},
    {TokenKind::LlmRerank, WithOption::Kind::llm_rerank},
    {TokenKind::QueryExpansion, WithOption::Kind::query_expansion},
    {TokenKind::QueryDecompose, WithOption::Kind::query_decompose},
    {TokenKind::Hyde, WithOption::Kind::hyde},
    {TokenKind::ConflictResolution, WithOption::Kind::conflict_resolution},
    {TokenKind::IncludeSources, WithOption::Kind::include_sources},
    {TokenKind::AnnotateRelativeTime, WithOption::Kind::annotate_relative_time},
    {TokenKind::RecencyWeight, WithOption::Kind::recency_weight},
    {TokenKind::MinScore, WithOption::Kind::min_score},
    {TokenKind::MultiHop, WithOption::Kind::multi_hop},
    {TokenKind::SessionAffinity, WithOption::Kind::session_affinity},
    {TokenKind::SubjectAffinity, WithOption::Kind::subject_affinity},
    {TokenKind::SessionCoverage, WithOption::Kind::session_coverage},
    {TokenKind::MaxNamespaces, WithOption::Kind::max_namespaces},
    {TokenKind::Exhaustive, WithOption::Kind::exhaustive},
    {TokenKind::SessionCensus, WithOption::Kind::session_census},
    {TokenKind::AggregationIntent, WithOption::Kind::aggregation_intent},
    {TokenKind::PreferenceEnrichment, WithOption::Kind::preference_enrichment},
};

std::optional<WithOption::Kind> option_for(TokenKind t) {
  for (const auto& o : kOptionKeywords)
    if (o.token == t) return o.kind;
  return std::nullopt;
}

}  // namespace

CalResult<std::vector<WithOption>> Parser::parse_with_clause() {
  TRY(expect_exact(TokenKind::With));
  if (at_end()) return ombry::err(unexpected_token("WITH option", "<end of query>"));
  std::vector<WithOption> options;
  auto level_word = [&](std::initializer_list<std::string_view> allowed, std::string_view expected,
                        std::string_view hint) -> CalResult<std::string> {
    Span word_span = span_here();
    std::string word = TRY(parse_identifier());
    std::string lower = text::to_ascii_lower(word);
    for (std::string_view a : allowed)
      if (lower == a) return lower;
    return ombry::err(unexpected_token(std::string(expected), word, std::string(hint), word_span));
  };
  auto no_op = [&](std::string_view note, const Span& at) {
    CalWarning w = cal_warning(CalWarningKind::UnknownOption, note);
    w.span = at;
    warnings.push_back(std::move(w));
  };
  while (true) {
    const SpannedToken& t = tokens[pos];
    std::optional<WithOption::Kind> kind = option_for(t.token.kind);
    if (!kind) {
      CalWarning w = cal_warning(CalWarningKind::UnknownOption, t.token.description());
      w.span = t.span;
      warnings.push_back(std::move(w));
      ++pos;
    } else {
      const Span kw = t.span;
      ++pos;
      WithOption o;
      o.kind = *kind;
      using K = WithOption::Kind;
      switch (*kind) {
        case K::diversity:
          if (eat_exact(TokenKind::LParen)) {
            o.number = TRY(parse_number());
            TRY(expect_exact(TokenKind::RParen));
          }
          break;
        case K::dedup:
          if (eat_exact(TokenKind::LParen)) {
            o.text = TRY(parse_field_name());
            TRY(expect_exact(TokenKind::RParen));
          }
          break;
        case K::progressive_disclosure:
          if (eat_exact(TokenKind::LParen)) {
            o.text = TRY(level_word(
                {"summary", "headlines", "full"}, "one of: summary, headlines, full",
                "progressive_disclosure level must be summary | headlines | full (spec §4)."));
            TRY(expect_exact(TokenKind::RParen));
          }
          break;
        case K::consistency:
          TRY(expect_exact(TokenKind::LParen));
          o.text = TRY(level_word(
              {"eventual", "bounded", "linearizable"}, "one of: eventual, bounded, linearizable",
              "consistency level must be eventual | bounded | linearizable (spec §4)."));
          TRY(expect_exact(TokenKind::RParen));
          no_op("consistency (parsed but executor no-op)", kw);
          break;
        case K::locale:
          TRY(expect_exact(TokenKind::LParen));
          o.text = TRY(parse_string_literal());
          TRY(expect_exact(TokenKind::RParen));
          no_op("locale (parsed but executor no-op)", kw);
          break;
        case K::cache:
          TRY(expect_exact(TokenKind::LParen));
          if (eat_exact(TokenKind::Ttl)) TRY(expect_exact(TokenKind::Eq));
          o.count = TRY(parse_u64());
          TRY(expect_exact(TokenKind::RParen));
          no_op("cache (parsed but executor no-op)", kw);
          break;
        case K::rerank:
        case K::llm_rerank:
          if (eat_exact(TokenKind::LParen)) {
            o.text = TRY(parse_string_literal());
            TRY(expect_exact(TokenKind::RParen));
          }
          break;
        case K::recency_weight:
        case K::min_score:
        case K::session_affinity:
        case K::subject_affinity:
          TRY(expect_exact(TokenKind::LParen));
          o.number = TRY(parse_number());
          TRY(expect_exact(TokenKind::RParen));
          break;
        case K::multi_hop:
        case K::session_coverage:
        case K::max_namespaces:
          TRY(expect_exact(TokenKind::LParen));
          o.count = TRY(parse_u64());
          TRY(expect_exact(TokenKind::RParen));
          break;
        case K::exhaustive:
          if (eat_exact(TokenKind::LParen)) {
            o.count = TRY(parse_u64());
            TRY(expect_exact(TokenKind::RParen));
          }
          break;
        case K::session_census:
          if (eat_exact(TokenKind::LParen)) {
            o.count = TRY(parse_u64());
            if (eat_exact(TokenKind::Comma)) o.number = TRY(parse_number());
            TRY(expect_exact(TokenKind::RParen));
          }
          break;
        default:
          break;
      }
      options.push_back(std::move(o));
    }
    if (!eat_exact(TokenKind::Comma)) break;
    if (at_end() || at(TokenKind::Format) || at(TokenKind::Pipe)) break;
  }
  return options;
}

CalResult<FormatClause> Parser::parse_format() {
  TRY(expect_exact(TokenKind::Format));
  return parse_format_value();
}

CalResult<FormatClause> Parser::parse_format_value() {
  FormatClause clause;
  clause.kind = FormatClause::Kind::multi;
  if (at(TokenKind::LBracket)) {
    const Span open = tokens[pos].span;
    ++pos;
    if (at(TokenKind::RBracket))
      return ombry::err(unexpected_token("at least one format type in format list", "]",
                                         "FORMAT [json] or FORMAT [markdown, json]", open));
    std::set<std::string> keys;
    while (true) {
      AliasedFormat entry;
      entry.spec = TRY(parse_single_format_spec());
      if (eat_exact(TokenKind::As)) {
        Span alias_span = span_here();
        std::string alias = TRY(parse_label());
        if (is_destructive_keyword(alias))
          return ombry::err(unexpected_token(
              "an output name", alias,
              "Choose a different alias — CAL keeps destructive words out of its grammar entirely.",
              alias_span));
        entry.alias = std::move(alias);
      }
      std::string key = entry.alias ? *entry.alias : entry.spec.derived_key();
      if (!keys.insert(key).second) {
        if (entry.alias)
          return ombry::err(cal_error(CalErrorKind::DuplicateFormatKey, key).at(span_here()));
      } else {
        clause.multi.push_back(std::move(entry));
      }
      if (eat_exact(TokenKind::Comma)) continue;
      TRY(expect_exact(TokenKind::RBracket));
      break;
    }
    if (clause.multi.size() > kMaxFormats)
      return ombry::err(
          cal_error(CalErrorKind::TooManyFormats, clause.multi.size(), kMaxFormats).at(open));
    return clause;
  }
  FormatSpec first = TRY(parse_single_format_spec());
  if (!at(TokenKind::Comma)) {
    clause.kind = FormatClause::Kind::single;
    clause.single = std::move(first);
    return clause;
  }
  clause.multi.push_back(AliasedFormat{std::nullopt, std::move(first)});
  while (eat_exact(TokenKind::Comma)) {
    FormatSpec spec = TRY(parse_single_format_spec());
    bool repeated = false;
    for (const auto& e : clause.multi)
      if (e.spec == spec) repeated = true;
    if (!repeated) clause.multi.push_back(AliasedFormat{std::nullopt, std::move(spec)});
  }
  if (clause.multi.size() > kMaxFormats)
    return ombry::err(
        cal_error(CalErrorKind::TooManyFormats, clause.multi.size(), kMaxFormats).at(span_here()));
  return clause;
}

CalResult<FormatSpec> Parser::parse_single_format_spec() {
  const SpannedToken* t = peek();
  if (!t) return ombry::err(unexpected_token("format type", "<end of query>"));
  FormatSpec spec;
  using K = FormatSpec::Kind;
  auto simple = [&](K k) {
    ++pos;
    spec.kind = k;
    return spec;
  };
  switch (t->token.kind) {
    case TokenKind::Markdown:
    case TokenKind::Readable:
      return simple(K::markdown);
    case TokenKind::Json:
    case TokenKind::Data:
      return simple(K::json);
    case TokenKind::Yaml:
      return simple(K::yaml);
    case TokenKind::Text:
    case TokenKind::Compact:
      return simple(K::text);
    case TokenKind::Sml:
    case TokenKind::Structured:
      return simple(K::sml);
    case TokenKind::Toon:
      return simple(K::toon);
    case TokenKind::Triples:
      return simple(K::triples);
    case TokenKind::Ident: {
      const std::string& w = t->token.text;
      if (text::iequals(w, "csv")) return simple(K::csv);
      if (text::iequals(w, "table")) return simple(K::table);
      if (text::iequals(w, "preset")) {
        ++pos;
        spec.kind = K::preset;
        if (eat_exact(TokenKind::LParen)) {
          spec.text = TRY(parse_string_literal());
          TRY(expect_exact(TokenKind::RParen));
        } else {
          spec.text = TRY(parse_string_literal());
        }
        return spec;
      }
      return ombry::err(
          unexpected_token("format type (json, yaml, markdown, text, sml, toon, triples, csv, "
                           "table, template, or preset)",
                           w,
                           "Valid formats: json, yaml, markdown, text, sml, toon, triples, csv, "
                           "table, template \"...\", "
                           "preset(\"...\")",
                           t->span));
    }
    case TokenKind::Template: {
      ++pos;
      const SpannedToken* n = peek();
      if (n && n->token.kind == TokenKind::LBrace) {
        ++pos;
        spec.sections = TRY(parse_template_sections());
        TRY(expect_exact(TokenKind::RBrace));
        if (!spec.sections.any())
          return ombry::err(cal_error(CalErrorKind::TemplateSyntax,
                                      "inline TEMPLATE must define at least one section")
                                .at(span_here()));
        spec.kind = K::template_inline;
        return spec;
      }
      bool string_path = !n;
      if (n) {
        switch (n->token.kind) {
          case TokenKind::NotEq:
          case TokenKind::Gte:
          case TokenKind::Lte:
          case TokenKind::Gt:
          case TokenKind::Lt:
          case TokenKind::Eq:
          case TokenKind::LParen:
          case TokenKind::RParen:
          case TokenKind::LBracket:
          case TokenKind::RBracket:
          case TokenKind::RBrace:
          case TokenKind::Comma:
          case TokenKind::Pipe:
          case TokenKind::Slash:
          case TokenKind::Colon:
          case TokenKind::Dot:
          case TokenKind::HashLiteral:
          case TokenKind::Parameter:
          case TokenKind::StringLiteral:
          case TokenKind::NumberLiteral:
            string_path = true;
            break;
          default:
            break;
        }
      }
      if (string_path) {
        spec.kind = K::template_;
        spec.text = TRY(parse_string_literal());
      } else {
        spec.kind = K::template_ref;
        spec.text = TRY(parse_template_name());
      }
      return spec;
    }
    default:
      return ombry::err(unexpected_token(
          "format type (json, yaml, markdown, text, sml, toon, triples, or preset name)",
          t->token.description(), std::nullopt, t->span));
  }
}

CalResult<std::string> Parser::parse_template_name() {
  if (at(TokenKind::StringLiteral)) return parse_string_literal();
  if (at(TokenKind::As))
    return ombry::err(unexpected_token("a template name", "AS",
                                       "Name the template: DEFINE TEMPLATE <name> AS \"...\"",
                                       tokens[pos].span));
  Span name_span = span_here();
  std::string name = TRY(parse_label());
  if (is_destructive_keyword(name))
    return ombry::err(unexpected_token(
        "a template name", name,
        "Choose a different name — CAL keeps destructive words out of its grammar entirely.",
        name_span));
  return name;
}

CalResult<TemplateSectionSources> Parser::parse_template_sections() {
  TemplateSectionSources s;
  while (true) {
    const SpannedToken* t = peek();
    if (!t || !is_section(t->token.kind) || !t->token.has_body) break;
    std::optional<std::string>* slot = nullptr;
    switch (t->token.kind) {
      case TokenKind::Header:
        slot = &s.header;
        break;
      case TokenKind::Element:
        slot = &s.element;
        break;
      case TokenKind::ElementSummary:
        slot = &s.element_summary;
        break;
      case TokenKind::ElementOmit:
        slot = &s.element_omit;
        break;
      case TokenKind::SourceBreak:
        slot = &s.source_break;
        break;
      default:
        slot = &s.footer;
        break;
    }
    if (slot->has_value())
      return ombry::err(
          cal_error(CalErrorKind::TemplateSyntax,
                    "section " + std::string(written_form(t->token.kind)) + " is defined twice")
              .at(t->span));
    *slot = t->token.text;
    ++pos;
  }
  return s;
}

}  // namespace ombry_cal
