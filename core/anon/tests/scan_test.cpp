// Scanning: NFC offsets, the policy's own known identities, back-end
// checks and failures (fail closed), the confidence floor, co-occurrence,
// overlap resolution, and the one-value rewrites.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/anon/scan.h"

namespace ombry_core::anon {
namespace {

// A back-end that answers a fixed list, or fails.
class FakeBackend final : public DetectorBackend {
 public:
  FakeBackend(std::string kind, std::vector<Detection> answer, bool fail = false)
      : kind_(std::move(kind)), answer_(std::move(answer)), fail_(fail) {}
  std::string kind() const override { return kind_; }
  std::string id() const override { return "fake-" + kind_; }
  ombry::Result<std::vector<Detection>, OmbryError> detect(std::string_view) const override {
    ++calls;
    if (fail_) return ombry::err(OmbryError(ErrorKind::StorageFailure, "anonymizer fake exited"));
    return answer_;
  }
  mutable int calls = 0;

 private:
  std::string kind_;
  std::vector<Detection> answer_;
  bool fail_;
};

AnonPolicy policy_with(std::vector<std::string> detectors) {
  AnonPolicy p;
  p.detectors = std::move(detectors);
  return p;
}

Detection det(std::size_t s, std::size_t e, std::string category, float confidence = 1.0F) {
  return Detection{s, e, std::move(category), confidence, "x"};
}

std::vector<std::pair<std::size_t, std::string>> spans(const ScanOutcome& o) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (const auto& d : o.detections) out.emplace_back(d.start, d.category);
  return out;
}

TEST(Scan, NothingSensitive) {
  auto o = scan_with("plain words only", AnonPolicy{}, {}, {});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->text, "plain words only");
  EXPECT_TRUE(o->detections.empty());
}

TEST(Scan, OffsetsAreOnTheNfcText) {
  std::string decomposed = "Rene\xCC\x81 ann@example.org";  // e + combining acute
  auto o = scan_with(decomposed, AnonPolicy{}, {}, {});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->text, "Ren\xC3\xA9 ann@example.org");
  ASSERT_EQ(o->detections.size(), 1U);
  EXPECT_EQ(o->detections[0].start, 6U);
  EXPECT_EQ(o->text.substr(o->detections[0].start), "ann@example.org");
}

TEST(Scan, InvalidUtf8FailsClosed) {
  auto o = scan_with("ann@example.org \xFF", AnonPolicy{}, {}, {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().kind(), ErrorKind::Validation);
}

TEST(Scan, PolicyKnownIdentities) {
  AnonPolicy p = policy_with({"ner"});
  p.known = {{"Alice ", "person"}, {" Al ", "person"}, {"Bobby", "staff"}};
  FakeBackend ner("ner", {});
  auto o = scan_with("alice met Bobby and Al", p, {}, {&ner});
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_EQ(o->detections.size(), 2U);
  EXPECT_EQ(o->detections[0].category, "person");
  EXPECT_EQ(o->detections[0].detector, "tier0.policy_known");
  EXPECT_EQ(o->detections[0].end, 5U);
  EXPECT_EQ(o->detections[1].category, "staff");
}

TEST(Scan, BackendsFailClosed) {
  auto missing = scan_with("nothing here", policy_with({"tier0", "ner"}), {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "VAL-E001: validation error: anonymization policy demands detector \"ner\" but no "
            "such backend is installed on this host \u2014 egress fails closed (D6); install one "
            "(e.g. --anonymize-cmd) or drop it from the policy");

  std::string text = "h\xC3\xA9llo";  // 6 bytes, "é" at 1..3
  const std::vector<Detection> bad[] = {
      {det(2, 2, "x")}, {det(0, 7, "x")}, {det(2, 4, "x")}, {det(0, 2, "x")}, {det(0, 1, "")},
  };
  for (const auto& answer : bad) {
    FakeBackend ner("ner", {det(0, 1, "ok"), answer[0]});
    auto o = scan_with(text, policy_with({"ner"}), {}, {&ner});
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(),
              "VAL-E001: validation error: detector fake-ner returned an "
              "invalid span " +
                  std::to_string(answer[0].start) + ".." + std::to_string(answer[0].end) +
                  " \u2014 refusing the whole result (D6): a mis-sliced "
                  "span is a silent leak");
  }
  FakeBackend broken("llm", {}, true);
  auto failed = scan_with(text, policy_with({"llm"}), {}, {&broken});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "STO-E001: storage error: anonymizer fake exited");

  // Entries are served by kind; a repeated entry calls its back-end twice; an
  // empty detector name passes here.
  FakeBackend ner("ner", {Detection{1, 3, "person", 1.0F, ""}});
  FakeBackend llm("llm", {});
  auto ok = scan_with(text, policy_with({"llm", "ner", "ner"}), {}, {&ner, &llm});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ner.calls, 2);
  EXPECT_EQ(llm.calls, 1);
  ASSERT_EQ(ok->detections.size(), 1U);
}

TEST(Scan, ConfidenceFloor) {
  FakeBackend ner("ner",
                  {det(0, 1, "a", 0.5F), det(2, 3, "b", 0.49F), det(4, 5, "c", std::nanf(""))});
  AnonPolicy p = policy_with({"ner"});
  auto o = scan_with("a b c", p, {}, {&ner});
  ASSERT_TRUE(o);
  EXPECT_EQ(spans(*o), (std::vector<std::pair<std::size_t, std::string>>{{0, "a"}}));
  p.min_confidence = 0;
  o = scan_with("a b c", p, {}, {&ner});
  EXPECT_EQ(o->detections.size(), 2U);  // not-a-number is dropped whatever the floor
}

