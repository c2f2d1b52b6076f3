// The key and recall reads: `latest` (the current head of one key),
// `history` (its versions, newest first), `entity_at` (the version that
// held at a moment on the world or the knowledge axis), `recall`
// (structural recall of one subject, newest first) and `search` (hybrid
// free-text recall with fused scores). Each authorises read on the
// namespace and calls the store under the facade's store lock, both with
// the interpreter lock released; JSON is built after the store lock is
// released, with the interpreter lock held again.
#include <cmath>

#include "python/errors.h"
#include "python/handle.h"
#include "python/json_io.h"

namespace ombry_py {

namespace {

using ombry_cal::ombry_facade::grain_json;
using ombry_core::OmbryError;
using ombry_core::authz::Verb;
using ombry_core::format::deserialize::DeserializedGrain;
using ombry_store::ScoredGrain;

constexpr const char* kNoLeg =
    "search() needs a text or vector leg: this file has the BM25 index off (index_text=False) "
    "and no embedder installed — reopen with index_text=True and then call reindex_text() to "
    "index the grains written while it was off, or call set_embedder()/set_embedder_command()";

// The (subject, relation, ns) arguments the key reads share.
struct KeyArgs {
  std::string subject;
  std::string relation;
  std::optional<std::string> ns;
};

bool key_args(PyObject* subject, PyObject* relation, PyObject* ns, const char* fn, KeyArgs& out) {
  return arg_str(subject, fn, "subject", out.subject) &&
         arg_str(relation, fn, "relation", out.relation) && arg_opt_str(ns, fn, "ns", out.ns);
}

PyObject* latest(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"subject", "relation", "ns", nullptr};
  PyObject* a[3] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:latest", const_cast<char**>(kKeywords),
                                   &a[0], &a[1], &a[2]))
    return nullptr;
  KeyArgs k;
  if (!key_args(a[0], a[1], a[2], "latest", k)) return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::string ns = call_namespace(h, k.ns);
  auto found = without_gil(h, [&]() -> ombry::Result<std::optional<DeserializedGrain>, OmbryError> {
    TRY(h.facade->check_verb(Verb::Read, ns));
    return h.facade->with_store(
        [&](ombry_store::Ombry& store) { return store.latest(ns, k.subject, k.relation); });
  });
  if (!found.ok()) return raise_error(found.error());
  if (!found->has_value()) Py_RETURN_NONE;
  Json out = grain_json(**found);
  out.erase("type");
  return py_text(write_json(out));
}

PyObject* history(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"subject", "relation", "ns", nullptr};
  PyObject* a[3] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:history", const_cast<char**>(kKeywords),
                                   &a[0], &a[1], &a[2]))
    return nullptr;
  KeyArgs k;
  if (!key_args(a[0], a[1], a[2], "history", k)) return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::string ns = call_namespace(h, k.ns);
  auto versions =
      without_gil(h, [&]() -> ombry::Result<std::vector<ombry_store::HistoryEntry>, OmbryError> {
        TRY(h.facade->check_verb(Verb::Read, ns));
        return h.facade->with_store(
            [&](ombry_store::Ombry& store) { return store.history(ns, k.subject, k.relation); });
      });
  if (!versions.ok()) return raise_error(versions.error());
  Json out = Json::array();
  for (const ombry_store::HistoryEntry& v : *versions) {
    Json e = Json::object();
    e["confidence"] = finite_or_null(v.confidence);
    e["created_at"] = v.created_at;
    e["hash"] = v.hash.to_hex();
    e["object"] = v.object;
    e["superseded_by"] = v.superseded_by ? Json(v.superseded_by->to_hex()) : Json(nullptr);
    out.push_back(std::move(e));
  }
  return py_text(write_json(out));
}

PyObject* entity_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"subject", "relation", "at", "axis", "ns", nullptr};
  PyObject* a[5] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OO:entity_at", const_cast<char**>(kKeywords),
                                   &a[0], &a[1], &a[2], &a[3], &a[4]))
    return nullptr;
  const char* fn = "entity_at";
  KeyArgs k;
  std::int64_t at = 0;
  std::string axis_text = "world";
  if (!arg_str(a[0], fn, "subject", k.subject) || !arg_str(a[1], fn, "relation", k.relation) ||
      !arg_i64(a[2], fn, "at", at) || (a[3] != nullptr && !arg_str(a[3], fn, "axis", axis_text)) ||
      !arg_opt_str(a[4], fn, "ns", k.ns))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  auto axis = ombry_store::Axis::parse(axis_text);
  if (!axis) return raise_message("axis must be one of: world, knowledge");
  std::string ns = call_namespace(h, k.ns);
  auto found = without_gil(h, [&]() -> ombry::Result<std::optional<DeserializedGrain>, OmbryError> {
    TRY(h.facade->check_verb(Verb::Read, ns));
    return h.facade->with_store([&](ombry_store::Ombry& store) {
      return store.entity_at(ns, k.subject, k.relation, at, *axis);
    });
  });
  if (!found.ok()) return raise_error(found.error());
  Json out = Json::object();
  out["found"] = found->has_value();
  if (found->has_value()) out["grain"] = (*found)->to_json();
  return py_text(write_json(out));
}

