#include "engine/core/schema/view_columns.h"

#include <map>
#include <set>
#include <type_traits>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::schema {

namespace view_columns_detail {

namespace ast = qorda_parser::ast;

// What one FROM item offers to `*`, `t.*` and column references. `folded`
// marks the columns a USING or NATURAL join merged into an earlier item:
// `*` shows them once, under the earlier item.
struct ViewSource {
  ViewSourceTable table;
  std::vector<Column> columns;
  std::vector<bool> folded;
};

bool is_rowid_name(std::string_view n) {
  return eq_ignore_ascii_case(n, "rowid") || eq_ignore_ascii_case(n, "_rowid_") ||
         eq_ignore_ascii_case(n, "oid");
}

// A view column shows a table column's name, type and collation; the
// table's keys, defaults and generation stay with the table.
Column view_column_from(const Column& c) {
  Column out = Column::make(c.name, c.ty_str, std::nullopt, std::nullopt, c.base_type(),
                            c.collation(), ColumnFlags{});
  return out;
}

Column named_column(std::string name) {
  return Column::make(std::move(name), "", std::nullopt, std::nullopt, Type::Null, std::nullopt,
                      ColumnFlags{});
}

std::optional<std::size_t> find_column(const ViewSource& s, std::string_view name) {
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    if (s.columns[i].name && eq_ignore_ascii_case(*s.columns[i].name, name)) return i;
  }
  return std::nullopt;
}

// A name met before gets ":N", N counted per stem (ASCII case folded); a
// name that already ends in ":digits" is counted from its stem.
void make_names_unique(std::vector<ViewColumn>& cols) {
  std::set<std::string> used;
  std::map<std::string, std::size_t> counters;
  for (auto& vc : cols) {
    std::string name = vc.column.name.value_or("");
    if (used.contains(normalize_ident(name))) {
      std::string stem = name;
      if (const auto colon = stem.rfind(':');
          colon != std::string::npos && colon + 1 < stem.size() &&
          stem.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        stem.resize(colon);
      }
      std::size_t& counter = counters[normalize_ident(stem)];
      do {
        name = stem + ":" + std::to_string(++counter);
      } while (used.contains(normalize_ident(name)));
    }
    used.insert(normalize_ident(name));
    vc.column.name = std::move(name);
  }
}

class ViewColumnDeriver {
 public:
  explicit ViewColumnDeriver(const Schema& catalogue) : catalogue_(catalogue) {}

  VResult<std::vector<ViewColumn>> select(const ast::Select& s,
                                          std::vector<ViewSourceTable>* tables_out) {
    const std::size_t visible_before = ctes_.size();
    if (s.with) {
      for (const auto& cte : s.with->ctes) ctes_.push_back(&cte);
    }
    auto out = one_select(s.body.select, tables_out);
    ctes_.resize(visible_before);
    return out;
  }

 private:
  VResult<std::vector<ViewColumn>> one_select(const ast::OneSelect& one,
                                              std::vector<ViewSourceTable>* tables_out) {
    std::vector<ViewColumn> out;
    if (const auto* values = one.get_if<ast::OneSelect::Values>()) {
      const std::size_t width = values->rows.empty() ? 0 : values->rows.front().size();
      for (std::size_t i = 0; i < width; ++i) {
        out.push_back(ViewColumn{named_column("column" + std::to_string(i + 1)), std::nullopt});
      }
      return out;
    }
    const auto& core = *one.get_if<ast::OneSelect::Select>();
    std::vector<ViewSource> sources;
    if (core.from) TRY(from_clause(*core.from, sources));
    for (const auto& rc : core.columns) {
      if (rc.is<ast::ResultColumn::Star>()) {
        if (sources.empty()) return ombry::err(VarloError::parse("no tables specified"));
        for (std::size_t s = 0; s < sources.size(); ++s) {
          for (std::size_t i = 0; i < sources[s].columns.size(); ++i) {
            const Column& c = sources[s].columns[i];
            if (c.hidden() || sources[s].folded[i]) continue;
            out.push_back(ViewColumn{view_column_from(c), s, true});
          }
        }
      } else if (const auto* ts = rc.get_if<ast::ResultColumn::TableStar>()) {
        const std::string want = normalize_ident(ts->name.value);
        std::optional<std::size_t> found;
        for (std::size_t s = 0; s < sources.size() && !found; ++s) {
          if (sources[s].table.identifier == want) found = s;
        }
        if (!found) return ombry::err(VarloError::parse("no such table: " + ts->name.value));
        for (const Column& c : sources[*found].columns) {
          if (!c.hidden()) out.push_back(ViewColumn{view_column_from(c), *found, true});
        }
      } else {
        out.push_back(expression_column(*rc.get_if<ast::ResultColumn::Expr>(), sources));
      }
    }
    if (tables_out) {
      for (const auto& s : sources) tables_out->push_back(s.table);
    }
    make_names_unique(out);
    return out;
  }

