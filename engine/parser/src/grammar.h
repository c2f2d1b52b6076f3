// The grammar behind the public Parser (engine/parser/parser.h): one
// recursive-descent rule per production, with one token of look-ahead. Only
// the parser itself, its tests and its fuzz and bench targets include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "engine/parser/ast/ast.h"
#include "engine/parser/error.h"
#include "engine/parser/parser.h"
#include "engine/parser/src/lexer.h"
#include "engine/parser/token.h"

namespace qorda_parser::parser {

using error::Error;
using token::Token;
using token::TokenType;

inline constexpr std::uint32_t kMaxFieldListDepth = 32;
inline constexpr std::uint32_t kMaxVariableNumber = 250000;

// A constant, ordered list of expected token types with static storage.
template <TokenType... Ts>
struct Expected {
  static constexpr TokenType kList[] = {Ts...};
};

class Grammar {
 public:
  explicit Grammar(std::string_view input);

  // The next command, nothing when the text holds no further command.
  PResult<std::optional<ast::Cmd>> next_cmd();
  // Byte offset at which the next unconsumed token begins.
  std::size_t offset() const { return peeked_ ? current_start_ : lexer_.offset(); }
  // One column definition, for callers that hold a column's text alone.
  PResult<ast::ColumnDefinition> parse_column_definition(bool in_alter_table);

  // Token access used by the grammar rules; public for tests.
  PResult<std::optional<Token>> peek();
  PResult<std::optional<Token>> eat();
  PResult<ast::Stmt> parse_stmt();

 private:
  struct Position {
    Token current;
    std::size_t current_start;
    std::size_t current_end;
    bool peeked;
    std::size_t lexer_offset;
  };
  struct Hash {
    std::uint64_t seed;
    std::size_t operator()(std::string_view s) const;
  };
  struct DepthGuard {
    std::uint32_t& depth;
    ~DepthGuard() { --depth; }
  };

  // --- token handling -----------------------------------------------------
  PResult<TokenType> peek_type();  // TK_EOF at the end of the input
  PResult<bool> next_is(TokenType t);
  PResult<bool> eat_if(TokenType t);
  void consume() { peeked_ = false; }
  std::string_view current_text() const;
  Error unexpected(std::span<const TokenType> expected) const;
  PResult<Token> expect(std::span<const TokenType> expected);
  template <TokenType... Ts>
  PResult<Token> expect() {
    return expect(Expected<Ts...>::kList);
  }
  template <TokenType... Ts>
  Error unexpected() const {
    return unexpected(Expected<Ts...>::kList);
  }
  PResult<TokenType> classify(const Token& tok, TokenType previous);
  PResult<TokenType> lookahead(std::size_t& cursor);
  Position save() const;
  void restore(const Position& p);
  PResult<void> enter_expr();
  // Counts one more level of query nesting, which opens at `at`.
  PResult<void> enter_query(std::size_t at);

  // --- names (and the small shared rules) ---------------------------------
  PResult<ast::Name> parse_nm();
  PResult<ast::Name> parse_bracket_quoted_name();
  PResult<std::optional<ast::As>> parse_as();
  PResult<ast::QualifiedName> parse_fullname(bool allow_alias);
  PResult<std::vector<ast::Name>> parse_nm_list();
  PResult<std::vector<ast::Name>> parse_nm_list_opt();
  PResult<bool> parse_if_exists();
  PResult<bool> parse_if_not_exists();
  PResult<ast::Box<ast::Expr>> parse_signed();