PyObject* recall(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"subject", "relation", "k", "ns", nullptr};
  PyObject* a[4] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:recall", const_cast<char**>(kKeywords),
                                   &a[0], &a[1], &a[2], &a[3]))
    return nullptr;
  std::string subject;
  std::optional<std::string> relation;
  std::uint64_t k = 16;
  std::optional<std::string> ns_arg;
  if (!arg_str(a[0], "recall", "subject", subject) ||
      !arg_opt_str(a[1], "recall", "relation", relation) ||
      (a[2] != nullptr && !arg_u64(a[2], "recall", "k", k)) ||
      !arg_opt_str(a[3], "recall", "ns", ns_arg))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::string ns = call_namespace(h, ns_arg);
  auto grains = without_gil(h, [&]() -> ombry::Result<std::vector<DeserializedGrain>, OmbryError> {
    TRY(h.facade->check_verb(Verb::Read, ns));
    return h.facade->with_store([&](ombry_store::Ombry& store) {
      return store.recall(ns, subject, relation, saturate_count(k));
    });
  });
  if (!grains.ok()) return raise_error(grains.error());
  Json out = Json::array();
  for (const DeserializedGrain& g : *grains) out.push_back(grain_json(g));
  return py_text(write_json(out));
}

PyObject* search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"query", "subject", "relation", "k", "ns", nullptr};
  PyObject* a[5] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:search", const_cast<char**>(kKeywords),
                                   &a[0], &a[1], &a[2], &a[3], &a[4]))
    return nullptr;
  std::string query;
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  std::uint64_t k = 10;
  std::optional<std::string> ns_arg;
  if (!arg_str(a[0], "search", "query", query) ||
      !arg_opt_str(a[1], "search", "subject", subject) ||
      !arg_opt_str(a[2], "search", "relation", relation) ||
      (a[3] != nullptr && !arg_u64(a[3], "search", "k", k)) ||
      !arg_opt_str(a[4], "search", "ns", ns_arg))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::string ns = call_namespace(h, ns_arg);
  // The text index or an installed embedder gives a leg; a subject alone
  // does not.
  bool has_leg = without_gil(h, [&] {
    return h.facade->with_store(
        [](ombry_store::Ombry& s) { return s.index_text() || s.embedder() != nullptr; });
  });
  if (!has_leg) return raise_message(kNoLeg);
  auto deadline = h.facade->recall_deadline();
  auto hits = without_gil(h, [&]() -> ombry::Result<std::vector<ScoredGrain>, OmbryError> {
    TRY(h.facade->check_verb(Verb::Read, ns));
    return h.facade->with_store([&](ombry_store::Ombry& store) {
      ombry_store::HybridOptions options;
      options.rerank = store.reranker() != nullptr;
      return store.recall_hybrid_scored(ns, subject, relation, query, saturate_count(k), deadline,
                                        options);
    });
  });
  if (!hits.ok()) return raise_error(hits.error());
  Json out = Json::array();
  for (const ScoredGrain& g : *hits) {
    Json e = grain_json(g.grain);
    e["score"] = finite_or_null(static_cast<double>(g.score));
    out.push_back(std::move(e));
  }
  return py_text(write_json(out));
}

}  // namespace

PyMethodDef kReadMethods[] = {
    {"latest", as_function(&latest), METH_VARARGS | METH_KEYWORDS,
     "latest($self, subject, relation, ns=None)\n--\n\n"
     "The current head of (namespace, subject, relation) as a JSON object with \"fields\" and "
     "\"hash\", or None when the key has none."},
    {"history", as_function(&history), METH_VARARGS | METH_KEYWORDS,
     "history($self, subject, relation, ns=None)\n--\n\n"
     "The versions of (namespace, subject, relation), newest first, as a JSON list of "
     "{confidence, created_at, hash, object, superseded_by}; \"[]\" when the key has none."},
    {"entity_at", as_function(&entity_at), METH_VARARGS | METH_KEYWORDS,
     "entity_at($self, subject, relation, at, axis=..., ns=None)\n--\n\n"
     "The version of (namespace, subject, relation) that held at `at` (epoch milliseconds) on "
     "the axis world (valid time, the default) or knowledge (what the memory knew then). "
     "Returns {\"found\": true, \"grain\": {...}} or {\"found\": false}."},
    {"recall", as_function(&recall), METH_VARARGS | METH_KEYWORDS,
     "recall($self, subject, relation=None, k=16, ns=None)\n--\n\n"
     "Structural recall, newest-first. Returns a JSON list string."},
    {"search", as_function(&search), METH_VARARGS | METH_KEYWORDS,
     "search($self, query, subject=None, relation=None, k=10, ns=None)\n--\n\n"
     "Free-text recall: the BM25 leg and, when an embedder is installed, the vector leg, fused "
     "with the structural leg when subject or relation is given; the same path as the query "
     "language's RECALL with ABOUT. Returns a JSON list string shaped like the result of "
     "recall() plus each hit's score in [0, 1]: the rank-normalised fusion (top = 1.0), or the "
     "installed reranker's normalised answer, which search always uses when a reranker is "
     "present. set_recall_deadline_ms bounds it. It is the per-turn lookup of an agent host that "
     "does not know a subject in advance."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ombry_py
