// The CAL token set: 186 kinds (158 keywords, six of them template-section
// keywords that may carry a body; 22 symbols; 6 literal kinds), their written
// forms, the user-facing description used in error texts, the debug form
// used by a few messages, and token equality (same kind, equal payload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombry_cal {

// X(variant, written form). The order is the variant's number.
// clang-format off
#define OMBRY_CAL_KEYWORDS(X)                                                              \
  X(Cal, "CAL") X(Recall, "RECALL") X(Assemble, "ASSEMBLE") X(Where, "WHERE") X(And, "AND")  \
  X(Or, "OR") X(Not, "NOT") X(In, "IN") X(Between, "BETWEEN") X(Limit, "LIMIT")             \
  X(Offset, "OFFSET") X(Order, "ORDER") X(By, "BY") X(Asc, "ASC") X(Desc, "DESC")           \
  X(With, "WITH") X(Explain, "EXPLAIN") X(Scope, "SCOPE") X(Union, "UNION")                 \
  X(Intersect, "INTERSECT") X(Except, "EXCEPT") X(Select, "SELECT") X(Count, "COUNT")       \
  X(First, "FIRST") X(Group, "GROUP") X(Subjects, "SUBJECTS") X(Objects, "OBJECTS")         \
  X(Hashes, "HASHES") X(Project, "PROJECT") X(Include, "INCLUDE") X(Exclude, "EXCLUDE")     \
  X(Is, "IS") X(Null, "NULL") X(True, "TRUE") X(False, "FALSE") X(Exists, "EXISTS")         \
  X(History, "HISTORY") X(Describe, "DESCRIBE") X(Batch, "BATCH") X(Coalesce, "COALESCE")   \
  X(About, "ABOUT") X(Recent, "RECENT") X(Since, "SINCE") X(Until, "UNTIL") X(Like, "LIKE")  \
  X(My, "MY") X(Contradictions, "CONTRADICTIONS") X(As, "AS") X(For, "FOR") X(From, "FROM") \
  X(Budget, "BUDGET") X(Priority, "PRIORITY") X(Literal, "LITERAL") X(Pin, "PIN")           \
  X(Format, "FORMAT") X(Let, "LET") X(Thread, "THREAD") X(Diff, "DIFF") X(Stream, "STREAM") \
  X(Template, "TEMPLATE") X(Define, "DEFINE") X(Drop, "DROP") X(Query, "QUERY") X(Run, "RUN") \
  X(Extends, "EXTENDS") X(Header, "HEADER") X(Element, "ELEMENT")                           \
  X(ElementSummary, "ELEMENT_SUMMARY") X(ElementOmit, "ELEMENT_OMIT")                       \
  X(SourceBreak, "SOURCE_BREAK") X(Footer, "FOOTER") X(Of, "OF") X(Add, "ADD")              \
  X(Accumulate, "ACCUMULATE") X(Supersede, "SUPERSEDE") X(Revert, "REVERT")                 \
  X(Remember, "REMEMBER") X(Entity, "ENTITY") X(Merge, "MERGE") X(Related, "RELATED")       \
  X(Novelty, "NOVELTY") X(Runs, "RUNS") X(Derived, "DERIVED") X(Approve, "APPROVE")         \
  X(Reject, "REJECT") X(Apply, "APPLY") X(Rollback, "ROLLBACK") X(Grant, "GRANT")           \
  X(Revoke, "REVOKE") X(Show, "SHOW") X(To, "TO") X(Forget, "FORGET") X(Purge, "PURGE")     \
  X(Report, "REPORT") X(Set, "SET") X(Reason, "REASON") X(Because, "BECAUSE")               \
  X(Preference, "PREFERENCE") X(Knowledge, "KNOWLEDGE") X(Permission, "PERMISSION")         \
  X(Interaction, "INTERACTION") X(Agency, "AGENCY") X(Lifecycle, "LIFECYCLE")               \
  X(Observation, "OBSERVATION") X(Markdown, "MARKDOWN") X(Json, "JSON") X(Yaml, "YAML")     \
  X(Text, "TEXT") X(Sml, "SML") X(Toon, "TOON") X(Triples, "TRIPLES")                       \
  X(Structured, "STRUCTURED") X(Readable, "READABLE") X(Compact, "COMPACT") X(Data, "DATA") \
  X(Progress, "PROGRESS") X(Chunks, "CHUNKS") X(All, "ALL") X(ChunkSize, "CHUNK_SIZE")      \
  X(Superseded, "SUPERSEDED") X(ScoreBreakdown, "SCORE_BREAKDOWN")                          \
  X(Explanation, "EXPLANATION") X(Provenance, "PROVENANCE")                                 \
  X(ContradictionDetection, "CONTRADICTION_DETECTION") X(Diversity, "DIVERSITY")            \
  X(Dedup, "DEDUP") X(ProgressiveDisclosure, "PROGRESSIVE_DISCLOSURE")                      \
  X(Consistency, "CONSISTENCY") X(Locale, "LOCALE") X(Cache, "CACHE") X(Ttl, "TTL")         \
  X(Rerank, "RERANK") X(LlmRerank, "LLM_RERANK") X(QueryExpansion, "QUERY_EXPANSION")       \
  X(QueryDecompose, "QUERY_DECOMPOSE") X(Hyde, "HYDE")                                      \
  X(ConflictResolution, "CONFLICT_RESOLUTION") X(IncludeSources, "INCLUDE_SOURCES")         \
  X(AnnotateRelativeTime, "ANNOTATE_RELATIVE_TIME") X(RecencyWeight, "RECENCY_WEIGHT")      \
  X(MinScore, "MIN_SCORE") X(MultiHop, "MULTI_HOP") X(SessionAffinity, "SESSION_AFFINITY")  \
  X(SubjectAffinity, "SUBJECT_AFFINITY") X(SessionCoverage, "SESSION_COVERAGE")             \
  X(MaxNamespaces, "MAX_NAMESPACES") X(Exhaustive, "EXHAUSTIVE")                            \
  X(SessionCensus, "SESSION_CENSUS") X(AggregationIntent, "AGGREGATION_INTENT")             \
  X(PreferenceEnrichment, "PREFERENCE_ENRICHMENT") X(ExtractEventDate, "EXTRACT_EVENT_DATE") \
  X(AutoRelate, "AUTO_RELATE") X(ExtractMemories, "EXTRACT_MEMORIES") X(SyncOption, "SYNC") \
  X(Vars, "VARS") X(On, "ON") X(When, "WHEN") X(Bind, "BIND")
