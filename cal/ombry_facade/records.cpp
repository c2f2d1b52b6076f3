// Harness records in "agent:harness": adapter registrations, run manifests,
// tool-call fields and the assembly notes the ASSEMBLE engine reports.
#include <unistd.h>
#include <atomic>
#include <chrono>

#include "cal/ombry_facade/ombry_facade.h"
#include "core/types/fact.h"
#include "core/types/observation.h"
#include "core/types/state.h"
#include "core/unicode.h"

namespace ombry_cal::ombry_facade {

namespace {

constexpr const char* kHarnessNs = "agent:harness";

namespace unicode = ombry_core::unicode;

std::atomic<std::uint64_t> g_tool_call_counter{0};

OmbryError refuse(std::string message) { return OmbryError::validation(std::move(message)); }

// A string member holding a non-blank character, trimmed.
std::optional<std::string> filled(const Json& object, const char* key) {
  const Json* v = ombry_core::json_member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = unicode::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

OmbryError missing(const char* field) {
  return refuse(std::string("trainer reply is missing required field ") + field);
}

// The JSON value of `text`, or the reader's own message.
ombry::Result<Json, std::string> read_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    return ombry::err(std::string(e.what()));
  }
}

std::int64_t nanos_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

}  // namespace

StoreResult<Hash> OmbryFacade::record_adapter(const std::string& reply_text,
                                              const std::string& manifest_hash,
                                              const std::string& evalset, std::int64_t at) const {
  TRY(check_verb(Verb::Write, kHarnessNs));
  auto read = read_json(reply_text);
  if (!read.ok()) return ombry::err(refuse("trainer reply must be a JSON object: " + read.error()));
  Json reply = std::move(read).value();
  if (!reply.is_object())
    return ombry::err(
        refuse("trainer reply must be a JSON object: found " + std::string(reply.type_name())));
  const Json* adapter = ombry_core::json_member(reply, "adapter");
  if (adapter == nullptr || !adapter->is_object() || !filled(*adapter, "uri"))
    return ombry::err(missing("adapter.uri"));
  if (!filled(*adapter, "sha256")) return ombry::err(missing("adapter.sha256"));
  std::optional<std::string> base = filled(reply, "base_model");
  if (!base) return ombry::err(missing("base_model"));
  if (!filled(reply, "serves_as")) return ombry::err(missing("serves_as"));
  auto parsed = Hash::from_hex(manifest_hash);
  if (!parsed.ok()) {
    return ombry::err(
        refuse("corpus manifest " + unicode::quoted(manifest_hash) + " is not a grain hash"));
  }
  {
    std::lock_guard<std::mutex> lock(store_mutex_);
    auto manifest = store_.get(*parsed);
    if (!manifest.ok())
      return ombry::err(refuse("corpus manifest " + manifest_hash + " not found in this memory"));
    if (manifest->get_str("observer_type") != std::string_view("corpus_export")) {
      return ombry::err(refuse(manifest_hash +
                               " is not a corpus export manifest \xE2\x80\x94 use the hash from "
                               "`ombry corpus` / record_corpus_export"));
    }
  }
  if (unicode::trim(evalset).empty())
    return ombry::err(refuse("an adapter registration requires the evalset pin (Rule E1)"));
  reply["evalset_hash"] = evalset;
  reply["corpus_manifest"] = parsed->to_hex();
  ombry_core::types::Fact fact("model:" + *base, "mg:adapter", reply.dump());
  fact.common.namespace_ = kHarnessNs;
  fact.common.derived_from = parsed->to_hex();
  fact.common.extra_fields.insert_or_assign("evalset_hash", Json(evalset));
  fact.common.created_at = at;
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.add(fact);
}

StoreResult<std::pair<Hash, Hash>> OmbryFacade::record_run_manifest(
    const std::string& run_id, const std::string& config_text) const {
  TRY(check_verb(Verb::Write, kHarnessNs));
  TRY(ombry_core::types::grain::validate_run_id(run_id));
  auto read = read_json(config_text);
  if (!read.ok())
    return ombry::err(refuse("run manifest config must be valid JSON: " + read.error()));
  Json config = std::move(read).value();
  if (!config.is_object()) return ombry::err(refuse("run manifest config must be a JSON object"));
  ombry_core::types::State state;
  state.context = std::move(config);
  state.common.namespace_ = kHarnessNs;
  state.common.confidence = 1.0;
  // A fixed creation time: equal configurations are one grain.
  state.common.created_at = 0;
  ombry_core::types::SerializedGrain serialized = TRY(state.serialize_dyn());
  ombry_core::types::Fact link("run:" + run_id, "mg:harness", serialized.hash.to_hex());
  link.common.namespace_ = kHarnessNs;
  link.common.created_at = std::max<std::int64_t>(now(), 0);
  std::vector<const ombry_core::types::AddableDyn*> both{&state, &link};
  std::vector<Hash> hashes = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.add_batch_inner(both);
  }());
  if (hashes.size() != 2) return ombry::err(OmbryError::internal("batch write lost a grain"));
  return std::pair<Hash, Hash>{hashes[0], hashes[1]};
}

