// The built-in detectors: for each, texts that it must and must not report,
// as (category, matched text) pairs; byte offsets after multi-byte text; the
// word-boundary and cue rules; keyword values and term lists.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/anon/detect/tier0.h"

namespace ombry_core::anon {
namespace {

using Hits = std::vector<std::pair<std::string, std::string>>;

Hits run(const std::string& text, const std::vector<std::string>& terms = {},
         const std::vector<std::string>& known = {}, const TermSets& sets = {}) {
  auto found = run_tier0(text, terms, known, sets);
  EXPECT_TRUE(found) << (found ? "" : found.error().message());
  Hits hits;
  if (!found) return hits;
  for (const auto& d : *found) {
    EXPECT_LT(d.start, d.end);
    EXPECT_LE(d.end, text.size());
    EXPECT_EQ(d.confidence, 1.0F);
    EXPECT_TRUE(d.detector.starts_with("tier0.")) << d.detector;
    hits.emplace_back(d.category, text.substr(d.start, d.end - d.start));
  }
  return hits;
}

// Hits of one category only.
std::vector<std::string> of(const Hits& hits, const std::string& category) {
  std::vector<std::string> out;
  for (const auto& [c, m] : hits) {
    if (c == category) out.push_back(m);
  }
  return out;
}

TEST(Tier0, ExampleLists) {
  struct Case {
    const char* category;
    const char* text;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"email", "mail ann.lee+x@mail.example.org now", {"ann.lee+x@mail.example.org"}},
      {"email", "xann@example.org", {"xann@example.org"}},
      {"email", "éann@example.org", {}},                   // a letter right before the span
      {"email", "ann@example.orgж ann@example.org٣", {}},  // a letter, a digit of any script
      {"email", "_ann@example.org_ (ann@example.org)", {"_ann@example.org", "ann@example.org"}},
      {"phone", "call +44 20 7946 0958 or (555) 123-4567", {"+44 20 7946 0958", "(555) 123-4567"}},
      {"phone", "on 2024-01-15 and 12-34", {}},
      {"ipv4", "host 10.0.0.1 up", {"10.0.0.1"}},
      {"ipv4", "10.0.0.1. 256.1.1.1 01.2.3.4", {}},
      {"ipv6", "at fe80::1 and 2001:db8:0:0:0:0:2:1", {"fe80::1", "2001:db8:0:0:0:0:2:1"}},
      {"ipv6", "dead:beef:cafe:face:abcd and 12:34", {}},
      {"mac", "nic 00:1A:2b:3C:4d:5E ok", {"00:1A:2b:3C:4d:5E"}},
      {"mac", "x:00:1A:2b:3C:4d:5E", {}},
      {"url_userinfo",
       "see https://bob:pw@example.org/x?y now",
       {"https://bob:pw@example.org/x?y"}},
      {"date",
       "on 2024-01-15, 2024-02-31, 13/05/2024, 05/13/2024",
       {"2024-01-15", "2024-02-31", "13/05/2024", "05/13/2024"}},
      {"date", "2024-13-01 2024-01-32 13/13/2024 00/05/2024", {}},
      {"credit_card",
       "card 4111 1111 1111 1111 and 4111-1111-1111-1111",
       {"4111 1111 1111 1111", "4111-1111-1111-1111"}},
      {"credit_card", "4111 1111 1111 1112 and 41111111111111111111", {}},
      {"iban",
       "pay GB82WEST12345698765432 or DE89370400440532013000",
       {"GB82WEST12345698765432", "DE89370400440532013000"}},
      {"iban", "GB82west12345698765432 ok", {"GB82west12345698765432"}},
      {"iban", "gb82WEST12345698765432 GB83WEST12345698765432", {}},
      {"sg_nric", "id S1234567D and s1234567d", {"S1234567D", "s1234567d"}},
      {"sg_nric", "id S1234567E", {}},
      {"ae_eid", "eid 784-1990-1234567-6", {"784-1990-1234567-6"}},
      {"ae_eid", "eid 784-1990-1234567-5", {}},
      {"us_ssn", "ssn 123-45-6789 and 123 45 6789", {"123-45-6789", "123 45 6789"}},
      {"us_ssn", "000-12-3456 666-12-3456 900-12-3456 123-00-4567 123-45-0000", {}},
      {"us_ssn", "SSN: 123456789", {"123456789"}},
      {"us_ssn", "123456789 is my ssn", {}},
      {"us_itin", "itin 912-70-1234", {"912-70-1234"}},
      {"us_itin", "912-69-1234 912-93-1234", {}},
      {"aba_routing", "routing 021000021", {"021000021"}},
      {"aba_routing", "routing 021000022", {}},
      {"aba_routing", "021000021 routing", {}},
      {"in_gstin", "gstin 27AAPFU0939F1ZV", {"27AAPFU0939F1ZV"}},
      {"in_gstin", "27AAPFU0939F1ZW 40AAPFU0939F1ZV", {}},
      {"in_pan", "PAN no. ABCPE1234F", {"ABCPE1234F"}},
      {"in_pan", "ABCPE1234F", {}},
      {"mrn", "Patient ID: AB1234567", {"AB1234567"}},
      {"secret", "key sk-abcdefghijklmnop1234 end", {"sk-abcdefghijklmnop1234"}},
      {"secret", "aws AKIAIOSFODNN7EXAMPLE x", {"AKIAIOSFODNN7EXAMPLE"}},
      {"secret", "tok aB3xY9kLmN2pQ7rS5tU8vW1z !", {"aB3xY9kLmN2pQ7rS5tU8vW1z"}},
      {"secret",
       "d 0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef and "
       "abcdefghij0123456789abcdefghij",
       {}},
      {"pin", "my PIN is 4821.", {"4821"}},
      {"pin", "pin   is   4821", {}},  // seven filler tokens
      {"otp", "one-time code: 123456", {"123456"}},
      {"password", "password is hunter22).", {"hunter22"}},
      {"password", "password is abc", {}},
      {"password", "password is abc.", {}},
      {"account_number", "account no. 12-34-5678", {"12-34-5678"}},
      {"account_number", "account abcdef", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(of(run(c.text), c.category), c.found) << c.category << ": " << c.text;
  }
}

TEST(Tier0, OverlapsAreAllReported) {
  // Both the dashed phone form and the social security form, same span.
  Hits hits = run("123-45-6789");
  EXPECT_EQ(of(hits, "phone"), std::vector<std::string>{"123-45-6789"});
  EXPECT_EQ(of(hits, "us_ssn"), std::vector<std::string>{"123-45-6789"});
  // An ISO date is one date and never a phone number.
  EXPECT_EQ(run("2024-01-15"), (Hits{{"date", "2024-01-15"}}));
  EXPECT_TRUE(run("").empty());
}

TEST(Tier0, OffsetsAreBytes) {
  std::string text = "Grüße → ann@example.org";
  auto found = run_tier0(text, {}, {}, {});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1U);
  EXPECT_EQ((*found)[0].start, text.find("ann"));
  EXPECT_EQ((*found)[0].start, 12U);  // 8 characters precede it
  EXPECT_EQ((*found)[0].end, text.size());
  EXPECT_EQ((*found)[0].detector, "tier0.email");
}

TEST(Tier0, CueDistance) {
  // Measured from the cue's end to the number's start.
  std::string near = "SSN" + std::string(40, ' ') + "123456789";
  std::string far = "SSN" + std::string(41, ' ') + "123456789";
  EXPECT_EQ(of(run(near), "us_ssn").size(), 1U);
  EXPECT_TRUE(of(run(far), "us_ssn").empty());
  auto cues = cue_ends("ssn x SSN", Slot::UsSsnCue);
  EXPECT_EQ(cues, (std::vector<std::size_t>{3, 9}));
}

TEST(Tier0, WordBoundary) {
  EXPECT_TRUE(boundary_ok("a b", 2, 3));
  EXPECT_TRUE(boundary_ok("_b_", 1, 2));
  EXPECT_FALSE(boundary_ok("ab", 1, 2));
  EXPECT_FALSE(boundary_ok("bж", 0, 1));  // Cyrillic letter after
  EXPECT_FALSE(boundary_ok("٣b", 2, 3));  // Arabic-Indic digit before
  EXPECT_TRUE(boundary_ok("b", 0, 1));
  EXPECT_EQ(us_id_groups("123-45-6789"), std::make_tuple(123U, 45U, 6789U));
  EXPECT_FALSE(us_id_groups("12345678"));
  EXPECT_TRUE(category_is_validated("us_ssn"));
  EXPECT_FALSE(category_is_validated("phone"));
  EXPECT_FALSE(category_is_validated("EMAIL"));
}

TEST(Tier0, PemBlocks) {
  std::string closed = "x -----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY----- y";
  auto hits = of(run(closed), "secret");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0], closed.substr(2, closed.size() - 4));
  std::string open = "-----BEGIN PRIVATE KEY-----\nMIIB\nmore";
  EXPECT_EQ(of(run(open), "secret").front(), open);
}

