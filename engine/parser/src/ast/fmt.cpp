#include "engine/parser/ast/fmt.h"

#include "engine/parser/src/parser_internal.h"

namespace qorda_parser::ast::fmt {

using namespace token;

namespace {

bool is_blank_only(std::string_view v) {
  for (char c : v) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

PrintResult kw(TokenStream& s, TokenType t) { return s.append(t); }

// A word printed like a keyword but carried as an identifier's value.
PrintResult word(TokenStream& s, std::string_view w) { return s.append(TK_ID, w); }

PrintResult conflict_word(TokenStream& s, ResolveType r) {
  switch (r) {
    case ResolveType::Rollback:
      return kw(s, TK_ROLLBACK);
    case ResolveType::Abort:
      return kw(s, TK_ABORT);
    case ResolveType::Fail:
      return kw(s, TK_FAIL);
    case ResolveType::Ignore:
      return kw(s, TK_IGNORE);
    case ResolveType::Replace:
      return kw(s, TK_REPLACE);
  }
  return {};
}

PrintResult on_conflict(TokenStream& s, const std::optional<ResolveType>& r) {
  if (!r) return {};
  TRY(kw(s, TK_ON));
  TRY(kw(s, TK_CONFLICT));
  return conflict_word(s, *r);
}

PrintResult sort_order(TokenStream& s, const std::optional<SortOrder>& o) {
  if (!o) return {};
  return kw(s, *o == SortOrder::Asc ? TK_ASC : TK_DESC);
}

PrintResult alias(TokenStream& s, const std::optional<As>& a, const SqlPrintContext& c) {
  if (!a) return {};
  switch (a->kind) {
    case As::Kind::As:
      TRY(kw(s, TK_AS));
      return to_tokens(a->name, s, c);
    case As::Kind::Elided:
      return to_tokens(a->name, s, c);
    case As::Kind::ImplicitColumnName:
      return {};
  }
  return {};
}

PrintResult order_by(TokenStream& s, const std::vector<SortedColumn>& list,
                     const SqlPrintContext& c) {
  if (list.empty()) return {};
  TRY(kw(s, TK_ORDER));
  TRY(kw(s, TK_BY));
  return s.comma(list, c);
}

PrintResult returning(TokenStream& s, const std::vector<ResultColumn>& list,
                      const SqlPrintContext& c) {
  if (list.empty()) return {};
  TRY(kw(s, TK_RETURNING));
  return s.comma(list, c);
}

PrintResult where(TokenStream& s, const std::optional<Box<Expr>>& e, const SqlPrintContext& c) {
  if (!e) return {};
  TRY(kw(s, TK_WHERE));
  return to_tokens(*e, s, c);
}

PrintResult parenthesized_list(TokenStream& s, const ExprList& list, const SqlPrintContext& c) {
  TRY(kw(s, TK_LP));
  TRY(s.comma(list, c));
  return kw(s, TK_RP);
}

PrintResult if_not_exists(TokenStream& s, bool on) {
  if (!on) return {};
  TRY(kw(s, TK_IF));
  TRY(kw(s, TK_NOT));
  return kw(s, TK_EXISTS);
}

PrintResult if_exists(TokenStream& s, bool on) {
  if (!on) return {};
  TRY(kw(s, TK_IF));
  return kw(s, TK_EXISTS);
}

PrintResult binary_operator(TokenStream& s, Operator op) {
  switch (op) {
    case Operator::Add:
      return kw(s, TK_PLUS);
    case Operator::And:
      return kw(s, TK_AND);
    case Operator::ArrowRight:
      return s.append(TK_PTR, "->");
    case Operator::ArrowRightShift:
      return s.append(TK_PTR, "->>");
    case Operator::BitwiseAnd:
      return kw(s, TK_BITAND);
    case Operator::BitwiseOr:
      return kw(s, TK_BITOR);
    case Operator::BitwiseNot:
      return kw(s, TK_BITNOT);
    case Operator::Concat:
      return kw(s, TK_CONCAT);
    case Operator::Equals:
      return kw(s, TK_EQ);
    case Operator::Divide:
      return kw(s, TK_SLASH);
    case Operator::Greater:
      return kw(s, TK_GT);
    case Operator::GreaterEquals:
      return kw(s, TK_GE);
    case Operator::Is:
      return kw(s, TK_IS);
    case Operator::IsNot:
      TRY(kw(s, TK_IS));
      return kw(s, TK_NOT);
    case Operator::LeftShift:
      return kw(s, TK_LSHIFT);
    case Operator::Less:
      return kw(s, TK_LT);
    case Operator::LessEquals:
      return kw(s, TK_LE);
    case Operator::Modulus:
      return kw(s, TK_REM);
    case Operator::Multiply:
      return kw(s, TK_STAR);
    case Operator::NotEquals:
      return kw(s, TK_NE);
    case Operator::Or:
      return kw(s, TK_OR);
    case Operator::RightShift:
      return kw(s, TK_RSHIFT);
    case Operator::Subtract:
      return kw(s, TK_MINUS);
    case Operator::ArrayContains:
      return kw(s, TK_ARRAY_CONTAINS);
    case Operator::ArrayOverlap:
      return kw(s, TK_ARRAY_OVERLAP);
  }
  return {};
}

PrintResult frame_bound(TokenStream& s, const FrameBound& b, const SqlPrintContext& c) {
  switch (b.kind) {
    case FrameBound::Kind::CurrentRow:
      TRY(kw(s, TK_CURRENT));
      return kw(s, TK_ROW);
    case FrameBound::Kind::Following:
    case FrameBound::Kind::Preceding:
      if (b.expr) TRY(to_tokens(*b.expr, s, c));
      return kw(s, b.kind == FrameBound::Kind::Following ? TK_FOLLOWING : TK_PRECEDING);
    case FrameBound::Kind::UnboundedFollowing:
      TRY(kw(s, TK_UNBOUNDED));
      return kw(s, TK_FOLLOWING);
    case FrameBound::Kind::UnboundedPreceding:
      TRY(kw(s, TK_UNBOUNDED));
      return kw(s, TK_PRECEDING);
  }
  return {};
}

PrintResult table_options(TokenStream& s, const TableOptions& o) {
  bool wrote = false;
  if (o.without_rowid_text) {
    // Both words are written back as stored, so the option reads back with
    // the letter case it was given; a text that does not hold two words
    // still means the option is set.
    std::string_view first = "WITHOUT";
    std::string_view second = "ROWID";
    std::string_view text = *o.without_rowid_text;
    const std::size_t a = text.find_first_not_of(" \t\n\f\r");
    if (a != std::string_view::npos) {
      text = text.substr(a, text.find_last_not_of(" \t\n\f\r") + 1 - a);
      const std::size_t gap = text.find_first_of(" \t\n\f\r");
      if (gap != std::string_view::npos) {
        const std::size_t b = text.find_first_not_of(" \t\n\f\r", gap);
        const std::string_view rest = text.substr(b);
        if (rest.find_first_of(" \t\n\f\r") == std::string_view::npos &&
            parser::detail::iequals(text.substr(0, gap), "without") &&
            parser::detail::iequals(rest, "rowid")) {
          first = text.substr(0, gap);
          second = rest;
        }
      }
    }
    TRY(word(s, first));
    TRY(word(s, second));
    wrote = true;
  }
  if (o.strict_text) {
    if (wrote) TRY(kw(s, TK_COMMA));
    TRY(word(s, *o.strict_text));
  }
  return {};
}

PrintResult type_fields(TokenStream& s, const std::vector<TypeField>& fields,
                        const SqlPrintContext& c) {
  TRY(kw(s, TK_LP));
  TRY(s.comma(fields, c));
  return kw(s, TK_RP);
}

// A custom type's operator symbol as a string literal.
std::string quote_symbol(std::string_view op) {
  std::string out = "'";
  for (char ch : op) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

PrintResult create_type_body(TokenStream& s, const std::string& type_name,
                             const CreateTypeBody& body, const SqlPrintContext& c) {
  if (const auto* st = body.get_if<CreateTypeBody::Struct>()) {
    TRY(kw(s, TK_AS));
    TRY(word(s, "STRUCT"));
    return type_fields(s, st->fields, c);
  }
  if (const auto* un = body.get_if<CreateTypeBody::Union>()) {
    TRY(kw(s, TK_AS));
    TRY(word(s, "UNION"));
    return type_fields(s, un->fields, c);
  }
  const auto& ct = std::get<CreateTypeBody::CustomType>(body.node);
  if (!ct.params.empty()) {
    TRY(kw(s, TK_LP));
    for (std::size_t i = 0; i < ct.params.size(); ++i) {
      if (i > 0) TRY(kw(s, TK_COMMA));
      TRY(s.append(TK_ID, ct.params[i].name));
      if (ct.params[i].ty) TRY(s.append(TK_ID, *ct.params[i].ty));
    }
    TRY(kw(s, TK_RP));
  }
  TRY(word(s, "BASE"));
  TRY(s.append(TK_ID, ct.base));
  if (ct.encode) {
    TRY(word(s, "ENCODE"));
    TRY(to_tokens(*ct.encode, s, c));
  }
  if (ct.decode) {
    TRY(word(s, "DECODE"));
    TRY(to_tokens(*ct.decode, s, c));
  }
  if (ct.default_) {
    TRY(word(s, "DEFAULT"));
    TRY(to_tokens(*ct.default_, s, c));
  }
  for (const TypeOperator& op : ct.operators) {
    TRY(word(s, "OPERATOR"));
    const std::string literal = quote_symbol(op.op);
    TRY(s.append(TK_STRING, literal));
    if (op.func_name) {
      const std::string& f = *op.func_name;
      // A function named like a clause word would read back as that clause;
      // the long form names it unambiguously.
      if (parser::detail::iequals(f, "encode") || parser::detail::iequals(f, "decode") ||
          parser::detail::iequals(f, "operator") || parser::detail::iequals(f, "default")) {
        TRY(kw(s, TK_LP));
        TRY(s.append(TK_ID, type_name));
        TRY(kw(s, TK_RP));
        TRY(s.append(TK_PTR, "->"));
      }
      TRY(s.append(TK_ID, f));
    }
  }
  return {};
}

PrintResult join_words(TokenStream& s, JoinType t) {
  if (t.bits & JoinType::NATURAL) TRY(s.append(TK_JOIN_KW, "NATURAL"));
  if (t.bits & JoinType::INNER) {
    if (t.bits & JoinType::CROSS) TRY(s.append(TK_JOIN_KW, "CROSS"));
    TRY(s.append(TK_JOIN_KW, "INNER"));
  } else {
    const bool left = t.bits & JoinType::LEFT;
    const bool right = t.bits & JoinType::RIGHT;
    if (left && right) {
      TRY(s.append(TK_JOIN_KW, "FULL"));
    } else if (left) {
      TRY(s.append(TK_JOIN_KW, "LEFT"));
    } else if (right) {
      TRY(s.append(TK_JOIN_KW, "RIGHT"));
    }
    if (t.bits & JoinType::OUTER) TRY(s.append(TK_JOIN_KW, "OUTER"));
  }
  return {};
}

}  // namespace

PrintResult WriteTokenStream::append(TokenType type, std::optional<std::string_view> value) {
  if (!spaced_ && type != TK_SEMI && type != TK_RP && type != TK_COMMA && type != TK_DOT &&
      type != TK_LBRACKET && type != TK_RBRACKET) {
    TRY(sink_.write(" "));
    spaced_ = true;
  }
  if (type == TK_BLOB) {
    TRY(sink_.write("X'"));
    if (value) TRY(sink_.write(*value));
    TRY(sink_.write("'"));
    spaced_ = false;
    return {};
  }
  if (const auto text = as_str(type)) {
    TRY(sink_.write(*text));
    spaced_ = type == TK_LP || type == TK_DOT || type == TK_LBRACKET;
  }
  if (value) {
    spaced_ = is_blank_only(*value);
    TRY(sink_.write(*value));
  }
  return {};
}

// --- names ------------------------------------------------------------------------------

PrintResult to_tokens(const Name& n, TokenStream& s, const SqlPrintContext&) {
  if (!n.needs_quotes()) return s.append(TK_ID, n.value);
  const std::string quoted = n.as_ident();
  return s.append(TK_ID, quoted);
}

PrintResult to_tokens(const QualifiedName& q, TokenStream& s, const SqlPrintContext& c) {
  if (q.db_name) {
    TRY(to_tokens(*q.db_name, s, c));
    TRY(kw(s, TK_DOT));
  }
  TRY(to_tokens(q.name, s, c));
  if (q.alias) {
    TRY(kw(s, TK_AS));
    TRY(to_tokens(*q.alias, s, c));
  }
  return {};
}

// --- expressions ------------------------------------------------------------------------

PrintResult to_tokens(const Box<Expr>& e, TokenStream& s, const SqlPrintContext& c) {
  return to_tokens(*e, s, c);
}

PrintResult to_tokens(const Literal& l, TokenStream& s, const SqlPrintContext&) {
  switch (l.kind) {
    case Literal::Kind::Numeric:
      return s.append(TK_FLOAT, l.text);
    case Literal::Kind::String:
      return s.append(TK_STRING, l.text);
    case Literal::Kind::Blob:
      return s.append(TK_BLOB, l.text);
    case Literal::Kind::Keyword:
      return s.append(TK_ID, l.text);
    case Literal::Kind::Null:
      return kw(s, TK_NULL);
    case Literal::Kind::True:
      return s.append(TK_ID, "TRUE");
    case Literal::Kind::False:
      return s.append(TK_ID, "FALSE");
    case Literal::Kind::CurrentDate:
      return s.append(TK_CTIME_KW, "CURRENT_DATE");
    case Literal::Kind::CurrentTime:
      return s.append(TK_CTIME_KW, "CURRENT_TIME");
    case Literal::Kind::CurrentTimestamp:
      return s.append(TK_CTIME_KW, "CURRENT_TIMESTAMP");
  }
  return {};
}

PrintResult to_tokens(const Expr& e, TokenStream& s, const SqlPrintContext& c) {
  return ast::visit(
      [&](const auto& n) -> PrintResult {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Between>) {
          TRY(to_tokens(n.lhs, s, c));
          if (n.not_) TRY(kw(s, TK_NOT));
          TRY(kw(s, TK_BETWEEN));
          TRY(to_tokens(n.start, s, c));
          TRY(kw(s, TK_AND));
          return to_tokens(n.end, s, c);
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          TRY(to_tokens(n.lhs, s, c));
          TRY(binary_operator(s, n.op));
          return to_tokens(n.rhs, s, c);
        } else if constexpr (std::is_same_v<T, Expr::Register>) {
          const std::string text = "$r" + std::to_string(n.reg);
          return s.append(TK_VARIABLE, text);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          TRY(kw(s, TK_CASE));
          if (n.base) TRY(to_tokens(*n.base, s, c));
          for (const auto& [when, then] : n.when_then_pairs) {
            TRY(kw(s, TK_WHEN));
            TRY(to_tokens(when, s, c));
            TRY(kw(s, TK_THEN));
            TRY(to_tokens(then, s, c));
          }
          if (n.else_expr) {
            TRY(kw(s, TK_ELSE));
            TRY(to_tokens(*n.else_expr, s, c));
          }
          return kw(s, TK_END);
        } else if constexpr (std::is_same_v<T, Expr::Cast>) {
          TRY(kw(s, TK_CAST));
          TRY(kw(s, TK_LP));
          TRY(to_tokens(n.expr, s, c));
          TRY(kw(s, TK_AS));
          if (n.type_name) TRY(to_tokens(*n.type_name, s, c));
          return kw(s, TK_RP);
        } else if constexpr (std::is_same_v<T, Expr::Collate>) {
          TRY(to_tokens(n.expr, s, c));
          TRY(kw(s, TK_COLLATE));
          return to_tokens(n.collation, s, c);
        } else if constexpr (std::is_same_v<T, Expr::DoublyQualified>) {
          TRY(to_tokens(n.schema, s, c));
          TRY(kw(s, TK_DOT));
          TRY(to_tokens(n.table, s, c));
          TRY(kw(s, TK_DOT));
          return to_tokens(n.column, s, c);
        } else if constexpr (std::is_same_v<T, Expr::Exists>) {
          TRY(kw(s, TK_EXISTS));
          TRY(kw(s, TK_LP));
          TRY(to_tokens(n.select, s, c));
          return kw(s, TK_RP);
        } else if constexpr (std::is_same_v<T, Expr::FieldAccess>) {
          TRY(to_tokens(n.base, s, c));
          TRY(kw(s, TK_DOT));
          return to_tokens(n.field, s, c);
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          TRY(to_tokens(n.name, s, c));
          TRY(kw(s, TK_LP));
          if (n.distinctness) {
            TRY(kw(s, *n.distinctness == Distinctness::Distinct ? TK_DISTINCT : TK_ALL));
          }
          TRY(s.comma(n.args, c));
          TRY(order_by(s, n.order_by, c));
          TRY(kw(s, TK_RP));
          if (!n.within_group.empty()) {
            TRY(kw(s, TK_WITHIN));
            TRY(kw(s, TK_GROUP));
            TRY(kw(s, TK_LP));
            TRY(order_by(s, n.within_group, c));
            TRY(kw(s, TK_RP));
          }
          return to_tokens(n.filter_over, s, c);
        } else if constexpr (std::is_same_v<T, Expr::FunctionCallStar>) {
          TRY(to_tokens(n.name, s, c));
          TRY(kw(s, TK_LP));
          TRY(kw(s, TK_STAR));
          TRY(kw(s, TK_RP));
          return to_tokens(n.filter_over, s, c);
        } else if constexpr (std::is_same_v<T, Expr::Id>) {
          return to_tokens(n.name, s, c);
        } else if constexpr (std::is_same_v<T, Expr::Column>) {
          const std::string table = c.table_display_name(n.table);
          const std::string column = c.column_display_name(n.table, n.column);
          TRY(s.append(TK_ID, table));
          TRY(kw(s, TK_DOT));
          return s.append(TK_ID, column);
        } else if constexpr (std::is_same_v<T, Expr::RowId>) {
          // Written as the table's rowid so the text still reads as SQL.
          const std::string table = c.table_display_name(n.table);
          TRY(s.append(TK_ID, table));
          TRY(kw(s, TK_DOT));
          return s.append(TK_ID, "rowid");
        } else if constexpr (std::is_same_v<T, Expr::InList>) {
          TRY(to_tokens(n.lhs, s, c));
          if (n.not_) TRY(kw(s, TK_NOT));
          TRY(kw(s, TK_IN));
          return parenthesized_list(s, n.rhs, c);
        } else if constexpr (std::is_same_v<T, Expr::InSelect>) {
          TRY(to_tokens(n.lhs, s, c));
          if (n.not_) TRY(kw(s, TK_NOT));
          TRY(kw(s, TK_IN));
          TRY(kw(s, TK_LP));
          TRY(to_tokens(n.rhs, s, c));
          return kw(s, TK_RP);
        } else if constexpr (std::is_same_v<T, Expr::InTable>) {
          TRY(to_tokens(n.lhs, s, c));
          if (n.not_) TRY(kw(s, TK_NOT));
          TRY(kw(s, TK_IN));
          TRY(to_tokens(n.rhs, s, c));
          if (!n.args.empty()) TRY(parenthesized_list(s, n.args, c));
          return {};
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          TRY(to_tokens(n.expr, s, c));
          return kw(s, TK_ISNULL);
        } else if constexpr (std::is_same_v<T, Expr::Like>) {
          TRY(to_tokens(n.lhs, s, c));
          if (n.not_) TRY(kw(s, TK_NOT));
          static constexpr std::string_view kWords[] = {"GLOB", "LIKE", "MATCH", "REGEXP"};
          TRY(s.append(TK_LIKE_KW, kWords[static_cast<std::size_t>(n.op)]));
          TRY(to_tokens(n.rhs, s, c));
          if (n.escape) {
            TRY(kw(s, TK_ESCAPE));
            TRY(to_tokens(*n.escape, s, c));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Expr::Literal>) {
          return to_tokens(n.literal, s, c);
        } else if constexpr (std::is_same_v<T, Expr::Name>) {
          return to_tokens(n.name, s, c);
        } else if constexpr (std::is_same_v<T, Expr::NotNull>) {
          TRY(to_tokens(n.expr, s, c));
          return kw(s, TK_NOTNULL);
        } else if constexpr (std::is_same_v<T, Expr::Parenthesized>) {
          return parenthesized_list(s, n.exprs, c);
        } else if constexpr (std::is_same_v<T, Expr::Qualified>) {
          TRY(to_tokens(n.table, s, c));
          TRY(kw(s, TK_DOT));
          return to_tokens(n.column, s, c);
        } else if constexpr (std::is_same_v<T, Expr::Raise>) {
          TRY(kw(s, TK_RAISE));
          TRY(kw(s, TK_LP));
          TRY(conflict_word(s, n.resolve));
          if (n.message) {
            TRY(kw(s, TK_COMMA));
            TRY(to_tokens(*n.message, s, c));
          }
          return kw(s, TK_RP);
        } else if constexpr (std::is_same_v<T, Expr::Subquery>) {
          TRY(kw(s, TK_LP));
          TRY(to_tokens(n.select, s, c));
          return kw(s, TK_RP);
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          switch (n.op) {
            case UnaryOperator::BitwiseNot:
              TRY(kw(s, TK_BITNOT));
              break;
            case UnaryOperator::Negative:
              TRY(kw(s, TK_MINUS));
              break;
            case UnaryOperator::Not:
              TRY(kw(s, TK_NOT));
              break;
            case UnaryOperator::Positive:
              TRY(kw(s, TK_PLUS));
              break;
          }
          return to_tokens(n.expr, s, c);
        } else if constexpr (std::is_same_v<T, Expr::Variable>) {
          if (n.variable.name) return s.append(TK_VARIABLE, *n.variable.name);
          const std::string text = "?" + std::to_string(n.variable.index);
          return s.append(TK_VARIABLE, text);
        } else if constexpr (std::is_same_v<T, Expr::SubqueryResult>) {
          // Written as a reference to the planned subquery's table, so the
          // text still reads as SQL.
          const std::string table = c.table_display_name(n.subquery_id);
          if (n.lhs && n.query_type.template is<SubqueryType::In>()) {
            TRY(to_tokens(*n.lhs, s, c));
            if (n.not_in) TRY(kw(s, TK_NOT));
            TRY(kw(s, TK_IN));
          }
          return s.append(TK_ID, table);
        } else if constexpr (std::is_same_v<T, Expr::Default>) {
          return kw(s, TK_DEFAULT);
        } else if constexpr (std::is_same_v<T, Expr::Array>) {
          TRY(s.append(TK_ID, "ARRAY"));
          TRY(kw(s, TK_LBRACKET));
          TRY(s.comma(n.elements, c));
          return kw(s, TK_RBRACKET);
        } else {
          static_assert(std::is_same_v<T, Expr::Subscript>);
          TRY(to_tokens(n.base, s, c));
          TRY(kw(s, TK_LBRACKET));
          TRY(to_tokens(n.index, s, c));
          return kw(s, TK_RBRACKET);
        }
      },
      e);
}

PrintResult to_tokens(const FunctionTail& t, TokenStream& s, const SqlPrintContext& c) {
  if (t.filter_clause) {
    TRY(kw(s, TK_FILTER));
    TRY(kw(s, TK_LP));
    TRY(kw(s, TK_WHERE));
    TRY(to_tokens(*t.filter_clause, s, c));
    TRY(kw(s, TK_RP));
  }
  if (t.over_clause) {
    TRY(kw(s, TK_OVER));
    if (const auto* w = std::get_if<Window>(&*t.over_clause)) return to_tokens(*w, s, c);
    return to_tokens(std::get<Name>(*t.over_clause), s, c);
  }
  return {};
}

PrintResult to_tokens(const Window& w, TokenStream& s, const SqlPrintContext& c) {
  TRY(kw(s, TK_LP));
  if (w.base) TRY(to_tokens(*w.base, s, c));
  if (!w.partition_by.empty()) {
    TRY(kw(s, TK_PARTITION));
    TRY(kw(s, TK_BY));
    TRY(s.comma(w.partition_by, c));
  }
  TRY(order_by(s, w.order_by, c));
  if (w.frame_clause) TRY(to_tokens(*w.frame_clause, s, c));
  return kw(s, TK_RP);
}

PrintResult to_tokens(const FrameClause& f, TokenStream& s, const SqlPrintContext& c) {
  TRY(kw(s, f.mode == FrameMode::Groups  ? TK_GROUPS
            : f.mode == FrameMode::Range ? TK_RANGE
                                         : TK_ROWS));
  if (f.end) {
    TRY(kw(s, TK_BETWEEN));
    TRY(frame_bound(s, f.start, c));
    TRY(kw(s, TK_AND));
    TRY(frame_bound(s, *f.end, c));
  } else {
    TRY(frame_bound(s, f.start, c));
  }
  if (f.exclude) {
    TRY(kw(s, TK_EXCLUDE));
    switch (*f.exclude) {
      case FrameExclude::NoOthers:
        TRY(kw(s, TK_NO));
        TRY(kw(s, TK_OTHERS));
        break;
      case FrameExclude::CurrentRow:
        TRY(kw(s, TK_CURRENT));
        TRY(kw(s, TK_ROW));
        break;
      case FrameExclude::Group:
        TRY(kw(s, TK_GROUP));
        break;
      case FrameExclude::Ties:
        TRY(kw(s, TK_TIES));
        break;
    }
  }
  return {};
}

PrintResult to_tokens(const WindowDef& d, TokenStream& s, const SqlPrintContext& c) {
  TRY(to_tokens(d.name, s, c));
  TRY(kw(s, TK_AS));
  return to_tokens(d.window, s, c);
}

PrintResult to_tokens(const SortedColumn& col, TokenStream& s, const SqlPrintContext& c) {
  TRY(to_tokens(col.expr, s, c));
  TRY(sort_order(s, col.order));
  if (col.nulls) {
    TRY(kw(s, TK_NULLS));
    TRY(kw(s, *col.nulls == NullsOrder::First ? TK_FIRST : TK_LAST));
  }
  return {};
}

PrintResult to_tokens(const Type& t, TokenStream& s, const SqlPrintContext& c) {
  TRY(s.append(TK_ID, t.name));
  if (t.size) {
    TRY(kw(s, TK_LP));
    TRY(to_tokens(t.size->size, s, c));
    if (t.size->scale) {
      TRY(kw(s, TK_COMMA));
      TRY(to_tokens(*t.size->scale, s, c));
    }
    TRY(kw(s, TK_RP));
  }
  for (std::uint32_t i = 0; i < t.array_dimensions; ++i) {
    TRY(kw(s, TK_LBRACKET));
    TRY(kw(s, TK_RBRACKET));
  }
  return {};
}

// --- queries ------------------------------------------------------------------------------

PrintResult to_tokens(const With& w, TokenStream& s, const SqlPrintContext& c) {
  TRY(kw(s, TK_WITH));
  if (w.recursive) TRY(kw(s, TK_RECURSIVE));
  return s.comma(w.ctes, c);
}

PrintResult to_tokens(const CommonTableExpr& cte, TokenStream& s, const SqlPrintContext& c) {
  TRY(to_tokens(cte.tbl_name, s, c));
  if (!cte.columns.empty()) {
    TRY(kw(s, TK_LP));
    TRY(s.comma(cte.columns, c));
    TRY(kw(s, TK_RP));
  }
  TRY(kw(s, TK_AS));
  if (cte.materialized == Materialized::Yes) TRY(kw(s, TK_MATERIALIZED));
  if (cte.materialized == Materialized::No) {
    TRY(kw(s, TK_NOT));
    TRY(kw(s, TK_MATERIALIZED));
  }
  TRY(kw(s, TK_LP));
  TRY(to_tokens(cte.select, s, c));
  return kw(s, TK_RP);
}

PrintResult to_tokens(const Select& sel, TokenStream& s, const SqlPrintContext& c) {
  if (sel.with) TRY(to_tokens(*sel.with, s, c));
  TRY(to_tokens(sel.body.select, s, c));
  for (const CompoundSelect& arm : sel.body.compounds) {
    switch (arm.op) {
      case CompoundOperator::Union:
        TRY(kw(s, TK_UNION));
        break;
      case CompoundOperator::UnionAll:
        TRY(kw(s, TK_UNION));
        TRY(kw(s, TK_ALL));
        break;
      case CompoundOperator::Except:
        TRY(kw(s, TK_EXCEPT));
        break;
      case CompoundOperator::Intersect:
        TRY(kw(s, TK_INTERSECT));
        break;
    }
    TRY(to_tokens(arm.select, s, c));
  }
  TRY(order_by(s, sel.order_by, c));
  if (sel.limit) TRY(to_tokens(*sel.limit, s, c));
  return {};
}

PrintResult to_tokens(const OneSelect& one, TokenStream& s, const SqlPrintContext& c) {
  if (const auto* values = one.get_if<OneSelect::Values>()) {
    TRY(kw(s, TK_VALUES));
    for (std::size_t i = 0; i < values->rows.size(); ++i) {
      if (i > 0) TRY(kw(s, TK_COMMA));
      TRY(parenthesized_list(s, values->rows[i], c));
    }
    return {};
  }
  const auto& core = std::get<OneSelect::Select>(one.node);
  TRY(kw(s, TK_SELECT));
  if (core.distinctness) {
    TRY(kw(s, *core.distinctness == Distinctness::Distinct ? TK_DISTINCT : TK_ALL));
  }
  TRY(s.comma(core.columns, c));
  if (core.from) {
    TRY(kw(s, TK_FROM));
    TRY(to_tokens(*core.from, s, c));
  }
  TRY(where(s, core.where_clause, c));
  if (core.group_by) TRY(to_tokens(*core.group_by, s, c));
  if (!core.window_clause.empty()) {
    TRY(kw(s, TK_WINDOW));
    TRY(s.comma(core.window_clause, c));
  }
  return {};
}

PrintResult to_tokens(const ResultColumn& rc, TokenStream& s, const SqlPrintContext& c) {
  if (const auto* e = rc.get_if<ResultColumn::Expr>()) {
    TRY(to_tokens(e->expr, s, c));
    return alias(s, e->as, c);
  }
  if (rc.is<ResultColumn::Star>()) return kw(s, TK_STAR);
  TRY(to_tokens(std::get<ResultColumn::TableStar>(rc.node).name, s, c));
  TRY(kw(s, TK_DOT));
  return kw(s, TK_STAR);
}

PrintResult to_tokens(const GroupBy& g, TokenStream& s, const SqlPrintContext& c) {
  // HAVING without GROUP BY is written alone: "GROUP BY HAVING" would not
  // read back.
  if (!g.exprs.empty()) {
    TRY(kw(s, TK_GROUP));
    TRY(kw(s, TK_BY));
    TRY(s.comma(g.exprs, c));
  }
  if (g.having) {
    TRY(kw(s, TK_HAVING));
    TRY(to_tokens(*g.having, s, c));
  }
  return {};
}

PrintResult to_tokens(const Limit& l, TokenStream& s, const SqlPrintContext& c) {
  TRY(kw(s, TK_LIMIT));
  TRY(to_tokens(l.expr, s, c));
  if (l.offset) {
    TRY(kw(s, TK_OFFSET));
    TRY(to_tokens(*l.offset, s, c));
  }
  return {};
}

PrintResult to_tokens(const FromClause& f, TokenStream& s, const SqlPrintContext& c) {
  TRY(to_tokens(*f.select, s, c));
  for (const JoinedSelectTable& j : f.joins) {
    TRY(to_tokens(j.op, s, c));
    TRY(to_tokens(*j.table, s, c));
    if (j.constraint) TRY(to_tokens(*j.constraint, s, c));
  }
  return {};
}

PrintResult to_tokens(const JoinOperator& op, TokenStream& s, const SqlPrintContext&) {
  if (op.kind == JoinOperator::Kind::Comma) return kw(s, TK_COMMA);
  if (op.join_type) TRY(join_words(s, *op.join_type));
  return kw(s, TK_JOIN);
}

PrintResult to_tokens(const JoinConstraint& jc, TokenStream& s, const SqlPrintContext& c) {
  if (const auto* on = jc.get_if<JoinConstraint::On>()) {
    TRY(kw(s, TK_ON));
    return to_tokens(on->expr, s, c);
  }
  TRY(kw(s, TK_USING));
  TRY(kw(s, TK_LP));
  TRY(s.comma(std::get<JoinConstraint::Using>(jc.node).names, c));
  return kw(s, TK_RP);
}

PrintResult to_tokens(const SelectTable& t, TokenStream& s, const SqlPrintContext& c) {
  return std::visit(
      [&](const auto& n) -> PrintResult {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, SelectTable::Table>) {
          TRY(to_tokens(n.name, s, c));
          TRY(alias(s, n.alias, c));
          if (n.indexed) TRY(to_tokens(*n.indexed, s, c));
          return {};
        } else if constexpr (std::is_same_v<T, SelectTable::TableCall>) {
          TRY(to_tokens(n.name, s, c));
          TRY(parenthesized_list(s, n.args, c));
          return alias(s, n.alias, c);
        } else if constexpr (std::is_same_v<T, SelectTable::Select>) {
          TRY(kw(s, TK_LP));
          TRY(to_tokens(n.select, s, c));
          TRY(kw(s, TK_RP));
          return alias(s, n.alias, c);
        } else {
          TRY(kw(s, TK_LP));
          TRY(to_tokens(n.from, s, c));
          TRY(kw(s, TK_RP));
          return alias(s, n.alias, c);
        }
      },
      t.node);
}

PrintResult to_tokens(const IndexedColumn& ic, TokenStream& s, const SqlPrintContext& c) {
  TRY(to_tokens(ic.col_name, s, c));
  if (ic.collation_name) {
    TRY(kw(s, TK_COLLATE));
    TRY(to_tokens(*ic.collation_name, s, c));
  }
  return sort_order(s, ic.order);
}

PrintResult to_tokens(const Indexed& ix, TokenStream& s, const SqlPrintContext& c) {
  if (ix.kind == Indexed::Kind::NotIndexed) {
    TRY(kw(s, TK_NOT));
    return kw(s, TK_INDEXED);
  }
  TRY(kw(s, TK_INDEXED));
  TRY(kw(s, TK_BY));
  return to_tokens(ix.name, s, c);
}

// --- table definitions ---------------------------------------------------------------------

PrintResult to_tokens(const CreateTableBody& body, TokenStream& s, const SqlPrintContext& c) {
  if (const auto* as = body.get_if<CreateTableBody::AsSelect>()) {
    TRY(kw(s, TK_AS));
    return to_tokens(as->select, s, c);
  }
  const auto& cc = std::get<CreateTableBody::ColumnsAndConstraints>(body.node);
  TRY(kw(s, TK_LP));
  TRY(s.comma(cc.columns, c));
  for (const NamedTableConstraint& t : cc.constraints) {
    TRY(kw(s, TK_COMMA));
    TRY(to_tokens(t, s, c));
  }
  TRY(kw(s, TK_RP));
  return table_options(s, cc.options);
}

PrintResult to_tokens(const ColumnDefinition& d, TokenStream& s, const SqlPrintContext& c) {
  TRY(to_tokens(d.col_name, s, c));
  if (d.col_type) TRY(to_tokens(*d.col_type, s, c));
  for (const NamedColumnConstraint& nc : d.constraints) TRY(to_tokens(nc, s, c));
  return {};
}

PrintResult to_tokens(const NamedColumnConstraint& nc, TokenStream& s, const SqlPrintContext& c) {
  if (nc.name) {
    TRY(kw(s, TK_CONSTRAINT));
    TRY(to_tokens(*nc.name, s, c));
  }
  return std::visit(
      [&](const auto& n) -> PrintResult {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ColumnConstraint::PrimaryKey>) {
          TRY(kw(s, TK_PRIMARY));
          TRY(kw(s, TK_KEY));
          TRY(sort_order(s, n.order));
          TRY(on_conflict(s, n.conflict_clause));
          if (n.auto_increment) TRY(kw(s, TK_AUTOINCR));
          return {};
        } else if constexpr (std::is_same_v<T, ColumnConstraint::NotNull>) {
          if (!n.nullable) TRY(kw(s, TK_NOT));
          TRY(kw(s, TK_NULL));
          return on_conflict(s, n.conflict_clause);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Unique>) {
          TRY(kw(s, TK_UNIQUE));
          return on_conflict(s, n.conflict_clause);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Check>) {
          TRY(kw(s, TK_CHECK));
          TRY(kw(s, TK_LP));
          TRY(to_tokens(n.expr, s, c));
          return kw(s, TK_RP);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Default>) {
          TRY(kw(s, TK_DEFAULT));
          return to_tokens(n.expr, s, c);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Collate>) {
          TRY(kw(s, TK_COLLATE));
          return to_tokens(n.collation_name, s, c);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::ForeignKey>) {
          TRY(kw(s, TK_REFERENCES));
          TRY(to_tokens(n.clause, s, c));
          if (n.defer_clause) TRY(to_tokens(*n.defer_clause, s, c));
          return {};
        } else {
          TRY(kw(s, TK_AS));
          TRY(kw(s, TK_LP));
          TRY(to_tokens(n.expr, s, c));
          TRY(kw(s, TK_RP));
          if (n.typ == GeneratedColumnType::Stored) TRY(word(s, "STORED"));
          if (n.typ == GeneratedColumnType::Virtual) TRY(kw(s, TK_VIRTUAL));
          return {};
        }
      },
      nc.constraint.node);
}

PrintResult to_tokens(const NamedTableConstraint& nc, TokenStream& s, const SqlPrintContext& c) {
  if (nc.name) {
    TRY(kw(s, TK_CONSTRAINT));
    TRY(to_tokens(*nc.name, s, c));
  }
  return std::visit(
      [&](const auto& n) -> PrintResult {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TableConstraint::PrimaryKey>) {
          TRY(kw(s, TK_PRIMARY));
          TRY(kw(s, TK_KEY));
          TRY(kw(s, TK_LP));
          TRY(s.comma(n.columns, c));
          if (n.auto_increment) TRY(kw(s, TK_AUTOINCR));
          TRY(kw(s, TK_RP));
          return on_conflict(s, n.conflict_clause);
        } else if constexpr (std::is_same_v<T, TableConstraint::Unique>) {
          TRY(kw(s, TK_UNIQUE));
          TRY(kw(s, TK_LP));
          TRY(s.comma(n.columns, c));
          TRY(kw(s, TK_RP));
          return on_conflict(s, n.conflict_clause);
        } else if constexpr (std::is_same_v<T, TableConstraint::Check>) {
          TRY(kw(s, TK_CHECK));
          TRY(kw(s, TK_LP));
          TRY(to_tokens(n.expr, s, c));
          return kw(s, TK_RP);
        } else {
          TRY(kw(s, TK_FOREIGN));
          TRY(kw(s, TK_KEY));
          TRY(kw(s, TK_LP));
          TRY(s.comma(n.columns, c));
          TRY(kw(s, TK_RP));
          TRY(kw(s, TK_REFERENCES));
          TRY(to_tokens(n.clause, s, c));
          if (n.defer_clause) TRY(to_tokens(*n.defer_clause, s, c));
          return {};
        }
      },
      nc.constraint.node);
}

