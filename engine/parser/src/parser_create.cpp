// CREATE statements: tables with their columns, constraints and options,
// views, virtual tables, indexes, triggers, types, domains and sequences.
#include <charconv>

#include "engine/parser/src/grammar.h"
#include "engine/parser/src/parser_internal.h"

namespace qorda_parser::parser {

using namespace token;
using namespace ast;
using detail::ascii_lowercase;
using detail::ascii_uppercase;
using detail::iequals;
using detail::kFallback;
using detail::kNameStart;
using ombry::err;

namespace {

bool is_column_constraint_start(TokenType t) {
  switch (t) {
    case TK_DEFAULT:
    case TK_NOT:
    case TK_NULL:
    case TK_PRIMARY:
    case TK_UNIQUE:
    case TK_CHECK:
    case TK_REFERENCES:
    case TK_COLLATE:
    case TK_GENERATED:
    case TK_AS:
      return true;
    default:
      return false;
  }
}

bool is_table_constraint_start(TokenType t) {
  return t == TK_CONSTRAINT || t == TK_PRIMARY || t == TK_UNIQUE || t == TK_CHECK ||
         t == TK_FOREIGN;
}

}  // namespace

PResult<Stmt> Grammar::parse_create_stmt() {
  consume();  // CREATE
  TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  const bool accepted = t == TK_TEMP || t == TK_TABLE || t == TK_VIRTUAL || t == TK_VIEW ||
                        t == TK_INDEX || t == TK_UNIQUE || t == TK_TRIGGER ||
                        t == TK_MATERIALIZED || t == TK_TYPE || t == TK_ID || kFallback.contains(t);
  if (!accepted) {
    return err(unexpected<TK_TEMP, TK_TABLE, TK_VIRTUAL, TK_VIEW, TK_INDEX, TK_UNIQUE, TK_TRIGGER,
                          TK_MATERIALIZED, TK_TYPE, TK_ID>());
  }
  bool temporary = false;
  if (t == TK_TEMP) {
    consume();
    temporary = true;
    t = TRY(peek_type());
    if (t == TK_EOF) return err(Error::unexpected_eof());
    if (t != TK_TABLE && t != TK_VIEW && t != TK_TRIGGER) {
      return err(unexpected<TK_TABLE, TK_VIEW, TK_TRIGGER>());
    }
  }
  switch (t) {
    case TK_TABLE:
      return parse_create_table(temporary);
    case TK_VIEW:
      return parse_create_view(temporary, false);
    case TK_MATERIALIZED:
      return parse_create_view(false, true);
    case TK_VIRTUAL:
      return parse_create_virtual_table();
    case TK_UNIQUE:
    case TK_INDEX:
      return parse_create_index();
    case TK_TRIGGER:
      return parse_create_trigger(temporary);
    case TK_TYPE:
      return parse_create_type();
    default:
      break;
  }
  if (t == TK_ID && iequals(current_.value, "domain")) return parse_create_domain();
  if (t == TK_ID && iequals(current_.value, "sequence")) return parse_create_sequence();
  return err(Error::parse_error("unexpected token: " + to_utf8(current_.value)));
}

// --- CREATE TABLE ---------------------------------------------------------------

PResult<Stmt> Grammar::parse_create_table(bool temporary) {
  consume();  // TABLE
  Stmt::CreateTable ct;
  ct.temporary = temporary;
  ct.if_not_exists = TRY(parse_if_not_exists());
  ct.tbl_name = TRY(parse_fullname(false));
  if (temporary && ct.tbl_name.db_name && !iequals(ct.tbl_name.db_name->value, "temp")) {
    return err(Error::custom("temporary table name must be unqualified"));
  }
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t != TK_LP && t != TK_AS) return err(unexpected<TK_LP, TK_AS>());
  consume();
  if (t == TK_AS) {
    Select select = TRY(parse_select());
    ct.body = CreateTableBody::AsSelect{std::move(select)};
    return ct;
  }
  CreateTableBody::ColumnsAndConstraints body;
  bool has_primary_key = false;
  for (;;) {
    body.columns.push_back(TRY(parse_column_definition(false)));
    if (!TRY(eat_if(TK_COMMA))) break;
    if (is_table_constraint_start(TRY(peek_type()))) {
      body.constraints = TRY(parse_named_table_constraints());
      break;
    }
  }
  std::size_t generated = 0;
  for (const ColumnDefinition& c : body.columns) {
    bool is_generated = false;
    for (const NamedColumnConstraint& nc : c.constraints) {
      if (nc.constraint.is<ColumnConstraint::PrimaryKey>()) has_primary_key = true;
      if (nc.constraint.is<ColumnConstraint::Generated>()) is_generated = true;
    }
    if (is_generated) ++generated;
  }
  for (const NamedTableConstraint& nc : body.constraints) {
    if (nc.constraint.is<TableConstraint::PrimaryKey>()) has_primary_key = true;
  }
  if (generated == body.columns.size()) {
    return err(Error::parse_error("must have at least one non-generated column"));
  }
  TRY(expect<TK_RP>());
  body.options = TRY(parse_table_options());
  if (body.options.strict_text) {
    for (const ColumnDefinition& c : body.columns) {
      if (!c.col_type) {
        return err(Error::custom("missing datatype for " + detail::display(ct.tbl_name) + "." +
                                 detail::display(c.col_name)));
      }
    }
  }
  if (body.options.without_rowid_text && !has_primary_key) {
    return err(Error::custom("PRIMARY KEY missing on table " + detail::display(ct.tbl_name)));
  }
  ct.body = std::move(body);
  return ct;
}

