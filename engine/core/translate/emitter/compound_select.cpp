#include "engine/core/translate/emitter/compound_select.h"

#include "engine/core/translate/emitter/limit.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/emitter/result_row.h"
#include "engine/core/translate/emitter/select.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {

namespace insn = vdbe::insn;
using QD = QueryDestination;

namespace {

// The counters shared by every select of a level.
struct Counters {
  std::optional<LimitCtx> limit;
  std::optional<std::size_t> offset_reg;
  const std::optional<ast::Box<ast::Expr>>* limit_expr = nullptr;
  const std::optional<ast::Box<ast::Expr>>* offset_expr = nullptr;
};

// The collation of a result column: an explicit COLLATE, else that of the
// column it reads, else none. A column that declares none is BINARY when it
// is the whole expression (under parentheses, CAST or unary plus only), as
// the stock library decides; an operator or function over such a column has
// none, and the other arm's collation applies.
std::optional<CollationSeq> result_collation(const SelectPlan& plan, std::size_t i) {
  if (i >= plan.result_columns.size()) return std::nullopt;
  const ast::Expr& e = *plan.result_columns[i].expr;
  if (auto c = get_expr_collation(e, &plan.table_references)) return c;
  const ast::Expr* x = &e;
  for (;;) {
    if (const auto* p = x->get_if<ast::Expr::Parenthesized>(); p && p->exprs.size() == 1) {
      x = &*p->exprs[0];
    } else if (const auto* c = x->get_if<ast::Expr::Cast>()) {
      x = &*c->expr;
    } else if (const auto* u = x->get_if<ast::Expr::Unary>();
               u && u->op == ast::UnaryOperator::Positive) {
      x = &*u->expr;
    } else {
      break;
    }
  }
  if (x->is<ast::Expr::Column>()) return CollationSeq::binary();
  return std::nullopt;
}

std::shared_ptr<const Index> make_ephemeral_index(std::string name, const SelectPlan& left,
                                                  const SelectPlan& right, bool has_rowid) {
  auto idx = std::make_shared<Index>();
  idx->name = std::move(name);
  idx->ephemeral = true;
  idx->has_rowid = has_rowid;
  for (std::size_t i = 0; i < right.result_columns.size(); ++i) {
    schema::IndexColumn c;
    c.name = right.result_columns[i].name(right.table_references).value_or("");
    c.pos_in_table = i;
    c.collation = result_collation(left, i);
    if (!c.collation) c.collation = result_collation(right, i);
    idx->columns.push_back(std::move(c));
  }
  return idx;
}

std::pair<std::size_t, std::shared_ptr<const Index>> create_dedupe_index(
    vdbe::ProgramBuilder& program, const SelectPlan& left, const SelectPlan& right) {
  auto idx = make_ephemeral_index("compound_dedupe", left, right, false);
  const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_index(idx));
  program.emit_insn(insn::OpenEphemeral{cursor, false});
  return {cursor, idx};
}

// Emits one select with the level's shared registers and counters.
VResult<void> emit_select(vdbe::ProgramBuilder& program, const Resolver& resolver, SelectPlan& plan,
                          std::optional<std::size_t> result_start, const Counters& counters) {
  auto ctx = std::make_unique<TranslateCtx>(TranslateCtx::make(
      program, resolver.fork_with_expr_cache(), plan.table_references.joined_tables.size(), false));
  ctx->result_start_reg = result_start;
  if (counters.limit) {
    ctx->limit_ctx = counters.limit;
    plan.limit = *counters.limit_expr;
  } else {
    plan.limit.reset();
  }
  if (counters.offset_reg) {
    ctx->offset_reg = counters.offset_reg;
    plan.offset = *counters.offset_expr;
  } else {
    plan.offset.reset();
  }
  TRY(emit_query(program, plan, *ctx));
  return {};
}

// Reads a de-duplicated index back and hands its rows on.
VResult<void> read_deduplicated_rows(vdbe::ProgramBuilder& program, std::size_t cursor,
                                     std::size_t n, const Counters& counters,
                                     std::optional<std::size_t> result_start,
                                     const QueryDestination& destination) {
  const BranchOffset end = program.allocate_label();
  const BranchOffset next = program.allocate_label();
  const BranchOffset loop = program.allocate_label();
  const std::size_t r = result_start ? *result_start : program.alloc_registers(n);
  program.emit_insn(insn::Rewind{cursor, next});
  TRY(program.preassign_label_to_next_insn(loop));
  if (counters.offset_reg) program.emit_insn(insn::IfPos{*counters.offset_reg, next, 1});
  for (std::size_t i = 0; i < n; ++i) {
    program.emit_insn(insn::Column{cursor, i, r + i, std::nullopt});
  }
  TRY(emit_columns_to_destination(program, destination, r, n));
  if (counters.limit) program.emit_insn(insn::DecrJumpZero{counters.limit->reg_limit, end});
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Next{cursor, loop});
  TRY(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{cursor});
  return {};
}

