#include "engine/core/translate/cte.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/schema/ident.h"
#include "engine/core/translate/emitter/compound_select.h"
#include "engine/core/translate/emitter/limit.h"
#include "engine/core/translate/emitter/resolver.h"
#include "engine/core/translate/emitter/result_row.h"
#include "engine/core/translate/emitter/select.h"
#include "engine/core/translate/emitter/translate_ctx.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/translate/select.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate {

namespace insn = vdbe::insn;

namespace {

// The names of the CTE bodies being planned, innermost last: a FROM item
// naming one of them is a circular reference. Compilation runs on one
// thread, and every push is popped on the way out.
thread_local std::vector<std::string> cte_planning_stack;

struct StackEntry {
  explicit StackEntry(std::string name) { cte_planning_stack.push_back(std::move(name)); }
  ~StackEntry() { cte_planning_stack.pop_back(); }
  StackEntry(const StackEntry&) = delete;
  StackEntry& operator=(const StackEntry&) = delete;
};

// A recursive definition whose body is being planned: its recursive arms'
// reference to it reads the row the step is given, so it is planned over
// the initial arms (for its columns) and counted.
struct RecursiveFrame {
  std::string name;
  std::size_t id = 0;
  ast::Select initial;
  std::size_t references = 0;
};
thread_local std::vector<RecursiveFrame> recursive_frames;

struct FrameEntry {
  explicit FrameEntry(RecursiveFrame f) { recursive_frames.push_back(std::move(f)); }
  ~FrameEntry() { recursive_frames.pop_back(); }
  FrameEntry(const FrameEntry&) = delete;
  FrameEntry& operator=(const FrameEntry&) = delete;
};

bool select_reads(const ast::Select& s, const std::string& name);

bool from_reads(const ast::FromClause& from, const std::string& name);

bool select_table_reads(const ast::SelectTable& st, const std::string& name) {
  if (const auto* t = st.get_if<ast::SelectTable::Table>()) {
    return !t->name.db_name && schema::normalize_ident(t->name.name.value) == name;
  }
  if (const auto* sub = st.get_if<ast::SelectTable::Select>())
    return select_reads(sub->select, name);
  if (const auto* sub = st.get_if<ast::SelectTable::Sub>()) return from_reads(sub->from, name);
  return false;
}

bool from_reads(const ast::FromClause& from, const std::string& name) {
  if (select_table_reads(*from.select, name)) return true;
  for (const auto& j : from.joins) {
    if (select_table_reads(*j.table, name)) return true;
  }
  return false;
}

// Whether one arm's FROM clause (FROM subqueries included) names `name`.
bool arm_reads(const ast::OneSelect& one, const std::string& name) {
  const auto* core = one.get_if<ast::OneSelect::Select>();
  return core && core->from && from_reads(*core->from, name);
}

bool select_reads(const ast::Select& s, const std::string& name) {
  if (arm_reads(s.body.select, name)) return true;
  for (const auto& c : s.body.compounds) {
    if (arm_reads(c.select, name)) return true;
  }
  return false;
}

// The first arm of a recursive body: initial arms that do not read the CTE,
// then only arms that do, all joined to them by one operator, UNION or
// UNION ALL. None for any other shape (which then reads itself as a
// circular reference).
std::optional<std::size_t> first_recursive_arm(const ast::Select& body, const std::string& name) {
  const auto& arms = body.body.compounds;
  if (arm_reads(body.body.select, name)) return std::nullopt;
  for (std::size_t i = 0; i < arms.size(); ++i) {
    if (!arm_reads(arms[i].select, name)) continue;
    const ast::CompoundOperator op = arms[i].op;
    if (op != ast::CompoundOperator::Union && op != ast::CompoundOperator::UnionAll) {
      return std::nullopt;
    }
    for (std::size_t j = i; j < arms.size(); ++j) {
      if (arms[j].op != op || !arm_reads(arms[j].select, name)) return std::nullopt;
    }
    return i + 1;
  }
  return std::nullopt;
}

// How often a statement names table `name` in a FROM clause: its arms,
// FROM subqueries, subqueries in expressions and CTE bodies all count.
// Shadowing by an inner WITH is not followed, so the count may be high,
// which only makes a CTE computed once where it could have been run twice.
struct NameCounter {
  const std::string& name;
  std::size_t n = 0;