PResult<TableOptions> Grammar::parse_table_options() {
  TableOptions options;
  TRY(parse_table_option(options));
  while (TRY(eat_if(TK_COMMA))) TRY(parse_table_option(options));
  return options;
}

PResult<void> Grammar::parse_table_option(TableOptions& options) {
  const TokenType t = TRY(peek_type());
  if (t == TK_WITHOUT) {
    consume();
    const std::string_view first = current_.value;
    const TokenType w = TRY(peek_type());
    if (w == TK_EOF) return err(Error::unexpected_eof());
    if (w != TK_ID && !kFallback.contains(w)) return err(unexpected<TK_ID>());
    consume();
    const std::string_view second = current_.value;
    if (!iequals(second, "rowid")) {
      return err(Error::custom("unknown table option: " + to_utf8(first) + " " + to_utf8(second)));
    }
    options.without_rowid_text = to_utf8(first) + " " + to_utf8(second);
    return {};
  }
  if (t == TK_ID || kFallback.contains(t)) {
    consume();
    const std::string_view word = current_.value;
    if (!iequals(word, "strict"))
      return err(Error::custom("unknown table option: " + to_utf8(word)));
    options.strict_text = to_utf8(word);
  }
  return {};
}

PResult<ColumnDefinition> Grammar::parse_column_definition(bool in_alter_table) {
  ColumnDefinition c;
  c.col_name = TRY(parse_nm());
  c.col_type = TRY(parse_type());
  c.constraints = TRY(parse_named_column_constraints(in_alter_table));
  return c;
}

PResult<std::vector<NamedColumnConstraint>> Grammar::parse_named_column_constraints(
    bool in_alter_table) {
  std::vector<NamedColumnConstraint> list;
  bool primary_key_seen = false;
  for (;;) {
    std::optional<Name> name;
    TokenType t = TRY(peek_type());
    if (t == TK_CONSTRAINT) {
      consume();
      name = TRY(parse_nm());
      t = TRY(peek_type());
      if (t == TK_EOF || t == TK_SEMI || t == TK_RP || t == TK_COMMA) return list;
      if (!is_column_constraint_start(t)) {
        return err(unexpected<TK_DEFAULT, TK_NOT, TK_NULL, TK_PRIMARY, TK_UNIQUE, TK_CHECK,
                              TK_REFERENCES, TK_COLLATE, TK_GENERATED, TK_AS>());
      }
    }
    if (!is_column_constraint_start(t)) return list;
    std::optional<ColumnConstraint> constraint;
    switch (t) {
      case TK_PRIMARY: {
        if (in_alter_table) {
          return err(Error::custom("Cannot add a PRIMARY KEY column in ALTER TABLE statement"));
        }
        if (primary_key_seen) {
          return err(Error::custom("multiple PRIMARY KEY constraints on a single column"));
        }
        consume();
        TRY(expect<TK_KEY>());
        ColumnConstraint::PrimaryKey pk;
        pk.order = TRY(parse_sort_order());
        pk.conflict_clause = TRY(parse_on_conflict());
        pk.auto_increment = TRY(parse_auto_increment());
        primary_key_seen = true;
        constraint = ColumnConstraint(pk);
        break;
      }
      case TK_NOT:
      case TK_NULL: {
        consume();
        if (t == TK_NOT) TRY(expect<TK_NULL>());
        ColumnConstraint::NotNull nn;
        nn.nullable = t == TK_NULL;
        nn.conflict_clause = TRY(parse_on_conflict());
        constraint = ColumnConstraint(nn);
        break;
      }
      case TK_UNIQUE: {
        if (in_alter_table) {
          return err(Error::custom("Cannot add a UNIQUE column in ALTER TABLE statement"));
        }
        consume();
        const auto conflict = TRY(parse_on_conflict());
        constraint = ColumnConstraint(ColumnConstraint::Unique{conflict});
        break;
      }
      case TK_CHECK: {
        consume();
        TRY(expect<TK_LP>());
        Box<Expr> e = TRY(parse_expr(0));
        TRY(expect<TK_RP>());
        constraint = ColumnConstraint(ColumnConstraint::Check{std::move(e)});
        break;
      }
      case TK_DEFAULT:
        constraint = TRY(parse_default_constraint());
        break;
      case TK_COLLATE: {
        auto collation = TRY(parse_collate());
        constraint = ColumnConstraint(ColumnConstraint::Collate{std::move(*collation)});
        break;
      }
      case TK_REFERENCES: {
        ColumnConstraint::ForeignKey fk{TRY(parse_foreign_key_clause()), std::nullopt};
        fk.defer_clause = TRY(parse_defer_subclause());
        constraint = ColumnConstraint(std::move(fk));
        break;
      }
      default:
        constraint = TRY(parse_generated_constraint());
        break;
    }
    list.push_back(NamedColumnConstraint{std::move(name), std::move(*constraint)});
  }
}

