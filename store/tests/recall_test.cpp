// Hybrid recall with every leg: BM25 text and its expansions, the vector
// leg from an in-process fake embedder, fusion by reciprocal rank, the
// diversity stage at three settings, reranking by an in-process fake; the
// command embedder and reranker through script fakes; the decision
// reranker's batches; stored embeddings and vector recall.
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "core/proc/run.h"
#include "store/embed.h"
#include "store/expand.h"
#include "store/rerank.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::fact;
using testing::open_ok;
using testing::StoreDir;

// Fixed vectors for the four-grain corpus and the query "green tea"; any
// other text embeds as the third axis.
class FakeEmbed final : public EmbedBackend {
 public:
  std::size_t dim() const override { return 3; }
  StoreResult<std::vector<float>> embed(std::string_view text) const override {
    static const std::map<std::string, std::vector<float>, std::less<>> table = {
        {"green tea", {1, 1, -0.8f}},
        {"alice likes green tea", {-0.8f, -0.8f, 0}},
        {"bob drinks tea every morning", {1, -0.4f, 0.9f}},
        {"dave paints green garden doors", {1, 0.9f, 1}},
        {"carol knows dave", {0, 0, 0.6f}},
    };
    ++calls;
    if (auto it = table.find(text); it != table.end()) return it->second;
    return std::vector<float>{0, 0, 1};
  }
  std::string_view model() const override { return "fake"; }
  mutable int calls = 0;
};

void add_four_grains(Ombry& h) {
  const auto g1 = fact("alice", "likes", "green tea");
  const auto g2 = fact("bob", "drinks", "tea every morning");
  const auto g3 = fact("dave", "paints", "green garden doors");
  const auto g4 = fact("carol", "knows", "dave");
  ASSERT_TRUE(h.add_batch_inner({&g1, &g2, &g3, &g4}).ok());
}

std::vector<std::string> subjects(const std::vector<ScoredGrain>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.emplace_back(h.grain.get_str("subject").value_or("?"));
  return out;
}

