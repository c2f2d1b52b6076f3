// The store's runtime: every engine operation is a future polled to its end
// on the calling thread. A thread that is itself running an asynchronous
// task must not block on the store; a host marks such a stretch with an
// AsyncTaskScope, and an open inside it fails with STO-E010 instead of
// stalling the task's executor.
#pragma once

#include "store/db.h"

namespace ombry_store {

// Marks the current thread as running an asynchronous task while alive.
class AsyncTaskScope {
 public:
  AsyncTaskScope();
  ~AsyncTaskScope();
  AsyncTaskScope(const AsyncTaskScope&) = delete;
  AsyncTaskScope& operator=(const AsyncTaskScope&) = delete;
};

// Whether the current thread is inside an AsyncTaskScope.
bool in_async_task();

// The STO-E010 refusal.
OmbryError blocking_open_in_async_task();

}  // namespace ombry_store
