#include "engine/core/translate/emitter/window.h"

#include "engine/core/translate/emitter/expr_bridge.h"
#include "engine/core/translate/emitter/group_by.h"
#include "engine/core/translate/emitter/order_by.h"
#include "engine/core/translate/emitter/result_row.h"
#include "engine/core/translate/expr/expr.h"
#include "engine/core/translate/expr/walk.h"
#include "engine/core/vdbe/builder.h"

namespace qorda_core::translate::emitter {

namespace insn = vdbe::insn;
using ast::Expr;

namespace {

// The values a window's input row carries: columns, and over groups the
// aggregates (read whole from the group, never from their arguments).
VResult<void> collect_leaves(const Expr& root, const std::vector<Aggregate>& aggregates,
                             std::vector<Expr>& out) {
  return walk_expr(root, [&](const Expr& e) -> VResult<WalkControl> {
    bool aggregate = false;
    for (const auto& a : aggregates) {
      if (exprs_are_equivalent(*a.original_expr, e)) aggregate = true;
    }
    // A subquery's value is taken with the row it belongs to.
    if (aggregate || e.is<Expr::Column>() || e.is<Expr::RowId>() || e.is<Expr::SubqueryResult>()) {
      for (const auto& l : out) {
        if (exprs_are_equivalent(l, e)) return WalkControl::SkipChildren;
      }
      out.push_back(e);
      return WalkControl::SkipChildren;
    }
    return WalkControl::Continue;
  });
}

std::size_t key_count(const WindowPass& w) { return w.partition_by.size() + w.order_by.size(); }

vdbe::KeyInfoList key_info_of(const std::vector<const Expr*>& keys, const TableReferences& tables) {
  vdbe::KeyInfoList out;
  for (const Expr* e : keys) {
    types::KeyInfo ki;
    if (auto c = get_expr_collation(*e, &tables)) ki.collation = *c;
    out.push_back(ki);
  }
  return out;
}

// The keys of a window into consecutive registers from `start`.
VResult<std::size_t> emit_window_keys(vdbe::ProgramBuilder& program, const TableReferences& tables,
                                      const WindowPass& w, std::size_t start, Resolver& resolver) {
  std::size_t r = start;
  for (const auto& p : w.partition_by) {
    TRY(emit_expr_no_constant_opt(program, &tables, *p, r++, resolver));
  }
  for (const auto& o : w.order_by) {
    TRY(emit_expr_no_constant_opt(program, &tables, *o.expr, r++, resolver));
  }
  return r;
}

// The registers, cursor and labels of one window pass's head.
struct PassHead {
  std::size_t started;  // 0 until the first row has been read
  std::size_t ret;      // return register of the flush subroutine
  std::size_t data;     // the sorted record
  std::size_t pseudo;   // the cursor that reads it
  std::size_t prev;     // the previous row's keys
  std::size_t cur;      // the current row, `width` registers
  std::size_t width;
  BranchOffset top;
  BranchOffset new_partition;
  BranchOffset flush;
  BranchOffset end;
};

// The head both kinds of window pass share: the sorted rows are read one by
// one into `cur`; the first row starts a partition, and a row whose
// partition keys differ from the row before completes that partition
// through the flush subroutine first. Same-partition rows fall through.
VResult<void> emit_pass_head(vdbe::ProgramBuilder& program, const WindowPassState& meta,
                             const WindowPass& w, const TableReferences& tables,
                             const PassHead& h) {
  const std::size_t np = w.partition_by.size();
  program.emit_insn(insn::Integer{0, h.started});
  program.emit_insn(insn::OpenPseudo{h.pseudo, h.data, h.width});
  program.emit_insn(insn::SorterSort{meta.sorter_cursor, h.end});
  TRY(program.preassign_label_to_next_insn(h.top));
  program.emit_insn(insn::SorterData{meta.sorter_cursor, h.data, h.pseudo});
  for (std::size_t i = 0; i < h.width; ++i) {
    program.emit_insn(insn::Column{h.pseudo, i, h.cur + i, std::nullopt});
  }
  program.emit_insn(insn::IfNot{h.started, h.new_partition, true});
  if (np == 0) return {};
  std::vector<const Expr*> part_keys;
  for (const auto& p : w.partition_by) part_keys.push_back(&*p);
  const BranchOffset changed = program.allocate_label();
  const BranchOffset same = program.allocate_label();
  program.emit_insn(insn::Compare{h.prev, h.cur, np, key_info_of(part_keys, tables)});
  program.emit_insn(insn::Jump{changed, same, changed});
  TRY(program.preassign_label_to_next_insn(changed));
  // A new partition completes every frame of the one before.
  program.emit_insn(insn::Gosub{h.flush, h.ret});
  program.emit_insn(insn::Goto{h.new_partition});
  TRY(program.preassign_label_to_next_insn(same));
  return {};
}

// A completed row of window `pass_no`, its carried values in `carried`
// and its functions' values in `vals`, goes on: to the next window's
// sorter, to the ORDER BY sorter, or out as a result row (a skipped
// OFFSET row continues at `next`).
VResult<void> hand_on(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx, SelectPlan& plan,
                      std::size_t pass_no, std::size_t carried, std::size_t vals,
                      BranchOffset limit_end, BranchOffset next) {
  const WindowMetadata& all = *t_ctx.meta_window;
  const WindowPassState& meta = all.passes[pass_no];
  const WindowPass& w = plan.window->passes[pass_no];
  const TableReferences& tables = plan.table_references;
  Resolver& resolver = t_ctx.resolver;
  const std::size_t nl = meta.carried.size();
  const std::size_t nf = w.functions.size();
  resolver.set_expr_cache_enabled(true);
  for (std::size_t j = 0; j < nl; ++j) {
    TRY(resolver.cache_scalar_expr_reg(meta.carried[j], carried + j, 0, tables));
  }
  for (std::size_t f = 0; f < nf; ++f) {
    TRY(resolver.cache_scalar_expr_reg(*w.functions[f].call, vals + f, 0, tables));
  }
  if (pass_no + 1 < plan.window->passes.size()) {
    // On to the next window, this window's values carried along.
    const WindowPassState& to = all.passes[pass_no + 1];
    const WindowPass& nw = plan.window->passes[pass_no + 1];
    std::size_t r = TRY(emit_window_keys(program, tables, nw, to.row_start, resolver));
    if (nl > 0) program.emit_insn(insn::Copy{carried, r, nl - 1});
    r += nl;
    if (nf > 0) program.emit_insn(insn::Copy{vals, r, nf - 1});
    r += nf;
    const std::size_t record = program.alloc_register();
    program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(to.row_start)),
                                       TRY(vdbe::to_u16(r - to.row_start)),
                                       TRY(vdbe::to_u16(record)), std::nullopt, std::nullopt});
    program.emit_insn(insn::SorterInsert{to.sorter_cursor, record});
  } else if (!plan.order_by.empty()) {
    TRY(EmitOrderBy::sorter_insert(program, t_ctx, plan));
  } else {
    if (!t_ctx.result_start_reg)
      return ombry::err(VarloError::internal("result registers must be initialized"));
    ResultRowRegs regs{std::nullopt, t_ctx.offset_reg, *t_ctx.result_start_reg, t_ctx.limit_ctx};
    TRY(emit_select_result(program, resolver, plan, limit_end, next, regs));
  }
  return {};
}

