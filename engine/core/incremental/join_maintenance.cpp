#include "engine/core/incremental/join_maintenance.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/schema/ident.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::incremental {

namespace ast = qorda_parser::ast;

namespace {

using row_maintenance_detail::engine_trigger;

// State-row keys: the format row is (0, x'', x''). Each combination has a
// head row, whose rowid is the view row's: (65537, its first table's
// rowid, the other rowids: the one, or past two tables their text joined
// by commas). A base row of the table at FROM position p >= 1 names its
// combinations by (65536 * (p + 1) + 1, base rowid, head rowid); past two
// tables a combination's members are (2, head rowid, position) with the
// base rowid as value. The table's join columns are (65536 * (p + 1) +
// 4 * (slot + 1), key value, base rowid).
constexpr std::int64_t kMembers = 2;
std::int64_t map_id(std::size_t position) {
  return 65536 * static_cast<std::int64_t>(position + 1) + 1;
}
std::int64_t side_id(std::size_t position, std::size_t slot) {
  return 65536 * static_cast<std::int64_t>(position + 1) + 4 * static_cast<std::int64_t>(slot + 1);
}
constexpr const char* kStateColumns = "(operator_id, zset_id, element_id, value, weight)";
// Every value a state column is compared with is written with a unary
// plus: a typed operand would give the comparison an affinity the state
// index (BLOB affinity) cannot be searched by, and a scan of the state
// would cost as much as the view.
// The column of the changed row's stand-in that carries its rowid.
constexpr const char* kRowidColumn = "__qorda_rid";

std::string ident(const std::string& n) { return ast::Name::bare(n).as_ident(); }

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_reserved_name(std::string_view n) {
  for (const char* s :
       {"operator_id", "zset_id", "element_id", "value", "weight", "rowid", "oid", "_rowid_"}) {
    if (schema::eq_ignore_ascii_case(n, s)) return true;
  }
  return n.starts_with("__");
}

struct JoinTable {
  std::string name;   // normalized
  std::string alias;  // the name the view's SELECT reads it by
  std::shared_ptr<const schema::BTreeTable> table;
  // The columns partners find this table's rows by: (column, slot).
  std::vector<std::string> keys;

  const schema::Column* column(std::string_view n) const {
    for (const auto& c : table->columns) {
      if (c.name && schema::eq_ignore_ascii_case(*c.name, n)) return &c;
    }
    return nullptr;
  }
  std::size_t key_slot(const std::string& n) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (schema::eq_ignore_ascii_case(keys[i], n)) return i;
    }
    keys.push_back(n);
    return keys.size() - 1;
  }
};

struct ColumnRef {
  std::size_t table = 0;
  std::string column;  // as the table declares it
};

// An equality of two columns of different tables.
struct Edge {
  ColumnRef a;
  ColumnRef b;
};

class Resolver {
 public:
  explicit Resolver(const std::vector<JoinTable>& tables) : tables_(tables) {}

  bool ok() const { return ok_; }

