#include "engine/core/io/completions.h"

#include <thread>

#include "engine/core/io/block_recycler.h"
#include "engine/core/io/io.h"

namespace qorda_core::io {

namespace {

Outcome outcome_of(const CompletionResult& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

void take_and_wake(CompletionInner* c) {
  std::optional<Waker> w;
  {
    std::lock_guard lk(c->ctx_mu);
    w.swap(c->waker);
  }
  if (w) w->wake();
}

// The outcome of a finished completion: a group's lives in the group.
const OnceCell<Outcome>& outcome_cell(const CompletionInner* c) {
  return c->type == CompletionType::Group ? c->group->result : c->result;
}

bool inner_finished(const CompletionInner* c) {
  if (c->type == CompletionType::Group)
    return c->group->outstanding.load(std::memory_order_acquire) == 0;
  return c->result.is_set();
}

// Finishes the group whose last member has just finished.
void finish_group(CompletionInner* outer) {
  GroupCompletionInner* g = outer->group.get();
  g->result.try_set(std::nullopt);
  // A concurrent writer may still be publishing the first error.
  while (!g->result.is_set()) std::this_thread::yield();
  const Outcome& e = g->result.get();
  Completion(Rc<CompletionInner>(outer))
      .callback(e ? CompletionResult(ombry::err(*e)) : CompletionResult(0));
}

// One member less outstanding in `outer`'s group.
void member_done(CompletionInner* outer) {
  if (outer->group->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    finish_group(outer);
  } else {
    take_and_wake(outer);
  }
}

}  // namespace

const char* completion_type_name(CompletionType t) {
  switch (t) {
    case CompletionType::Read:
      return "Read";
    case CompletionType::Write:
      return "Write";
    case CompletionType::Sync:
      return "Sync";
    case CompletionType::Truncate:
      return "Truncate";
    case CompletionType::Group:
      return "Group";
    case CompletionType::Yield:
      return "Yield";
  }
  return "?";
}

CompletionInner::~CompletionInner() {
  CompletionInner* p = parent.load(std::memory_order_acquire);
  if (p && p != sealed()) p->rc_release();
  if (Buffer* b = write_buf.load(std::memory_order_acquire)) b->rc_release();
}

void* CompletionInner::operator new(std::size_t size) {
  if (size != sizeof(CompletionInner)) return ::operator new(size);
  return BlockRecycler<sizeof(CompletionInner)>::take();
}

void CompletionInner::operator delete(void* p, std::size_t size) noexcept {
  if (size != sizeof(CompletionInner)) return ::operator delete(p);
  BlockRecycler<sizeof(CompletionInner)>::give(p);
}

CompletionInner* Completion::need() const {
  if (!inner_) fatal("completion inner should be initialized");
  return inner_.get();
}

namespace {
Completion make(CompletionType t) { return Completion(Rc<CompletionInner>::make(t)); }
}  // namespace

Completion Completion::new_read(BufferRef buf, ReadComplete cb) {
  Completion c = make(CompletionType::Read);
  c.inner_->read_buf = std::move(buf);
  c.inner_->read_cb = std::move(cb);
  return c;
}
Completion Completion::new_read(BufferRef buf, ReadComplete cb,
                                std::shared_ptr<const void> target) {
  Completion c = new_read(std::move(buf), std::move(cb));
  c.inner_->read_target = std::move(target);
  return c;
}
Completion Completion::new_write(WriteComplete cb) {
  Completion c = make(CompletionType::Write);
  c.inner_->cb = std::move(cb);
  return c;
}
Completion Completion::new_sync(SyncComplete cb) {
  Completion c = make(CompletionType::Sync);
  c.inner_->cb = std::move(cb);
  return c;
}
Completion Completion::new_trunc(TruncateComplete cb) {
  Completion c = make(CompletionType::Truncate);
  c.inner_->cb = std::move(cb);
  return c;
}
Completion Completion::new_yield() { return make(CompletionType::Yield); }

CompletionType Completion::type() const { return need()->type; }

void Completion::callback(CompletionResult result) const {
  CompletionInner* c = need();
  if (c->result.try_claim()) {
    Outcome outcome;
    switch (c->type) {
      case CompletionType::Read: {
        std::optional<CompletionError> cb_err;
        if (c->read_cb) {
          if (result.ok()) {
            cb_err = c->read_cb(ReadDone{c->read_buf, result.value()});
          } else {
            cb_err = c->read_cb(ombry::err(result.error()));
          }
        }
        outcome = cb_err ? cb_err : outcome_of(result);
        break;
      }
      case CompletionType::Write:
      case CompletionType::Sync:
      case CompletionType::Truncate:
        if (c->cb) c->cb(result);
        outcome = outcome_of(result);
        break;
      case CompletionType::Group:
        if (c->group->outstanding.load(std::memory_order_acquire) != 0)
          fatal("callback called before all completions finished");
        if (c->group->callback) c->group->callback(result);
        outcome = outcome_of(result);
        break;
      case CompletionType::Yield:
        outcome = outcome_of(result);
        break;
    }
    // Seal the parent cell: from here on no group can link this completion,
    // and a group that linked it before learns of the outcome now.
    CompletionInner* parent =
        c->parent.exchange(CompletionInner::sealed(), std::memory_order_acq_rel);
    if (parent && parent != CompletionInner::sealed()) {
      if (outcome) parent->group->result.try_set(outcome);
      member_done(parent);
      parent->rc_release();
    }
    c->result.publish(std::move(outcome));
  }
  take_and_wake(c);
}

bool Completion::finished() const {
  if (!inner_) return true;
  return inner_finished(inner_.get());
}

bool Completion::succeeded() const {
  if (!inner_) return true;
  if (!inner_finished(inner_.get())) return false;
  const auto& cell = outcome_cell(inner_.get());
  return cell.is_set() && !cell.get().has_value();
}

std::optional<CompletionError> Completion::get_error() const {
  if (!inner_ || !inner_finished(inner_.get())) return std::nullopt;
  const auto& cell = outcome_cell(inner_.get());
  if (!cell.is_set()) return std::nullopt;
  return cell.get();
}

void Completion::set_waker(const Waker& w) const {
  if (!inner_) {
    w.wake();
    return;
  }
  if (finished()) {
    w.wake();
    return;
  }
  CompletionInner* c = inner_.get();
  std::optional<Waker> old;
  {
    std::lock_guard lk(c->ctx_mu);
    if (!c->waker) {
      c->waker = w;
    } else if (!c->waker->will_wake(w)) {
      old = c->waker;
      c->waker = w;
    }
  }
  if (old) old->wake();
}

void Completion::wake_progress() const {
  if (!inner_) return;
  CompletionInner* p = inner_->parent.load(std::memory_order_acquire);
  if (p && p != CompletionInner::sealed()) take_and_wake(p);
  take_and_wake(inner_.get());
}

void Completion::keep_write_buffer_alive(BufferRef buf) const {
  CompletionInner* c = need();
  Buffer* expected = nullptr;
  Buffer* raw = buf.into_raw();
  if (!c->write_buf.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    if (raw) raw->rc_release();
    fatal("write buffer should only be set once");
  }
}

const BufferRef& Completion::read_buffer() const {
  CompletionInner* c = need();
  if (c->type != CompletionType::Read) fatal("internal error: entered unreachable code");
  return c->read_buf;
}

std::optional<VResult<void>> Completion::poll(const Waker& w) const {
  if (!inner_) return VResult<void>();
  if (!finished()) {
    set_waker(w);
    if (!finished()) return std::nullopt;
  }
  take_and_wake(inner_.get());
  if (auto e = get_error()) return VResult<void>(ombry::err(VarloError::completion(*e)));
  return VResult<void>();
}

Completion CompletionGroup::build() && {
  if (members_.empty()) {
    if (callback_) callback_(CompletionResult(0));
    return Completion();
  }
  auto g = Rc<GroupCompletionInner>::make(std::move(callback_), members_.size());
  auto outer_inner = Rc<CompletionInner>::make(CompletionType::Group);
  outer_inner->group = g;
  Completion outer(outer_inner);
  CompletionInner* op = outer_inner.get();
  if (op->type != CompletionType::Group) fatal("link_internal() requires a group completion");

  // A member that had already failed fails the group at once; nothing is
  // linked then, so no member can later touch a group that has finished.
  for (const Completion& m : members_) {
    if (m.is_null() || !m.finished()) continue;
    if (auto e = m.get_error()) {
      g->result.try_set(e);
      g->outstanding.store(0, std::memory_order_release);
      op->result.try_claim();
      op->parent.store(CompletionInner::sealed(), std::memory_order_release);
      op->result.publish(e);
      if (g->callback) g->callback(ombry::err(*e));
      return outer;
    }
  }

  for (const Completion& m : members_) {
    if (m.is_null()) {
      member_done(op);
      continue;
    }
    CompletionInner* mi = m.inner();
    CompletionInner* expected = nullptr;
    op->rc_retain();  // the member's reference to its group
    if (mi->parent.compare_exchange_strong(expected, op, std::memory_order_acq_rel)) continue;
    op->rc_release();
    if (expected != CompletionInner::sealed()) fatal("completion can only be linked once");
    // The member is finishing or has finished on its own: account for it
    // here once its outcome is published.
    const auto& cell = outcome_cell(mi);
    while (!cell.is_set()) std::this_thread::yield();
    if (cell.get()) g->result.try_set(cell.get());
    member_done(op);
  }
  return outer;
}

VResult<void> IOCompletions::wait(IO& io) const { return io.wait_for_completion(single); }

std::optional<VResult<void>> IOCompletions::poll_async(IO& io, const Waker& w) const {
  if (auto r = single.poll(w)) return r;
  auto s = io.step();
  if (!s.ok()) return VResult<void>(ombry::err(std::move(s).error()));
  return std::nullopt;
}

}  // namespace qorda_core::io
