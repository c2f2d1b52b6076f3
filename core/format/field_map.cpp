#include "core/format/field_map.h"

#include <cstdlib>
#include <utility>

namespace ombry_core::format::field_map {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// The order of the rows carries no meaning.
constexpr Pair kFieldMap[] = {
    {"type", "t"},
    {"subject", "s"},
    {"relation", "r"},
    {"object", "o"},
    {"confidence", "c"},
    {"source_type", "st"},
    {"created_at", "ca"},
    {"temporal_type", "tt"},
    {"valid_from", "vf"},
    {"valid_to", "vt"},
    {"system_valid_from", "svf"},
    {"system_valid_to", "svt"},
    {"context", "ctx"},
    {"common_context", "cctx"},
    {"superseded_by", "sb"},
    {"importance", "im"},
    {"author_did", "adid"},
    {"namespace", "ns"},
    {"user_id", "user"},
    {"structural_tags", "tags"},
    {"derived_from", "df"},
    {"consolidation_level", "cl"},
    {"success_count", "sc"},
    {"failure_count", "fc"},
    {"provenance_chain", "pc"},
    {"origin_did", "odid"},
    {"origin_namespace", "ons"},
    {"content_refs", "cr"},
    {"embedding_refs", "er"},
    {"related_to", "rt"},
    {"_elided", "_e"},
    {"_disclosure_of", "_do"},
    {"invalidation_policy", "ip"},
    {"supersession_justification", "sj"},
    {"supersession_auth", "sa"},
    {"verification_status", "vstatus"},
    {"owner", "own"},
    {"category", "cat"},
    {"run_id", "rid"},
    {"role", "role"},
    {"access_count", "ac"},
    {"last_accessed_at", "laa"},
    {"timestamp_ms", "tms"},
    {"observer_did", "obsdid"},
    {"subject_did", "sdid"},
    {"session_id", "sid2"},
    {"entity_id", "eid"},
    {"epistemic_status", "epstat"},
    {"requires_human_review", "rhr"},
    {"processing_basis", "pbasis"},
    {"identity_state", "idst"},
    {"license", "lic"},
    {"trusted_timestamp", "tts"},
    {"invalidation_type", "itype"},
    {"invalidation_reason", "ireason"},
    {"invalidation_initiator", "iinit"},
    {"retention_policy", "rpol"},
    {"recall_priority", "rpri"},
    {"tool_name", "tn"},
    {"input", "inp"},
    {"tool_content", "cnt"},
    {"is_error", "iserr"},
    {"error", "err"},
    {"duration_ms", "dur"},
    {"parent_task_id", "ptid"},
    {"tool_phase", "aphase"},
    {"tool_call_id", "tcid"},
    {"call_batch_id", "cbid"},
    {"tool_type", "ttype"},
    {"tool_version", "tver"},
    {"execution_mode", "emode"},
    {"code", "code"},
    {"stdout", "stdout"},
    {"stderr", "stderr"},
    {"exit_code", "xcode"},
    {"interpreter_id", "iid"},
    {"error_type", "etype"},
    {"tool_description", "tdesc"},
    {"input_schema", "ischema"},
    {"strict", "strict"},
    {"async_mode", "amode"},
    {"output_schema", "osch"},
    {"kind", "aknd"},
    {"executor_uri", "axu"},
    {"locked_params", "lprm"},
    {"examples", "exmp"},
    {"annotations", "anno"},
    {"spec_hash", "shsh"},
    {"executor_kind", "exk"},
    {"status", "ast"},
    {"correlation_id", "acid"},
    {"expires_at_sec", "axp"},
    {"transient_definition_hash", "tdh"},
    {"failure_cause", "afc"},
    {"failure_detail", "afd"},
    {"actor_execution_environment", "aex"},
    {"runtime", "axr"},
    {"runtime_limits", "axl"},
    {"capabilities", "axcp"},
    {"int:base_url", "ib"},
    {"int:http_method", "ihm"},
    {"int:http_path", "ihp"},
    {"int:path_params", "ipp"},
    {"int:query_params", "iqp"},
    {"int:body_params", "ibp"},
    {"int:response_mapping", "irm"},
    {"int:auth_type", "iat"},
    {"int:auth_scopes", "ias"},
    {"int:read_only", "iro"},
    {"int:connector", "ic"},
    {"int:docs_url", "idu"},
    {"int:rate_limit", "irl"},
    {"int:category", "icat"},
    {"int:sunset_date", "isd"},
    {"int:content_type", "ict"},
    {"int:poll_interval_secs", "ipis"},
    {"int:cursor_field", "icf"},
    {"int:cursor_type", "icft"},
    {"int:webhook_path", "iwp"},
    {"int:webhook_secret_header", "iwsh"},
    {"int:cron_expression", "icron"},
    {"int:timezone", "itz"},
    {"int:config_schema", "icfg"},
    {"int:event_schema", "ievt"},
    {"workflow", "twf"},
    {"connector", "tcon"},
    {"connector_tool", "tct"},
    {"enabled", "tena"},
    {"interval_secs", "tint"},
    {"cron", "tcron"},
    {"at_ms", "tat"},
    {"predicate", "tpred"},
    {"members", "tmem"},
    {"correlate", "tcorr"},
    {"window_ms", "twin"},
    {"concurrency", "tconc"},
    {"catchup", "tcatch"},
    {"config", "tcfg"},
    {"context_query", "tcq"},
    {"observer_id", "oid"},
    {"observer_type", "otype"},
    {"frame_id", "fid"},
    {"sync_group", "sg"},
    {"observation_mode", "omode"},
    {"observation_scope", "oscope"},
    {"observer_model", "omdl"},
    {"compression_ratio", "ocmp"},
    {"description", "desc"},
    {"goal_state", "gs"},
    {"criteria", "crit"},
    {"criteria_structured", "crs"},
    {"priority", "pri"},
    {"parent_goals", "pgs"},
    {"state_reason", "sr"},
    {"satisfaction_evidence", "se"},
    {"progress", "prog"},
    {"delegate_to", "dto"},
    {"delegate_from", "dfo"},
    {"expiry_policy", "ep"},
    {"recurrence", "rec"},
    {"evidence_required", "evreq"},
    {"rollback_on_failure", "rof"},
    {"allowed_transitions", "atr"},
    {"target_ref", "tref"},
    {"analyzer", "anlz"},
    {"summary", "summ"},
    {"dedup_key", "ddk"},
    {"proposal_cal", "pcal"},
    {"proposal_edit", "pedit"},
    {"proposal_data", "pdata"},
    {"severity", "sev"},
    {"metric_snapshot", "msnap"},
    {"evidence_query", "evq"},
    {"rec_status", "rstat"},
    {"depends_on", "depg"},
    {"assigned_agent", "asgn"},
    {"expected_output", "expout"},
    {"output_grain", "outg"},
    {"deadline", "dline"},
    {"content_blocks", "cblocks"},
    {"model_id", "mdl"},
    {"stop_reason", "stopr"},
    {"token_usage", "toku"},
    {"parent_message_id", "pmid"},
    {"premises", "prem"},
    {"conclusion", "conc"},
    {"inference_method", "imethod"},
    {"alternatives_considered", "altc"},
    {"thinking_content", "think"},
    {"thinking_redacted", "tredact"},
    {"statistical_context", "statctx"},
    {"software_environment", "swenv"},
    {"parameter_set", "params"},
    {"random_seed", "rseed"},
    {"participating_observers", "pobs"},
    {"threshold", "thr"},
    {"agreement_count", "agrc"},
    {"dissent_count", "disc"},
    {"dissent_grains", "dgrains"},
    {"agreed_content", "acnt"},
    {"grantee_did", "gdid"},
    {"scope", "scope"},
    {"is_withdrawal", "isw"},
    {"basis", "basis"},
    {"jurisdiction", "jur"},
    {"prior_consent", "pcon"},
    {"witness_dids", "wdids"},
    {"name", "skname"},
    {"instructions", "instr"},
    {"when_to_use", "wtu"},
    {"version", "sver"},
    {"allowed_tools", "atls"},
    {"resources", "res"},
    {"dependencies", "deps"},
    {"input_modalities", "imod"},
    {"output_modalities", "omod"},
    {"domain", "dom"},
    {"holder_did", "hdid"},
    {"proficiency", "prof"},
    {"practice_count", "prcnt"},
    {"last_practiced_at", "lpa"},
    {"strategies", "strat"},
    {"transferable", "xfer"},
    {"embedding_text", "et"},
    {"scope_path", "scp"},
    {"scope_depth", "scd"},
    {"authorized_namespaces", "ans"},
    {"authorized_types", "atypes"},
    {"authorized_tools", "atools"},
    {"delegation_depth", "ddepth"},
    {"delegation_expiry", "dexp"},
    {"context_grains", "cgrains"},
    {"return_to", "retdid"},
    {"bindings", "bind"},
};
static_assert(std::size(kFieldMap) == 234);

constexpr Pair kRelatedTo[] = {{"hash", "h"}, {"relation_type", "rl"}, {"weight", "w"}};
constexpr Pair kContentRef[] = {{"uri", "u"},         {"modality", "m"},  {"mime_type", "mt"},
                                {"size_bytes", "sz"}, {"checksum", "ck"}, {"metadata", "md"}};
constexpr Pair kEmbeddingRef[] = {
    {"vector_id", "vi"},       {"model", "mo"},           {"dimensions", "dm"},
    {"modality_source", "ms"}, {"distance_metric", "di"}, {"chunk_index", "ci"},
    {"chunk_text", "ct"},      {"chunk_strategy", "cs"},  {"chunk_overlap", "co"}};
constexpr Pair kWorkflowEdge[] = {{"max_cycles", "mxc"}};

template <std::size_t N>
Table build(const Pair (&pairs)[N], bool swap) {
  Table t;
  t.reserve(N);
  for (const auto& [full, compact] : pairs) {
    bool fresh = swap ? t.emplace(compact, full).second : t.emplace(full, compact).second;
    // Both columns are unique; a duplicate would make the map lossy.
    if (!fresh) std::abort();
  }
  return t;
}

std::string_view lookup(const Table& t, std::string_view key) {
  auto it = t.find(key);
  return it == t.end() ? key : it->second;
}

}  // namespace