PResult<ColumnConstraint> Grammar::parse_default_constraint() {
  consume();  // DEFAULT
  const TokenType t = TRY(peek_type());
  switch (t) {
    case TK_EOF:
      return err(Error::unexpected_eof());
    case TK_NULL:
    case TK_BLOB:
    case TK_STRING:
    case TK_FLOAT:
    case TK_INTEGER:
    case TK_CTIME_KW: {
      Box<Expr> term = TRY(parse_term());
      return ColumnConstraint(ColumnConstraint::Default{std::move(term)});
    }
    case TK_PLUS:
    case TK_MINUS: {
      consume();
      Box<Expr> term = TRY(parse_term());
      const UnaryOperator op = t == TK_PLUS ? UnaryOperator::Positive : UnaryOperator::Negative;
      return ColumnConstraint(ColumnConstraint::Default{Expr::Unary{op, std::move(term)}});
    }
    case TK_LP: {
      consume();
      Box<Expr> e = TRY(parse_expr(0));
      TRY(expect<TK_RP>());
      ExprList list;
      list.push_back(std::move(e));
      return ColumnConstraint(ColumnConstraint::Default{Expr::Parenthesized{std::move(list)}});
    }
    default:
      break;
  }
  if (t == TK_ID || t == TK_INDEXED || t == TK_LBRACKET || kFallback.contains(t)) {
    Name n = TRY(parse_nm());
    if (iequals(n.value, "true")) {
      return ColumnConstraint(
          ColumnConstraint::Default{Expr::Literal{Literal::of(Literal::Kind::True)}});
    }
    if (iequals(n.value, "false")) {
      return ColumnConstraint(
          ColumnConstraint::Default{Expr::Literal{Literal::of(Literal::Kind::False)}});
    }
    return ColumnConstraint(ColumnConstraint::Default{Expr::Id{std::move(n)}});
  }
  return err(unexpected<TK_NULL, TK_BLOB, TK_STRING, TK_FLOAT, TK_INTEGER, TK_CTIME_KW, TK_LP,
                        TK_PLUS, TK_MINUS, TK_ID, TK_INDEXED, TK_LBRACKET>());
}

PResult<ColumnConstraint> Grammar::parse_generated_constraint() {
  if (TRY(eat_if(TK_GENERATED))) {
    TRY(expect<TK_ALWAYS>());
    TRY(expect<TK_AS>());
  } else {
    consume();  // AS
  }
  TRY(expect<TK_LP>());
  Box<Expr> e = TRY(parse_expr(0));
  TRY(expect<TK_RP>());
  ColumnConstraint::Generated g{std::move(e), std::nullopt};
  const TokenType t = TRY(peek_type());
  if (t == TK_ID || kFallback.contains(t)) {
    consume();
    if (iequals(current_.value, "stored")) g.typ = GeneratedColumnType::Stored;
    if (iequals(current_.value, "virtual")) g.typ = GeneratedColumnType::Virtual;
  }
  return ColumnConstraint(std::move(g));
}

PResult<std::vector<NamedTableConstraint>> Grammar::parse_named_table_constraints() {
  std::vector<NamedTableConstraint> list;
  for (;;) {
    const TokenType t = TRY(peek_type());
    if (t == TK_COMMA) {
      consume();
    } else if (!is_table_constraint_start(t)) {
      return list;
    }
    std::optional<Name> name;
    if (TRY(eat_if(TK_CONSTRAINT))) name = TRY(parse_nm());
    TableConstraint c = TRY(parse_table_constraint());
    list.push_back(NamedTableConstraint{std::move(name), std::move(c)});
  }
}