  void expr(const ast::Expr& e) {
    (void)walk_expr(e, [&](const ast::Expr& node) -> VResult<WalkControl> {
      if (const auto* q = node.get_if<ast::Expr::Subquery>()) select(q->select);
      if (const auto* x = node.get_if<ast::Expr::Exists>()) select(x->select);
      if (const auto* in = node.get_if<ast::Expr::InSelect>()) select(in->rhs);
      return WalkControl::Continue;
    });
  }
  void table(const ast::SelectTable& st) {
    if (const auto* t = st.get_if<ast::SelectTable::Table>()) {
      if (!t->name.db_name && schema::normalize_ident(t->name.name.value) == name) ++n;
    } else if (const auto* c = st.get_if<ast::SelectTable::TableCall>()) {
      for (const auto& a : c->args) expr(*a);
    } else if (const auto* sub = st.get_if<ast::SelectTable::Select>()) {
      select(sub->select);
    } else if (const auto* j = st.get_if<ast::SelectTable::Sub>()) {
      from(j->from);
    }
  }
  void from(const ast::FromClause& f) {
    table(*f.select);
    for (const auto& j : f.joins) {
      table(*j.table);
      if (j.constraint) {
        if (const auto* on = j.constraint->get_if<ast::JoinConstraint::On>()) expr(*on->expr);
      }
    }
  }
  void one(const ast::OneSelect& o) {
    if (const auto* v = o.get_if<ast::OneSelect::Values>()) {
      for (const auto& row : v->rows) {
        for (const auto& cell : row) expr(*cell);
      }
      return;
    }
    const auto* core = o.get_if<ast::OneSelect::Select>();
    if (!core) return;
    for (const auto& rc : core->columns) {
      if (const auto* e = rc.get_if<ast::ResultColumn::Expr>()) expr(*e->expr);
    }
    if (core->from) from(*core->from);
    if (core->where_clause) expr(**core->where_clause);
    if (core->group_by) {
      for (const auto& g : core->group_by->exprs) expr(*g);
      if (core->group_by->having) expr(**core->group_by->having);
    }
  }
  void select(const ast::Select& s) {
    if (s.with) {
      for (const auto& c : s.with->ctes) select(c.select);
    }
    one(s.body.select);
    for (const auto& c : s.body.compounds) one(c.select);
    for (const auto& o : s.order_by) expr(*o.expr);
    if (s.limit) {
      expr(*s.limit->expr);
      if (s.limit->offset) expr(**s.limit->offset);
    }
  }
};

const FromClauseSubquery* from_subquery(const JoinedTable& t) {
  return dynamic_cast<const FromClauseSubquery*>(t.table.subquery());
}

// The planner made each FROM item's subquery record for this plan alone,
// and nothing else holds it while the plan is marked or emitted.
FromClauseSubquery& owned(const FromClauseSubquery& fs) {
  return const_cast<FromClauseSubquery&>(fs);  // NOLINT: see above
}

void count_cte_references(const SelectPlan& plan, std::map<std::size_t, std::size_t>& counts);

void count_cte_references(const Plan& plan, std::map<std::size_t, std::size_t>& counts) {
  if (const auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v)) {
    if (*s) count_cte_references(**s, counts);
  } else if (const auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) {
    for (const auto& arm : c->left) count_cte_references(arm.plan, counts);
    if (c->right_most) count_cte_references(*c->right_most, counts);
  }
}

// A CTE reference counts once; its body is not entered. Other FROM
// subqueries are searched for references.
void count_cte_references(const SelectPlan& plan, std::map<std::size_t, std::size_t>& counts) {
  for (const auto& t : plan.table_references.joined_tables) {
    const FromClauseSubquery* fs = from_subquery(t);
    if (!fs) continue;
    if (fs->cte) {
      ++counts[fs->cte->id];
    } else if (fs->plan) {
      count_cte_references(*fs->plan, counts);
    }
  }
}

const SelectPlan* result_select(const Plan& plan) {
  if (const auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v)) return s->get();
  if (const auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) return c->right_most.get();
  return nullptr;
}

