// The embedder slot and stored vectors from Python: `set_embedder` (a
// Python callable as the store's embedding back-end), `set_embedder_command`
// (a helper command), `declared_embedding` (the model and dimension the
// memory's vectors belong to), and `add_embedding` / `add_embeddings`
// (vectors a host computed itself).
//
// The store calls its embedder only under its own lock, on whatever thread
// runs the store work; the Python back-end then takes the interpreter lock.
// The order is always store lock first, interpreter lock second, which is
// why no method waits for the store lock while holding the interpreter lock.
#include "python/errors.h"
#include "python/handle.h"
#include "python/json_io.h"
#include "store/embed.h"

namespace ombry_py {

namespace {

using ombry_core::Hash;
using ombry_core::OmbryError;
using ombry_core::authz::Verb;
using ombry_store::EmbedBackend;
using ombry_store::StoreResult;

// The embedding back-end over a Python callable. It keeps its own strong
// reference to the callable; every touch of it takes the interpreter lock,
// since the store drops and calls it without that lock held.
class PyEmbed final : public EmbedBackend {
 public:
  // Called with the interpreter lock held.
  PyEmbed(std::string model, PyObject* callable, std::size_t dim)
      : model_(std::move(model)), callable_(callable), dim_(dim) {
    Py_INCREF(callable_);
  }
  PyEmbed(const PyEmbed&) = delete;
  PyEmbed& operator=(const PyEmbed&) = delete;
  ~PyEmbed() override {
    // At interpreter exit the object is gone with everything else.
    if (!Py_IsInitialized()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(callable_);
    PyGILState_Release(gil);
  }

  std::size_t dim() const override { return dim_; }
  std::string_view model() const override { return model_; }

  StoreResult<std::vector<float>> embed(std::string_view text) const override {
    // A thread that already holds the lock goes on holding it.
    PyGILState_STATE gil = PyGILState_Ensure();
    struct Release {
      PyGILState_STATE g;
      ~Release() { PyGILState_Release(g); }
    } release{gil};
    PyRef arg(py_text(text));
    if (!arg) return ombry::err(raised());
    PyRef answer(PyObject_CallOneArg(callable_, arg.get()));
    if (!answer) return ombry::err(raised());
    std::vector<float> out;
    std::string why;
    if (!f32_vector(answer.get(), out, why))
      return ombry::err(
          OmbryError::validation("python embedder must return a sequence of floats: " + why));
    return out;
  }

 private:
  static OmbryError raised() {
    return OmbryError(ombry_core::ErrorKind::StorageFailure,
                      "python embedder raised: " + take_exception_text());
  }

  std::string model_;
  PyObject* callable_;
  std::size_t dim_;
};

PyObject* none() { Py_RETURN_NONE; }

PyObject* set_embedder(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"embed", "model", nullptr};
  PyObject* a[2] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:set_embedder", const_cast<char**>(kKeywords),
                                   &a[0], &a[1]))
    return nullptr;
  std::optional<std::string> model;
  if (!arg_opt_str(a[1], "set_embedder", "model", model)) return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  // The probe runs with the interpreter lock held and nothing else locked.
  PyRef probe_text(py_text("dimension probe"));
  if (!probe_text) return nullptr;
  PyRef probe(PyObject_CallOneArg(a[0], probe_text.get()));
  if (!probe) return raise_message(take_exception_text());
  std::vector<float> vector;
  std::string why;
  if (!f32_vector(probe.get(), vector, why)) return raise_message("TypeError: " + why);
  if (vector.empty()) return raise_message("embedder returned an empty vector");
  auto backend = std::make_unique<PyEmbed>(model.value_or("python"), a[0], vector.size());
  auto installed = without_gil(h, [&]() -> StoreResult<void> {
    TRY(h.facade->check_verb(Verb::Admin, "*"));
    h.facade->with_store(
        [&](ombry_store::Ombry& store) { store.set_embedder(std::move(backend)); });
    return {};
  });
  if (!installed.ok()) return raise_error(installed.error());
  return none();
}

PyObject* set_embedder_command(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"cmd", "model", nullptr};
  PyObject* a[2] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:set_embedder_command",
                                   const_cast<char**>(kKeywords), &a[0], &a[1]))
    return nullptr;
  std::string cmd;
  std::optional<std::string> model;
  if (!arg_str(a[0], "set_embedder_command", "cmd", cmd) ||
      !arg_opt_str(a[1], "set_embedder_command", "model", model))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  auto installed = without_gil(h, [&]() -> StoreResult<void> {
    // No command is started for a principal that may not install one.
    TRY(h.facade->rights().check(Verb::Admin, "*"));
    auto backend = TRY(ombry_store::CommandEmbed::create(cmd, model));
    TRY(h.facade->check_verb(Verb::Admin, "*"));
    h.facade->with_store([&](ombry_store::Ombry& store) {
      store.set_embedder(std::make_unique<ombry_store::CommandEmbed>(std::move(backend)));
    });
    return {};
  });
  if (!installed.ok()) return raise_error(installed.error());
  return none();
}

