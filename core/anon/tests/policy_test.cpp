// Anonymisation policies: the JSON forms and their defaults, every
// validation message in check order, action texts, action_for, and the
// canonical form that is stored and hashed.
#include <gtest/gtest.h>

#include <string>

#include "core/anon/policy.h"

namespace ombry_core::anon {
namespace {

constexpr const char* kV = "VAL-E001: validation error: ";

std::string error_of(const std::string& json) {
  auto p = AnonPolicy::from_json(json);
  return p ? std::string("ok") : p.error().message();
}

TEST(AnonPolicy, EmptyObjectAndArrayAreTheDefault) {
  for (const char* json : {"{}", "[]", " \n\t{ }\r\n"}) {
    auto p = AnonPolicy::from_json(json);
    ASSERT_TRUE(p) << json;
    EXPECT_EQ(*p, AnonPolicy{});
  }
  EXPECT_EQ(AnonPolicy{}.to_json(),
            R"({"mode":"egress","categories":{},"default_action":"pseudonym","custom_terms":[],)"
            R"("scope":"context","placeholder":"[{CATEGORY}_{ID}]","min_confidence":0.5,)"
            R"("detectors":["tier0"]})");
}

TEST(AnonPolicy, ValidationMessages) {
  struct Case {
    const char* json;
    const char* message;  // after the VAL-E001 prefix; "ok" passes
  };
  const Case cases[] = {
      {R"({"mode":"Egress"})",
       "invalid anonymization policy: unknown mode 'Egress' (expected off, egress, ingress, both, "
       "or audit)"},
      {R"({"mode":"x","placeholder":"[{ID}]"})",
       "invalid anonymization policy: unknown mode 'x' (expected off, egress, ingress, both, or "
       "audit)"},
      {R"({"scope":"global"})",
       "invalid anonymization policy: unknown scope 'global' (expected context, session, or "
       "memory)"},
      {R"({"placeholder":"<{ID}>"})",
       "invalid anonymization policy: placeholder template must contain {CATEGORY} and {ID}"},
      {R"({"placeholder":"<{ID}:{CATEGORY}>"})", "ok"},
      {R"({"min_confidence":1})", "ok"},
      {R"({"min_confidence":-0.0})", "ok"},
      {R"({"min_confidence":1.0000001})",
       "invalid anonymization policy: min_confidence must be within 0.0..=1.0"},
      {R"({"min_confidence":-0.01})",
       "invalid anonymization policy: min_confidence must be within 0.0..=1.0"},
      {R"({"min_confidence":1e400})",
       "invalid anonymization policy: min_confidence must be within 0.0..=1.0"},
      {R"({"default_action":"generalize"})",
       "invalid anonymization policy default_action: VAL-E001: validation error: unknown "
       "generalization 'generalize' (expected generalize:month, generalize:year, or "
       "generalize:decade)"},
      {R"({"default_action":"Generalize:month"})",
       "invalid anonymization policy default_action: VAL-E001: validation error: unknown "
       "anonymization action 'Generalize:month' (expected pseudonym, mask, redact, "
       "generalize:<bucket>, or allow)"},
      {R"({"default_action":"generalize:week"})",
       "invalid anonymization policy default_action: VAL-E001: validation error: unknown "
       "generalization 'generalize:week' (expected generalize:month, generalize:year, or "
       "generalize:decade)"},
      {R"({"categories":{"":"mask"}})", "invalid anonymization policy: empty category name"},
      {R"({"categories":{" ":"mask"}})", "ok"},
      {R"({"categories":{"email":"hide"}})",
       "invalid anonymization policy for category 'email': VAL-E001: validation error: unknown "
       "anonymization action 'hide' (expected pseudonym, mask, redact, generalize:<bucket>, or "
       "allow)"},
      {R"({"detectors":[]})",
       "invalid anonymization policy: detectors must not be empty (use [\"tier0\"])"},
      {R"({"detectors":["tier0","tier0"]})", "ok"},
      {R"({"detectors":["TIER0"]})",
       "invalid anonymization policy: unknown detector 'TIER0' (expected tier0, ner, or llm)"},
      {R"({"vault":true})",
       "invalid anonymization policy: vault persistence needs scope \"session\" or \"memory\" "
       "\u2014 context-scope mappings are ephemeral by definition"},
      {R"({"vault":true,"scope":"session"})", "ok"},
      {R"({"vault":true,"scope":"memory","vault_ttl_days":0})", "ok"},
      {R"({"vault_ttl_days":30})",
       "invalid anonymization policy: vault_ttl_days needs vault: true"},
      {R"({"vault":true,"scope":"session","vault_ttl_days":-1})",
       "invalid anonymization policy: vault_ttl_days must be a non-negative, finite number"},
      {R"({"vault":true,"scope":"session","vault_ttl_days":1e999})",
       "invalid anonymization policy: vault_ttl_days must be a non-negative, finite number"},
      {R"({"vault_ttl_days":null,"because":null})", "ok"},
      {R"({"custom_terms":["ok"," \u3000 "]})",
       "invalid anonymization policy: empty custom_terms entry"},
      {R"({"known":[{"value":"  "}]})", "invalid anonymization policy: empty known[].value entry"},
      {R"({"known":[{"value":"Ann","category":"\t"}]})",
       "invalid anonymization policy: empty known[].category entry"},
  };
  for (const auto& c : cases) {
    std::string want = std::string(c.message) == "ok" ? "ok" : kV + std::string(c.message);
    EXPECT_EQ(error_of(c.json), want) << c.json;
  }
}

TEST(AnonPolicy, ReaderErrorsCarryThePrefixAndPosition) {
  const char* bad[] = {
      R"({"Mode":"egress"})",                                   // unknown key (case differs)
      R"({"mode":"egress","mode":"egress"})",                   // repeated key
      R"({"vault":"yes"})",                                     // wrong type
      R"({"mode":null})",                                       // null only for the optional fields
      R"({} x)",                                                // trailing text
      R"({"co_occurrence":[{"when":"a","as_category":"b"}]})",  // missing near
      R"({"co_occurrence":[{"when":"a","when":"a","near":"b","as_category":"c"}]})",
      R"({"co_occurrence":[{"when":"a","near":"b","within_chars":-1,"as_category":"c"}]})",
      R"({"co_occurrence":[{"when":"a","near":"b","within_chars":1.5,"as_category":"c"}]})",
      R"(["egress",{},"pseudonym",[],{},[],"context","[{CATEGORY}_{ID}]",0.5,["tier0"],false,null,null,[],1])",
      R"(5)",
      R"({"known":[7]})",
      R"({"mode":"egress")",
  };
  for (const char* json : bad) {
    std::string e = error_of(json);
    EXPECT_TRUE(e.starts_with(std::string(kV) + "invalid anonymization policy: ")) << json << e;
    EXPECT_NE(e.find(" at line 1 column "), std::string::npos) << json << e;
  }
  EXPECT_NE(error_of("5").find("expected struct AnonPolicy"), std::string::npos);
  EXPECT_NE(error_of(R"({"known":[7]})").find("expected struct KnownIdentity"), std::string::npos);
  EXPECT_NE(error_of(R"({"co_occurrence":[true]})").find("expected struct CoOccurrence"),
            std::string::npos);
  EXPECT_NE(error_of("{\n\n  \"Mode\": 1}").find("at line 3 column"), std::string::npos);
}

TEST(AnonPolicy, InnerRecordsDefaultsAndPositionalForms) {
  auto p = AnonPolicy::from_json(
      R"({"known":[{"value":"Ann Lee","extra":1},["Bob Ray","staff"]],)"
      R"("co_occurrence":[{"when":"person","near":"date","as_category":"patient"},["a","b",7,"c"]],)"
      R"("categories":{"email":"mask","email":"redact"},"term_sets":{"b":["x"],"a":["y"]}})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->known[0], (KnownIdentity{"Ann Lee", "person"}));
  EXPECT_EQ(p->known[1], (KnownIdentity{"Bob Ray", "staff"}));
  EXPECT_EQ(p->co_occurrence[0].within_chars, 120U);
  EXPECT_EQ(p->co_occurrence[1], (CoOccurrence{"a", "b", 7, "c"}));
  EXPECT_EQ(p->categories.at("email"), "redact");  // the last repeated key wins
  auto positional = AnonPolicy::from_json(R"(["audit",{"phone":"mask"}])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->mode, "audit");
  EXPECT_EQ(positional->categories.at("phone"), "mask");
  EXPECT_EQ(positional->scope, "context");
}

TEST(AnonPolicy, CanonicalFormRoundTrips) {
  const char* json =
      R"({"mode":"both","categories":{"b":"mask","a":"generalize:year"},"default_action":"redact",)"
      R"("custom_terms":["blue \"x\""],"term_sets":{"z":["q"],"drug":["aspirin"]},)"
      R"("co_occurrence":[{"when":"person","near":"date","within_chars":10,"as_category":"p"}],)"
      R"("scope":"memory","placeholder":"<{CATEGORY}:{ID}>","min_confidence":0.1,)"
      R"("detectors":["tier0","ner"],"vault":true,"vault_ttl_days":2.5,"because":"law",)"
      R"("known":[{"value":"Ann Lee","category":"person"}]})";
  auto p = AnonPolicy::from_json(json);
  ASSERT_TRUE(p) << p.error().message();
  std::string canon = p->to_json();
  EXPECT_EQ(
      canon,
      R"({"mode":"both","categories":{"a":"generalize:year","b":"mask"},)"
      R"("default_action":"redact","custom_terms":["blue \"x\""],)"
      R"("term_sets":{"drug":["aspirin"],"z":["q"]},)"
      R"("co_occurrence":[{"when":"person","near":"date","within_chars":10,"as_category":"p"}],)"
      R"("scope":"memory","placeholder":"<{CATEGORY}:{ID}>","min_confidence":0.1,)"
      R"("detectors":["tier0","ner"],"vault":true,"vault_ttl_days":2.5,"because":"law",)"
      R"("known":[{"value":"Ann Lee","category":"person"}]})");
  auto back = AnonPolicy::from_json(canon);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *p);
}

