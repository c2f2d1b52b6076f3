#include "engine/core/incremental/circuit.h"

#include "engine/core/incremental/logical_to_ast.h"
#include "engine/parser/ast/debug.h"

namespace qorda_core::incremental {

namespace ast = qorda_parser::ast;
namespace lg = translate::logical;
using LE = lg::LogicalExpr;

std::string DbspExpr::debug() const {
  switch (kind) {
    case Kind::Column:
      return "Column(" + column + ")";
    case Kind::Literal:
      return "Literal(" + value.debug() + ")";
    case Kind::Binary:
      break;
  }
  return "BinaryExpr { left: " + left->debug() + ", op: " + std::string(ast::enum_name(op)) +
         ", right: " + right->debug() + " }";
}

Delta DeltaSet::get(const std::string& table) const {
  const auto it = deltas.find(table);
  return it == deltas.end() ? Delta{} : it->second;
}

bool DeltaSet::all_empty() const {
  for (const auto& [name, d] : deltas) {
    if (!d.empty()) return false;
  }
  return true;
}

std::int64_t DbspCircuit::add_node(DbspOperator op, std::vector<std::int64_t> inputs,
                                   std::unique_ptr<IncrementalOperator> executable) {
  const std::int64_t id = next_id_++;
  nodes_.emplace(id, DbspNode{id, std::move(op), std::move(inputs), std::move(executable)});
  return id;
}

VResult<Delta> DbspCircuit::execute_node(std::int64_t id, const DeltaSet& input, bool commit,
                                         DbspStateCursors* cursors) {
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return ombry::err(VarloError::parse("Node not found"));
  DbspNode& node = it->second;
  DeltaPair pair;
  if (node.op.kind == DbspOperator::Kind::Input) {
    pair.left = input.get(node.op.name);
  } else {
    // Inputs depth first, in order; a binary operator reads the first two.
    std::vector<Delta> outs;
    for (const std::int64_t in : node.inputs)
      outs.push_back(TRY(execute_node(in, input, commit, cursors)));
    if (!outs.empty()) pair.left = std::move(outs[0]);
    if (outs.size() > 1) pair.right = std::move(outs[1]);
  }
  if (commit) return node.executable->commit(std::move(pair), cursors);
  EvalState state = EvalState::init(std::move(pair));
  return node.executable->eval(state, cursors);
}

VResult<Delta> DbspCircuit::run(const DeltaSet& input, DbspStateCursors* cursors) {
  if (!root_) return ombry::err(VarloError::parse("Circuit has no root node"));
  return execute_node(*root_, input, false, cursors);
}

VResult<Delta> DbspCircuit::commit(const DeltaSet& input, DbspStateCursors* cursors) {
  if (input.all_empty() || !root_) return Delta{};
  return execute_node(*root_, input, true, cursors);
}

VResult<Delta> DbspCircuit::commit_unchanged(DbspStateCursors* cursors) {
  if (!root_) return Delta{};
  return execute_node(*root_, DeltaSet{}, true, cursors);
}

namespace {

VarloError refused(std::string text) { return VarloError::parse(std::move(text)); }

bool is_comparison(ast::Operator op) {
  using O = ast::Operator;
  return op == O::Equals || op == O::NotEquals || op == O::Less || op == O::LessEquals ||
         op == O::Greater || op == O::GreaterEquals;
}

bool is_and_or(ast::Operator op) { return op == ast::Operator::And || op == ast::Operator::Or; }

bool column_or_literal(const LE& e) { return e.get_if<LE::Column>() || e.get_if<LE::Literal>(); }

LE temp_column() { return LE{LE::Column{lg::ColumnRef{std::string(kTempFilterColumn), {}}}}; }

// The part of a filter condition that is computed into the temporary
// column: the first complex operand found from the top; `operand` tells
// whether it is compared with something or stands as a condition itself.
struct ComplexPart {
  const LE* expr;
  bool operand;
};

ComplexPart complex_part(const LE& predicate) {
  const LE* at = &predicate;
  while (const auto* b = at->get_if<LE::BinaryExpr>()) {
    if (is_and_or(b->op)) {
      if (DbspCompiler::predicate_needs_projection(*b->left)) {
        at = &*b->left;
      } else if (DbspCompiler::predicate_needs_projection(*b->right)) {
        at = &*b->right;
      } else {
        break;
      }
      continue;
    }
    if (is_comparison(b->op)) {
      if (!column_or_literal(*b->left)) return {&*b->left, true};
      if (!column_or_literal(*b->right)) return {&*b->right, true};
    }
    break;
  }
  return {at, false};
}

// How many operands replace_complex_with_temp turns into the temporary
// column; the one column holds the value of only one of them.
std::size_t complex_parts(const LE& e) {
  if (const auto* b = e.get_if<LE::BinaryExpr>()) {
    if (is_and_or(b->op)) return complex_parts(*b->left) + complex_parts(*b->right);
    if (!DbspCompiler::predicate_needs_projection(e)) return 0;
    return column_or_literal(*b->left) && column_or_literal(*b->right) ? 0 : 1;
  }
  return DbspCompiler::predicate_needs_projection(e) ? 1 : 0;
}

std::optional<std::size_t> exact_column(const lg::LogicalSchema& schema, const std::string& name) {
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    if (schema.columns[i].name == name) return i;
  }
  return std::nullopt;
}

std::string node_kind_name(const lg::LogicalPlan& plan) {
  static const char* const names[] = {
      "Projection", "Filter",   "Aggregate",     "Join",   "Sort",    "Limit", "TableScan",
      "Union",      "Distinct", "EmptyRelation", "Values", "WithCTE", "CTERef"};
  return names[plan.node.index()];
}

std::unique_ptr<ProjectOperator> passthrough(std::size_t count, std::vector<std::string> in,
                                             std::vector<std::string> out) {
  std::vector<ProjectColumn> columns;
  for (std::size_t i = 0; i < count; ++i) {
    columns.push_back(ProjectColumn::of_trivial(TrivialExpression::column(i), in.size()));
  }
  return std::make_unique<ProjectOperator>(std::move(columns), std::move(in), std::move(out));
}

}  // namespace