// Runs a copy of the CTE body of `fs` into the ephemeral table behind
// `cursor`; the reference keeps its own plan, whose coroutine its loop
// still resumes.
VResult<void> fill_cte_table(vdbe::ProgramBuilder& program, emitter::TranslateCtx& t_ctx,
                             const FromClauseSubquery& fs, std::size_t cursor,
                             const std::shared_ptr<const schema::BTreeTable>& table) {
  const QueryDestination into{
      QueryDestination::EphemeralTable{cursor, table, QueryDestination::EphemeralRowidMode::Auto}};
  // The body's program must not take over the statement's result row.
  const auto saved_columns = program.result_columns;
  const auto saved_start = program.result_cols_start_reg;
  VResult<void> r = {};
  if (const auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&fs.plan->v); s && *s) {
    SelectPlan body = **s;
    body.query_destination = into;
    auto ctx = std::make_unique<emitter::TranslateCtx>(
        emitter::TranslateCtx::make(program, t_ctx.resolver.fork_with_expr_cache(),
                                    body.table_references.joined_tables.size(), false));
    ctx->result_start_reg = fs.result_columns_start_reg;
    auto q = emitter::emit_query(program, body, *ctx);
    if (!q.ok()) r = ombry::err(std::move(q).error());
  } else if (const auto* c = std::get_if<CompoundSelectPlan>(&fs.plan->v); c && c->right_most) {
    CompoundSelectPlan copy;
    copy.left = c->left;
    copy.right_most = std::make_unique<SelectPlan>(*c->right_most);
    copy.right_most->query_destination = into;
    copy.limit = c->limit;
    copy.offset = c->offset;
    copy.order_by = c->order_by;
    auto q = emitter::emit_program_for_compound_select(program, t_ctx.resolver, std::move(copy),
                                                       fs.result_columns_start_reg);
    if (!q.ok()) r = ombry::err(std::move(q).error());
  } else {
    r = ombry::err(VarloError::internal("internal error: a CTE body is a SELECT"));
  }
  program.result_columns = saved_columns;
  program.result_cols_start_reg = saved_start;
  return r;
}

// The arms of a compound plan, in written order.
std::vector<SelectPlan*> arms_of(CompoundSelectPlan& c) {
  std::vector<SelectPlan*> arms;
  for (auto& arm : c.left) arms.push_back(&arm.plan);
  if (c.right_most) arms.push_back(c.right_most.get());
  return arms;
}

// The self references of CTE `id` among the FROM items of `plan`, FROM
// subqueries included.
void self_references(const SelectPlan& plan, std::size_t id,
                     std::vector<const FromClauseSubquery*>& out);

void self_references(const Plan& plan, std::size_t id,
                     std::vector<const FromClauseSubquery*>& out) {
  if (const auto* s = std::get_if<std::unique_ptr<SelectPlan>>(&plan.v)) {
    if (*s) self_references(**s, id, out);
  } else if (const auto* c = std::get_if<CompoundSelectPlan>(&plan.v)) {
    for (const auto& arm : c->left) self_references(arm.plan, id, out);
    if (c->right_most) self_references(*c->right_most, id, out);
  }
}

void self_references(const SelectPlan& plan, std::size_t id,
                     std::vector<const FromClauseSubquery*>& out) {
  for (const auto& t : plan.table_references.joined_tables) {
    const FromClauseSubquery* fs = from_subquery(t);
    if (!fs) continue;
    if (fs->cte && fs->cte->self_reference && fs->cte->id == id) {
      out.push_back(fs);
    } else if (fs->plan) {
      self_references(*fs->plan, id, out);
    }
  }
}

// A FROM item naming a recursive CTE: the body is planned as a compound whose
// recursive arms read the CTE through a self reference each; the checks the
// shape needs follow.
VResult<bool> plan_recursive_cte_reference(const ast::SelectTable::Table& item,
                                           const OuterQueryReference& def,
                                           emitter::Resolver& resolver,
                                           vdbe::ProgramBuilder& program, TableReferences& refs,
                                           const std::optional<JoinInfo>& join_info) {
  const std::string lower = schema::normalize_ident(item.name.name.value);
  if (item.indexed) return ombry::err(VarloError::parse("no such index: " + lower));
  const ast::Select body = *def.cte_select;
  const std::vector<std::string> columns = def.cte_explicit_columns;
  const std::size_t id = *def.cte_id;
  const std::size_t first = *first_recursive_arm(body, lower);
  RecursiveFrame frame;
  frame.name = lower;
  frame.id = id;
  frame.initial.with = body.with;
  frame.initial.body.select = body.body.select;
  for (std::size_t i = 0; i + 1 < first; ++i) {
    frame.initial.body.compounds.push_back(body.body.compounds[i]);
  }
  FromClauseSubquery::CteMetadata meta;
  meta.id = id;
  meta.recursive = true;
  std::string identifier = item.alias ? schema::normalize_ident(item.alias->name.value) : lower;
  std::size_t planned = 0;
  {
    FrameEntry entry(std::move(frame));
    StackEntry stack(lower);
    TRY(plan_select_source(body, std::move(identifier), columns, meta, resolver, program, refs,
                           join_info));
    planned = recursive_frames.back().references;
  }
  const FromClauseSubquery* fs = from_subquery(refs.joined_tables.back());
  auto* c = fs && fs->plan ? std::get_if<CompoundSelectPlan>(&fs->plan->v) : nullptr;
  if (!c) return ombry::err(VarloError::internal("internal error: a recursive CTE is a compound"));
  if (c->order_by) {
    for (const auto& k : *c->order_by) {
      const bool usual =
          !k.nulls || (*k.nulls == ast::NullsOrder::First) == (k.order == ast::SortOrder::Asc);
      if (!usual) {
        return ombry::err(VarloError::parse(
            "NULLS FIRST/LAST in a recursive CTE's ORDER BY is not supported yet"));
      }
    }
  }
  std::size_t found = 0;
  const std::vector<SelectPlan*> arms = arms_of(*c);
  for (std::size_t i = first; i < arms.size(); ++i) {
    std::vector<const FromClauseSubquery*> in_arm;
    self_references(*arms[i], id, in_arm);
    if (in_arm.size() > 1) {
      return ombry::err(
          VarloError::parse("multiple references to recursive table: " + item.name.name.value));
    }
    if (!arms[i]->aggregates.empty() || arms[i]->window) {
      return ombry::err(VarloError::parse("recursive aggregate queries not supported"));
    }
    found += in_arm.size();
  }
  // A reference in a subquery of an arm (not its FROM) would read the step's
  // row where no step runs.
  if (planned != found) {
    return ombry::err(VarloError::parse("circular reference: " + item.name.name.value));
  }
  return true;
}