  std::optional<ColumnRef> resolve(const ast::Expr& e) const {
    if (const auto* id = e.get_if<ast::Expr::Id>()) {
      std::optional<ColumnRef> found;
      for (std::size_t i = 0; i < tables_.size(); ++i) {
        if (const auto* c = tables_[i].column(id->name.value)) {
          if (found) return std::nullopt;
          found = ColumnRef{i, *c->name};
        }
      }
      return found;
    }
    if (const auto* q = e.get_if<ast::Expr::Qualified>()) {
      for (std::size_t i = 0; i < tables_.size(); ++i) {
        if (!schema::eq_ignore_ascii_case(tables_[i].alias, q->table.value)) continue;
        if (const auto* c = tables_[i].column(q->column.value)) return ColumnRef{i, *c->name};
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Every column reference names exactly one column of the joined tables;
  // nothing names a rowid, another database's table or a collation.
  template <class T>
  void check(const T& v) {
    if (!ok_) return;
    if constexpr (std::is_same_v<T, ast::Expr>) {
      if (v.template is<ast::Expr::Id>() || v.template is<ast::Expr::Qualified>()) {
        if (!resolve(v)) ok_ = false;
        return;
      }
      if (v.template is<ast::Expr::DoublyQualified>() || v.template is<ast::Expr::Name>() ||
          v.template is<ast::Expr::Collate>() || v.template is<ast::Expr::Column>() ||
          v.template is<ast::Expr::RowId>() || v.template is<ast::Expr::FieldAccess>() ||
          v.template is<ast::Expr::Subscript>() || v.template is<ast::Expr::Array>()) {
        ok_ = false;
        return;
      }
    }
    ast::detail::for_each_part(v, [&](const auto& part) { check(part); });
  }

 private:
  const std::vector<JoinTable>& tables_;
  bool ok_ = true;
};

const ast::Expr& unwrap(const ast::Expr& e) {
  if (const auto* p = e.get_if<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) {
    return unwrap(*p->exprs[0]);
  }
  return e;
}

void conjuncts(const ast::Expr& e, std::vector<const ast::Expr*>& out) {
  const ast::Expr& x = unwrap(e);
  if (const auto* b = x.get_if<ast::Expr::Binary>(); b && b->op == ast::Operator::And) {
    conjuncts(*b->lhs, out);
    conjuncts(*b->rhs, out);
    return;
  }
  out.push_back(&x);
}

// Two columns whose equality the state's keys can stand for: the SQL
// comparison of their values converts neither side (both numeric, or both
// of one other affinity) and compares bytes (binary collation).
bool comparable_as_stored(const JoinTable& ta, const schema::Column& a, const JoinTable& tb,
                          const schema::Column& b) {
  for (const auto* c : {&a, &b}) {
    if (auto coll = c->collation(); coll && coll->kind() != types::CollationSeq::Kind::Binary) {
      return false;
    }
  }
  using K = vdbe::Affinity::Kind;
  const K ka = a.affinity_with_strict(ta.table->is_strict).kind();
  const K kb = b.affinity_with_strict(tb.table->is_strict).kind();
  auto numeric = [](K k) { return k == K::Numeric || k == K::Integer || k == K::Real; };
  return (numeric(ka) && numeric(kb)) || ka == kb;
}

struct Link {
  std::size_t table = 0;  // reached
  std::size_t slot = 0;   // its key slot
  ColumnRef from;         // the placed column whose value finds it
};

// From the table at `start`, the order the others are reached in through
// the equalities, and how each is reached; none when one is not reached.
std::optional<std::vector<Link>> reach(std::size_t start, std::vector<JoinTable>& tables,
                                       const std::vector<Edge>& edges) {
  std::vector<bool> placed(tables.size(), false);
  placed[start] = true;
  std::vector<Link> out;
  for (std::size_t step = 1; step < tables.size(); ++step) {
    bool found = false;
    for (const Edge& e : edges) {
      for (const auto& [to, from] : {std::pair{e.a, e.b}, std::pair{e.b, e.a}}) {
        if (found || placed[to.table] || !placed[from.table]) continue;
        placed[to.table] = true;
        out.push_back(Link{to.table, tables[to.table].key_slot(to.column), from});
        found = true;
      }
      if (found) break;
    }
    if (!found) return std::nullopt;
  }
  return out;
}

class Emit {
 public:
  Emit(const std::vector<JoinTable>& tables, std::vector<std::vector<Link>> links,
       std::string state, std::string view, std::string view_rowid,
       std::vector<std::string> view_columns, std::vector<std::string> results, std::string from,
       std::string conds)
      : tables_(tables),
        links_(std::move(links)),
        st_(std::move(state)),
        view_(std::move(view)),
        view_rowid_(std::move(view_rowid)),
        view_columns_(std::move(view_columns)),
        results_(std::move(results)),
        from_(std::move(from)),
        conds_(std::move(conds)) {}

  // The combinations the new row makes: their head rows, the rows that
  // name each one under its other base rows (and, past two tables, its
  // members), the view rows; then the new row's own join keys.
  std::string insert_body(std::size_t p) const {
    const std::string d = delta(p, "NEW");
    const std::string h = headed(p, d);
    std::string out = insert_state() + "SELECT " + std::to_string(map_id(0)) + ", " +
                      rowid_of(0, p) + ", " + rest(p) + ", NULL, 1 FROM " + d + "; ";
    for (std::size_t q = 1; q < tables_.size(); ++q) {
      out += insert_state() + "SELECT " + std::to_string(map_id(q)) + ", " + rowid_of(q, p) +
             ", __h.rowid, NULL, 1 FROM " + h + "; ";
      if (members()) {
        out += insert_state() + "SELECT " + std::to_string(kMembers) + ", __h.rowid, " +
               std::to_string(q) + ", " + rowid_of(q, p) + ", 1 FROM " + h + "; ";
      }
    }
    out += "INSERT INTO " + view_ + "(" + join(view_columns_, ", ") + ", " + view_rowid_ +
           ") SELECT " + join(results_, ", ") + ", __h.rowid FROM " + h + "; ";
    for (std::size_t j = 0; j < tables_[p].keys.size(); ++j) {
      const std::string k = "NEW." + ident(tables_[p].keys[j]);
      out += insert_state() + "SELECT " + std::to_string(side_id(p, j)) + ", " + k +
             ", NEW.rowid, NULL, 1 WHERE " + k + " IS NOT NULL; ";
    }
    return out;
  }

  // The old row's combinations are retired through its rows (the state
  // table's own trigger takes each combination away), which then go; then
  // its join keys.
  std::string delete_body(std::size_t p) const {
    const std::string mine =
        " WHERE operator_id = " + std::to_string(map_id(p)) + " AND zset_id = +OLD.rowid; ";
    std::string out = "UPDATE " + st_ + " SET weight = 0" + mine;
    out += "DELETE FROM " + st_ + mine;
    for (std::size_t j = 0; j < tables_[p].keys.size(); ++j) {
      out += "DELETE FROM " + st_ + " WHERE operator_id = " + std::to_string(side_id(p, j)) +
             " AND zset_id = +OLD." + ident(tables_[p].keys[j]) + " AND element_id = +OLD.rowid; ";
    }
    return out;
  }

  // On the state table, for a retired row naming a base row of one
  // combination: the combination's view row and its other state rows go
  // (the retired row itself is left to the statement that retired it).
  std::string retired_when() const {
    std::vector<std::string> ids;
    for (std::size_t q = 0; q < tables_.size(); ++q) ids.push_back(std::to_string(map_id(q)));
    return "NEW.weight = 0 AND OLD.operator_id IN (" + join(ids, ", ") + ")";
  }
  std::string retired() const {
    const std::string v = "(CASE WHEN OLD.operator_id = " + std::to_string(map_id(0)) +
                          " THEN OLD.rowid ELSE OLD.element_id END)";
    std::string out = "DELETE FROM " + view_ + " WHERE " + view_rowid_ + " = " + v + "; ";
    for (std::size_t q = 1; q < tables_.size(); ++q) {
      const std::string r =
          members()
              ? "(SELECT __m.value FROM " + st_ +
                    " AS __m WHERE __m.operator_id = " + std::to_string(kMembers) +
                    " AND __m.zset_id = " + v + " AND __m.element_id = " + std::to_string(q) + ")"
              : "(SELECT __m.element_id FROM " + st_ + " AS __m WHERE __m.rowid = " + v + ")";
      out += "DELETE FROM " + st_ + " WHERE operator_id = " + std::to_string(map_id(q)) +
             " AND zset_id = " + r + " AND element_id = " + v + " AND rowid <> OLD.rowid; ";
    }
    if (members()) {
      out += "DELETE FROM " + st_ + " WHERE operator_id = " + std::to_string(kMembers) +
             " AND zset_id = " + v + "; ";
    }
    // By its rowid alone: the kind's index prefix spans every head row.
    out += "DELETE FROM " + st_ + " WHERE rowid = " + v +
           " AND +operator_id = " + std::to_string(map_id(0)) + " AND rowid <> OLD.rowid;";
    return out;
  }

  std::string missing_state() const {
    return "NOT EXISTS (SELECT 1 FROM " + st_ +
           " WHERE operator_id = 0 AND zset_id = x'' AND element_id = x'')";
  }

  // Empties the view and its state and fills both from the base tables.
  std::string rebuild() const {
    std::string out = "DELETE FROM " + view_ + "; DELETE FROM " + st_ + "; ";
    for (std::size_t q = 0; q < tables_.size(); ++q) {
      const std::string a = ident(tables_[q].alias);
      for (std::size_t j = 0; j < tables_[q].keys.size(); ++j) {
        const std::string k = a + "." + ident(tables_[q].keys[j]);
        out += insert_state() + "SELECT " + std::to_string(side_id(q, j)) + ", " + k + ", " + a +
               ".rowid, NULL, 1 FROM " + ident(tables_[q].name) + " AS " + a + " WHERE " + k +
               " IS NOT NULL; ";
      }
    }
    const std::size_t none = tables_.size();
    out += insert_state() + "SELECT " + std::to_string(map_id(0)) + ", " + rowid_of(0, none) +
           ", " + rest(none) + ", NULL, 1 FROM " + from_ + " WHERE " + conds_ + "; ";
    // Each combination meets its head row by a join: the planner's
    // subqueries do not read a rowid a covering index stands in for.
    const std::string h =
        " FROM " + from_ + ", " + st_ + " AS __h WHERE " + conds_ + head(none) + "; ";
    for (std::size_t q = 1; q < tables_.size(); ++q) {
      out += insert_state() + "SELECT " + std::to_string(map_id(q)) + ", " + rowid_of(q, none) +
             ", __h.rowid, NULL, 1" + h;
      if (members()) {
        out += insert_state() + "SELECT " + std::to_string(kMembers) + ", __h.rowid, " +
               std::to_string(q) + ", " + rowid_of(q, none) + ", 1" + h;
      }
    }
    out += "INSERT INTO " + view_ + "(" + join(view_columns_, ", ") + ", " + view_rowid_ +
           ") SELECT " + join(results_, ", ") + ", __h.rowid" + h;
    out += insert_state() + "VALUES (0, x'', x'', '" + std::string(kJoinStateFormat) + "', 1);";
    return out;
  }

 private:
  std::string insert_state() const { return "INSERT INTO " + st_ + kStateColumns + " "; }

  // Past two tables the head row's element id is a text, so each other
  // base rowid of a combination is kept in a member row of its own.
  bool members() const { return tables_.size() > 2; }

  // The rowid of the table at `q` in a combination whose table at `p` is
  // the changed row's stand-in.
  std::string rowid_of(std::size_t q, std::size_t p) const {
    return ident(tables_[q].alias) + "." + (q == p ? kRowidColumn : "rowid");
  }

  // The head row's element id: the rowids past the first table's, the one
  // itself for two tables, else as one text.
  std::string rest(std::size_t p) const {
    std::vector<std::string> parts;
    for (std::size_t q = 1; q < tables_.size(); ++q) parts.push_back(rowid_of(q, p));
    return join(parts, " || ',' || ");
  }

  // The terms that find a combination's head row. In the rebuild the
  // rowids are read bare, so the planner may run the base tables first and
  // seek the head rows from them.
  std::string head(std::size_t p) const {
    const bool rebuild = p >= tables_.size();
    const std::string plus = rebuild ? "" : "+";
    return " AND __h.operator_id = " + std::to_string(map_id(0)) + " AND __h.zset_id = " + plus +
           rowid_of(0, p) + " AND __h.element_id = " + plus + "(" + rest(p) + ")";
  }

  // The combinations the changed row `r` of the table at `p` takes part
  // in: its stand-in first, then each other table reached through the
  // state rows of its join column, in that order (CROSS JOIN keeps it).
  std::string delta(std::size_t p, const char* r) const {
    const JoinTable& t = tables_[p];
    std::vector<std::string> cols;
    for (const auto& c : t.table->columns) {
      cols.push_back(std::string(r) + "." + ident(*c.name) + " AS " + ident(*c.name));
    }
    cols.push_back(std::string(r) + ".rowid AS " + kRowidColumn);
    std::string out = "(SELECT " + join(cols, ", ") + ") AS " + ident(t.alias);
    std::vector<std::string> where;
    for (const Link& l : links_[p]) {
      const std::string s = "__s" + std::to_string(l.table);
      const std::string a = ident(tables_[l.table].alias);
      out += " CROSS JOIN " + st_ + " AS " + s + " CROSS JOIN " + ident(tables_[l.table].name) +
             " AS " + a;
      where.push_back(s + ".operator_id = " + std::to_string(side_id(l.table, l.slot)));
      where.push_back(s + ".zset_id = +" + ident(tables_[l.from.table].alias) + "." +
                      ident(l.from.column));
      where.push_back(a + ".rowid = " + s + ".element_id");
    }
    where.push_back(conds_);
    return out + " WHERE " + join(where, " AND ");
  }

  // The delta with each combination's head row, as FROM ... WHERE ....
  std::string headed(std::size_t p, const std::string& d) const {
    const std::size_t where = d.find(" WHERE ");
    return d.substr(0, where) + " CROSS JOIN " + st_ + " AS __h" + d.substr(where) + head(p);
  }

  const std::vector<JoinTable>& tables_;
  std::vector<std::vector<Link>> links_;
  std::string st_;
  std::string view_;
  std::string view_rowid_;
  std::vector<std::string> view_columns_;
  std::vector<std::string> results_;
  std::string from_;
  std::string conds_;
};

}  // namespace

VResult<std::optional<RowMaintenance>> plan_join_maintenance(
    std::string_view view, const ast::Select& select, const schema::Schema& catalogue,
    const schema::ViewColumnSchema& columns) {
  const std::optional<RowMaintenance> none;
  const auto* one = row_maintenance_detail::plain_one_select(select);
  if (one == nullptr || one->distinctness || one->group_by || one->from->joins.empty()) {
    return none;
  }
  // The tables in FROM order, each once, each a rowid table of main; the
  // joins inner, their conditions ON clauses.
  std::vector<JoinTable> tables;
  std::vector<const ast::Expr*> conditions;
  auto add_table = [&](const ast::SelectTable& st) {
    const auto* from = st.get_if<ast::SelectTable::Table>();
    if (from == nullptr || from->indexed) return false;
    if (from->name.db_name && !schema::eq_ignore_ascii_case(from->name.db_name->value, "main")) {
      return false;
    }
    JoinTable t;
    t.name = schema::normalize_ident(from->name.name.value);
    // A materialized view read in a join could be recomputed whole under it.
    if (schema::is_system_table(t.name) || catalogue.get_view(t.name) ||
        catalogue.is_materialized_view(t.name)) {
      return false;
    }
    t.table = catalogue.get_btree_table(t.name);
    if (!t.table || !t.table->has_rowid) return false;
    t.alias = from->alias ? from->alias->name.value : from->name.name.value;
    for (const auto& c : t.table->columns) {
      if (!c.name || is_reserved_name(*c.name) || c.hidden() || c.is_generated()) return false;
    }
    for (const auto& other : tables) {
      if (other.name == t.name || schema::eq_ignore_ascii_case(other.alias, t.alias)) return false;
    }
    tables.push_back(std::move(t));
    return true;
  };
  if (!add_table(*one->from->select)) return none;
  for (const auto& j : one->from->joins) {
    if (j.op.join_type) {
      const std::uint8_t bits = j.op.join_type->bits;
      if ((bits & ~(ast::JoinType::INNER | ast::JoinType::CROSS)) != 0) return none;
    }
    if (!add_table(*j.table)) return none;
    if (j.constraint) {
      const auto* on = j.constraint->get_if<ast::JoinConstraint::On>();
      if (on == nullptr) return none;
      conditions.push_back(on->expr.get());
    }
  }
  if (one->where_clause) conditions.push_back(one->where_clause->get());

  Resolver resolver(tables);
  for (const auto* c : conditions) {
    resolver.check(*c);
    if (!row_maintenance_detail::row_local(*c)) return none;
  }
  // The result expressions, stars spelled out as qualified columns.
  std::vector<std::string> results;
  for (const auto& rc : one->columns) {
    if (const auto* e = rc.get_if<ast::ResultColumn::Expr>()) {
      resolver.check(*e->expr);
      if (!row_maintenance_detail::row_local(*e->expr)) return none;
      results.push_back(ast::fmt::to_sql(*e->expr));
      continue;
    }
    const auto* ts = rc.get_if<ast::ResultColumn::TableStar>();
    for (const auto& t : tables) {
      if (ts != nullptr && !schema::eq_ignore_ascii_case(t.alias, ts->name.value)) continue;
      for (const auto& c : t.table->columns)
        results.push_back(ident(t.alias) + "." + ident(*c.name));
    }
  }
  if (!resolver.ok()) return none;

  std::vector<Edge> edges;
  for (const auto* c : conditions) {
    std::vector<const ast::Expr*> parts;
    conjuncts(*c, parts);
    for (const auto* x : parts) {
      const auto* b = x->get_if<ast::Expr::Binary>();
      if (b == nullptr || b->op != ast::Operator::Equals) continue;
      auto l = resolver.resolve(unwrap(*b->lhs));
      auto r = resolver.resolve(unwrap(*b->rhs));
      if (!l || !r || l->table == r->table) continue;
      if (!comparable_as_stored(tables[l->table], *tables[l->table].column(l->column),
                                tables[r->table], *tables[r->table].column(r->column))) {
        continue;
      }
      edges.push_back(Edge{*l, *r});
    }
  }
  std::vector<std::vector<Link>> links;
  for (std::size_t p = 0; p < tables.size(); ++p) {
    auto reached = reach(p, tables, edges);
    if (!reached) return none;
    links.push_back(std::move(*reached));
  }
  for (const auto& t : tables) {
    if (t.keys.size() >= 16383) return none;
  }

  const auto names = row_maintenance_detail::view_column_names(columns);
  if (!names) return none;
  const std::vector<std::string>& view_names = *names;
  if (view_names.size() != results.size()) return none;
  const auto view_rowid = row_maintenance_detail::free_rowid_name(view_names);
  if (!view_rowid) return none;
  std::vector<std::string> view_columns;
  for (const auto& n : view_names) view_columns.push_back(ident(n));

  std::vector<std::string> conds;
  for (const auto* c : conditions) conds.push_back("(" + ast::fmt::to_sql(*c) + ")");
  if (conds.empty()) conds.emplace_back("1");
  std::vector<std::string> from;
  for (const auto& t : tables) from.push_back(ident(t.name) + " AS " + ident(t.alias));

  const std::string v = schema::normalize_ident(view);
  const Emit emit(tables, std::move(links), ident(schema::dbsp_state_table_name(v)), ident(v),
                  *view_rowid, view_columns, results, join(from, ", "), join(conds, " AND "));

  RowMaintenance out;
  out.shape = RowMaintenance::Shape::PerJoin;
  out.base_table = tables.front().name;
  out.fill = select;
  const std::string rebuild = emit.rebuild();
  const std::string missing = emit.missing_state();
  for (std::size_t p = 0; p < tables.size(); ++p) {
    const std::string& table = tables[p].name;
    const std::string n = std::to_string(p);
    for (const char* event : {"INSERT", "DELETE", "UPDATE"}) {
      out.triggers.push_back(TRY(engine_trigger(v, std::string("rebuild_") + event + "_" + n,
                                                "BEFORE", event, table, missing, rebuild)));
    }
    const std::string ins = emit.insert_body(p);
    const std::string del = emit.delete_body(p);
    out.triggers.push_back(
        TRY(engine_trigger(v, "INSERT_" + n, "AFTER", "INSERT", table, "", ins)));
    out.triggers.push_back(
        TRY(engine_trigger(v, "DELETE_" + n, "AFTER", "DELETE", table, "", del)));
    out.triggers.push_back(
        TRY(engine_trigger(v, "UPDATE_" + n, "AFTER", "UPDATE", table, "", del + " " + ins)));
  }
  out.triggers.push_back(
      TRY(engine_trigger(v, "retired", "AFTER", "UPDATE OF weight",
                         schema::dbsp_state_table_name(v), emit.retired_when(), emit.retired())));
  return std::optional<RowMaintenance>(std::move(out));
}

}  // namespace qorda_core::incremental
