#include "python/py.h"

namespace ombry_py {

namespace {

bool wrong_type(const char* fn, const char* name, const char* expected, PyObject* o) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", fn, name, expected,
               Py_TYPE(o)->tp_name);
  return false;
}

}  // namespace

bool arg_str(PyObject* o, const char* fn, const char* name, std::string& out) {
  if (o == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fn, name);
    return false;
  }
  if (!PyUnicode_Check(o)) return wrong_type(fn, name, "str", o);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool arg_opt_str(PyObject* o, const char* fn, const char* name, std::optional<std::string>& out) {
  out.reset();
  if (o == nullptr || o == Py_None) return true;
  if (!PyUnicode_Check(o)) return wrong_type(fn, name, "str or None", o);
  std::string text;
  if (!arg_str(o, fn, name, text)) return false;
  out = std::move(text);
  return true;
}

bool arg_bool(PyObject* o, const char* fn, const char* name, bool& out) {
  if (!PyBool_Check(o)) return wrong_type(fn, name, "bool", o);
  out = o == Py_True;
  return true;
}

bool arg_opt_bool(PyObject* o, const char* fn, const char* name, std::optional<bool>& out) {
  out.reset();
  if (o == nullptr || o == Py_None) return true;
  if (!PyBool_Check(o)) return wrong_type(fn, name, "bool or None", o);
  out = o == Py_True;
  return true;
}

bool arg_u64(PyObject* o, const char* fn, const char* name, std::uint64_t& out) {
  if (!PyLong_Check(o)) return wrong_type(fn, name, "int", o);
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be an int from 0 to 2**64 - 1", fn,
                 name);
    return false;
  }
  out = v;
  return true;
}

bool arg_f64(PyObject* o, const char* fn, const char* name, double& out) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return wrong_type(fn, name, "float", o);
  }
  out = v;
  return true;
}

PyObject* py_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace ombry_py
