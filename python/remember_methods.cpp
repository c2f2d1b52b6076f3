// `remember` (raw text stored as an event, then the facts distilled from it
// attached: the host's own facts, or a model's through the LLM clients) and
// `memory_tool` (an agent's file-like memory tool served from the memory,
// the verb authorised from the command's name).
#include <memory>
#include <variant>

#include "llm/command.h"
#include "llm/extract.h"
#include "llm/provider.h"
#include "python/errors.h"
#include "python/handle.h"
#include "python/json_io.h"
#include "store/memory_tool.h"

namespace ombry_py {

namespace {

using ombry_cal::ombry_facade::OmbryFacade;
using ombry_core::Hash;
using ombry_core::OmbryError;
using ombry_core::authz::Verb;
using ombry_llm::LlmBackend;

// An error of this method that is no OmbryError: the resolver's and the
// extraction's own texts, raised as they are.
struct RememberError {
  std::variant<OmbryError, std::string> e;
};

// The text-completion back-end of a (command, model spec) pair: the
// command wins, neither gives none.
ombry::Result<std::unique_ptr<LlmBackend>, RememberError> resolve_llm(
    const std::optional<std::string>& command, const std::optional<std::string>& spec) {
  if (command) {
    auto backend = ombry_llm::CommandLlm::create(*command, std::nullopt);
    if (!backend.ok()) return ombry::err(RememberError{backend.error().text()});
    return std::unique_ptr<LlmBackend>(
        std::make_unique<ombry_llm::CommandLlm>(std::move(*backend)));
  }
  if (!spec) return std::unique_ptr<LlmBackend>();
  auto backend = ombry_llm::resolve(*spec);
  if (!backend.ok()) return ombry::err(RememberError{backend.error().text()});
  return std::move(*backend);
}

struct RememberArgs {
  std::string content;
  std::optional<std::string> facts_json;
  std::string observer = "python";
  std::optional<std::string> ns;
  std::optional<std::string> model;
  std::optional<std::string> llm_cmd;
  std::optional<std::string> ground_model;
  std::optional<std::string> ground_cmd;
  std::optional<std::string> extract_hint;
  std::optional<double> min_confidence;
  std::optional<std::string> session_id;
  std::optional<std::string> role;
  std::optional<std::string> run_id;
};

// The facts to attach: the host's own, or the model's with its verdict.
struct Facts {
  std::vector<ombry_store::FactDraft> drafts;
  bool model_ran = false;
  std::size_t proposed = 0;
  bool grounded = false;
};

// Steps 4 to 11, without the interpreter lock. The event is stored before
// any model is asked, so a failed extraction never loses the text.
ombry::Result<Json, RememberError> remember_in(const OmbryFacade& facade, const RememberArgs& r,
                                               const std::string& ns) {
  auto wrap = [](OmbryError e) { return RememberError{std::move(e)}; };
  Facts facts;
  std::unique_ptr<LlmBackend> proposer;
  std::unique_ptr<LlmBackend> grounder;
  if (r.facts_json) {
    auto drafts = ombry_store::FactDraft::from_json_array(*r.facts_json);
    if (!drafts.ok()) return ombry::err(wrap(drafts.error()));
    facts.drafts = std::move(*drafts);
  } else {
    proposer = TRY(resolve_llm(r.llm_cmd, r.model));
    if (proposer) grounder = TRY(resolve_llm(r.ground_cmd, r.ground_model));
  }
  if (auto ok = facade.check_verb(Verb::Write, ns); !ok.ok()) return ombry::err(wrap(ok.error()));
  auto event = facade.with_store([&](ombry_store::Ombry& store) {
    ombry_store::CaptureOptions options;
    options.observer = r.observer;
    options.session_id = r.session_id;
    options.role = r.role;
    options.run_id = r.run_id;
    return store.capture(ns, r.content, options);
  });
  if (!event.ok()) return ombry::err(wrap(event.error()));
  std::string event_hex = event->to_hex();
  if (proposer) {
    auto outcome =
        ombry_llm::extract_pipeline(*proposer, grounder.get(), event_hex,
                                    r.min_confidence.value_or(0.0), r.content, r.extract_hint);
    if (!outcome.ok())
      return ombry::err(
          RememberError{outcome.error().text() + " (event " + event_hex + " was stored)"});
    for (ombry_llm::ExtractedFact& f : outcome->facts)
      facts.drafts.push_back(ombry_store::FactDraft{std::move(f.subject), std::move(f.relation),
                                                    std::move(f.object), f.confidence});
    facts.model_ran = true;
    facts.proposed = outcome->extracted;
    facts.grounded = outcome->grounded;
  }
  if (auto ok = facade.check_verb(Verb::Write, ns); !ok.ok()) return ombry::err(wrap(ok.error()));
  std::vector<Hash> written;
  if (!facts.drafts.empty()) {
    auto attached = facade.with_store([&](ombry_store::Ombry& store) {
      ombry_store::AttachFactsOptions options;
      if (facts.model_ran) {
        options.verification_status = facts.grounded ? "verified" : "unverified";
        options.extractor_model = proposer->model();
      }
      return store.attach_facts(ns, *event, facts.drafts, options);
    });
    if (!attached.ok()) return ombry::err(wrap(attached.error()));
    written = std::move(*attached);
  }
  Json out = Json::object();
  out["event"] = event_hex;
  Json list = Json::array();
  for (const Hash& f : written) list.push_back(f.to_hex());
  out["facts"] = std::move(list);
  if (facts.model_ran) {
    out["model"] = proposer->model();
    out["verification_status"] = facts.grounded ? "verified" : "unverified";
    out["proposed"] = static_cast<std::uint64_t>(facts.proposed);
    out["dropped"] = static_cast<std::uint64_t>(
        facts.proposed > written.size() ? facts.proposed - written.size() : 0);
  }
  return out;
}

PyObject* remember(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"content",      "facts_json",     "observer",     "ns",
                                    "model",        "llm_cmd",        "ground_model", "ground_cmd",
                                    "extract_hint", "min_confidence", "session_id",   "role",
                                    "run_id",       nullptr};
  PyObject* a[13] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOOOOOOO:remember",
                                   const_cast<char**>(kKeywords), &a[0], &a[1], &a[2], &a[3], &a[4],
                                   &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11], &a[12]))
    return nullptr;
  const char* fn = "remember";
  RememberArgs r;
  if (!arg_str(a[0], fn, "content", r.content) ||
      !arg_opt_str(a[1], fn, "facts_json", r.facts_json) ||
      (a[2] != nullptr && !arg_str(a[2], fn, "observer", r.observer)) ||
      !arg_opt_str(a[3], fn, "ns", r.ns) || !arg_opt_str(a[4], fn, "model", r.model) ||
      !arg_opt_str(a[5], fn, "llm_cmd", r.llm_cmd) ||
      !arg_opt_str(a[6], fn, "ground_model", r.ground_model) ||
      !arg_opt_str(a[7], fn, "ground_cmd", r.ground_cmd) ||
      !arg_opt_str(a[8], fn, "extract_hint", r.extract_hint) ||
      !arg_opt_f64(a[9], fn, "min_confidence", r.min_confidence) ||
      !arg_opt_str(a[10], fn, "session_id", r.session_id) ||
      !arg_opt_str(a[11], fn, "role", r.role) || !arg_opt_str(a[12], fn, "run_id", r.run_id))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  std::string ns = call_namespace(h, r.ns);
  auto report = without_gil(h, [&] { return remember_in(*h.facade, r, ns); });
  if (!report.ok()) {
    if (auto* e = std::get_if<OmbryError>(&report.error().e)) return raise_error(*e);
    return raise_message(std::get<std::string>(report.error().e));
  }
  return py_text(write_json(*report));
}