TEST(Scan, CoOccurrence) {
  std::string text(40, '.');
  AnonPolicy p = policy_with({"ner"});
  p.co_occurrence = {{"person", "date", 10, "patient"}};
  struct Case {
    std::vector<Detection> answer;
    std::vector<std::string> categories;
  };
  const Case cases[] = {
      {{det(0, 5, "person"), det(15, 20, "date")}, {"patient", "date"}},    // gap 10
      {{det(0, 5, "person"), det(16, 20, "date")}, {"person", "date"}},     // gap 11
      {{det(30, 35, "person"), det(10, 20, "date")}, {"date", "patient"}},  // before it
      {{det(0, 5, "person"), det(3, 8, "date")}, {"patient"}},              // overlapping
      {{det(0, 5, "person"), det(7, 9, "person")}, {"person", "person"}},
  };
  p.categories["date"] = "redact";  // the date wins the overlap case
  for (const auto& c : cases) {
    FakeBackend ner("ner", c.answer);
    auto o = scan_with(text, p, {}, {&ner});
    ASSERT_TRUE(o);
    std::vector<std::string> got;
    for (const auto& d : o->detections) got.push_back(d.category);
    if (c.answer[1].start == 3) {
      // Overlap: the rule still fired (the person became a patient), and the
      // redacted date outranks it.
      EXPECT_EQ(got, std::vector<std::string>{"date"});
      continue;
    }
    EXPECT_EQ(got, c.categories);
  }
}

TEST(Scan, OverlapOrder) {
  AnonPolicy p = policy_with({"ner"});
  p.categories = {{"secret", "redact"}, {"low", "allow"}};
  using V = std::vector<std::pair<std::size_t, std::string>>;
  struct Case {
    std::vector<Detection> answer;
    V kept;
  };
  const Case cases[] = {
      {{det(0, 10, "email"), det(2, 8, "secret")}, {{2, "secret"}}},  // stronger action
      {{det(0, 4, "person"), det(2, 9, "org")}, {{2, "org"}}},        // longer span
      {{det(0, 4, "person"), det(2, 6, "email")}, {{2, "email"}}},    // validated
      {{det(2, 6, "org"), det(0, 4, "person")}, {{0, "person"}}},     // earlier start
      {{det(0, 4, "zz"), det(0, 4, "aa")}, {{0, "aa"}}},              // smaller category
      {{det(0, 4, "aa"), det(0, 4, "aa")}, {{0, "aa"}}},              // identical: one
      {{det(0, 5, "a"), det(5, 9, "b")}, {{0, "a"}, {5, "b"}}},       // touching
      {{det(0, 5, "a"), det(4, 9, "b")}, {{0, "a"}}},
      {{det(0, 9, "low"), det(3, 4, "x")}, {{3, "x"}}},  // allow loses
      {{det(0, 9, "low")}, {}},
  };
  for (const auto& c : cases) {
    FakeBackend ner("ner", c.answer);
    auto o = scan_with("0123456789", p, {}, {&ner});
    ASSERT_TRUE(o);
    EXPECT_EQ(spans(*o), c.kept) << c.answer[0].category << " vs " << c.answer.back().category;
  }
}

TEST(Rewrite, MaskGeneralizeUpper) {
  const std::pair<const char*, const char*> masks[] = {
      {"info.desk", "i***.d***"},
      {"+1 (555) 123-4567", "+1 (5**) 1**-4***"},
      {"Größe 42", "G**** 4*"},
      {"4111 1111 1111 1111", "4*** 1*** 1*** 1***"},
      {"x", "x"},
      {"", ""},
  };
  for (const auto& [in, out] : masks) EXPECT_EQ(mask_value(in), out) << in;

  struct Gen {
    Bucket bucket;
    const char* value;
    const char* out;
  };
  const Gen gens[] = {
      {Bucket::Decade, " 1987 ", "1980s"},
      {Bucket::Decade, "2024", "2020s"},
      {Bucket::Decade, "7", "00s"},
      {Bucket::Decade, "10000", "[GENERALIZED:DOB]"},
      {Bucket::Decade, "-5", "[GENERALIZED:DOB]"},
      {Bucket::Decade, "1987-01-01", "[GENERALIZED:DOB]"},
      {Bucket::Month, "2024-05-17", "2024-05"},
      {Bucket::Year, "2024-05-17", "2024"},
      {Bucket::Month, "17.05.2024", "2024-05"},
      {Bucket::Month, "17/05/2024", "2024-05"},
      {Bucket::Month, "5.1.2024", "2024-01"},
      {Bucket::Month, "2024", "[GENERALIZED:DOB]"},
      {Bucket::Month, "2024-1-05", "[GENERALIZED:DOB]"},
      {Bucket::Month, "2024-13-01", "2024-13"},
      {Bucket::Month, "1.2.24", "[GENERALIZED:DOB]"},
      {Bucket::Year, "2024-xx", "2024"},
  };
  for (const auto& g : gens)
    EXPECT_EQ(generalize_value(g.bucket, "dob", g.value), g.out) << g.value;

  EXPECT_EQ(category_upper("credit_card"), "CREDIT_CARD");
  EXPECT_EQ(category_upper("e-mail"), "E_MAIL");
  EXPECT_EQ(category_upper("café"), "CAF_");
  EXPECT_EQ(category_upper("us ssn"), "US_SSN");
  EXPECT_EQ(category_upper("Ünit"), "_NIT");
}

}  // namespace
}  // namespace ombry_core::anon