PrintResult to_tokens(const ForeignKeyClause& fk, TokenStream& s, const SqlPrintContext& c) {
  TRY(to_tokens(fk.tbl_name, s, c));
  if (!fk.columns.empty()) {
    TRY(kw(s, TK_LP));
    TRY(s.comma(fk.columns, c));
    TRY(kw(s, TK_RP));
  }
  auto action = [&](RefAct a) -> PrintResult {
    switch (a) {
      case RefAct::SetNull:
        TRY(kw(s, TK_SET));
        return kw(s, TK_NULL);
      case RefAct::SetDefault:
        TRY(kw(s, TK_SET));
        return kw(s, TK_DEFAULT);
      case RefAct::Cascade:
        return kw(s, TK_CASCADE);
      case RefAct::Restrict:
        return kw(s, TK_RESTRICT);
      case RefAct::NoAction:
        TRY(kw(s, TK_NO));
        return kw(s, TK_ACTION);
    }
    return {};
  };
  for (const RefArg& arg : fk.args) {
    if (const auto* d = arg.get_if<RefArg::OnDelete>()) {
      TRY(kw(s, TK_ON));
      TRY(kw(s, TK_DELETE));
      TRY(action(d->act));
    } else if (const auto* i = arg.get_if<RefArg::OnInsert>()) {
      TRY(kw(s, TK_ON));
      TRY(kw(s, TK_INSERT));
      TRY(action(i->act));
    } else if (const auto* u = arg.get_if<RefArg::OnUpdate>()) {
      TRY(kw(s, TK_ON));
      TRY(kw(s, TK_UPDATE));
      TRY(action(u->act));
    } else {
      TRY(kw(s, TK_MATCH));
      TRY(to_tokens(std::get<RefArg::Match>(arg.node).name, s, c));
    }
  }
  return {};
}

