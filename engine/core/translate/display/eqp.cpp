#include "engine/core/translate/display/eqp.h"

#include "engine/core/schema/index_method.h"
#include "engine/core/translate/optimizer/access.h"

namespace qorda_core::translate::display {

namespace {

std::string display_name(const JoinedTable& t) {
  std::string name = t.table.name();
  if (name == t.identifier) return name;
  return name + " AS " + t.identifier;
}

std::string column_name(const std::vector<schema::IndexColumn>& columns, std::size_t i) {
  return columns[i].expr ? "<expr>" : columns[i].name;
}

const char* start_op_text(types::SeekOp op) {
  switch (op.kind()) {
    case types::SeekOp::Kind::GE:
      return ">=";
    case types::SeekOp::Kind::GT:
      return ">";
    case types::SeekOp::Kind::LE:
      return "<=";
    case types::SeekOp::Kind::LT:
      return "<";
  }
  return "";
}

// The end key is stored as the comparison that stops the loop, so it reads
// the other way round.
const char* end_op_text(types::SeekOp op) {
  switch (op.kind()) {
    case types::SeekOp::Kind::GE:
      return "<";
    case types::SeekOp::Kind::GT:
      return "<=";
    case types::SeekOp::Kind::LE:
      return ">";
    case types::SeekOp::Kind::LT:
      return ">=";
  }
  return "";
}

bool ends_with_expr(const SeekKey& k) {
  return std::holds_alternative<SeekKeyComponent::Expr>(k.last_component.v);
}

}  // namespace

std::string seek_constraint_annotation(const std::vector<schema::IndexColumn>& columns,
                                       const SeekDef& seek) {
  std::vector<std::string> parts;
  const std::size_t p = seek.prefix.size();
  for (std::size_t i = 0; i < p && i < columns.size(); ++i) {
    parts.push_back(column_name(columns, i) + "=?");
  }
  // A range names its bounds as the stock library does: ">" for the lower
  // and "<" for the upper one, inclusive or not, the lower one first.
  std::string lower, upper;
  // On a descending key column the seek starts at the upper bound of the
  // value: the bounds are named by the value's order, not the entries'.
  const bool desc = p < columns.size() && columns[p].order == ast::SortOrder::Desc;
  auto place = [&](char dir) {
    if (desc) dir = dir == '>' ? '<' : '>';
    (dir == '>' ? lower : upper) = column_name(columns, p) + dir + "?";
  };
  if (ends_with_expr(seek.start) && p < columns.size()) place(start_op_text(seek.start.op)[0]);
  if (ends_with_expr(seek.end) && p < columns.size()) place(end_op_text(seek.end.op)[0]);
  if (!lower.empty()) parts.push_back(lower);
  if (!upper.empty()) parts.push_back(upper);
  if (parts.empty()) return "";
  std::string out = " (";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " AND ";
    out += parts[i];
  }
  return out + ")";
}

namespace {

std::string index_name_text(const JoinedTable& t, const Index& index) {
  if (optimizer::is_own_key_order(t, index)) return " USING PRIMARY KEY";
  return " USING INDEX " + index.name;
}

}  // namespace

std::string format_eqp_detail(const JoinedTable& t, bool outer) {
  const std::string suffix = outer ? " LEFT-JOIN" : "";
  if (auto* scan = std::get_if<Scan>(&t.op.v)) {
    // A WITHOUT ROWID table's own B-tree is the table itself.
    if (auto* bt = std::get_if<Scan::BTreeTable>(&scan->v);
        bt && bt->index && !optimizer::is_own_key_order(t, *bt->index)) {
      const bool covering = optimizer::index_is_covering(t, *bt->index);
      return "SCAN " + display_name(t) + (covering ? " USING COVERING INDEX " : " USING INDEX ") +
             bt->index->name;
    }
    if (auto* vt = std::get_if<Scan::VirtualTable>(&scan->v)) {
      return "SCAN " + display_name(t) + " VIRTUAL TABLE INDEX " + std::to_string(vt->idx_num) +
             ":" + vt->idx_str.value_or("");
    }
    return "SCAN " + display_name(t);
  }
  if (auto* search = std::get_if<Search>(&t.op.v)) {
    const std::string rowid = "SEARCH " + t.identifier + " USING INTEGER PRIMARY KEY (rowid=?)";
    if (auto* seek = std::get_if<Search::Seek>(&search->v); seek && seek->index) {
      return "SEARCH " + t.identifier + index_name_text(t, *seek->index) +
             seek_constraint_annotation(seek->index->columns, seek->seek_def) + suffix;
    }
    if (auto* in = std::get_if<Search::InSeek>(&search->v); in && in->index) {
      std::string out = "SEARCH " + t.identifier + index_name_text(t, *in->index);
      if (!in->index->columns.empty()) out += " (" + column_name(in->index->columns, 0) + "=?)";
      return out + suffix;
    }
    if (auto* seek = std::get_if<Search::Seek>(&search->v)) {
      schema::IndexColumn rowid_col;
      rowid_col.name = "rowid";
      const std::string range = seek_constraint_annotation({rowid_col}, seek->seek_def);
      return "SEARCH " + t.identifier + " USING INTEGER PRIMARY KEY" + range + suffix;
    }
    return rowid + suffix;
  }
  if (std::holds_alternative<HashJoinOp>(t.op.v)) return "HASH JOIN " + display_name(t);
  // A method index's row names the method its definition reports.
  if (auto* q = std::get_if<IndexMethodQuery>(&t.op.v); q && q->index && q->index->index_method) {
    return "QUERY INDEX METHOD " + std::string(q->index->index_method->definition().method_name);
  }
  return "SCAN " + display_name(t);
}

}  // namespace qorda_core::translate::display
