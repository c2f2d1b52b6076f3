// The SQL printer: writes syntax trees back as SQL text.
//
// Every node prints through to_tokens() into a TokenStream; WriteTokenStream
// decides the blanks (one between tokens, none before ; ) , . [ ] and none
// after ( . [) and writes into a TextSink in one pass. Parentheses come only
// from the tree. A printing context names bound column references: the
// BlankContext writes t<table>.c<column>. Text printed from a tree the parser
// built parses back to an equal tree (implicit column names aside, which are
// source text and are not printed).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/parser/ast/ast.h"
#include "engine/parser/token.h"

namespace qorda_parser::ast::fmt {

using token::TokenType;

// The one failure of printing: the sink could not take the text.
struct WriteError {
  bool operator==(const WriteError&) const = default;
};
using PrintResult = ombry::Result<void, WriteError>;

class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual PrintResult write(std::string_view text) = 0;
};

// Appends to a string; cannot fail.
class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  PrintResult write(std::string_view text) override {
    out_.append(text);
    return {};
  }

 private:
  std::string& out_;
};

// How bound column references (Expr::Column, Expr::RowId) are named.
class SqlPrintContext {
 public:
  virtual ~SqlPrintContext() = default;
  virtual std::string table_display_name(TableInternalId table) const = 0;
  virtual std::string column_display_name(TableInternalId table, std::size_t column) const = 0;
};

// Names without a plan: "t" and the table number, "c" and the column index.
class BlankContext final : public SqlPrintContext {
 public:
  std::string table_display_name(TableInternalId table) const override { return table.to_string(); }
  std::string column_display_name(TableInternalId, std::size_t column) const override {
    return "c" + std::to_string(column);
  }
};

class TokenStream;

#define FMT_DECLARE(T) \
  PrintResult to_tokens(const T& node, TokenStream& s, const SqlPrintContext& c);
FMT_DECLARE(Name)
FMT_DECLARE(QualifiedName)
FMT_DECLARE(Expr)
FMT_DECLARE(Box<Expr>)
FMT_DECLARE(Literal)
FMT_DECLARE(SortedColumn)
FMT_DECLARE(Window)
FMT_DECLARE(WindowDef)
FMT_DECLARE(FrameClause)
FMT_DECLARE(FunctionTail)
FMT_DECLARE(Type)
FMT_DECLARE(Select)
FMT_DECLARE(OneSelect)
FMT_DECLARE(ResultColumn)
FMT_DECLARE(FromClause)
FMT_DECLARE(SelectTable)
FMT_DECLARE(JoinOperator)
FMT_DECLARE(JoinConstraint)
FMT_DECLARE(GroupBy)
FMT_DECLARE(Limit)
FMT_DECLARE(With)
FMT_DECLARE(CommonTableExpr)
FMT_DECLARE(IndexedColumn)
FMT_DECLARE(Indexed)
FMT_DECLARE(CreateTableBody)
FMT_DECLARE(ColumnDefinition)
FMT_DECLARE(NamedColumnConstraint)
FMT_DECLARE(NamedTableConstraint)
FMT_DECLARE(ForeignKeyClause)
FMT_DECLARE(DeferSubclause)
FMT_DECLARE(TypeField)
FMT_DECLARE(Set)
FMT_DECLARE(Upsert)
FMT_DECLARE(InsertBody)
FMT_DECLARE(TriggerCmd)
FMT_DECLARE(TriggerEvent)
FMT_DECLARE(Stmt)
FMT_DECLARE(Cmd)
#undef FMT_DECLARE

class TokenStream {
 public:
  virtual ~TokenStream() = default;
  // Writes one token: its fixed text (if the type has one), then the value.
  virtual PrintResult append(TokenType type, std::optional<std::string_view> value) = 0;

  PrintResult append(TokenType type) { return append(type, std::nullopt); }

  // The items separated by commas; nothing for an empty list.
  template <class T>
  PrintResult comma(const std::vector<T>& items, const SqlPrintContext& context) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) TRY(append(token::TK_COMMA));
      TRY(to_tokens(items[i], *this, context));
    }
    return {};
  }
};

class WriteTokenStream final : public TokenStream {
 public:
  explicit WriteTokenStream(TextSink& sink) : sink_(sink) {}
  using TokenStream::append;
  PrintResult append(TokenType type, std::optional<std::string_view> value) override;

 private:
  TextSink& sink_;
  // True when the next token may follow without a blank.
  bool spaced_ = true;
};

// A node printed under a context, as text.
template <class T>
struct SqlDisplayer {
  const SqlPrintContext& context;
  const T& node;

  std::string to_string() const {
    std::string out;
    StringSink sink(out);
    WriteTokenStream stream(sink);
    (void)to_tokens(node, stream, context);  // a string sink cannot fail
    return out;
  }
};

// The display form: the node printed under BlankContext.
template <class T>
std::string to_sql(const T& node) {
  static const BlankContext blank;
  return SqlDisplayer<T>{blank, node}.to_string();
}

}  // namespace qorda_parser::ast::fmt