PResult<TableConstraint> Grammar::parse_table_constraint() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  switch (t) {
    case TK_PRIMARY: {
      consume();
      TRY(expect<TK_KEY>());
      TRY(expect<TK_LP>());
      TableConstraint::PrimaryKey pk;
      pk.columns = TRY(parse_sort_list());
      pk.auto_increment = TRY(parse_auto_increment());
      TRY(expect<TK_RP>());
      pk.conflict_clause = TRY(parse_on_conflict());
      return TableConstraint(std::move(pk));
    }
    case TK_UNIQUE: {
      consume();
      TRY(expect<TK_LP>());
      TableConstraint::Unique u;
      u.columns = TRY(parse_sort_list());
      TRY(expect<TK_RP>());
      u.conflict_clause = TRY(parse_on_conflict());
      return TableConstraint(std::move(u));
    }
    case TK_CHECK: {
      consume();
      TRY(expect<TK_LP>());
      Box<Expr> e = TRY(parse_expr(0));
      TRY(expect<TK_RP>());
      return TableConstraint(TableConstraint::Check{std::move(e)});
    }
    case TK_FOREIGN: {
      consume();
      TRY(expect<TK_KEY>());
      const TokenType lp = TRY(peek_type());
      if (lp == TK_EOF) return err(Error::unexpected_eof());
      if (lp != TK_LP) return err(unexpected<TK_LP>());
      auto columns = TRY(parse_eid_list(false));
      const TokenType ref = TRY(peek_type());
      if (ref == TK_EOF) return err(Error::unexpected_eof());
      if (ref != TK_REFERENCES) return err(unexpected<TK_REFERENCES>());
      ForeignKeyClause clause = TRY(parse_foreign_key_clause());
      auto defer = TRY(parse_defer_subclause());
      return TableConstraint(
          TableConstraint::ForeignKey{std::move(columns), std::move(clause), defer});
    }
    default:
      return err(unexpected<TK_PRIMARY, TK_UNIQUE, TK_CHECK, TK_FOREIGN>());
  }
}

// --- foreign keys ------------------------------------------------------------------

PResult<ForeignKeyClause> Grammar::parse_foreign_key_clause() {
  consume();  // REFERENCES
  ForeignKeyClause fk;
  fk.tbl_name = TRY(parse_nm());
  fk.columns = TRY(parse_eid_list(false));
  for (;;) {
    const TokenType t = TRY(peek_type());
    if (t == TK_MATCH) {
      consume();
      Name n = TRY(parse_nm());
      fk.args.push_back(RefArg::Match{std::move(n)});
    } else if (t == TK_ON) {
      consume();
      const Token event = TRY((expect<TK_INSERT, TK_DELETE, TK_UPDATE>()));
      const RefAct act = TRY(parse_ref_act());
      if (event.token_type == TK_INSERT) {
        fk.args.push_back(RefArg::OnInsert{act});
      } else if (event.token_type == TK_DELETE) {
        fk.args.push_back(RefArg::OnDelete{act});
      } else {
        fk.args.push_back(RefArg::OnUpdate{act});
      }
    } else {
      return fk;
    }
  }
}

PResult<RefAct> Grammar::parse_ref_act() {
  const Token t = TRY((expect<TK_SET, TK_CASCADE, TK_RESTRICT, TK_NO>()));
  switch (t.token_type) {
    case TK_SET: {
      const Token what = TRY((expect<TK_NULL, TK_DEFAULT>()));
      return what.token_type == TK_NULL ? RefAct::SetNull : RefAct::SetDefault;
    }
    case TK_CASCADE:
      return RefAct::Cascade;
    case TK_RESTRICT:
      return RefAct::Restrict;
    default:
      TRY(expect<TK_ACTION>());
      return RefAct::NoAction;
  }
}

PResult<std::optional<DeferSubclause>> Grammar::parse_defer_subclause() {
  const TokenType t = TRY(peek_type());
  DeferSubclause d;
  if (t == TK_NOT) {
    consume();
    d.deferrable = false;
  } else if (t != TK_DEFERRABLE) {
    return std::optional<DeferSubclause>{};
  }
  TRY(expect<TK_DEFERRABLE>());
  if (TRY(eat_if(TK_INITIALLY))) {
    const Token when = TRY((expect<TK_DEFERRED, TK_IMMEDIATE>()));
    d.init_deferred = when.token_type == TK_DEFERRED ? InitDeferredPred::InitiallyDeferred
                                                     : InitDeferredPred::InitiallyImmediate;
  }
  return std::optional<DeferSubclause>(d);
}

PResult<bool> Grammar::parse_auto_increment() { return eat_if(TK_AUTOINCR); }

// --- views and virtual tables --------------------------------------------------------

