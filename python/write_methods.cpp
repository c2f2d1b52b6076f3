// The write methods: `add` (one grain of any kind from JSON fields),
// `add_fact`, `add_batch` and `supersede`. Arguments are converted and JSON parsed with
// the interpreter lock held; the lock is released for the one facade call.
#include <cmath>

#include "cal/json_build/sinks.h"
#include "core/types/grain.h"
#include "python/errors.h"
#include "python/handle.h"
#include "python/json_io.h"

namespace ombry_py {

namespace {

using ombry_cal::ombry_facade::OmbryFacade;
using ombry_core::Hash;
using ombry_core::OmbryError;

PyObject* hash_result(const ombry::Result<Hash, OmbryError>& r) {
  if (!r.ok()) return raise_error(r.error());
  return py_text(r->to_hex());
}

// The gate a trigger passes before it is added: the checks the facade's
// add cannot make, so a trigger that could never fire is never written.
ombry::Result<Hash, OmbryError> validated_cal_add(const OmbryFacade& facade,
                                                  const std::string& kind, const Json& fields) {
  if (kind != "trigger") return facade.cal_add(kind, fields);
  if (const Json* run = ombry_core::json_member(fields, "run_id")) {
    if (run->is_string()) {
      TRY(ombry_core::types::grain::validate_run_id(run->get<std::string>()));
    } else if (!run->is_null()) {
      return ombry::err(OmbryError::validation("'run_id' must be a string"));
    }
  }
  for (const auto& [name, value] : fields.items()) {
    if (value.is_string() && value.get_ref<const std::string&>().find('\0') != std::string::npos)
      return ombry::err(OmbryError::validation(
          "field '" + name + "' contains null bytes, which are not permitted in text fields"));
  }
  ombry_cal::json_build::ValidateTriggerOnly gate;
  TRY(ombry_cal::json_build::build_grain_from_json("trigger", fields, gate));
  return facade.cal_add("trigger", fields);
}

PyObject* add(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"grain_type", "fields_json", "ns", nullptr};
  PyObject* a[3] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:add", const_cast<char**>(kKeywords), &a[0],
                                   &a[1], &a[2]))
    return nullptr;
  std::string kind;
  std::string text;
  std::optional<std::string> ns;
  if (!arg_str(a[0], "add", "grain_type", kind) || !arg_str(a[1], "add", "fields_json", text) ||
      !arg_opt_str(a[2], "add", "ns", ns))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  auto fields = read_json_object(text);
  if (!fields.ok()) return raise_message(fields.error());
  if (!fields->contains("namespace")) (*fields)["namespace"] = call_namespace(h, ns);
  return hash_result(without_gil(h, [&] { return validated_cal_add(*h.facade, kind, *fields); }));
}

PyObject* add_fact(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"subject", "relation",   "object", "confidence",
                                    "ns",      "idempotent", nullptr};
  PyObject* a[6] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOO:add_fact", const_cast<char**>(kKeywords),
                                   &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]))
    return nullptr;
  const char* fn = "add_fact";
  std::string subject;
  std::string relation;
  std::string object;
  double confidence = 0.9;
  std::optional<std::string> ns;
  bool idempotent = false;
  if (!arg_str(a[0], fn, "subject", subject) || !arg_str(a[1], fn, "relation", relation) ||
      !arg_str(a[2], fn, "object", object) ||
      (a[3] != nullptr && !arg_f64(a[3], fn, "confidence", confidence)) ||
      !arg_opt_str(a[4], fn, "ns", ns) ||
      (a[5] != nullptr && !arg_bool(a[5], fn, "idempotent", idempotent)))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  Json fields = Json::object();
  fields["subject"] = std::move(subject);
  fields["relation"] = std::move(relation);
  fields["object"] = std::move(object);
  fields["confidence"] = std::isfinite(confidence) ? Json(confidence) : Json(nullptr);
  fields["namespace"] = call_namespace(h, ns);
  auto r = without_gil(h, [&]() -> ombry::Result<Hash, OmbryError> {
    if (!idempotent) return h.facade->cal_add("fact", fields);
    auto novel = TRY(h.facade->cal_add_if_novel("fact", fields));
    return novel.first;
  });
  return hash_result(r);
}

