#include "engine/core/incremental/group_maintenance.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/functions/functions.h"
#include "engine/core/schema/ident.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::incremental {

namespace ast = qorda_parser::ast;

namespace {

// Calls `f` on every expression below `v` before its parts; `f` answers
// whether to go below the node it was given, which it may replace.
template <class T, class F>
void each_expr(const T& v, F& f) {
  if constexpr (std::is_same_v<T, ast::Expr>) {
    // The tree is the caller's copy to change; the part visitor hands out
    // const references only.
    auto& e = const_cast<ast::Expr&>(v);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    if (!f(e)) return;
    ast::detail::for_each_part(e.node, [&](const auto& part) { each_expr(part, f); });
  } else {
    ast::detail::for_each_part(v, [&](const auto& part) { each_expr(part, f); });
  }
}

// each_expr over a tree of the caller's that it may change.
template <class F>
void rewrite_expr(ast::Expr& e, F& f) {
  each_expr(std::as_const(e), f);
}

// The same computation, as the parser gives it.
bool same_expr(const ast::Expr& a, const ast::Expr& b) {
  return ast::fmt::to_sql(a) == ast::fmt::to_sql(b);
}

// State-row keys: the operator's storage ids (operator 1: its id above the
// low 16 bits, an argument's slot in bits 2 to 15, the row kind below).
constexpr std::int64_t kGroupRows = 65536;
std::int64_t sums_id(std::size_t arg) {
  return kGroupRows + 4 * static_cast<std::int64_t>(arg + 1);
}
std::int64_t extremes_id(std::size_t arg) { return sums_id(arg) + 1; }
std::int64_t distinct_id(std::size_t arg) { return sums_id(arg) + 2; }
// Element ids of a group's rows: the group row, the integer and the real
// parts of a sum over all values, the same over the distinct values.
constexpr const char* kGroupElement = "x'00'";
constexpr const char* kIntSum = "x'01'";
constexpr const char* kRealSum = "x'02'";
constexpr const char* kDistinctIntSum = "x'03'";
constexpr const char* kDistinctRealSum = "x'04'";
constexpr const char* kStateColumns = "(operator_id, zset_id, element_id, value, weight)";
constexpr const char* kConflict = " ON CONFLICT(operator_id, zset_id, element_id) DO ";

enum class AggKind : std::uint8_t { CountStar, Count, Sum, Avg, Min, Max };

struct AggCall {
  AggKind kind = AggKind::CountStar;
  bool distinct = false;
  std::size_t arg = 0;  // into Shape::args; unused by CountStar
};

struct AggArg {
  std::string sql;
  bool sums = false;      // count, sum or avg over every value
  bool extremes = false;  // min or max
  bool distinct = false;  // count, sum or avg over the distinct values
};

struct Shape {
  std::vector<ast::Expr> groups;
  std::vector<std::string> group_sql;
  std::vector<AggCall> calls;
  std::vector<AggArg> args;
  // The view's columns as written, and with each aggregate call replaced
  // by the column of its value (__a.__aggN).
  std::vector<std::string> result_sql;
  std::vector<std::string> rewritten_sql;
  std::string having_sql;
  std::string rewritten_having_sql;
  bool grouped = false;
};

std::optional<ast::Expr> parse_expr(const std::string& text) {
  // The parser reads the text in place.
  const std::string sql = "SELECT " + text;
  qorda_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd || !cmd.value() || cmd.value()->kind != ast::Cmd::Kind::Stmt) return std::nullopt;
  auto* s = cmd.value()->stmt.get_if<ast::Select>();
  if (s == nullptr) return std::nullopt;
  auto* one = s->body.select.get_if<ast::OneSelect::Select>();
  if (one == nullptr || one->columns.size() != 1) return std::nullopt;
  auto* rc = one->columns[0].get_if<ast::ResultColumn::Expr>();
  if (rc == nullptr) return std::nullopt;
  return std::move(*rc->expr);
}