DbspExpr DbspCompiler::compile_expr(const LE& expr) {
  DbspExpr out;
  if (const auto* a = expr.get_if<LE::Alias>()) return compile_expr(*a->expr);
  if (const auto* c = expr.get_if<LE::Column>()) {
    out.kind = DbspExpr::Kind::Column;
    out.column = c->column.name;
  } else if (const auto* l = expr.get_if<LE::Literal>()) {
    out.value = l->value;
  } else if (const auto* b = expr.get_if<LE::BinaryExpr>()) {
    out.kind = DbspExpr::Kind::Binary;
    out.op = b->op;
    out.left = std::make_shared<const DbspExpr>(compile_expr(*b->left));
    out.right = std::make_shared<const DbspExpr>(compile_expr(*b->right));
  }
  return out;
}

bool DbspCompiler::predicate_needs_projection(const LE& expr) {
  if (const auto* b = expr.get_if<LE::BinaryExpr>()) {
    if (is_and_or(b->op)) {
      return predicate_needs_projection(*b->left) || predicate_needs_projection(*b->right);
    }
    return !(is_comparison(b->op) && b->left->get_if<LE::Column>() && column_or_literal(*b->right));
  }
  return !column_or_literal(expr);
}

LE DbspCompiler::replace_complex_with_temp(const LE& expr) {
  if (const auto* b = expr.get_if<LE::BinaryExpr>()) {
    if (is_and_or(b->op)) {
      return LE{LE::BinaryExpr{replace_complex_with_temp(*b->left), b->op,
                               replace_complex_with_temp(*b->right)}};
    }
    if (!predicate_needs_projection(expr)) return expr;
    if (!column_or_literal(*b->left)) return LE{LE::BinaryExpr{temp_column(), b->op, *b->right}};
    if (!column_or_literal(*b->right)) return LE{LE::BinaryExpr{*b->left, b->op, temp_column()}};
    return expr;
  }
  if (predicate_needs_projection(expr)) {
    return LE{LE::BinaryExpr{temp_column(), ast::Operator::Equals,
                             LE{LE::Literal{types::Value::integer(1)}}}};
  }
  return expr;
}