PResult<Stmt> Grammar::parse_create_view(bool temporary, bool materialized) {
  consume();  // VIEW or MATERIALIZED
  if (materialized) TRY(expect<TK_VIEW>());
  const bool if_not_exists = TRY(parse_if_not_exists());
  QualifiedName name = TRY(parse_fullname(false));
  auto columns = TRY(parse_eid_list(!materialized));
  TRY(expect<TK_AS>());
  Select select = TRY(parse_select());
  if (materialized) {
    return Stmt::CreateMaterializedView{if_not_exists, std::move(name), std::move(columns),
                                        std::move(select)};
  }
  if (!columns.empty()) {
    if (const auto count = select.column_count(); count && *count != columns.size()) {
      return err(Error::custom("expected " + std::to_string(columns.size()) + " columns for " +
                               detail::display(name) + " but got " + std::to_string(*count)));
    }
  }
  return Stmt::CreateView{temporary, if_not_exists, std::move(name), std::move(columns),
                          std::move(select)};
}

PResult<Stmt> Grammar::parse_create_virtual_table() {
  consume();  // VIRTUAL
  TRY(expect<TK_TABLE>());
  CreateVirtualTable vt;
  vt.if_not_exists = TRY(parse_if_not_exists());
  vt.tbl_name = TRY(parse_fullname(false));
  TRY(expect<TK_USING>());
  vt.module_name = TRY(parse_nm());
  if (!TRY(eat_if(TK_LP))) return Stmt(std::move(vt));
  for (;;) {
    const TokenType t = TRY(peek_type());
    if (t == TK_EOF) return err(Error::unexpected_eof());
    if (t == TK_RP) {
      consume();
      break;
    }
    vt.args.push_back(TRY(parse_vtab_arg()));
    const Token sep = TRY((expect<TK_COMMA, TK_RP>()));
    if (sep.token_type == TK_RP) break;
  }
  return Stmt(std::move(vt));
}

PResult<std::string> Grammar::parse_vtab_arg() {
  const std::size_t start = offset();
  std::size_t depth = 0;
  for (;;) {
    const TokenType t = TRY(peek_type());
    if (t == TK_EOF) return err(Error::unexpected_eof());
    if (depth == 0 && (t == TK_COMMA || t == TK_RP)) break;
    if (t == TK_LP) ++depth;
    if (t == TK_RP) --depth;
    consume();
  }
  const std::size_t end = offset();
  if (end == start) return err(Error::custom("unexpected COMMA in vtab args"));
  return to_utf8(lexer_.input().substr(start, end - start));
}

// --- CREATE INDEX --------------------------------------------------------------------------

PResult<Stmt> Grammar::parse_create_index() {
  Stmt::CreateIndex ix;
  const Token first = *TRY(eat());
  if (first.token_type == TK_UNIQUE) {
    ix.unique = true;
    TRY(expect<TK_INDEX>());
  }
  ix.if_not_exists = TRY(parse_if_not_exists());
  ix.idx_name = TRY(parse_fullname(false));
  TRY(expect<TK_ON>());
  ix.tbl_name = TRY(parse_nm());
  ix.using_ = TRY(parse_create_index_using());
  TRY(expect<TK_LP>());
  ix.columns = TRY(parse_sort_list());
  TRY(expect<TK_RP>());
  ix.with_clause = TRY(parse_with_parameters());
  ix.where_clause = TRY(parse_where());
  return ix;
}

PResult<std::optional<Name>> Grammar::parse_create_index_using() {
  if (!TRY(eat_if(TK_USING))) return std::optional<Name>{};
  Name n = TRY(parse_nm());
  return std::optional<Name>(std::move(n));
}

PResult<std::vector<std::pair<Name, Box<Expr>>>> Grammar::parse_with_parameters() {
  std::vector<std::pair<Name, Box<Expr>>> params;
  if (!TRY(eat_if(TK_WITH))) return params;
  TRY(expect<TK_LP>());
  for (;;) {
    const TokenType t = TRY(peek_type());
    if (t == TK_EOF) return err(Error::unexpected_eof());
    if (t != TK_RP && t != TK_COMMA && t != TK_ID && !kFallback.contains(t)) {
      return err(unexpected<TK_RP, TK_COMMA, TK_ID>());
    }
    if (t == TK_RP) {
      consume();
      return params;
    }
    if (!params.empty()) TRY(expect<TK_COMMA>());
    Name name = TRY(parse_nm());
    TRY(expect<TK_EQ>());
    Box<Expr> value = TRY(parse_term());
    params.emplace_back(std::move(name), std::move(value));
  }
}

// --- CREATE TRIGGER ------------------------------------------------------------------------