// Function-local statics: built exactly once, other threads wait for it.
const Table& FIELD_MAP() {
  static const Table t = build(kFieldMap, false);
  return t;
}
const Table& REVERSE_FIELD_MAP() {
  static const Table t = (FIELD_MAP(), build(kFieldMap, true));
  return t;
}
const Table& RELATED_TO_FIELD_MAP() {
  static const Table t = build(kRelatedTo, false);
  return t;
}
const Table& CONTENT_REF_FIELD_MAP() {
  static const Table t = build(kContentRef, false);
  return t;
}
const Table& EMBEDDING_REF_FIELD_MAP() {
  static const Table t = build(kEmbeddingRef, false);
  return t;
}
const Table& WORKFLOW_EDGE_FIELD_MAP() {
  static const Table t = build(kWorkflowEdge, false);
  return t;
}

std::string_view compact_field(std::string_view name) { return lookup(FIELD_MAP(), name); }
std::string_view expand_field(std::string_view key) { return lookup(REVERSE_FIELD_MAP(), key); }

std::string_view expand_context_field(std::string_view key) {
  auto it = REVERSE_FIELD_MAP().find(key);
  if (it == REVERSE_FIELD_MAP().end() || !it->second.starts_with("int:")) return key;
  return it->second;
}

std::string_view compact_related_to_field(std::string_view name) {
  return lookup(RELATED_TO_FIELD_MAP(), name);
}
std::string_view compact_content_ref_field(std::string_view name) {
  return lookup(CONTENT_REF_FIELD_MAP(), name);
}
std::string_view compact_embedding_ref_field(std::string_view name) {
  return lookup(EMBEDDING_REF_FIELD_MAP(), name);
}
std::string_view compact_workflow_edge_field(std::string_view name) {
  return lookup(WORKFLOW_EDGE_FIELD_MAP(), name);
}

}  // namespace ombry_core::format::field_map
