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
  // Converted in place: a secret argument leaves no stray copy behind.
  out.emplace();
  if (arg_str(o, fn, name, *out)) return true;
  out.reset();
  return false;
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

bool arg_i64(PyObject* o, const char* fn, const char* name, std::int64_t& out) {
  if (o == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fn, name);
    return false;
  }
  if (!PyLong_Check(o)) return wrong_type(fn, name, "int", o);
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be an int from -2**63 to 2**63 - 1",
                 fn, name);
    return false;
  }
  out = v;
  return true;
}

bool arg_opt_f64(PyObject* o, const char* fn, const char* name, std::optional<double>& out) {
  out.reset();
  if (o == nullptr || o == Py_None) return true;
  double v = 0;
  if (!arg_f64(o, fn, name, v)) return false;
  out = v;
  return true;
}

bool f32_vector(PyObject* o, std::vector<float>& out, std::string& why) {
  out.clear();
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) {
    why = std::string("expected a sequence of floats, not ") + Py_TYPE(o)->tp_name;
    return false;
  }
  PyRef items(PySequence_Fast(o, "a sequence of floats"));
  if (!items) {
    PyErr_Clear();
    why = std::string("expected a sequence of floats, not ") + Py_TYPE(o)->tp_name;
    return false;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      why = "item " + std::to_string(i) + " must be a float, not " + Py_TYPE(item)->tp_name;
      out.clear();
      return false;
    }
    out.push_back(static_cast<float>(v));
  }
  return true;
}

bool arg_f32_vector(PyObject* o, const char* fn, const char* name, std::vector<float>& out) {
  out.clear();
  if (o == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fn, name);
    return false;
  }
  std::string why;
  if (f32_vector(o, out, why)) return true;
  PyErr_Format(PyExc_TypeError, "%s() argument '%s': %s", fn, name, why.c_str());
  return false;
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

namespace {

// The byte length of the Unicode white-space character at the front of
// `s`, or 0.
std::size_t blank_at(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0d) || (b >= 0x1c && b <= 0x1f)) return 1;
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (b == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (b == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (b == 0xe2 && at(1) == 0x80 &&
      (at(2) <= 0x8a || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
    return at(2) >= 0x80 ? 3 : 0;                             // U+2000..200A, 2028, 2029, 202F
  if (b == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (b == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The byte length of the white-space character that ends `s`, or 0.
std::size_t blank_before_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (blank_at(s.substr(s.size() - len)) == len) return len;
  return 0;
}

}  // namespace

std::string trim_blank(std::string_view s) {
  while (std::size_t n = blank_at(s)) s.remove_prefix(n);
  while (std::size_t n = blank_before_end(s)) s.remove_suffix(n);
  return std::string(s);
}

std::vector<std::string> split_ns_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = text.find(',');
    std::string piece = trim_blank(text.substr(0, comma));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void wipe(void* data, std::size_t size) {
  volatile auto* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

PyObject* py_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace ombry_py
