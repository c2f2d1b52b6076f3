#include "engine/core/translate/optimizer/index_method_patterns.h"

#include <algorithm>
#include <string>

#include "engine/core/schema/ident.h"
#include "engine/core/schema/index_method.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/vdbe/index_method_cursor.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::translate::optimizer {

namespace {

using ast::Expr;

bool impat_pattern_call_is_plain(const Expr::FunctionCall& f) {
  return !f.distinctness && f.order_by.empty() && f.within_group.empty() &&
         !f.filter_over.filter_clause && !f.filter_over.over_clause;
}

// A numbered parameter of a pattern: a variable without type annotation.
const ast::Variable* impat_pattern_parameter(const Expr& e) {
  const auto* v = e.get_if<Expr::Variable>();
  if (!v || v->variable.col_type) return nullptr;
  return &v->variable;
}

bool impat_is_name_like(const Expr& e) {
  return e.is<Expr::Id>() || e.is<Expr::Column>() || e.is<Expr::Name>() || e.is<Expr::RowId>();
}

// Identifier-like leaves are equal when they name the same thing; a bound
// column is the same whatever database qualifier the query carried.
bool impat_name_leaves_equal(const Expr& a, const Expr& b) {
  const auto* ca = a.get_if<Expr::Column>();
  const auto* cb = b.get_if<Expr::Column>();
  if (ca && cb) return ca->table == cb->table && ca->column == cb->column;
  const auto* ra = a.get_if<Expr::RowId>();
  const auto* rb = b.get_if<Expr::RowId>();
  if (ra && rb) return ra->table == rb->table;
  return a == b;
}

// Later captures of the same number replace earlier ones.
void impat_merge_captures(CapturedParameters& into, CapturedParameters from) {
  for (auto& [n, e] : from) into.insert_or_assign(n, std::move(e));
}

std::optional<CapturedParameters> impat_capture_calls(const Expr::FunctionCall& p,
                                                      const Expr::FunctionCall& q,
                                                      std::size_t from) {
  CapturedParameters out;
  const std::size_t n = std::min(p.args.size(), q.args.size());
  for (std::size_t i = from; i < n; ++i) {
    auto c = try_capture_parameters(*p.args[i], *q.args[i]);
    if (!c) return std::nullopt;
    impat_merge_captures(out, std::move(*c));
  }
  return out;
}

// The pattern with every capture-aware helper choosing the column-agnostic
// form for full-text calls.
std::optional<CapturedParameters> impat_capture_term(const Expr& pattern, const Expr& query) {
  const std::size_t k = count_fts_column_args(pattern);
  if (k != 0) return try_capture_parameters_column_agnostic(pattern, query, k);
  return try_capture_parameters(pattern, query);
}

VarloError impat_unusable_match() {
  return VarloError::parse("unable to use function MATCH in the requested context");
}

// The table a MATCH's left side names: a column, or a parenthesised list
// whose first element (recursively) is one.
std::optional<ast::TableInternalId> impat_match_table_of(const Expr& lhs) {
  if (const auto* c = lhs.get_if<Expr::Column>()) return c->table;
  if (const auto* p = lhs.get_if<Expr::Parenthesized>(); p && !p->exprs.empty()) {
    return impat_match_table_of(*p->exprs[0]);
  }
  return std::nullopt;
}

}  // namespace

std::optional<CapturedParameters> try_capture_parameters(const Expr& pattern, const Expr& query) {
  if (const auto* pf = pattern.get_if<Expr::FunctionCall>()) {
    const auto* qf = query.get_if<Expr::FunctionCall>();
    if (!qf || !schema::eq_ignore_ascii_case(pf->name.value, qf->name.value)) return std::nullopt;
    if (!impat_pattern_call_is_plain(*pf) || !impat_pattern_call_is_plain(*qf)) return std::nullopt;
    return impat_capture_calls(*pf, *qf, 0);
  }
  if (impat_is_name_like(pattern)) {
    if (!impat_is_name_like(query) || !impat_name_leaves_equal(pattern, query)) return std::nullopt;
    return CapturedParameters{};
  }
  if (const ast::Variable* v = impat_pattern_parameter(pattern)) {
    CapturedParameters out;
    out.emplace(static_cast<std::int32_t>(v->index), ast::Box<Expr>(query));
    return out;
  }
  return std::nullopt;
}

