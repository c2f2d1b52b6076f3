#include "engine/core/schema/rename_column_view.h"

#include <map>
#include <set>
#include <type_traits>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/schema.h"
#include "engine/core/schema/view_columns.h"
#include "engine/parser/ast/debug.h"
#include "engine/parser/ast/fmt.h"
#include "engine/parser/parser.h"

namespace qorda_core::schema {

namespace rename_view_detail {

namespace ast = qorda_parser::ast;

// The rename one view rewrite applies; every *_lower field is ASCII
// lower-cased.
struct ViewRewriteCtx {
  const Schema& schema;
  std::string table_name;
  std::string table_lower;
  std::string database_lower;
  std::string old_name;
  std::string old_lower;
  std::string new_name;
  std::set<std::string> target_columns;  // the altered table's, lower-cased
};

// What one FROM item offers to the column references of its SELECT core.
struct ViewSourceInfo {
  std::vector<std::string> qualifiers;
  std::optional<std::string> database;
  std::set<std::string> columns;               // before the rename, lower-cased
  std::map<std::string, std::string> renames;  // old_lower -> the item's new name
  bool is_target = false;
};
using Scope = std::vector<ViewSourceInfo>;
using ScopeChain = std::vector<const Scope*>;  // innermost first

struct CteInfo {
  std::set<std::string> columns;
  std::map<std::string, std::string> renames;
};
using CteMap = std::map<std::string, CteInfo>;

template <class T, class F>
void view_exprs_below(const T& v, F& f) {
  if constexpr (std::is_same_v<T, ast::Expr>) {
    f(v);
  } else if constexpr (!std::is_same_v<T, ast::Select>) {
    ast::detail::for_each_part(v, [&](const auto& part) { view_exprs_below(part, f); });
  }
}

// Pre-order without entering subqueries; `visit` answers whether to go
// below the node (which it may have replaced).
template <class Visit>
void view_walk_mut(ast::Expr& e, Visit& visit) {
  if (!visit(e)) return;
  auto below = [&](const ast::Expr& child) {
    // The tree is ours to change; the part visitor hands out const only.
    view_walk_mut(const_cast<ast::Expr&>(child),
                  visit);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  };
  ast::detail::for_each_part(e.node, [&](const auto& part) { view_exprs_below(part, below); });
}

std::map<std::string, std::string> build_rename_map(const std::vector<std::string>& old_names,
                                                    const std::vector<std::string>& new_names,
                                                    const std::string& key) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < old_names.size() && i < new_names.size(); ++i) {
    if (eq_ignore_ascii_case(old_names[i], key) &&
        !eq_ignore_ascii_case(new_names[i], old_names[i]))
      out[key] = new_names[i];
  }
  return out;
}

std::map<std::string, std::string> build_rename_map_from_columns(
    const std::vector<Column>& old_cols, const std::vector<Column>& new_cols,
    const std::string& key) {
  std::map<std::string, std::string> out;
  if (old_cols.size() != new_cols.size()) return out;
  for (std::size_t i = 0; i < old_cols.size(); ++i) {
    const auto& o = old_cols[i].name;
    const auto& n = new_cols[i].name;
    if (o && n && eq_ignore_ascii_case(*o, key) && !eq_ignore_ascii_case(*n, *o)) out[key] = *n;
  }
  return out;
}

bool columns_equivalent(const std::vector<Column>& a, const std::vector<Column>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!eq_ignore_ascii_case(a[i].name.value_or(""), b[i].name.value_or(""))) return false;
  }
  return true;
}

void apply_column_list(std::vector<Column>& cols, const std::vector<ast::IndexedColumn>& list) {
  for (std::size_t i = 0; i < cols.size() && i < list.size(); ++i)
    cols[i].name = list[i].col_name.value;
}

class ViewRenamer {
 public:
  explicit ViewRenamer(ViewRewriteCtx ctx) : ctx_(std::move(ctx)) {}

  VResult<std::optional<RewrittenView>> view(std::string_view sql) {
    qorda_parser::parser::Parser parser(sql);
    auto parsed = parser.next_cmd();
    if (!parsed) {
      return ombry::err(
          VarloError::parse("failed to parse view SQL: " + parsed.error().to_string()));
    }
    if (!parsed.value()) return std::optional<RewrittenView>{};
    auto* cv = parsed.value()->stmt.get_if<ast::Stmt::CreateView>();
    if (cv == nullptr) return std::optional<RewrittenView>{};
    const std::string key = normalize_ident(cv->view_name.name.value);
    if (!visited_.insert(key).second) {
      return ombry::err(VarloError::parse("view " + key + " is circularly defined"));
    }
    auto out = view_inner(*cv, sql);
    visited_.erase(key);
    return out;
  }