struct Corpus {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  Corpus(bool embed = true) {
    if (embed) h.set_embedder(std::make_unique<FakeEmbed>());
    add_four_grains(h);
  }
  std::vector<ScoredGrain> recall(std::uint64_t k, HybridOptions o = {}) {
    auto r = h.recall_hybrid_scored("shared", std::nullopt, std::nullopt, std::string("green tea"),
                                    k, std::nullopt, o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : std::vector<ScoredGrain>{};
  }
};

TEST(StoreRecall, TextAndVectorLegsFuseByReciprocalRank) {
  Corpus c;
  EXPECT_TRUE(c.h.open_warnings().empty());
  EXPECT_EQ(c.h.declared_embedding(), (std::pair<std::string, std::uint64_t>{"fake", 3}));
  // Text leg 1,3,2 (alice, dave, bob); vector leg 3,2,4,1.
  auto hits = c.recall(10);
  EXPECT_EQ(subjects(hits), (std::vector<std::string>{"dave", "alice", "bob", "carol"}));
  const double top = 1 / 61.0 + 1 / 60.0;
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_FLOAT_EQ(hits[1].score, static_cast<float>((1 / 60.0 + 1 / 63.0) / top));
  EXPECT_FLOAT_EQ(hits[2].score, static_cast<float>((1 / 62.0 + 1 / 61.0) / top));
  EXPECT_FLOAT_EQ(hits[3].score, static_cast<float>((1 / 62.0) / top));
  EXPECT_TRUE(c.recall(0).empty());
  // Without an embedder the text leg alone answers.
  Corpus plain(false);
  EXPECT_EQ(subjects(plain.recall(10)), (std::vector<std::string>{"alice", "dave", "bob"}));
}

TEST(StoreRecall, DiversityAtThreeSettings) {
  Corpus c;
  const std::pair<float, std::vector<std::string>> cases[] = {
      {1.0f, {"dave", "bob", "carol", "alice"}},
      {0.0f, {"dave", "alice", "carol", "bob"}},
      {0.5f, {"dave", "bob", "alice", "carol"}},
      {7.0f, {"dave", "bob", "carol", "alice"}},   // clamped to 1
      {-3.0f, {"dave", "alice", "carol", "bob"}},  // clamped to 0
  };
  for (const auto& [lambda, want] : cases) {
    HybridOptions o;
    o.diversity = lambda;
    EXPECT_EQ(subjects(c.recall(4, o)), want) << "lambda " << lambda;
  }
  // Cut to k after the greedy picks; scores stay fused / top.
  HybridOptions o;
  o.diversity = 1.0f;
  auto two = c.recall(2, o);
  EXPECT_EQ(subjects(two), (std::vector<std::string>{"dave", "bob"}));
  EXPECT_FLOAT_EQ(two[1].score, static_cast<float>((1 / 62.0 + 1 / 61.0) / (1 / 61.0 + 1 / 60.0)));
  // Without an embedder diversity is the plain selection.
  Corpus plain(false);
  EXPECT_EQ(subjects(plain.recall(4, o)), (std::vector<std::string>{"alice", "dave", "bob"}));
}

TEST(StoreRecall, DiversityPutsCandidatesWithoutVectorsLast) {
  Corpus c;
  ASSERT_TRUE(c.h.db().execute("DELETE FROM embeddings WHERE seq=3", {}).ok());
  HybridOptions o;
  o.diversity = 1.0f;
  // Fused: alice(1), dave(3), bob(2), carol(4); dave has no vector.
  auto hits = c.recall(4, o);
  EXPECT_EQ(subjects(hits), (std::vector<std::string>{"bob", "carol", "alice", "dave"}));
}

class FakeRerank final : public RerankBackend {
 public:
  explicit FakeRerank(std::vector<float> scores, bool fail = false)
      : scores_(std::move(scores)), fail_(fail) {}
  StoreResult<std::vector<float>> rerank(std::string_view query,
                                         const std::vector<std::string_view>& passages) override {
    seen_query = std::string(query);
    seen.assign(passages.begin(), passages.end());
    if (fail_) return ombry::err(db_err_text("down"));
    return scores_;
  }
  std::string_view model() const override { return "fake"; }
  std::string seen_query;
  std::vector<std::string> seen;

 private:
  std::vector<float> scores_;
  bool fail_;
};

TEST(StoreRecall, RerankReordersTheHeadAndNormalises) {
  Corpus c(false);
  auto* fake = new FakeRerank({3.0f, 1.0f, 2.0f});
  c.h.set_reranker(std::unique_ptr<RerankBackend>(fake));
  HybridOptions o;
  o.rerank = true;
  o.diversity = 0.5f;  // never applied after reranking
  // Fused text order: alice(1), dave(3), bob(2).
  auto hits = c.recall(10, o);
  EXPECT_EQ(fake->seen_query, "green tea");
  EXPECT_EQ(fake->seen,
            (std::vector<std::string>{"alice likes green tea", "dave paints green garden doors",
                                      "bob drinks tea every morning"}));
  EXPECT_EQ(subjects(hits), (std::vector<std::string>{"alice", "bob", "dave"}));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_FLOAT_EQ(hits[1].score, 0.5f);
  EXPECT_FLOAT_EQ(hits[2].score, 0.0f);
  // A reranker that miscounts or fails leaves the fused order.
  c.h.set_reranker(std::make_unique<FakeRerank>(std::vector<float>{1.0f}));
  EXPECT_EQ(subjects(c.recall(10, o)), (std::vector<std::string>{"alice", "dave", "bob"}));
  c.h.set_reranker(std::make_unique<FakeRerank>(std::vector<float>{}, true));
  EXPECT_EQ(subjects(c.recall(10, o)), (std::vector<std::string>{"alice", "dave", "bob"}));
}

TEST(StoreRecall, RerankPoolRules) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  EXPECT_FALSE(h.rerank_pool("q", {{1, 1.0}}, 5).value());  // nothing installed
  auto* fake = new FakeRerank({});
  h.set_reranker(std::unique_ptr<RerankBackend>(fake));
  std::vector<std::pair<std::int64_t, double>> fused;
  for (int i = 0; i < 200; ++i) fused.emplace_back(1000 - i, 1.0);
  (void)h.rerank_pool("q", fused, 10);
  EXPECT_EQ(fake->seen.size(), 64u);  // rows gone: empty passages
  EXPECT_EQ(fake->seen[0], "");
  (void)h.rerank_pool("q", fused, 100);
  EXPECT_EQ(fake->seen.size(), 100u);
  // Ties by lower seq; an infinity sorts first and scores 0.
  h.set_reranker(std::make_unique<FakeRerank>(std::vector<float>{2.0f, 2.0f}));
  auto tie = h.rerank_pool("q", {{12, 0.5}, {5, 0.4}}, 5).value();
  ASSERT_TRUE(tie);
  EXPECT_EQ(*tie, (std::vector<std::pair<std::int64_t, float>>{{5, 1.0f}, {12, 1.0f}}));
  h.set_reranker(std::make_unique<FakeRerank>(
      std::vector<float>{1.0f, std::numeric_limits<float>::infinity(), 3.0f}));
  auto inf = h.rerank_pool("q", {{7, 0.3}, {8, 0.2}, {9, 0.1}}, 2).value();
  ASSERT_TRUE(inf);
  EXPECT_EQ(*inf, (std::vector<std::pair<std::int64_t, float>>{{8, 0.0f}, {9, 1.0f}}));
}