std::optional<CapturedParameters> try_capture_parameters_column_agnostic(const Expr& pattern,
                                                                         const Expr& query,
                                                                         std::size_t columns) {
  const auto* pf = pattern.get_if<Expr::FunctionCall>();
  const auto* qf = query.get_if<Expr::FunctionCall>();
  if (!pf || !qf) return try_capture_parameters(pattern, query);
  if (!schema::eq_ignore_ascii_case(pf->name.value, qf->name.value)) return std::nullopt;
  if (pf->args.size() != qf->args.size()) return std::nullopt;
  if (!impat_pattern_call_is_plain(*pf) || !impat_pattern_call_is_plain(*qf)) return std::nullopt;
  const std::size_t k = std::min(columns, pf->args.size());
  std::vector<bool> used(k, false);
  for (std::size_t i = 0; i < k; ++i) {
    bool found = false;
    for (std::size_t j = 0; j < k; ++j) {
      if (used[j] || !exprs_are_equivalent(*qf->args[i], *pf->args[j])) continue;
      used[j] = true;
      found = true;
      break;
    }
    if (!found) return std::nullopt;
  }
  return impat_capture_calls(*pf, *qf, k);
}

std::size_t count_fts_column_args(const Expr& e) {
  const auto* f = e.get_if<Expr::FunctionCall>();
  if (!f) return 0;
  const std::string name = schema::normalize_ident(f->name.value);
  const std::size_t n = f->args.size();
  if (name == "fts_highlight") return n > 3 ? n - 3 : 0;
  if (name == "fts_match" || name == "fts_score") return n > 1 ? n - 1 : 0;
  return 0;
}

std::optional<Expr> try_substitute_parameters(const Expr& e, const CapturedParameters& parameters) {
  if (const auto* f = e.get_if<Expr::FunctionCall>()) {
    Expr::FunctionCall out = *f;
    for (auto& arg : out.args) {
      auto s = try_substitute_parameters(*arg, parameters);
      if (!s) return std::nullopt;
      arg = ast::Box<Expr>(std::move(*s));
    }
    return Expr(std::move(out));
  }
  if (const auto* v = e.get_if<Expr::Variable>()) {
    if (v->variable.col_type) return std::nullopt;
    auto it = parameters.find(static_cast<std::int32_t>(v->variable.index));
    if (it == parameters.end()) return std::nullopt;
    return *it->second;
  }
  return e;
}

std::vector<ast::Box<Expr>> sorted_arguments_from_parameters(const CapturedParameters& parameters) {
  std::vector<ast::Box<Expr>> out;
  out.reserve(parameters.size());
  for (const auto& [n, e] : parameters) out.push_back(e);
  return out;
}

bool simple_bind_expr(const JoinedTable& table,
                      const std::vector<ast::ResultColumn>* result_columns, Expr& e) {
  const auto& columns = table.columns();
  const bool btree = table.btree() != nullptr;
  auto bound = walk_expr_mut(e, [&](Expr& node) -> VResult<WalkControl> {
    const auto* id = node.get_if<Expr::Id>();
    if (!id) return WalkControl::Continue;
    const std::string& name = id->name.value;
    if (result_columns) {
      for (const auto& rc : *result_columns) {
        const auto* ex = rc.get_if<ast::ResultColumn::Expr>();
        if (!ex || !ex->as || !schema::eq_ignore_ascii_case(ex->as->name.value, name)) continue;
        node = *ex->expr;
        return WalkControl::SkipChildren;
      }
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (!columns[i].name || !schema::eq_ignore_ascii_case(*columns[i].name, name)) continue;
      node = Expr::Column{std::nullopt, table.internal_id, i, columns[i].is_rowid_alias()};
      return WalkControl::Continue;
    }
    if (btree &&
        (schema::eq_ignore_ascii_case(name, "rowid") || schema::eq_ignore_ascii_case(name, "oid") ||
         schema::eq_ignore_ascii_case(name, "_rowid_"))) {
      node = Expr::RowId{std::nullopt, table.internal_id};
    }
    return WalkControl::Continue;
  });
  return bound.ok();
}

