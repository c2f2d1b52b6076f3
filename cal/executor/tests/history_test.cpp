// HISTORY and DIFF against the recording fake: the facade calls made, the
// versions and changes answered, the warning and the refusals.
#include <gtest/gtest.h>

#include "cal/executor/executor.h"
#include "cal/tests/fake_facade.h"

namespace ombry_cal::executor {
namespace {

using json = nlohmann::json;
using testing::FakeFacade;

std::string hex(char c) { return std::string(64, c); }
facade::Hash hash_of(char c) { return *facade::Hash::from_hex(hex(c)); }

struct Outcome {
  std::string answer;  // compact payload JSON, or "error: <text>"
  std::string wrapped;
  std::vector<std::string> warnings;
  std::vector<std::string> calls;
};

Outcome run(const std::string& text, FakeFacade& f, CalExecutorConfig cfg = {}) {
  CalExecutor ex(std::move(cfg));
  f.calls.clear();
  auto r = ex.execute(text, f);
  Outcome o;
  o.calls = f.calls;
  if (!r.ok()) {
    o.answer = "error: " + r.error().text();
    o.wrapped = r.error().wrapped_code;
    return o;
  }
  o.answer = payload_to_json(r->payload).dump();
  o.warnings = r->warnings;
  return o;
}

facade::VersionEntry version(char c, std::string object, std::int64_t at, double conf,
                             std::optional<char> by = std::nullopt) {
  facade::VersionEntry v;
  v.hash = hash_of(c);
  v.object = std::move(object);
  v.created_at = at;
  v.confidence = conf;
  if (by) v.superseded_by = hash_of(*by);
  return v;
}

facade::SearchHit hit(char c, json fields) {
  facade::SearchHit h;
  h.hash = hash_of(c);
  for (auto& [k, v] : fields.items()) h.grain[k] = v;
  return h;
}

TEST(History, OneGrain) {
  FakeFacade f;
  f.grains[hex('a')] = {{"namespace", "ns"}, {"subject", "ann"}, {"relation", "likes"}};
  f.histories["ns|ann|likes"] = {version('b', "tea", 200, 0.9),
                                 version('a', "coffee", 100, 0.5, 'b'),
                                 version('b', "tea", 200, 0.9)};
  auto o = run("HISTORY OF sha256:" + hex('A'), f);
  EXPECT_EQ(o.calls, (std::vector<std::string>{"get " + hex('a'), "get_history ns ann likes"}));
  // One for one, in the facade's order, repeats kept; hashes in lower case.
  EXPECT_EQ(o.answer, R"({"type":"history","versions":[)"
                      R"({"confidence":0.9,"created_at":200,"hash":")" +
                          hex('b') +
                          R"(","object":"tea","superseded_by":null},)"
                          R"({"confidence":0.5,"created_at":100,"hash":")" +
                          hex('a') + R"(","object":"coffee","superseded_by":")" + hex('b') +
                          R"("},)"
                          R"({"confidence":0.9,"created_at":200,"hash":")" +
                          hex('b') + R"(","object":"tea","superseded_by":null}]})");
}

TEST(History, GrainWithoutSubjectAsksForTheEmptySubject) {
  FakeFacade f;
  f.grains[hex('a')] = {{"namespace", "ns"}, {"relation", "likes"}, {"subject", 5}};
  auto o = run("HISTORY sha256:" + hex('a'), f);
  EXPECT_EQ(o.calls.back(), "get_history ns  likes");
  EXPECT_EQ(o.answer, R"({"type":"history","versions":[]})");
}