// Hands on the rows of index `a` that index `b` also holds.
VResult<void> read_intersect_rows(vdbe::ProgramBuilder& program, std::size_t a, std::size_t b,
                                  std::size_t n, const Counters& counters,
                                  std::optional<std::size_t> result_start,
                                  const QueryDestination& destination) {
  const BranchOffset end = program.allocate_label();
  const BranchOffset loop = program.allocate_label();
  const BranchOffset next = program.allocate_label();
  program.emit_insn(insn::Rewind{a, end});
  TRY(program.preassign_label_to_next_insn(loop));
  const std::size_t key = program.alloc_register();
  program.emit_insn(insn::RowData{a, key});
  program.emit_insn(insn::NotFound{b, next, key, 0});
  if (counters.offset_reg) program.emit_insn(insn::IfPos{*counters.offset_reg, next, 1});
  const std::size_t r = result_start ? *result_start : program.alloc_registers(n);
  for (std::size_t i = 0; i < n; ++i) {
    program.emit_insn(insn::Column{a, i, r + i, std::nullopt});
  }
  TRY(emit_columns_to_destination(program, destination, r, n));
  if (counters.limit) program.emit_insn(insn::DecrJumpZero{counters.limit->reg_limit, end});
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Next{a, loop});
  TRY(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{b});
  program.emit_insn(insn::Close{a});
  return {};
}

bool shares_registers(const QueryDestination& d) {
  return !std::holds_alternative<QD::ResultRows>(d.v);
}

// One level: the last operator of the compound, with everything to its left
// emitted by the recursion. `left` loses its last arm.
VResult<void> emit_compound_level(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                  std::vector<CompoundArm>& left, SelectPlan& right,
                                  const Counters& counters,
                                  std::optional<std::size_t> result_start) {
  const BranchOffset skip = program.allocate_label();
  if (counters.limit) program.emit_insn(insn::IfNot{counters.limit->reg_limit, skip, false});
  const Counters none{std::nullopt, std::nullopt, counters.limit_expr, counters.offset_expr};
  if (left.empty()) {
    program.emit_explain(true, "LEFT-MOST SUBQUERY");
    TRY(emit_select(program, resolver, right, result_start, counters));
    TRY(program.pop_current_parent_explain());
    TRY(program.preassign_label_to_next_insn(skip));
    return {};
  }
  CompoundArm arm = std::move(left.back());
  left.pop_back();
  SelectPlan& taken = arm.plan;
  const QueryDestination destination = right.query_destination;
  const std::size_t n = right.result_columns.size();
  switch (arm.op) {
    case ast::CompoundOperator::UnionAll: {
      if (shares_registers(destination)) taken.query_destination = destination;
      TRY(emit_compound_level(program, resolver, left, taken, counters, result_start));
      const BranchOffset after = program.allocate_label();
      if (counters.limit) program.emit_insn(insn::IfNot{counters.limit->reg_limit, after, true});
      program.emit_explain(true, "UNION ALL");
      TRY(emit_select(program, resolver, right, result_start, counters));
      TRY(program.pop_current_parent_explain());
      TRY(program.preassign_label_to_next_insn(after));
      break;
    }
    case ast::CompoundOperator::Union:
    case ast::CompoundOperator::Except: {
      const bool is_union = arm.op == ast::CompoundOperator::Union;
      // An enclosing operator's index without rowid is written directly,
      // unless this level has its own LIMIT or OFFSET to apply on read-back.
      const auto* dest_index = std::get_if<QD::EphemeralIndex>(&destination.v);
      const bool reuse = dest_index && dest_index->index && !dest_index->index->has_rowid &&
                         !counters.limit && !counters.offset_reg;
      std::size_t cursor = 0;
      std::shared_ptr<const Index> index;
      std::shared_ptr<const std::string> affinity;
      if (dest_index) affinity = dest_index->affinity_str;
      if (!is_union && !reuse) affinity.reset();
      if (reuse) {
        cursor = dest_index->cursor_id;
        index = dest_index->index;
      } else {
        std::tie(cursor, index) = create_dedupe_index(program, taken, right);
      }
      taken.query_destination.v = QD::EphemeralIndex{cursor, index, affinity, false};
      TRY(emit_compound_level(program, resolver, left, taken, none, result_start));
      right.query_destination.v = QD::EphemeralIndex{cursor, index, affinity, !is_union};
      program.emit_explain(true, is_union ? "UNION USING TEMP B-TREE" : "EXCEPT USING TEMP B-TREE");
      TRY(emit_select(program, resolver, right, result_start, none));
      TRY(program.pop_current_parent_explain());
      if (!reuse) {
        TRY(read_deduplicated_rows(program, cursor, index->columns.size(), counters, result_start,
                                   destination));
      }
      break;
    }
    case ast::CompoundOperator::Intersect: {
      auto [a, ia] = create_dedupe_index(program, taken, right);
      auto [b, ib] = create_dedupe_index(program, taken, right);
      (void)ib;
      taken.query_destination.v = QD::EphemeralIndex{a, ia, nullptr, false};
      right.query_destination.v = QD::EphemeralIndex{b, ib, nullptr, false};
      TRY(emit_compound_level(program, resolver, left, taken, none, result_start));
      program.emit_explain(true, "INTERSECT USING TEMP B-TREE");
      TRY(emit_select(program, resolver, right, result_start, none));
      TRY(program.pop_current_parent_explain());
      TRY(read_intersect_rows(program, a, b, ia->columns.size(), counters, result_start,
                              destination));
      break;
    }
  }
  (void)n;
  TRY(program.preassign_label_to_next_insn(skip));
  return {};
}

