// The reads that do not address one key: `thread_tail` (the last turns of
// one conversation), `changes_since` (the operation log with a cursor),
// `runs_touching` (the runs that produced or refined a grain) and
// `provenance` (the grains derived from a source). They differ in how they
// authorise: before the read on one namespace or on a list, or after it by
// filtering what the store returned.
#include <set>

#include "python/errors.h"
#include "python/handle.h"
#include "python/json_io.h"

namespace ombry_py {

namespace {

using ombry_core::Hash;
using ombry_core::OmbryError;
using ombry_core::authz::AuthzSet;
using ombry_core::authz::Verb;
using ombry_core::format::deserialize::DeserializedGrain;

constexpr std::uint64_t kFeedPageMax = 10000;

// read on each namespace of the list, in order; the first refusal raised.
bool check_read_all(const Handle& h, const std::vector<std::string>& namespaces) {
  AuthzSet rights = h.facade->rights();
  for (const std::string& ns : namespaces) {
    auto checked = rights.check(Verb::Read, ns);
    if (!checked.ok()) {
      raise_error(checked.error());
      return false;
    }
  }
  return true;
}

// The namespaces a restricted principal may read, for an unscoped feed:
// none when a read grant covers every namespace (the whole log is read
// and filtered), else the exact names its read grants list. Names with
// '*' are dropped: rights compare them as text and no row carries one.
std::optional<std::vector<std::string>> readable_namespaces(const AuthzSet& rights) {
  if (rights.unrestricted) return std::nullopt;
  std::set<std::string> names;
  for (const auto& grant : rights.grants) {
    bool reads = false;
    for (Verb v : grant.verbs) reads = reads || v == Verb::Read;
    if (!reads) continue;
    if (grant.namespaces.empty()) return std::nullopt;
    for (const std::string& ns : grant.namespaces) {
      if (ns == "*") return std::nullopt;
      if (ns.find('*') == std::string::npos) names.insert(ns);
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Json kind_name(const DeserializedGrain& g) {
  return std::string(ombry_core::types::as_str(g.grain_type()));
}

Json str_or_null(const DeserializedGrain& g, std::string_view field) {
  auto v = g.get_str(field);
  return v ? Json(std::string(*v)) : Json(nullptr);
}

PyObject* thread_tail(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"session", "n", "ns", nullptr};
  PyObject* a[3] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:thread_tail", const_cast<char**>(kKeywords),
                                   &a[0], &a[1], &a[2]))
    return nullptr;
  const char* fn = "thread_tail";
  std::string session;
  std::uint64_t n = 20;
  std::optional<std::string> ns_arg;
  if (!arg_str(a[0], fn, "session", session) || (a[1] != nullptr && !arg_u64(a[1], fn, "n", n)) ||
      !arg_opt_str(a[2], fn, "ns", ns_arg))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::string ns = call_namespace(h, ns_arg);
  if (!check_read_all(h, {ns})) return nullptr;
  auto grains = without_gil(h, [&]() -> ombry::Result<std::vector<DeserializedGrain>, OmbryError> {
    return h.facade->with_store([&](ombry_store::Ombry& store) {
      return store.thread_tail(ns, session, saturate_count(n));
    });
  });
  if (!grains.ok()) return raise_error(grains.error());
  Json list = Json::array();
  for (const DeserializedGrain& g : *grains) {
    Json e = ombry_cal::ombry_facade::grain_json(g);
    list.push_back(std::move(e));
  }
  Json out = Json::object();
  out["grains"] = std::move(list);
  out["ns"] = ns;
  out["session"] = session;
  return py_text(write_json(out));
}

PyObject* changes_since(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"after_op_seq", "limit", "ns", nullptr};
  PyObject* a[3] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:changes_since",
                                   const_cast<char**>(kKeywords), &a[0], &a[1], &a[2]))
    return nullptr;
  const char* fn = "changes_since";
  std::int64_t after = 0;
  std::uint64_t limit = 500;
  std::optional<std::string> ns_arg;
  if ((a[0] != nullptr && !arg_i64(a[0], fn, "after_op_seq", after)) ||
      (a[1] != nullptr && !arg_u64(a[1], fn, "limit", limit)) ||
      !arg_opt_str(a[2], fn, "ns", ns_arg))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::uint64_t page = limit == 0 ? 1 : std::min(limit, kFeedPageMax);
  std::vector<std::string> namespaces;
  if (ns_arg) namespaces = split_ns_list(*ns_arg);
  if (!check_read_all(h, namespaces)) return nullptr;
  // The store applies the limit before any filter here: an unscoped feed
  // read by a restricted principal is scoped to what it may read, so a page
  // never comes back empty while readable rows lie beyond it.
  bool scoped = !namespaces.empty();
  if (!scoped) {
    auto readable = readable_namespaces(h.facade->rights());
    if (readable && readable->empty()) return py_text("[]");
    if (readable) namespaces = std::move(*readable);
  }
  auto rows = without_gil(h, [&] {
    return h.facade->with_store([&](ombry_store::Ombry& store) {
      return store.changes_since_inner(after, namespaces, static_cast<std::int64_t>(page));
    });
  });
  if (!rows.ok()) return raise_error(rows.error());
  AuthzSet rights = h.facade->rights();
  Json out = Json::array();
  for (const ombry_store::OpRecord& r : *rows) {
    if (!rights.unrestricted && !rights.allows(Verb::Read, r.ns ? *r.ns : std::string())) continue;
    Json e = Json::object();
    e["hash"] = r.hash.to_hex();
    e["hlc"] = r.hlc;
    e["ns"] = r.ns ? Json(*r.ns) : Json(nullptr);
    e["op"] = r.op;
    e["op_seq"] = r.op_seq;
    out.push_back(std::move(e));
  }
  return py_text(write_json(out));
}