PResult<Stmt> Grammar::parse_create_trigger(bool temporary) {
  consume();  // TRIGGER
  Stmt::CreateTrigger tr;
  tr.temporary = temporary;
  tr.if_not_exists = TRY(parse_if_not_exists());
  tr.trigger_name = TRY(parse_fullname(false));
  TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_BEFORE) {
    consume();
    tr.time = TriggerTime::Before;
  } else if (t == TK_AFTER) {
    consume();
    tr.time = TriggerTime::After;
  } else if (t == TK_INSTEAD) {
    consume();
    TRY(expect<TK_OF>());
    tr.time = TriggerTime::InsteadOf;
  }
  const Token event = TRY((expect<TK_INSERT, TK_UPDATE, TK_DELETE>()));
  if (event.token_type == TK_DELETE) {
    tr.event.kind = TriggerEvent::Kind::Delete;
  } else if (event.token_type == TK_INSERT) {
    tr.event.kind = TriggerEvent::Kind::Insert;
  } else {
    t = TRY(peek_type());
    if (t == TK_EOF) return err(Error::unexpected_eof());
    if (t == TK_OF) {
      consume();
      tr.event = TriggerEvent{TriggerEvent::Kind::UpdateOf, TRY(parse_nm_list())};
    } else {
      tr.event.kind = TriggerEvent::Kind::Update;
    }
  }
  TRY(expect<TK_ON>());
  tr.tbl_name = TRY(parse_fullname(false));
  t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  if (t == TK_FOR) {
    consume();
    TRY(expect<TK_EACH>());
    TRY(expect<TK_ROW>());
    tr.for_each_row = true;
  }
  if (TRY(eat_if(TK_WHEN))) tr.when_clause = TRY(parse_expr(0));
  TRY(expect<TK_BEGIN>());
  tr.commands.push_back(TRY(parse_trigger_cmd()));
  for (;;) {
    t = TRY(peek_type());
    if (t == TK_EOF) return err(Error::unexpected_eof());
    if (t != TK_REPLACE && t != TK_WITH && t != TK_INSERT && t != TK_DELETE && t != TK_UPDATE &&
        t != TK_SELECT && t != TK_VALUES) {
      break;
    }
    tr.commands.push_back(TRY(parse_trigger_cmd()));
  }
  TRY(expect<TK_END>());
  return tr;
}

PResult<TriggerCmd> Grammar::parse_trigger_cmd() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  auto no_returning = [] { return Error::custom("cannot use RETURNING in a trigger"); };
  std::optional<TriggerCmd> cmd;
  switch (t) {
    case TK_REPLACE:
    case TK_INSERT: {
      consume();
      TriggerCmd::Insert ins;
      if (t == TK_REPLACE) {
        ins.or_conflict = ResolveType::Replace;
      } else {
        ins.or_conflict = TRY(parse_or_conflict());
      }
      TRY(expect<TK_INTO>());
      ins.tbl_name = TRY(parse_nm());
      ins.col_names = TRY(parse_nm_list_opt());
      ins.select = TRY(parse_select());
      UpsertAndReturning rest = TRY(parse_upsert());
      if (!rest.returning.empty()) return err(no_returning());
      ins.upsert = std::move(rest.upsert);
      cmd = TriggerCmd(std::move(ins));
      break;
    }
    case TK_UPDATE: {
      consume();
      TriggerCmd::Update up;
      up.or_conflict = TRY(parse_or_conflict());
      up.tbl_name = TRY(parse_nm());
      TRY(expect<TK_SET>());
      up.sets = TRY(parse_set_list());
      up.from = TRY(parse_from_clause_opt());
      up.where_clause = TRY(parse_where());
      if (TRY(next_is(TK_RETURNING))) return err(no_returning());
      cmd = TriggerCmd(std::move(up));
      break;
    }
    case TK_DELETE: {
      consume();
      TRY(expect<TK_FROM>());
      TriggerCmd::Delete del;
      del.tbl_name = TRY(parse_nm());
      del.where_clause = TRY(parse_where());
      if (TRY(next_is(TK_RETURNING))) return err(no_returning());
      cmd = TriggerCmd(std::move(del));
      break;
    }
    case TK_WITH:
    case TK_SELECT:
    case TK_VALUES: {
      auto with = TRY(parse_with());
      Select s = TRY(parse_select_without_cte(std::move(with)));
      cmd = TriggerCmd(TriggerCmd::Select{std::move(s)});
      break;
    }
    default:
      return err(
          unexpected<TK_INSERT, TK_REPLACE, TK_UPDATE, TK_DELETE, TK_WITH, TK_SELECT, TK_VALUES>());
  }
  TRY(expect<TK_SEMI>());
  return std::move(*cmd);
}

// --- CREATE TYPE ---------------------------------------------------------------------------

