// The similarity and graph reads: `nearest` (the grains most similar to a
// text, through the installed embedder), `nearest_vector` (the same with
// the caller's own vector) and `related` (a bounded walk over the entity
// graph). Each authorises read, calls the store under its lock with the
// interpreter lock released, and answers compact JSON.
#include "python/errors.h"
#include "python/handle.h"
#include "python/json_io.h"

namespace ombry_py {

namespace {

using ombry_core::Hash;
using ombry_core::OmbryError;
using ombry_core::authz::AuthzSet;
using ombry_core::authz::Verb;

constexpr const char* kNeedsEmbedder =
    "nearest() requires an embedder; install one with set_embedder(fn) or "
    "set_embedder_command(cmd)";

// (hash, similarity) pairs, most similar first.
using Neighbours = std::vector<std::pair<Hash, float>>;

// The store's refusal without an embedder, in the words of this method.
OmbryError nearest_error(OmbryError e) {
  if (e.kind() == ombry_core::ErrorKind::Validation &&
      e.text().find("requires an installed embedder") != std::string::npos)
    return OmbryError::validation(kNeedsEmbedder);
  return e;
}

PyObject* neighbours_json(const ombry::Result<Neighbours, OmbryError>& r) {
  if (!r.ok()) return raise_error(r.error());
  Json out = Json::array();
  for (const auto& [hash, similarity] : *r) {
    Json e = Json::object();
    e["hash"] = hash.to_hex();
    e["similarity"] = finite_or_null(static_cast<double>(similarity));
    out.push_back(std::move(e));
  }
  return py_text(write_json(out));
}

struct ScopeArgs {
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  std::uint64_t k = 5;
  std::optional<std::string> ns;
};

bool scope_args(PyObject* const* a, const char* fn, ScopeArgs& out) {
  return arg_opt_str(a[0], fn, "subject", out.subject) &&
         arg_opt_str(a[1], fn, "relation", out.relation) &&
         (a[2] == nullptr || arg_u64(a[2], fn, "k", out.k)) && arg_opt_str(a[3], fn, "ns", out.ns);
}

PyObject* nearest(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"text", "subject", "relation", "k", "ns", nullptr};
  PyObject* a[5] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:nearest", const_cast<char**>(kKeywords),
                                   &a[0], &a[1], &a[2], &a[3], &a[4]))
    return nullptr;
  std::string text;
  ScopeArgs s;
  if (!arg_str(a[0], "nearest", "text", text) || !scope_args(a + 1, "nearest", s)) return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::string ns = call_namespace(h, s.ns);
  auto r = without_gil(h, [&]() -> ombry::Result<Neighbours, OmbryError> {
    TRY(h.facade->check_verb(Verb::Read, ns));
    auto found = h.facade->with_store([&](ombry_store::Ombry& store) {
      return store.nearest_semantic(ns, s.subject, s.relation, text, saturate_count(s.k));
    });
    if (!found.ok()) return ombry::err(nearest_error(found.error()));
    return found;
  });
  return neighbours_json(r);
}

PyObject* nearest_vector(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"vector", "subject", "relation", "k", "ns", nullptr};
  PyObject* a[5] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:nearest_vector",
                                   const_cast<char**>(kKeywords), &a[0], &a[1], &a[2], &a[3],
                                   &a[4]))
    return nullptr;
  std::vector<float> vector;
  ScopeArgs s;
  if (!arg_f32_vector(a[0], "nearest_vector", "vector", vector) ||
      !scope_args(a + 1, "nearest_vector", s))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::string ns = call_namespace(h, s.ns);
  auto r = without_gil(h, [&]() -> ombry::Result<Neighbours, OmbryError> {
    TRY(h.facade->check_verb(Verb::Read, ns));
    return h.facade->with_store([&](ombry_store::Ombry& store) {
      return store.nearest_vector(ns, s.subject, s.relation, vector, saturate_count(s.k));
    });
  });
  return neighbours_json(r);
}