// Emits one arm (or a compound of the initial arms) into the queue table.
VResult<void> emit_into_queue(vdbe::ProgramBuilder& program, emitter::TranslateCtx& t_ctx,
                              const std::vector<CompoundArm>* initial, const SelectPlan& arm,
                              const QueryDestination& into, std::size_t width) {
  const auto saved_columns = program.result_columns;
  const auto saved_start = program.result_cols_start_reg;
  VResult<void> r = {};
  const std::size_t regs = program.alloc_registers(width);
  if (!initial || initial->empty()) {
    SelectPlan body = arm;
    body.query_destination = into;
    auto ctx = std::make_unique<emitter::TranslateCtx>(
        emitter::TranslateCtx::make(program, t_ctx.resolver.fork_with_expr_cache(),
                                    body.table_references.joined_tables.size(), false));
    ctx->result_start_reg = regs;
    auto q = emitter::emit_query(program, body, *ctx);
    if (!q.ok()) r = ombry::err(std::move(q).error());
  } else {
    CompoundSelectPlan copy;
    copy.left = *initial;
    copy.right_most = std::make_unique<SelectPlan>(arm);
    copy.right_most->query_destination = into;
    auto q =
        emitter::emit_program_for_compound_select(program, t_ctx.resolver, std::move(copy), regs);
    if (!q.ok()) r = ombry::err(std::move(q).error());
  }
  program.result_columns = saved_columns;
  program.result_cols_start_reg = saved_start;
  return r;
}

struct PriorityQueue {
  std::size_t cursor = 0;
  std::vector<std::size_t> keys;  // the row's columns the ORDER BY terms name
  std::size_t record = 0;         // registers of one entry: keys, sequence, row
};

PriorityQueue open_priority_queue(vdbe::ProgramBuilder& program, const FromClauseSubquery& fs,
                                  const std::vector<CompoundSelectPlan::OrderKey>& order) {
  const std::size_t n = fs.columns.size();
  auto idx = std::make_shared<Index>();
  idx->name = "recursive_queue";
  idx->ephemeral = true;
  idx->has_rowid = false;
  PriorityQueue pq;
  auto column = [&](std::size_t pos, std::size_t from, ast::SortOrder dir) {
    schema::IndexColumn c;
    c.name = fs.columns[from].name.value_or("");
    c.pos_in_table = pos;
    c.order = dir;
    c.collation = fs.columns[from].collation();
    idx->columns.push_back(std::move(c));
  };
  for (const auto& k : order) {
    column(idx->columns.size(), k.column, k.order);
    pq.keys.push_back(k.column);
  }
  schema::IndexColumn seq;
  seq.name = "sequence";
  seq.pos_in_table = idx->columns.size();
  idx->columns.push_back(std::move(seq));
  for (std::size_t i = 0; i < n; ++i) column(idx->columns.size(), i, ast::SortOrder::Asc);
  pq.cursor = program.alloc_cursor_id(vdbe::CursorType::btree_index(idx));
  pq.record = program.alloc_registers(idx->columns.size());
  program.emit_insn(insn::OpenEphemeral{pq.cursor, false});
  return pq;
}