// The names the state table's own columns take: a base column of one of
// them would be found in place of the state's inside the rebuild's lookups.
bool is_state_column_name(std::string_view n) {
  for (const char* s :
       {"operator_id", "zset_id", "element_id", "value", "weight", "rowid", "oid", "_rowid_"}) {
    if (schema::eq_ignore_ascii_case(n, s)) return true;
  }
  return false;
}

class ShapeBuilder {
 public:
  ShapeBuilder(const schema::BTreeTable& table, std::string qualifier)
      : table_(table), qualifier_(std::move(qualifier)) {}

  bool ok() const { return ok_; }
  Shape& shape() { return shape_; }

  // Every column reference names a column of the table (under its own name
  // or the FROM alias) of binary collation; no COLLATE, no other table.
  void check_columns(const ast::Expr& e) {
    auto f = [&](ast::Expr& x) {
      if (const auto* id = x.get_if<ast::Expr::Id>()) {
        check_column(id->name.value);
      } else if (const auto* q = x.get_if<ast::Expr::Qualified>()) {
        if (!schema::eq_ignore_ascii_case(q->table.value, qualifier_)) ok_ = false;
        check_column(q->column.value);
      } else if (x.is<ast::Expr::DoublyQualified>() || x.is<ast::Expr::Name>() ||
                 x.is<ast::Expr::Collate>() || x.is<ast::Expr::Column>() ||
                 x.is<ast::Expr::RowId>() || x.is<ast::Expr::FieldAccess>() ||
                 x.is<ast::Expr::Subscript>() || x.is<ast::Expr::Array>()) {
        ok_ = false;
      }
      return true;
    };
    each_expr(e, f);
  }

  void add_group(const ast::Expr& e) {
    check_columns(e);
    if (!row_maintenance_detail::row_local(e)) ok_ = false;
    shape_.groups.push_back(e);
    shape_.group_sql.push_back(ast::fmt::to_sql(e));
  }

  // `e` with its aggregate calls replaced by the columns of their values;
  // anything outside a call must be computed from the group's key alone.
  std::string rewrite(const ast::Expr& original) {
    check_columns(original);
    ast::Expr e = original;
    auto f = [&](ast::Expr& x) {
      if (!ok_) return false;
      if (auto call = aggregate_call(x)) {
        const std::size_t m = shape_.calls.size();
        shape_.calls.push_back(*call);
        auto column = parse_expr("__a.__agg" + std::to_string(m));
        if (!column) {
          ok_ = false;
        } else {
          x = std::move(*column);
        }
        return false;
      }
      if (!ok_) return false;
      for (const auto& g : shape_.groups) {
        if (same_expr(x, g)) return false;
      }
      if (auto name = column_name(x)) {
        bool grouped_column = false;
        for (const auto& g : shape_.groups) {
          const auto gn = column_name(g);
          grouped_column = grouped_column || (gn && schema::eq_ignore_ascii_case(*gn, *name));
        }
        if (!grouped_column) ok_ = false;
      }
      return true;
    };
    rewrite_expr(e, f);
    if (ok_ && !row_maintenance_detail::row_local(e)) ok_ = false;
    return ok_ ? ast::fmt::to_sql(e) : std::string();
  }

 private:
  void check_column(const std::string& name) {
    bool found = false;
    for (const auto& c : table_.columns) {
      if (!c.name || !schema::eq_ignore_ascii_case(*c.name, name)) continue;
      found = true;
      if (auto coll = c.collation(); coll && coll->kind() != types::CollationSeq::Kind::Binary) {
        ok_ = false;
      }
    }
    if (!found) ok_ = false;
  }

  static std::optional<std::string> column_name(const ast::Expr& e) {
    if (const auto* id = e.get_if<ast::Expr::Id>()) return id->name.value;
    if (const auto* q = e.get_if<ast::Expr::Qualified>()) return q->column.value;
    return std::nullopt;
  }

