// The handle behind one `Ombry` object: one open memory. Its fields never
// change after construction, so methods read them from any thread; the
// facade and the executor are shared so that work started from the handle
// may keep the store open beyond the call that started it. The store is
// closed (and its file released for another open in the process) when the
// last holder of the facade goes.
#pragma once

#include "python/py.h"

#include <memory>
#include <string>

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

inline Handle& handle_of(PyObject* self) { return *reinterpret_cast<OmbryObject*>(self)->handle; }

// Runs `fn` with the interpreter lock released. `fn` touches no Python
// object.
template <class Fn>
auto without_gil(Fn&& fn) {
  PyThreadState* state = PyEval_SaveThread();
  struct Restore {
    PyThreadState* s;
    ~Restore() { PyEval_RestoreThread(s); }
  } restore{state};
  return fn();
}

}  // namespace ombry_py