// Moves every row the arms left in `queue` into the priority queue.
VResult<void> emit_move_to_priority_queue(vdbe::ProgramBuilder& program, std::size_t queue,
                                          const PriorityQueue& pq, std::size_t n) {
  const std::size_t m = pq.keys.size();
  const BranchOffset top = program.allocate_label();
  const BranchOffset end = program.allocate_label();
  TRY(program.preassign_label_to_next_insn(top));
  program.emit_insn(insn::Rewind{queue, end});
  for (std::size_t i = 0; i < n; ++i) {
    program.emit_insn(insn::Column{queue, i, pq.record + m + 1 + i, std::nullopt});
  }
  program.emit_insn(insn::Delete{queue, "", false});
  for (std::size_t j = 0; j < m; ++j) {
    program.emit_insn(insn::Copy{pq.record + m + 1 + pq.keys[j], pq.record + j, 0});
  }
  program.emit_insn(insn::Sequence{pq.cursor, pq.record + m});
  const std::size_t rec = program.alloc_register();
  const std::size_t width = m + 1 + n;
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(pq.record)), TRY(vdbe::to_u16(width)),
                                     TRY(vdbe::to_u16(rec)), std::nullopt, std::nullopt});
  program.emit_insn(
      insn::IdxInsert{pq.cursor, rec, std::nullopt, std::nullopt, vdbe::IdxInsertFlags{}});
  program.emit_insn(insn::Goto{top});
  TRY(program.preassign_label_to_next_insn(end));
  return {};
}

