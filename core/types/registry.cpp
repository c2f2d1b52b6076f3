#include "core/types/registry.h"

namespace ombry_core::types {

namespace {

using SV = std::string_view;

constexpr SV kFactRequired[] = {"subject", "relation", "object"};
constexpr SV kFactTyped[] = {"subject", "relation", "object", "confidence"};
constexpr SV kFactSummary[] = {"subject", "content", "confidence"};

constexpr SV kEventRequired[] = {"content"};
constexpr SV kEventTyped[] = {"role",    "session_id", "parent_message_id", "model_id",
                              "content", "created_at", "stop_reason",       "run_id"};
constexpr SV kEventSummary[] = {"role", "time", "content"};

constexpr SV kStateTyped[] = {"context", "plan", "history"};
constexpr SV kStateSummary[] = {"context", "content"};

constexpr SV kWorkflowTyped[] = {"node",     "binding", "nodes",  "edges",
                                 "bindings", "name",    "retries"};
constexpr SV kWorkflowSummary[] = {"name", "content"};

constexpr SV kToolRequired[] = {"tool_name"};
constexpr SV kToolTyped[] = {"tool_name", "kind",  "status",      "is_error",    "tool_call_id",
                             "tool",      "input", "duration_ms", "tool_content"};
constexpr SV kToolSummary[] = {"tool", "phase", "content"};

constexpr SV kObservationRequired[] = {"content"};
constexpr SV kObservationTyped[] = {"observer_id", "observer_type", "sensor", "value", "unit"};
constexpr SV kObservationSummary[] = {"observer", "content"};

constexpr SV kGoalRequired[] = {"description"};
constexpr SV kGoalTyped[] = {"goal_state", "assigned_agent", "deadline",   "depends_on",
                             "title",      "description",    "parent_hash"};
constexpr SV kGoalSummary[] = {"subject", "content", "state"};

constexpr SV kReasoningTyped[] = {"reasoning_type", "premises", "conclusion"};
constexpr SV kReasoningSummary[] = {"type", "content"};

constexpr SV kConsensusTyped[] = {"threshold", "agreement_count", "participating_observers"};
constexpr SV kConsensusSummary[] = {"threshold", "count", "content"};

constexpr SV kConsentRequired[] = {"subject_did", "user_id"};
constexpr SV kConsentTyped[] = {"consent_action", "purpose", "grantor_did", "grantee_did",
                                "expires_at",     "granted", "subject_did"};
constexpr SV kConsentSummary[] = {"grantor", "grantee", "action", "content"};

constexpr SV kSkillRequired[] = {"name", "description"};
constexpr SV kSkillTyped[] = {"name",         "description",    "version",
                              "domain",       "holder_did",     "proficiency",
                              "transferable", "practice_count", "last_practiced_at",
                              "instructions", "when_to_use"};
constexpr SV kSkillSummary[] = {"name", "domain", "proficiency"};

constexpr SV kRecommendationRequired[] = {"target_ref", "analyzer", "summary", "dedup_key"};
constexpr SV kRecommendationTyped[] = {"target_ref", "analyzer", "severity", "dedup_key",
                                       "rec_status"};
constexpr SV kRecommendationSummary[] = {"target_ref", "severity", "content"};

constexpr SV kTriggerRequired[] = {"kind", "workflow"};
constexpr SV kTriggerTyped[] = {"kind", "workflow", "connector", "scope", "enabled", "cron"};
constexpr SV kTriggerSummary[] = {"kind", "content"};

constexpr std::span<const SV> kNone{};

constexpr std::string_view kDebugNames[] = {
    "Fact",      "Event",     "State",   "Workflow", "Tool",           "Observation", "Goal",
    "Reasoning", "Consensus", "Consent", "Skill",    "Recommendation", "Trigger"};

}  // namespace

std::string_view as_str(GrainType type) { return registry::meta(type).name; }

std::string_view debug_name(GrainType type) { return kDebugNames[static_cast<std::size_t>(type)]; }

}  // namespace ombry_core::types

