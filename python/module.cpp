// The module `ombry`: multi-phase initialisation, whose one execution step
// adds the class, the module functions, the exception PackError and the
// version, in that order. The module keeps no state of its own: the type
// objects live for the process, everything else in the handles.
#include "python/errors.h"
#include "python/handle.h"

namespace ombry_py {

namespace {

constexpr const char* kVersion = "1.12.1";

constexpr const char* kPackErrorDoc =
    "A pack validate or install refusal. It is a ValueError, so existing handlers still catch "
    "it; .code carries the typed cause: PCK-E001 to PCK-E005, or the AUT or STO code of a store "
    "or authorisation refusal passed through unchanged.";

PyObject* pack_error_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("ombry.PackError", kPackErrorDoc, PyExc_ValueError, nullptr);
    if (type == nullptr) return nullptr;
  }
  Py_INCREF(type);
  return type;
}

PyObject* pack_validate(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"dir", nullptr};
  PyObject* dir = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:pack_validate", const_cast<char**>(kKeywords),
                                   &dir))
    return nullptr;
  std::string text;
  if (!arg_str(dir, "pack_validate", "dir", text)) return nullptr;
  return raise_error(not_supported("pack_validate"));
}

PyObject* drop_postgres_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"url", "schema", nullptr};
  PyObject* a[2] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:drop_postgres_schema",
                                   const_cast<char**>(kKeywords), &a[0], &a[1]))
    return nullptr;
  std::string url;
  std::string schema;
  if (!arg_str(a[0], "drop_postgres_schema", "url", url) ||
      !arg_str(a[1], "drop_postgres_schema", "schema", schema))
    return nullptr;
  return raise_error(not_supported("PostgreSQL memories"));
}

PyObject* read_blob_offline(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"db_path", "uri", nullptr};
  PyObject* a[2] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:read_blob_offline",
                                   const_cast<char**>(kKeywords), &a[0], &a[1]))
    return nullptr;
  std::string path;
  std::string uri;
  if (!arg_str(a[0], "read_blob_offline", "db_path", path) ||
      !arg_str(a[1], "read_blob_offline", "uri", uri))
    return nullptr;
  return raise_error(not_supported("read_blob_offline"));
}

PyMethodDef kPackValidate = {
    "pack_validate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pack_validate)),
    METH_VARARGS | METH_KEYWORDS,
    "pack_validate(dir)\n--\n\nValidates the agent pack in a folder without installing it."};
PyMethodDef kDropPostgresSchema = {
    "drop_postgres_schema",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&drop_postgres_schema)),
    METH_VARARGS | METH_KEYWORDS,
    "drop_postgres_schema(url, schema)\n--\n\nErases a memory kept in a PostgreSQL schema, with "
    "all its tables, telemetry and attachments. An administrative, destructive operation that "
    "checks no right and opens no handle: hosts gate it like any other destructive operation. "
    "Only live legal holds refuse it (STO-E009)."};
PyMethodDef kReadBlobOffline = {
    "read_blob_offline",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_blob_offline)),
    METH_VARARGS | METH_KEYWORDS,
    "read_blob_offline(db_path, uri)\n--\n\nReads one attachment of a memory file without "
    "opening a handle on it."};

bool add_function(PyObject* module, PyMethodDef* def) {
  PyRef name(PyUnicode_FromString("ombry"));
  if (!name) return false;
  PyRef fn(PyCFunction_NewEx(def, nullptr, name.get()));
  return fn && PyModule_AddObjectRef(module, def->ml_name, fn.get()) == 0;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "ombry: the execution step needs a module object");
    return -1;
  }
  PyRef type(ombry_type());
  if (!type || PyModule_AddObjectRef(module, "Ombry", type.get()) < 0) return -1;
  if (!add_function(module, &kPackValidate)) return -1;
  PyRef pack_error(pack_error_type());
  if (!pack_error || PyModule_AddObjectRef(module, "PackError", pack_error.get()) < 0) return -1;
  if (!add_function(module, &kDropPostgresSchema)) return -1;
  if (!add_function(module, &kReadBlobOffline)) return -1;
  return PyModule_AddStringConstant(module, "__version__", kVersion);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "ombry", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace ombry_py

PyMODINIT_FUNC PyInit_ombry(void) { return PyModuleDef_Init(&ombry_py::kModule); }