// The coroutine of a recursive CTE reference. The initial arms fill a queue
// (an ephemeral table read in insertion order); then, while the queue holds
// a row, its first row is taken out, skipped when UNION has seen it, counted
// against OFFSET and LIMIT, yielded, and handed to the recursive arms, whose
// rows join the queue.
VResult<void> emit_recursive_cte(vdbe::ProgramBuilder& program, emitter::TranslateCtx& t_ctx,
                                 const FromClauseSubquery& fs) {
  auto* c = std::get_if<CompoundSelectPlan>(&fs.plan->v);
  if (!c || !c->right_most || !fs.result_columns_start_reg) {
    return ombry::err(VarloError::internal("internal error: a recursive CTE is a compound"));
  }
  const auto* y =
      std::get_if<QueryDestination::CoroutineYield>(&c->right_most->query_destination.v);
  if (!y)
    return ombry::err(VarloError::internal("internal error: a CTE reference has no coroutine"));
  const std::size_t id = fs.cte->id;
  const std::vector<SelectPlan*> arms = arms_of(*c);
  std::size_t first = arms.size();
  std::vector<const FromClauseSubquery*> refs;
  for (std::size_t i = 0; i < arms.size(); ++i) {
    const std::size_t before = refs.size();
    self_references(*arms[i], id, refs);
    if (refs.size() > before && first == arms.size()) first = i;
  }
  if (first == 0 || first == arms.size()) {
    return ombry::err(VarloError::internal("internal error: a recursive CTE has no recursive arm"));
  }
  const bool distinct = c->left[first - 1].op == ast::CompoundOperator::Union;
  const std::size_t n = fs.columns.size();
  const std::size_t start = *fs.result_columns_start_reg;

  const BranchOffset after = program.allocate_label();
  program.emit_insn(insn::InitCoroutine{y->yield_reg, after, y->coroutine_implementation_start});
  TRY(program.preassign_label_to_next_insn(y->coroutine_implementation_start));
  auto table = std::make_shared<const schema::BTreeTable>(schema::BTreeTable::make(
      0, "", {}, fs.columns, schema::TableFlags{}, {}, {}, {}, std::nullopt));
  const std::size_t queue = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
  program.emit_insn(insn::OpenEphemeral{queue, true});
  const QueryDestination into{
      QueryDestination::EphemeralTable{queue, table, QueryDestination::EphemeralRowidMode::Auto}};
  const std::size_t current = program.alloc_registers(n);
  // With ORDER BY the queue is a priority queue: an index keyed by the
  // ORDER BY terms, then a sequence number (first in, first out among equal
  // keys), then the row; the arms' rows pass through `queue` into it.
  std::optional<PriorityQueue> pq;
  if (c->order_by) pq = open_priority_queue(program, fs, *c->order_by);
  for (const FromClauseSubquery* r : refs) owned(*r).cte->current_row_reg = current;
  DistinctCtx seen;
  if (distinct) {
    seen.hash_table_id = TRY(program.alloc_hash_table_id());
    for (const auto& col : fs.columns) {
      seen.collations.push_back(col.collation().value_or(CollationSeq::binary()));
    }
    program.emit_insn(insn::HashClear{seen.hash_table_id});
  }
  const BranchOffset done = program.allocate_label();
  std::optional<emitter::LimitCtx> limit;
  std::optional<std::size_t> offset;
  if (c->limit) {
    auto ctx = std::make_unique<emitter::TranslateCtx>(
        emitter::TranslateCtx::make(program, t_ctx.resolver.fork(), 0, false));
    ctx->label_main_loop_end = done;
    TRY(emitter::init_limit(program, *ctx, c->limit, c->offset));
    limit = ctx->limit_ctx;
    offset = ctx->offset_reg;
  }
  std::vector<CompoundArm> initial(c->left.begin(), c->left.begin() + (first - 1));
  TRY(emit_into_queue(program, t_ctx, &initial, *arms[first - 1], into, n));
  if (pq) TRY(emit_move_to_priority_queue(program, queue, *pq, n));

  const BranchOffset loop = program.allocate_label();
  const BranchOffset step = program.allocate_label();
  TRY(program.preassign_label_to_next_insn(loop));
  if (pq) {
    const std::size_t width = pq->keys.size() + 1 + n;
    program.emit_insn(insn::Rewind{pq->cursor, done});
    for (std::size_t i = 0; i < width; ++i) {
      program.emit_insn(insn::Column{pq->cursor, i, pq->record + i, std::nullopt});
    }
    program.emit_insn(insn::IdxDelete{pq->record, width, pq->cursor, false});
    program.emit_insn(insn::Copy{pq->record + pq->keys.size() + 1, current, n - 1});
  } else {
    program.emit_insn(insn::Rewind{queue, done});
    for (std::size_t i = 0; i < n; ++i) {
      program.emit_insn(insn::Column{queue, i, current + i, std::nullopt});
    }
    program.emit_insn(insn::Delete{queue, "", false});
  }
  if (distinct) emitter::emit_deduplication(program, seen, n, current, loop);
  if (offset) program.emit_insn(insn::IfPos{*offset, step, 1});
  program.emit_insn(insn::Copy{current, start, n - 1});
  program.emit_insn(insn::Yield{y->yield_reg, BranchOffset::offset(0), start, n});
  if (limit) program.emit_insn(insn::DecrJumpZero{limit->reg_limit, done});
  TRY(program.preassign_label_to_next_insn(step));
  for (std::size_t i = first; i < arms.size(); ++i) {
    TRY(emit_into_queue(program, t_ctx, nullptr, *arms[i], into, n));
  }
  if (pq) TRY(emit_move_to_priority_queue(program, queue, *pq, n));
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::EndCoroutine{y->yield_reg});
  TRY(program.preassign_label_to_next_insn(after));
  return {};
}

// The recursive arms' reference: one row, the one the step was given.
VResult<void> emit_self_reference(vdbe::ProgramBuilder& program, const FromClauseSubquery& fs) {
  const SelectPlan* last = result_select(*fs.plan);
  const auto* y =
      last ? std::get_if<QueryDestination::CoroutineYield>(&last->query_destination.v) : nullptr;
  if (!y || !fs.cte->current_row_reg || !fs.result_columns_start_reg) {
    return ombry::err(
        VarloError::internal("internal error: a recursive reference outside its CTE's step"));
  }
  const std::size_t n = fs.columns.size();
  const BranchOffset after = program.allocate_label();
  program.emit_insn(insn::InitCoroutine{y->yield_reg, after, y->coroutine_implementation_start});
  TRY(program.preassign_label_to_next_insn(y->coroutine_implementation_start));
  program.emit_insn(insn::Copy{*fs.cte->current_row_reg, *fs.result_columns_start_reg, n - 1});
  program.emit_insn(
      insn::Yield{y->yield_reg, BranchOffset::offset(0), *fs.result_columns_start_reg, n});
  program.emit_insn(insn::EndCoroutine{y->yield_reg});
  TRY(program.preassign_label_to_next_insn(after));
  return {};
}

}  // namespace

