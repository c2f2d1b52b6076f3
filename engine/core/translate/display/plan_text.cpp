#include "engine/core/translate/display/plan_text.h"

#include "engine/core/schema/index_method.h"
#include "engine/core/translate/display/eqp.h"
#include "engine/core/translate/optimizer/access.h"
#include "engine/parser/ast/fmt.h"

namespace qorda_core::translate::display {

namespace {

// A method index's plan line names its method, as its definition gives it.
std::string method_name_of(const IndexMethodQuery& q) {
  if (!q.index || !q.index->index_method) return std::string();
  return std::string(q.index->index_method->definition().method_name);
}

// Line i of n nests one level under the line before it.
std::string tree_prefix(std::size_t i, std::size_t n) {
  const char* glyph = i + 1 == n ? "`--" : "|--";
  if (i == 0) return glyph;
  std::string out = "   ";
  for (std::size_t k = 1; k < i; ++k) out += "|  ";
  return out + glyph;
}

std::string display_name(const JoinedTable& t) {
  const std::string& name = t.table.name();
  if (name == t.identifier) return name;
  return name + " AS " + t.identifier;
}

std::string index_scan_text(const JoinedTable& t, const Index& index) {
  // A WITHOUT ROWID table's own B-tree is the table itself.
  if (optimizer::is_own_key_order(t, index)) return std::string();
  const bool covering = optimizer::index_is_covering(t, index);
  return (covering ? " USING COVERING INDEX " : " USING INDEX ") + index.name;
}

std::string index_search_text(const JoinedTable& t, const Index& index) {
  if (optimizer::is_own_key_order(t, index)) return " USING PRIMARY KEY";
  return " USING INDEX " + index.name;
}

// The SEARCH forms shared by every plan kind; `annotate` adds the
// constraint list of an index seek.
std::string search_text(const JoinedTable& t, const Search& search, bool annotate) {
  if (auto* seek = std::get_if<Search::Seek>(&search.v); seek && seek->index) {
    std::string out = "SEARCH " + t.identifier + index_search_text(t, *seek->index);
    if (annotate) out += seek_constraint_annotation(seek->index->columns, seek->seek_def);
    return out;
  }
  if (auto* in = std::get_if<Search::InSeek>(&search.v); in && in->index) {
    std::string out = "SEARCH " + t.identifier + index_search_text(t, *in->index);
    if (!in->index->columns.empty()) out += " (" + in->index->columns[0].name + "=?)";
    return out;
  }
  return "SEARCH " + t.identifier + " USING INTEGER PRIMARY KEY (rowid=?)";
}

std::string multi_index_text(const JoinedTable& t, const MultiIndexScanOp& m) {
  std::string out =
      m.set_op == MultiIndexScanOp::SetOp::Union ? "MULTI-INDEX OR " : "MULTI-INDEX AND ";
  out += t.identifier + " (";
  for (std::size_t i = 0; i < m.branches.size(); ++i) {
    if (i) out += ", ";
    out += m.branches[i].index ? m.branches[i].index->name : "PRIMARY KEY";
  }
  return out + ")";
}

std::string select_line(const JoinedTable& t, bool outer) {
  if (auto* scan = std::get_if<Scan>(&t.op.v)) {
    if (auto* bt = std::get_if<Scan::BTreeTable>(&scan->v); bt && bt->index) {
      return "SCAN " + display_name(t) + index_scan_text(t, *bt->index);
    }
    if (auto* vt = std::get_if<Scan::VirtualTable>(&scan->v)) {
      return "SCAN " + display_name(t) + " VIRTUAL TABLE INDEX " + std::to_string(vt->idx_num) +
             ":" + vt->idx_str.value_or("");
    }
    return "SCAN " + display_name(t);
  }
  if (auto* search = std::get_if<Search>(&t.op.v)) {
    return search_text(t, *search, true) + (outer ? " LEFT-JOIN" : "");
  }
  if (auto* q = std::get_if<IndexMethodQuery>(&t.op.v)) {
    return "QUERY INDEX METHOD " + method_name_of(*q);
  }
  if (std::holds_alternative<HashJoinOp>(t.op.v)) return "HASH JOIN";
  // A blank stands before the line end of this form.
  return multi_index_text(t, std::get<MultiIndexScanOp>(t.op.v)) + " ";
}

std::string delete_line(const JoinedTable& t) {
  if (auto* scan = std::get_if<Scan>(&t.op.v)) {
    if (auto* bt = std::get_if<Scan::BTreeTable>(&scan->v); bt && bt->index) {
      return "DELETE FROM " + display_name(t) + index_scan_text(t, *bt->index);
    }
    return "DELETE FROM " + display_name(t);
  }
  if (auto* search = std::get_if<Search>(&t.op.v)) return search_text(t, *search, false);
  if (auto* q = std::get_if<IndexMethodQuery>(&t.op.v)) {
    return "QUERY MODULE " + method_name_of(*q);
  }
  if (auto* m = std::get_if<MultiIndexScanOp>(&t.op.v)) return multi_index_text(t, *m);
  return "DELETE FROM " + display_name(t);
}

std::string update_line(const JoinedTable& t, bool first) {
  const std::string word = first ? "UPDATE " : "SCAN ";
  if (auto* scan = std::get_if<Scan>(&t.op.v)) {
    if (auto* bt = std::get_if<Scan::BTreeTable>(&scan->v); bt && bt->index) {
      return word + display_name(t) + index_scan_text(t, *bt->index);
    }
    return word + display_name(t);
  }
  if (auto* search = std::get_if<Search>(&t.op.v)) return search_text(t, *search, false);
  if (auto* q = std::get_if<IndexMethodQuery>(&t.op.v)) {
    return "QUERY MODULE " + method_name_of(*q);
  }
  return word + display_name(t);
}

std::string expr_text(const ast::Expr& e) {
  const ast::fmt::BlankContext context;
  return ast::fmt::SqlDisplayer<ast::Expr>{context, e}.to_string();
}

}  // namespace

const char* compound_operator_text(ast::CompoundOperator op) {
  switch (op) {
    case ast::CompoundOperator::Union:
      return "UNION";
    case ast::CompoundOperator::UnionAll:
      return "UNION ALL";
    case ast::CompoundOperator::Except:
      return "EXCEPT";
    case ast::CompoundOperator::Intersect:
      return "INTERSECT";
  }
  return "UNION";
}

std::string select_plan_text(const SelectPlan& plan) {
  std::string out = "QUERY PLAN\n";
  const std::size_t n = plan.join_order.size();
  for (std::size_t i = 0; i < n; ++i) {
    const JoinOrderMember& m = plan.join_order[i];
    if (m.original_idx >= plan.table_references.joined_tables.size()) continue;
    const JoinedTable& t = plan.table_references.joined_tables[m.original_idx];
    out += tree_prefix(i, n) + select_line(t, m.is_outer) + "\n";
  }
  if (plan.distinctness.is_distinct()) out += "USE HASH TABLE FOR DISTINCT\n";
  return out;
}

std::string plan_text(const Plan& plan) {
  if (auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v)) {
    return *s ? select_plan_text(**s) : "QUERY PLAN\n";
  }
  if (auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) {
    std::string out;
    for (const CompoundArm& arm : c->left) {
      out += select_plan_text(arm.plan) + compound_operator_text(arm.op) + "\n";
    }
    if (c->right_most) out += select_plan_text(*c->right_most);
    if (c->limit) out += "LIMIT: " + expr_text(**c->limit) + "\n";
    if (c->offset) out += "OFFSET: " + expr_text(**c->offset) + "\n";
    if (c->order_by) {
      out += "ORDER BY:\n";
      for (const auto& k : *c->order_by) {
        out += "  - " + std::to_string(k.column) +
               (k.order == ast::SortOrder::Desc ? " DESC" : " ASC");
        if (k.nulls) out += *k.nulls == ast::NullsOrder::First ? " NULLS FIRST" : " NULLS LAST";
        out += "\n";
      }
    }
    return out;
  }
  std::string out = "QUERY PLAN\n";
  if (auto* d = std::get_if<std::unique_ptr<DeletePlan>>(&plan.v)) {
    // One line, for the table deleted from.
    if (*d && !(*d)->table_references.joined_tables.empty()) {
      out += "`--" + delete_line((*d)->table_references.joined_tables.front()) + "\n";
    }
    return out;
  }
  if (auto* u = std::get_if<std::unique_ptr<UpdatePlan>>(&plan.v); u && *u) {
    out += tree_prefix(0, 1) + update_line((*u)->target_table, true) + "\n";
  }
  return out;
}

}  // namespace qorda_core::translate::display