PrintResult to_tokens(const DeferSubclause& d, TokenStream& s, const SqlPrintContext&) {
  if (!d.deferrable) TRY(kw(s, TK_NOT));
  TRY(kw(s, TK_DEFERRABLE));
  if (d.init_deferred) {
    TRY(kw(s, TK_INITIALLY));
    TRY(kw(s,
           *d.init_deferred == InitDeferredPred::InitiallyDeferred ? TK_DEFERRED : TK_IMMEDIATE));
  }
  return {};
}

PrintResult to_tokens(const TypeField& f, TokenStream& s, const SqlPrintContext& c) {
  TRY(to_tokens(f.name, s, c));
  return to_tokens(f.field_type, s, c);
}

// --- row changes ---------------------------------------------------------------------------

PrintResult to_tokens(const Set& set, TokenStream& s, const SqlPrintContext& c) {
  if (set.col_names.size() == 1) {
    TRY(to_tokens(set.col_names.front(), s, c));
  } else {
    TRY(kw(s, TK_LP));
    TRY(s.comma(set.col_names, c));
    TRY(kw(s, TK_RP));
  }
  TRY(kw(s, TK_EQ));
  return to_tokens(set.expr, s, c);
}

PrintResult to_tokens(const Upsert& first, TokenStream& s, const SqlPrintContext& c) {
  for (const Upsert* u = &first; u != nullptr;
       u = (u->next && u->next->get()) ? u->next->get() : nullptr) {
    TRY(kw(s, TK_ON));
    TRY(kw(s, TK_CONFLICT));
    if (u->index) {
      TRY(kw(s, TK_LP));
      TRY(s.comma(u->index->targets, c));
      TRY(kw(s, TK_RP));
      TRY(where(s, u->index->where_clause, c));
    }
    TRY(kw(s, TK_DO));
    if (const auto* set = u->do_clause.get_if<UpsertDo::Set>()) {
      TRY(kw(s, TK_UPDATE));
      TRY(kw(s, TK_SET));
      TRY(s.comma(set->sets, c));
      TRY(where(s, set->where_clause, c));
    } else {
      TRY(kw(s, TK_NOTHING));
    }
  }
  return {};
}