StoreResult<Json> build_tool_call_fields(const ToolCall& call) {
  Json f = Json::object();
  f["tool_name"] = call.tool_name;
  if (call.input) {
    auto input = read_json(*call.input);
    if (!input.ok())
      return ombry::err(refuse("record_tool_call input must be valid JSON: " + input.error()));
    f["input"] = std::move(input).value();
  }
  f["content"] = call.result;
  f["is_error"] = call.is_error;
  f["namespace"] = call.ns;
  if (call.thread) f["session_id"] = *call.thread;
  if (call.call_id) {
    f["tool_call_id"] = *call.call_id;
  } else {
    f["tool_call_id"] = "auto:" + std::to_string(::getpid()) + "-" + std::to_string(nanos_now()) +
                        "-" + std::to_string(g_tool_call_counter.fetch_add(1));
  }
  if (call.run_id) f["run_id"] = *call.run_id;
  if (call.workflow_hash.has_value() != call.node_id.has_value()) {
    return ombry::err(refuse(
        "record_tool_call takes workflow_hash and node_id together (both or neither) \xE2\x80\x94 "
        "half an mg:step_action link is meaningless"));
  }
  if (call.workflow_hash) {
    f["related_to"] = Json::array(
        {{{"hash", *call.workflow_hash}, {"relation_type", "mg:step_action:" + *call.node_id}}});
  }
  if (call.status) f["status"] = *call.status;
  if (call.failure_cause) f["failure_cause"] = *call.failure_cause;
  if (call.failure_detail) f["failure_detail"] = *call.failure_detail;
  if (call.executor_kind) f["executor_kind"] = *call.executor_kind;
  if (call.correlation_id) f["correlation_id"] = *call.correlation_id;
  return f;
}

StoreResult<Hash> OmbryFacade::record_corpus_export(
    const std::string& selector, const std::string& destination,
    const std::optional<std::string>& recipient, std::int64_t exported_at_ms,
    const std::vector<std::string>& subject_fingerprints,
    const std::vector<std::string>& source_hashes) const {
  TRY(check_verb(Verb::Write, kHarnessNs));
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.record_corpus_export(selector, destination, recipient, exported_at_ms,
                                     subject_fingerprints, source_hashes);
}

void OmbryFacade::note_assembly_budget(bool overflowed) const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  ombry_store::Telemetry* telemetry = store_.telemetry();
  if (telemetry == nullptr) return;
  ombry_store::Params p;
  p.push_back(ombry_store::Value::integer(overflowed ? 1 : 0));
  // A lost sample never fails the assembly that reported it.
  (void)telemetry->db().execute(
      "INSERT OR REPLACE INTO telem_budget_stat(id, sample_count, overflow_count)\n"
      "         VALUES (1,\n"
      "           COALESCE((SELECT sample_count FROM telem_budget_stat WHERE id=1),0)+1,\n"
      "           COALESCE((SELECT overflow_count FROM telem_budget_stat WHERE id=1),0)+?1)",
      std::move(p));
}

void OmbryFacade::note_assembly_manifest(const facade::AssemblyManifest& manifest) const {
  std::shared_ptr<const AuthzSet> r = rights_snapshot();
  if (!r->unrestricted) {
    bool allowed = false;
    for (const auto& g : r->grants) {
      if (std::find(g.verbs.begin(), g.verbs.end(), Verb::Write) == g.verbs.end()) continue;
      if (g.namespaces.empty() ||
          std::find(g.namespaces.begin(), g.namespaces.end(), kHarnessNs) != g.namespaces.end() ||
          std::find(g.namespaces.begin(), g.namespaces.end(), "*") != g.namespaces.end()) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return;
  }
  ombry_core::types::Observation o("ombry:assemble", "system");
  o.subject = manifest.rendered_sha256;
  o.object = "assembly_manifest";
  o.common.namespace_ = kHarnessNs;
  o.common.created_at = std::max<std::int64_t>(now(), 0);
  o.common.extra_fields.insert_or_assign("manifest", manifest.to_json());
  std::vector<const ombry_core::types::AddableDyn*> one{&o};
  std::lock_guard<std::mutex> lock(store_mutex_);
  (void)store_.add_batch_inner(one);
}

}  // namespace ombry_cal::ombry_facade