VResult<FilterPredicate> DbspCompiler::compile_filter_predicate(const LE& expr,
                                                                const lg::LogicalSchema& schema) {
  using K = FilterPredicate::Kind;
  auto position = [&](const std::string& name) -> VResult<std::size_t> {
    if (auto i = exact_column(schema, name)) return *i;
    return ombry::err(refused("Column '" + name + "' not found in schema for filter"));
  };
  if (const auto* b = expr.get_if<LE::BinaryExpr>()) {
    const auto* lc = b->left->get_if<LE::Column>();
    const auto* rl = b->right->get_if<LE::Literal>();
    const auto* rc = b->right->get_if<LE::Column>();
    if (lc && (rl || rc)) {
      static const std::pair<ast::Operator, std::pair<K, K>> kinds[] = {
          {ast::Operator::Equals, {K::Equals, K::ColumnEquals}},
          {ast::Operator::NotEquals, {K::NotEquals, K::ColumnNotEquals}},
          {ast::Operator::Greater, {K::GreaterThan, K::ColumnGreaterThan}},
          {ast::Operator::GreaterEquals, {K::GreaterThanOrEqual, K::ColumnGreaterThanOrEqual}},
          {ast::Operator::Less, {K::LessThan, K::ColumnLessThan}},
          {ast::Operator::LessEquals, {K::LessThanOrEqual, K::ColumnLessThanOrEqual}},
      };
      const std::size_t left = TRY(position(lc->column.name));
      const std::size_t right = rc ? TRY(position(rc->column.name)) : 0;
      for (const auto& [op, kind] : kinds) {
        if (op != b->op) continue;
        if (rl) return FilterPredicate::compare(kind.first, left, rl->value);
        return FilterPredicate::columns(kind.second, left, right);
      }
      return ombry::err(
          refused("Unsupported operator in filter: " + std::string(ast::enum_name(b->op))));
    }
    if (is_and_or(b->op)) {
      FilterPredicate l = TRY(compile_filter_predicate(*b->left, schema));
      FilterPredicate r = TRY(compile_filter_predicate(*b->right, schema));
      return b->op == ast::Operator::And ? FilterPredicate::both(std::move(l), std::move(r))
                                         : FilterPredicate::either(std::move(l), std::move(r));
    }
    return ombry::err(refused("Filter predicate must be column op value or column op column"));
  }
  if (const auto* n = expr.get_if<LE::IsNull>()) {
    const auto* c = n->expr->get_if<LE::Column>();
    if (!c) return ombry::err(refused("IS NULL/IS NOT NULL expects a column reference"));
    const auto i = exact_column(schema, c->column.name);
    if (!i) {
      return ombry::err(
          refused("Column '" + c->column.name + "' not found in schema for IS NULL filter"));
    }
    return n->negated ? FilterPredicate::is_not_null(*i) : FilterPredicate::is_null(*i);
  }
  return ombry::err(refused("Unsupported filter expression: " + lg::to_string(expr)));
}