TEST(StoreRecall, ExpansionLegsFromTheEnglishExpander) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  ASSERT_TRUE(h.add(fact("ann", "made", "a purchase of my car")).ok());
  ASSERT_TRUE(h.add(fact("ben", "owns", "a vehicle")).ok());
  HybridOptions o;
  auto plain = h.recall_hybrid_scored("shared", std::nullopt, std::nullopt,
                                      std::string("buy vehicle"), 10, std::nullopt, o)
                   .value();
  EXPECT_EQ(subjects(plain), std::vector<std::string>{"ben"});
  o.expand = true;
  auto wide = h.recall_hybrid_scored("shared", std::nullopt, std::nullopt,
                                     std::string("buy vehicle"), 10, std::nullopt, o)
                  .value();
  EXPECT_EQ(subjects(wide), (std::vector<std::string>{"ben", "ann"}));
}

TEST(StoreExpand, TheStatedExpansions) {
  const EnglishExpander four(4);
  using V = std::vector<std::string>;
  EXPECT_EQ(four.expand("Where did I buy my car?"),
            (V{"where did i purchase my car", "where did i buy my vehicle"}));
  EXPECT_EQ(four.expand("My kids"), (V{"my child", "my children", "my kid"}));
  EXPECT_EQ(four.expand("child doctor"), (V{"children doctor", "child physician"}));
  EXPECT_EQ(four.expand("phone spouse"),
            (V{"cell spouse", "mobile spouse", "telephone spouse", "phone wife"}));
  EXPECT_EQ(four.expand("walked running boxes cats bus"), (V{"walk runn box cat bus"}));
  EXPECT_EQ(four.expand("things"), (V{"thing"}));
  EXPECT_EQ(four.expand("sing"), V{});
  EXPECT_EQ(four.expand("this"), (V{"thi"}));
  EXPECT_EQ(four.expand("(Phone)"), (V{"cell", "mobile", "telephone"}));
  EXPECT_EQ(four.expand("?!, ..."), V{});
  EXPECT_EQ(four.expand("e-mail"), (V{"mail"}));
  EXPECT_EQ(EnglishExpander(1).expand("phone spouse"), (V{"cell spouse"}));
}

// -- Command back-ends through script fakes -----------------------------------