// "grain <i>: missing '<what>'" for the first malformed entry.
std::optional<std::string> batch_items(const Json& entries, const std::string& ns,
                                       std::vector<OmbryFacade::BatchItem>& items) {
  std::size_t i = 0;
  for (const Json& e : entries) {
    const Json* kind = ombry_core::json_member(e, "grain_type");
    if (kind == nullptr) kind = ombry_core::json_member(e, "type");
    if (kind == nullptr || !kind->is_string())
      return "grain " + std::to_string(i) + ": missing 'grain_type'";
    const Json* fields = ombry_core::json_member(e, "fields");
    if (fields == nullptr || !fields->is_object())
      return "grain " + std::to_string(i) + ": missing 'fields' object";
    Json copy = *fields;
    if (!copy.contains("namespace")) copy["namespace"] = ns;
    items.emplace_back(kind->get<std::string>(), std::move(copy));
    ++i;
  }
  return std::nullopt;
}

PyObject* add_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"grains_json", "ns", nullptr};
  PyObject* a[2] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:add_batch", const_cast<char**>(kKeywords),
                                   &a[0], &a[1]))
    return nullptr;
  std::string text;
  std::optional<std::string> ns;
  if (!arg_str(a[0], "add_batch", "grains_json", text) || !arg_opt_str(a[1], "add_batch", "ns", ns))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  auto entries = read_json_array(text);
  if (!entries.ok()) return raise_message(entries.error());
  std::vector<OmbryFacade::BatchItem> items;
  items.reserve(entries->size());
  if (auto refusal = batch_items(*entries, call_namespace(h, ns), items))
    return raise_message(*refusal);
  auto hashes = without_gil(h, [&] { return h.facade->cal_add_batch(items); });
  if (!hashes.ok()) return raise_error(hashes.error());
  std::string out = "[";
  for (std::size_t i = 0; i < hashes->size(); ++i) {
    if (i > 0) out += ',';
    out += '"' + (*hashes)[i].to_hex() + '"';
  }
  out += ']';
  return py_text(out);
}

PyObject* supersede(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"old_hash", "grain_type", "fields_json", "ns", nullptr};
  PyObject* a[4] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:supersede", const_cast<char**>(kKeywords),
                                   &a[0], &a[1], &a[2], &a[3]))
    return nullptr;
  const char* fn = "supersede";
  std::string old_text;
  std::string kind;
  std::string text;
  std::optional<std::string> ns;
  if (!arg_str(a[0], fn, "old_hash", old_text) || !arg_str(a[1], fn, "grain_type", kind) ||
      !arg_str(a[2], fn, "fields_json", text) || !arg_opt_str(a[3], fn, "ns", ns))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  auto old_hash = Hash::from_hex(old_text);
  if (!old_hash.ok()) return raise_error(old_hash.error());
  auto fields = read_json_object(text);
  if (!fields.ok()) return raise_message(fields.error());
  if (!fields->contains("namespace")) (*fields)["namespace"] = call_namespace(h, ns);
  return hash_result(
      without_gil(h, [&] { return h.facade->cal_supersede(*old_hash, kind, *fields); }));
}

}  // namespace

PyMethodDef kWriteMethods[] = {
    {"add", as_function(&add), METH_VARARGS | METH_KEYWORDS,
     "add($self, grain_type, fields_json, ns=None)\n--\n\n"
     "Adds one grain of any kind from a JSON object of fields and returns its hash (64 "
     "lowercase hex). A \"namespace\" member of the fields wins over ns, which wins over the "
     "handle's namespace."},
    {"add_fact", as_function(&add_fact), METH_VARARGS | METH_KEYWORDS,
     "add_fact($self, subject, relation, object, confidence=0.9, ns=None, idempotent=False)\n--\n\n"
     "Adds a fact and returns its hash. With idempotent=True nothing is written when the current "
     "value of (namespace, subject, relation) already holds the same object; its hash comes "
     "back."},
    {"add_batch", as_function(&add_batch), METH_VARARGS | METH_KEYWORDS,
     "add_batch($self, grains_json, ns=None)\n--\n\n"
     "Adds a JSON array of {\"grain_type\", \"fields\"} entries in one transaction, all or none. "
     "Returns a JSON array of their hashes in input order."},
    {"supersede", as_function(&supersede), METH_VARARGS | METH_KEYWORDS,
     "supersede($self, old_hash, grain_type, fields_json, ns=None)\n--\n\n"
     "Writes a new version of the grain old_hash (64 hex digits, no prefix) from a JSON object "
     "of fields and returns the new version's hash."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ombry_py