// One window after the loop: its sorted rows, their partitions and peers,
// the functions' values, and each completed row handed on to the next
// window or to the output. `end` follows the code; `limit_end` is where a
// reached LIMIT leaves for.
VResult<void> emit_pass(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx, SelectPlan& plan,
                        std::size_t pass_no, BranchOffset end, BranchOffset limit_end) {
  const WindowMetadata& all = *t_ctx.meta_window;
  const WindowPassState meta = all.passes[pass_no];
  const WindowPass& w = plan.window->passes[pass_no];
  const TableReferences& tables = plan.table_references;
  Resolver& resolver = t_ctx.resolver;
  const std::size_t np = w.partition_by.size();
  const std::size_t nk = w.order_by.size();
  const std::size_t nl = meta.carried.size();
  const std::size_t nf = w.functions.size();
  const std::size_t width = np + nk + nl;
  const std::size_t buffered = 1 + nl + meta.ranking_count;

  // The previous row's keys come first: Compare wants its first block lower.
  const std::size_t prev = program.alloc_registers(np + nk == 0 ? 1 : np + nk);
  const std::size_t cur = program.alloc_registers(width);
  const std::size_t acc = program.alloc_registers(nf);
  const std::size_t vals = program.alloc_registers(nf);
  const std::size_t row_number = program.alloc_register();
  const std::size_t rank = program.alloc_register();
  const std::size_t dense = program.alloc_register();
  const std::size_t started = program.alloc_register();
  const std::size_t ret = program.alloc_register();
  const std::size_t data = program.alloc_register();
  const std::size_t brow = program.alloc_registers(buffered);
  const std::size_t brec = program.alloc_register();
  const std::size_t replay = program.alloc_registers(nl == 0 ? 1 : nl);
  const std::size_t pseudo = program.alloc_cursor_id(vdbe::CursorType::pseudo(width));

  const BranchOffset top = program.allocate_label();
  const BranchOffset new_partition = program.allocate_label();
  const BranchOffset row = program.allocate_label();
  const BranchOffset flush = program.allocate_label();

  std::vector<const Expr*> order_keys;
  for (const auto& o : w.order_by) order_keys.push_back(&*o.expr);

  const bool flush_each_row = w.frame == WindowPass::Frame::UpToRow;
  const bool flush_on_peer = w.frame == WindowPass::Frame::UpToPeers;

  TRY(emit_pass_head(
      program, meta, w, tables,
      PassHead{started, ret, data, pseudo, prev, cur, width, top, new_partition, flush, end}));
  if (nk > 0) {
    const BranchOffset peer = program.allocate_label();
    const BranchOffset same = program.allocate_label();
    program.emit_insn(insn::Compare{prev + np, cur + np, nk, key_info_of(order_keys, tables)});
    program.emit_insn(insn::Jump{peer, same, peer});
    TRY(program.preassign_label_to_next_insn(peer));
    // A new peer group: the rows before it have all their peers.
    if (flush_on_peer || flush_each_row) program.emit_insn(insn::Gosub{flush, ret});
    program.emit_insn(insn::Copy{row_number, rank, 0});
    program.emit_insn(insn::AddImm{rank, 1});
    program.emit_insn(insn::AddImm{dense, 1});
    program.emit_insn(insn::Goto{row});
    TRY(program.preassign_label_to_next_insn(same));
  }
  if (flush_each_row) program.emit_insn(insn::Gosub{flush, ret});
  program.emit_insn(insn::Goto{row});

  TRY(program.preassign_label_to_next_insn(new_partition));
  program.emit_insn(insn::Integer{1, started});
  if (nf > 0) {
    program.emit_insn(
        insn::Null{acc, nf > 1 ? std::optional<std::size_t>(acc + nf - 1) : std::nullopt});
  }
  program.emit_insn(insn::Integer{0, row_number});
  program.emit_insn(insn::Integer{1, rank});
  program.emit_insn(insn::Integer{1, dense});

  TRY(program.preassign_label_to_next_insn(row));
  if (np + nk > 0) program.emit_insn(insn::Copy{cur, prev, np + nk - 1});
  program.emit_insn(insn::AddImm{row_number, 1});
  const bool cache_was_on = resolver.expr_cache_enabled();
  resolver.set_expr_cache_enabled(true);
  for (std::size_t j = 0; j < nl; ++j) {
    TRY(resolver.cache_scalar_expr_reg(meta.carried[j], cur + np + nk + j, 0, tables));
  }
  for (std::size_t f = 0; f < nf; ++f) {
    const WindowFunction& wf = w.functions[f];
    if (wf.kind != WindowFunction::Kind::Aggregate) continue;
    TRY(emit_aggregate_step(program, tables, resolver, *wf.aggregate, acc + f));
  }
  resolver.set_expr_cache_enabled(cache_was_on);
  program.emit_insn(insn::Sequence{meta.buffer_cursor, brow});
  if (nl > 0) program.emit_insn(insn::Copy{cur + np + nk, brow + 1, nl - 1});
  {
    std::size_t slot = brow + 1 + nl;
    for (const auto& wf : w.functions) {
      switch (wf.kind) {
        case WindowFunction::Kind::RowNumber:
          program.emit_insn(insn::Copy{row_number, slot++, 0});
          break;
        case WindowFunction::Kind::Rank:
          program.emit_insn(insn::Copy{rank, slot++, 0});
          break;
        case WindowFunction::Kind::DenseRank:
          program.emit_insn(insn::Copy{dense, slot++, 0});
          break;
        default:
          // Aggregates are read at the flush; the other kinds take the
          // in-memory path.
          break;
      }
    }
  }
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(brow)), TRY(vdbe::to_u16(buffered)),
                                     TRY(vdbe::to_u16(brec)), std::nullopt, std::nullopt});
  program.emit_insn(insn::IdxInsert{meta.buffer_cursor, brec, std::nullopt, std::nullopt,
                                    vdbe::IdxInsertFlags{0}});
  program.emit_insn(insn::SorterNext{meta.sorter_cursor, top});
  // The last partition's rows.
  program.emit_insn(insn::Gosub{flush, ret});
  program.emit_insn(insn::Goto{end});

  // The flush subroutine: every buffered row goes on with the aggregates'
  // values as they stand and its own ranking numbers.
  TRY(program.preassign_label_to_next_insn(flush));
  for (std::size_t f = 0; f < nf; ++f) {
    const WindowFunction& wf = w.functions[f];
    if (wf.kind != WindowFunction::Kind::Aggregate) continue;
    program.emit_insn(
        insn::AggValue{acc + f, vals + f, TRY(resolve_accumulator(*wf.aggregate, &tables))});
  }
  const BranchOffset loop = program.allocate_label();
  const BranchOffset next = program.allocate_label();
  const BranchOffset empty = program.allocate_label();
  program.emit_insn(insn::Rewind{meta.buffer_cursor, empty});
  TRY(program.preassign_label_to_next_insn(loop));
  for (std::size_t j = 0; j < nl; ++j) {
    program.emit_insn(insn::Column{meta.buffer_cursor, 1 + j, replay + j, std::nullopt});
  }
  {
    std::size_t slot = 1 + nl;
    for (std::size_t f = 0; f < nf; ++f) {
      if (w.functions[f].kind == WindowFunction::Kind::Aggregate) continue;
      program.emit_insn(insn::Column{meta.buffer_cursor, slot++, vals + f, std::nullopt});
    }
  }
  TRY(hand_on(program, t_ctx, plan, pass_no, replay, vals, limit_end, next));
  resolver.set_expr_cache_enabled(cache_was_on);
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Next{meta.buffer_cursor, loop});
  TRY(program.preassign_label_to_next_insn(empty));
  program.emit_insn(insn::ResetSorter{meta.buffer_cursor});
  program.emit_insn(insn::Return{ret, false});
  TRY(program.preassign_label_to_next_insn(end));
  return {};
}