std::string script(const StoreDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.file(name);
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An embedder written outside the store, relying on the default batch.
class KindEmbed final : public EmbedBackend {
 public:
  std::size_t dim() const override { return 2; }
  StoreResult<std::vector<float>> embed(std::string_view text) const override {
    return embed_as(text, EmbedInput::Document);
  }
  StoreResult<std::vector<float>> embed_as(std::string_view text, EmbedInput in) const override {
    seen.emplace_back(text);
    if (text == "bad") return ombry::err(OmbryError::validation("cannot embed"));
    return std::vector<float>{static_cast<float>(text.size()), in == EmbedInput::Query ? 1.f : 0.f};
  }
  std::string_view model() const override { return "kind"; }
  mutable std::vector<std::string> seen;
};

TEST(StoreEmbedBackend, DefaultBatchInOrderUntilTheFirstError) {
  KindEmbed e;
  EXPECT_EQ(e.embed_batch({"a", "bcd"}, EmbedInput::Query).value(),
            (std::vector<std::vector<float>>{{1, 1}, {3, 1}}));
  EXPECT_EQ(e.embed_batch({"xy"}, EmbedInput::Document).value(),
            (std::vector<std::vector<float>>{{2, 0}}));
  EXPECT_TRUE(e.embed_batch({}, EmbedInput::Query).value().empty());
  e.seen.clear();
  EXPECT_EQ(e.embed_batch({"a", "bad", "c"}, EmbedInput::Query).error().message(),
            "VAL-E001: validation error: cannot embed");
  EXPECT_EQ(e.seen, (std::vector<std::string>{"a", "bad"}));
}

TEST(StoreEmbedCommand, ProtocolDimensionAndErrors) {
  StoreDir dir;
  EXPECT_EQ(CommandEmbed::create("   ", std::nullopt).error().message(),
            "VAL-E001: validation error: embed command is empty");
  const std::string in = dir.file("in.txt");
  const std::string kind = dir.file("kind.txt");
  const std::string ok = script(dir, "embed.sh",
                                "cat > " + in + "\nprintf '%s' \"$OMBRY_EMBED_INPUT\" > " + kind +
                                    "\necho '[1, 2.5e0, -3e-2]'\n");
  auto e = CommandEmbed::create("  " + ok + "   --flag ", std::nullopt);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e.value().argv(), (std::vector<std::string>{ok, "--flag"}));
  EXPECT_EQ(e.value().model(), "command");
  EXPECT_EQ(e.value().dim(), 3u);
  EXPECT_EQ(slurp(in), "dimension probe");
  EXPECT_EQ(slurp(kind), "document");
  auto v = e.value().embed_as("what now", EmbedInput::Query).value();
  EXPECT_EQ(v, (std::vector<float>{1.0f, 2.5f, -0.03f}));
  EXPECT_EQ(slurp(in), "what now");
  EXPECT_EQ(slurp(kind), "query");

  const std::string two = dir.file("two");
  const std::string changing = script(
      dir, "changing.sh", "if [ -e " + two + " ]; then echo '[1,2]'; else echo '[1,2,3]'; fi\n");
  auto ch = CommandEmbed::create(changing, std::string("m1")).value();
  EXPECT_EQ(ch.model(), "m1");
  std::ofstream(two) << "";
  EXPECT_EQ(ch.embed("x").error().message(),
            "VAL-E001: validation error: embed command returned 2 dims, expected 3");

  const std::pair<std::string, std::string> bad[] = {
      {"echo '[1,null]'", "embed command output must be a JSON array of numbers: "},
      {"echo '{\"v\":[1]}'", "embed command output must be a JSON array of numbers: "},
      {"echo '[1][2]'", "embed command output must be a JSON array of numbers: "},
      {"echo '[1e39]'", "embed command output must be a JSON array of numbers: "},
      {"echo '[]'", "embed command returned an empty vector"},
      {"echo '[1]'; exit 3", "embed command '"},
  };
  int n = 0;
  for (const auto& [body, want] : bad) {
    const std::string s = script(dir, "bad" + std::to_string(n++) + ".sh", body + "\n");
    auto r = CommandEmbed::create(s, std::nullopt);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_NE(r.error().message().find(want), std::string::npos) << r.error().message();
  }
  auto exited = CommandEmbed::create(dir.file("bad5.sh"), std::nullopt);
  EXPECT_NE(exited.error().message().find("' exited with exit status: 3"), std::string::npos)
      << exited.error().message();
  auto missing = CommandEmbed::create(dir.file("no-such-program"), std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::StorageFailure);
  EXPECT_NE(missing.error().message().find("embed command '" + dir.file("no-such-program") + "': "),
            std::string::npos);
}

