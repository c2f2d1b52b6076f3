#include "python/errors.h"

#include "python/handle.h"

#include <string>

namespace ombry_py {

PyObject* raise_message(std::string_view text) {
  PyRef message(py_text(text));
  if (!message) return nullptr;
  PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

PyObject* raise_error(const ombry_core::OmbryError& e) { return raise_message(e.message()); }

PyObject* raise_error(const ombry_cal::CalError& e) { return raise_message(e.text()); }

bool refuse_nested_call(const Handle& h) {
  if (!store_work_marks.holds(h.facade.get())) return false;
  raise_error(ombry_core::OmbryError::internal(
      "nested call into the same Ombry handle from inside its own store work (a callback such "
      "as an embedder runs under the store lock; calling the handle from it would wait on that "
      "lock forever)"));
  return true;
}

}  // namespace ombry_py