  // --- expressions ---------------------------------------------------------
  PResult<ast::Box<ast::Expr>> parse_expr(std::uint8_t precedence);
  PResult<ast::Box<ast::Expr>> parse_expr_inner(std::uint8_t precedence);
  PResult<ast::ExprList> parse_expr_list();
  PResult<ast::ExprList> parse_nexpr_list();
  PResult<std::optional<ast::Name>> parse_collate();
  PResult<ast::Box<ast::Expr>> parse_in(ast::Box<ast::Expr> lhs, bool not_, std::uint64_t& height);
  PResult<ast::Box<ast::Expr>> parse_expr_operand();
  PResult<ast::Box<ast::Expr>> parse_term();
  PResult<ast::Box<ast::Expr>> parse_variable(const Token& tok);
  PResult<ast::Box<ast::Expr>> parse_name_led(const Token& tok);
  PResult<ast::Box<ast::Expr>> parse_function_call(const Token& tok);
  PResult<ast::Box<ast::Expr>> parse_array_literal();
  PResult<ast::Box<ast::Expr>> parse_exists();
  PResult<ast::Box<ast::Expr>> parse_cast();
  PResult<ast::Box<ast::Expr>> parse_case();
  PResult<ast::Box<ast::Expr>> parse_raise();
  PResult<ast::ResolveType> parse_raise_type();

  // --- types ---------------------------------------------------------------
  PResult<std::optional<ast::Type>> parse_type();
  PResult<std::vector<ast::TypeField>> parse_type_field_list();
  PResult<std::vector<ast::TypeField>> parse_type_field_list_inner();
  PResult<bool> bracket_word_is_empty_pair();

  // --- function tails and windows -----------------------------------------
  PResult<std::vector<ast::SortedColumn>> parse_within_group();
  PResult<ast::FunctionTail> parse_filter_over();
  PResult<ast::Window> parse_window();
  PResult<ast::FrameBound> parse_frame_bound(bool is_start, std::uint64_t& height);
  PResult<ast::WindowDef> parse_window_defn();
  PResult<std::vector<ast::WindowDef>> parse_window_clause();

  // --- sort lists, limits, column lists -----------------------------------
  PResult<std::optional<ast::SortOrder>> parse_sort_order();
  PResult<ast::SortedColumn> parse_sorted_column();
  PResult<std::vector<ast::SortedColumn>> parse_sort_list();
  PResult<std::vector<ast::SortedColumn>> parse_order_by();
  PResult<std::optional<ast::Limit>> parse_limit();
  PResult<ast::IndexedColumn> parse_eid();
  PResult<std::vector<ast::IndexedColumn>> parse_eid_list(bool check_duplicates);

  // --- queries ---------------------------------------------------------------
  PResult<ast::Select> parse_select();
  PResult<ast::Select> parse_select_without_cte(std::optional<ast::With> with);
  PResult<ast::Select> parse_select_body(std::optional<ast::With> with);
  PResult<ast::OneSelect> parse_one_select();
  PResult<std::vector<ast::ResultColumn>> parse_select_columns();
  PResult<ast::ResultColumn> parse_select_column();
  PResult<std::optional<ast::Distinctness>> parse_distinct();
  PResult<std::optional<ast::Box<ast::Expr>>> parse_where();
  PResult<std::optional<ast::GroupBy>> parse_group_by();
  PResult<std::optional<ast::FromClause>> parse_from_clause_opt();
  PResult<ast::FromClause> parse_from_clause();
  PResult<ast::SelectTable> parse_from_item();
  PResult<std::vector<ast::JoinedSelectTable>> parse_joined_tables();
  PResult<ast::JoinOperator> parse_join_operator();
  PResult<std::optional<ast::JoinConstraint>> parse_on_using();
  PResult<std::optional<ast::Indexed>> parse_indexed();
  PResult<std::optional<ast::With>> parse_with();
  PResult<ast::CommonTableExpr> parse_common_table_expr();
  PResult<ast::Stmt> parse_with_stmt();