 private:
  VResult<std::optional<RewrittenView>> view_inner(ast::Stmt::CreateView& cv,
                                                   std::string_view stored) {
    std::vector<Column> old_cols = columns_of(cv.select, false);
    apply_column_list(old_cols, cv.columns);
    const bool changed = TRY(select(cv.select, {}));
    if (changed) {
      ast::Stmt::CreateView printed;
      printed.temporary = cv.temporary;
      printed.if_not_exists = cv.if_not_exists;
      printed.view_name = cv.view_name;
      printed.columns = cv.columns;
      printed.select = cv.select;
      std::string text = ast::fmt::to_sql(ast::Stmt(std::move(printed)));
      // The query kept is the one the new text reads as (its result
      // columns' implicit names are the new text's), as a reload gives.
      ast::Select kept = std::move(cv.select);
      qorda_parser::parser::Parser reread(text);
      if (auto again = reread.next_cmd(); again && again.value()) {
        if (auto* view = again.value()->stmt.get_if<ast::Stmt::CreateView>())
          kept = std::move(view->select);
      }
      std::vector<Column> new_cols = columns_of(kept, true);
      apply_column_list(new_cols, cv.columns);
      return std::optional<RewrittenView>(
          RewrittenView{std::move(text), std::move(kept), std::move(new_cols)});
    }
    std::vector<Column> new_cols = columns_of(cv.select, true);
    apply_column_list(new_cols, cv.columns);
    if (columns_equivalent(old_cols, new_cols)) return std::optional<RewrittenView>{};
    // Only derived names changed (a `*` over the table): the text stays.
    return std::optional<RewrittenView>(
        RewrittenView{std::string(stored), std::move(cv.select), std::move(new_cols)});
  }

 public:
  // The derived output columns; with `patch`, those `*` or `t.*` took
  // from the target table under the old name show the new one (the
  // catalogue still has the old). A query whose columns cannot be derived
  // (it names something missing) has none.
  std::vector<Column> columns_of(const ast::Select& s, bool patch) const {
    auto derived = extract_view_columns(s, ctx_.schema);
    if (!derived) return {};
    auto& vcs = derived.value();
    if (patch) {
      for (auto& vc : vcs.columns) {
        if (!vc.inherited || !vc.source || *vc.source >= vcs.tables.size()) continue;
        const auto& src = vcs.tables[*vc.source];
        if (normalize_ident(src.name) != ctx_.table_lower) continue;
        if (!src.database.empty() && src.database != ctx_.database_lower) continue;
        if (vc.column.name && eq_ignore_ascii_case(*vc.column.name, ctx_.old_name))
          vc.column.name = ctx_.new_name;
      }
    }
    return vcs.flat_columns();
  }

  std::vector<std::string> output_names(const ast::Select& s, bool patch) const {
    std::vector<std::string> out;
    for (const auto& c : columns_of(s, patch)) out.push_back(c.name.value_or("?"));
    return out;
  }

  std::vector<std::string> from_output_names(const ast::FromClause& from, bool patch) const {
    ast::Select s;
    ast::OneSelect::Select core;
    core.columns.push_back(ast::ResultColumn{ast::ResultColumn::Star{}});
    core.from = from;
    s.body.select = ast::OneSelect{std::move(core)};
    return output_names(s, patch);
  }

  static std::set<std::string> lowered(const std::vector<std::string>& names) {
    std::set<std::string> out;
    for (const auto& n : names) out.insert(normalize_ident(n));
    return out;
  }

