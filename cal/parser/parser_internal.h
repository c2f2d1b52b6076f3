// The parser's class, shared by the source files of cal/parser/ (and the
// tests that drive single rules). Internal to cal/: callers use
// parse_with_params from cal/parser.h. A Parser lives for one call, owns its
// tokens and keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cal/ast.h"
#include "cal/errors.h"
#include "cal/lexer.h"
#include "cal/parser.h"

namespace ombry_cal {

class Parser {
 public:
  Parser(std::vector<SpannedToken> tokens, std::string source);

  std::vector<SpannedToken> tokens;
  std::size_t pos = 0;
  std::vector<CalWarning> warnings;
  std::string source;
  std::size_t depth = 0;
  // How many saved-query bodies enclose this text; their validation parses
  // the body again, so nesting DEFINE QUERY bodies is bounded like depth.
  std::size_t body_level = 0;

  // ---- Query entry ----
  CalResult<CalQuery> parse_query();
  CalResult<LetBinding> parse_let_binding();
  CalResult<LetExtractor> parse_extractor();
  CalResult<std::vector<QueryParam>> parse_query_param_decls();
  bool peek_next_is_vars() const;
  std::string reconstruct_body_text(std::size_t first) const;
  CalResult<void> validate_query_body(std::string_view body, const Span& span) const;

  // ---- Statements ----
  CalResult<CalStatement> parse_statement();
  CalResult<BatchEntry> parse_statement_full();
  CalResult<CalStatement> parse_paren_statement();
  CalResult<CalStatement> parse_brace_statement();
  CalResult<CalStatement> parse_set_op_tail(CalStatement first);

  CalResult<RecallStmt> parse_recall_stmt();
  CalResult<std::optional<ContradictionsClause>> parse_contradictions_clause();
  CalResult<CalStatement> parse_add();
  CalResult<std::vector<AddWithOption>> parse_add_with_clause();
  CalResult<BindClause> parse_bind_clause();
  CalResult<std::string> parse_reason_clause();
  CalResult<CalStatement> parse_supersede();
  CalResult<CalStatement> parse_accumulate();
  CalResult<CalStatement> parse_remember();
  CalResult<CalStatement> parse_derived_from();
  CalResult<CalStatement> parse_entity_at();
  CalResult<CalStatement> parse_run_query();
  CalResult<CalStatement> parse_run_trace(const Span& run_span);
  CalResult<CalStatement> parse_runs_touching();
  CalResult<CalStatement> parse_report_subject();
  CalResult<CalStatement> parse_show_grants();
  CalResult<GovernanceStmt> parse_governance_body(TokenKind verb);
  CalResult<CalStatement> parse_stream_assemble();
  CalResult<CalStatement> parse_assemble();
  CalResult<CalStatement> parse_explain();
  CalResult<CalStatement> parse_describe();
  CalResult<CalStatement> parse_define();
  CalResult<CalStatement> parse_drop();
  CalResult<CalStatement> parse_forget();
  CalResult<CalStatement> parse_purge();
  CalResult<CalStatement> parse_revert();
  CalResult<CalStatement> parse_merge();
  CalResult<CalStatement> parse_grant();
  CalResult<CalStatement> parse_revoke();
  CalResult<CalStatement> parse_batch();
  CalResult<CalStatement> parse_history();
  CalResult<CalStatement> parse_related();
  CalResult<CalStatement> parse_novelty();
  CalResult<CalStatement> parse_exists();
  CalResult<CalStatement> parse_coalesce();

  // ---- Clauses ----
  CalResult<std::vector<PipelineStage>> parse_pipeline();
  CalResult<std::vector<WithOption>> parse_with_clause();
  CalResult<FormatClause> parse_format();
  CalResult<FormatClause> parse_format_value();
  CalResult<FormatSpec> parse_single_format_spec();
  CalResult<std::string> parse_template_name();
  CalResult<TemplateSectionSources> parse_template_sections();
  CalResult<std::map<std::string, std::string>> parse_with_vars();

  // ---- Conditions ----
  CalResult<std::optional<WhereClause>> parse_where_clause();
  CalResult<Condition> parse_condition_or();
  CalResult<Condition> parse_condition_and();
  CalResult<Condition> parse_condition_unary();
  CalResult<Condition> parse_condition_primary();
  std::optional<std::string> try_parse_relation_category();
  CalResult<std::vector<std::string>> parse_trailing_namespace_set();

  // ---- Workflow graphs ----
  struct Graph {
    std::vector<std::string> nodes;
    std::vector<GraphEdge> edges;
  };
  CalResult<Graph> parse_workflow_graph();
  CalResult<std::vector<std::string>> parse_node_or_group();
  CalResult<std::string> parse_node_name();

  // ---- Token readers ----
  CalResult<SpannedToken> expect_exact(const Token& expected);
  CalResult<SpannedToken> expect_exact(TokenKind expected) {
    return expect_exact(Token::of(expected));
  }
  CalResult<void> expect_word(std::string_view word, std::string_view hint);
  bool eat_exact(TokenKind kind);
  CalResult<std::string> parse_identifier();
  CalResult<std::string> parse_field_name();
  CalResult<std::string> parse_string_literal();
  CalResult<std::uint64_t> parse_u64();
  CalResult<std::optional<std::uint64_t>> parse_word_number(std::string_view word);
  CalResult<std::string> parse_hash_literal();
  CalResult<std::string> parse_parameter();
  CalResult<Value> parse_value();
  CalResult<double> parse_number();
  CalResult<std::string> parse_label();
  CalResult<std::vector<Value>> parse_value_list();
  CalResult<GrainTypePlural> parse_grain_type_plural();
  CalResult<std::optional<GrainTypePlural>> parse_grain_type_plural_opt();
  CalResult<GrainTypeSingular> parse_grain_type_singular();
  static std::optional<std::string> suggest_grain_type_plural(std::string_view word);

  // ---- Position helpers ----
  bool at_end() const { return pos >= tokens.size(); }
  const SpannedToken* peek(std::size_t ahead = 0) const {
    return pos + ahead < tokens.size() ? &tokens[pos + ahead] : nullptr;
  }
  bool at(TokenKind kind, std::size_t ahead = 0) const {
    const SpannedToken* t = peek(ahead);
    return t && t->token.kind == kind;
  }
  // The identifier at `pos + ahead` spells `word`, ASCII case ignored.
  bool at_word(std::string_view word, std::size_t ahead = 0) const;
  // The span of the token at `pos`, or the start span at end of input.
  Span span_here() const;
  std::optional<Span> span_here_or_none() const;
  // The description of the token at `pos`, or `at_end_text`.
  std::string found_here(std::string_view at_end_text = "<end of query>") const;
  // A statement span: `first`'s start, line and column, and the end of the
  // last consumed token.
  Span finish_span(const Span& first) const;
  CalResult<void> enter_nested(const Span& at);
  void leave_nested() {
    if (depth > 0) --depth;
  }
};

// Parses at a given saved-query body nesting level (validate_query_body).
CalResult<CalQuery> parse_query_text(std::string_view text, std::size_t body_level);

}  // namespace ombry_cal