PyObject* declared_embedding(PyObject* self, PyObject*) {
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  auto declared = without_gil(h, [&] {
    return h.facade->with_store(
        [](ombry_store::Ombry& store) { return store.declared_embedding(); });
  });
  if (!declared) return py_text("null");
  Json out = Json::object();
  out["dim"] = declared->second;
  out["model"] = declared->first;
  return py_text(write_json(out));
}

PyObject* add_embedding(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"hash", "vector", nullptr};
  PyObject* a[2] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:add_embedding", const_cast<char**>(kKeywords),
                                   &a[0], &a[1]))
    return nullptr;
  std::string hash_text;
  std::vector<float> vector;
  if (!arg_str(a[0], "add_embedding", "hash", hash_text) ||
      !arg_f32_vector(a[1], "add_embedding", "vector", vector))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  auto hash = Hash::from_hex(hash_text);
  if (!hash.ok()) return raise_error(hash.error());
  auto written = without_gil(h, [&]() -> StoreResult<void> {
    TRY(h.facade->check_verb(Verb::Admin, "*"));
    return h.facade->with_store(
        [&](ombry_store::Ombry& store) { return store.set_grain_embedding(*hash, vector); });
  });
  if (!written.ok()) return raise_error(written.error());
  return py_text(hash_text);
}

PyObject* add_embeddings(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"items_json", nullptr};
  PyObject* a[1] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_embeddings", const_cast<char**>(kKeywords),
                                   &a[0]))
    return nullptr;
  std::string items_json;
  if (!arg_str(a[0], "add_embeddings", "items_json", items_json)) return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  auto written = without_gil(h, [&]() -> StoreResult<std::size_t> {
    // The items are read before any right is asked.
    auto items = TRY(ombry_store::parse_embedding_items(items_json));
    TRY(h.facade->check_verb(Verb::Admin, "*"));
    return h.facade->with_store(
        [&](ombry_store::Ombry& store) { return store.set_grain_embeddings(items); });
  });
  if (!written.ok()) return raise_error(written.error());
  Json out = Json::object();
  out["written"] = static_cast<std::uint64_t>(*written);
  return py_text(write_json(out));
}

}  // namespace

PyMethodDef kEmbedderMethods[] = {
    {"set_embedder", as_function(&set_embedder), METH_VARARGS | METH_KEYWORDS,
     "set_embedder($self, embed, model=None)\n--\n\n"
     "Installs a Python callable as the memory's embedder: embed(text) returns a sequence of "
     "floats. It is probed once with \"dimension probe\" to learn the dimension; model names it "
     "(\"python\" by default). Grains added afterwards and recall queries are embedded with it; "
     "grains already stored are not (add_embedding is the backfill path). The callable runs "
     "under the store lock and must not call this handle. Needs admin on \"*\"."},
    {"set_embedder_command", as_function(&set_embedder_command), METH_VARARGS | METH_KEYWORDS,
     "set_embedder_command($self, cmd, model=None)\n--\n\n"
     "Installs a helper command as the memory's embedder: split at white space (no shell), given "
     "the text on standard input, it prints a JSON array of numbers. It is probed once with "
     "\"dimension probe\"; model names it (\"command\" by default). Needs admin on \"*\"."},
    {"declared_embedding", &declared_embedding, METH_NOARGS,
     "declared_embedding($self)\n--\n\n"
     "The embedding provenance the memory file declares: {\"dim\", \"model\"}, or null when it "
     "declares none."},
    {"add_embedding", as_function(&add_embedding), METH_VARARGS | METH_KEYWORDS,
     "add_embedding($self, hash, vector)\n--\n\n"
     "Stores a vector the host computed for one stored grain and returns the hash as given. The "
     "vector never enters the grain, so its hash does not change. Needs admin on \"*\"."},
    {"add_embeddings", as_function(&add_embeddings), METH_VARARGS | METH_KEYWORDS,
     "add_embeddings($self, items_json)\n--\n\n"
     "Stores many host-computed vectors in one transaction: items_json is a JSON array of "
     "{hash, vector}. All or nothing. Returns {\"written\": n}. Needs admin on \"*\"."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ombry_py
