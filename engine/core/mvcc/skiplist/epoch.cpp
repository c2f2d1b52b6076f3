#include "engine/core/mvcc/skiplist/epoch.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace qorda_core::mvcc::epoch {

namespace {

struct Stamped {
  std::uint64_t epoch;
  Deferred d;
};

// Destructions stamped with epoch e are due once the global epoch is e + 2:
// every thread pinned when they were handed over has unpinned by then.
constexpr std::uint64_t kGrace = 2;
// A thread collects its own bag every this many pins, or when it is this full.
constexpr std::uint32_t kPinsPerCollect = 128;
constexpr std::size_t kBagLimit = 256;

}  // namespace

// One registered thread. Records are never freed while the process runs: an
// exiting thread leaves its record for the next thread to take, so the
// list can be walked without locks.
struct Local {
  // (epoch << 1) | pinned
  std::atomic<std::uint64_t> state{0};
  std::atomic<bool> in_use{false};
  Local* next = nullptr;
  std::uint32_t guard_count = 0;
  std::uint32_t pin_count = 0;
  std::vector<Stamped> bag;
  Collector* collector = nullptr;
};

class Collector {
 public:
  ~Collector() {
    // Process exit: no thread is pinned any more; run what is left.
    std::vector<Stamped> left;
    {
      std::lock_guard lock(orphan_mu_);
      left.swap(orphans_);
    }
    for (Local* l = head_.load(); l != nullptr;) {
      for (auto& s : l->bag) left.push_back(s);
      l->bag.clear();
      Local* n = l->next;
      delete l;
      l = n;
    }
    for (auto& s : left) s.d.fn(s.d.arg);
  }

  Local* register_thread() {
    for (Local* l = head_.load(std::memory_order_acquire); l != nullptr; l = l->next) {
      bool expected = false;
      if (l->in_use.compare_exchange_strong(expected, true)) return l;
    }
    auto* l = new Local();
    l->collector = this;
    l->in_use.store(true);
    Local* h = head_.load();
    do {
      l->next = h;
    } while (!head_.compare_exchange_weak(h, l));
    return l;
  }

  void unregister_thread(Local* l) {
    if (!l->bag.empty()) {
      std::lock_guard lock(orphan_mu_);
      for (auto& s : l->bag) orphans_.push_back(s);
      l->bag.clear();
    }
    l->state.store(0, std::memory_order_release);
    l->in_use.store(false, std::memory_order_release);
  }

  void pin(Local* l) {
    if (l->guard_count++ != 0) return;
    const std::uint64_t e = epoch_.load(std::memory_order_relaxed);
    l->state.store((e << 1) | 1, std::memory_order_seq_cst);
    // Orders the pin before every load of shared nodes that follows: an
    // advancer either sees this thread pinned or this thread sees the
    // unlinks that preceded the advance.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (++l->pin_count % kPinsPerCollect == 0) collect(l);
  }

  void unpin(Local* l) {
    if (--l->guard_count != 0) return;
    l->state.store(0, std::memory_order_release);
  }

  void defer(Local* l, Deferred d) {
    const std::uint64_t e = epoch_.load(std::memory_order_seq_cst);
    l->bag.push_back(Stamped{e, d});
    pending_.fetch_add(1, std::memory_order_relaxed);
    if (l->bag.size() >= kBagLimit) collect(l);
  }

  // Advances the global epoch when every pinned thread has seen the current
  // one; returns the epoch after the attempt.
  std::uint64_t try_advance() {
    std::uint64_t e = epoch_.load(std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Each load acquires the thread's last unpin or pin, so everything it
    // read in its earlier pinned sections happens before a reclamation
    // that this advance allows (an acquire fence would order the same, but
    // race detectors do not follow fences).
    for (Local* l = head_.load(std::memory_order_acquire); l != nullptr; l = l->next) {
      const std::uint64_t s = l->state.load(std::memory_order_acquire);
      if ((s & 1) != 0 && (s >> 1) != e) return e;
    }
    if (epoch_.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst)) return e + 1;
    return e;
  }

  std::uint64_t run_due(std::vector<Stamped>& from, std::uint64_t now) {
    std::vector<Stamped> due;
    std::size_t keep = 0;
    for (auto& s : from) {
      if (s.epoch + kGrace <= now) {
        due.push_back(s);
      } else {
        from[keep++] = s;
      }
    }
    from.resize(keep);
    for (auto& s : due) s.d.fn(s.d.arg);
    pending_.fetch_sub(due.size(), std::memory_order_relaxed);
    return due.size();
  }

  std::uint64_t collect(Local* l) {
    const std::uint64_t now = try_advance();
    // Running a destruction may hand over more; work on a copy of the bag.
    std::vector<Stamped> bag;
    bag.swap(l->bag);
    const std::uint64_t ran = run_due(bag, now);
    for (auto& s : l->bag) bag.push_back(s);
    l->bag.swap(bag);
    return ran;
  }

  std::uint64_t collect_orphans() {
    const std::uint64_t now = try_advance();
    std::vector<Stamped> orphans;
    {
      std::lock_guard lock(orphan_mu_);
      orphans.swap(orphans_);
    }
    const std::uint64_t ran = run_due(orphans, now);
    if (!orphans.empty()) {
      std::lock_guard lock(orphan_mu_);
      for (auto& s : orphans) orphans_.push_back(s);
    }
    return ran;
  }

  std::uint64_t pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<Local*> head_{nullptr};
  std::mutex orphan_mu_;
  std::vector<Stamped> orphans_;
  std::atomic<std::uint64_t> pending_{0};
};

Collector& default_collector() {
  // Never destroyed before the threads' own records: it is made on first use
  // and thread records unregister into it.
  static Collector c;
  return c;
}

namespace {

// Set once the thread's registration has been torn down, so that a release
// from another thread-local destructor runs its destruction at once.
thread_local bool tls_gone = false;

struct Registration {
  Local* local = nullptr;
  Registration() { local = default_collector().register_thread(); }
  ~Registration() {
    default_collector().unregister_thread(local);
    tls_gone = true;
  }
};

Local* this_thread() {
  if (tls_gone) return nullptr;
  thread_local Registration reg;
  return reg.local;
}

}  // namespace

Guard pin() {
  Local* l = this_thread();
  if (l != nullptr) l->collector->pin(l);
  return Guard(l);
}

Guard::~Guard() {
  if (local_ != nullptr) local_->collector->unpin(local_);
}

void Guard::defer(Deferred d) const {
  if (local_ == nullptr) {
    d.fn(d.arg);
    return;
  }
  local_->collector->defer(local_, d);
}

const Collector* Guard::collector() const { return &default_collector(); }

std::uint64_t flush() {
  std::uint64_t ran = 0;
  Local* l = this_thread();
  // Three rounds move the epoch past every stamp handed over before the call
  // when no other thread stays pinned.
  for (int round = 0; round < 3; ++round) {
    if (l != nullptr && l->guard_count == 0) ran += default_collector().collect(l);
    ran += default_collector().collect_orphans();
  }
  return ran;
}

std::uint64_t pending() { return default_collector().pending(); }

}  // namespace qorda_core::mvcc::epoch