PResult<Stmt> Grammar::parse_create_type() {
  consume();  // TYPE
  Stmt::CreateType ct;
  ct.if_not_exists = TRY(parse_if_not_exists());
  const auto name = TRY(eat());
  if (!name || name->token_type != TK_ID) return err(Error::parse_error("expected type name"));
  ct.type_name = to_utf8(name->value);
  if (TRY(eat_if(TK_AS))) {
    const auto tok = TRY(peek());
    if (tok && (tok->token_type == TK_ID || kFallback.contains(tok->token_type))) {
      if (iequals(tok->value, "struct") || iequals(tok->value, "union")) {
        const bool is_struct = iequals(tok->value, "struct");
        consume();
        auto fields = TRY(parse_type_field_list());
        if (is_struct) {
          ct.body = CreateTypeBody::Struct{std::move(fields)};
        } else {
          ct.body = CreateTypeBody::Union{std::move(fields)};
        }
        return ct;
      }
      return err(
          Error::parse_error("expected STRUCT or UNION after AS, got " + to_utf8(tok->value)));
    }
    return err(Error::parse_error("expected STRUCT or UNION after AS"));
  }
  CreateTypeBody::CustomType custom;
  if (TRY(eat_if(TK_LP))) {
    for (;;) {
      const auto param = TRY(eat());
      if (!param || param->token_type != TK_ID) {
        return err(Error::parse_error("expected parameter name"));
      }
      TypeParam p{to_utf8(param->value), std::nullopt};
      if (TRY(next_is(TK_ID))) {
        consume();
        p.ty = ascii_lowercase(to_utf8(current_.value));
      }
      custom.params.push_back(std::move(p));
      if (!TRY(eat_if(TK_COMMA))) break;
    }
    TRY(expect<TK_RP>());
  }
  const auto base = TRY(eat());
  if (!base || base->token_type != TK_ID) return err(Error::parse_error("expected BASE keyword"));
  if (!iequals(base->value, "base")) {
    return err(Error::parse_error("expected BASE, got " + to_utf8(base->value)));
  }
  const auto base_type = TRY(eat());
  if (!base_type || base_type->token_type != TK_ID) {
    return err(Error::parse_error("expected base type name"));
  }
  // ASCII folding, as for every other word of the dialect.
  custom.base = ascii_lowercase(to_utf8(base_type->value));
  if (custom.base != "text" && custom.base != "integer" && custom.base != "real" &&
      custom.base != "blob") {
    return err(Error::parse_error("invalid base type '" + custom.base +
                                  "', must be one of: text, integer, real, blob"));
  }
  for (;;) {
    const auto tok = TRY(peek());
    if (!tok) break;
    if (tok->token_type == TK_DEFAULT) {
      consume();
      custom.default_ = TRY(parse_expr(0));
    } else if (tok->token_type == TK_ID && iequals(tok->value, "encode")) {
      consume();
      custom.encode = TRY(parse_expr(0));
    } else if (tok->token_type == TK_ID && iequals(tok->value, "decode")) {
      consume();
      custom.decode = TRY(parse_expr(0));
    } else if (tok->token_type == TK_ID && iequals(tok->value, "operator")) {
      consume();
      custom.operators.push_back(TRY(parse_type_operator()));
    } else {
      break;
    }
  }
  ct.body = std::move(custom);
  return ct;
}