// clang-format on

// clang-format off
#define OMBRY_CAL_SYMBOLS(X)                                                               \
  X(Arrow, "->") X(NotEq, "!=") X(Gte, ">=") X(Lte, "<=") X(Gt, ">") X(Lt, "<") X(Eq, "=")  \
  X(Asterisk, "*") X(LParen, "(") X(RParen, ")") X(LBracket, "[") X(RBracket, "]")         \
  X(LBrace, "{") X(RBrace, "}") X(Comma, ",") X(Semicolon, ";") X(Pipe, "|") X(Slash, "/") \
  X(Colon, ":") X(Dot, ".") X(Dollar, "$") X(Hash, "#")
// clang-format on

// clang-format off
#define OMBRY_CAL_LITERALS(X)                                                     \
  X(HashLiteral, "") X(Parameter, "") X(StringLiteral, "") X(UnterminatedString, "") \
  X(NumberLiteral, "") X(Ident, "")
// clang-format on

enum class TokenKind : std::uint8_t {
#define OMBRY_CAL_ENUM(name, written) name,
  OMBRY_CAL_KEYWORDS(OMBRY_CAL_ENUM) OMBRY_CAL_SYMBOLS(OMBRY_CAL_ENUM)
      OMBRY_CAL_LITERALS(OMBRY_CAL_ENUM)
#undef OMBRY_CAL_ENUM
};

inline constexpr int kTokenKindCount = 186;
static_assert(static_cast<int>(TokenKind::Ident) == kTokenKindCount - 1);
static_assert(static_cast<int>(TokenKind::Header) == 65 && static_cast<int>(TokenKind::Of) == 71);
static_assert(static_cast<int>(TokenKind::Arrow) == 158 &&
              static_cast<int>(TokenKind::HashLiteral) == 180);

inline bool is_keyword(TokenKind k) {
  return static_cast<int>(k) <= static_cast<int>(TokenKind::Bind);
}
inline bool is_symbol(TokenKind k) { return k >= TokenKind::Arrow && k <= TokenKind::Hash; }
inline bool is_section(TokenKind k) { return k >= TokenKind::Header && k <= TokenKind::Footer; }

// Written form of a keyword or symbol ("RECALL", "->"); empty for literals.
std::string_view written_form(TokenKind k);
// The variant name ("Recall", "SyncOption", "StringLiteral").
std::string_view variant_name(TokenKind k);
// The keyword or section keyword spelled by `word`, ASCII case ignored.
std::optional<TokenKind> keyword_from_word(std::string_view word);

struct Token {
  TokenKind kind = TokenKind::Ident;
  // Payload: identifier text as written, decoded string content, parameter
  // name without "$", lower-case hash digits, or a section body.
  std::string text;
  double number = 0.0;    // NumberLiteral
  bool has_body = false;  // section keywords: whether `text` holds a body

  static Token of(TokenKind k) { return Token{k, {}, 0.0, false}; }
  static Token ident(std::string s) { return Token{TokenKind::Ident, std::move(s), 0.0, false}; }
  static Token string_literal(std::string s) {
    return Token{TokenKind::StringLiteral, std::move(s), 0.0, false};
  }
  static Token parameter(std::string s) {
    return Token{TokenKind::Parameter, std::move(s), 0.0, false};
  }
  static Token hash_literal(std::string s) {
    return Token{TokenKind::HashLiteral, std::move(s), 0.0, false};
  }
  static Token number_literal(double v) { return Token{TokenKind::NumberLiteral, {}, v, false}; }
  static Token section(TokenKind k, std::optional<std::string> body) {
    return body ? Token{k, std::move(*body), 0.0, true} : Token{k, {}, 0.0, false};
  }

  // How the token is named in messages: keywords in upper case, symbols as
  // written, "sha256:<digits>", "$name", a string between double quotes
  // without escaping, "unterminated string", a number in plain decimal, an
  // identifier as written.
  std::string description() const;
  // Structural form: Recall, Ident("facts"), NumberLiteral(5.0),
  // Header(Some("x")), Header(None).
  std::string debug() const;

  friend bool operator==(const Token& a, const Token& b);
};

}  // namespace ombry_cal
