// ALTER TABLE, DROP, and the statements that manage databases rather than
// data: ATTACH, DETACH, PRAGMA, VACUUM, ANALYZE, REINDEX, OPTIMIZE.
#include "engine/parser/src/grammar.h"
#include "engine/parser/src/parser_internal.h"

namespace qorda_parser::parser {

using namespace token;
using namespace ast;
using detail::iequals;
using detail::kFallback;
using detail::kNameStart;
using ombry::err;

PResult<Stmt> Grammar::parse_alter() {
  consume();  // ALTER
  TRY(expect<TK_TABLE>());
  AlterTable at{TRY(parse_fullname(false)), AlterTableBody(AlterTableBody::DropColumn{})};
  const TokenType action = TRY(peek_type());
  if (action == TK_EOF) return err(Error::unexpected_eof());
  if (action != TK_ADD && action != TK_DROP && action != TK_RENAME && action != TK_ALTER) {
    return err(unexpected<TK_ADD, TK_DROP, TK_RENAME, TK_ALTER>());
  }
  consume();
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  switch (action) {
    case TK_RENAME: {
      std::optional<Name> old;
      if (t == TK_COLUMNKW) {
        consume();
        old = TRY(parse_nm());
      } else if (kNameStart.contains(t)) {
        old = TRY(parse_nm());
      }
      TRY(expect<TK_TO>());
      Name renamed = TRY(parse_nm());
      if (old) {
        at.body = AlterTableBody::RenameColumn{std::move(*old), std::move(renamed)};
      } else {
        at.body = AlterTableBody::RenameTo{std::move(renamed)};
      }
      break;
    }
    case TK_DROP: {
      if (t == TK_COLUMNKW) consume();
      Name column = TRY(parse_nm());
      at.body = AlterTableBody::DropColumn{std::move(column)};
      break;
    }
    case TK_ADD: {
      if (t == TK_COLUMNKW) consume();
      ColumnDefinition def = TRY(parse_column_definition(true));
      at.body = AlterTableBody::AddColumn{std::move(def)};
      break;
    }
    default: {
      TRY(expect<TK_COLUMNKW>());
      Name old = TRY(parse_nm());
      TRY(expect<TK_TO>());
      ColumnDefinition def = TRY(parse_column_definition(true));
      at.body = AlterTableBody::AlterColumn{std::move(old), std::move(def)};
      break;
    }
  }
  return Stmt(std::move(at));
}

PResult<Stmt> Grammar::parse_drop_stmt() {
  consume();  // DROP
  const auto tok = TRY(peek());
  if (!tok) return err(Error::unexpected_eof());
  const TokenType t = tok->token_type;
  if (t == TK_TABLE || t == TK_INDEX || t == TK_VIEW || t == TK_TRIGGER) {
    consume();
    const bool if_exists = TRY(parse_if_exists());
    QualifiedName name = TRY(parse_fullname(false));
    switch (t) {
      case TK_TABLE:
        return Stmt::DropTable{if_exists, std::move(name)};
      case TK_INDEX:
        return Stmt::DropIndex{if_exists, std::move(name)};
      case TK_VIEW:
        return Stmt::DropView{if_exists, std::move(name)};
      default:
        return Stmt::DropTrigger{if_exists, std::move(name)};
    }
  }
  if (t == TK_TYPE) {
    consume();
    const bool if_exists = TRY(parse_if_exists());
    const auto name = TRY(eat());
    if (!name || name->token_type != TK_ID) return err(Error::parse_error("expected type name"));
    return Stmt::DropType{if_exists, to_utf8(name->value)};
  }
  if (t == TK_ID && iequals(tok->value, "domain")) {
    consume();
    const bool if_exists = TRY(parse_if_exists());
    const auto name = TRY(eat());
    if (!name || name->token_type != TK_ID) return err(Error::parse_error("expected domain name"));
    return Stmt::DropDomain{if_exists, to_utf8(name->value)};
  }
  if (t == TK_ID && iequals(tok->value, "sequence")) {
    consume();
    const bool if_exists = TRY(parse_if_exists());
    QualifiedName name = TRY(parse_fullname(false));
    return Stmt::DropSequence{if_exists, std::move(name)};
  }
  if (t == TK_ID || kFallback.contains(t)) {
    return err(Error::parse_error("unexpected token: " + to_utf8(tok->value)));
  }
  return err(unexpected<TK_TABLE, TK_INDEX, TK_TRIGGER, TK_VIEW, TK_TYPE, TK_ID>());
}

PResult<Stmt> Grammar::parse_attach() {
  consume();  // ATTACH
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_DATABASE) consume();
  Box<Expr> file = TRY(parse_expr(0));
  TRY(expect<TK_AS>());
  Box<Expr> schema = TRY(parse_expr(0));
  std::optional<Box<Expr>> key;
  if (TRY(eat_if(TK_KEY))) key = TRY(parse_expr(0));
  return Stmt::Attach{std::move(file), std::move(schema), std::move(key)};
}