PResult<TypeOperator> Grammar::parse_type_operator() {
  const Token lit = TRY(expect<TK_STRING>());
  TypeOperator op;
  // The symbol itself: the literal's quotes removed and its doubled quotes
  // reduced, so that printing can quote it again.
  std::string_view text = lit.value;
  if (text.size() > 1 && text.front() == '\'' && text.back() == '\'') {
    text = text.substr(1, text.size() - 2);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    op.op.push_back(text[i]);
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  op.op = to_utf8(op.op);
  if (TRY(eat_if(TK_LP))) {
    if (!TRY(eat())) return err(Error::unexpected_eof());
    TRY(expect<TK_RP>());
    TRY(expect<TK_PTR>());
    const auto fn = TRY(eat());
    if (!fn || fn->token_type != TK_ID) {
      return err(Error::parse_error("expected function name in OPERATOR clause"));
    }
    op.func_name = to_utf8(fn->value);
    return op;
  }
  const auto tok = TRY(peek());
  if (tok && tok->token_type == TK_ID && !iequals(tok->value, "encode") &&
      !iequals(tok->value, "decode") && !iequals(tok->value, "operator") &&
      !iequals(tok->value, "default")) {
    consume();
    op.func_name = to_utf8(tok->value);
  }
  return op;
}

// --- CREATE DOMAIN -------------------------------------------------------------------------

PResult<Stmt> Grammar::parse_create_domain() {
  consume();  // DOMAIN
  Stmt::CreateDomain d;
  d.if_not_exists = TRY(parse_if_not_exists());
  const auto name = TRY(eat());
  if (!name || name->token_type != TK_ID) return err(Error::parse_error("expected domain name"));
  d.domain_name = to_utf8(name->value);
  TRY(expect<TK_AS>());
  const auto base = TRY(eat());
  if (!base || base->token_type != TK_ID) return err(Error::parse_error("expected base type name"));
  d.base_type = to_utf8(base->value);
  bool has_default = false;
  bool has_null = false;
  for (;;) {
    const TokenType t = TRY(peek_type());
    if (t == TK_DEFAULT) {
      consume();
      if (has_default) {
        return err(Error::parse_error("multiple DEFAULT clauses in domain definition"));
      }
      d.default_ = TRY(parse_expr(0));
      has_default = true;
    } else if (t == TK_NOT) {
      consume();
      TRY(expect<TK_NULL>());
      if (has_null) {
        return err(Error::parse_error("conflicting NULL/NOT NULL clauses in domain definition"));
      }
      if (d.not_null) {
        return err(Error::parse_error("duplicate NOT NULL clause in domain definition"));
      }
      d.not_null = true;
    } else if (t == TK_NULL) {
      consume();
      if (d.not_null) {
        return err(Error::parse_error("conflicting NULL/NOT NULL clauses in domain definition"));
      }
      has_null = true;
    } else if (t == TK_CONSTRAINT || t == TK_CHECK) {
      std::optional<std::string> constraint_name;
      if (t == TK_CONSTRAINT) {
        consume();
        const auto cn = TRY(eat());
        if (!cn || cn->token_type != TK_ID) {
          return err(Error::parse_error("expected constraint name"));
        }
        constraint_name = to_utf8(cn->value);
        const TokenType c = TRY(peek_type());
        if (c == TK_EOF) return err(Error::unexpected_eof());
        if (c != TK_CHECK) return err(unexpected<TK_CHECK>());
      }
      consume();  // CHECK
      TRY(expect<TK_LP>());
      Box<Expr> e = TRY(parse_expr(0));
      TRY(expect<TK_RP>());
      d.constraints.push_back(DomainConstraint{std::move(constraint_name), std::move(e)});
    } else {
      break;
    }
  }
  return d;
}

// --- CREATE SEQUENCE -----------------------------------------------------------------------

PResult<Stmt> Grammar::parse_create_sequence() {
  consume();  // SEQUENCE
  Stmt::CreateSequence s;
  s.if_not_exists = TRY(parse_if_not_exists());
  s.seq_name = TRY(parse_fullname(false));
  for (;;) {
    const auto tok = TRY(peek());
    if (!tok) break;
    if (tok->token_type == TK_ID) {
      // Option words fold ASCII letters only, like every other word here.
      const std::string word = ascii_uppercase(tok->value);
      if (word == "START") {
        consume();
        TRY(eat_if(TK_WITH));
        s.start = TRY(parse_sequence_i64());
      } else if (word == "INCREMENT") {
        consume();
        TRY(eat_if(TK_BY));
        s.increment = TRY(parse_sequence_i64());
      } else if (word == "MINVALUE") {
        consume();
        s.min_value = TRY(parse_sequence_i64());
      } else if (word == "MAXVALUE") {
        consume();
        s.max_value = TRY(parse_sequence_i64());
      } else if (word == "CYCLE") {
        consume();
        s.cycle = true;
      } else {
        break;
      }
    } else if (tok->token_type == TK_NO) {
      consume();
      const auto next = TRY(peek());
      if (!next || next->token_type != TK_ID || !iequals(next->value, "cycle")) {
        return err(Error::parse_error("expected CYCLE after NO"));
      }
      consume();
      s.cycle = false;
    } else {
      break;
    }
  }
  return s;
}

PResult<std::int64_t> Grammar::parse_sequence_i64() {
  const TokenType t = TRY(peek_type());
  if (t == TK_EOF) return err(Error::unexpected_eof());
  std::int64_t sign = 1;
  if (t == TK_PLUS || t == TK_MINUS) {
    consume();
    if (t == TK_MINUS) sign = -1;
  }
  const Token lit = TRY(expect<TK_INTEGER>());
  const std::string_view text = lit.value;
  std::int64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  const bool all_digits = text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!all_digits || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      (ec == std::errc() && ptr != text.data() + text.size())) {
    return err(Error::parse_error(
        "invalid integer in sequence definition: invalid digit found in string"));
  }
  if (ec == std::errc::result_out_of_range) {
    return err(Error::parse_error(
        "invalid integer in sequence definition: number too large to fit in target type"));
  }
  return magnitude * sign;
}

}  // namespace qorda_parser::parser