vdbe::WindowFrameData::Bound frame_bound(ast::FrameBound::Kind k) {
  using B = vdbe::WindowFrameData::Bound;
  switch (k) {
    case ast::FrameBound::Kind::UnboundedPreceding:
      return B::UnboundedPreceding;
    case ast::FrameBound::Kind::Preceding:
      return B::Preceding;
    case ast::FrameBound::Kind::CurrentRow:
      return B::CurrentRow;
    case ast::FrameBound::Kind::Following:
      return B::Following;
    case ast::FrameBound::Kind::UnboundedFollowing:
      return B::UnboundedFollowing;
  }
  return B::CurrentRow;
}

vdbe::WindowFrameData::Func frame_func(WindowFunction::Kind k) {
  using F = vdbe::WindowFrameData::Func;
  using K = WindowFunction::Kind;
  switch (k) {
    case K::Aggregate:
      return F::Aggregate;
    case K::RowNumber:
      return F::RowNumber;
    case K::Rank:
      return F::Rank;
    case K::DenseRank:
      return F::DenseRank;
    case K::PercentRank:
      return F::PercentRank;
    case K::CumeDist:
      return F::CumeDist;
    case K::Ntile:
      return F::Ntile;
    case K::Lag:
      return F::Lag;
    case K::Lead:
      return F::Lead;
    case K::FirstValue:
      return F::FirstValue;
    case K::LastValue:
      return F::LastValue;
    case K::NthValue:
      return F::NthValue;
  }
  return F::Aggregate;
}

