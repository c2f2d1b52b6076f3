// Epoch-based deferred reclamation for the lock-free maps of the
// multi-version store. A thread pins itself while it may touch shared nodes;
// memory handed to `Guard::defer` is freed only after every thread that was
// pinned at that moment has unpinned. There is one process-wide domain.
// Pins nest; a guard belongs to the thread that made it and must not move
// to another thread. Safe from any thread.
#pragma once

#include <cstdint>

namespace qorda_core::mvcc::epoch {

// One deferred destruction: `fn(arg)` runs once, after the grace period.
struct Deferred {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};

class Collector;
struct Local;

// The process-wide domain every list is created in.
Collector& default_collector();

class Guard {
 public:
  Guard(Guard&& o) noexcept : local_(o.local_) { o.local_ = nullptr; }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  Guard& operator=(Guard&&) = delete;
  ~Guard();

  // Hands `d` over; it runs once no thread pinned now is still pinned. A
  // thread without registration (one that is exiting) runs it at once.
  void defer(Deferred d) const;
  // The domain the guard belongs to.
  const Collector* collector() const;

 private:
  friend Guard pin();
  explicit Guard(Local* l) : local_(l) {}
  Local* local_;  // null: the thread has no registration
};

// Pins the calling thread.
Guard pin();

// Tries to end grace periods and runs every destruction that became due;
// for tests and for shutting a store down. Returns how many ran.
std::uint64_t flush();

// Destructions handed over and not yet run (all threads), approximate.
std::uint64_t pending();

}  // namespace qorda_core::mvcc::epoch