PrintResult to_tokens(const InsertBody& body, TokenStream& s, const SqlPrintContext& c) {
  if (body.is<InsertBody::DefaultValues>()) {
    TRY(kw(s, TK_DEFAULT));
    return kw(s, TK_VALUES);
  }
  const auto& sel = std::get<InsertBody::Select>(body.node);
  TRY(to_tokens(sel.select, s, c));
  if (sel.upsert) TRY(to_tokens(**sel.upsert, s, c));
  return {};
}

namespace {

PrintResult insert_head(TokenStream& s, const std::optional<ResolveType>& or_conflict) {
  if (or_conflict == ResolveType::Replace) {
    TRY(kw(s, TK_REPLACE));
  } else {
    TRY(kw(s, TK_INSERT));
    if (or_conflict) {
      TRY(kw(s, TK_OR));
      TRY(conflict_word(s, *or_conflict));
    }
  }
  return kw(s, TK_INTO);
}

PrintResult update_head(TokenStream& s, const std::optional<ResolveType>& or_conflict) {
  TRY(kw(s, TK_UPDATE));
  if (or_conflict) {
    TRY(kw(s, TK_OR));
    TRY(conflict_word(s, *or_conflict));
  }
  return {};
}

PrintResult name_list(TokenStream& s, const std::vector<Name>& names, const SqlPrintContext& c) {
  if (names.empty()) return {};
  TRY(kw(s, TK_LP));
  TRY(s.comma(names, c));
  return kw(s, TK_RP);
}

}  // namespace