std::string DbspCompiler::extract_source_identifier(const lg::LogicalPlan& plan) {
  using P = lg::LogicalPlan;
  if (const auto* s = plan.get_if<P::TableScan>()) return s->table_name;
  if (const auto* p = plan.get_if<P::Projection>()) return extract_source_identifier(*p->input);
  if (const auto* f = plan.get_if<P::Filter>()) return extract_source_identifier(*f->input);
  if (const auto* s = plan.get_if<P::Sort>()) return extract_source_identifier(*s->input);
  if (const auto* l = plan.get_if<P::Limit>()) return extract_source_identifier(*l->input);
  if (const auto* w = plan.get_if<P::WithCTE>()) return extract_source_identifier(*w->body);
  if (const auto* a = plan.get_if<P::Aggregate>()) {
    return "agg_" + extract_source_identifier(*a->input);
  }
  if (const auto* j = plan.get_if<P::Join>()) {
    return "join_" + extract_source_identifier(*j->left) + "_" +
           extract_source_identifier(*j->right);
  }
  if (const auto* u = plan.get_if<P::Union>()) {
    if (u->inputs.empty()) return "union_empty";
    std::string out = "union";
    for (const auto& in : u->inputs) out += "_" + extract_source_identifier(*in);
    return out;
  }
  if (const auto* d = plan.get_if<P::Distinct>()) {
    return "distinct_" + extract_source_identifier(*d->input);
  }
  if (plan.get_if<P::EmptyRelation>()) return "empty";
  if (plan.get_if<P::Values>()) return "values";
  return "cte_" + plan.get_if<P::CTERef>()->name;
}

VResult<ProjectColumn> DbspCompiler::compile_expression(const LE& expr,
                                                        const lg::LogicalSchema& input) {
  if (const auto* a = expr.get_if<LE::Alias>()) return compile_expression(*a->expr, input);
  const ast::Expr tree = TRY(logical_to_ast_expr_with_schema(expr, input));
  std::vector<std::string> names = input.column_names();
  if (auto t = TrivialExpression::from_expr(tree, names)) {
    return ProjectColumn::of_trivial(std::move(*t), names.size());
  }
  if (!expressions_) {
    return ombry::err(refused("Expression needs the SQL translator: " + lg::to_string(expr)));
  }
  ProjectColumn::Program program = TRY(expressions_(tree, names));
  return ProjectColumn::of_program(std::move(program), names.size());
}

VResult<std::int64_t> DbspCompiler::compile_filter(const lg::LogicalPlan::Filter& filter) {
  const std::int64_t input = TRY(compile_plan(*filter.input));
  const lg::SchemaRef& in_schema = filter.input->schema_ref();
  const LE& predicate = filter.predicate;
  if (!predicate_needs_projection(predicate)) {
    FilterPredicate p = TRY(compile_filter_predicate(predicate, *in_schema));
    return circuit_.add_node(
        DbspOperator{DbspOperator::Kind::Filter, {}, {compile_expr(predicate)}, in_schema}, {input},
        std::make_unique<FilterOperator>(std::move(p)));
  }
  if (complex_parts(predicate) > 1) {
    return ombry::err(
        refused("Only one computed operand is supported in a filter: " + lg::to_string(predicate)));
  }
  // The computed operand goes into a column of its own, the filter reads
  // that column, and a last projection drops it. A condition that is no
  // comparison is kept where it is true, its value taken as a truth value
  // (NOT NOT gives 1 for every value SQL's WHERE keeps).
  const ComplexPart chosen = complex_part(predicate);
  const LE& part = *chosen.expr;
  const std::vector<std::string> names = in_schema->column_names();
  auto extended = std::make_shared<lg::LogicalSchema>(*in_schema);
  lg::ColumnInfo temp;
  temp.name = std::string(kTempFilterColumn);
  extended->columns.push_back(std::move(temp));
  std::vector<std::string> ext_names = extended->column_names();

  std::vector<ProjectColumn> columns;
  std::vector<DbspExpr> descs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    columns.push_back(ProjectColumn::of_trivial(TrivialExpression::column(i), names.size()));
    descs.push_back(compile_expr(LE{LE::Column{lg::ColumnRef{names[i], {}}}}));
  }
  if (!chosen.operand && !part.get_if<LE::BinaryExpr>()) {
    ast::Expr tree = TRY(logical_to_ast_expr_with_schema(part, *in_schema));
    tree = ast::Expr::Unary{ast::UnaryOperator::Not,
                            ast::Expr::Unary{ast::UnaryOperator::Not, std::move(tree)}};
    if (!expressions_) {
      return ombry::err(refused("Expression needs the SQL translator: " + lg::to_string(part)));
    }
    columns.push_back(ProjectColumn::of_program(TRY(expressions_(tree, names)), names.size()));
  } else {
    columns.push_back(TRY(compile_expression(part, *in_schema)));
  }
  descs.push_back(compile_expr(part));
  const std::int64_t computed = circuit_.add_node(
      DbspOperator{DbspOperator::Kind::Projection, {}, std::move(descs), extended}, {input},
      std::make_unique<ProjectOperator>(std::move(columns), names, ext_names));

  const LE replaced = replace_complex_with_temp(predicate);
  FilterPredicate p = TRY(compile_filter_predicate(replaced, *extended));
  const std::int64_t filtered = circuit_.add_node(
      DbspOperator{DbspOperator::Kind::Filter, {}, {compile_expr(replaced)}, extended}, {computed},
      std::make_unique<FilterOperator>(std::move(p)));

  std::vector<DbspExpr> back;
  for (const auto& n : names) back.push_back(compile_expr(LE{LE::Column{lg::ColumnRef{n, {}}}}));
  return circuit_.add_node(
      DbspOperator{DbspOperator::Kind::Projection, {}, std::move(back), in_schema}, {filtered},
      passthrough(names.size(), ext_names, names));
}

