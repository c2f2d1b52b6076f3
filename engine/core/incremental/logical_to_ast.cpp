#include "engine/core/incremental/logical_to_ast.h"

#include <cmath>
#include <cstdio>

#include "common/hex.h"
#include "common/quote.h"
#include "common/utf8.h"

namespace qorda_core::incremental {

namespace ast = qorda_parser::ast;
namespace lg = translate::logical;
using E = ast::Expr;

namespace {

ast::Expr literal(ast::Literal::Kind kind, std::string text) {
  return E::Literal{ast::Literal{kind, std::move(text)}};
}

// A real's text that reads back as the same real, never as an integer.
std::string real_text(double d) {
  if (std::isinf(d)) return d > 0 ? "1e999" : "-1e999";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  std::string s = buf;
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

VResult<ast::Expr> value_literal(const types::Value& v) {
  if (v.is_null()) return literal(ast::Literal::Kind::Null, "");
  if (v.is_integer()) return literal(ast::Literal::Kind::Numeric, std::to_string(*v.as_integer()));
  if (v.is_float()) return literal(ast::Literal::Kind::Numeric, real_text(*v.as_float()));
  if (v.is_text()) {
    return literal(ast::Literal::Kind::String, ombry::quote::sql(v.as_text().value(), '\''));
  }
  return literal(ast::Literal::Kind::Blob,
                 ombry::hex::encode(std::span<const std::uint8_t>(v.as_blob())));
}

VResult<ast::Expr> refuse(const lg::LogicalExpr& e) {
  return ombry::err(
      VarloError::parse("Cannot convert LogicalExpr to AST Expr: " + lg::to_string(e)));
}

}  // namespace

VResult<ast::Expr> logical_to_ast_expr_with_schema(const lg::LogicalExpr& expr,
                                                   const lg::LogicalSchema& schema) {
  auto conv = [&](const lg::LogicalExpr& e) { return logical_to_ast_expr_with_schema(e, schema); };
  auto list = [&](const std::vector<lg::LogicalExpr>& in) -> VResult<ast::ExprList> {
    ast::ExprList out;
    for (const auto& e : in) out.emplace_back(TRY(conv(e)));
    return out;
  };
  if (const auto* c = expr.get_if<lg::LogicalExpr::Column>()) {
    const auto found = schema.find_column(c->column.name, c->column.table);
    if (!found) {
      const std::string table =
          c->column.table ? "Some(\"" + *c->column.table + "\")" : std::string("None");
      return ombry::err(VarloError::parse("Column '" + c->column.name + "' with table " + table +
                                          " not found in schema"));
    }
    return E::Register{found->first};
  }
  if (const auto* l = expr.get_if<lg::LogicalExpr::Literal>()) return value_literal(l->value);
  if (const auto* b = expr.get_if<lg::LogicalExpr::BinaryExpr>()) {
    return E::Binary{TRY(conv(*b->left)), b->op, TRY(conv(*b->right))};
  }
  if (const auto* a = expr.get_if<lg::LogicalExpr::AggregateFunction>()) {
    const char* name = nullptr;
    switch (a->fun) {
      case lg::AggFunc::Avg:
        name = "AVG";
        break;
      case lg::AggFunc::Count:
        name = "COUNT";
        break;
      case lg::AggFunc::Max:
        name = "MAX";
        break;
      case lg::AggFunc::Min:
        name = "MIN";
        break;
      case lg::AggFunc::Sum:
        name = "SUM";
        break;
      default:
        return ombry::err(VarloError::parse("Unsupported aggregate function: " +
                                            std::string(lg::agg_func_name(a->fun))));
    }
    E::FunctionCall f;
    f.name = ast::Name::bare(name);
    if (a->distinct) f.distinctness = ast::Distinctness::Distinct;
    f.args = TRY(list(a->args));
    return f;
  }
  if (const auto* s = expr.get_if<lg::LogicalExpr::ScalarFunction>()) {
    E::FunctionCall f;
    f.name = ast::Name::bare(s->fun);
    f.args = TRY(list(s->args));
    return f;
  }
  if (const auto* in = expr.get_if<lg::LogicalExpr::InList>()) {
    return E::InList{TRY(conv(*in->expr)), in->negated, TRY(list(in->list))};
  }
  if (const auto* n = expr.get_if<lg::LogicalExpr::IsNull>()) {
    ast::Expr test = E::IsNull{TRY(conv(*n->expr))};
    if (!n->negated) return test;
    return E::Unary{ast::UnaryOperator::Not, std::move(test)};
  }
  if (const auto* bt = expr.get_if<lg::LogicalExpr::Between>()) {
    const ast::Expr operand = TRY(conv(*bt->expr));
    ast::Expr low = TRY(conv(*bt->low));
    ast::Expr high = TRY(conv(*bt->high));
    if (!bt->negated) {
      return E::Binary{E::Binary{operand, ast::Operator::GreaterEquals, std::move(low)},
                       ast::Operator::And,
                       E::Binary{operand, ast::Operator::LessEquals, std::move(high)}};
    }
    return E::Binary{E::Binary{operand, ast::Operator::Less, std::move(low)}, ast::Operator::Or,
                     E::Binary{operand, ast::Operator::Greater, std::move(high)}};
  }
  if (const auto* lk = expr.get_if<lg::LogicalExpr::Like>()) {
    E::Like out{TRY(conv(*lk->expr)), lk->negated, ast::LikeOperator::Like, TRY(conv(*lk->pattern)),
                std::nullopt};
    if (lk->escape) {
      std::string ch;
      ombry::utf8::append(ch, *lk->escape);
      out.escape = literal(ast::Literal::Kind::String, ombry::quote::sql(ch, '\''));
    }
    return out;
  }
  if (const auto* c = expr.get_if<lg::LogicalExpr::Cast>()) {
    return E::Cast{TRY(conv(*c->expr)), c->type_name};
  }
  return refuse(expr);
}

}  // namespace qorda_core::incremental