  // An alias names the column; a plain column reference shows the
  // referenced column; anything else is named by its text as written.
  static ViewColumn expression_column(const ast::ResultColumn::Expr& rc,
                                      const std::vector<ViewSource>& sources) {
    const ast::Expr* e = rc.expr.get();
    while (const auto* p = e->get_if<ast::Expr::Parenthesized>()) {
      if (p->exprs.size() != 1) break;
      e = p->exprs.front().get();
    }
    std::optional<std::string> table;
    std::optional<std::string> column;
    if (const auto* id = e->get_if<ast::Expr::Id>()) column = id->name.value;
    if (const auto* q = e->get_if<ast::Expr::Qualified>()) {
      table = normalize_ident(q->table.value);
      column = q->column.value;
    }
    if (const auto* dq = e->get_if<ast::Expr::DoublyQualified>()) {
      table = normalize_ident(dq->table.value);
      column = dq->column.value;
    }
    ViewColumn out{named_column(ast::fmt::to_sql(*rc.expr)), std::nullopt};
    if (column) {
      for (std::size_t s = 0; s < sources.size(); ++s) {
        if (table && sources[s].table.identifier != *table) continue;
        if (auto i = find_column(sources[s], *column)) {
          out = ViewColumn{view_column_from(sources[s].columns[*i]), s};
          break;
        }
        if (is_rowid_name(*column)) {
          Column rowid = named_column("rowid");
          rowid.ty_str = "INTEGER";
          for (const Column& c : sources[s].columns) {
            if (c.is_rowid_alias()) rowid = view_column_from(c);
          }
          out = ViewColumn{std::move(rowid), s};
          break;
        }
      }
    }
    if (rc.as && rc.as->kind != ast::As::Kind::ImplicitColumnName) {
      out.column.name = rc.as->name.value;
    } else if (!out.source && rc.as) {
      out.column.name = rc.as->name.value;  // the expression's text as written
    }
    return out;
  }

  VResult<void> from_clause(const ast::FromClause& from, std::vector<ViewSource>& sources) {
    sources.push_back(TRY(item(*from.select)));
    for (const auto& join : from.joins) {
      ViewSource right = TRY(item(*join.table));
      const bool natural = join.op.join_type && (join.op.join_type->bits & ast::JoinType::NATURAL);
      const ast::JoinConstraint::Using* using_ =
          join.constraint ? join.constraint->get_if<ast::JoinConstraint::Using>() : nullptr;
      for (std::size_t i = 0; i < right.columns.size(); ++i) {
        const auto& name = right.columns[i].name;
        if (!name || right.columns[i].hidden()) continue;
        bool fold = false;
        if (using_) {
          for (const auto& n : using_->names) fold = fold || eq_ignore_ascii_case(n.value, *name);
        } else if (natural) {
          for (const auto& s : sources) fold = fold || find_column(s, *name).has_value();
        }
        right.folded[i] = fold;
      }
      sources.push_back(std::move(right));
    }
    return {};
  }

  VResult<ViewSource> item(const ast::SelectTable& st) {
    ViewSource out;
    auto set_identifier = [&](const std::optional<ast::As>& alias, std::string written) {
      out.table.identifier = normalize_ident(alias ? alias->name.value : written);
      out.table.name = std::move(written);
    };
    if (const auto* sub = st.get_if<ast::SelectTable::Select>()) {
      for (auto& vc : TRY(select(sub->select, nullptr))) out.columns.push_back(vc.column);
      set_identifier(sub->alias, "");
      if (!sub->alias) out.table.identifier.clear();
    } else if (const auto* t = st.get_if<ast::SelectTable::Table>()) {
      out.columns = TRY(named_object(t->name));
      set_identifier(t->alias, t->name.name.value);
      if (t->name.db_name) out.table.database = normalize_ident(t->name.db_name->value);
    } else if (const auto* call = st.get_if<ast::SelectTable::TableCall>()) {
      out.columns = TRY(named_object(call->name));
      set_identifier(call->alias, call->name.name.value);
      if (call->name.db_name) out.table.database = normalize_ident(call->name.db_name->value);
    } else {
      return ombry::err(
          VarloError::parse("Parenthesized FROM clause subqueries are not supported"));
    }
    out.folded.assign(out.columns.size(), false);
    return out;
  }

  // The columns of a CTE in scope, a table or a view of the catalogue.
  VResult<std::vector<Column>> named_object(const ast::QualifiedName& name) {
    const std::string key = normalize_ident(name.name.value);
    if (!name.db_name) {
      for (auto it = ctes_.rbegin(); it != ctes_.rend(); ++it) {
        if (normalize_ident((*it)->tbl_name.value) == key) return cte_columns(**it);
      }
    }
    if (auto t = catalogue_.get_table(name.name.value)) return t->columns();
    if (auto v = catalogue_.get_view(name.name.value)) return v->columns;
    return ombry::err(VarloError::parse("no such table: " + name.name.value));
  }

