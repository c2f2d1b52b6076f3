// The query-language methods: `cal` runs one CAL text and returns its result
// payload as compact JSON; `cal_prepare` parses a text into the executor's
// plan cache ahead of its first run.
#include "python/errors.h"
#include "python/handle.h"
#include "python/json_io.h"

namespace ombry_py {

namespace {

bool one_query(PyObject* args, PyObject* kwargs, const char* format, const char* fn,
               std::string& query) {
  static const char* kKeywords[] = {"query", nullptr};
  PyObject* q = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kKeywords), &q))
    return false;
  return arg_str(q, fn, "query", query);
}

PyObject* cal(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string query;
  if (!one_query(args, kwargs, "O:cal", "cal", query)) return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  auto result = without_gil(h, [&] { return h.executor->execute(query, *h.facade); });
  if (!result.ok()) return raise_error(result.error());
  Json payload;
  try {
    payload = ombry_cal::executor::payload_json(*result);
  } catch (const Json::exception& e) {
    return raise_message(e.what());
  }
  return py_text(write_json(payload));
}

PyObject* cal_prepare(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string query;
  if (!one_query(args, kwargs, "O:cal_prepare", "cal_prepare", query)) return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  auto parsed = without_gil(h, [&] { return h.executor->parse_cached(query); });
  if (!parsed.ok()) return raise_error(parsed.error());
  Json out = Json::object();
  out["cached"] = static_cast<std::uint64_t>(h.executor->plan_cache_len());
  out["statement"] = query;
  return py_text(write_json(out));
}

}  // namespace

PyMethodDef kQueryMethods[] = {
    {"cal", as_function(&cal), METH_VARARGS | METH_KEYWORDS,
     "cal($self, query)\n--\n\n"
     "Executes CAL and returns the wire-format result payload as a JSON string. Non-fatal "
     "CAL-Wnnn warnings ride along under a \"warnings\" key, absent when the statement raised "
     "none."},
    {"cal_prepare", as_function(&cal_prepare), METH_VARARGS | METH_KEYWORDS,
     "cal_prepare($self, query)\n--\n\n"
     "Parses a CAL statement into the plan cache ahead of its first run; a later cal() with "
     "exactly the same text finds it there. Returns {\"cached\": <entries>, \"statement\": "
     "<text>}."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ombry_py