  // A SELECT statement with the outer scopes `outer`; whether a name in it
  // was replaced.
  VResult<bool> select(ast::Select& s, const ScopeChain& outer) {
    bool changed = false;
    CteMap ctes;
    if (s.with) {
      for (auto& cte : s.with->ctes) {
        std::vector<std::string> old_names = output_names(cte.select, false);
        for (std::size_t i = 0; i < old_names.size() && i < cte.columns.size(); ++i)
          old_names[i] = cte.columns[i].col_name.value;
        changed = TRY(select(cte.select, {})) || changed;
        std::vector<std::string> new_names = output_names(cte.select, true);
        for (std::size_t i = 0; i < new_names.size() && i < cte.columns.size(); ++i)
          new_names[i] = cte.columns[i].col_name.value;
        ctes[normalize_ident(cte.tbl_name.value)] =
            CteInfo{lowered(old_names), build_rename_map(old_names, new_names, ctx_.old_lower)};
      }
    }
    std::optional<Scope> statement_sources = TRY(one_select(s.body.select, ctes, outer, changed));
    for (auto& c : s.body.compounds) {
      auto sources = TRY(one_select(c.select, ctes, outer, changed));
      if (!statement_sources && sources) statement_sources = std::move(sources);
    }
    if (statement_sources) {
      for (auto& term : s.order_by)
        if (term.expr.get() != nullptr) TRY(expr(*term.expr, *statement_sources, outer, changed));
      if (s.limit) {
        if (s.limit->expr.get() != nullptr)
          TRY(expr(*s.limit->expr, *statement_sources, outer, changed));
        if (s.limit->offset) TRY(expr(**s.limit->offset, *statement_sources, outer, changed));
      }
    }
    return changed;
  }

  // One core: its sources, none for VALUES.
  VResult<std::optional<Scope>> one_select(ast::OneSelect& one, const CteMap& ctes,
                                           const ScopeChain& outer, bool& changed) {
    if (auto* values = one.get_if<ast::OneSelect::Values>()) {
      const Scope none;
      for (auto& row : values->rows)
        for (auto& e : row) TRY(expr(*e, none, outer, changed));
      return std::optional<Scope>{};
    }
    auto& core = *one.get_if<ast::OneSelect::Select>();
    Scope sources;
    if (core.from) sources = TRY(from_clause(*core.from, ctes, outer, changed));
    for (auto& rc : core.columns) {
      auto* e = rc.get_if<ast::ResultColumn::Expr>();
      if (e == nullptr || e->expr.get() == nullptr) continue;
      bool renamed = false;
      TRY(expr(*e->expr, sources, outer, renamed));
      if (!renamed) continue;
      changed = true;
      // The name recorded from the old text would name the column still.
      if (e->as && e->as->kind == ast::As::Kind::ImplicitColumnName) e->as.reset();
    }
    if (core.where_clause) TRY(expr(**core.where_clause, sources, outer, changed));
    if (core.group_by) {
      for (auto& e : core.group_by->exprs) TRY(expr(*e, sources, outer, changed));
      if (core.group_by->having) TRY(expr(**core.group_by->having, sources, outer, changed));
    }
    for (auto& w : core.window_clause) {
      for (auto& e : w.window.partition_by) TRY(expr(*e, sources, outer, changed));
      for (auto& o : w.window.order_by) TRY(expr(*o.expr, sources, outer, changed));
    }
    return std::optional<Scope>(std::move(sources));
  }

  VResult<Scope> from_clause(ast::FromClause& from, const CteMap& ctes, const ScopeChain& outer,
                             bool& changed) {
    Scope sources;
    if (from.select.get() != nullptr)
      sources.push_back(TRY(item(*from.select, sources, ctes, outer, changed)));
    for (auto& j : from.joins) {
      if (j.table.get() == nullptr) continue;
      ViewSourceInfo src = TRY(item(*j.table, sources, ctes, outer, changed));
      sources.push_back(std::move(src));
      if (!j.constraint) continue;
      if (auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) {
        TRY(expr(*on->expr, sources, outer, changed));
      } else if (auto* use = j.constraint->get_if<ast::JoinConstraint::Using>()) {
        rename_using(*use, sources, changed);
      }
    }
    return sources;
  }

  void rename_using(ast::JoinConstraint::Using& use, const Scope& sources, bool& changed) const {
    const ViewSourceInfo& added = sources.back();
    bool involved = added.is_target || added.renames.contains(ctx_.old_lower);
    std::optional<std::string> replacement;
    for (std::size_t i = 0; i + 1 < sources.size(); ++i) {
      const auto& s = sources[i];
      involved = involved || s.is_target || s.renames.contains(ctx_.old_lower);
      if (!replacement) {
        if (auto it = s.renames.find(ctx_.old_lower); it != s.renames.end())
          replacement = it->second;
      }
    }
    if (!involved) return;
    if (!replacement) {
      auto it = added.renames.find(ctx_.old_lower);
      replacement = it != added.renames.end() ? it->second : ctx_.new_name;
    }
    for (auto& n : use.names) {
      if (!eq_ignore_ascii_case(n.value, ctx_.old_name)) continue;
      n = ast::Name::bare(*replacement);
      changed = true;
    }
  }