VResult<std::optional<IndexMethodPatternMatch>> try_match_index_method_pattern(
    const ast::Select& pattern_in, const JoinedTable& table, const std::vector<WhereTerm>& where,
    const std::vector<OrderTerm>& order_by, const std::optional<ast::Box<Expr>>& limit,
    const std::optional<ast::Box<Expr>>& offset, std::size_t pattern_idx, bool strict) {
  using None = std::optional<IndexMethodPatternMatch>;
  if (pattern_in.with || !pattern_in.body.compounds.empty()) return None{};
  ast::Select pattern = pattern_in;
  auto* core = pattern.body.select.get_if<ast::OneSelect::Select>();
  if (!core || !core->from || core->distinctness || core->group_by) {
    if (strict) return ombry::err(VarloError::internal("unexpected select pattern body"));
    return None{};
  }
  if (!core->window_clause.empty() || !core->from->joins.empty()) return None{};
  const auto* source = core->from->select->get_if<ast::SelectTable::Table>();
  if (!source) {
    if (strict) return ombry::err(VarloError::internal("unexpected from clause"));
    return None{};
  }
  for (auto& rc : core->columns) {
    if (auto* ex = rc.get_if<ast::ResultColumn::Expr>()) {
      if (!simple_bind_expr(table, nullptr, *ex->expr)) return None{};
    }
  }
  for (auto& term : pattern.order_by) {
    if (!simple_bind_expr(table, &core->columns, *term.expr)) return None{};
  }
  if (core->where_clause && !simple_bind_expr(table, &core->columns, **core->where_clause)) {
    return None{};
  }
  const schema::BTreeTable* bt = table.btree();
  if (!bt || source->name.name.value != bt->name) return None{};

  CapturedParameters captures;
  if (!pattern.order_by.empty()) {
    if (pattern.order_by.size() != order_by.size()) return None{};
    for (std::size_t i = 0; i < order_by.size(); ++i) {
      const ast::SortOrder want = pattern.order_by[i].order.value_or(ast::SortOrder::Asc);
      if (want != order_by[i].order || order_by[i].nulls) return None{};
      auto c = impat_capture_term(*pattern.order_by[i].expr, *order_by[i].expr);
      if (!c) return None{};
      impat_merge_captures(captures, std::move(*c));
    }
  }
  if (pattern.limit) {
    if (!limit) return None{};
    // A LIMIT the method applies without ordering keeps any rows, not the
    // first ones of the query's order.
    if (pattern.order_by.empty() && !order_by.empty()) return None{};
    auto c = try_capture_parameters(*pattern.limit->expr, **limit);
    if (!c) return None{};
    impat_merge_captures(captures, std::move(*c));
    if (pattern.limit->offset) {
      if (!offset) return None{};
      auto o = try_capture_parameters(**pattern.limit->offset, **offset);
      if (!o) return None{};
      impat_merge_captures(captures, std::move(*o));
    } else if (offset) {
      return None{};
    }
  }
  const bool orders_or_limits = !pattern.order_by.empty() || pattern.limit.has_value();
  std::optional<std::size_t> taken;
  if (core->where_clause) {
    if (where.empty()) return None{};
    for (std::size_t i = 0; i < where.size() && !taken; ++i) {
      if (auto c = impat_capture_term(**core->where_clause, *where[i].expr)) {
        impat_merge_captures(captures, std::move(*c));
        taken = i;
      }
    }
    if (!taken) return None{};
    if (where.size() > 1 && orders_or_limits) return None{};
  } else if (!where.empty() && orders_or_limits) {
    return None{};
  }
  IndexMethodPatternMatch m;
  m.where_term = taken;
  m.result_columns = core->columns;
  m.parameters = std::move(captures);
  m.pattern_idx = pattern_idx;
  m.covers_order_by = !pattern.order_by.empty();
  m.covers_limit = pattern.limit.has_value();
  return std::optional<IndexMethodPatternMatch>(std::move(m));
}

