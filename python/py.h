// The few helpers every part of the module shares: an owning reference to
// a Python object, the conversions of method arguments with the binding
// layer's TypeError naming the parameter, and the Python text of a C++
// string. All of them run with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombry_py {

// One strong reference, released when the holder goes.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* o) : o_(o) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : o_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = other.release();
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() {
    PyObject* o = o_;
    o_ = nullptr;
    return o;
  }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Argument conversion. `o` is null when the argument was not passed. Each
// returns false with a TypeError (or OverflowError) set, naming `fn` and
// `name`, when the value has the wrong type.
bool arg_str(PyObject* o, const char* fn, const char* name, std::string& out);
// str or None; absent or None leave `out` empty.
bool arg_opt_str(PyObject* o, const char* fn, const char* name, std::optional<std::string>& out);
// bool only (True or False).
bool arg_bool(PyObject* o, const char* fn, const char* name, bool& out);
// bool or None; absent or None leave `out` empty.
bool arg_opt_bool(PyObject* o, const char* fn, const char* name, std::optional<bool>& out);
// An int from 0 to 2^64 - 1.
bool arg_u64(PyObject* o, const char* fn, const char* name, std::uint64_t& out);
// An int from -2^63 to 2^63 - 1.
bool arg_i64(PyObject* o, const char* fn, const char* name, std::int64_t& out);
// Anything the interpreter converts to a float (an int as well).
bool arg_f64(PyObject* o, const char* fn, const char* name, double& out);
// float or None; absent or None leave `out` empty.
bool arg_opt_f64(PyObject* o, const char* fn, const char* name, std::optional<double>& out);
// A sequence (not a str) of numbers, each narrowed to single precision.
bool arg_f32_vector(PyObject* o, const char* fn, const char* name, std::vector<float>& out);

// The same conversion for a value that is no argument (a callback's
// answer): false with the reason in `why` and no exception set.
bool f32_vector(PyObject* o, std::vector<float>& out, std::string& why);

// The text without leading and trailing Unicode white space.
std::string trim_blank(std::string_view s);
// A comma-separated list of names: each piece trimmed, empty pieces
// dropped, order and repeats kept.
std::vector<std::string> split_ns_list(std::string_view text);

// Overwrites a secret's bytes where the compiler cannot drop the stores.
void wipe(void* data, std::size_t size);
inline void wipe(std::string& s) {
  wipe(s.data(), s.size());
  s.clear();
}

// A new Python str of UTF-8 text; null with an exception set on failure.
PyObject* py_text(std::string_view text);

}  // namespace ombry_py