  VResult<std::vector<Column>> cte_columns(const ast::CommonTableExpr& cte) {
    const std::string key = normalize_ident(cte.tbl_name.value);
    std::vector<Column> out;
    if (deriving_.contains(key)) {
      // A recursive definition names itself only after its first arm,
      // which alone gives the names; reaching it here is a loop.
      if (cte.columns.empty()) {
        return ombry::err(VarloError::parse("circular reference: " + cte.tbl_name.value));
      }
      for (const auto& c : cte.columns) out.push_back(named_column(c.col_name.value));
      return out;
    }
    deriving_.insert(key);
    // The definition sees only what was defined before it.
    const auto saved = ctes_;
    while (!ctes_.empty() && ctes_.back() != &cte) ctes_.pop_back();
    if (!ctes_.empty()) ctes_.pop_back();
    auto body = select(cte.select, nullptr);
    ctes_ = saved;
    deriving_.erase(key);
    if (!body.ok() && cte.columns.empty()) return ombry::err(std::move(body).error());
    if (body.ok()) {
      for (auto& vc : body.value()) out.push_back(std::move(vc.column));
    }
    if (!cte.columns.empty()) {
      if (out.size() != cte.columns.size()) out.clear();
      for (std::size_t i = 0; i < cte.columns.size(); ++i) {
        if (i < out.size()) {
          out[i].name = cte.columns[i].col_name.value;
        } else {
          out.push_back(named_column(cte.columns[i].col_name.value));
        }
      }
    }
    return out;
  }

  const Schema& catalogue_;
  std::vector<const ast::CommonTableExpr*> ctes_;
  std::set<std::string> deriving_;
};

// Finds a bound parameter anywhere in a syntax-tree value.
class ViewParameterFinder {
 public:
  template <class T>
  void walk(const T& v) {
    namespace d = ast::detail;
    if (found) return;
    if constexpr (std::is_same_v<T, ast::Expr::Variable>) {
      found = true;
    } else {
      d::for_each_part(v, [this](const auto& part) { this->walk(part); });
    }
  }
  bool found = false;
};

}  // namespace view_columns_detail

std::vector<Column> ViewColumnSchema::flat_columns() const {
  std::vector<Column> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.column);
  return out;
}

VResult<ViewColumnSchema> extract_view_columns(const qorda_parser::ast::Select& select,
                                               const Schema& catalogue) {
  ViewColumnSchema out;
  view_columns_detail::ViewColumnDeriver deriver(catalogue);
  out.columns = TRY(deriver.select(select, &out.tables));
  return out;
}

VResult<void> validate_select_for_unsupported_features(const qorda_parser::ast::Select& select) {
  view_columns_detail::ViewParameterFinder finder;
  finder.walk(select);
  if (finder.found) return ombry::err(VarloError::parse("parameters are not allowed in views"));
  return {};
}

void apply_view_column_names(std::vector<Column>& derived,
                             const std::vector<qorda_parser::ast::IndexedColumn>& names) {
  // A list that does not match the query's width leaves the listed
  // columns untyped: nothing says which column a name stands for.
  const bool matched = derived.size() == names.size();
  for (std::size_t i = 0; i < derived.size() && i < names.size(); ++i) {
    derived[i].name = names[i].col_name.value;
    if (!matched) derived[i].ty_str.clear();
  }
}

void refresh_view_columns(Schema& catalogue) {
  std::vector<View> changed;
  for (const auto& [key, view] : catalogue.views()) {
    if (!view) continue;
    qorda_parser::parser::Parser parser(view->sql);
    auto parsed = parser.next_cmd();
    if (!parsed || !parsed.value()) continue;
    const auto* cv = parsed.value()->stmt.get_if<qorda_parser::ast::Stmt::CreateView>();
    if (cv == nullptr) continue;
    auto derived = extract_view_columns(view->select, catalogue);
    if (!derived) continue;
    std::vector<Column> columns = derived.value().flat_columns();
    apply_view_column_names(columns, cv->columns);
    bool same = columns.size() == view->columns.size();
    for (std::size_t i = 0; same && i < columns.size(); ++i) {
      same =
          columns[i].name == view->columns[i].name && columns[i].ty_str == view->columns[i].ty_str;
    }
    if (same) continue;
    View copy = *view;
    copy.columns = std::move(columns);
    changed.push_back(std::move(copy));
  }
  for (auto& v : changed) {
    (void)catalogue.remove_view(v.name);
    (void)catalogue.add_view(std::move(v));
  }
}

}  // namespace qorda_core::schema
