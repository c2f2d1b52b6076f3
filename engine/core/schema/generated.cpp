// Generated columns of a table: the names their expressions use, the
// dependency graph between the columns, and the questions the statement
// translators ask of it (evaluation order, affected columns).
#include <algorithm>
#include <set>
#include <type_traits>

#include "engine/core/schema/table.h"
#include "engine/parser/ast/debug.h"

namespace qorda_core::schema {

namespace {

// Every column name an expression uses, in the order written: bare names and
// the column part of qualified ones. Subqueries are not entered (a
// generation expression cannot hold one).
class NameCollector {
 public:
  explicit NameCollector(std::vector<std::string>& out) : out_(out) {}

  template <class T>
  void walk(const T& v) {
    namespace d = ast::detail;
    if constexpr (std::is_same_v<T, ast::Expr::Id>) {
      out_.push_back(v.name.value);
    } else if constexpr (std::is_same_v<T, ast::Expr::Name>) {
      out_.push_back(v.name.value);
    } else if constexpr (std::is_same_v<T, ast::Expr::Qualified>) {
      out_.push_back(v.column.value);
    } else if constexpr (std::is_same_v<T, ast::Expr::DoublyQualified>) {
      out_.push_back(v.column.value);
    } else if constexpr (std::is_same_v<T, ast::Select> || std::is_same_v<T, ast::Upsert>) {
      // A subquery names its own tables' columns.
    } else {
      d::for_each_part(v, [this](const auto& part) { this->walk(part); });
    }
  }

 private:
  std::vector<std::string>& out_;
};

std::vector<std::string> names_in(const ast::Expr& e) {
  return collect_column_dependencies_of_expr(e);
}

std::optional<std::size_t> position_of(const std::vector<Column>& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name && eq_ignore_ascii_case(*columns[i].name, name)) return i;
  }
  return std::nullopt;
}

void add_all(std::vector<std::size_t>& into, const std::vector<std::size_t>& from) {
  for (std::size_t x : from) {
    if (std::find(into.begin(), into.end(), x) == into.end()) into.push_back(x);
  }
}

VResult<std::shared_ptr<const GeneratedColGraph>> build_graph(const BTreeTable& t) {
  const std::size_t n = t.columns.size();
  std::vector<std::vector<std::size_t>> direct(n);   // what i is computed from
  std::vector<std::vector<std::size_t>> feeding(n);  // what is computed from i
  std::vector<std::size_t> count(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto* g = t.columns[i].generated_type.as_virtual();
    if (!g) continue;
    std::set<std::size_t> refs;
    for (const auto& name : names_in(*g->expr)) {
      if (auto p = position_of(t.columns, name)) refs.insert(*p);
    }
    if (refs.contains(i)) {
      return ombry::err(VarloError::parse("generated column \"" + t.columns[i].name.value_or("?") +
                                          "\" cannot reference itself"));
    }
    for (std::size_t j : refs) {
      direct[i].push_back(j);
      feeding[j].push_back(i);
      ++count[i];
    }
  }
  // Kahn's method with a stack: the last column freed is taken first.
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < n; ++i) {
    if (count[i] == 0) stack.push_back(i);
  }
  std::vector<std::size_t> order;
  while (!stack.empty()) {
    const std::size_t c = stack.back();
    stack.pop_back();
    order.push_back(c);
    for (std::size_t d : feeding[c]) {
      if (--count[d] == 0) stack.push_back(d);
    }
  }
  if (order.size() < n) {
    std::string names;
    for (std::size_t i = 0; i < n; ++i) {
      if (count[i] == 0 || !t.columns[i].name) continue;
      if (!names.empty()) names += ", ";
      names += *t.columns[i].name;
    }
    return ombry::err(VarloError::parse("circular dependency in generated columns: " + names));
  }
  auto g = std::make_shared<GeneratedColGraph>();
  g->dependencies.resize(n);
  g->dependents.resize(n);
  for (std::size_t c : order) {
    g->dependencies[c] = direct[c];
    for (std::size_t j : direct[c]) add_all(g->dependencies[c], g->dependencies[j]);
    std::sort(g->dependencies[c].begin(), g->dependencies[c].end());
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::size_t c = *it;
    g->dependents[c] = feeding[c];
    for (std::size_t j : feeding[c]) add_all(g->dependents[c], g->dependents[j]);
    std::sort(g->dependents[c].begin(), g->dependents[c].end());
  }
  g->topological_sort = std::move(order);
  return std::shared_ptr<const GeneratedColGraph>(std::move(g));
}

}  // namespace

std::vector<std::string> collect_column_dependencies_of_expr(const ast::Expr& expr) {
  std::vector<std::string> names;
  NameCollector(names).walk(expr);
  return names;
}

std::shared_ptr<const GeneratedColGraph> GeneratedGraphCell::get() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return graph_;
}

std::shared_ptr<const GeneratedColGraph> GeneratedGraphCell::store(
    std::shared_ptr<const GeneratedColGraph> g) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!graph_) graph_ = std::move(g);
  return graph_;
}

void GeneratedGraphCell::reset() {
  const std::lock_guard<std::mutex> lock(mutex_);
  graph_.reset();
}

VResult<void> BTreeTable::prepare_generated_columns() {
  for (const auto& c : columns) {
    const auto* g = c.generated_type.as_virtual();
    if (!g) continue;
    for (const auto& name : names_in(*g->expr)) {
      if (!position_of(columns, name)) {
        return ombry::err(VarloError::parse("no such column: " + normalize_ident(name)));
      }
    }
  }
  columns_changed();
  TRY(column_graph());
  return {};
}

VResult<std::shared_ptr<const GeneratedColGraph>> BTreeTable::column_graph() const {
  if (auto g = column_dependencies.get()) return g;
  auto built = TRY(build_graph(*this));
  return column_dependencies.store(std::move(built));
}

VResult<std::vector<std::size_t>> BTreeTable::columns_topo_sort() const {
  auto g = TRY(column_graph());
  return g->topological_sort;
}

VResult<std::vector<std::size_t>> BTreeTable::dependencies_of_columns(
    const std::vector<std::size_t>& positions) const {
  auto g = TRY(column_graph());
  std::vector<std::size_t> out;
  for (std::size_t p : positions) {
    if (p >= columns.size()) continue;
    if (!columns[p].is_generated()) {
      add_all(out, {p});
      continue;
    }
    for (std::size_t d : g->dependencies[p]) {
      if (!columns[d].is_generated()) add_all(out, {d});
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

VResult<std::vector<std::size_t>> BTreeTable::columns_affected_by_update(
    const std::vector<std::size_t>& updated) const {
  auto g = TRY(column_graph());
  std::vector<std::size_t> out;
  for (std::size_t p : updated) {
    add_all(out, {p});
    if (p < columns.size()) add_all(out, g->dependents[p]);
  }
  return out;
}

}  // namespace qorda_core::schema
