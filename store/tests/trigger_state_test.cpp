// Trigger state rows: the lenient reader, the compact writer and the
// compare-and-set between evaluators.
#include "store/trigger_state.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::open_ok;
using testing::StoreDir;

TEST(StoreTriggerState, ReaderForms) {
  EXPECT_EQ(parse_trigger_state(" {} \n").value(), TriggerState{});
  auto extra = parse_trigger_state(R"({"fence":3,"future_field":{"x":[1]},"paused":true})").value();
  EXPECT_EQ(extra.fence, 3u);
  EXPECT_TRUE(extra.paused);
  EXPECT_EQ(trigger_state_json(extra),
            R"({"fence":3,"paused":true,"exhausted":false,"consecutive_failures":0})");
  auto arr = parse_trigger_state(R"([10, null, "c"])").value();
  EXPECT_EQ(arr.next_due_at, 10);
  EXPECT_FALSE(arr.last_fired_at);
  EXPECT_EQ(arr.cursor, "c");
  EXPECT_EQ(arr.fence, 0u);
  auto part = parse_trigger_state(
                  R"({"partials":{"k":{"members":{"b":2,"a":1,"a":3},"started_ms":9},"j":[{}]}})")
                  .value();
  ASSERT_EQ(part.partials.size(), 2u);
  EXPECT_EQ(part.partials["k"].members, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(part.partials["j"].started_ms, 0);

  const char* bad[] = {
      "not json",
      R"({"fence":1} x)",
      R"({"fence":-1})",
      R"({"consecutive_failures":4294967296})",
      R"({"next_due_at":1.5})",
      R"({"fence":1,"fence":2})",
      R"({"partials":{"k":{"started_ms":1,"started_ms":2}}})",
      R"([1,2,3,4,5,6,7,false,false,0,null,{},9])",
      R"("text")",
      R"({"partials":{"k":5}})",
      R"({"paused":"yes"})",
  };
  for (const char* text : bad) {
    auto r = parse_trigger_state(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
  EXPECT_NE(parse_trigger_state(R"({"fence":1,"fence":2})").error().find("duplicate field `fence`"),
            std::string::npos);
  EXPECT_NE(parse_trigger_state(R"("text")").error().find("expected a trigger state"),
            std::string::npos);
  EXPECT_NE(parse_trigger_state(R"({"partials":{"k":5}})").error().find("expected a partial match"),
            std::string::npos);
}

TEST(StoreTriggerState, WriterOrderAndDefaults) {
  TriggerState s;
  EXPECT_EQ(trigger_state_json(s),
            R"({"fence":0,"paused":false,"exhausted":false,"consecutive_failures":0})");
  s.next_due_at = 5;
  s.last_fired_at = -1;
  s.cursor = "c\"1";
  s.op_cursor = 7;
  s.claimed_by = "node";
  s.lease_until = 8;
  s.fence = 2;
  s.exhausted = true;
  s.consecutive_failures = 4294967295u;
  s.last_error = "boom";
  s.partials["z"] = PartialMatch{};
  s.partials["a"] = PartialMatch{{{"m2", 2}, {"m1", 1}}, 4};
  const std::string text = trigger_state_json(s);
  EXPECT_EQ(text,
            R"({"next_due_at":5,"last_fired_at":-1,"cursor":"c\"1","op_cursor":7,)"
            R"("claimed_by":"node","lease_until":8,"fence":2,"paused":false,"exhausted":true,)"
            R"("consecutive_failures":4294967295,"last_error":"boom","partials":{"a":{"members":)"
            R"({"m1":1,"m2":2},"started_ms":4},"z":{"members":{},"started_ms":0}}})");
  EXPECT_EQ(parse_trigger_state(text).value(), s);
}

TEST(StoreTriggerState, CompareAndSet) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  EXPECT_FALSE(h.trigger_state("t1").value());
  TriggerState s;
  s.fence = 1;
  EXPECT_TRUE(h.put_trigger_state("t1", std::nullopt, s).value());
  EXPECT_FALSE(h.put_trigger_state("t1", std::nullopt, s).value());
  auto read = h.trigger_state("t1").value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, s);
  EXPECT_EQ(read->second, trigger_state_json(s));
  TriggerState a = s;
  a.fence = 2;
  TriggerState b = s;
  b.fence = 3;
  EXPECT_TRUE(h.put_trigger_state("t1", read->second, a).value());
  EXPECT_FALSE(h.put_trigger_state("t1", read->second, b).value());
  EXPECT_EQ(h.trigger_state("t1").value()->first.fence, 2u);
  // Unreadable rows are reported and left as they are.
  ASSERT_TRUE(h.meta_put("trg:bad", "{oops").ok());
  auto bad = h.trigger_state("bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind(
                "VAL-E001: validation error: unreadable trigger state for bad: ", 0),
            0u);
  EXPECT_EQ(h.meta_get("trg:bad").value(), "{oops");
}

}  // namespace
}  // namespace ombry_store
