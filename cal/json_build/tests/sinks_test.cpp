// The sinks, the limits of the builder and the trigger declaration checks:
// the cases that need large or generated inputs, or a sink's own state.
#include <string>

#include <gtest/gtest.h>

#include "cal/json_build/json_build.h"
#include "cal/json_build/sinks.h"
#include "core/format/serialize.h"

namespace ombry_cal::json_build {
namespace {

const std::string kHash(64, 'a');

std::int64_t clock_a() { return 1700000000000; }
std::int64_t clock_b() { return 1700000009999; }

Json fact() { return Json{{"subject", "s"}, {"relation", "r"}, {"object", "o"}}; }

std::string message_of(std::string_view kind, const Json& fields) {
  auto r = build_typed_grain(kind, fields);
  return r.ok() ? "accepted" : r.error().message();
}

// A value of `depth` nested arrays around a number.
Json nested(std::size_t depth) {
  Json v = 1;
  for (std::size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

TEST(GrainFromJson, RelatedListHoldsAtMost64Links) {
  Json links = Json::array();
  for (int i = 0; i < 64; ++i) links.push_back({{"hash", kHash}, {"relation_type", "r"}});
  Json f = fact();
  f["related_to"] = links;
  EXPECT_EQ(message_of("fact", f), "accepted");
  // The count is refused before any entry is looked at.
  f["related_to"].push_back("not even an object");
  EXPECT_EQ(message_of("fact", f),
            "VAL-E001: validation error: 'related_to' has 65 entries; the maximum is 64");
}

TEST(GrainFromJson, DeepValuesAreRefusedBeforeAnyCopy) {
  Json f = fact();
  f["extra"] = nested(255);
  EXPECT_EQ(message_of("fact", f), "accepted");
  f["extra"] = nested(256);
  EXPECT_EQ(message_of("fact", f), "FMT-E001: format error: msgpack nesting too deep");
  // Far deeper than any stack would survive a recursive copy.
  f["extra"] = nested(200000);
  EXPECT_EQ(message_of("fact", f), "FMT-E001: format error: msgpack nesting too deep");
  Json t = {{"tool_name", "t"}, {"input", nested(100000)}};
  EXPECT_EQ(message_of("tool", t), "FMT-E001: format error: msgpack nesting too deep");
  // The whole-object checks still come first.
  f["run_id"] = 5;
  EXPECT_EQ(message_of("fact", f), "VAL-E001: validation error: 'run_id' must be a string");
}

TEST(GrainFromJson, FieldsMustBeAnObject) {
  EXPECT_EQ(message_of("fact", Json::array()),
            "VAL-E001: validation error: grain fields must be a JSON object");
  EXPECT_EQ(message_of("fact", Json()),
            "VAL-E001: validation error: grain fields must be a JSON object");
}

TEST(AddressSink, HashEqualsTheSerialisersAndFollowsTheClock) {
  AddressSink a(clock_a), b(clock_b);
  auto ha = build_grain_from_json("fact", fact(), a);
  auto hb = build_grain_from_json("fact", fact(), b);
  ASSERT_TRUE(ha.ok() && hb.ok());
  types::Fact g("s", "r", "o");
  EXPECT_EQ(*ha, ombry_core::format::serialize::serialize_grain(g, clock_a)->hash);
  // Without a creation time the address depends on the moment of the call.
  EXPECT_NE(*ha, *hb);
  Json stamped = fact();
  stamped["created_at"] = 5;
  EXPECT_EQ(*build_grain_from_json("fact", stamped, a), *build_grain_from_json("fact", stamped, b));
}

TEST(AddressSink, OversizedGrainFailsWithTheEncodersError) {
  Json f = fact();
  f["object"] = std::string(17 * 1024 * 1024, 'x');
  AddressSink a(clock_a);
  auto r = build_grain_from_json("fact", f, a);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("grain too large"), std::string::npos) << r.error().message();
}

TEST(CollectSink, KeepsIndependentCopiesInOrder) {
  CollectSink sink;
  ASSERT_TRUE(build_grain_from_json("fact", fact(), sink).ok());
  ASSERT_TRUE(build_grain_from_json("event", Json{{"content", "c"}}, sink).ok());
  ASSERT_FALSE(build_grain_from_json("event", Json::object(), sink).ok());
  ASSERT_EQ(sink.grains().size(), 2u);
  EXPECT_EQ(sink.grains()[0]->grain_type(), types::GrainType::Fact);
  EXPECT_EQ(sink.grains()[1]->grain_type(), types::GrainType::Event);
  const auto* f = dynamic_cast<const types::Fact*>(sink.grains()[0].get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->subject, "s");
}

std::string validate(const Json& fields) {
  ValidateTriggerOnly sink;
  auto r = build_grain_from_json("trigger", fields, sink);
  return r.ok() ? "ok" : r.error().message();
}

TEST(ValidateTriggerOnly, RunsTheDeclarationChecksAndFailsClosed) {
  const std::string V = "VAL-E001: validation error: ";
  struct Case {
    Json fields;
    std::string want;
  };
  const Case cases[] = {
      {{{"kind", "manual"}, {"workflow", "sha256:" + kHash}}, "ok"},
      {{{"kind", "webhook"},
        {"workflow", kHash},
        {"context_query", "daily_digest ( $a = /x , $b=/y/0 )"}},
       "ok"},
      // The builder's own coherence check comes first.
      {{{"kind", "interval"}, {"workflow", kHash}},
       V + "a interval trigger needs a non-zero interval_secs"},
      {{{"kind", "manual"}, {"workflow", "abc"}},
       V + "TRG-E002: workflow abc does not resolve: invalid hex hash: Odd number of digits "
           "\xE2\x80\x94 a workflow is named by its 64-hex content address, optionally prefixed "
           "`sha256:`"},
      {{{"kind", "manual"}, {"workflow", kHash}, {"context_query", "q($a = /x"}},
       V + "TRG-E001: malformed trigger declaration: context_query: missing closing ')' after "
           "parameter bindings"},
      {{{"kind", "schedule"}, {"workflow", kHash}, {"cron", "0 * * * *"}},
       V + "TRG-E006: schedule \"0 * * * *\" is unusable: cron schedules are not supported yet"},
      {{{"kind", "composite"},
        {"workflow", kHash},
        {"members", {{"a", "x"}, {"b", "y"}}},
        {"predicate", {{"all", {"a"}}}}},
       V + "TRG-E001: malformed trigger declaration: composite predicates are not supported yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.fields), c.want) << c.fields.dump();
  ValidateTriggerOnly sink;
  auto r = build_grain_from_json("fact", fact(), sink);
  ASSERT_FALSE(r.ok());
}

TEST(ContextQuery, ParsesNameAndBindings) {
  auto ok = parse_context_query("  daily_digest ( $a = /x , $b=/y/0 ) ");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->name, "daily_digest");
  ASSERT_EQ(ok->bindings.size(), 2u);
  EXPECT_EQ(ok->bindings[1], (std::pair<std::string, std::string>{"b", "/y/0"}));
  EXPECT_TRUE(parse_context_query("daily_digest")->bindings.empty());
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"daily_digest()",
       "empty parameter list \xE2\x80\x94 drop the parentheses for a parameterless query"},
      {"q($a = /x", "missing closing ')' after parameter bindings"},
      {"q($a = /x,)", "binding \"\" is not of the form $param = /json/pointer"},
      {"q(a=/x)", "parameter \"a\" must start with '$'"},
      {"q($a-b=/x)", "$a-b is not a parameter name (allowed: [A-Za-z0-9_])"},
      {"q($a=x)", "pointer \"x\" for $a must be a JSON pointer starting with '/'"},
      {"q($a=/x, $a=/y)", "parameter $a is bound twice"},
      {"my query", "\"my query\" is not a saved-query name (allowed: [A-Za-z0-9_.-])"},
      {"", "\"\" is not a saved-query name (allowed: [A-Za-z0-9_.-])"},
  };
  for (const auto& c : cases) {
    auto r = parse_context_query(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace ombry_cal::json_build