PrintResult to_tokens(const TriggerEvent& e, TokenStream& s, const SqlPrintContext& c) {
  switch (e.kind) {
    case TriggerEvent::Kind::Delete:
      return kw(s, TK_DELETE);
    case TriggerEvent::Kind::Insert:
      return kw(s, TK_INSERT);
    case TriggerEvent::Kind::Update:
      return kw(s, TK_UPDATE);
    case TriggerEvent::Kind::UpdateOf:
      TRY(kw(s, TK_UPDATE));
      TRY(kw(s, TK_OF));
      return s.comma(e.columns, c);
  }
  return {};
}

PrintResult to_tokens(const TriggerCmd& cmd, TokenStream& s, const SqlPrintContext& c) {
  return std::visit(
      [&](const auto& n) -> PrintResult {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TriggerCmd::Update>) {
          TRY(update_head(s, n.or_conflict));
          TRY(to_tokens(n.tbl_name, s, c));
          TRY(kw(s, TK_SET));
          TRY(s.comma(n.sets, c));
          if (n.from) {
            TRY(kw(s, TK_FROM));
            TRY(to_tokens(*n.from, s, c));
          }
          return where(s, n.where_clause, c);
        } else if constexpr (std::is_same_v<T, TriggerCmd::Insert>) {
          TRY(insert_head(s, n.or_conflict));
          TRY(to_tokens(n.tbl_name, s, c));
          TRY(name_list(s, n.col_names, c));
          TRY(to_tokens(n.select, s, c));
          if (n.upsert) TRY(to_tokens(**n.upsert, s, c));
          return returning(s, n.returning, c);
        } else if constexpr (std::is_same_v<T, TriggerCmd::Delete>) {
          TRY(kw(s, TK_DELETE));
          TRY(kw(s, TK_FROM));
          TRY(to_tokens(n.tbl_name, s, c));
          return where(s, n.where_clause, c);
        } else {
          return to_tokens(n.select, s, c);
        }
      },
      cmd.node);
}