void mark_shared_cte_references(SelectPlan& plan) {
  std::map<std::size_t, std::size_t> counts;
  count_cte_references(plan, counts);
  for (const auto& t : plan.table_references.joined_tables) {
    const FromClauseSubquery* fs = from_subquery(t);
    if (!fs || !fs->cte) continue;
    const bool reads_outer = fs->plan && !fs->plan->used_outer_query_ref_ids().empty();
    // A recursive CTE's rows come from its own queue, per reference.
    if (fs->cte->recursive || fs->cte->self_reference) continue;
    const bool shared = counts[fs->cte->id] >= 2 || fs->cte->materialize_hint;
    owned(*fs).cte->shared_materialization = shared && !reads_outer;
  }
}

VResult<void> materialize_shared_ctes(vdbe::ProgramBuilder& program, emitter::TranslateCtx& t_ctx,
                                      const TableReferences& tables) {
  // One table per CTE for the whole program, whichever level reaches it
  // first at run time fills it: every level that reads it emits the fill,
  // guarded by the register that records it was done.
  auto& shared = t_ctx.resolver.shared_cte_tables();
  std::map<std::size_t, bool> emitted_here;
  for (const auto& t : tables.joined_tables) {
    const FromClauseSubquery* fs = from_subquery(t);
    if (!fs || !fs->cte || !fs->cte->shared_materialization || !fs->plan) continue;
    const std::size_t id = fs->cte->id;
    auto it = shared.find(id);
    auto known = program.materialized_ctes.find(id);
    if (it == shared.end() || known == program.materialized_ctes.end() ||
        known->second.cursor_id != it->second.cursor) {
      auto table = std::make_shared<const schema::BTreeTable>(schema::BTreeTable::make(
          0, "", {}, fs->columns, schema::TableFlags{}, {}, {}, {}, std::nullopt));
      const std::size_t cursor = program.alloc_cursor_id(vdbe::CursorType::btree_table(table));
      it = shared.insert_or_assign(id, emitter::SharedCteTable{cursor, program.alloc_register()})
               .first;
      program.register_materialized_cte(
          id, vdbe::MaterializedCteInfo{table, cursor, fs->columns.size()});
      known = program.materialized_ctes.find(id);
    }
    if (!emitted_here[id]) {
      emitted_here[id] = true;
      const emitter::SharedCteTable slot = it->second;
      const BranchOffset done = program.allocate_label();
      program.emit_insn(insn::If{slot.filled_reg, done, false});
      program.emit_insn(insn::OpenEphemeral{slot.cursor, true});
      TRY(fill_cte_table(program, t_ctx, *fs, slot.cursor, known->second.table));
      program.emit_insn(insn::Integer{1, slot.filled_reg});
      TRY(program.preassign_label_to_next_insn(done));
    }
    owned(*fs).materialized_cursor_id = it->second.cursor;
  }
  return {};
}

VResult<bool> emit_materialized_cte_reference(vdbe::ProgramBuilder& program,
                                              emitter::TranslateCtx& t_ctx,
                                              const FromClauseSubquery& fs) {
  if (fs.cte && fs.plan && fs.cte->self_reference) {
    TRY(emit_self_reference(program, fs));
    return true;
  }
  if (fs.cte && fs.plan && fs.cte->recursive) {
    TRY(emit_recursive_cte(program, t_ctx, fs));
    return true;
  }
  if (!fs.materialized_cursor_id || !fs.plan) return false;
  if (!fs.result_columns_start_reg) {
    return ombry::err(VarloError::internal("Subquery result_columns_start_reg must be set"));
  }
  const SelectPlan* last = result_select(*fs.plan);
  const auto* y =
      last ? std::get_if<QueryDestination::CoroutineYield>(&last->query_destination.v) : nullptr;
  if (!y)
    return ombry::err(VarloError::internal("internal error: a CTE reference has no coroutine"));
  const std::size_t start = *fs.result_columns_start_reg;
  const std::size_t n = fs.columns.size();
  const auto& info = program.materialized_ctes.at(fs.cte->id);
  // A cursor of its own: two references may be read in nested loops.
  const std::size_t reader = program.alloc_cursor_id(vdbe::CursorType::btree_table(info.table));
  const BranchOffset after = program.allocate_label();
  program.emit_insn(insn::InitCoroutine{y->yield_reg, after, y->coroutine_implementation_start});
  TRY(program.preassign_label_to_next_insn(y->coroutine_implementation_start));
  program.emit_insn(insn::OpenDup{reader, *fs.materialized_cursor_id});
  const BranchOffset done = program.allocate_label();
  const BranchOffset next_row = program.allocate_label();
  program.emit_insn(insn::Rewind{reader, done});
  TRY(program.preassign_label_to_next_insn(next_row));
  for (std::size_t i = 0; i < n; ++i) {
    program.emit_insn(insn::Column{reader, i, start + i, std::nullopt});
  }
  program.emit_insn(insn::Yield{y->yield_reg, BranchOffset::offset(0), start, n});
  program.emit_insn(insn::Next{reader, next_row});
  TRY(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::EndCoroutine{y->yield_reg});
  TRY(program.preassign_label_to_next_insn(after));
  return true;
}