PResult<Stmt> Grammar::parse_detach() {
  consume();  // DETACH
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_DATABASE) consume();
  Box<Expr> name = TRY(parse_expr(0));
  return Stmt::Detach{std::move(name)};
}

PResult<Stmt> Grammar::parse_pragma() {
  consume();  // PRAGMA
  Stmt::Pragma p{TRY(parse_fullname(false)), std::nullopt};
  if (TRY(eat_if(TK_LP))) {
    Box<Expr> value = TRY(parse_pragma_value());
    TRY(expect<TK_RP>());
    p.body = PragmaBody{PragmaBody::Kind::Call, std::move(value)};
  } else if (TRY(eat_if(TK_EQ))) {
    Box<Expr> value = TRY(parse_pragma_value());
    p.body = PragmaBody{PragmaBody::Kind::Equals, std::move(value)};
  }
  return p;
}

PResult<Box<Expr>> Grammar::parse_pragma_value() {
  const auto tok = TRY(peek());
  if (!tok) return err(Error::unexpected_eof());
  const TokenType t = tok->token_type;
  if (kNameStart.contains(t)) {
    Name n = TRY(parse_nm());
    return Box<Expr>(Expr::Name{std::move(n)});
  }
  if (t == TK_ON || t == TK_DEFAULT || t == TK_DELETE) {
    consume();
    return Box<Expr>(Expr::Literal{Literal{Literal::Kind::Keyword, to_utf8(tok->value)}});
  }
  if (const auto text = as_str(t); text && !text->empty() &&
                                   ((text->front() >= 'A' && text->front() <= 'Z') ||
                                    (text->front() >= 'a' && text->front() <= 'z'))) {
    consume();
    return Box<Expr>(Expr::Literal{Literal{Literal::Kind::Keyword, std::string(*text)}});
  }
  return parse_signed();
}

PResult<Stmt> Grammar::parse_vacuum() {
  consume();  // VACUUM
  Stmt::Vacuum v;
  if (kNameStart.contains(TRY(peek_type()))) v.name = TRY(parse_nm());
  if (TRY(eat_if(TK_INTO))) v.into = TRY(parse_expr(0));
  return v;
}

PResult<Stmt> Grammar::parse_analyze() {
  consume();  // ANALYZE
  Stmt::Analyze a;
  if (kNameStart.contains(TRY(peek_type()))) a.name = TRY(parse_fullname(false));
  return a;
}

PResult<Stmt> Grammar::parse_reindex() {
  consume();  // REINDEX
  Stmt::Reindex r;
  if (!kNameStart.contains(TRY(peek_type()))) return r;
  Name first = TRY(parse_reindex_nm());
  if (TRY(eat_if(TK_DOT))) {
    Name second = TRY(parse_reindex_nm());
    r.name = QualifiedName{std::move(first), std::move(second), std::nullopt};
  } else {
    r.name = QualifiedName::single(std::move(first));
  }
  return r;
}

PResult<Name> Grammar::parse_reindex_nm() {
  const auto tok = TRY(peek());
  if (!tok) return err(Error::unexpected_eof());
  const TokenType t = tok->token_type;
  if (t == TK_UNION || t == TK_EXCEPT || t == TK_INTERSECT ||
      (t == TK_ID && (iequals(tok->value, "union") || iequals(tok->value, "except") ||
                      iequals(tok->value, "intersect")))) {
    return err(unexpected<TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW, TK_LBRACKET>());
  }
  return parse_nm();
}

PResult<Stmt> Grammar::parse_optimize() {
  consume();  // OPTIMIZE
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  TRY(expect<TK_INDEX>());
  Stmt::Optimize o;
  if (kNameStart.contains(TRY(peek_type()))) o.idx_name = TRY(parse_fullname(false));
  return o;
}

}  // namespace qorda_parser::parser