PyObject* related(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"start", "relations", "direction", "depth",
                                    "limit", "ns",        nullptr};
  PyObject* a[6] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOO:related", const_cast<char**>(kKeywords),
                                   &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]))
    return nullptr;
  const char* fn = "related";
  std::string start;
  std::string relations_text;
  std::string direction_text = "out";
  std::uint64_t depth = 2;
  std::uint64_t limit = 64;
  std::optional<std::string> ns_arg;
  if (!arg_str(a[0], fn, "start", start) || !arg_str(a[1], fn, "relations", relations_text) ||
      (a[2] != nullptr && !arg_str(a[2], fn, "direction", direction_text)) ||
      (a[3] != nullptr && !arg_u64(a[3], fn, "depth", depth)) ||
      (a[4] != nullptr && !arg_u64(a[4], fn, "limit", limit)) ||
      !arg_opt_str(a[5], fn, "ns", ns_arg))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::vector<std::string> relations = split_ns_list(relations_text);
  if (relations.empty()) return raise_message("relations must name at least one relation");
  auto direction = ombry_store::Direction::parse(direction_text);
  if (!direction) return raise_message("direction must be one of: out, in, both");
  std::vector<std::string> namespaces = split_ns_list(call_namespace(h, ns_arg));
  AuthzSet rights = h.facade->rights();
  for (const std::string& ns : namespaces) {
    auto checked = rights.check(Verb::Read, ns);
    if (!checked.ok()) return raise_error(checked.error());
  }
  auto reached = without_gil(h, [&]() -> ombry::Result<std::vector<std::string>, OmbryError> {
    if (namespaces.empty()) return std::vector<std::string>{};
    return h.facade->with_store([&](ombry_store::Ombry& store) {
      if (namespaces.size() == 1)
        return store.related(namespaces[0], start, relations, *direction, saturate_count(depth),
                             saturate_count(limit));
      return store.related_scoped(namespaces, start, relations, *direction, saturate_count(depth),
                                  saturate_count(limit));
    });
  });
  if (!reached.ok()) return raise_error(reached.error());
  Json out = Json::object();
  out["reached"] = Json(*reached);
  out["start"] = start;
  return py_text(write_json(out));
}

}  // namespace

PyMethodDef kSimilarityMethods[] = {
    {"nearest", as_function(&nearest), METH_VARARGS | METH_KEYWORDS,
     "nearest($self, text, subject=None, relation=None, k=5, ns=None)\n--\n\n"
     "Advise-mode novelty check: the nearest existing grains to `text`, optionally scoped to "
     "(subject, relation), as a JSON list of {hash, similarity}, most similar first. Requires "
     "an installed embedder. It never writes: the caller decides between superseding and "
     "adding."},
    {"nearest_vector", as_function(&nearest_vector), METH_VARARGS | METH_KEYWORDS,
     "nearest_vector($self, vector, subject=None, relation=None, k=5, ns=None)\n--\n\n"
     "Vector-in nearest-neighbour search: cosine top-k against a\n"
     "**caller-supplied query vector** — no embedder needed. The read half of\n"
     "the external-embedding seam for hosts that own their embedding\n"
     "pipeline (a framework adapter must search with *its* model's vectors;\n"
     "re-embedding with a different local model would compare two vector\n"
     "spaces and return silently wrong similarity). Dimension is checked\n"
     "against the file's declared embedding provenance. Returns the same\n"
     "`[{hash, similarity}]` shape as `nearest()`."},
    {"related", as_function(&related), METH_VARARGS | METH_KEYWORDS,
     "related($self, start, relations, direction=..., depth=2, limit=64, ns=None)\n--\n\n"
     "Bounded k-hop walk over the entity graph.\n"
     "\n"
     "`relations` is comma-separated. `direction` is out|in|both — in/both use\n"
     "the reverse index, which only covers relations the file declares\n"
     "entity-valued, so they find nothing for relations outside that set."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ombry_py