  // The call when `x` is a call of an aggregate this maintenance keeps;
  // a call of any other aggregate, or of one in a form it does not keep,
  // makes the shape unkept.
  std::optional<AggCall> aggregate_call(const ast::Expr& x) {
    if (const auto* star = x.get_if<ast::Expr::FunctionCallStar>()) {
      const std::string name = schema::normalize_ident(star->name.value);
      if (!functions::aggregate_takes(name, 0) || functions::resolve_scalar(name, 0)) {
        return std::nullopt;
      }
      if (name != "count" || star->filter_over.filter_clause || star->filter_over.over_clause) {
        ok_ = false;
        return std::nullopt;
      }
      return AggCall{AggKind::CountStar, false, 0};
    }
    const auto* f = x.get_if<ast::Expr::FunctionCall>();
    if (f == nullptr) return std::nullopt;
    const std::string name = schema::normalize_ident(f->name.value);
    const std::size_t n = f->args.size();
    if (!functions::aggregate_takes(name, n) || functions::resolve_scalar(name, n)) {
      return std::nullopt;
    }
    AggCall call;
    if (name == "count") {
      call.kind = AggKind::Count;
    } else if (name == "sum") {
      call.kind = AggKind::Sum;
    } else if (name == "avg") {
      call.kind = AggKind::Avg;
    } else if (name == "min") {
      call.kind = AggKind::Min;
    } else if (name == "max") {
      call.kind = AggKind::Max;
    } else {
      ok_ = false;
      return std::nullopt;
    }
    if (n != 1 || !f->order_by.empty() || !f->within_group.empty() ||
        f->filter_over.filter_clause || f->filter_over.over_clause) {
      ok_ = false;
      return std::nullopt;
    }
    const ast::Expr& arg = *f->args[0];
    check_columns(arg);
    if (!row_maintenance_detail::row_local(arg)) ok_ = false;
    const bool extreme = call.kind == AggKind::Min || call.kind == AggKind::Max;
    // MIN and MAX of the distinct values are those of all values.
    call.distinct = f->distinctness == ast::Distinctness::Distinct && !extreme;
    const std::string sql = ast::fmt::to_sql(arg);
    std::size_t slot = shape_.args.size();
    for (std::size_t i = 0; i < shape_.args.size(); ++i) {
      if (shape_.args[i].sql == sql) slot = i;
    }
    if (slot == shape_.args.size()) shape_.args.push_back(AggArg{sql});
    AggArg& a = shape_.args[slot];
    if (extreme) {
      a.extremes = true;
    } else if (call.distinct) {
      a.distinct = true;
    } else {
      a.sums = true;
    }
    call.arg = slot;
    return call;
  }

  const schema::BTreeTable& table_;
  std::string qualifier_;
  Shape shape_;
  bool ok_ = true;
};

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string int_part(const std::string& x) {
  return "CASE WHEN typeof(" + x + ") = 'integer' THEN " + x + " ELSE 0 END";
}
std::string real_part(const std::string& x) { return "CAST(" + x + " AS REAL)"; }
std::string not_integer(const std::string& x) { return "typeof(" + x + ") <> 'integer'"; }

// The statements of the triggers, as SQL text.
class Emit {
 public:
  Emit(const Shape& shape, std::string state, std::string view, std::string view_rowid,
       std::vector<std::string> view_columns, std::string from, std::string qualifier,
       std::vector<std::string> base_columns, std::string filter)
      : s_(shape),
        st_(std::move(state)),
        view_(std::move(view)),
        view_rowid_(std::move(view_rowid)),
        view_columns_(std::move(view_columns)),
        from_(std::move(from)),
        qualifier_(std::move(qualifier)),
        base_columns_(std::move(base_columns)),
        filter_(std::move(filter)) {
    // The key text renders a real that holds an integer as that integer:
    // grouping takes 1 and 1.0 for one value.
    std::vector<std::string> parts;
    for (const auto& g : s_.group_sql) {
      const std::string x = "(" + g + ")";
      parts.push_back("CASE WHEN typeof(" + x + ") = 'real' AND " + x + " = CAST(" + x +
                      " AS INTEGER) THEN quote(CAST(" + x + " AS INTEGER)) ELSE quote(" + x +
                      ") END");
    }
    key_ = parts.empty() ? "''" : join(parts, " || ',' || ");
  }