// The verb a memory-tool command needs, from its "command" member.
Verb tool_verb(const Json& command) {
  const Json* name = ombry_core::json_member(command, "command");
  if (name == nullptr || !name->is_string()) return Verb::Admin;
  const auto& n = name->get_ref<const std::string&>();
  if (n == "view") return Verb::Read;
  if (n == "create" || n == "str_replace" || n == "insert" || n == "rename") return Verb::Write;
  if (n == "delete") return Verb::Delete;
  return Verb::Admin;
}

PyObject* memory_tool(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"command_json", "ns", nullptr};
  PyObject* a[2] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:memory_tool", const_cast<char**>(kKeywords),
                                   &a[0], &a[1]))
    return nullptr;
  std::string text;
  std::optional<std::string> ns_arg;
  if (!arg_str(a[0], "memory_tool", "command_json", text) ||
      !arg_opt_str(a[1], "memory_tool", "ns", ns_arg))
    return nullptr;
  Handle& h = handle_of(self);
  if (refuse_nested_call(h)) return nullptr;
  auto command = read_json(text);
  if (!command.ok()) return raise_message(command.error());
  std::string ns = call_namespace(h, ns_arg);
  Verb verb = tool_verb(*command);
  auto result = without_gil(h, [&]() -> ombry::Result<std::string, OmbryError> {
    TRY(h.facade->check_verb(verb, ns));
    // The store lock is held for the whole command: commands on one handle
    // never interleave.
    return h.facade->with_store([&](ombry_store::Ombry& store) {
      return ombry_store::MemoryTool(store, ns).execute(*command);
    });
  });
  if (!result.ok()) return raise_error(result.error());
  return py_text(*result);
}

}  // namespace

PyMethodDef kRememberMethods[] = {
    {"remember", as_function(&remember), METH_VARARGS | METH_KEYWORDS,
     "remember($self, content, facts_json=None, observer=..., ns=None, model=None, "
     "llm_cmd=None, ground_model=None, ground_cmd=None, extract_hint=None, min_confidence=None, "
     "session_id=None, role=None, run_id=None)\n--\n\n"
     "Stores raw text as an event, then attaches the facts distilled from it: facts_json (a "
     "JSON list of {subject, relation, object, confidence}) when given, else the facts a model "
     "proposes (llm_cmd, else model), checked by a grounding model when ground_cmd or "
     "ground_model is given. The text is written before any model is called. Returns "
     "{\"event\", \"facts\"} and, when a model ran, \"dropped\", \"model\", \"proposed\" and "
     "\"verification_status\"."},
    {"memory_tool", as_function(&memory_tool), METH_VARARGS | METH_KEYWORDS,
     "memory_tool($self, command_json, ns=None)\n--\n\n"
     "Serves one call of an agent's file-like memory tool (view, create, str_replace, insert, "
     "delete, rename under /memories) from the memory and returns the tool result text. view "
     "needs read, delete needs delete, the other commands write, anything else admin."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ombry_py