VResult<void> register_with_clause(const ast::With& with, const ast::Select& statement,
                                   vdbe::ProgramBuilder& program, TableReferences& scope) {
  if (with.recursive) return ombry::err(VarloError::parse("Recursive CTEs are not yet supported"));
  const std::size_t first = scope.outer_query_refs.size();
  for (const auto& cte : with.ctes) {
    const std::string lower = schema::normalize_ident(cte.tbl_name.value);
    for (std::size_t i = first; i < scope.outer_query_refs.size(); ++i) {
      if (scope.outer_query_refs[i].identifier == lower) {
        return ombry::err(VarloError::parse("duplicate WITH table name: " + cte.tbl_name.value));
      }
    }
    OuterQueryReference def;
    def.identifier = lower;
    def.internal_id = program.alloc_table_id();
    auto placeholder = std::make_shared<schema::SubqueryTable>();
    placeholder->name = lower;
    def.table = Table::subquery(std::move(placeholder));
    def.cte_select = cte.select;
    for (const auto& c : cte.columns) {
      def.cte_explicit_columns.push_back(schema::normalize_ident(c.col_name.value));
    }
    def.cte_id = program.cte_counter++;
    def.cte_definition_only = true;
    def.cte_recursive = with.recursive && first_recursive_arm(cte.select, lower).has_value();
    // Named twice anywhere in the statement (FROM items of subqueries in
    // expressions included): computed once, so every reference sees the
    // same rows, as the materialized form does.
    NameCounter uses{lower};
    uses.select(statement);
    def.cte_materialize_hint = cte.materialized == ast::Materialized::Yes || uses.n >= 2;
    scope.outer_query_refs.push_back(std::move(def));
  }
  return {};
}

VResult<bool> plan_cte_reference(const ast::SelectTable::Table& item, emitter::Resolver& resolver,
                                 vdbe::ProgramBuilder& program, TableReferences& refs,
                                 const std::optional<JoinInfo>& join_info) {
  if (item.name.db_name) return false;
  const std::string lower = schema::normalize_ident(item.name.name.value);
  const OuterQueryReference* def = nullptr;
  for (auto it = refs.outer_query_refs.rbegin(); it != refs.outer_query_refs.rend(); ++it) {
    if (it->cte_definition_only && it->identifier == lower) {
      def = &*it;
      break;
    }
  }
  if (!def || !def->cte_select || !def->cte_id) return false;
  if (def->cte_recursive) {
    for (auto it = recursive_frames.rbegin(); it != recursive_frames.rend(); ++it) {
      if (it->id != *def->cte_id) continue;
      if (item.indexed) return ombry::err(VarloError::parse("no such index: " + lower));
      ++it->references;
      FromClauseSubquery::CteMetadata meta;
      meta.id = it->id;
      meta.self_reference = true;
      const ast::Select initial = it->initial;
      const std::vector<std::string> columns = def->cte_explicit_columns;
      std::string identifier = item.alias ? schema::normalize_ident(item.alias->name.value) : lower;
      TRY(plan_select_source(initial, std::move(identifier), columns, meta, resolver, program, refs,
                             join_info));
      return true;
    }
    return plan_recursive_cte_reference(item, *def, resolver, program, refs, join_info);
  }
  if (std::find(cte_planning_stack.begin(), cte_planning_stack.end(), lower) !=
      cte_planning_stack.end()) {
    return ombry::err(VarloError::parse("circular reference: " + item.name.name.value));
  }
  if (item.indexed) return ombry::err(VarloError::parse("no such index: " + lower));
  // The definition is copied out: planning appends to `refs`.
  const ast::Select body = *def->cte_select;
  const std::vector<std::string> columns = def->cte_explicit_columns;
  FromClauseSubquery::CteMetadata meta;
  meta.id = *def->cte_id;
  meta.materialize_hint = def->cte_materialize_hint;
  std::string identifier = item.alias ? schema::normalize_ident(item.alias->name.value) : lower;
  StackEntry entry(lower);
  TRY(plan_select_source(body, std::move(identifier), columns, meta, resolver, program, refs,
                         join_info));
  return true;
}

}  // namespace qorda_core::translate