  std::string insert_body() const { return apply("NEW", +1) + refresh("NEW"); }
  std::string delete_body() const { return apply("OLD", -1) + refresh("OLD"); }
  std::string update_body() const {
    return apply("OLD", -1) + refresh("OLD") + apply("NEW", +1) + refresh("NEW");
  }

  std::string missing_state() const {
    return "NOT EXISTS (SELECT 1 FROM " + st_ +
           " WHERE operator_id = 0 AND zset_id = x'' AND element_id = x'')";
  }

  // Empties the view and its state and fills both from the base table.
  std::string rebuild() const {
    const std::string base = " FROM " + from_ + " WHERE " + filter_;
    const std::string by_key = " GROUP BY " + key_;
    std::string out = "DELETE FROM " + view_ + "; DELETE FROM " + st_ + "; ";
    auto fill = [&](std::int64_t op, const std::string& element, const std::string& value,
                    const std::string& weight, const std::string& cond, const std::string& group) {
      out += "INSERT INTO " + st_ + kStateColumns + " SELECT " + std::to_string(op) + ", " + key_ +
             ", " + element + ", " + value + ", " + weight + base + cond + group + "; ";
    };
    fill(kGroupRows, kGroupElement, "NULL", "count(*)", "", s_.grouped ? by_key : "");
    for (std::size_t j = 0; j < s_.args.size(); ++j) {
      const AggArg& a = s_.args[j];
      const std::string x = "(" + a.sql + ")";
      const std::string nn = " AND " + x + " IS NOT NULL";
      if (a.sums) {
        fill(sums_id(j), kIntSum, "sum(" + int_part(x) + ")", "count(*)", nn, by_key);
        fill(sums_id(j), kRealSum, "sum(" + real_part(x) + ")", "count(*)",
             nn + " AND " + not_integer(x), by_key);
      }
      if (a.extremes) fill(extremes_id(j), x, "NULL", "count(*)", nn, by_key + ", " + x);
      if (a.distinct) {
        fill(distinct_id(j), x, "NULL", "count(*)", nn, by_key + ", " + x);
        const std::string from_values =
            " FROM " + st_ + " AS __c WHERE __c.operator_id = " + std::to_string(distinct_id(j));
        out += "INSERT INTO " + st_ + kStateColumns + " SELECT " + std::to_string(sums_id(j)) +
               ", __c.zset_id, " + kDistinctIntSum + ", sum(" + int_part("__c.element_id") +
               "), count(*)" + from_values + " GROUP BY __c.zset_id; ";
        out += "INSERT INTO " + st_ + kStateColumns + " SELECT " + std::to_string(sums_id(j)) +
               ", __c.zset_id, " + kDistinctRealSum + ", sum(" + real_part("__c.element_id") +
               "), count(*)" + from_values + " AND " + not_integer("__c.element_id") +
               " GROUP BY __c.zset_id; ";
      }
    }
    out += "INSERT INTO " + view_ + "(" + view_rowid_ + ", " + join(view_columns_, ", ") +
           ") SELECT (SELECT __g.rowid FROM " + st_ +
           " AS __g WHERE __g.operator_id = " + std::to_string(kGroupRows) +
           " AND __g.zset_id = " + key_ + " AND __g.element_id = " + kGroupElement + "), " +
           join(s_.result_sql, ", ") + base +
           (s_.grouped ? " GROUP BY " + join(s_.group_sql, ", ") : "") +
           (s_.having_sql.empty() ? "" : " HAVING " + s_.having_sql) + "; ";
    out += "INSERT INTO " + st_ + kStateColumns + " VALUES (0, x'', x'', '" +
           std::string(kGroupStateFormat) + "', 1);";
    return out;
  }