PyObject* runs_touching(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"hash", "depth", "ns", nullptr};
  PyObject* a[3] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:runs_touching",
                                   const_cast<char**>(kKeywords), &a[0], &a[1], &a[2]))
    return nullptr;
  const char* fn = "runs_touching";
  std::string hash_text;
  std::uint64_t depth = 4;
  std::optional<std::string> ns_arg;
  if (!arg_str(a[0], fn, "hash", hash_text) ||
      (a[1] != nullptr && !arg_u64(a[1], fn, "depth", depth)) ||
      !arg_opt_str(a[2], fn, "ns", ns_arg))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::string ns = call_namespace(h, ns_arg);
  auto hash = Hash::from_hex(hash_text);
  if (!hash.ok()) return raise_error(hash.error());
  auto runs = without_gil(h, [&]() -> ombry::Result<std::vector<std::string>, OmbryError> {
    TRY(h.facade->check_verb(Verb::Read, ns));
    return h.facade->with_store([&](ombry_store::Ombry& store) {
      return store.runs_touching(ns, *hash, saturate_count(depth));
    });
  });
  if (!runs.ok()) return raise_error(runs.error());
  Json out = Json::object();
  out["hash"] = hash->to_hex();
  out["runs"] = Json(*runs);
  return py_text(write_json(out));
}

PyObject* provenance(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"source_hash", nullptr};
  PyObject* a[1] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:provenance", const_cast<char**>(kKeywords),
                                   &a[0]))
    return nullptr;
  std::string text;
  if (!arg_str(a[0], "provenance", "source_hash", text)) return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::string_view hex = text;
  if (hex.size() >= 7 && hex.starts_with("sha256:")) hex.remove_prefix(7);
  auto hash = Hash::from_hex(hex);
  if (!hash.ok()) return raise_error(hash.error());
  auto grains = without_gil(h, [&]() -> ombry::Result<std::vector<DeserializedGrain>, OmbryError> {
    return h.facade->with_store(
        [&](ombry_store::Ombry& store) { return store.grains_derived_from(*hash); });
  });
  if (!grains.ok()) return raise_error(grains.error());
  AuthzSet rights = h.facade->rights();
  Json out = Json::array();
  for (const DeserializedGrain& g : *grains) {
    if (!rights.unrestricted) {
      auto ns = g.get_str("namespace");
      if (!rights.allows(Verb::Read, ns ? *ns : std::string_view("shared"))) continue;
    }
    Json e = Json::object();
    e["hash"] = g.hash().to_hex();
    e["object"] = str_or_null(g, "object");
    e["relation"] = str_or_null(g, "relation");
    e["subject"] = str_or_null(g, "subject");
    e["type"] = kind_name(g);
    out.push_back(std::move(e));
  }
  return py_text(write_json(out));
}

}  // namespace

PyMethodDef kLineageMethods[] = {
    {"thread_tail", as_function(&thread_tail), METH_VARARGS | METH_KEYWORDS,
     "thread_tail($self, session, n=20, ns=None)\n--\n\n"
     "The last n grains of one conversation, oldest first, read from the thread index: "
     "{\"grains\": [{fields, hash, type}], \"ns\", \"session\"}."},
    {"changes_since", as_function(&changes_since), METH_VARARGS | METH_KEYWORDS,
     "changes_since($self, after_op_seq=0, limit=500, ns=None)\n--\n\n"
     "The change feed: operation-log rows after the cursor after_op_seq, ascending, at most "
     "limit (1 for 0, at most 10000), as a JSON list of {hash, hlc, ns, op, op_seq}. ns is a "
     "comma-separated list of namespaces; without it the whole memory is read, rows the "
     "principal may not read left out. Continue with the last op_seq received."},
    {"runs_touching", as_function(&runs_touching), METH_VARARGS | METH_KEYWORDS,
     "runs_touching($self, hash, depth=4, ns=None)\n--\n\n"
     "The runs that produced or refined a grain, found by walking its provenance both ways for "
     "at most depth steps (8 at most): {\"hash\", \"runs\": [run ids]}."},
    {"provenance", as_function(&provenance), METH_VARARGS | METH_KEYWORDS,
     "provenance($self, source_hash)\n--\n\n"
     "The grains derived from a source grain (a \"sha256:\" prefix is accepted), newest first, "
     "as a JSON list of {hash, object, relation, subject, type}; grains the principal may not "
     "read are left out."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ombry_py
