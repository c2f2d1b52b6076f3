#include "cal/templates/registry_queries.h"

namespace ombry_cal::templates {

// Bodies end without a line feed; their leading spaces are part of the text.
const std::vector<BuiltinQuery>& builtin_queries() {
  static const std::vector<BuiltinQuery>* queries = new std::vector<BuiltinQuery>{
      {"Customer Support Context",
       "Customer support agent context: topic-scoped user preferences, interaction history, "
       "knowledge, and recent actions",
       {"user_id", "topic"},
       R"q(ASSEMBLE "Customer Support Context" FROM
  preferences: (RECALL facts ABOUT $topic
                 WHERE subject = $user_id
                 AND relation IS PREFERENCE RECENT 10),
  history:     (RECALL events ABOUT $topic
                 WHERE subject = $user_id RECENT 20),
  knowledge:   (RECALL facts ABOUT $topic
                 WHERE subject = $user_id RECENT 15),
  tools:     (RECALL tools ABOUT $topic
                 WHERE user_id = $user_id RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, preference_enrichment, recency_weight(0.7))q"},
      {"Conversation Resume",
       "Resume a conversation: user preferences, session history, topic facts, and recent tools",
       {"user_id", "session_id"},
       R"q(ASSEMBLE "Conversation Resume" FROM
  preferences: (RECALL facts WHERE subject = $user_id
                 AND session_id = $session_id
                 AND relation IS PREFERENCE RECENT 10),
  conversation:(RECALL events WHERE subject = $user_id
                 AND session_id = $session_id RECENT 30),
  knowledge:   (RECALL facts WHERE subject = $user_id
                 AND session_id = $session_id RECENT 15),
  tools:     (RECALL tools WHERE user_id = $user_id
                 AND session_id = $session_id RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, recency_weight(0.8), annotate_relative_time)q"},
      {"User Profile Briefing",
       "User profile briefing: preferences, knowledge, active goals, and behavioral observations",
       {"user_id"},
       R"q(ASSEMBLE "User Profile" FROM
  preferences:  (RECALL facts WHERE subject = $user_id
                  AND relation IS PREFERENCE RECENT 20),
  consents:     (RECALL consents WHERE subject = $user_id RECENT 10),
  goals:        (RECALL goals WHERE subject = $user_id
                  AND goal_state = "active" RECENT 10),
  observations: (RECALL observations WHERE subject = $user_id
                  RECENT 15)
BUDGET 3000 tokens
FORMAT markdown
WITH dedup, preference_enrichment, subject_affinity(0.8))q"},
      {"Knowledge Researcher",
       "Deep research context: facts, reasoning chains, observations, and events with "
       "contradiction analysis",
       {"topic"},
       R"q(ASSEMBLE "Knowledge Research" FROM
  evidence:   (RECALL facts ABOUT $topic
                WHERE confidence >= 0.6 RECENT 25),
  analysis:   (RECALL reasonings ABOUT $topic RECENT 10),
  field_notes:(RECALL observations ABOUT $topic RECENT 10),
  timeline:   (RECALL events ABOUT $topic RECENT 10)
BUDGET 5000 tokens
FORMAT markdown
WITH contradiction_detection, dedup, score_breakdown)q"},
      {"Task Executor",
       "Task execution context: goals, workflows, tools, errors, state, and constraints for "
       "agentic task runners",
       {"user_id"},
       R"q(ASSEMBLE "Task Execution Context" FROM
  goals:     (RECALL goals WHERE subject = $user_id
               AND goal_state = "active" RECENT 10),
  workflows: (RECALL workflows WHERE subject = $user_id RECENT 5),
  tools:   (RECALL tools WHERE user_id = $user_id RECENT 20),
  errors:    (RECALL tools WHERE user_id = $user_id
               AND is_error = true RECENT 10),
  state:     (RECALL states WHERE subject = $user_id RECENT 5),
  constraints:(RECALL facts WHERE subject = $user_id
               AND confidence >= 0.5 RECENT 10)
BUDGET 5000 tokens
FORMAT markdown
WITH conflict_resolution, dedup, recency_weight(0.8))q"},
      {"Meeting Debrief",
       "Meeting debrief: conversation events, decisions, action items, and goals from a session",
       {"user_id", "session_id"},
       R"q(ASSEMBLE "Meeting Debrief" FROM
  conversation:(RECALL events WHERE subject = $user_id
                 AND session_id = $session_id RECENT 50),
  decisions:   (RECALL consensuses WHERE subject = $user_id
                 AND session_id = $session_id RECENT 10),
  action_items:(RECALL tools WHERE user_id = $user_id
                 AND session_id = $session_id RECENT 15),
  goals:       (RECALL goals WHERE subject = $user_id
                 AND session_id = $session_id RECENT 10)
BUDGET 5000 tokens
FORMAT markdown
WITH dedup, annotate_relative_time, session_affinity(0.9))q"},
      {"Recommendation Context",
       "Recommendation agent context: topic-scoped user preferences, interactions, observations, "
       "and knowledge",
       {"user_id", "topic"},
       R"q(ASSEMBLE "Recommendation Context" FROM
  preferences: (RECALL facts ABOUT $topic
                 WHERE subject = $user_id
                 AND relation IS PREFERENCE RECENT 20),
  interactions:(RECALL events ABOUT $topic
                 WHERE subject = $user_id RECENT 20),
  observations:(RECALL observations ABOUT $topic
                 WHERE subject = $user_id RECENT 15),
  knowledge:   (RECALL facts ABOUT $topic
                 WHERE subject = $user_id AND confidence >= 0.6 RECENT 15)
BUDGET 4000 tokens
FORMAT markdown
WITH preference_enrichment, diversity(0.5), subject_affinity(0.8), dedup, recency_weight(0.6))q"},
      {"Compliance Audit",
       "Compliance audit context: consents, data events, observations, and permissions for a user",
       {"user_id"},
       R"q(ASSEMBLE "Compliance Audit" FROM
  consents:      (RECALL consents WHERE subject = $user_id RECENT 20),
  data_activity: (RECALL events WHERE subject = $user_id RECENT 20),
  audit_notes:   (RECALL observations WHERE subject = $user_id
                   RECENT 15),
  permissions:   (RECALL facts WHERE subject = $user_id
                   AND relation IS PERMISSION RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH provenance, include_sources, annotate_relative_time, dedup)q"},
      {"Creative Collaborator",
       "Creative collaborator context: world facts, plot events, story state, narrative goals, and "
       "reasoning",
       {"topic"},
       R"q(ASSEMBLE "Creative Context" FROM
  world:     (RECALL facts ABOUT $topic RECENT 25),
  plot:      (RECALL events ABOUT $topic RECENT 20),
  state:     (RECALL states ABOUT $topic RECENT 5),
  goals:     (RECALL goals ABOUT $topic
               WHERE goal_state = "active" RECENT 10),
  reasoning: (RECALL reasonings ABOUT $topic RECENT 10)
BUDGET 5000 tokens
FORMAT markdown
WITH conflict_resolution, contradiction_detection, dedup)q"},
      {"Scoped Namespace Context",
       "Scoped namespace context: facts, events, tools, and state filtered by namespace for "
       "multi-tenant agents",
       {"namespace"},
       R"q(ASSEMBLE "Namespace Context" FROM
  knowledge:  (RECALL facts WHERE namespace = $namespace RECENT 20),
  activity:   (RECALL events WHERE namespace = $namespace RECENT 15),
  operations: (RECALL tools WHERE namespace = $namespace RECENT 10),
  snapshots:  (RECALL states WHERE namespace = $namespace RECENT 5)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, conflict_resolution, recency_weight(0.7))q"},
      {"agent_context",
       "Default harness runtime context: harness definition (goal/workflow/tools), recent "
       "conversation Events, and rerank-filtered user facts scoped to the active query.",
       {"user", "def_ns", "query", "session_id"},
       R"q(ASSEMBLE "Agent Context" FROM
  goal:       (RECALL goals     WHERE namespace = $def_ns RECENT 1),
  workflow:   (RECALL workflows WHERE namespace = $def_ns RECENT 1),
  tools:      (RECALL tools   WHERE namespace = $def_ns LIMIT 20),
  history:    (RECALL events    WHERE session_id = $session_id RECENT 12),
  user_facts: (RECALL facts   ABOUT $query RECENT 8)
BUDGET 4000 tokens
FORMAT sml
WITH dedup, conflict_resolution, rerank, provenance, session_affinity(0.9), recency_weight(0.7))q"},
      {"Account 360 Context",
       "Account 360 context: latest account state, contacts, interactions, and open threads for a "
       "named account",
       {"account_id", "query"},
       R"q(ASSEMBLE "Account 360" FROM
  account:      (RECALL states WHERE subject = $account_id RECENT 1),
  contacts:     (RECALL states ABOUT $query
                 WHERE tags CONTAINS "account" AND subject = $account_id RECENT 10),
  interactions: (RECALL events WHERE subject = $account_id RECENT 20),
  threads:      (RECALL states ABOUT $query
                 WHERE tags CONTAINS "thread" AND subject = $account_id RECENT 10)
BUDGET 5000 tokens
FORMAT markdown
WITH dedup, recency_weight(0.8), provenance, rerank)q"},
      {"Meeting Context",
       "Meeting context: meeting event, decisions, active action items, and discussion topics",
       {"meeting_id", "query"},
       R"q(ASSEMBLE "Meeting Context" FROM
  meeting:    (RECALL events WHERE subject = $meeting_id RECENT 1),
  decisions:  (RECALL states WHERE subject = $meeting_id RECENT 20),
  actions:    (RECALL goals WHERE subject = $meeting_id
               AND goal_state = "active" RECENT 20),
  topics:     (RECALL observations ABOUT $query
               WHERE subject = $meeting_id RECENT 15)
BUDGET 5000 tokens
FORMAT markdown
WITH dedup, recency_weight(0.7), provenance, rerank)q"},
      {"Meeting Cross Query",
       "Cross-meeting search: decisions, active goals, and meeting events matching a query",
       {"user", "query"},
       R"q(ASSEMBLE "Meeting Search" FROM
  decisions:    (RECALL states ABOUT $query RECENT 25),
  actions:      (RECALL goals ABOUT $query
                 WHERE goal_state = "active" RECENT 15),
  meetings:     (RECALL events ABOUT $query RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, contradiction_detection, provenance, rerank)q"},
      {"Support CoPilot Context",
       "Support co-pilot context: KB articles, resolved tickets, and runbooks for a support query",
       {"query"},
       R"q(ASSEMBLE "Support Context" FROM
  kb_articles:    (RECALL facts ABOUT $query
                   WHERE relation = "documents" RECENT 15),
  resolved:       (RECALL events ABOUT $query
                   WHERE tags CONTAINS "resolved" RECENT 10),
  runbooks:       (RECALL workflows ABOUT $query RECENT 5)
BUDGET 5000 tokens
FORMAT markdown
WITH dedup, recency_weight(0.6), provenance, rerank, score_breakdown)q"},
      {"Sales Playbook Context",
       "Sales playbook context: competitor profiles, objection counters, case studies, and pricing "
       "for battlecard generation",
       {"competitor", "industry", "query"},
       R"q(ASSEMBLE "Sales Playbook" FROM
  competitor:   (RECALL states ABOUT $competitor RECENT 3),
  objections:   (RECALL facts ABOUT $query
                 WHERE relation = "countered-by" RECENT 15),
  cases:        (RECALL facts ABOUT $industry
                 WHERE relation = "demonstrated" RECENT 10),
  pricing:      (RECALL states ABOUT $query
                 WHERE tags CONTAINS "pricing" RECENT 5)
BUDGET 5000 tokens
FORMAT markdown
WITH dedup, provenance, rerank, diversity(0.5))q"},
      {"Policy Library Context",
       "Policy library context: active policies and user-scoped exceptions for policy questions",
       {"user", "query"},
       R"q(ASSEMBLE "Policy Context" FROM
  policies:    (RECALL states ABOUT $query
                WHERE tags CONTAINS "active" RECENT 10),
  exceptions:  (RECALL consents WHERE subject = $user RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, provenance, rerank, include_sources)q"},
      {"RFP Questionnaire Context",
       "RFP questionnaire context: existing QA pairs and compliance controls for questionnaire "
       "answering",
       {"query"},
       R"q(ASSEMBLE "RFP Context" FROM
  qa_pairs:   (RECALL facts ABOUT $query
               WHERE relation = "answered-by" RECENT 15),
  controls:   (RECALL states ABOUT $query
               WHERE tags CONTAINS "control" RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, provenance, rerank, score_breakdown, recency_weight(0.6))q"},
  };
  return *queries;
}

}  // namespace ombry_cal::templates