 private:
  // The changed row's columns under the base table's names.
  std::string row(const char* r) const {
    std::vector<std::string> cols;
    for (const auto& c : base_columns_) cols.push_back(std::string(r) + "." + c + " AS " + c);
    return "(SELECT " + join(cols, ", ") + ") AS " + qualifier_;
  }
  // The changed row's key, filter and aggregate arguments under names of
  // the engine's, which no state column takes.
  std::string derived(const char* r) const {
    std::string out = "(SELECT " + key_ + " AS __k, (" + filter_ + ") AS __p";
    for (std::size_t j = 0; j < s_.args.size(); ++j) {
      out += ", (" + s_.args[j].sql + ") AS __e" + std::to_string(j);
    }
    return out + " FROM " + row(r) + ") AS __d";
  }
  std::string key(const char* r, const std::string& cond = "") const {
    return "(SELECT __d.__k FROM " + derived(r) + " WHERE __d.__p" + cond + ")";
  }
  std::string arg(const char* r, std::size_t j) const {
    return "(SELECT __d.__e" + std::to_string(j) + " FROM " + derived(r) + " WHERE __d.__p)";
  }
  std::string of_row(const char* r, const std::string& x) const {
    return "(SELECT " + x + " FROM " + derived(r) + ")";
  }
  std::string upsert(const char* r, std::int64_t op, const std::string& element,
                     const std::string& value, const std::string& weight, const std::string& cond,
                     const std::string& on_conflict) const {
    return "INSERT INTO " + st_ + kStateColumns + " SELECT " + std::to_string(op) + ", __d.__k, " +
           element + ", " + value + ", " + weight + " FROM " + derived(r) + " WHERE __d.__p" +
           cond + kConflict + on_conflict + "; ";
  }
  std::string update(std::int64_t op, const std::string& element, const std::string& zset,
                     const std::string& set, const std::string& cond = "") const {
    return "UPDATE " + st_ + " SET " + set + " WHERE operator_id = " + std::to_string(op) +
           " AND zset_id = " + zset + " AND element_id = " + element + cond + "; ";
  }
  std::string remove(std::int64_t op, const std::string& element, const std::string& zset) const {
    return "DELETE FROM " + st_ + " WHERE operator_id = " + std::to_string(op) +
           " AND zset_id = " + zset + " AND element_id = " + element + " AND weight <= 0; ";
  }
  std::string value_row(std::int64_t op, const char* r, std::size_t j,
                        const std::string& weight_test) const {
    return "(SELECT 1 FROM " + st_ + " AS __c WHERE __c.operator_id = " + std::to_string(op) +
           " AND __c.zset_id = " + key(r) + " AND __c.element_id = " + arg(r, j) + weight_test +
           ")";
  }