VResult<bool> try_index_method_fast_path(SelectPlan& plan, const AvailableIndexes& indexes,
                                         std::vector<OrderTerm>& order_by) {
  auto& tables = plan.table_references.joined_tables;
  if (tables.size() != 1 || plan.group_by || tables[0].indexed) return false;
  // The block's LIMIT counts the rows the table gives only without
  // aggregates, DISTINCT and windows; otherwise no pattern may take it.
  const bool limit_counts_rows =
      plan.aggregates.empty() && !plan.window && !plan.distinctness.is_distinct();
  const std::optional<ast::Box<Expr>> no_limit;
  const auto& limit = limit_counts_rows ? plan.limit : no_limit;
  const auto& offset = limit_counts_rows ? plan.offset : no_limit;
  JoinedTable& table = tables[0];
  auto entry = indexes.find(table.internal_id);
  if (entry == indexes.end()) return false;
  for (const auto& index : entry->second) {
    if (!index->index_method) continue;
    const schema::IndexMethodDefinition def = index->index_method->definition();
    if (def.has_backing_btree || !def.patterns) continue;
    for (std::size_t p = 0; p < def.patterns->size(); ++p) {
      auto matched = TRY(try_match_index_method_pattern(
          (*def.patterns)[p], table, plan.where_clause, order_by, limit, offset, p, true));
      if (!matched) continue;
      if (matched->where_term) plan.where_clause[*matched->where_term].consumed = true;
      IndexMethodQuery query;
      query.index = index;
      query.pattern_idx = p;
      std::size_t k = 0;
      for (std::size_t j = 0; j < matched->result_columns.size(); ++j) {
        const auto* ex = matched->result_columns[j].get_if<ast::ResultColumn::Expr>();
        if (!ex) continue;
        auto instantiated = try_substitute_parameters(*ex->expr, matched->parameters);
        if (!instantiated) continue;
        bool replaced = false;
        const std::size_t pseudo = kIndexMethodPseudoColumnBase + k;
        for (auto& rc : plan.result_columns) {
          if (!exprs_are_equivalent(*rc.expr, *instantiated)) continue;
          rc.expr = ast::Box<Expr>(Expr::Column{std::nullopt, table.internal_id, pseudo, false});
          replaced = true;
        }
        if (replaced) {
          query.covered_columns.emplace(pseudo, j);
          ++k;
        }
      }
      const bool covers_query =
          plan.where_clause.empty() || (plan.where_clause.size() == 1 && matched->where_term);
      if (covers_query && matched->covers_order_by) order_by.clear();
      if (covers_query && matched->covers_limit) {
        plan.limit.reset();
        plan.offset.reset();
      }
      query.arguments = sorted_arguments_from_parameters(matched->parameters);
      table.op.v = std::move(query);
      plan.join_order.clear();
      plan.join_order.push_back(JoinOrderMember{table.internal_id, 0, false});
      return true;
    }
  }
  return false;
}

IndexMethodQuery IndexMethodCandidate::to_query() const {
  IndexMethodQuery q;
  q.index = query.index;
  q.pattern_idx = query.pattern_idx;
  q.arguments = query.arguments;
  q.covered_columns = query.covered_columns;
  return q;
}