// One window whose partitions are taken into memory whole: each sorted row
// (keys, carried values, then every function's arguments and FILTER value)
// is appended to the partition; when the partition ends its rows get their
// functions' values at once and are handed on in order.
VResult<void> emit_pass_in_memory(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                  SelectPlan& plan, std::size_t pass_no, BranchOffset end,
                                  BranchOffset limit_end) {
  const WindowPassState meta = t_ctx.meta_window->passes[pass_no];
  const WindowPass& w = plan.window->passes[pass_no];
  const TableReferences& tables = plan.table_references;
  Resolver& resolver = t_ctx.resolver;
  const std::size_t np = w.partition_by.size();
  const std::size_t nk = w.order_by.size();
  const std::size_t nl = meta.carried.size();
  const std::size_t nf = w.functions.size();
  const std::size_t width = np + nk + nl;

  auto data = std::make_shared<vdbe::WindowFrameData>();
  data->buffer_id = meta.partition_id;
  switch (w.mode) {
    case ast::FrameMode::Rows:
      data->mode = vdbe::WindowFrameData::Mode::Rows;
      break;
    case ast::FrameMode::Range:
      data->mode = vdbe::WindowFrameData::Mode::Range;
      break;
    case ast::FrameMode::Groups:
      data->mode = vdbe::WindowFrameData::Mode::Groups;
      break;
  }
  data->start = frame_bound(w.start.kind);
  data->end = frame_bound(w.end.kind);
  data->exclude = static_cast<vdbe::WindowFrameData::Exclude>(w.exclude);
  data->order_col = np;
  for (const auto& o : w.order_by) {
    vdbe::SortKeySpec spec;
    spec.order = o.order == ast::SortOrder::Asc ? types::SortOrder::Asc : types::SortOrder::Desc;
    spec.collation = get_expr_collation(*o.expr, &tables);
    if (o.nulls) {
      spec.nulls =
          *o.nulls == ast::NullsOrder::First ? types::NullsOrder::First : types::NullsOrder::Last;
    }
    data->order_keys.push_back(spec);
  }
  // The arguments each function reads, where they sit in a row.
  std::size_t extra = 0;
  for (const WindowFunction& wf : w.functions) {
    vdbe::WindowFrameData::Function fn;
    fn.kind = frame_func(wf.kind);
    fn.arg_col = width + extra;
    if (wf.aggregate) {
      fn.agg = TRY(resolve_accumulator(*wf.aggregate, &tables));
      fn.argc = wf.aggregate->args.size();
      if (wf.aggregate->filter_expr) fn.filter_col = fn.arg_col + fn.argc;
      if ((wf.aggregate->func == AggFunc::Min || wf.aggregate->func == AggFunc::Max) &&
          fn.argc == 1) {
        auto coll = get_expr_collation(*wf.aggregate->args[0], &tables);
        if (coll && coll->kind() != types::CollationSeq::Kind::Binary &&
            coll->kind() != types::CollationSeq::Kind::Unset) {
          fn.collation = *coll;
        }
      }
    } else {
      fn.argc = wf.args.size();
    }
    extra += fn.argc + (fn.filter_col ? 1 : 0);
    data->functions.push_back(std::move(fn));
  }
  const std::size_t row_width = width + extra;

  const std::size_t prev = program.alloc_registers(np == 0 ? 1 : np);
  const std::size_t cur = program.alloc_registers(row_width == 0 ? 1 : row_width);
  const std::size_t out = program.alloc_registers(row_width + nf == 0 ? 1 : row_width + nf);
  const std::size_t started = program.alloc_register();
  const std::size_t ret = program.alloc_register();
  const std::size_t rec = program.alloc_register();
  const std::size_t pseudo = program.alloc_cursor_id(vdbe::CursorType::pseudo(width));
  // The offsets of the frame bounds, once per run.
  for (const ast::FrameBound* b : {&w.start, &w.end}) {
    if (!b->expr) continue;
    const std::size_t r = program.alloc_register();
    TRY(emit_expr_no_constant_opt(program, &tables, **b->expr, r, resolver));
    (b == &w.start ? data->start_reg : data->end_reg) = r;
  }

  const BranchOffset top = program.allocate_label();
  const BranchOffset new_partition = program.allocate_label();
  const BranchOffset row = program.allocate_label();
  const BranchOffset flush = program.allocate_label();

  program.emit_insn(insn::WindowReset{meta.partition_id});
  TRY(emit_pass_head(
      program, meta, w, tables,
      PassHead{started, ret, rec, pseudo, prev, cur, width, top, new_partition, flush, end}));
  program.emit_insn(insn::Goto{row});
  TRY(program.preassign_label_to_next_insn(new_partition));
  program.emit_insn(insn::Integer{1, started});
  TRY(program.preassign_label_to_next_insn(row));
  if (np > 0) program.emit_insn(insn::Copy{cur, prev, np - 1});
  // The functions' arguments, computed from the carried values.
  const bool cache_was_on = resolver.expr_cache_enabled();
  resolver.set_expr_cache_enabled(true);
  for (std::size_t j = 0; j < nl; ++j) {
    TRY(resolver.cache_scalar_expr_reg(meta.carried[j], cur + np + nk + j, 0, tables));
  }
  for (std::size_t f = 0; f < nf; ++f) {
    const WindowFunction& wf = w.functions[f];
    const vdbe::WindowFrameData::Function& fn = data->functions[f];
    const auto& args = wf.aggregate ? wf.aggregate->args : wf.args;
    for (std::size_t a = 0; a < args.size(); ++a) {
      TRY(emit_expr_no_constant_opt(program, &tables, *args[a], cur + fn.arg_col + a, resolver));
    }
    if (fn.filter_col) {
      TRY(emit_expr_no_constant_opt(program, &tables, **wf.aggregate->filter_expr,
                                    cur + *fn.filter_col, resolver));
    }
  }
  resolver.set_expr_cache_enabled(cache_was_on);
  program.emit_insn(insn::WindowAppend{meta.partition_id, cur, row_width});
  program.emit_insn(insn::SorterNext{meta.sorter_cursor, top});
  // The last partition's rows.
  program.emit_insn(insn::Gosub{flush, ret});
  program.emit_insn(insn::Goto{end});

  TRY(program.preassign_label_to_next_insn(flush));
  program.emit_insn(insn::WindowCompute{data});
  const BranchOffset loop = program.allocate_label();
  const BranchOffset next = program.allocate_label();
  const BranchOffset done = program.allocate_label();
  TRY(program.preassign_label_to_next_insn(loop));
  program.emit_insn(insn::WindowNext{meta.partition_id, out, done});
  TRY(hand_on(program, t_ctx, plan, pass_no, out + np + nk, out + row_width, limit_end, next));
  resolver.set_expr_cache_enabled(cache_was_on);
  TRY(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Goto{loop});
  TRY(program.preassign_label_to_next_insn(done));
  program.emit_insn(insn::Return{ret, false});
  TRY(program.preassign_label_to_next_insn(end));
  return {};
}

}  // namespace

