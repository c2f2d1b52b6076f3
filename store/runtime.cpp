#include "store/runtime.h"

namespace ombry_store {

namespace {
thread_local int g_task_depth = 0;
}  // namespace

AsyncTaskScope::AsyncTaskScope() { ++g_task_depth; }
AsyncTaskScope::~AsyncTaskScope() { --g_task_depth; }

bool in_async_task() { return g_task_depth > 0; }

OmbryError blocking_open_in_async_task() {
  return OmbryError(
      ErrorKind::StoreE010,
      "Ombry is blocking and drives its own runtime, so it cannot be opened from an async task. "
      "Use the asynchronous openers of the store or of the governed facade, which open, call and "
      "tear down away from the caller's executor, or keep the blocking interface and open it on a "
      "plain thread or inside a pool for blocking work");
}

}  // namespace ombry_store
