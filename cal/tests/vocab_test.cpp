// The vocabulary around the parser: error and warning texts, token
// descriptions and debug forms, number renderings, grain-type and aggregate
// words, relation categories, value renderings, template sources, saved-query
// names and two parser primitives that no statement reaches with every input.
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "cal/ast.h"
#include "cal/lexer.h"
#include "cal/number_format.h"
#include "cal/parser/parser_internal.h"
#include "cal/relations.h"
#include "cal/token.h"

namespace ombry_cal {
namespace {

TEST(Texts, ErrorsWithUnusualTemplates) {
  struct Case {
    CalError error;
    const char* text;
  };
  const Case cases[] = {
      {cal_error(CalErrorKind::UnboundParameter, "limit"),
       "CAL-E008: Unbound parameter \"$limit\""},
      {cal_error(CalErrorKind::NestedEach), "CAL-E041: Nested {{#each}} blocks are not allowed"},
      {cal_error(CalErrorKind::TemplateInheritanceTooDeep, "t"),
       "CAL-E048: Template \"t\" exceeds maximum inheritance depth (1 level)"},
      {cal_error(CalErrorKind::InsufficientScope, "ADD", "write"),
       "CAL-E114: insufficient scope: 'ADD' requires 'write' scope"},
      {cal_error(CalErrorKind::MissingQueryParam, "u", "q"),
       "CAL-E056: Missing required parameter \"$u\" for query \"q\""},
      {cal_error(CalErrorKind::EngineLevelField, "namespace", "under NOT/OR"),
       "CAL-E061: Engine-level field \"namespace\" cannot be used under NOT/OR; it narrows the "
       "scan and has no "
       "per-grain value to filter on"},
      {pinned_over_budget({"a", "b"}, 5000, 4000),
       "CAL-E122: pinned ASSEMBLE source(s) [a, b] need 5000 tokens but BUDGET is 4000 — a PIN is "
       "never "
       "summarised or dropped, so raise the budget or shorten the pinned text"},
      {pinned_over_budget({}, 1, 2),
       "CAL-E122: pinned ASSEMBLE source(s) [] need 1 tokens but BUDGET is 2 — a PIN is never "
       "summarised or "
       "dropped, so raise the budget or shorten the pinned text"},
      {cal_error(CalErrorKind::NeedsExternalLlm, "hyde"),
       "CAL-E116: WITH hyde needs an external LLM and is not implemented in Ombry — the engine "
       "takes no LLM "
       "dependency by design (these belong in your agent loop). Want it built in? Open a feature "
       "request at "
       "the Ombry issue tracker — we'll build it if there's demand."},
      {wrap_store_error("STO-E002", "STO-E002: already open"),
       "CAL-E093: Store error: STO-E002: already open"},
      {unexpected_token("x", "y", "a hint"), "CAL-E002: Unexpected token: expected x, found y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  EXPECT_EQ(wrap_store_error("VAL-E001", "VAL-E001: bad").kind, CalErrorKind::InvalidQuery);
  EXPECT_EQ(wrap_store_error("CRY-E001", "CRY-E001: bad").kind, CalErrorKind::CryptoError);
  EXPECT_EQ(wrap_store_error("AUT-E003", "AUT-E003: no").kind, CalErrorKind::NotAuthorized);
  EXPECT_EQ(wrap_store_error("CRY-E002", "CRY-E002: no").kind, CalErrorKind::StoreError);
  EXPECT_EQ(wrap_store_error("AUT-E003", "AUT-E003: no").wrapped_code, "AUT-E003");
}

TEST(Texts, EveryErrorCodeIsDistinctAndInItsFamily) {
  std::set<int> codes;
  for (int k = 0; k < kCalErrorKindCount; ++k) {
    CalError e = cal_error(static_cast<CalErrorKind>(k));
    EXPECT_TRUE(codes.insert(e.code_number()).second) << e.code();
    EXPECT_EQ(e.text().rfind(e.code() + ": ", 0), 0u) << e.code();
  }
  EXPECT_EQ(codes.size(), 81u);
}

TEST(Texts, Warnings) {
  CalWarning w15 = cal_warning(CalWarningKind::BoundedScan, "RECALL", 1000);
  EXPECT_TRUE(
      w15.text().starts_with("CAL-W015: RECALL ran over the first 1000 matching grains (the "
                             "effective max_limit, 1000) and t"));
  EXPECT_EQ(assembly_window_warning(true, 4000, 3, 10, {"a"}).text(),
            "CAL-W017: the default BUDGET 4000 tokens dropped 3 of 10 grains from source(s) [a] — "
            "this assembly is a "
            "window, not the whole match. No BUDGET clause was written, so the 4000-token default "
            "applied — write "
            "one (ceiling 16000 tokens), or narrow the source.");
  EXPECT_EQ(assembly_window_warning(false, 500, 1, 2, {"a", "b"}).text(),
            "CAL-W017: BUDGET 500 tokens dropped 1 of 2 grains from source(s) [a, b] — this "
            "assembly is a window, "
            "not the whole match. Raise the budget (ceiling 16000 tokens), or narrow the source.");
  EXPECT_EQ(judged_off_topic_warning("llm", 2, {"s"}, 0.35f).text(),
            "CAL-W019: decision backend llm judged 2 grain(s) from source(s) [s] off-topic for the "
            "source's query "
            "(relevance below 0.35) and they were omitted before the budget applied. Remove the "
            "decider to see "
            "them.");
  EXPECT_NE(judged_off_topic_warning("llm", 2, {"s"}, 1.0f).text().find("below 1)"),
            std::string::npos);
  EXPECT_TRUE(partial_aggregate_warning("AVG", "score", 10, 1, 2)
                  .text()
                  .starts_with("CAL-W020: AVG score left out 3 of 10 grains — 1 carried a value "
                               "that is not a number "
                               "and 2 carried none"));
  EXPECT_TRUE(
      cal_warning(CalWarningKind::EachCapped, 5, 9, 5)
          .text()
          .starts_with("CAL-W011: {{#each}} rendered 5 of 9 grains (§10.8 caps iteration at 5)"));
  EXPECT_EQ(bare_pipe_warning(std::nullopt).text().size(), 145u);
  EXPECT_EQ(cal_warning(CalWarningKind::UnusedParameter, "p", "q").text(),
            "CAL-W006: Parameter \"$p\" supplied but not used in query \"q\"");
}

TEST(Tokens, KeywordTableRoundTrips) {
  for (int k = 0; k <= static_cast<int>(TokenKind::Bind); ++k) {
    TokenKind kind = static_cast<TokenKind>(k);
    std::string lower;
    for (char c : written_form(kind)) lower.push_back(static_cast<char>(std::tolower(c)));
    EXPECT_EQ(keyword_from_word(written_form(kind)), kind);
    EXPECT_EQ(keyword_from_word(lower), kind);
    EXPECT_EQ(Token::of(kind).description(), written_form(kind));
  }
  EXPECT_EQ(keyword_from_word("SUBJECT"), std::nullopt);
  EXPECT_EQ(keyword_from_word(""), std::nullopt);
  EXPECT_EQ(Token::of(TokenKind::SyncOption).description(), "SYNC");
  EXPECT_EQ(variant_name(TokenKind::SyncOption), "SyncOption");
}

TEST(Tokens, DescriptionsDebugFormsAndEquality) {
  EXPECT_EQ(Token::number_literal(5).description(), "5");
  EXPECT_EQ(Token::number_literal(1e20).description(), "100000000000000000000");
  EXPECT_EQ(Token::number_literal(-0.0).description(), "-0");
  EXPECT_EQ(Token::number_literal(2.5).description(), "2.5");
  EXPECT_EQ(Token::string_literal("a\"b").description(), "\"a\"b\"");
  EXPECT_EQ(Token::hash_literal("ab01").description(), "sha256:ab01");
  EXPECT_EQ(Token::parameter("x").description(), "$x");
  EXPECT_EQ(Token::of(TokenKind::UnterminatedString).description(), "unterminated string");
  EXPECT_EQ(Token::section(TokenKind::ElementSummary, "b").description(), "ELEMENT_SUMMARY");
  EXPECT_EQ(Token::ident("Facts").description(), "Facts");

  EXPECT_EQ(Token::number_literal(5).debug(), "NumberLiteral(5.0)");
  EXPECT_EQ(Token::number_literal(1e16).debug(), "NumberLiteral(1e16)");
  EXPECT_EQ(Token::number_literal(1e-5).debug(), "NumberLiteral(1e-5)");
  EXPECT_EQ(Token::number_literal(0.0001).debug(), "NumberLiteral(0.0001)");
  EXPECT_EQ(Token::ident("facts").debug(), "Ident(\"facts\")");
  EXPECT_EQ(Token::string_literal("a\tb\x01").debug(), "StringLiteral(\"a\\tb\\u{1}\")");
  EXPECT_EQ(Token::section(TokenKind::Header, "x").debug(), "Header(Some(\"x\"))");
  EXPECT_EQ(Token::section(TokenKind::Header, std::nullopt).debug(), "Header(None)");
  EXPECT_EQ(Token::of(TokenKind::Set).debug(), "Set");

  EXPECT_FALSE(Token::ident("Facts") == Token::ident("facts"));
  EXPECT_TRUE(Token::number_literal(0.0) == Token::number_literal(-0.0));
  EXPECT_FALSE(Token::section(TokenKind::Header, std::nullopt) ==
               Token::section(TokenKind::Header, ""));
  EXPECT_TRUE(Token::of(TokenKind::UnterminatedString) == Token::of(TokenKind::UnterminatedString));
}

TEST(Numbers, Renderings) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(number_format::plain(inf), "inf");
  EXPECT_EQ(number_format::plain(-inf), "-inf");
  EXPECT_EQ(number_format::plain(nan), "NaN");
  EXPECT_EQ(number_format::plain(1e-7), "0.0000001");
  EXPECT_EQ(number_format::debug(-1.5e17), "-1.5e17");
  EXPECT_EQ(number_format::debug(0.0), "0.0");
  EXPECT_EQ(number_format::json(1e300), "1e+300");
  EXPECT_EQ(number_format::plain_f32(0.1f), "0.1");
}

TEST(Words, GrainTypesAndAggregates) {
  EXPECT_EQ(GrainTypePlural::parse("FACTS")->kind, GrainTypePlural::facts);
  EXPECT_EQ(GrainTypePlural::parse("fact")->kind, GrainTypePlural::facts);
  EXPECT_EQ(GrainTypePlural::parse("grains")->kind, GrainTypePlural::all);
  EXPECT_EQ(GrainTypePlural::parse("*")->as_str(), "*");
  EXPECT_EQ(GrainTypePlural::parse("trigger")->kind, GrainTypePlural::triggers);
  EXPECT_FALSE(GrainTypePlural::parse("Fact ").has_value());
  EXPECT_FALSE(GrainTypePlural::parse("").has_value());
  EXPECT_FALSE(GrainTypePlural::parse("fActs\xC3\xA9").has_value());
  EXPECT_FALSE(GrainTypeSingular::parse("trigger").has_value());
  EXPECT_FALSE(GrainTypeSingular::parse("facts").has_value());
  EXPECT_EQ(GrainTypeSingular::parse("Recommendation")->as_str(), "recommendation");
  EXPECT_EQ(AggregateFn::from_keyword("Avg")->kind, AggregateFn::avg);
  EXPECT_FALSE(AggregateFn::from_keyword("count").has_value());
  EXPECT_FALSE(AggregateFn::from_keyword("average").has_value());
  EXPECT_EQ(Parser::suggest_grain_type_plural("Tool_Calls"), "did you mean \"tools\"?");
  EXPECT_EQ(Parser::suggest_grain_type_plural("toolcall"), std::nullopt);
}

TEST(Words, Relations) {
  EXPECT_EQ(RelationCategory::parse("Permission")->kind, RelationCategory::permission);
  EXPECT_FALSE(RelationCategory::parse("governance").has_value());
  EXPECT_FALSE(RelationCategory::parse("").has_value());
  std::vector<std::string_view> permission = {"mg:permits", "permits",      "mg:revokes",
                                              "revokes",    "mg:prohibits", "prohibits"};
  EXPECT_EQ(expand_category_enum(RelationCategory{RelationCategory::permission}), permission);
  std::vector<std::string_view> consensus = {"mg:agrees_with", "agrees_with"};
  EXPECT_EQ(expand_category_enum(RelationCategory{RelationCategory::consensus}), consensus);
  EXPECT_TRUE(is_known_relation("mg:step_action:x"));
  EXPECT_FALSE(is_known_relation("mg:step_action:"));
  EXPECT_FALSE(is_known_relation("MG:KNOWS"));
  EXPECT_FALSE(validate_relation("likes").has_value());
  auto w = validate_relation("mg:nope");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->text(), "CAL-W001: Unknown relation \"mg:nope\"");
  EXPECT_FALSE(w->span.has_value());
  std::size_t total = 0;
  for (int c = 0; c < 9; ++c)
    total += expand_category_enum(RelationCategory{RelationCategory::Kind(c)}).size();
  EXPECT_EQ(total, 48u);
}

TEST(Words, ValueRenderingsAndTemplateSources) {
  Value v = Value::of_array({Value::of_string("a"), Value::of_number(2), Value::of_hash("ab"),
                             Value::of_parameter("p"), Value::of_bool(false), Value::of_array({})});
  EXPECT_EQ(v.display(), "[\"a\", 2, #ab, $p, false, []]");
  EXPECT_EQ(v.debug(),
            "Array { values: [String { value: \"a\" }, Number { value: 2.0 }, Hash { value: \"ab\" "
            "}, Parameter { "
            "name: \"p\" }, Boolean { value: false }, Array { values: [] }] }");
  EXPECT_EQ(Value::of_string("").display(), "\"\"");
  EXPECT_EQ(Value::of_number(-3).display(), "-3");

  TemplateSectionSources s;
  s.header = "H";
  s.footer = "F";
  EXPECT_EQ(s.to_source(), "HEADER {\nH\n}\nFOOTER {\nF\n}\n");
  TemplateSectionSources e;
  e.element_summary = "";
  EXPECT_EQ(e.to_source(), "ELEMENT_SUMMARY {\n\n}\n");
  EXPECT_EQ(TemplateSectionSources{}.to_source(), "");
}

TEST(Words, SavedQueryNames) {
  const std::pair<const char*, bool> cases[] = {
      {"daily", true},
      {"a", true},
      {"Daily report-2_x", true},
      {"9lives", false},
      {"", false},
      {" a", false},
      {"a ", false},
      {"a  b", false},
      {"a.b", false},
      {"agent/my-bot/daily", true},
      {"agent/b/x", false},
      {"agent/bot-/x", false},
      {"agent/bot/Daily", false},
      {"agent/bot/a/b", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_query_name(name), valid) << name;
  EXPECT_TRUE(is_valid_query_name(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_query_name(std::string(65, 'a')));
  EXPECT_TRUE(is_destructive_keyword("Migration"));
  EXPECT_FALSE(is_destructive_keyword("forget"));
}

Parser parser_for(std::string_view text) {
  auto lexed = Lexer::lex(text);
  EXPECT_TRUE(lexed.ok());
  return Parser(std::move(lexed->tokens), std::move(lexed->source));
}

TEST(Primitives, WordNumberAndBodyText) {
  Parser p = parser_for("limit 0");
  auto e = p.parse_word_number("limit");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(),
            "CAL-E002: Unexpected token: expected a positive number after limit, found 0");
  EXPECT_EQ(p.pos, 1u);  // the word stays consumed

  Parser q = parser_for("other 5");
  auto none = q.parse_word_number("limit");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(q.pos, 0u);

  Parser r = parser_for("{  RECALL   facts\n }");
  r.pos = 4;
  EXPECT_EQ(r.reconstruct_body_text(1), "RECALL   facts\n }");
  r.pos = 3;
  EXPECT_EQ(r.reconstruct_body_text(1), "RECALL   facts");
  EXPECT_EQ(r.reconstruct_body_text(3), "");
  EXPECT_EQ(r.reconstruct_body_text(7), "");

  Parser u = parser_for("1.5");
  EXPECT_EQ(u.parse_u64().error().text(), "CAL-E006: Invalid number \"1.5\"");
  Parser big = parser_for("1e400");
  EXPECT_EQ(big.parse_u64().error().text(), "CAL-E006: Invalid number \"inf\"");
}

}  // namespace
}  // namespace ombry_cal