TEST(History, Refusals) {
  using ombry_core::ErrorKind;
  struct Case {
    std::string cal;
    std::optional<std::pair<std::string, facade::OmbryError>> failure;
    std::string answer;
    std::size_t store_calls;
  };
  const Case cases[] = {
      {"HISTORY sha256:" + hex('d'), std::nullopt,
       R"({"message":"grain not found: )" + hex('d') +
           R"(","statement":"history","type":"unsupported"})",
       1},
      {"HISTORY sha256:abcdef12", std::nullopt, "error: CAL-E015: Invalid hash \"abcdef12\"", 0},
      {"HISTORY OF WHERE subject = \"ann\" DIFF sha256:" + hex('b'), std::nullopt,
       "error: CAL-E015: Invalid hash \"\"", 0},
      {"HISTORY sha256:" + hex('a') + " DIFF sha256:12121212", std::nullopt,
       "error: CAL-E015: Invalid hash \"12121212\"", 0},
      {"HISTORY sha256:34343434 DIFF sha256:12121212", std::nullopt,
       "error: CAL-E015: Invalid hash \"34343434\"", 0},
      {"HISTORY sha256:" + hex('a'),
       std::make_pair(std::string("get_history"), facade::OmbryError(ErrorKind::StoreE003, "io")),
       "error: CAL-E093: Store error: STO-E003: store error: io", 2},
      {"HISTORY sha256:" + hex('d') + " DIFF sha256:" + hex('a'), std::nullopt,
       "error: CAL-E091: Grain not found for hash \"" + hex('d') + "\"", 1},
      {"HISTORY sha256:" + hex('a') + " DIFF sha256:" + hex('e'), std::nullopt,
       "error: CAL-E091: Grain not found for hash \"" + hex('e') + "\"", 2},
  };
  for (const auto& c : cases) {
    FakeFacade f;
    f.known_hashes = {hex('a')};
    if (c.failure) f.failures.emplace(c.failure->first, c.failure->second);
    auto o = run(c.cal, f);
    // The store error's own text is the core's; only the prefix is ours.
    if (c.answer.starts_with("error: CAL-E093")) {
      EXPECT_TRUE(o.answer.starts_with("error: CAL-E093")) << c.cal << " -> " << o.answer;
      EXPECT_EQ(o.wrapped, "STO-E003");
    } else {
      EXPECT_EQ(o.answer, c.answer) << c.cal;
    }
    EXPECT_EQ(o.calls.size(), c.store_calls) << c.cal;
  }
  // No hash, no WHERE, no DIFF: only a statement built outside the parser.
  CalExecutor ex({});
  FakeFacade f;
  Warnings w;
  CalQuery q;
  auto r = ex.execute_statement(CalStatement::make(StatementKind::history, HistoryStmt{}), f, q, w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "CAL-E015: Invalid hash \"\"");
}

TEST(History, DiffDecryptFailures) {
  using ombry_core::ErrorKind;
  FakeFacade f;
  f.failures.emplace("get", facade::OmbryError(ErrorKind::Crypto, "bad key"));
  auto o = run("HISTORY sha256:" + hex('a') + " DIFF sha256:" + hex('b'), f);
  EXPECT_EQ(o.answer,
            "error: CAL-E090: Crypto error during query execution: DIFF source grain decrypt "
            "failed: " +
                facade::OmbryError(ErrorKind::Crypto, "bad key").message());
  EXPECT_EQ(o.wrapped, "CRY-E001");
}

TEST(History, Diff) {
  FakeFacade f;
  f.grains[hex('a')] = {{"subject", "ann"},  {"relation", "likes"}, {"confidence", 0.8},
                        {"created_at", 100}, {"gone", {1, 2}},      {"n", 1}};
  f.grains[hex('b')] = {{"subject", "ann"},  {"relation", "likes"}, {"confidence", 0.9},
                        {"created_at", 200}, {"tags", {"x"}},       {"n", 1.0}};
  auto o = run("HISTORY sha256:" + hex('a') + " DIFF sha256:" + hex('b'), f);
  EXPECT_EQ(o.calls, (std::vector<std::string>{"get " + hex('a'), "get " + hex('b')}));
  // Added, then removed, then changed, each run in ascending field order;
  // 1 and 1.0 differ.
  EXPECT_EQ(o.answer, R"({"changes":[{"field":"tags","kind":"added","value":["x"]},)"
                      R"({"field":"gone","kind":"removed","value":[1,2]},)"
                      R"({"field":"confidence","kind":"changed","new":0.9,"old":0.8},)"
                      R"({"field":"created_at","kind":"changed","new":200,"old":100},)"
                      R"({"field":"n","kind":"changed","new":1.0,"old":1}],)"
                      R"("source_hash":")" +
                          hex('a') + R"(","target_hash":")" + hex('b') + R"(","type":"diff"})");
  EXPECT_TRUE(o.warnings.empty());

  auto same = run("HISTORY sha256:" + hex('a') + " DIFF sha256:" + hex('a'), f);
  EXPECT_NE(same.answer.find(R"("changes":[])"), std::string::npos) << same.answer;
  EXPECT_TRUE(same.warnings.empty());

  f.grains[hex('c')] = {{"subject", "bob"}, {"relation", "likes"}};
  auto other = run("HISTORY sha256:" + hex('a') + " DIFF sha256:" + hex('c'), f);
  EXPECT_EQ(other.warnings,
            std::vector<std::string>{"CAL-W005: DIFF targets have different subject/relation "
                                     "\xE2\x80\x94 diff may not be meaningful"});
  EXPECT_EQ(other.warnings[0].size(), 85u);
}