  VResult<ViewSourceInfo> item(ast::SelectTable& st, const Scope& left, const CteMap& ctes,
                               const ScopeChain& outer, bool& changed) {
    ViewSourceInfo out;
    auto alias_qualifier = [&](const std::optional<ast::As>& alias) {
      if (alias) out.qualifiers.push_back(normalize_ident(alias->name.value));
    };
    if (auto* t = st.get_if<ast::SelectTable::Table>()) {
      const std::string name = normalize_ident(t->name.name.value);
      out.qualifiers.push_back(name);
      alias_qualifier(t->alias);
      if (t->name.db_name) out.database = normalize_ident(t->name.db_name->value);
      const bool this_database = !out.database || *out.database == ctx_.database_lower;
      if (!out.database && ctes.contains(name)) {
        const CteInfo& cte = ctes.at(name);
        out.columns = cte.columns;
        out.renames = cte.renames;
      } else if (auto v = this_database ? ctx_.schema.get_view(name) : nullptr) {
        for (const auto& c : v->columns)
          if (c.name) out.columns.insert(normalize_ident(*c.name));
        ViewRenamer inner(ctx_);
        inner.visited_ = visited_;
        auto rewritten = TRY(inner.view(v->sql));
        if (rewritten) {
          out.renames =
              build_rename_map_from_columns(v->columns, rewritten->columns, ctx_.old_lower);
        }
      } else {
        out.is_target = name == ctx_.table_lower && this_database;
        auto table = this_database
                         ? ctx_.schema.get_table(Schema::normalize_table_lookup_name(name))
                         : std::nullopt;
        if (table) {
          for (const auto& c : table->columns())
            if (c.name) out.columns.insert(normalize_ident(*c.name));
        } else if (out.is_target) {
          // A temporary view over a main table: the temporary catalogue
          // does not hold the table, whose columns the caller gave.
          out.columns = ctx_.target_columns;
        }
      }
    } else if (auto* call = st.get_if<ast::SelectTable::TableCall>()) {
      for (auto& a : call->args) TRY(expr(*a, left, outer, changed));
      alias_qualifier(call->alias);
    } else if (auto* sub = st.get_if<ast::SelectTable::Select>()) {
      const std::vector<std::string> old_names = output_names(sub->select, false);
      changed = TRY(select(sub->select, {})) || changed;
      const std::vector<std::string> new_names = output_names(sub->select, true);
      out.renames = build_rename_map(old_names, new_names, ctx_.old_lower);
      out.columns = lowered(old_names);
      alias_qualifier(sub->alias);
    } else if (auto* paren = st.get_if<ast::SelectTable::Sub>()) {
      const std::vector<std::string> old_names = from_output_names(paren->from, false);
      (void)TRY(from_clause(paren->from, ctes, outer, changed));
      const std::vector<std::string> new_names = from_output_names(paren->from, true);
      out.renames = build_rename_map(old_names, new_names, ctx_.old_lower);
      out.columns = lowered(old_names);
      alias_qualifier(paren->alias);
    }
    return out;
  }

  // The source a qualifier names in one scope: none, or ambiguous when
  // two sources answer to it.
  struct Resolved {
    const ViewSourceInfo* source = nullptr;
    bool ambiguous = false;
  };
  static Resolved resolve_qualified(const Scope& scope, const std::string& qualifier,
                                    const std::string& database) {
    Resolved out;
    for (const auto& s : scope) {
      bool named = false;
      for (const auto& q : s.qualifiers) named = named || q == qualifier;
      if (!named || (s.database && *s.database != database)) continue;
      if (out.source != nullptr) return Resolved{nullptr, true};
      out.source = &s;
    }
    return out;
  }

  // The name a reference resolved to `s` takes; none when it keeps its own.
  std::optional<std::string> replacement_for(const ViewSourceInfo& s) const {
    if (s.is_target) return ctx_.new_name;
    if (auto it = s.renames.find(ctx_.old_lower); it != s.renames.end()) return it->second;
    return std::nullopt;
  }

