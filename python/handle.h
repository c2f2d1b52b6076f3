// The handle behind one `Ombry` object: one open memory. Its fields never
// change after construction, so methods read them from any thread; the
// facade and the executor are shared so that work started from the handle
// may keep the store open beyond the call that started it. The store is
// closed (and its file released for another open in the process) when the
// last holder of the facade goes.
#pragma once

#include "python/py.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cal/executor/executor.h"
#include "cal/ombry_facade/ombry_facade.h"

namespace ombry_py {

struct Handle {
  std::string path;
  std::string ns;
  std::string actor;
  std::shared_ptr<ombry_cal::ombry_facade::OmbryFacade> facade;
  std::shared_ptr<ombry_cal::executor::CalExecutor> executor;
};

struct OmbryObject {
  PyObject_HEAD Handle* handle;
};

// The class `Ombry`, created once per process; a new reference.
PyObject* ombry_type();

// The method tables of the class, one per file of methods, each ended by a
// zeroed entry.
extern PyMethodDef kWriteMethods[];
extern PyMethodDef kQueryMethods[];
extern PyMethodDef kReadMethods[];
extern PyMethodDef kLineageMethods[];
extern PyMethodDef kSimilarityMethods[];
extern PyMethodDef kRememberMethods[];
extern PyMethodDef kEmbedderMethods[];

using MethodFn = PyObject* (*)(PyObject*, PyObject*, PyObject*);
inline PyCFunction as_function(MethodFn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

inline Handle& handle_of(PyObject* self) { return *reinterpret_cast<OmbryObject*>(self)->handle; }

// Runs `fn` with the interpreter lock released, outside any handle (the
// constructor's open). `fn` touches no Python object.
template <class Fn>
auto release_gil(Fn&& fn) {
  PyThreadState* state = PyEval_SaveThread();
  struct Restore {
    PyThreadState* s;
    ~Restore() { PyEval_RestoreThread(s); }
  } restore{state};
  return fn();
}

// The namespace of a call: `ns` when given and not None, exactly as
// passed; otherwise the handle's.
inline std::string call_namespace(const Handle& h, const std::optional<std::string>& ns) {
  return ns ? *ns : h.ns;
}

// A count or window handed to the store: the store's SQL takes a signed
// 64-bit LIMIT, where 2^64 - 1 would read as -1 (no limit at all).
inline std::uint64_t saturate_count(std::uint64_t n) {
  return std::min<std::uint64_t>(n, static_cast<std::uint64_t>(INT64_MAX));
}

// The facades whose store work this thread is inside. A host callback the
// store runs under its lock (a Python embedder) is run on this thread; a
// call it makes back into the same handle would wait on that lock forever.
struct StoreWorkMarks {
  std::vector<const void*> facades;
  bool holds(const void* facade) const {
    for (const void* f : facades)
      if (f == facade) return true;
    return false;
  }
};
inline thread_local StoreWorkMarks store_work_marks;

// True, with "SYS-E001: internal error: ..." raised, when this thread is
// already inside store work of the handle: a nested call is refused
// rather than left to hang.
bool refuse_nested_call(const Handle& h);

// Runs `fn` with the interpreter lock released and the thread marked as
// inside store work of the handle. `fn` touches no Python object.
template <class Fn>
auto without_gil(const Handle& h, Fn&& fn) {
  const void* facade = h.facade.get();
  store_work_marks.facades.push_back(facade);
  PyThreadState* state = PyEval_SaveThread();
  struct Restore {
    PyThreadState* s;
    ~Restore() {
      PyEval_RestoreThread(s);
      store_work_marks.facades.pop_back();
    }
  } restore{state};
  return fn();
}

}  // namespace ombry_py