  // The changed row's effect on its group's state; `sign` +1 for a row
  // that arrives, -1 for one that leaves.
  std::string apply(const char* r, int sign) const {
    std::string out;
    if (sign > 0) {
      out +=
          upsert(r, kGroupRows, kGroupElement, "NULL", "1", "", "UPDATE SET weight = weight + 1");
    } else {
      out += update(kGroupRows, kGroupElement, key(r), "weight = weight - 1");
    }
    for (std::size_t j = 0; j < s_.args.size(); ++j) {
      const AggArg& a = s_.args[j];
      const std::string e = "__d.__e" + std::to_string(j);
      const std::string nn = " AND " + e + " IS NOT NULL";
      const std::string nn_real = nn + " AND " + not_integer(e);
      if (a.sums) {
        if (sign > 0) {
          const std::string add = "UPDATE SET value = value + excluded.value, weight = weight + 1";
          out += upsert(r, sums_id(j), kIntSum, int_part(e), "1", nn, add);
          out += upsert(r, sums_id(j), kRealSum, real_part(e), "1", nn_real, add);
        } else {
          out += update(sums_id(j), kIntSum, key(r, nn),
                        "value = value - " + of_row(r, int_part(e)) + ", weight = weight - 1");
          out += update(sums_id(j), kRealSum, key(r, nn_real),
                        "value = value - " + of_row(r, real_part(e)) + ", weight = weight - 1");
        }
      }
      if (a.extremes) {
        if (sign > 0) {
          out += upsert(r, extremes_id(j), e, "NULL", "1", nn, "UPDATE SET weight = weight + 1");
        } else {
          out += update(extremes_id(j), arg(r, j), key(r), "weight = weight - 1");
          out += remove(extremes_id(j), arg(r, j), key(r));
        }
      }
      if (a.distinct) {
        // A value counts in the distinct sums when its first copy arrives
        // and when its last copy leaves.
        if (sign > 0) {
          out += upsert(r, sums_id(j), kDistinctIntSum, "0", "0", nn, "NOTHING");
          out += upsert(r, sums_id(j), kDistinctRealSum, "0.0", "0", nn, "NOTHING");
          const std::string first = " AND NOT EXISTS " + value_row(distinct_id(j), r, j, "");
          out +=
              update(sums_id(j), kDistinctIntSum, key(r, nn),
                     "value = value + " + of_row(r, int_part(e)) + ", weight = weight + 1", first);
          out +=
              update(sums_id(j), kDistinctRealSum, key(r, nn_real),
                     "value = value + " + of_row(r, real_part(e)) + ", weight = weight + 1", first);
          out += upsert(r, distinct_id(j), e, "NULL", "1", nn, "UPDATE SET weight = weight + 1");
        } else {
          out += update(distinct_id(j), arg(r, j), key(r), "weight = weight - 1");
          const std::string last =
              " AND EXISTS " + value_row(distinct_id(j), r, j, " AND __c.weight <= 0");
          out +=
              update(sums_id(j), kDistinctIntSum, key(r, nn),
                     "value = value - " + of_row(r, int_part(e)) + ", weight = weight - 1", last);
          out +=
              update(sums_id(j), kDistinctRealSum, key(r, nn_real),
                     "value = value - " + of_row(r, real_part(e)) + ", weight = weight - 1", last);
          out += remove(distinct_id(j), arg(r, j), key(r));
        }
      }
    }
    return out;
  }

  std::string acc(std::int64_t op, const char* element, const char* column) const {
    return "(SELECT __s." + std::string(column) + " FROM " + st_ +
           " AS __s WHERE __s.operator_id = " + std::to_string(op) +
           " AND __s.zset_id = __g.zset_id AND __s.element_id = " + element + ")";
  }

  std::string sum_of(std::int64_t op, const char* int_element, const char* real_element) const {
    return "CASE WHEN coalesce(" + acc(op, int_element, "weight") +
           ", 0) <= 0 THEN NULL WHEN coalesce(" + acc(op, real_element, "weight") +
           ", 0) > 0 THEN " + acc(op, int_element, "value") + " + " +
           acc(op, real_element, "value") + " ELSE " + acc(op, int_element, "value") + " END";
  }

  std::string value_of(const AggCall& c) const {
    const std::int64_t op = sums_id(c.arg);
    const char* ie = c.distinct ? kDistinctIntSum : kIntSum;
    const char* re = c.distinct ? kDistinctRealSum : kRealSum;
    switch (c.kind) {
      case AggKind::CountStar:
        return "__g.weight";
      case AggKind::Count:
        return "coalesce(" + acc(op, ie, "weight") + ", 0)";
      case AggKind::Sum:
        return sum_of(op, ie, re);
      case AggKind::Avg:
        return "CASE WHEN coalesce(" + acc(op, ie, "weight") + ", 0) <= 0 THEN NULL ELSE CAST(" +
               sum_of(op, ie, re) + " AS REAL) / " + acc(op, ie, "weight") + " END";
      case AggKind::Min:
      case AggKind::Max:
        return "(SELECT __s.element_id FROM " + st_ +
               " AS __s WHERE __s.operator_id = " + std::to_string(extremes_id(c.arg)) +
               " AND __s.zset_id = __g.zset_id ORDER BY __s.element_id" +
               (c.kind == AggKind::Max ? " DESC" : "") + " LIMIT 1)";
    }
    return "NULL";
  }