  // --- changing data ---------------------------------------------------------
  PResult<ast::Stmt> parse_insert_without_cte(std::optional<ast::With> with);
  struct UpsertAndReturning {
    std::optional<ast::Box<ast::Upsert>> upsert;
    std::vector<ast::ResultColumn> returning;
  };
  PResult<UpsertAndReturning> parse_upsert();
  PResult<std::vector<ast::ResultColumn>> parse_returning();
  PResult<std::optional<ast::ResolveType>> parse_or_conflict();
  PResult<std::optional<ast::ResolveType>> parse_on_conflict();
  PResult<ast::ResolveType> parse_resolve_type();
  PResult<ast::Stmt> parse_update_without_cte(std::optional<ast::With> with);
  PResult<ast::Stmt> parse_delete_without_cte(std::optional<ast::With> with);
  PResult<std::vector<ast::Set>> parse_set_list();
  PResult<ast::Set> parse_set();

  // --- CREATE ----------------------------------------------------------------
  PResult<ast::Stmt> parse_create_stmt();
  PResult<ast::Stmt> parse_create_table(bool temporary);
  PResult<ast::TableOptions> parse_table_options();
  PResult<void> parse_table_option(ast::TableOptions& options);
  PResult<ast::Stmt> parse_create_view(bool temporary, bool materialized);
  PResult<ast::Stmt> parse_create_virtual_table();
  PResult<std::string> parse_vtab_arg();
  PResult<std::vector<ast::NamedColumnConstraint>> parse_named_column_constraints(
      bool in_alter_table);
  PResult<ast::ColumnConstraint> parse_default_constraint();
  PResult<ast::ColumnConstraint> parse_generated_constraint();
  PResult<std::vector<ast::NamedTableConstraint>> parse_named_table_constraints();
  PResult<ast::TableConstraint> parse_table_constraint();
  PResult<ast::ForeignKeyClause> parse_foreign_key_clause();
  PResult<ast::RefAct> parse_ref_act();
  PResult<std::optional<ast::DeferSubclause>> parse_defer_subclause();
  PResult<bool> parse_auto_increment();
  PResult<ast::Stmt> parse_create_index();
  PResult<std::optional<ast::Name>> parse_create_index_using();
  PResult<std::vector<std::pair<ast::Name, ast::Box<ast::Expr>>>> parse_with_parameters();
  PResult<ast::Stmt> parse_create_trigger(bool temporary);
  PResult<ast::TriggerCmd> parse_trigger_cmd();
  PResult<ast::Stmt> parse_create_type();
  PResult<ast::TypeOperator> parse_type_operator();
  PResult<ast::Stmt> parse_create_domain();
  PResult<ast::Stmt> parse_create_sequence();
  PResult<std::int64_t> parse_sequence_i64();

  // --- other statements ------------------------------------------------------
  PResult<std::optional<ast::Name>> parse_transopt();
  PResult<ast::Stmt> parse_begin();
  PResult<ast::Stmt> parse_rollback();
  PResult<ast::Stmt> parse_savepoint();
  PResult<ast::Stmt> parse_release();
  PResult<ast::Stmt> parse_alter();
  PResult<ast::Stmt> parse_drop_stmt();
  PResult<ast::Stmt> parse_attach();
  PResult<ast::Stmt> parse_detach();
  PResult<ast::Stmt> parse_pragma();
  PResult<ast::Box<ast::Expr>> parse_pragma_value();
  PResult<ast::Stmt> parse_vacuum();
  PResult<ast::Stmt> parse_analyze();
  PResult<ast::Stmt> parse_reindex();
  PResult<ast::Name> parse_reindex_nm();
  PResult<ast::Stmt> parse_optimize();

  lexer::Lexer lexer_;
  Token current_{};
  std::size_t current_start_ = 0;  // real first byte of current_
  std::size_t current_end_ = 0;    // one past its last byte
  bool peeked_ = false;
  std::unordered_map<std::string_view, std::uint32_t, Hash> named_variables_;
  std::uint32_t max_variable_index_ = 0;
  std::uint64_t expr_height_ = 0;
  std::uint32_t field_list_depth_ = 0;
  std::uint32_t expr_depth_ = 0;
  std::uint32_t query_depth_ = 0;
};

}  // namespace qorda_parser::parser