  std::optional<std::string> bare_replacement(const ScopeChain& chain) const {
    for (const Scope* scope : chain) {
      const ViewSourceInfo* hit = nullptr;
      for (const auto& s : *scope) {
        if (!s.columns.contains(ctx_.old_lower)) continue;
        if (hit != nullptr) return std::nullopt;  // ambiguous: left as written
        hit = &s;
      }
      if (hit != nullptr) return replacement_for(*hit);
    }
    return std::nullopt;
  }

  std::optional<std::string> qualified_replacement(const ScopeChain& chain,
                                                   const ast::Name& table) const {
    const std::string q = normalize_ident(table.value);
    for (const Scope* scope : chain) {
      const Resolved r = resolve_qualified(*scope, q, ctx_.database_lower);
      if (r.ambiguous) return std::nullopt;
      if (r.source != nullptr) return replacement_for(*r.source);
    }
    return std::nullopt;
  }

  VResult<void> expr(ast::Expr& e, const Scope& current, const ScopeChain& outer, bool& changed) {
    ScopeChain chain;
    if (!current.empty()) chain.push_back(&current);
    chain.insert(chain.end(), outer.begin(), outer.end());
    std::optional<VarloError> failure;
    auto nested = [&](ast::Select& s) {
      auto r = select(s, chain);
      if (!r) {
        failure = std::move(r).error();
      } else if (r.value()) {
        changed = true;
      }
    };
    auto visit = [&](ast::Expr& node) -> bool {
      if (failure) return false;
      if (auto* ex = node.get_if<ast::Expr::Exists>()) {
        nested(ex->select);
        return false;
      }
      if (auto* sq = node.get_if<ast::Expr::Subquery>()) {
        nested(sq->select);
        return false;
      }
      if (auto* in = node.get_if<ast::Expr::InSelect>()) {
        nested(in->rhs);
        return true;
      }
      const ast::Name* bare = nullptr;
      if (const auto* id = node.get_if<ast::Expr::Id>()) bare = &id->name;
      if (const auto* nm = node.get_if<ast::Expr::Name>()) bare = &nm->name;
      if (bare != nullptr) {
        if (!eq_ignore_ascii_case(bare->value, ctx_.old_name)) return false;
        if (auto to = bare_replacement(chain)) {
          node = ast::Expr{ast::Expr::Id{ast::Name::bare(*to)}};
          changed = true;
        }
        return false;
      }
      if (auto* q = node.get_if<ast::Expr::Qualified>()) {
        if (!eq_ignore_ascii_case(q->column.value, ctx_.old_name)) return false;
        if (auto to = qualified_replacement(chain, q->table)) {
          q->column = ast::Name::bare(*to);
          changed = true;
        }
        return false;
      }
      if (auto* dq = node.get_if<ast::Expr::DoublyQualified>()) {
        if (normalize_ident(dq->schema.value) != ctx_.database_lower ||
            !eq_ignore_ascii_case(dq->column.value, ctx_.old_name))
          return false;
        if (auto to = qualified_replacement(chain, dq->table)) {
          dq->column = ast::Name::bare(*to);
          changed = true;
        }
        return false;
      }
      return true;
    };
    view_walk_mut(e, visit);
    if (failure) return ombry::err(std::move(*failure));
    return {};
  }

 private:
  ViewRewriteCtx ctx_;
  std::set<std::string> visited_;
};

}  // namespace rename_view_detail

VResult<std::optional<RewrittenView>> rewrite_view_sql_for_column_rename(
    std::string_view sql, const Schema& catalogue, std::string_view table,
    std::string_view database, std::string_view old_name, std::string_view new_name,
    const std::vector<std::string>& target_columns) {
  namespace d = rename_view_detail;
  d::ViewRewriteCtx ctx{catalogue,
                        std::string(table),
                        normalize_ident(table),
                        normalize_ident(database),
                        std::string(old_name),
                        normalize_ident(old_name),
                        std::string(new_name),
                        {}};
  for (const auto& c : target_columns) ctx.target_columns.insert(normalize_ident(c));
  d::ViewRenamer renamer(std::move(ctx));
  return renamer.view(sql);
}

}  // namespace qorda_core::schema