TEST(AnonPolicy, ActionsAndActionFor) {
  struct Case {
    const char* text;
    Action::Kind kind;
    Bucket bucket;
    int rank;
  };
  const Case cases[] = {
      {"allow", Action::Kind::Allow, Bucket::Month, 0},
      {"pseudonym", Action::Kind::Pseudonym, Bucket::Month, 1},
      {"generalize:decade", Action::Kind::Generalize, Bucket::Decade, 2},
      {"generalize:year", Action::Kind::Generalize, Bucket::Year, 2},
      {"mask", Action::Kind::Mask, Bucket::Month, 3},
      {"redact", Action::Kind::Redact, Bucket::Month, 4},
  };
  for (const auto& c : cases) {
    auto a = Action::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->kind, c.kind);
    if (c.kind == Action::Kind::Generalize) EXPECT_EQ(a->bucket, c.bucket);
    EXPECT_EQ(a->rank(), c.rank);
  }
  EXPECT_FALSE(Action::parse(" mask"));
  AnonPolicy p;
  p.categories["email"] = "mask";
  p.categories["broken"] = "nonsense";  // bypassed validation: fails closed
  p.default_action = "allow";
  EXPECT_EQ(AnonPolicy::action_for(p, "email").kind, Action::Kind::Mask);
  EXPECT_EQ(AnonPolicy::action_for(p, "EMAIL").kind, Action::Kind::Allow);
  EXPECT_EQ(AnonPolicy::action_for(p, "broken").kind, Action::Kind::Redact);
}

}  // namespace
}  // namespace ombry_core::anon