VResult<std::int64_t> DbspCompiler::compile_plan(const lg::LogicalPlan& plan) {
  using P = lg::LogicalPlan;
  if (const auto* s = plan.get_if<P::TableScan>()) {
    return circuit_.add_node(DbspOperator{DbspOperator::Kind::Input, s->table_name, {}, s->schema},
                             {}, std::make_unique<InputOperator>(s->table_name));
  }
  if (const auto* p = plan.get_if<P::Projection>()) {
    const std::int64_t input = TRY(compile_plan(*p->input));
    const lg::LogicalSchema& in_schema = p->input->schema();
    std::vector<ProjectColumn> columns;
    std::vector<DbspExpr> descs;
    for (const LE& e : p->exprs) {
      descs.push_back(compile_expr(e));
      columns.push_back(TRY(compile_expression(e, in_schema)));
    }
    return circuit_.add_node(
        DbspOperator{DbspOperator::Kind::Projection, {}, std::move(descs), p->schema}, {input},
        std::make_unique<ProjectOperator>(std::move(columns), in_schema.column_names(),
                                          p->schema->column_names()));
  }
  if (const auto* f = plan.get_if<P::Filter>()) return compile_filter(*f);
  if (const auto* u = plan.get_if<P::Union>()) {
    if (u->inputs.size() != 2) {
      return ombry::err(
          refused("UNION requires exactly 2 inputs, got " + std::to_string(u->inputs.size())));
    }
    const std::string left_id = extract_source_identifier(*u->inputs[0]);
    const std::string right_id = extract_source_identifier(*u->inputs[1]);
    const std::int64_t left = TRY(compile_plan(*u->inputs[0]));
    const std::int64_t right = TRY(compile_plan(*u->inputs[1]));
    const UnionMode mode = u->all ? UnionMode::all(left_id, right_id) : UnionMode::distinct_rows();
    return circuit_.add_node(DbspOperator{DbspOperator::Kind::Merge, {}, {}, u->schema},
                             {left, right},
                             std::make_unique<MergeOperator>(circuit_.next_id(), mode));
  }
  if (const auto* j = plan.get_if<P::Join>()) return compile_join(*j);
  if (const auto* a = plan.get_if<P::Aggregate>()) return compile_aggregate(*a);
  if (const auto* d = plan.get_if<P::Distinct>()) return compile_distinct(*d);
  return ombry::err(refused(
      "Unsupported operator in DBSP compiler: only Filter, Projection, Join, Aggregate, and Union "
      "are supported, got: \"" +
      node_kind_name(plan) + "\""));
}

VResult<DbspCircuit> DbspCompiler::compile(const lg::LogicalPlan& plan) {
  const std::int64_t root = TRY(compile_plan(plan));
  circuit_.set_root(root, plan.schema_ref());
  return std::move(circuit_);
}

}  // namespace qorda_core::incremental