VResult<void> EmitWindow::init(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                               const SelectPlan& plan) {
  const WindowPlan& wp = *plan.window;
  auto meta = std::make_shared<WindowMetadata>();
  std::vector<Expr> leaves;
  for (const auto& rc : plan.result_columns) TRY(collect_leaves(*rc.expr, plan.aggregates, leaves));
  for (const auto& o : plan.order_by) TRY(collect_leaves(*o.expr, plan.aggregates, leaves));
  for (std::size_t i = 0; i < wp.passes.size(); ++i) {
    const WindowPass& w = wp.passes[i];
    for (const auto& f : w.functions) {
      for (const auto& a : f.args) TRY(collect_leaves(*a, plan.aggregates, leaves));
      if (f.kind != WindowFunction::Kind::Aggregate) continue;
      for (const auto& a : f.aggregate->args) TRY(collect_leaves(*a, plan.aggregates, leaves));
      if (f.aggregate->filter_expr)
        TRY(collect_leaves(**f.aggregate->filter_expr, plan.aggregates, leaves));
    }
    // A later window's keys are computed from the rows the window before
    // hands on.
    if (i == 0) continue;
    for (const auto& p : w.partition_by) TRY(collect_leaves(*p, plan.aggregates, leaves));
    for (const auto& o : w.order_by) TRY(collect_leaves(*o.expr, plan.aggregates, leaves));
  }
  const TableReferences& tables = plan.table_references;
  std::vector<Expr> carried = std::move(leaves);
  for (const WindowPass& w : wp.passes) {
    WindowPassState st;
    st.carried = carried;
    st.sorter_cursor = program.alloc_cursor_id(vdbe::CursorType::sorter());
    vdbe::SortKeyList keys;
    vdbe::ComparatorList comparators;
    for (const auto& p : w.partition_by) {
      vdbe::SortKeySpec spec;
      spec.collation = get_expr_collation(*p, &tables);
      keys.push_back(spec);
      comparators.push_back(std::nullopt);
    }
    for (const auto& o : w.order_by) {
      vdbe::SortKeySpec spec;
      spec.order = o.order == ast::SortOrder::Asc ? types::SortOrder::Asc : types::SortOrder::Desc;
      spec.collation = get_expr_collation(*o.expr, &tables);
      if (o.nulls) {
        spec.nulls =
            *o.nulls == ast::NullsOrder::First ? types::NullsOrder::First : types::NullsOrder::Last;
      }
      keys.push_back(spec);
      comparators.push_back(std::nullopt);
    }
    const std::size_t width = key_count(w) + st.carried.size();
    st.row_start = program.alloc_registers(width);
    program.emit_insn(insn::SorterOpen{st.sorter_cursor, width, keys, comparators});

    if (w.in_memory) {
      st.partition_id = TRY(program.alloc_hash_table_id());
      for (const auto& f : w.functions) carried.push_back(*f.call);
      meta->passes.push_back(std::move(st));
      continue;
    }
    // The rows waiting for their frame, in arrival order: a sequence
    // number, the carried values, then the ranking numbers each row got on
    // arrival.
    for (const auto& f : w.functions) {
      if (f.kind != WindowFunction::Kind::Aggregate) ++st.ranking_count;
    }
    auto idx = std::make_shared<Index>();
    idx->name = "window_buffer_" + std::to_string(program.insn_count());
    idx->ephemeral = true;
    idx->has_rowid = false;
    const std::size_t buffered = 1 + st.carried.size() + st.ranking_count;
    for (std::size_t i = 0; i < buffered; ++i) {
      schema::IndexColumn c;
      c.name = std::to_string(i);
      c.pos_in_table = i;
      idx->columns.push_back(std::move(c));
    }
    st.buffer_cursor = program.alloc_cursor_id(vdbe::CursorType::btree_index(idx));
    program.emit_insn(insn::OpenEphemeral{st.buffer_cursor, false});
    for (const auto& f : w.functions) carried.push_back(*f.call);
    meta->passes.push_back(std::move(st));
  }
  t_ctx.meta_window = std::move(meta);
  return {};
}

