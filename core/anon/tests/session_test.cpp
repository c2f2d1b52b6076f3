// Sessions and tokens (counter and keyed, seeding, eviction, scrubbing,
// mapping ids, HMAC), token mappings and rehydration, and the one-shot
// anonymiser. The clash cases are the ones a session must refuse rather
// than remap: one token never stands for two values.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "core/anon/mapping.h"
#include "core/anon/oneshot.h"
#include "core/anon/session.h"

namespace ombry_core::anon {
namespace {

TokenKey key_of(std::uint8_t start) {
  TokenKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

SessionAnonymizer counter(AnonPolicy p = {}) {
  auto s = SessionAnonymizer::create(std::move(p));
  EXPECT_TRUE(s);
  return std::move(*s);
}

SessionAnonymizer keyed(const TokenKey& k, AnonPolicy p = {}) {
  auto s = SessionAnonymizer::new_keyed(std::move(p), k);
  EXPECT_TRUE(s);
  return std::move(*s);
}

std::string token(SessionAnonymizer& s, std::string_view c, std::string_view v) {
  auto t = s.token_for(c, v);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t ? *t : "";
}

TEST(Session, CounterTokens) {
  auto s = counter();
  EXPECT_EQ(token(s, "email", "a@x.org"), "[EMAIL_1]");
  EXPECT_EQ(token(s, "email", "b@x.org"), "[EMAIL_2]");
  EXPECT_EQ(token(s, "email", "a@x.org"), "[EMAIL_1]");
  EXPECT_EQ(token(s, "phone", "555"), "[PHONE_1]");
  EXPECT_EQ(s.fresh_entries().size(), 3U);
  // A text that already holds [EMAIL_1] never gets that token issued.
  auto t = counter();
  auto out = t.transform_text_with("[EMAIL_1] wrote from ann@example.org", {}, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, "[EMAIL_1] wrote from [EMAIL_2]");
  EXPECT_EQ(out->second, 1U);
}

TEST(Session, CategoriesWithOneUpperFormNeverShareAToken) {
  auto s = counter();
  EXPECT_EQ(token(s, "e-mail", "first"), "[E_MAIL_1]");
  EXPECT_EQ(token(s, "e_mail", "second"), "[E_MAIL_2]");
  EXPECT_EQ(token(s, "E-Mail", "third"), "[E_MAIL_3]");
  auto back = rehydrate_with_template("[E_MAIL_1] [E_MAIL_2] [E_MAIL_3]", s.value_by_token(),
                                      default_placeholder());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "first second third");
}

TEST(Session, KeyedTokens) {
  TokenKey k = key_of(1);
  auto a = keyed(k);
  auto b = keyed(k);
  std::string t = token(a, "email", "ann@example.org");
  EXPECT_EQ(token(b, "email", "ann@example.org"), t);
  EXPECT_EQ(t, derived_token(default_placeholder(), k, "email", "ann@example.org"));
  ASSERT_EQ(t.size(), std::string("[EMAIL_12345678]").size());
  EXPECT_EQ(t.substr(7, 8).find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = token(a, "Email", "ann@example.org");
  EXPECT_TRUE(upper.starts_with("[EMAIL_"));
  EXPECT_NE(upper, t);  // the raw category enters the MAC
  auto other = keyed(key_of(2));
  EXPECT_NE(token(other, "email", "ann@example.org"), t);
}

TEST(Session, KeyedClashFailsClosedAndKeepsTheMapping) {
  // Two values whose 32-bit identifiers collide under this key.
  TokenKey k = key_of(0);
  auto s = keyed(k);
  EXPECT_EQ(token(s, "email", "user50935@example.org"), "[EMAIL_04c52300]");
  auto second = s.token_for("email", "user76403@example.org");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Validation);
  EXPECT_EQ(second.error().message().find("user76403"), std::string::npos);  // no value leaks
  EXPECT_EQ(s.value_by_token().at("[EMAIL_04c52300]"), "user50935@example.org");
  EXPECT_EQ(s.fresh_entries().size(), 1U);
  // The same through a seeded mapping: the seeded value is kept.
  auto t = keyed(k);
  std::string derived = derived_token(default_placeholder(), k, "email", "ann@example.org");
  t.seed({{derived, "someone else"}});
  auto text = t.transform_text_with("mail ann@example.org", {}, {});
  ASSERT_FALSE(text);  // no text at all, clear or rewritten
  EXPECT_EQ(t.value_by_token().at(derived), "someone else");
}

TEST(Session, KeyedTokensSurviveEviction) {
  TokenKey k = key_of(3);
  auto s = keyed(k);
  std::vector<std::string> first;
  for (int i = 0; i < 5000; ++i) first.push_back(token(s, "person", "p" + std::to_string(i)));
  s.evict_to(kLiveSessionBound);
  EXPECT_EQ(s.size(), 4096U);
  EXPECT_FALSE(s.value_by_token().contains(first[0]));
  for (int i = 0; i < 5000; i += 499)
    EXPECT_EQ(token(s, "person", "p" + std::to_string(i)), first[i]);
  EXPECT_EQ(s.value_by_token().at(first[0]), "p0");
}

TEST(Session, EvictionNeverReusesCounterTokens) {
  auto s = counter();
  token(s, "email", "a");
  token(s, "email", "b");
  s.evict_to(0);
  EXPECT_EQ(s.size(), 0U);
  EXPECT_TRUE(s.value_by_token().empty());
  EXPECT_EQ(token(s, "email", "a"), "[EMAIL_3]");
}

TEST(Session, Seed) {
  auto s = counter();
  s.seed({{"[EMAIL_7]", "v"}, {"[EMAIL 7]", "w"}, {"[PHONE_1a2b3c4d]", "x"}});
  EXPECT_EQ(token(s, "EMAIL", "v"), "[EMAIL_7]");   // keyed by the token's upper form
  EXPECT_EQ(token(s, "custom", "w"), "[EMAIL 7]");  // not token-shaped: "custom"
  EXPECT_EQ(token(s, "email", "new"), "[EMAIL_8]");
  EXPECT_EQ(token(s, "phone", "y"), "[PHONE_1]");  // hex identifiers change no counter
  EXPECT_EQ(s.fresh_entries().size(), 2U);         // seeded pairs are not fresh
  // Re-seeding a token with another value leaves no forward entry behind.
  s.seed({{"[EMAIL_7]", "v2"}});
  auto again = s.token_for("EMAIL", "v");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, "[EMAIL_7]");
  EXPECT_EQ(s.value_by_token().at("[EMAIL_7]"), "v2");
}

TEST(Session, ScrubAndFreshEntries) {
  auto s = counter();
  token(s, "email", "v");
  token(s, "person", "v");
  token(s, "person", "w");
  EXPECT_EQ(s.scrub_values({"v"}), 2U);
  EXPECT_EQ(s.value_by_token(), (TokenMapping{{"[PERSON_2]", "w"}}));
  ASSERT_EQ(s.fresh_entries().size(), 1U);
  auto taken = s.take_fresh_entries();
  EXPECT_TRUE(s.fresh_entries().empty());
  token(s, "person", "z");
  s.restore_fresh_entries(taken);  // a failed flush hands them back, oldest first
  ASSERT_EQ(s.fresh_entries().size(), 2U);
  EXPECT_EQ(s.fresh_entries()[0].first, "[PERSON_2]");
  EXPECT_EQ(s.fresh_entries()[1].first, "[PERSON_3]");
}

TEST(Session, TransformValue) {
  AnonPolicy p;
  p.categories = {
      {"account_number", "redact"}, {"ok", "allow"}, {"card", "mask"}, {"dob", "generalize:year"}};
  auto s = counter(p);
  EXPECT_EQ(*s.transform_value("account_number", "123"), "[REDACTED:ACCOUNT_NUMBER]");
  EXPECT_EQ(*s.transform_value("ok", "same"), "same");
  EXPECT_EQ(*s.transform_value("card", "4111 1111"), "4*** 1***");
  EXPECT_EQ(*s.transform_value("dob", "1990-04-02"), "1990");
  EXPECT_EQ(*s.transform_value("person", "Ann"), "[PERSON_1]");
}

TEST(Session, ConstructionAndMappingId) {
  AnonPolicy memory;
  memory.scope = "memory";
  auto refused = SessionAnonymizer::create(memory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "VAL-E001: validation error: anonymization scope \"memory\" needs a token key \u2014 "
            "use SessionAnonymizer::new_keyed (the store derives it from the file's encryption "
            "key)");
  EXPECT_TRUE(SessionAnonymizer::new_keyed(memory, key_of(0)));
  AnonPolicy bad;
  bad.mode = "nope";
  EXPECT_FALSE(SessionAnonymizer::create(bad));

  auto s = counter();
  std::string empty_id = *s.mapping_id(std::nullopt);
  // An empty session covers the policy JSON, 0x1F and the scope only.
  std::string input = AnonPolicy{}.to_json() + "\x1f" + "context";
  TokenKey zero{};
  auto mac = hmac_sha256(zero, bytes(input));
  EXPECT_EQ(empty_id, ombry::hex::encode(std::span<const std::uint8_t>(mac).first(8)));
  EXPECT_EQ(*s.mapping_id(std::nullopt), empty_id);
  token(s, "email", "a");
  std::string one = *s.mapping_id(std::nullopt);
  EXPECT_NE(one, empty_id);
  EXPECT_EQ(one.size(), 16U);
  TokenKey k = key_of(9);
  EXPECT_NE(*s.mapping_id(std::span<const std::uint8_t>(k)), one);
}

TEST(Session, HmacVectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ombry::hex::encode(hmac_sha256(bytes(c.key), bytes(c.data))), c.mac);
  }
}