namespace ombry_core::types::registry {

const std::array<GrainTypeMeta, kGrainTypeCount> GRAIN_TYPES = {{
    {"fact", "facts",
     "Durable structured knowledge as subject-relation-object (a preference, an attribute, a "
     "setting): what the agent holds as true right now",
     kFactRequired, kFactTyped, kFactSummary, 1, GrainType::Fact, true, true},
    {"event", "events",
     "Something that happened at a moment (a message, a decision, an episode): the transcript "
     "unit, thread-indexed and never the current-state lookup",
     kEventRequired, kEventTyped, kEventSummary, 2, GrainType::Event, false, true},
    {"state", "states",
     "A checkpoint or counter that evolves by supersession with its history kept: the escape "
     "hatch when no other type fits, not the default",
     kNone, kStateTyped, kStateSummary, 3, GrainType::State, false, true},
    {"workflow", "workflows",
     "A plan: a directed graph of steps bound to tools, immutable and content-addressed, so "
     "every edit mints a new hash",
     kNone, kWorkflowTyped, kWorkflowSummary, 4, GrainType::Workflow, false, true},
    {"tool", "tools",
     "A tool definition (what can run: schema, executor, locked params) or one execution record "
     "(what did run), split by kind",
     kToolRequired, kToolTyped, kToolSummary, 5, GrainType::Tool, false, true},
    {"observation", "observations",
     "Telemetry, measurements and audit: what an observer noticed, unconfirmed, and what the "
     "loop's analyzers read",
     kObservationRequired, kObservationTyped, kObservationSummary, 6, GrainType::Observation, true,
     true},
    {"goal", "goals",
     "The intent of a task: a description, its criteria, and whether it is still open",
     kGoalRequired, kGoalTyped, kGoalSummary, 7, GrainType::Goal, true, true},
    {"reasoning", "reasonings",
     "A recorded chain of inference from premises to a conclusion, kept because it will be "
     "cited later",
     kNone, kReasoningTyped, kReasoningSummary, 8, GrainType::Reasoning, false, true},
    {"consensus", "consensuses",
     "An agreement reached across several observers or agents, with the threshold that made it "
     "one",
     kNone, kConsensusTyped, kConsensusSummary, 9, GrainType::Consensus, false, true},
    {"consent", "consents",
     "A subject's recorded permission: granted or withdrawn, scoped by purpose, the GDPR trail",
     kConsentRequired, kConsentTyped, kConsentSummary, 10, GrainType::Consent, false, true},
    {"skill", "skills",
     "A capability the agent has learned, with a proficiency that tracks practice", kSkillRequired,
     kSkillTyped, kSkillSummary, 11, GrainType::Skill, true, true},
    {"recommendation", "recommendations",
     "A governed proposal the loop made to change memory or configuration: engine-written, "
     "never authored by hand",
     kRecommendationRequired, kRecommendationTyped, kRecommendationSummary, 12,
     GrainType::Recommendation, false, false},
    {"trigger", "triggers",
     "A standing rule that starts a workflow (cron, a watched source, a composite gate): the "
     "cadence as data, not a daemon",
     kTriggerRequired, kTriggerTyped, kTriggerSummary, 13, GrainType::Trigger, false, true},
}};

const GrainTypeMeta& meta(GrainType type) { return GRAIN_TYPES[static_cast<std::size_t>(type)]; }

std::optional<GrainType> from_str(std::string_view text) {
  // Only the lengths of real names can match; anything else is refused at once.
  switch (text.size()) {
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 11:
    case 14:
      break;
    default:
      return std::nullopt;
  }
  for (const auto& m : GRAIN_TYPES)
    if (m.name == text) return m.grain_type;
  return std::nullopt;
}

std::optional<GrainType> from_wire_code(std::uint8_t code) {
  if (code < 1 || code > kGrainTypeCount) return std::nullopt;
  return GRAIN_TYPES[code - 1].grain_type;
}

std::span<const std::string_view> add_via_set_names() {
  static const auto names = [] {
    std::array<std::string_view, 4> out{};
    std::size_t n = 0;
    for (const auto& m : GRAIN_TYPES)
      if (m.add_via_set && n < out.size()) out[n++] = m.name;
    return out;
  }();
  return names;
}

}  // namespace ombry_core::types::registry
