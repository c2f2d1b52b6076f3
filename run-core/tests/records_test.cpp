#include <gtest/gtest.h>

#include <functional>

#include "core/json.h"
#include "run-core/phase.h"
#include "run-core/records.h"

namespace ombry_run {
namespace {

using ombry_core::json_text;

// Reads `json` with `read` and writes it back; "error: ..." when it fails.
template <typename T>
std::string reread(const char* json) {
  auto r = T::from_json(Json::parse(json));
  if (!r.ok()) return "error: " + r.error();
  return json_text(r->to_json());
}

struct Case {
  std::function<std::string(const char*)> read;
  std::string input;
  std::string output;  // written form, or "error: ..."
};

TEST(RecordJson, Table) {
  auto ask = reread<Ask>;
  auto call = reread<PendingToolCall>;
  auto pending = reread<PendingAsk>;
  auto fold = reread<FoldInFlight>;
  auto decide = reread<DecideInFlight>;
  auto need = reread<FlowNeed>;
  auto flow = reread<AbstractFlow>;
  auto task = reread<SendTask>;
  auto phase = reread<Phase>;
  auto record = reread<DecisionRecord>;
  auto foldrec = reread<FoldRecord>;
  const char* key =
      R"({"attempt":1,"effect_seq":0,"kind":"Tool","node":"a","run_id":"r","task_path":""})";
  std::string pending_obj = std::string(R"({"ask":["t1","approve","pay",{},null,false],"key":)") +
                            key + R"(,"node_idx":2})";
  std::string pending_arr = std::string("[") + key + R"(,2,["t1","approve","pay",{},null,false]])";
  std::string pending_out =
      std::string(R"({"ask":{"approval":false,"expires_at_sec":null,"input":{},"node":"approve",)"
                  R"("tool_call_id":"t1","tool_name":"pay"},"key":)") +
      key + R"(,"node_idx":2})";
  const Case cases[] = {
      {ask,
       R"({"approval":true,"expires_at_sec":null,"input":{"amount":5},"node":"approve","tool_call_id":"t1","tool_name":"pay"})",
       R"({"approval":true,"expires_at_sec":null,"input":{"amount":5},"node":"approve","tool_call_id":"t1","tool_name":"pay"})"},
      {ask,
       R"({"approval":true,"input":null,"node":"n","tool_call_id":"t","tool_name":"p","note":1})",
       R"({"approval":true,"expires_at_sec":null,"input":null,"node":"n","tool_call_id":"t","tool_name":"p"})"},
      {ask,
       R"({"approval":true,"expires_at_sec":-5,"input":1,"node":"n","tool_call_id":"t","tool_name":"p"})",
       R"({"approval":true,"expires_at_sec":-5,"input":1,"node":"n","tool_call_id":"t","tool_name":"p"})"},
      {ask, R"({"expires_at_sec":null,"input":1,"node":"n","tool_call_id":"t","tool_name":"p"})",
       "error: missing field `approval`"},
      {ask,
       R"({"approval":true,"expires_at_sec":1.5,"input":1,"node":"n","tool_call_id":"t","tool_name":"p"})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {ask, R"({"approval":"yes","input":1,"node":"n","tool_call_id":"t","tool_name":"p"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {ask, R"(["t1","approve","pay",{},null,false])",
       R"({"approval":false,"expires_at_sec":null,"input":{},"node":"approve","tool_call_id":"t1","tool_name":"pay"})"},
      {ask, R"(["t1","approve","pay",{},null])",
       "error: invalid length 5, expected struct Ask with 6 elements"},
      {ask, R"(["t1","approve","pay",{},null,false,1])",
       "error: invalid length 7, expected fewer elements in array"},
      {call, R"({"arguments":{"q":"x"},"model_call_id":"call_1","tool_name":"search"})",
       R"({"arguments":{"q":"x"},"model_call_id":"call_1","tool_name":"search"})"},
      {call, R"({"model_call_id":"c","tool_name":"s"})", "error: missing field `arguments`"},
      {pending, pending_obj, pending_out},
      {pending, pending_arr, pending_out},
      {pending, R"({"node_idx":2})", "error: missing field `key`"},
      {pending, std::string("{\"key\":") + key + ",\"node_idx\":2}", "error: missing field `ask`"},
      {pending, "[1,2]", "error: invalid length 2, expected struct PendingAsk with 3 elements"},
      {fold, R"({"effect_seq":7,"from":1,"to":9})", R"({"effect_seq":7,"from":1,"to":9})"},
      {fold, "[1,9,7]", R"({"effect_seq":7,"from":1,"to":9})"},
      {fold, R"({"effect_seq":4294967296,"from":1,"to":9})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {fold, "true", "error: invalid type: boolean `true`, expected struct FoldInFlight"},
      {decide, R"({"Offer":{"effect_seq":0}})", R"({"Offer":{"effect_seq":0}})"},
      {decide, R"({"Offer":{"effect_seq":0,"x":1}})", R"({"Offer":{"effect_seq":0}})"},
      {decide, R"({"Fold":{"from":1,"to":5,"effect_seq":3}})",
       R"({"Fold":{"effect_seq":3,"from":1,"to":5}})"},
      {decide, R"({"Fold":{"from":1,"to":5}})", "error: missing field `effect_seq`"},
      {decide, R"("Offer")", "error: invalid type: string \"Offer\", expected string or map"},
      {decide, R"({"Offer":[0]})", "error: invalid type: sequence, expected struct variant"},
      {decide, R"({"Fold":{},"Offer":{}})",
       "error: invalid value: map, expected map with a single key"},
      {decide, R"({"Skip":{}})", "error: unknown variant `Skip`, expected `Fold` or `Offer`"},
      {need, R"("NextTurn")", R"("NextTurn")"},
      {need, R"({"NextTurn":null})", R"("NextTurn")"},
      {need, R"({"Tools":[]})", R"({"Tools":[]})"},
      {need, R"("Tools")", "error: invalid type: string \"Tools\", expected newtype variant"},
      {need, R"({"Tools":[],"NextTurn":null})",
       "error: invalid value: map, expected map with a single key"},
      {need, R"("Later")", "error: unknown variant `Later`, expected `NextTurn` or `Tools`"},
      {flow,
       R"({"messages":[{"content":{"instruction":"n","state":{"x":1}},"role":"user"}],"need":null,"next_effect_seq":0,"pending_tools":{},"round_results":{},"unknown_strikes":0})",
       R"({"messages":[{"content":{"instruction":"n","state":{"x":1}},"role":"user"}],"need":null,"next_effect_seq":0,"pending_tools":{},"round_results":{},"unknown_strikes":0})"},
      {flow,
       R"({"messages":[],"next_effect_seq":0,"pending_tools":{},"round_results":{},"unknown_strikes":0,"offer":null,"fold_forced":false,"folding":null,"note":1})",
       R"({"messages":[],"need":null,"next_effect_seq":0,"pending_tools":{},"round_results":{},"unknown_strikes":0})"},
      {flow, R"({"pending_tools":{},"round_results":{},"unknown_strikes":0})",
       "error: missing field `messages`"},
      {flow, R"({"messages":[],"next_effect_seq":0,"pending_tools":{},"round_results":{}})",
       "error: missing field `unknown_strikes`"},
      {flow, R"([[],0,{},{},null,0])",
       R"({"messages":[],"need":null,"next_effect_seq":0,"pending_tools":{},"round_results":{},"unknown_strikes":0})"},
      {flow, R"([[],0,{},{},null])",
       "error: invalid length 5, expected struct AbstractFlow with 13 elements"},
      {flow, R"([[],0,{},{},null,0,0,null,false,0,null,false,null,1])",
       "error: invalid length 14, expected fewer elements in array"},
      {flow,
       R"({"messages":[],"next_effect_seq":4294967296,"pending_tools":{},"round_results":{},"unknown_strikes":0})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {flow,
       R"({"messages":[],"next_effect_seq":0,"pending_tools":{"x":{}},"round_results":{},"unknown_strikes":0})",
       "error: invalid value: expected key to be a number in quotes"},
      {flow,
       R"({"messages":[],"next_effect_seq":3,"pending_tools":{"2":["c2","t",null],"10":["c10","t",1]},"round_results":{},"unknown_strikes":0})",
       R"({"messages":[],"need":null,"next_effect_seq":3,"pending_tools":{"10":{"arguments":1,"model_call_id":"c10","tool_name":"t"},"2":{"arguments":null,"model_call_id":"c2","tool_name":"t"}},"round_results":{},"unknown_strikes":0})"},
      {task, R"({"node_idx": 3, "input": null, "attempt": 0, "state": "Queued"})",
       R"({"attempt":0,"input":null,"node_idx":3,"state":"Queued"})"},
      {task, R"([3, null, 0, "Queued"])",
       R"({"attempt":0,"input":null,"node_idx":3,"state":"Queued"})"},
      {task, R"({"node_idx": 3, "input": null, "attempt": 0})", "error: missing field `state`"},
      {task, R"({"node_idx": 3, "input": null, "attempt": 4294967296, "state": "Done"})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {phase, R"("Idle")", R"("Idle")"},
      {phase, R"({"Idle":null})", R"("Idle")"},
      {phase, R"("Open")", "error: invalid type: string \"Open\", expected struct variant"},
      {phase, R"({"Open":[]})", "error: invalid type: sequence, expected struct variant"},
      {phase, R"("Finished")",
       "error: invalid type: string \"Finished\", expected newtype variant"},
      {phase, R"({"Finished":"Completed"})", R"({"Finished":"Completed"})"},
      {phase,
       R"({"Open":{"outstanding":[],"results":{"2":1,"10":null},"send_results":{},"record":[1,[],0,0,[]],"x":1}})",
       R"({"Open":{"outstanding":[],"record":{"clock_close_ms":0,"clock_open_ms":0,"dispatched":[],"edges":[],"superstep":1},"results":{"10":null,"2":1}}})"},
      {phase,
       std::string(R"({"Open":{"outstanding":[)") + key + "," + key +
           R"(],"results":{},"record":[1,[],0,0,[]]}})",
       std::string(R"({"Open":{"outstanding":[)") + key +
           R"(],"record":{"clock_close_ms":0,"clock_open_ms":0,"dispatched":[],"edges":[],"superstep":1},"results":{}}})"},
      {phase, R"({"Open":{"results":{},"record":[1,[],0,0,[]]}})",
       "error: missing field `outstanding`"},
      {record,
       R"({"superstep":1,"edges":[],"clock_open_ms":0,"clock_close_ms":5,"dispatched":[[0,1]],"note":1})",
       R"({"clock_close_ms":5,"clock_open_ms":0,"dispatched":[[0,1]],"edges":[],"superstep":1})"},
      {record, R"([1,[[3,0,"Fired"]],0,0,[],[["/0000",2]],[["/0000",1]],7,[]])",
       R"({"clock_close_ms":0,"clock_open_ms":0,"dispatched":[],"edges":[[3,0,"Fired"]],"resumed_at":7,"spawns":[["/0000",2]],"superstep":1,"task_dispatched":[["/0000",1]]})"},
      {record, R"([1,[],0,0])",
       "error: invalid length 4, expected struct DecisionRecord with 9 elements"},
      {record, R"([1,[],0,0,[],[],[],null,[],1])",
       "error: invalid length 10, expected fewer elements in array"},
      {record, R"([1,[[3,4294967296,"Fired"]],0,0,[]])",
       "error: invalid value: integer `4294967296`, expected u32"},
      {record, R"([1,[[3,0]],0,0,[]])", "error: invalid length 2, expected a tuple of size 3"},
      {record, R"([1,[],0,0,[[1]]])", "error: invalid length 1, expected a tuple of size 2"},
      {foldrec, R"(["decide",1,"n","",2,3,1,5,[],[],[],false])",
       R"({"applied":false,"attempt":2,"dropped":[],"from":1,"kept":[],"kind":"decide","node":"n","seq":3,"to":5,"truncated":[],"v":1})"},
      {foldrec, R"(["decide",1,"n","/0000",2,3,1,5,[1],[2],[3],true,null,{"m":1}])",
       R"({"applied":true,"attempt":2,"dropped":[3],"from":1,"kept":[1],"kind":"decide","node":"n","provenance":{"m":1},"seq":3,"task_path":"/0000","to":5,"truncated":[2],"v":1})"},
      {foldrec, R"(["decide",1,"n","",2,3,1,5,[],[],[]])",
       "error: invalid length 11, expected struct FoldRecord with 14 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input.c_str()), c.output) << c.input;
}

TEST(NodeStateJson, UnitVariants) {
  EXPECT_EQ(*node_state_from_json(Json("Ready")), NodeState::Ready);
  EXPECT_EQ(*node_state_from_json(Json::parse(R"({"Ready":null})")), NodeState::Ready);
  for (const char* bad : {R"({"Ready":1})", R"("ready")", R"({"Ready":null,"Dead":null})", "3"})
    EXPECT_FALSE(node_state_from_json(Json::parse(bad)).ok()) << bad;
  EXPECT_EQ(node_state_to_json(NodeState::AwaitingClient), Json("AwaitingClient"));
  EXPECT_TRUE(is_finished(NodeState::Dead));
  EXPECT_FALSE(is_finished(NodeState::AwaitingClient));
  EXPECT_TRUE(is_in_flight(NodeState::AwaitingClient));
}

}  // namespace
}  // namespace ombry_run