// --- statements ------------------------------------------------------------------------------

PrintResult to_tokens(const Stmt& stmt, TokenStream& s, const SqlPrintContext& c) {
  return std::visit(
      [&](const auto& n) -> PrintResult {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, AlterTable>) {
          TRY(kw(s, TK_ALTER));
          TRY(kw(s, TK_TABLE));
          TRY(to_tokens(n.name, s, c));
          return std::visit(
              [&](const auto& b) -> PrintResult {
                using B = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<B, AlterTableBody::RenameTo>) {
                  TRY(kw(s, TK_RENAME));
                  TRY(kw(s, TK_TO));
                  return to_tokens(b.name, s, c);
                } else if constexpr (std::is_same_v<B, AlterTableBody::AddColumn>) {
                  TRY(kw(s, TK_ADD));
                  TRY(kw(s, TK_COLUMNKW));
                  return to_tokens(b.column, s, c);
                } else if constexpr (std::is_same_v<B, AlterTableBody::AlterColumn>) {
                  TRY(kw(s, TK_ALTER));
                  TRY(kw(s, TK_COLUMNKW));
                  TRY(to_tokens(b.old, s, c));
                  TRY(kw(s, TK_TO));
                  return to_tokens(b.new_, s, c);
                } else if constexpr (std::is_same_v<B, AlterTableBody::RenameColumn>) {
                  TRY(kw(s, TK_RENAME));
                  TRY(kw(s, TK_COLUMNKW));
                  TRY(to_tokens(b.old, s, c));
                  TRY(kw(s, TK_TO));
                  return to_tokens(b.new_, s, c);
                } else {
                  TRY(kw(s, TK_DROP));
                  TRY(kw(s, TK_COLUMNKW));
                  return to_tokens(b.name, s, c);
                }
              },
              n.body.node);
        } else if constexpr (std::is_same_v<T, Stmt::Analyze>) {
          TRY(kw(s, TK_ANALYZE));
          if (n.name) TRY(to_tokens(*n.name, s, c));
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Attach>) {
          TRY(kw(s, TK_ATTACH));
          TRY(to_tokens(n.expr, s, c));
          TRY(kw(s, TK_AS));
          TRY(to_tokens(n.db_name, s, c));
          if (n.key) {
            TRY(kw(s, TK_KEY));
            TRY(to_tokens(*n.key, s, c));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Begin>) {
          TRY(kw(s, TK_BEGIN));
          if (n.typ) {
            static constexpr TokenType kTypes[] = {TK_DEFERRED, TK_IMMEDIATE, TK_EXCLUSIVE,
                                                   TK_CONCURRENT};
            TRY(kw(s, kTypes[static_cast<std::size_t>(*n.typ)]));
          }
          if (n.name) {
            TRY(kw(s, TK_TRANSACTION));
            TRY(to_tokens(*n.name, s, c));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Commit>) {
          TRY(kw(s, TK_COMMIT));
          if (n.name) {
            TRY(kw(s, TK_TRANSACTION));
            TRY(to_tokens(*n.name, s, c));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::CreateIndex>) {
          TRY(kw(s, TK_CREATE));
          if (n.unique) TRY(kw(s, TK_UNIQUE));
          TRY(kw(s, TK_INDEX));
          TRY(if_not_exists(s, n.if_not_exists));
          TRY(to_tokens(n.idx_name, s, c));
          TRY(kw(s, TK_ON));
          TRY(to_tokens(n.tbl_name, s, c));
          if (n.using_) {
            TRY(kw(s, TK_USING));
            TRY(to_tokens(*n.using_, s, c));
          }
          TRY(kw(s, TK_LP));
          TRY(s.comma(n.columns, c));
          TRY(kw(s, TK_RP));
          if (!n.with_clause.empty()) {
            TRY(kw(s, TK_WITH));
            TRY(kw(s, TK_LP));
            for (std::size_t i = 0; i < n.with_clause.size(); ++i) {
              if (i > 0) TRY(kw(s, TK_COMMA));
              TRY(to_tokens(n.with_clause[i].first, s, c));
              TRY(kw(s, TK_EQ));
              TRY(to_tokens(n.with_clause[i].second, s, c));
            }
            TRY(kw(s, TK_RP));
          }
          return where(s, n.where_clause, c);
        } else if constexpr (std::is_same_v<T, Stmt::CreateTable>) {
          TRY(kw(s, TK_CREATE));
          if (n.temporary) TRY(kw(s, TK_TEMP));
          TRY(kw(s, TK_TABLE));
          TRY(if_not_exists(s, n.if_not_exists));
          TRY(to_tokens(n.tbl_name, s, c));
          return to_tokens(n.body, s, c);
        } else if constexpr (std::is_same_v<T, Stmt::CreateTrigger>) {
          TRY(kw(s, TK_CREATE));
          if (n.temporary) TRY(kw(s, TK_TEMP));
          TRY(kw(s, TK_TRIGGER));
          TRY(if_not_exists(s, n.if_not_exists));
          TRY(to_tokens(n.trigger_name, s, c));
          if (n.time == TriggerTime::Before) TRY(kw(s, TK_BEFORE));
          if (n.time == TriggerTime::After) TRY(kw(s, TK_AFTER));
          if (n.time == TriggerTime::InsteadOf) {
            TRY(kw(s, TK_INSTEAD));
            TRY(kw(s, TK_OF));
          }
          TRY(to_tokens(n.event, s, c));
          TRY(kw(s, TK_ON));
          TRY(to_tokens(n.tbl_name, s, c));
          if (n.for_each_row) {
            TRY(kw(s, TK_FOR));
            TRY(kw(s, TK_EACH));
            TRY(kw(s, TK_ROW));
          }
          if (n.when_clause) {
            TRY(kw(s, TK_WHEN));
            TRY(to_tokens(*n.when_clause, s, c));
          }
          TRY(s.append(TK_BEGIN, "\n"));
          for (const TriggerCmd& cmd : n.commands) {
            TRY(to_tokens(cmd, s, c));
            TRY(s.append(TK_SEMI, "\n"));
          }
          return kw(s, TK_END);
        } else if constexpr (std::is_same_v<T, Stmt::CreateView>) {
          TRY(kw(s, TK_CREATE));
          if (n.temporary) TRY(kw(s, TK_TEMP));
          TRY(kw(s, TK_VIEW));
          TRY(if_not_exists(s, n.if_not_exists));
          TRY(to_tokens(n.view_name, s, c));
          if (!n.columns.empty()) {
            TRY(kw(s, TK_LP));
            TRY(s.comma(n.columns, c));
            TRY(kw(s, TK_RP));
          }
          TRY(kw(s, TK_AS));
          return to_tokens(n.select, s, c);
        } else if constexpr (std::is_same_v<T, Stmt::CreateMaterializedView>) {
          TRY(kw(s, TK_CREATE));
          TRY(kw(s, TK_MATERIALIZED));
          TRY(kw(s, TK_VIEW));
          TRY(if_not_exists(s, n.if_not_exists));
          TRY(to_tokens(n.view_name, s, c));
          if (!n.columns.empty()) {
            TRY(kw(s, TK_LP));
            TRY(s.comma(n.columns, c));
            TRY(kw(s, TK_RP));
          }
          TRY(kw(s, TK_AS));
          return to_tokens(n.select, s, c);
        } else if constexpr (std::is_same_v<T, CreateVirtualTable>) {
          TRY(kw(s, TK_CREATE));
          TRY(kw(s, TK_VIRTUAL));
          TRY(kw(s, TK_TABLE));
          TRY(if_not_exists(s, n.if_not_exists));
          TRY(to_tokens(n.tbl_name, s, c));
          TRY(kw(s, TK_USING));
          TRY(to_tokens(n.module_name, s, c));
          TRY(kw(s, TK_LP));
          for (std::size_t i = 0; i < n.args.size(); ++i) {
            if (i > 0) TRY(kw(s, TK_COMMA));
            TRY(s.append(TK_ANY, n.args[i]));
          }
          return kw(s, TK_RP);
        } else if constexpr (std::is_same_v<T, Stmt::CreateType>) {
          TRY(kw(s, TK_CREATE));
          TRY(kw(s, TK_TYPE));
          TRY(if_not_exists(s, n.if_not_exists));
          TRY(s.append(TK_ID, n.type_name));
          return create_type_body(s, n.type_name, n.body, c);
        } else if constexpr (std::is_same_v<T, Stmt::CreateDomain>) {
          TRY(kw(s, TK_CREATE));
          TRY(word(s, "DOMAIN"));
          TRY(if_not_exists(s, n.if_not_exists));
          TRY(s.append(TK_ID, n.domain_name));
          TRY(kw(s, TK_AS));
          TRY(s.append(TK_ID, n.base_type));
          // NOT NULL comes first: after DEFAULT's expression it would read
          // back as part of that expression (x NOT NULL).
          if (n.not_null) {
            TRY(kw(s, TK_NOT));
            TRY(kw(s, TK_NULL));
          }
          if (n.default_) {
            TRY(kw(s, TK_DEFAULT));
            TRY(to_tokens(*n.default_, s, c));
          }
          for (const DomainConstraint& dc : n.constraints) {
            if (dc.name) {
              TRY(kw(s, TK_CONSTRAINT));
              TRY(s.append(TK_ID, *dc.name));
            }
            TRY(kw(s, TK_CHECK));
            TRY(kw(s, TK_LP));
            TRY(to_tokens(dc.check, s, c));
            TRY(kw(s, TK_RP));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Delete>) {
          if (n.with) TRY(to_tokens(*n.with, s, c));
          TRY(kw(s, TK_DELETE));
          TRY(kw(s, TK_FROM));
          TRY(to_tokens(n.tbl_name, s, c));
          if (n.indexed) TRY(to_tokens(*n.indexed, s, c));
          TRY(where(s, n.where_clause, c));
          TRY(returning(s, n.returning, c));
          TRY(order_by(s, n.order_by, c));
          if (n.limit) TRY(to_tokens(*n.limit, s, c));
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Detach>) {
          TRY(kw(s, TK_DETACH));
          return to_tokens(n.name, s, c);
        } else if constexpr (std::is_same_v<T, Stmt::DropIndex> ||
                             std::is_same_v<T, Stmt::DropTable> ||
                             std::is_same_v<T, Stmt::DropTrigger> ||
                             std::is_same_v<T, Stmt::DropView> ||
                             std::is_same_v<T, Stmt::DropSequence>) {
          TRY(kw(s, TK_DROP));
          if constexpr (std::is_same_v<T, Stmt::DropIndex>) {
            TRY(kw(s, TK_INDEX));
            TRY(if_exists(s, n.if_exists));
            return to_tokens(n.idx_name, s, c);
          } else if constexpr (std::is_same_v<T, Stmt::DropTable>) {
            TRY(kw(s, TK_TABLE));
            TRY(if_exists(s, n.if_exists));
            return to_tokens(n.tbl_name, s, c);
          } else if constexpr (std::is_same_v<T, Stmt::DropTrigger>) {
            TRY(kw(s, TK_TRIGGER));
            TRY(if_exists(s, n.if_exists));
            return to_tokens(n.trigger_name, s, c);
          } else if constexpr (std::is_same_v<T, Stmt::DropView>) {
            TRY(kw(s, TK_VIEW));
            TRY(if_exists(s, n.if_exists));
            return to_tokens(n.view_name, s, c);
          } else {
            TRY(word(s, "SEQUENCE"));
            TRY(if_exists(s, n.if_exists));
            return to_tokens(n.seq_name, s, c);
          }
        } else if constexpr (std::is_same_v<T, Stmt::DropType>) {
          TRY(kw(s, TK_DROP));
          TRY(kw(s, TK_TYPE));
          TRY(if_exists(s, n.if_exists));
          return s.append(TK_ID, n.type_name);
        } else if constexpr (std::is_same_v<T, Stmt::DropDomain>) {
          TRY(kw(s, TK_DROP));
          TRY(word(s, "DOMAIN"));
          TRY(if_exists(s, n.if_exists));
          return s.append(TK_ID, n.domain_name);
        } else if constexpr (std::is_same_v<T, Stmt::Insert>) {
          if (n.with) TRY(to_tokens(*n.with, s, c));
          TRY(insert_head(s, n.or_conflict));
          TRY(to_tokens(n.tbl_name, s, c));
          TRY(name_list(s, n.columns, c));
          TRY(to_tokens(n.body, s, c));
          return returning(s, n.returning, c);
        } else if constexpr (std::is_same_v<T, Stmt::Pragma>) {
          TRY(kw(s, TK_PRAGMA));
          TRY(to_tokens(n.name, s, c));
          if (n.body) {
            if (n.body->kind == PragmaBody::Kind::Equals) {
              TRY(kw(s, TK_EQ));
              return to_tokens(n.body->value, s, c);
            }
            TRY(kw(s, TK_LP));
            TRY(to_tokens(n.body->value, s, c));
            return kw(s, TK_RP);
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Reindex>) {
          TRY(kw(s, TK_REINDEX));
          if (n.name) TRY(to_tokens(*n.name, s, c));
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Release>) {
          TRY(kw(s, TK_RELEASE));
          return to_tokens(n.name, s, c);
        } else if constexpr (std::is_same_v<T, Stmt::Rollback>) {
          TRY(kw(s, TK_ROLLBACK));
          if (n.tx_name) {
            TRY(kw(s, TK_TRANSACTION));
            TRY(to_tokens(*n.tx_name, s, c));
          }
          if (n.savepoint_name) {
            TRY(kw(s, TK_TO));
            TRY(to_tokens(*n.savepoint_name, s, c));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Savepoint>) {
          TRY(kw(s, TK_SAVEPOINT));
          return to_tokens(n.name, s, c);
        } else if constexpr (std::is_same_v<T, Select>) {
          return to_tokens(n, s, c);
        } else if constexpr (std::is_same_v<T, Update>) {
          if (n.with) TRY(to_tokens(*n.with, s, c));
          TRY(update_head(s, n.or_conflict));
          TRY(to_tokens(n.tbl_name, s, c));
          if (n.indexed) TRY(to_tokens(*n.indexed, s, c));
          TRY(kw(s, TK_SET));
          TRY(s.comma(n.sets, c));
          if (n.from) {
            TRY(kw(s, TK_FROM));
            TRY(to_tokens(*n.from, s, c));
          }
          TRY(where(s, n.where_clause, c));
          TRY(returning(s, n.returning, c));
          TRY(order_by(s, n.order_by, c));
          if (n.limit) TRY(to_tokens(*n.limit, s, c));
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Vacuum>) {
          TRY(kw(s, TK_VACUUM));
          if (n.name) TRY(to_tokens(*n.name, s, c));
          if (n.into) {
            TRY(kw(s, TK_INTO));
            TRY(to_tokens(*n.into, s, c));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Optimize>) {
          TRY(kw(s, TK_OPTIMIZE));
          TRY(kw(s, TK_INDEX));
          if (n.idx_name) TRY(to_tokens(*n.idx_name, s, c));
          return {};
        } else {
          static_assert(std::is_same_v<T, Stmt::CreateSequence>);
          TRY(kw(s, TK_CREATE));
          TRY(word(s, "SEQUENCE"));
          TRY(if_not_exists(s, n.if_not_exists));
          TRY(to_tokens(n.seq_name, s, c));
          auto number = [&](std::int64_t v) {
            const std::string text = std::to_string(v);
            return s.append(TK_INTEGER, text);
          };
          if (n.start) {
            TRY(word(s, "START"));
            TRY(word(s, "WITH"));
            TRY(number(*n.start));
          }
          if (n.increment) {
            TRY(word(s, "INCREMENT"));
            TRY(word(s, "BY"));
            TRY(number(*n.increment));
          }
          if (n.min_value) {
            TRY(word(s, "MINVALUE"));
            TRY(number(*n.min_value));
          }
          if (n.max_value) {
            TRY(word(s, "MAXVALUE"));
            TRY(number(*n.max_value));
          }
          if (n.cycle) TRY(word(s, "CYCLE"));
          return {};
        }
      },
      stmt.node);
}

PrintResult to_tokens(const Cmd& cmd, TokenStream& s, const SqlPrintContext& c) {
  if (cmd.kind != Cmd::Kind::Stmt) TRY(kw(s, TK_EXPLAIN));
  if (cmd.kind == Cmd::Kind::ExplainQueryPlan) {
    TRY(kw(s, TK_QUERY));
    TRY(kw(s, TK_PLAN));
  }
  return to_tokens(cmd.stmt, s, c);
}

}  // namespace qorda_parser::ast::fmt