TEST(History, DiffNestedValuesCompareStructurally) {
  struct Case {
    json a, b;
    bool equal;
  };
  const Case cases[] = {
      {json{{"k", {1, {{"x", 2}}}}}, json{{"k", {1, {{"x", 2}}}}}, true},
      {json{{"k", {1, {{"x", 2}}}}}, json{{"k", {1, {{"x", 2.0}}}}}, false},
      {json{{"k", {1, 2}}}, json{{"k", {2, 1}}}, false},
      {json{{"k", nullptr}}, json{{"k", false}}, false},
      {json(-1), json(std::uint64_t{1}), false},
      {json(std::int64_t{3}), json(std::uint64_t{3}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_strictly_equal(c.a, c.b), c.equal) << c.a << c.b;
  // Deep nesting does not recurse.
  json deep = json::array();
  json* at = &deep;
  for (int i = 0; i < 20000; ++i) {
    at->push_back(json::array());
    at = &(*at)[0];
  }
  EXPECT_TRUE(json_strictly_equal(deep, deep));
}

TEST(History, WhereMergesVersionsOnce) {
  FakeFacade f;
  f.hits = {hit('a', {{"namespace", "ns"}, {"subject", "ann"}, {"relation", "likes"}}),
            hit('b', {{"namespace", "ns"}, {"subject", "ann"}, {"relation", "likes"}}),
            hit('c', {{"namespace", "ns"}, {"subject", "bob"}, {"relation", "likes"}})};
  f.histories["ns|ann|likes"] = {version('a', "tea", 2, 0.9), version('b', "coffee", 1, 0.5, 'a')};
  f.histories["ns|bob|likes"] = {version('c', "milk", 3, 0.7), version('a', "tea", 2, 0.9)};
  auto o = run("HISTORY WHERE relation = \"likes\"", f);
  // Fully pushed down: ten grains asked for, no kind, no default namespace.
  EXPECT_EQ(o.calls[0], R"(recall {"limit":10,"relation":"likes"})");
  EXPECT_EQ(o.calls.size(), 4u);
  json a = json::parse(o.answer);
  std::vector<std::string> hashes;
  for (const auto& v : a["versions"]) hashes.push_back(v["hash"]);
  EXPECT_EQ(hashes, (std::vector<std::string>{hex('a'), hex('b'), hex('c')}));
}

TEST(History, WhereResidualPinsAndSkippedFailures) {
  FakeFacade f;
  f.read_only = true;
  f.hits = {hit('a', {{"subject", "ann"}, {"confidence", 0.9}}),
            hit('b', {{"subject", "bob"}, {"confidence", 0.1}}), hit('c', {{"subject", "cy"}})};
  f.histories["|ann|"] = {version('a', "x", 1, 0.9)};
  CalExecutorConfig cfg;
  cfg.max_limit = 5000;
  cfg.pinned_namespace = "pin";
  cfg.pinned_user = "u1";
  auto o = run("HISTORY WHERE confidence != 0.1", f, cfg);
  // A residual condition widens to the cap (5000 on a read-only memory).
  EXPECT_EQ(o.calls[0], R"(recall {"limit":5000,"namespace":"pin","user_id":"u1"})");
  // Only the grain whose condition is true asks for its history.
  EXPECT_EQ(o.calls.size(), 2u);
  EXPECT_EQ(o.calls[1], "get_history  ann ");
  EXPECT_NE(o.answer.find(hex('a')), std::string::npos);

  FakeFacade g;
  g.hits = f.hits;
  g.failures.emplace("get_history", facade::OmbryError::internal("x"));
  auto skipped = run("HISTORY WHERE subject = \"ann\"", g);
  EXPECT_EQ(skipped.answer, R"({"type":"history","versions":[]})");
  EXPECT_TRUE(skipped.warnings.empty());

  FakeFacade bad;
  auto refused = run("HISTORY WHERE tags = \"x\"", bad);
  EXPECT_TRUE(refused.answer.starts_with("error: CAL-E061")) << refused.answer;
  EXPECT_TRUE(refused.calls.empty());
}

}  // namespace
}  // namespace ombry_cal::executor
