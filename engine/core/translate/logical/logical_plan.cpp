#include "engine/core/translate/logical/logical_plan.h"

#include "common/utf8.h"
#include "engine/core/types/compare.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::translate::logical {

std::string_view agg_func_name(AggFunc f) {
  switch (f) {
    case AggFunc::Avg:
      return "Avg";
    case AggFunc::Count:
      return "Count";
    case AggFunc::GroupConcat:
      return "GroupConcat";
    case AggFunc::Max:
      return "Max";
    case AggFunc::Min:
      return "Min";
    case AggFunc::StringAgg:
      return "StringAgg";
    case AggFunc::Sum:
      return "Sum";
    case AggFunc::Total:
      return "Total";
    case AggFunc::ArrayAgg:
      return "ArrayAgg";
  }
  return "";
}

std::optional<std::pair<std::size_t, const ColumnInfo*>> LogicalSchema::find_column(
    std::string_view name, const std::optional<std::string>& table) const {
  if (table && table->find('.') != std::string::npos) {
    const std::size_t dot = table->find('.');
    const std::string_view q(*table);
    if (q.find('.', dot + 1) == std::string_view::npos) {
      const std::string_view db = q.substr(0, dot);
      const std::string_view t = q.substr(dot + 1);
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const ColumnInfo& c = columns[i];
        if (c.name == name && c.database && *c.database == db && c.table && *c.table == t)
          return std::make_pair(i, &c);
      }
      return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnInfo& c = columns[i];
    if (c.name != name) continue;
    if (!table) return std::make_pair(i, &c);
    if ((c.table_alias && *c.table_alias == *table) || (c.table && *c.table == *table))
      return std::make_pair(i, &c);
  }
  return std::nullopt;
}

