// The assembly manifest: the sampling decision and what a sampled ASSEMBLE
// hands the facade.
#include <cmath>

#include <gtest/gtest.h>

#include "cal/executor/executor.h"
#include "cal/tests/fake_facade.h"

namespace ombry_cal::executor {
namespace {

using json = nlohmann::json;
using testing::FakeFacade;

std::string hex(char c) { return std::string(64, c); }

std::string sha(std::string_view s) {
  return facade::Hash::sha256(std::span<const std::uint8_t>(
                                  reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))
      .to_hex();
}

std::vector<json> manifests(const FakeFacade& f) {
  std::vector<json> out;
  for (const auto& c : f.calls)
    if (c.starts_with("manifest ")) out.push_back(json::parse(c.substr(9)));
  return out;
}

TEST(Manifest, HalfRateSequenceFromAFreshProcess) {
  // ctest runs every test in a process of its own; a whole-binary run may
  // have advanced the sequence already.
  if (assembly_sample_seq() != 0) GTEST_SKIP() << "not a fresh process";
  std::vector<bool> got;
  for (int i = 0; i < 5; ++i) got.push_back(CalExecutor::sample_assembly_manifest(0.5));
  EXPECT_EQ(got, (std::vector<bool>{true, true, false, true, false}));
  EXPECT_EQ(assembly_sample_seq(), 5u);
}

TEST(Manifest, FixedRatesLeaveTheSequenceAlone) {
  struct Case {
    double rate;
    bool records;
  };
  const Case cases[] = {{0.0, false}, {-1.0, false}, {std::nan(""), false},
                        {1.0, true},  {2.0, true},   {-0.0, false}};
  const std::uint64_t start = assembly_sample_seq();
  for (const auto& c : cases) {
    EXPECT_EQ(CalExecutor::sample_assembly_manifest(c.rate), c.records) << c.rate;
    EXPECT_EQ(assembly_sample_seq(), start) << c.rate;
  }
  // Below one in a million the truncated threshold is 0: nothing is recorded.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(CalExecutor::sample_assembly_manifest(0.0000009));
  EXPECT_EQ(assembly_sample_seq(), start + 20);
}

TEST(Manifest, CandidateAndKeptLists) {
  FakeFacade f;
  AssembleStmt s;
  s.topic = "t";
  CalResultPayload p{payload::Formatted{"", "markdown", 0}};
  CalExecutor::record_assembly_manifest(s, f, {"a", "b", "c", "c", "a"}, {"a", "z"}, p, 1.0,
                                        nullptr, nullptr);
  auto m = manifests(f);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["dropped_hashes"], json({"b", "c", "c"}));
  EXPECT_EQ(m[0]["included_hashes"], json({"a", "z"}));
  EXPECT_EQ(m[0]["budget"], nullptr);
  EXPECT_EQ(m[0]["sources"], nullptr);
  // The empty text's digest.
  EXPECT_EQ(m[0]["rendered_sha256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // No kept hashes: the candidates stand whole.
  FakeFacade g;
  CalExecutor::record_assembly_manifest(s, g, {"x", "x"}, {}, p, 1.0, nullptr, nullptr);
  EXPECT_EQ(manifests(g)[0]["dropped_hashes"], json({"x", "x"}));
  // Not sampled: nothing reaches the facade.
  FakeFacade h;
  CalExecutor::record_assembly_manifest(s, h, {"x"}, {}, p, 0.0, nullptr, nullptr);
  EXPECT_TRUE(h.calls.empty());
}

TEST(Manifest, RenderedDigests) {
  AssembleStmt s;
  struct Case {
    CalResultPayload payload;
    std::string digest;
  };
  payload::MultiFormatted none;
  payload::MultiFormatted two;
  two.formats = {{"sml", "<grains>"}, {"json", "[]"}};
  const Case cases[] = {
      {CalResultPayload{payload::Formatted{"abc", "markdown", 1}}, sha("abc")},
      {CalResultPayload{none}, sha("{}")},
      {CalResultPayload{two}, sha(R"({"json":"[]","sml":"<grains>"})")},
      {CalResultPayload{payload::Count{3}}, sha(R"({"type":"count","count":3})")},
  };
  for (const auto& c : cases) {
    FakeFacade f;
    CalExecutor::record_assembly_manifest(s, f, {}, {}, c.payload, 1.0, nullptr, nullptr);
    EXPECT_EQ(manifests(f)[0]["rendered_sha256"], c.digest) << c.payload.type();
  }
}

CalExecutorConfig always() {
  CalExecutorConfig cfg;
  cfg.manifest_sample_rate = 1.0;
  return cfg;
}

TEST(Manifest, SingleSourceAssemble) {
  FakeFacade f;
  f.known_hashes = {hex('a'), hex('b'), hex('c')};
  CalExecutor ex(always());
  std::string text = "ASSEMBLE FROM sha256:" + hex('a') + ", sha256:" + hex('b') +
                     ", sha256:" + hex('c') + ", sha256:" + hex('d') +
                     " BUDGET 2 FORMAT TEMPLATE \"x\"";
  auto r = ex.execute(text, f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto m = manifests(f);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["included_hashes"], json({hex('a'), hex('b')}));
  EXPECT_EQ(m[0]["dropped_hashes"], json({hex('c')}));
  EXPECT_EQ(m[0]["budget"], json({{"limit", 2}, {"unit", "grains"}, {"used", 2}}));
  EXPECT_EQ(m[0]["sources"],
            json::array({{{"dropped_count", 1}, {"grain_count", 2}, {"label", ""}}}));
  EXPECT_EQ(m[0]["rendered_sha256"], sha("x\nx"));
  // The statement's digest ignores spacing.
  FakeFacade g;
  g.known_hashes = f.known_hashes;
  std::string spaced = "ASSEMBLE   FROM sha256:" + hex('a') + " ,  sha256:" + hex('b') +
                       ", sha256:" + hex('c') + ", sha256:" + hex('d') +
                       "\n BUDGET 2 FORMAT TEMPLATE \"x\"";
  ASSERT_TRUE(ex.execute(spaced, g).ok());
  EXPECT_EQ(manifests(g)[0]["query_sha256"], m[0]["query_sha256"]);
  EXPECT_EQ(m[0]["query_sha256"].get<std::string>().size(), 64u);

  // Without a BUDGET the limit is null.
  FakeFacade h;
  h.known_hashes = f.known_hashes;
  ASSERT_TRUE(ex.execute("ASSEMBLE FROM sha256:" + hex('a'), h).ok());
  EXPECT_EQ(manifests(h)[0]["budget"], json({{"limit", nullptr}, {"unit", "grains"}, {"used", 1}}));
}

TEST(Manifest, NothingRecordedWithoutARun) {
  const char* texts[] = {"ASSEMBLE FROM $p", "STREAM ASSEMBLE FROM RECALL facts",
                         "ASSEMBLE FROM a: RECALL facts BUDGET 10 PRIORITY b: 1.0"};
  for (const char* t : texts) {
    FakeFacade f;
    CalExecutor ex(always());
    (void)ex.execute(t, f);
    EXPECT_TRUE(manifests(f).empty()) << t;
  }
  // Rate 0: the run happens, the manifest does not.
  FakeFacade f;
  CalExecutor ex({});
  ASSERT_TRUE(ex.execute("ASSEMBLE FROM RECALL facts", f).ok());
  EXPECT_TRUE(manifests(f).empty());
}

TEST(Manifest, MultiSourceAssemble) {
  FakeFacade f;
  f.recall_hits = [](const facade::RecallParams& p) {
    std::vector<facade::SearchHit> out;
    char c = p.grain_type && *p.grain_type == 1 ? 'e' : 'a';
    for (int i = 0; i < 2; ++i) {
      facade::SearchHit h;
      h.hash = *facade::Hash::from_hex(hex(static_cast<char>(c + i)));
      h.grain_kind = p.grain_type.value_or(0);
      h.grain["subject"] = "s";
      out.push_back(h);
    }
    return out;
  };
  CalExecutor ex(always());
  auto r = ex.execute("ASSEMBLE FROM a: RECALL facts, b: RECALL events", f);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto m = manifests(f);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["included_hashes"], json({hex('a'), hex('b'), hex('e'), hex('f')}));
  EXPECT_EQ(m[0]["dropped_hashes"], json::array());
  EXPECT_EQ(m[0]["budget"]["unit"], "tokens");
  EXPECT_EQ(m[0]["budget"]["limit"], 4000);
  ASSERT_EQ(m[0]["sources"].size(), 2u);
  EXPECT_EQ(m[0]["sources"][0]["label"], "a");
  EXPECT_EQ(m[0]["sources"][1]["grain_count"], 2);
}

}  // namespace
}  // namespace ombry_cal::executor
