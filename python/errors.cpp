#include "python/errors.h"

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

}  // namespace ombry_py