std::vector<std::string> LogicalSchema::column_names() const {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

bool LogicalExpr::Literal::operator==(const Literal& o) const {
  return value.as_ref() == o.value.as_ref();
}

namespace {

bool same_plan(const PlanRef& a, const PlanRef& b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

}  // namespace

bool LogicalExpr::InSubquery::operator==(const InSubquery& o) const {
  return expr == o.expr && same_plan(subquery, o.subquery) && negated == o.negated;
}
bool LogicalExpr::Exists::operator==(const Exists& o) const {
  return same_plan(subquery, o.subquery) && negated == o.negated;
}
bool LogicalExpr::ScalarSubquery::operator==(const ScalarSubquery& o) const {
  return same_plan(subquery, o.subquery);
}

const SchemaRef& LogicalPlan::schema_ref() const {
  // Forwarding nodes are followed in a loop: a long chain costs no stack.
  const LogicalPlan* p = this;
  for (;;) {
    if (const auto* f = p->get_if<Filter>()) {
      p = f->input.get();
    } else if (const auto* s = p->get_if<Sort>()) {
      p = s->input.get();
    } else if (const auto* l = p->get_if<Limit>()) {
      p = l->input.get();
    } else if (const auto* d = p->get_if<Distinct>()) {
      p = d->input.get();
    } else if (const auto* w = p->get_if<WithCTE>()) {
      p = w->body.get();
    } else {
      break;
    }
  }
  return std::visit(
      [](const auto& n) -> const SchemaRef& {
        if constexpr (requires { n.schema; }) {
          return n.schema;
        } else {
          static const SchemaRef none = std::make_shared<const LogicalSchema>();
          return none;
        }
      },
      p->node);
}

const LogicalSchema& LogicalPlan::schema() const { return *schema_ref(); }

bool LogicalPlan::operator==(const LogicalPlan& o) const {
  return node.index() == o.node.index() && to_string(*this) == to_string(o);
}

namespace {

std::string opt(const std::optional<std::string>& s) { return s ? *s : "none"; }

std::string list(const std::vector<LogicalExpr>& es) {
  std::string out = "[";
  for (std::size_t i = 0; i < es.size(); ++i) out += (i ? ", " : "") + to_string(es[i]);
  return out + "]";
}

std::string boxed(const std::optional<ExprBox>& e) { return e ? to_string(**e) : "none"; }

std::string sub(const PlanRef& p) {
  if (!p) return "none";
  std::string text = to_string(*p);
  // One line inside an expression.
  for (char& c : text)
    if (c == '\n') c = ';';
  return "(" + text + ")";
}

std::string value_text(const types::Value& v) { return v.as_ref().debug(); }

}  // namespace

std::string to_string(const LogicalExpr& e) {
  using E = LogicalExpr;
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, E::Column>) {
          return "Column { name: " + n.column.name + ", table: " + opt(n.column.table) + " }";
        } else if constexpr (std::is_same_v<T, E::Literal>) {
          return "Literal { value: " + value_text(n.value) + " }";
        } else if constexpr (std::is_same_v<T, E::BinaryExpr>) {
          return "BinaryExpr { left: " + to_string(*n.left) + ", op: " + ast::debug_string(n.op) +
                 ", right: " + to_string(*n.right) + " }";
        } else if constexpr (std::is_same_v<T, E::UnaryExpr>) {
          return "UnaryExpr { op: " + ast::debug_string(n.op) + ", expr: " + to_string(*n.expr) +
                 " }";
        } else if constexpr (std::is_same_v<T, E::AggregateFunction>) {
          return "AggregateFunction { fun: " + std::string(agg_func_name(n.fun)) +
                 ", args: " + list(n.args) + ", distinct: " + (n.distinct ? "true" : "false") +
                 " }";
        } else if constexpr (std::is_same_v<T, E::ScalarFunction>) {
          return "ScalarFunction { fun: " + n.fun + ", args: " + list(n.args) + " }";
        } else if constexpr (std::is_same_v<T, E::Case>) {
          std::string pairs = "[";
          for (std::size_t i = 0; i < n.when_then.size(); ++i)
            pairs += (i ? ", " : "") + std::string("(") + to_string(*n.when_then[i].first) + ", " +
                     to_string(*n.when_then[i].second) + ")";
          return "Case { expr: " + boxed(n.expr) + ", when_then: " + pairs +
                 "], else_expr: " + boxed(n.else_expr) + " }";
        } else if constexpr (std::is_same_v<T, E::InList>) {
          return "InList { expr: " + to_string(*n.expr) + ", list: " + list(n.list) +
                 ", negated: " + (n.negated ? "true" : "false") + " }";
        } else if constexpr (std::is_same_v<T, E::InSubquery>) {
          return "InSubquery { expr: " + to_string(*n.expr) + ", subquery: " + sub(n.subquery) +
                 ", negated: " + (n.negated ? "true" : "false") + " }";
        } else if constexpr (std::is_same_v<T, E::Exists>) {
          return "Exists { subquery: " + sub(n.subquery) +
                 ", negated: " + (n.negated ? "true" : "false") + " }";
        } else if constexpr (std::is_same_v<T, E::ScalarSubquery>) {
          return "ScalarSubquery { subquery: " + sub(n.subquery) + " }";
        } else if constexpr (std::is_same_v<T, E::Alias>) {
          return "Alias { expr: " + to_string(*n.expr) + ", alias: " + n.alias + " }";
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          return "IsNull { expr: " + to_string(*n.expr) +
                 ", negated: " + (n.negated ? "true" : "false") + " }";
        } else if constexpr (std::is_same_v<T, E::Between>) {
          return "Between { expr: " + to_string(*n.expr) + ", low: " + to_string(*n.low) +
                 ", high: " + to_string(*n.high) + ", negated: " + (n.negated ? "true" : "false") +
                 " }";
        } else if constexpr (std::is_same_v<T, E::Like>) {
          std::string esc = "none";
          if (n.escape) {
            esc.clear();
            ombry::utf8::append(esc, *n.escape);
          }
          return "Like { expr: " + to_string(*n.expr) + ", pattern: " + to_string(*n.pattern) +
                 ", escape: " + esc + ", negated: " + (n.negated ? "true" : "false") + " }";
        } else {
          return "Cast { expr: " + to_string(*n.expr) +
                 ", type_name: " + (n.type_name ? ast::fmt::to_sql(*n.type_name) : "none") + " }";
        }
      },
      e.node);
}

std::string to_string(const ColumnInfo& c) {
  static constexpr const char* kTypes[] = {"Null", "Text", "Numeric", "Integer", "Real", "Blob"};
  return "ColumnInfo { name: " + c.name + ", ty: " + kTypes[static_cast<int>(c.ty)] +
         ", database: " + opt(c.database) + ", table: " + opt(c.table) +
         ", table_alias: " + opt(c.table_alias) + " }";
}

std::string to_string(const LogicalSchema& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.columns.size(); ++i)
    out += (i ? ", " : "") + to_string(s.columns[i]);
  return out + "]";
}

std::string to_string(const SortExpr& s) {
  return "SortExpr { expr: " + to_string(s.expr) + ", asc: " + (s.asc ? "true" : "false") +
         ", nulls_first: " + (s.nulls_first ? "true" : "false") + " }";
}

