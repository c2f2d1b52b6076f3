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

namespace ombry_py {

std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t(type);
  PyRef v(value);
  PyRef tb(traceback);
  std::string name = "Exception";
  if (t) {
    PyRef qualname(PyObject_GetAttrString(t.get(), "__qualname__"));
    std::string text;
    if (qualname && PyUnicode_Check(qualname.get()) && arg_str(qualname.get(), "", "", text))
      name = text;
    PyErr_Clear();
  }
  if (!v) return name + ": ";
  PyRef str(PyObject_Str(v.get()));
  std::string text;
  if (!str || !arg_str(str.get(), "", "", text)) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  return name + ": " + text;
}

}  // namespace ombry_py