TEST(Mapping, FromJson) {
  auto m = mapping_from_json(R"( {"[EMAIL_1]":"a","[EMAIL_1]":"b","":"c"} )");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (TokenMapping{{"", "c"}, {"[EMAIL_1]", "b"}}));
  for (const char* bad : {R"(["a"])", R"({"[X_1]":5})", R"({"a":"b"} x)", "", "{"}) {
    auto e = mapping_from_json(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().message().starts_with(
        "VAL-E001: validation error: invalid anonymization mapping: "))
        << e.error().message();
    EXPECT_NE(e.error().message().find(" at line 1 column "), std::string::npos);
  }
}

TEST(Mapping, TokenParts) {
  const std::string d = default_placeholder();
  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_token_parts(d, "[EMAIL_1]"), (P{{"EMAIL", "1"}}));
  EXPECT_EQ(parse_token_parts(d, "[ACCOUNT_NUMBER_12]"), (P{{"ACCOUNT_NUMBER", "12"}}));
  EXPECT_EQ(parse_token_parts(d, "[EMAIL_00ab12cd]"), (P{{"EMAIL", "00ab12cd"}}));
  for (const char* no : {"[email_1]", "[EMAIL_]", "EMAIL_1", "[EMAIL_1] "}) {
    EXPECT_EQ(parse_token_parts(d, no), std::nullopt) << no;
  }
  EXPECT_EQ(parse_token_parts("({ID}:{CATEGORY})", "(7:EMAIL)"), (P{{"EMAIL", "7"}}));
  EXPECT_EQ(parse_token_parts("{x}{CATEGORY}.{ID}", "{x}A.1"), (P{{"A", "1"}}));
  EXPECT_EQ(template_shaped_tokens("x[EMAIL_1]y [Email_1] [EMAIL_1]", d),
            (std::set<std::string>{"[EMAIL_1]"}));
}