TEST(StoreEmbedCommand, ChildrenSeeNoSecretNames) {
  StoreDir dir;
  ombry_core::proc::deny_env_var("OMBRY_TEST_SECRET_TOKEN");
  ::setenv("OMBRY_TEST_SECRET_TOKEN", "hunter2", 1);
  ::setenv("OMBRY_TEST_PLAIN_VAR", "visible", 1);
  const std::string env_out = dir.file("env.txt");
  const std::string env_out2 = dir.file("env2.txt");
  const std::string e = script(dir, "e.sh", "env > " + env_out + "\necho '[1]'\n");
  ASSERT_TRUE(CommandEmbed::create(e, std::nullopt).ok());
  const std::string r =
      script(dir, "r.sh", "cat > /dev/null\nenv > " + env_out2 + "\necho '[1]'\n");
  auto rr = CommandRerank::create(r, std::nullopt).value();
  ASSERT_TRUE(rr.rerank("q", {"a"}).ok());
  ::unsetenv("OMBRY_TEST_SECRET_TOKEN");
  ::unsetenv("OMBRY_TEST_PLAIN_VAR");
  for (const std::string& path : {env_out, env_out2}) {
    const std::string env = slurp(path);
    EXPECT_NE(env.find("OMBRY_TEST_PLAIN_VAR=visible"), std::string::npos);
    for (const std::string& secret : ombry_core::proc::secret_env_vars())
      EXPECT_EQ(env.find("\n" + secret + "="), std::string::npos) << secret;
    EXPECT_EQ(env.find("hunter2"), std::string::npos);
  }
}

TEST(StoreRerankCommand, RequestBytesAndScores) {
  StoreDir dir;
  EXPECT_EQ(CommandRerank::create(" \t", std::nullopt).error().message(),
            "VAL-E001: validation error: rerank command is empty");
  auto never = CommandRerank::create(dir.file("absent") + " -x", std::nullopt);
  ASSERT_TRUE(never.ok());
  EXPECT_EQ(never.value().argv().size(), 2u);
  EXPECT_EQ(never.value().model(), "command");
  EXPECT_EQ(never.value().rerank("q", {"a"}).error().kind(), ErrorKind::StorageFailure);

  const std::string in = dir.file("in.txt");
  auto good = CommandRerank::create(script(dir, "r.sh", "cat > " + in + "\necho '[0.2, 0.9]'\n"),
                                    std::nullopt)
                  .value();
  EXPECT_EQ(good.rerank("q", {"a", "b"}).value(), (std::vector<float>{0.2f, 0.9f}));
  EXPECT_EQ(slurp(in), R"({"docs":["a","b"],"query":"q"})");
  EXPECT_EQ(slurp(in).size(), 30u);
  auto three =
      CommandRerank::create(script(dir, "t.sh", "cat >/dev/null; echo '[1,2,3]'\n"), std::nullopt)
          .value();
  EXPECT_EQ(three.rerank("q", {"a", "b"}).error().message(),
            "VAL-E001: validation error: rerank command returned 3 scores, expected 2");
  auto nul =
      CommandRerank::create(script(dir, "n.sh", "cat >/dev/null; echo '[null]'\n"), std::nullopt)
          .value();
  EXPECT_NE(nul.rerank("q", {"a"})
                .error()
                .message()
                .find("rerank command output must be a JSON array of numbers: "),
            std::string::npos);
  auto exits =
      CommandRerank::create(
          script(dir, "x.sh", "cat >/dev/null; echo '[1]'; echo oops >&2; exit 1\n"), std::nullopt)
          .value();
  EXPECT_NE(exits.rerank("q", {"a"}).error().message().find("' exited with exit status: 1"),
            std::string::npos);
}

// -- Decision reranker ---------------------------------------------------------