VResult<std::vector<IndexMethodCandidate>> index_method_candidates(
    const TableReferences& tables, const AvailableIndexes& indexes,
    const std::vector<WhereTerm>& where, const std::vector<OrderTerm>& order_by,
    const std::optional<ast::Box<ast::Expr>>& limit,
    const std::optional<ast::Box<ast::Expr>>& offset, const std::vector<double>& table_rows) {
  std::vector<IndexMethodCandidate> out;
  const auto& joined = tables.joined_tables;
  if (joined.size() < 2 || indexes.empty()) return out;
  for (std::size_t t = 0; t < joined.size(); ++t) {
    const JoinedTable& table = joined[t];
    // An outer, semi or anti join reads the table under rules a method's
    // answer does not follow (null extension, first match only).
    if (table.join_info && table.join_info->join_type != JoinType::Inner) continue;
    if (table.indexed) continue;
    auto entry = indexes.find(table.internal_id);
    if (entry == indexes.end()) continue;
    for (const auto& index : entry->second) {
      if (!index->index_method) continue;
      const schema::IndexMethodDefinition def = index->index_method->definition();
      if (def.has_backing_btree || !def.patterns) continue;
      for (std::size_t p = 0; p < def.patterns->size(); ++p) {
        auto matched = TRY(try_match_index_method_pattern((*def.patterns)[p], table, where,
                                                          order_by, limit, offset, p, false));
        if (!matched) continue;
        IndexMethodCandidate cand;
        cand.table_idx = t;
        cand.where_term = matched->where_term;
        cand.query.index = index;
        cand.query.pattern_idx = p;
        std::size_t k = 0;
        for (std::size_t j = 0; j < matched->result_columns.size(); ++j) {
          const auto* ex = matched->result_columns[j].get_if<ast::ResultColumn::Expr>();
          if (!ex) continue;
          auto instantiated = try_substitute_parameters(*ex->expr, matched->parameters);
          if (!instantiated) continue;
          const std::size_t pseudo = kIndexMethodPseudoColumnBase + k++;
          cand.query.covered_columns.emplace(pseudo, j);
          cand.covered_exprs.emplace_back(pseudo, std::move(*instantiated));
        }
        cand.query.arguments = sorted_arguments_from_parameters(matched->parameters);
        bool reads_itself = false;
        for (const auto& a : cand.query.arguments) {
          const BitSet mask = TRY(table_mask_of_expr(*a, tables));
          if (mask.get(t)) reads_itself = true;
          cand.argument_tables.union_with(mask);
        }
        // An argument over the table's own row cannot be known before the
        // method has found that row.
        if (reads_itself) break;
        // The estimate is only a question: a cursor that cannot be made or
        // a method that cannot say leaves the candidate without one.
        if (auto cursor = index->index_method->init(); cursor.ok() && *cursor) {
          const double rows = t < table_rows.size() ? table_rows[t] : 1000000.0;
          if (auto est = (*cursor)->estimate_cost(p, rows)) {
            cand.estimate = std::make_pair(est->first, static_cast<double>(est->second));
          }
        }
        out.push_back(std::move(cand));
        break;
      }
    }
  }
  return out;
}

void rewrite_index_method_columns(const IndexMethodCandidate& candidate,
                                  ast::TableInternalId table_id,
                                  std::vector<ResultSetColumn>& result_columns,
                                  std::vector<OrderTerm>& order_by) {
  auto rewrite = [&](ast::Box<Expr>& e) {
    for (const auto& [pseudo, expr] : candidate.covered_exprs) {
      if (!exprs_are_equivalent(*e, expr)) continue;
      e = ast::Box<Expr>(Expr::Column{std::nullopt, table_id, pseudo, false});
      return true;
    }
    return false;
  };
  for (auto& rc : result_columns) {
    // A rewritten column keeps the name its expression gave it.
    std::string before = ast::fmt::to_sql(*rc.expr);
    if (rewrite(rc.expr) && !rc.alias && !rc.implicit_column_name) {
      rc.implicit_column_name = std::move(before);
    }
  }
  for (auto& o : order_by) rewrite(o.expr);
}

VResult<void> transform_match_to_fts_match(std::vector<WhereTerm>& terms,
                                           const schema::Schema& schema,
                                           const TableReferences& tables) {
  bool failed = false;
  for (auto& term : terms) {
    TRY(walk_expr_mut(*term.expr, [&](Expr& node) -> VResult<WalkControl> {
      if (node.is<Expr::Array>() || node.is<Expr::Subscript>()) {
        return ombry::err(VarloError::internal("array and subscript nodes must not reach MATCH"));
      }
      auto* like = node.get_if<Expr::Like>();
      if (!like || like->op != ast::LikeOperator::Match) return WalkControl::Continue;
      const auto id = impat_match_table_of(*like->lhs);
      const JoinedTable* jt = id ? tables.find_joined_table(*id) : nullptr;
      const schema::BTreeTable* bt = jt ? jt->btree() : nullptr;
      if (!bt || !schema.has_fts_index(bt->name)) {
        failed = true;
        return WalkControl::SkipChildren;
      }
      Expr::FunctionCall call;
      call.name = ast::Name::bare("fts_match");
      if (const auto* list = like->lhs->get_if<Expr::Parenthesized>()) {
        for (const auto& e : list->exprs) call.args.push_back(e);
      } else {
        call.args.push_back(like->lhs);
      }
      call.args.push_back(like->rhs);
      if (like->not_) {
        node = Expr::Unary{ast::UnaryOperator::Not, ast::Box<Expr>(Expr(std::move(call)))};
      } else {
        node = Expr(std::move(call));
      }
      return WalkControl::Continue;
    }));
  }
  if (failed) return ombry::err(impat_unusable_match());
  return {};
}

}  // namespace qorda_core::translate::optimizer