TEST(Mapping, Rehydrate) {
  const std::string d = default_placeholder();
  struct Case {
    const char* text;
    TokenMapping mapping;
    const char* out;
    std::size_t replaced;
    std::vector<std::string> unmatched;
  };
  const std::vector<Case> cases = {
      {"x [EMAIL_12] y", {{"[EMAIL_1]", "a"}, {"[EMAIL_12]", "b"}}, "x b y", 1, {}},
      {"ABCD", {{"AB", "1"}, {"ABC", "2"}}, "2D", 1, {}},
      {"[EMAIL_1][EMAIL_1]", {{"[EMAIL_1]", "a"}}, "aa", 2, {}},
      {"[PHONE_9] [PHONE_9] [EMAIL_1]",
       {{"[EMAIL_1]", "a"}},
       "[PHONE_9] [PHONE_9] a",
       1,
       {"[PHONE_9]"}},
      {"[EMAIL_1]", {{"[EMAIL_1]", "[X_2]"}}, "[X_2]", 1, {"[X_2]"}},
      {"Rene\xCC\x81 [B_1] [A_1]", {}, "Ren\xC3\xA9 [B_1] [A_1]", 0, {"[A_1]", "[B_1]"}},
  };
  for (const auto& c : cases) {
    auto r = rehydrate_with_template(c.text, c.mapping, d);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->text, c.out);
    EXPECT_EQ(r->replaced, c.replaced);
    EXPECT_EQ(r->unmatched, c.unmatched);
  }
  auto empty_key = rehydrate_with_template("x", {{"", "v"}}, d);
  ASSERT_FALSE(empty_key);
  EXPECT_EQ(empty_key.error().message(),
            "VAL-E001: validation error: invalid anonymization mapping: empty placeholder key");
}