class FakeDecider final : public ombry_core::decide::DecisionBackend {
 public:
  ombry::Result<ombry_core::decide::Decision, ombry_core::decide::DecideError> decide(
      const ombry_core::decide::DecideRequest& request) const override {
    using namespace ombry_core::decide;
    requests.push_back(request.state);
    Decision d;
    for (const auto& [id, q] : request.questions) {
      Answer a;
      a.kind = choice_first && id == "c0" ? QuestionKind::Choice : QuestionKind::Score;
      a.score = score;
      d.answers[id] = a;
    }
    return d;
  }
  bool calibrated() const override { return false; }
  std::string describe() const override { return "fake-decider"; }
  mutable std::vector<ombry_core::Json> requests;
  float score = 1.5f;
  bool choice_first = false;
};

TEST(StoreDecisionRerank, BatchesCacheAndScale) {
  auto backend = std::make_shared<FakeDecider>();
  DecisionRerank rr(backend);
  EXPECT_EQ(rr.model(), "fake-decider");
  EXPECT_TRUE(rr.rerank("q", {}).value().empty());
  EXPECT_TRUE(backend->requests.empty());

  std::vector<std::string> texts;
  for (int i = 0; i < 130; ++i) texts.push_back("passage " + std::to_string(i));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto scores = rr.rerank("query", views).value();
  ASSERT_EQ(backend->requests.size(), 3u);
  EXPECT_EQ(backend->requests[0]["candidates"].size(), 64u);
  EXPECT_EQ(backend->requests[1]["candidates"].size(), 64u);
  EXPECT_EQ(backend->requests[2]["candidates"].size(), 2u);
  EXPECT_EQ(backend->requests[1]["candidates"][0]["i"], 0);
  EXPECT_EQ(backend->requests[1]["candidates"][0]["text"], "passage 64");
  EXPECT_EQ(backend->requests[2]["query"], "query");
  EXPECT_FLOAT_EQ(scores[129], 0.5f);
  // All cached: nothing sent; another query asks again.
  (void)rr.rerank("query", views).value();
  EXPECT_EQ(backend->requests.size(), 3u);
  (void)rr.rerank("other", {"passage 1"}).value();
  EXPECT_EQ(backend->requests.size(), 4u);
  // Equal passages are asked once and share the score.
  (void)rr.rerank("dup", {"x", "y", "x"}).value();
  EXPECT_EQ(backend->requests.back()["candidates"].size(), 2u);

  const std::pair<float, float> scale[] = {{3, 1}, {4, 1}, {-1, 0}, {0, 0}};
  for (const auto& [raw, want] : scale) {
    auto b = std::make_shared<FakeDecider>();
    b->score = raw;
    EXPECT_FLOAT_EQ(DecisionRerank(b).rerank("q", {"p"}).value()[0], want) << raw;
  }
  auto chooser = std::make_shared<FakeDecider>();
  chooser->choice_first = true;
  auto bad = DecisionRerank(chooser).rerank("q", {"p", "r"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find(
                "STO-E001: storage error: decision rerank via fake-decider: c0: expected a score "
                "answer, got "),
            std::string::npos);
}

TEST(StoreDecisionRerank, LongPassagesAreCutOnACharacterBoundary) {
  auto backend = std::make_shared<FakeDecider>();
  DecisionRerank rr(backend);
  const std::string query(52, 'q');
  const std::string long_text(200000, 'a');
  std::string multi(111899, 'b');
  multi += "\xc3\xa9tail";
  (void)rr.rerank(query, {"short", long_text, multi}).value();
  ASSERT_EQ(backend->requests.size(), 3u);
  EXPECT_EQ(backend->requests[0]["candidates"].size(), 1u);
  EXPECT_EQ(backend->requests[1]["candidates"][0]["text"].get<std::string>().size(), 111900u);
  EXPECT_EQ(backend->requests[2]["candidates"][0]["text"].get<std::string>().size(), 111899u);
}

TEST(StoreDecisionRerank, FullCacheKeepsTheMostRecent) {
  auto backend = std::make_shared<FakeDecider>();
  DecisionRerank rr(backend);
  std::vector<std::string> texts;
  for (int i = 0; i < 4096; ++i) texts.push_back(std::to_string(i));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  (void)rr.rerank("q", views).value();
  EXPECT_EQ(rr.cache_size(), 4096u);
  (void)rr.rerank("q", {"new one"}).value();
  EXPECT_EQ(rr.cache_size(), 3687u);
}

// -- Stored embeddings and vector recall ----------------------------------------

TEST(StoreVectors, VecToJson) {
  EXPECT_EQ(vec_to_json({}), "[]");
  EXPECT_EQ(vec_to_json({1.0f, -0.25f, 0.1f}), "[1,-0.25,0.1]");
  EXPECT_EQ(vec_to_json({0.5f, 1e-7f}), "[0.5,0.0000001]");
}

TEST(StoreVectors, SetGrainEmbeddingsAndNearest) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash a = h.add(fact("a", "is", "x")).value();
  const Hash b = h.add(fact("b", "is", "y")).value();
  const Hash c = h.add(fact("c", "is", "z")).value();
  EXPECT_EQ(h.set_grain_embeddings({}).value(), 0u);
  EXPECT_FALSE(h.declared_embedding());
  EXPECT_EQ(h.set_grain_embeddings({{a, {1, 0, 0}}, {b, {0, 1, 0}}, {a, {1, 0.1f, 0}}}).value(),
            2u);
  EXPECT_EQ(h.declared_embedding(), (std::pair<std::string, std::uint64_t>{"external", 3}));
  EXPECT_EQ(h.meta_get("embedding_model").value(), "external");
  EXPECT_EQ(h.meta_get("embedding_dim").value(), "3");
  auto near = h.nearest_vector("shared", std::nullopt, std::nullopt, {1, 0.1f, 0}, 5).value();
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0].first, a);
  EXPECT_NEAR(near[0].second, 1.0f, 1e-6);
  EXPECT_EQ(near[1].first, b);
  EXPECT_TRUE(h.nearest_vector("shared", std::nullopt, std::nullopt, {1, 0, 0}, 0).value().empty());
  EXPECT_TRUE(h.nearest_vector("none", std::nullopt, std::nullopt, {1, 0, 0}, 5).value().empty());
  EXPECT_EQ(h.nearest_vector("shared", std::string("b"), std::nullopt, {1, 0, 0}, 5).value().size(),
            1u);
  EXPECT_TRUE(
      h.nearest_vector("shared", std::string("zz"), std::nullopt, {1, 0, 0}, 5).value().empty());
  EXPECT_EQ(
      h.nearest_vector("shared", std::nullopt, std::nullopt, {1, 0, 0, 0}, 5).error().message(),
      "VAL-E001: validation error: embedding dimension mismatch: file declares external@3, "
      "caller supplied a 4-dimensional vector");
  EXPECT_EQ(h.nearest_vector("shared", std::nullopt, std::nullopt, {}, 5).error().message(),
            "VAL-E001: validation error: embedding vector must be non-empty");
  EXPECT_EQ(h.nearest_semantic("shared", std::nullopt, std::nullopt, "x", 5).error().message(),
            "VAL-E001: validation error: semantic nearest-neighbour search requires an installed "
            "embedder; none is installed");
  // A superseded grain leaves vector recall.
  ASSERT_TRUE(h.supersede(a, fact("a", "is", "w")).ok());
  auto after = h.nearest_vector("shared", std::nullopt, std::nullopt, {1, 0, 0}, 5).value();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].first, b);

  EXPECT_EQ(h.set_grain_embeddings({{c, {1, 2, 3}}, {b, {1, 2}}}).error().message(),
            "VAL-E001: validation error: embedding for " + b.to_hex() +
                " has 2 dimensions; this batch is 3-dimensional");
  EXPECT_EQ(h.set_grain_embeddings({{c, {1, 2}}}).error().message(),
            "VAL-E001: validation error: embedding dimension mismatch: file declares external@3, "
            "caller supplied a 2-dimensional vector");
  EXPECT_EQ(h.set_grain_embeddings({{c, {}}}).error().message(),
            "VAL-E001: validation error: embedding vector must be non-empty");
  Hash ghost;
  auto missing = h.set_grain_embeddings({{c, {1, 2, 3}}, {ghost, {1, 2, 3}}});
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(testing::dump(h.db(), "SELECT COUNT(*) FROM embeddings WHERE seq=3"),
            std::vector<std::string>{"0"});
  // A NaN, an infinity: refused before anything is written.
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    auto r = h.set_grain_embeddings({{c, {1, bad, 3}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_NE(r.error().message().find("non-finite component at index 1"), std::string::npos);
  }
  EXPECT_EQ(testing::dump(h.db(), "SELECT COUNT(*) FROM embeddings WHERE seq=3"),
            std::vector<std::string>{"0"});
  // The memory file scans exactly: recall 1, no queries, no index.
  auto check = h.vector_recall_check("shared", {{1, 0, 0}}, 3).value();
  EXPECT_FALSE(check.index);
  EXPECT_EQ(check.queries, 0u);
  EXPECT_EQ(check.recall, 1.0f);
  EXPECT_EQ(h.vector_recall_check("shared", {{1, 0, 0}}, 0).error().message(),
            "VAL-E001: validation error: recall@k needs k >= 1");
  EXPECT_EQ(h.vector_recall_check("shared", {}, 2).error().message(),
            "VAL-E001: validation error: recall@k needs at least one query vector");
}

TEST(StoreVectors, ReadOnlyAndItems) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  Hash a;
  {
    Ombry h = open_ok(path);
    a = h.add(fact("a", "is", "x")).value();
  }
  OmbryOptions ro;
  ro.read_only = true;
  Ombry h = open_ok(path, ro);
  EXPECT_EQ(h.set_grain_embeddings({}).error().kind(), ErrorKind::ReadOnly);
  h.set_embedder(std::make_unique<FakeEmbed>());
  ASSERT_EQ(h.open_warnings().size(), 1u);
  EXPECT_EQ(h.open_warnings()[0],
            "vector recall disabled — embedder fake@3 not installed: STO-E004: refusing write on a "
            "read-only memory: this memory has no declared embedding provenance yet, and a "
            "read-only handle cannot create the vector column");
  EXPECT_FALSE(h.embedder());

  EXPECT_TRUE(parse_embedding_items("[]").value().empty());
  auto one = parse_embedding_items(R"([{"hash":")" + a.to_hex() + R"(","vector":[1,2],"x":1}])");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one.value()[0].second, (std::vector<float>{1, 2}));
  auto pair = parse_embedding_items("[[\"" + a.to_hex() + "\", [3]]]").value();
  EXPECT_EQ(pair[0].first, a);
  EXPECT_NE(
      parse_embedding_items(R"({"hash":"x"})")
          .error()
          .message()
          .find("VAL-E001: validation error: items must be a JSON array of {\"hash\", \"vector\"} "
                "objects: "),
      std::string::npos);
  EXPECT_NE(parse_embedding_items(R"([{"hash":"zz","vector":[1]}])")
                .error()
                .message()
                .find("VAL-E001: validation error: item 0: FMT-E001"),
            std::string::npos);
  EXPECT_EQ(
      parse_embedding_items("[{\"hash\":\"" + a.to_hex() + "\",\"vector\":[1e39]}]").error().kind(),
      ErrorKind::Validation);
}

TEST(StoreVectors, EmbedderWarningsAndWritePath) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  ASSERT_TRUE(h.meta_put("embedding_model", "other").ok());
  ASSERT_TRUE(h.meta_put("embedding_dim", "4").ok());
  // The open mirrors the two rows; here they were written after it.
  h.set_embedder(std::make_unique<FakeEmbed>());
  EXPECT_TRUE(h.open_warnings().empty());
  EXPECT_EQ(h.meta_get("embedding_model").value(), "fake");
  ASSERT_TRUE(h.add(fact("alice", "likes", "green tea")).ok());
  EXPECT_EQ(testing::dump(h.db(), "SELECT seq FROM embeddings"), std::vector<std::string>{"1"});
  auto sem = h.nearest_semantic("shared", std::nullopt, std::nullopt, "alice likes green tea", 3);
  ASSERT_TRUE(sem.ok()) << sem.error().message();
  EXPECT_EQ(sem.value().size(), 1u);
}

}  // namespace
}  // namespace ombry_store