// LIMIT and OFFSET counters loaded once; a LIMIT of 0 jumps to `end`.
VResult<Counters> init_counters(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                const CompoundSelectPlan& plan, BranchOffset end) {
  Counters c;
  c.limit_expr = &plan.limit;
  c.offset_expr = &plan.offset;
  if (!plan.limit) return c;
  auto ctx = std::make_unique<TranslateCtx>(TranslateCtx::make(program, resolver.fork(), 0, false));
  ctx->label_main_loop_end = end;
  TRY(init_limit(program, *ctx, plan.limit, plan.offset));
  c.limit = ctx->limit_ctx;
  if (c.limit) c.limit->counter_needs_init = false;
  c.offset_reg = ctx->offset_reg;
  return c;
}

}  // namespace

VResult<std::optional<std::size_t>> emit_program_for_compound_select(
    vdbe::ProgramBuilder& program, const Resolver& resolver, CompoundSelectPlan plan,
    std::optional<std::size_t> preset_start) {
  if (!plan.right_most || plan.left.empty()) {
    return ombry::err(VarloError::parse("expected compound select plan"));
  }
  SelectPlan& right = *plan.right_most;
  const std::size_t n = right.result_columns.size();
  const QueryDestination destination = right.query_destination;

  // The names of a compound's columns are those of its first select.
  std::vector<vdbe::ResultColumn> names;
  {
    const SelectPlan& first = plan.left.front().plan;
    for (const auto& col : first.result_columns) {
      std::optional<std::string> decl_type;
      if (auto* c = col.expr->get_if<ast::Expr::Column>()) {
        const Table* t = first.table_references.find_table(c->table);
        if (t && c->column < t->columns().size() && !t->columns()[c->column].ty_str.empty()) {
          decl_type = t->columns()[c->column].ty_str;
        }
      }
      names.push_back(vdbe::ResultColumn{col.name_or_expr(first.table_references), decl_type});
    }
  }

  const BranchOffset end = program.allocate_label();
  Counters counters{std::nullopt, std::nullopt, &plan.limit, &plan.offset};
  if (!plan.order_by) counters = TRY(init_counters(program, resolver, plan, end));

  std::optional<std::size_t> result_start;
  std::size_t collection = 0;
  std::shared_ptr<const Index> collection_index;
  if (plan.order_by) {
    const SelectPlan& first = plan.left.front().plan;
    collection_index = make_ephemeral_index("compound_collection", first, right, true);
    collection = program.alloc_cursor_id(vdbe::CursorType::btree_index(collection_index));
    program.emit_insn(insn::OpenEphemeral{collection, false});
    QueryDestination into;
    into.v = QD::EphemeralIndex{collection, collection_index, nullptr, false};
    for (auto& arm : plan.left) arm.plan.query_destination = into;
    right.query_destination = into;
    result_start = program.alloc_registers(n);
  } else if (std::holds_alternative<QD::ResultRows>(destination.v)) {
  } else if (std::holds_alternative<QD::CoroutineYield>(destination.v) ||
             std::holds_alternative<QD::EphemeralIndex>(destination.v) ||
             std::holds_alternative<QD::EphemeralTable>(destination.v) ||
             std::holds_alternative<QD::ExistsSubqueryResult>(destination.v) ||
             std::holds_alternative<QD::RowValueSubqueryResult>(destination.v)) {
    result_start = preset_start ? *preset_start : program.alloc_registers(n);
  } else {
    return ombry::err(VarloError::internal("Unexpected query destination for compound select"));
  }

  program.emit_explain(true, "COMPOUND QUERY");
  const auto saved_start = program.result_cols_start_reg;
  std::vector<CompoundArm> left = std::move(plan.left);
  auto emitted = emit_compound_level(program, resolver, left, right, counters, result_start);
  program.result_cols_start_reg = saved_start;
  TRY(std::move(emitted));
  TRY(program.pop_current_parent_explain());
  program.result_columns = names;

  if (!plan.order_by) {
    TRY(program.preassign_label_to_next_insn(end));
    program.result_cols_start_reg = result_start;
    return result_start;
  }

  // Every row is in the collection; sort them by the terms, then by the
  // order they were collected in.
  const auto& terms = *plan.order_by;
  const std::size_t k = terms.size();
  std::vector<bool> named(n, false);
  for (const auto& t : terms) {
    if (t.column >= n) return ombry::err(VarloError::internal("ORDER BY position out of range"));
    named[t.column] = true;
  }
  std::size_t unnamed = 0;
  for (bool b : named) unnamed += b ? 0 : 1;
  const std::size_t width = k + 1 + unnamed;
  vdbe::SortKeyList keys;
  vdbe::ComparatorList comparators;
  for (const auto& t : terms) {
    vdbe::SortKeySpec spec;
    spec.order = t.order == ast::SortOrder::Asc ? types::SortOrder::Asc : types::SortOrder::Desc;
    spec.collation = collection_index->columns[t.column].collation;
    if (t.nulls) {
      spec.nulls =
          *t.nulls == ast::NullsOrder::First ? types::NullsOrder::First : types::NullsOrder::Last;
    }
    keys.push_back(spec);
    comparators.push_back(std::nullopt);
  }
  keys.push_back(vdbe::SortKeySpec{});
  comparators.push_back(std::nullopt);
  const std::size_t sorter = program.alloc_cursor_id(vdbe::CursorType::sorter());
  program.emit_insn(insn::SorterOpen{sorter, k + 1, keys, comparators});

  const BranchOffset done = program.allocate_label();
  const BranchOffset loop = program.allocate_label();
  const std::size_t v = program.alloc_registers(n + 1);
  program.emit_insn(insn::Rewind{collection, done});
  TRY(program.preassign_label_to_next_insn(loop));
  for (std::size_t i = 0; i <= n; ++i) {
    program.emit_insn(insn::Column{collection, i, v + i, std::nullopt});
  }
  const std::size_t w = program.alloc_registers(width);
  for (std::size_t t = 0; t < k; ++t) program.emit_insn(insn::Copy{v + terms[t].column, w + t, 0});
  program.emit_insn(insn::Copy{v + n, w + k, 0});
  std::vector<std::size_t> position(n, 0);
  for (std::size_t j = 0, m = 0; j < n; ++j) {
    if (named[j]) continue;
    program.emit_insn(insn::Copy{v + j, w + k + 1 + m, 0});
    position[j] = k + 1 + m;
    ++m;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (!named[j]) continue;
    for (std::size_t t = 0; t < k; ++t) {
      if (terms[t].column == j) {
        position[j] = t;
        break;
      }
    }
  }
  const std::size_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(w)), TRY(vdbe::to_u16(width)),
                                     TRY(vdbe::to_u16(record)), std::nullopt, std::nullopt});
  program.emit_insn(insn::SorterInsert{sorter, record});
  program.emit_insn(insn::Next{collection, loop});
  TRY(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::Close{collection});

  const BranchOffset sorted_end = program.allocate_label();
  Counters sorted = TRY(init_counters(program, resolver, plan, sorted_end));
  program.emit_explain(false, "USE SORTER FOR ORDER BY");
  const std::size_t pseudo = program.alloc_cursor_id(vdbe::CursorType::pseudo(width));
  program.emit_insn(insn::OpenPseudo{pseudo, record, width});
  const BranchOffset sloop = program.allocate_label();
  const BranchOffset snext = program.allocate_label();
  program.emit_insn(insn::SorterSort{sorter, sorted_end});
  TRY(program.preassign_label_to_next_insn(sloop));
  if (sorted.offset_reg) program.emit_insn(insn::IfPos{*sorted.offset_reg, snext, 1});
  program.emit_insn(insn::SorterData{sorter, record, pseudo});
  // A reader of the rows (a subquery in FROM) finds them where it preset.
  const std::size_t r = preset_start ? *preset_start : program.alloc_registers(n);
  for (std::size_t j = 0; j < n; ++j) {
    program.emit_insn(insn::Column{pseudo, position[j], r + j, std::nullopt});
  }
  TRY(emit_columns_to_destination(program, destination, r, n));
  if (sorted.limit) program.emit_insn(insn::DecrJumpZero{sorted.limit->reg_limit, sorted_end});
  TRY(program.preassign_label_to_next_insn(snext));
  program.emit_insn(insn::SorterNext{sorter, sloop});
  TRY(program.preassign_label_to_next_insn(sorted_end));
  TRY(program.preassign_label_to_next_insn(end));
  program.result_cols_start_reg = r;
  return std::optional<std::size_t>(r);
}

}  // namespace qorda_core::translate::emitter