  // Rewrites the changed row's group in the view: its old row goes, and
  // while the group has rows (always, without GROUP BY) it is written anew
  // from the state; a group left without rows loses its state.
  std::string refresh(const char* r) const {
    const std::string k = key(r);
    const std::string group_row =
        " FROM " + st_ + " AS __g WHERE __g.operator_id = " + std::to_string(kGroupRows) +
        " AND __g.zset_id = " + k + " AND __g.element_id = " + kGroupElement;
    std::string out = "DELETE FROM " + view_ + " WHERE " + view_rowid_ + " = (SELECT __g.rowid" +
                      group_row + "); ";
    if (s_.grouped) {
      const std::string dead = " AND EXISTS (SELECT 1" + group_row + " AND __g.weight <= 0)";
      for (std::size_t j = 0; j < s_.args.size(); ++j) {
        if (!s_.args[j].sums && !s_.args[j].distinct) continue;
        out += "DELETE FROM " + st_ + " WHERE operator_id = " + std::to_string(sums_id(j)) +
               " AND zset_id = " + k + dead + "; ";
      }
      out += remove(kGroupRows, kGroupElement, k);
    }
    // The weight is read so that the group row is read from the table
    // itself: the values' lookups read its zset id, which a read through
    // the state index alone does not give them.
    std::string values = "SELECT __g.rowid AS __rid, __g.weight AS __w";
    for (std::size_t m = 0; m < s_.calls.size(); ++m) {
      values += ", " + value_of(s_.calls[m]) + " AS __agg" + std::to_string(m);
    }
    out += "INSERT INTO " + view_ + "(" + view_rowid_ + ", " + join(view_columns_, ", ") +
           ") SELECT __a.__rid, " + join(s_.rewritten_sql, ", ") + " FROM " + row(r) + ", (" +
           values + group_row + (s_.grouped ? " AND __g.weight > 0" : "") + ") AS __a WHERE (" +
           filter_ + ")" +
           (s_.rewritten_having_sql.empty() ? "" : " AND (" + s_.rewritten_having_sql + ")") + "; ";
    return out;
  }

  const Shape& s_;
  std::string st_;
  std::string view_;
  std::string view_rowid_;
  std::vector<std::string> view_columns_;
  std::string from_;
  std::string qualifier_;
  std::vector<std::string> base_columns_;
  std::string filter_;
  std::string key_;
};

}  // namespace