VResult<void> EmitWindow::sorter_insert(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                                        SelectPlan& plan) {
  if (!t_ctx.meta_window || t_ctx.meta_window->passes.empty()) {
    return ombry::err(VarloError::internal("missing window metadata"));
  }
  const WindowPassState& meta = t_ctx.meta_window->passes[0];
  const WindowPass& w = plan.window->passes[0];
  std::size_t r =
      TRY(emit_window_keys(program, plan.table_references, w, meta.row_start, t_ctx.resolver));
  for (const auto& leaf : meta.carried) {
    TRY(emit_expr_no_constant_opt(program, &plan.table_references, leaf, r++, t_ctx.resolver));
  }
  const std::size_t width = r - meta.row_start;
  const std::size_t record = program.alloc_register();
  program.emit_insn(insn::MakeRecord{TRY(vdbe::to_u16(meta.row_start)), TRY(vdbe::to_u16(width)),
                                     TRY(vdbe::to_u16(record)), std::nullopt, std::nullopt});
  program.emit_insn(insn::SorterInsert{meta.sorter_cursor, record});
  return {};
}

VResult<void> EmitWindow::emit(vdbe::ProgramBuilder& program, TranslateCtx& t_ctx,
                               SelectPlan& plan) {
  if (!t_ctx.meta_window) return ombry::err(VarloError::internal("missing window metadata"));
  if (!plan.window) return ombry::err(VarloError::internal("missing window"));
  const std::size_t n = plan.window->passes.size();
  const BranchOffset limit_end = program.allocate_label();
  for (std::size_t i = 0; i < n; ++i) {
    const BranchOffset end = i + 1 == n ? limit_end : program.allocate_label();
    if (plan.window->passes[i].in_memory) {
      TRY(emit_pass_in_memory(program, t_ctx, plan, i, end, limit_end));
    } else {
      TRY(emit_pass(program, t_ctx, plan, i, end, limit_end));
    }
  }
  return {};
}

}  // namespace qorda_core::translate::emitter