namespace {

// Short column lists for the plan lines: "a Integer t".
std::string schema_line(const SchemaRef& s) {
  std::string out = "[";
  if (!s) return "none";
  static constexpr const char* kTypes[] = {"Null", "Text", "Numeric", "Integer", "Real", "Blob"};
  for (std::size_t i = 0; i < s->columns.size(); ++i) {
    const ColumnInfo& c = s->columns[i];
    out += (i ? ", " : "") + c.name + " " + kTypes[static_cast<int>(c.ty)];
    if (c.database) out += " db=" + *c.database;
    if (c.table) out += " table=" + *c.table;
    if (c.table_alias) out += " alias=" + *c.table_alias;
  }
  return out + "]";
}

void print_plan(const LogicalPlan& p, int depth, std::string& out) {
  using P = LogicalPlan;
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
  std::vector<const LogicalPlan*> inputs;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, P::Projection>) {
          out += "Projection exprs: " + list(n.exprs) + ", schema: " + schema_line(n.schema);
          inputs.push_back(n.input.get());
        } else if constexpr (std::is_same_v<T, P::Filter>) {
          out += "Filter predicate: " + to_string(n.predicate);
          inputs.push_back(n.input.get());
        } else if constexpr (std::is_same_v<T, P::Aggregate>) {
          out += "Aggregate group_expr: " + list(n.group_expr) +
                 ", aggr_expr: " + list(n.aggr_expr) + ", schema: " + schema_line(n.schema);
          inputs.push_back(n.input.get());
        } else if constexpr (std::is_same_v<T, P::Join>) {
          static constexpr const char* kJoins[] = {"Inner", "Left", "Right", "Full", "Cross"};
          std::string on = "[";
          for (std::size_t i = 0; i < n.on.size(); ++i)
            on += (i ? ", " : "") + std::string("(") + to_string(n.on[i].first) + ", " +
                  to_string(n.on[i].second) + ")";
          out += std::string("Join join_type: ") + kJoins[static_cast<int>(n.join_type)] +
                 ", on: " + on + "], filter: " + (n.filter ? to_string(*n.filter) : "none") +
                 ", schema: " + schema_line(n.schema);
          inputs.push_back(n.left.get());
          inputs.push_back(n.right.get());
        } else if constexpr (std::is_same_v<T, P::Sort>) {
          out += "Sort exprs: [";
          for (std::size_t i = 0; i < n.exprs.size(); ++i)
            out += (i ? ", " : "") + to_string(n.exprs[i]);
          out += "]";
          inputs.push_back(n.input.get());
        } else if constexpr (std::is_same_v<T, P::Limit>) {
          out += "Limit skip: " + (n.skip ? std::to_string(*n.skip) : std::string("none")) +
                 ", fetch: " + (n.fetch ? std::to_string(*n.fetch) : std::string("none"));
          inputs.push_back(n.input.get());
        } else if constexpr (std::is_same_v<T, P::TableScan>) {
          out += "TableScan table_name: " + n.table_name + ", alias: " + opt(n.alias) +
                 ", schema: " + schema_line(n.schema);
          if (n.projection) {
            out += ", projection: [";
            for (std::size_t i = 0; i < n.projection->size(); ++i)
              out += (i ? ", " : "") + std::to_string((*n.projection)[i]);
            out += "]";
          }
        } else if constexpr (std::is_same_v<T, P::Union>) {
          out += std::string("Union all: ") + (n.all ? "true" : "false") +
                 ", schema: " + schema_line(n.schema);
          for (const auto& i : n.inputs) inputs.push_back(i.get());
        } else if constexpr (std::is_same_v<T, P::Distinct>) {
          out += "Distinct";
          inputs.push_back(n.input.get());
        } else if constexpr (std::is_same_v<T, P::EmptyRelation>) {
          out += std::string("EmptyRelation produce_one_row: ") +
                 (n.produce_one_row ? "true" : "false") + ", schema: " + schema_line(n.schema);
        } else if constexpr (std::is_same_v<T, P::Values>) {
          out += "Values rows: [";
          for (std::size_t i = 0; i < n.rows.size(); ++i) out += (i ? ", " : "") + list(n.rows[i]);
          out += "], schema: " + schema_line(n.schema);
        } else if constexpr (std::is_same_v<T, P::WithCTE>) {
          out += "WithCTE ctes: [";
          bool first = true;
          for (const auto& [name, plan] : n.ctes) {
            out += (first ? "" : ", ") + name;
            first = false;
          }
          out += "]";
          for (const auto& [name, plan] : n.ctes) inputs.push_back(plan.get());
          inputs.push_back(n.body.get());
        } else {
          out += "CTERef name: " + n.name + ", schema: " + schema_line(n.schema);
        }
      },
      p.node);
  out += "\n";
  for (const auto* i : inputs)
    if (i) print_plan(*i, depth + 1, out);
}

}  // namespace

std::string to_string(const LogicalPlan& p) {
  std::string out;
  print_plan(p, 0, out);
  return out;
}

}  // namespace qorda_core::translate::logical