VResult<std::optional<RowMaintenance>> plan_group_maintenance(
    std::string_view view, const ast::Select& select, const schema::Schema& catalogue,
    const schema::ViewColumnSchema& columns) {
  const std::optional<RowMaintenance> none;
  const auto* one = row_maintenance_detail::plain_one_select(select);
  if (one == nullptr || !one->from->joins.empty()) return none;
  const bool distinct = one->distinctness == ast::Distinctness::Distinct;
  if (distinct && one->group_by) return none;
  auto base = row_maintenance_detail::sole_base_table(*one->from, catalogue);
  if (!base) return none;
  const auto* from = base->from;
  const std::string& table_name = base->name;
  const std::shared_ptr<const schema::BTreeTable>& table = base->table;
  std::vector<std::string> base_columns;
  for (const auto& c : table->columns) {
    if (!c.name || is_state_column_name(*c.name) || c.name->starts_with("__")) return none;
    base_columns.push_back(ast::Name::bare(*c.name).as_ident());
  }
  const std::string qualifier = from->alias ? from->alias->name.value : from->name.name.value;

  ShapeBuilder b(*table, qualifier);
  // The result expressions, a star spelled out.
  std::vector<ast::Expr> results;
  for (const auto& rc : one->columns) {
    if (const auto* e = rc.get_if<ast::ResultColumn::Expr>()) {
      results.push_back(*e->expr);
      continue;
    }
    for (const auto& c : table->columns) {
      auto col = parse_expr(ast::Name::bare(*c.name).as_ident());
      if (!col) return none;
      results.push_back(std::move(*col));
    }
  }
  if (distinct) {
    for (const auto& e : results) b.add_group(e);
  } else if (one->group_by) {
    for (const auto& e : one->group_by->exprs) {
      // A number names a result column; a result column's name could
      // stand for its expression.
      if (e->is<ast::Expr::Literal>()) return none;
      b.add_group(*e);
    }
  }
  // A result's name that is also a column's could be read as either in
  // GROUP BY and HAVING.
  std::vector<std::string> ambiguous;
  for (const auto& rc : one->columns) {
    const auto* e = rc.get_if<ast::ResultColumn::Expr>();
    if (e == nullptr || !e->as) continue;
    const std::string alias = e->as->name.value;
    const auto* id = e->expr->get_if<ast::Expr::Id>();
    if (id != nullptr && schema::eq_ignore_ascii_case(id->name.value, alias)) continue;
    for (const auto& c : table->columns) {
      if (c.name && schema::eq_ignore_ascii_case(*c.name, alias)) ambiguous.push_back(alias);
    }
  }
  bool reads_ambiguous = false;
  auto find_ambiguous = [&](ast::Expr& x) {
    if (const auto* id = x.get_if<ast::Expr::Id>()) {
      for (const auto& a : ambiguous) {
        reads_ambiguous = reads_ambiguous || schema::eq_ignore_ascii_case(a, id->name.value);
      }
    }
    return true;
  };
  if (!ambiguous.empty() && one->group_by) each_expr(*one->group_by, find_ambiguous);
  if (reads_ambiguous) return none;
  Shape& s = b.shape();
  s.grouped = !s.groups.empty();
  for (const auto& e : results) {
    s.result_sql.push_back(ast::fmt::to_sql(e));
    s.rewritten_sql.push_back(b.rewrite(e));
  }
  if (one->group_by && one->group_by->having) {
    s.having_sql = ast::fmt::to_sql(**one->group_by->having);
    s.rewritten_having_sql = b.rewrite(**one->group_by->having);
  }
  std::string filter = "1";
  if (one->where_clause) {
    b.check_columns(**one->where_clause);
    if (!row_maintenance_detail::row_local(**one->where_clause)) return none;
    filter = ast::fmt::to_sql(**one->where_clause);
  }
  if (!b.ok()) return none;
  // A plain aggregate over the whole table or a grouping: anything else
  // (no aggregate, no grouping) is a projection.
  if (!s.grouped && s.calls.empty()) return none;
  if (s.args.size() >= 16383) return none;

  const auto names = row_maintenance_detail::view_column_names(columns);
  if (!names) return none;
  const std::vector<std::string>& view_names = *names;
  if (view_names.size() != s.result_sql.size()) return none;
  const auto view_rowid = row_maintenance_detail::free_rowid_name(view_names);
  if (!view_rowid) return none;
  std::vector<std::string> view_columns;
  for (const auto& n : view_names) view_columns.push_back(ast::Name::bare(n).as_ident());

  const std::string v = schema::normalize_ident(view);
  const std::string from_sql = ast::fmt::to_sql(*one->from);
  const Emit emit(s, ast::Name::bare(schema::dbsp_state_table_name(v)).as_ident(),
                  ast::Name::bare(v).as_ident(), *view_rowid, view_columns, from_sql,
                  ast::Name::bare(qualifier).as_ident(), base_columns, "(" + filter + ")");

  RowMaintenance out;
  out.shape = RowMaintenance::Shape::PerGroup;
  out.base_table = table_name;
  out.fill = select;
  using row_maintenance_detail::engine_trigger;
  const std::string rebuild = emit.rebuild();
  const std::string missing = emit.missing_state();
  for (const char* event : {"INSERT", "DELETE", "UPDATE"}) {
    out.triggers.push_back(TRY(engine_trigger(v, std::string("rebuild_") + event, "BEFORE", event,
                                              table_name, missing, rebuild)));
  }
  out.triggers.push_back(
      TRY(engine_trigger(v, "INSERT", "AFTER", "INSERT", table_name, "", emit.insert_body())));
  out.triggers.push_back(
      TRY(engine_trigger(v, "DELETE", "AFTER", "DELETE", table_name, "", emit.delete_body())));
  out.triggers.push_back(
      TRY(engine_trigger(v, "UPDATE", "AFTER", "UPDATE", table_name, "", emit.update_body())));
  return std::optional<RowMaintenance>(std::move(out));
}

}  // namespace qorda_core::incremental