TEST(Tier0, Terms) {
  Hits hits = run("Blue bluebird BLUE, x", {" blue ", "  "});
  EXPECT_EQ(of(hits, "custom"), (std::vector<std::string>{"Blue", "BLUE"}));
  // Overlapping terms and a repeated term are all reported.
  EXPECT_EQ(of(run("new york", {"new york", "york", "york"}), "custom").size(), 3U);
  // Term sets in name order, the set's name as category.
  TermSets sets = {{"zeta", {"aspirin"}}, {"alpha", {"aspirin"}}};
  auto found = run_tier0("aspirin", {}, {}, sets);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2U);
  EXPECT_EQ((*found)[0].category, "alpha");
  EXPECT_EQ((*found)[1].category, "zeta");
  EXPECT_EQ((*found)[0].detector, "tier0.term_set");
  // Known identities: the whole text and the name after the last colon.
  EXPECT_EQ(of(run("met Ann Lee and user:Ann Lee", {}, {"user: Ann Lee", "Al", "x:Al"}), "person"),
            (std::vector<std::string>{"Ann Lee", "Ann Lee"}));
  // Case folding is Unicode's.
  EXPECT_EQ(of(run("ÉCOLE", {"école"}), "custom").size(), 1U);
}

TEST(Tier0, TermThatDoesNotCompileFailsTheRun) {
  // A term the engine refuses (bytes that are not UTF-8) fails the whole
  // run, whatever the text.
  std::vector<std::string> terms = {"ok", "caf\xff"};
  auto found = run_tier0("ok text", terms, {}, {});
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with(
      "VAL-E001: validation error: invalid anonymization policy: term '"));
  EXPECT_NE(found.error().message().find("' does not compile: "), std::string::npos);
}

}  // namespace
}  // namespace ombry_core::anon