TEST(Session, RoundTripThroughRehydration) {
  auto s = counter();
  auto out =
      s.transform_text_with("ann@example.org called 555-123-4567 about ann@example.org", {}, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, "[EMAIL_1] called [PHONE_1] about [EMAIL_1]");
  auto back = rehydrate_with_template(out->first, s.value_by_token(), s.policy().placeholder);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "ann@example.org called 555-123-4567 about ann@example.org");
}

TEST(OneShot, Anonymize) {
  AnonPolicy memory;
  memory.scope = "memory";
  auto no_key = anonymize("ann@example.org", memory, {}, std::nullopt);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(),
            "VAL-E001: validation error: anonymization scope \"memory\" needs a key (pass key_hex; "
            "value-derived tokens are keyed by design)");
  std::string key = "caller key";
  auto a = anonymize("to ann@example.org", memory, {}, bytes(key));
  auto b = anonymize("to ann@example.org", memory, {}, bytes(key));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text, b->text);
  EXPECT_EQ(a->mapping_id, b->mapping_id);
  EXPECT_EQ(a->replaced, 1U);
  EXPECT_EQ(a->mapping.size(), 1U);
  EXPECT_TRUE(a->text.starts_with("to [EMAIL_"));
  EXPECT_EQ(a->text.size(), std::string("to [EMAIL_12345678]").size());

  auto ctx = anonymize("to ann@example.org", AnonPolicy{}, {}, bytes(key));
  auto ctx_nokey = anonymize("to ann@example.org", AnonPolicy{}, {}, std::nullopt);
  ASSERT_TRUE(ctx && ctx_nokey);
  EXPECT_EQ(ctx->text, "to [EMAIL_1]");
  EXPECT_EQ(ctx->mapping, (TokenMapping{{"[EMAIL_1]", "ann@example.org"}}));
  EXPECT_NE(ctx->mapping_id, ctx_nokey->mapping_id);  // the key keys the id only

  AnonPolicy ner;
  ner.detectors = {"tier0", "ner"};
  auto missing = anonymize("x", ner, {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("demands detector \"ner\""), std::string::npos);
}

}  // namespace
}  // namespace ombry_core::anon
