// BM25 over the store's posting tables and hybrid recall, on four grains
// whose texts give the two query tokens a document frequency of two each.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::dump;
using testing::fact;
using testing::open_ok;
using testing::StoreDir;

// Texts of 4, 5, 5 and 3 tokens (average 4.25): "green" in seqs 1 and 3,
// "tea" in seqs 1 and 2.
void add_corpus(Ombry& h) {
  const auto g1 = fact("alice", "likes", "green tea");
  const auto g2 = fact("bob", "drinks", "tea every morning");
  const auto g3 = fact("dave", "paints", "green garden doors");
  const auto g4 = fact("carol", "knows", "dave");
  ASSERT_TRUE(h.add_batch_inner({&g1, &g2, &g3, &g4}).ok());
}

TEST(StoreSearch, Bm25OnTheFourGrainCorpus) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  add_corpus(h);
  const auto ns = h.ns_param_ids("shared").value();
  ASSERT_EQ(ns.size(), 1u);
  auto hits = h.search_text_scored(ns, "green tea", 10, false);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits.value().size(), 3u);
  const std::int64_t seqs[] = {1, 3, 2};
  const double scores[] = {1.420477, 0.646476, 0.646476};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits.value()[i].first, seqs[i]);
    EXPECT_NEAR(hits.value()[i].second, scores[i], 5e-7);
  }
  // A token twice counts twice; separators alone find nothing.
  auto doubled = h.search_text_scored(ns, "tea TEA", 10, false).value();
  ASSERT_EQ(doubled.size(), 2u);
  EXPECT_NEAR(doubled[1].second, 2 * std::log(2.0) * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 5 / 4.25)),
              1e-9);
  EXPECT_TRUE(h.search_text_inner(ns, " ,;! ", 10, false).value().empty());
  EXPECT_TRUE(h.search_text_inner(ns, "green", 0, false).value().empty());
  EXPECT_TRUE(h.search_text_inner({}, "green", 10, false).value().empty());
  EXPECT_TRUE(
      h.search_text_inner(h.ns_param_ids("elsewhere").value(), "green", 10, false).value().empty());
}

TEST(StoreSearch, SupersededHitsLeaveUnlessAsked) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash old_hash = h.add(fact("alice", "likes", "green tea")).value();
  ASSERT_TRUE(h.supersede(old_hash, fact("alice", "likes", "black coffee")).ok());
  const auto ns = h.ns_param_ids("shared").value();
  EXPECT_TRUE(h.search_text_inner(ns, "green", 5, false).value().empty());
  EXPECT_EQ(h.search_text_inner(ns, "green", 5, true).value(), std::vector<std::int64_t>{1});
  EXPECT_EQ(Ombry::live_seqs(h.db(), {1, 2, 2, 9}).value(), std::set<std::int64_t>{2});
  EXPECT_TRUE(Ombry::live_seqs(h.db(), {}).value().empty());
}

// Postings written straight into the tables: seqs close together and seqs
// far apart (more than a few thousand rows between them) score the same
// way; a length of 0 or below counts as 1; equal scores put the higher seq
// first. The statistics are the ones an open seeds from fts_doc.
TEST(StoreSearch, RawPostingsNearAndFarApart) {
  struct Post {
    std::int64_t seq, tf, len;
  };
  const std::vector<std::vector<Post>> cases = {
      {{10, 1, 4}, {11, 2, 4}, {12, 1, 0}, {13, 1, 4}},
      {{10, 1, 4}, {90000, 2, 4}, {5000000, 1, -3}, {7000000000, 1, 4}},
      {{-40000, 3, 9}, {-5, 1, 1}, {123456789, 1, 2}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    StoreDir dir;
    const std::string path = dir.file("m.db");
    std::int64_t ns = 0;
    {
      Ombry h = open_ok(path);
      ASSERT_TRUE(h.add(fact("alice", "likes", "green tea")).ok());
      ns = h.ns_param_ids("shared").value().at(0);
      ASSERT_TRUE(h.db().execute("INSERT INTO fts_vocab(id, term) VALUES (900, 'zeta')", {}).ok());
      for (const Post& p : cases[c]) {
        ASSERT_TRUE(h.db()
                        .execute("INSERT INTO fts_post(term,seq,ns,tf) VALUES (900,?1,?2,?3)",
                                 {Value::integer(p.seq), Value::integer(ns), Value::integer(p.tf)})
                        .ok());
        ASSERT_TRUE(h.db()
                        .execute("INSERT INTO fts_doc(seq,len) VALUES (?1,?2)",
                                 {Value::integer(p.seq), Value::integer(p.len)})
                        .ok());
      }
    }
    Ombry h = open_ok(path);
    const Rows stats = h.db().query("SELECT COUNT(*), SUM(len) FROM fts_doc", {}).value();
    const double n = static_cast<double>(*stats[0].integer(0));
    const double avgdl = std::max(static_cast<double>(*stats[0].integer(1)) / n, 1.0);
    const double df = static_cast<double>(cases[c].size());
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    std::vector<std::pair<std::int64_t, double>> want;
    for (const Post& p : cases[c]) {
      const double tf = static_cast<double>(p.tf);
      const double len = static_cast<double>(std::max<std::int64_t>(p.len, 1));
      want.emplace_back(p.seq, idf * (tf * 2.2) / (tf + 1.2 * (0.25 + 0.75 * len / avgdl)));
    }
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first > b.first;
    });
    for (std::uint64_t k : {1u, 2u, 10u}) {
      const auto got = h.search_text_scored({ns}, "zeta", k, true).value();
      ASSERT_EQ(got.size(), std::min<std::size_t>(k, want.size())) << c << " k=" << k;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << c << " k=" << k << " #" << i;
        EXPECT_DOUBLE_EQ(got[i].second, want[i].second) << c << " k=" << k << " #" << i;
      }
    }
  }
}

// With k = 2 the liveness check covers the best 8 candidates only: the five
// best superseded leave three live ones to answer from, and nothing below.
TEST(StoreSearch, LivenessWindowIsFourTimesK) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  // Shorter texts score higher; grain i has i filler words after "kiwi".
  std::vector<Hash> hashes;
  for (int i = 0; i < 10; ++i) {
    std::string text = "kiwi";
    for (int w = 0; w < i; ++w) text += " w" + std::to_string(w);
    hashes.push_back(h.add(fact("s" + std::to_string(i), "says", text)).value());
  }
  const auto ns = h.ns_param_ids("shared").value();
  const auto before = h.search_text_inner(ns, "kiwi", 10, false).value();
  ASSERT_EQ(before.size(), 10u);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(h.supersede(hashes[static_cast<std::size_t>(i)],
                            fact("s" + std::to_string(i), "says", "plum"))
                    .ok());
  EXPECT_EQ(h.search_text_inner(ns, "kiwi", 2, false).value(),
            (std::vector<std::int64_t>{before[5], before[6]}));
  // Seven of the best eight superseded: one hit, though more live ones rank lower.
  ASSERT_TRUE(h.supersede(hashes[5], fact("s5", "says", "plum")).ok());
  ASSERT_TRUE(h.supersede(hashes[6], fact("s6", "says", "plum")).ok());
  EXPECT_EQ(h.search_text_inner(ns, "kiwi", 2, false).value(),
            (std::vector<std::int64_t>{before[7]}));
}

// BM25 of one token over some namespaces, computed from the tables with
// the formula itself: the collection's statistics over fts_doc, the
// token's postings joined to their lengths; best first, ties by the higher
// seq.
std::vector<std::pair<std::int64_t, double>> bm25_from_tables(Ombry& h,
                                                              const std::vector<std::int64_t>& ns,
                                                              const std::string& token) {
  const Rows stats = h.db().query("SELECT COUNT(*), COALESCE(SUM(len),0) FROM fts_doc", {}).value();
  const double n = static_cast<double>(std::max<std::int64_t>(*stats[0].integer(0), 1));
  const double avgdl = std::max(static_cast<double>(*stats[0].integer(1)) / n, 1.0);
  std::string in;
  for (std::int64_t id : ns) in += (in.empty() ? "" : ",") + std::to_string(id);
  const Rows rows = h.db()
                        .query(
                            "SELECT p.seq, p.tf, d.len FROM fts_post p JOIN fts_doc d ON "
                            "d.seq = p.seq JOIN fts_vocab v ON v.id = p.term WHERE v.term = ?1 "
                            "AND p.ns IN (" +
                                in + ")",
                            {Value::text(token)})
                        .value();
  const double df = static_cast<double>(rows.size());
  const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
  std::vector<std::pair<std::int64_t, double>> out;
  for (const Row& r : rows) {
    const double tf = static_cast<double>(*r.integer(1));
    const double len = static_cast<double>(std::max<std::int64_t>(*r.integer(2), 1));
    out.emplace_back(*r.integer(0), idf * (tf * 2.2) / (tf + 1.2 * (0.25 + 0.75 * len / avgdl)));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first > b.first;
  });
  return out;
}

// A handle answers a token from what it read before (the documents'
// lengths and the token's postings) only while that still equals the
// tables: each step below writes after a search and the next search must
// score as the tables say, in one namespace and in two.
TEST(StoreSearch, AnswersFollowEveryWriteAfterASearch) {
  using ombry_core::types::Fact;
  auto in_ns = [](Fact f, const char* ns) {
    f.common.namespace_ = ns;
    return f;
  };
  struct Step {
    const char* name;
    std::function<void(Ombry&, std::vector<Hash>&, const std::string&)> run;
  };
  const std::vector<Step> steps = {
      {"nothing", [](Ombry&, std::vector<Hash>&, const std::string&) {}},
      {"a batch with the token",
       [&](Ombry& h, std::vector<Hash>& hashes, const std::string&) {
         const Fact a = fact("p1", "says", "kiwi");
         const Fact b = in_ns(fact("p2", "says", "kiwi kiwi pear"), "other");
         const Fact c = fact("p3", "says", "pear only");
         const std::vector<Hash> added = h.add_batch_inner({&a, &b, &c}).value();
         hashes.insert(hashes.end(), added.begin(), added.end());
       }},
      {"one add",
       [&](Ombry& h, std::vector<Hash>& hashes, const std::string&) {
         hashes.push_back(h.add(fact("p4", "is", "kiwi")).value());
       }},
      {"a supersede",
       [&](Ombry& h, std::vector<Hash>& hashes, const std::string&) {
         hashes.push_back(h.supersede(hashes.at(0), fact("k0", "says", "kiwi kiwi kiwi")).value());
       }},
      {"an erase", [&](Ombry& h, std::vector<Hash>& hashes,
                       const std::string&) { ASSERT_TRUE(h.forget(hashes.at(1)).ok()); }},
      {"a bundle import",
       [&](Ombry& h, std::vector<Hash>&, const std::string& dir) {
         const std::string other = dir + "/other.db";
         const std::string bundle = dir + "/other.mgb";
         {
           Ombry o = open_ok(other);
           const Fact a = fact("q1", "says", "kiwi and kiwi");
           const Fact b = in_ns(fact("q2", "says", "kiwi"), "other");
           ASSERT_TRUE(o.add_batch_inner({&a, &b}).ok());
           ASSERT_TRUE(o.bundle_since(0, bundle).ok());
         }
         ASSERT_EQ(h.import_bundle_until(bundle, std::nullopt).value().applied, 2u);
       }},
      {"a rebuild", [](Ombry& h, std::vector<Hash>&,
                       const std::string&) { ASSERT_TRUE(h.rebuild_text_index().ok()); }},
  };
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  std::vector<Hash> hashes;
  for (int i = 0; i < 6; ++i) {
    std::string text = "kiwi";
    for (int w = 0; w < i; ++w) text += " w" + std::to_string(w);
    hashes.push_back(h.add(fact("k" + std::to_string(i), "says", text)).value());
  }
  ASSERT_TRUE(h.add(in_ns(fact("o1", "says", "kiwi pear"), "other")).ok());
  for (const Step& step : steps) {
    step.run(h, hashes, dir.path().string());
    if (::testing::Test::HasFatalFailure()) return;
    const std::int64_t shared = h.ns_param_ids("shared").value().at(0);
    const std::int64_t other = h.ns_param_ids("other").value().at(0);
    for (const std::vector<std::int64_t>& ns :
         {std::vector<std::int64_t>{shared}, std::vector<std::int64_t>{shared, other},
          std::vector<std::int64_t>{other, shared, other}}) {
      const auto want = bm25_from_tables(h, {shared, other}, "kiwi");
      const auto one = bm25_from_tables(h, {shared}, "kiwi");
      const auto& expect = ns.size() == 1 ? one : want;
      for (int pass = 0; pass < 2; ++pass) {
        const auto got = h.search_text_scored(ns, "kiwi", 50, true).value();
        ASSERT_EQ(got.size(), expect.size()) << step.name << " ns " << ns.size();
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].first, expect[i].first) << step.name << " #" << i;
          EXPECT_DOUBLE_EQ(got[i].second, expect[i].second) << step.name << " #" << i;
        }
      }
      // Without the superseded: the same order with those left out.
      const Rows live = h.db().query("SELECT seq FROM grains WHERE svt IS NULL", {}).value();
      std::set<std::int64_t> alive;
      for (const Row& r : live) alive.insert(*r.integer(0));
      std::vector<std::int64_t> want_live;
      for (const auto& [seq, score] : expect)
        if (alive.contains(seq) && want_live.size() < 3) want_live.push_back(seq);
      EXPECT_EQ(h.search_text_inner(ns, "kiwi", 3, false).value(), want_live) << step.name;
    }
  }
}

// A fresh handle learns the lengths its postings need: a sparse short
// list one document at a time, a dense one over its seq range, a list
// naming many documents from the whole table. Each answer must score as the
// tables say, a posting whose document row is gone counts nowhere, and
// documents written later are scored with their own lengths.
TEST(StoreSearch, LengthsLearntAsListsNeedThem) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  {
    Ombry h = open_ok(path);
    for (int i = 1; i <= 64; ++i) {
      std::string text = "filler";
      for (int w = 0; w < i % 5; ++w) text += " x" + std::to_string(w);
      if (i == 5 || i == 60) text += " plum";
      if (i >= 20 && i <= 23) text += i == 21 ? " fig fig" : " fig";
      if (i % 6 == 0) text += " kiwi";
      if (i == 30 || i == 31) text += " pear";
      ASSERT_TRUE(h.add(fact("s" + std::to_string(i), "says", text)).ok());
    }
    ASSERT_TRUE(h.db().execute("DELETE FROM fts_doc WHERE seq = 30", {}).ok());
  }
  // Expected scores come from the tables, read through this handle.
  std::optional<Ombry> h;
  h.emplace(open_ok(path));
  const std::vector<std::int64_t> ns = h->ns_param_ids("shared").value();
  auto expect = [&](const std::vector<std::string>& tokens) {
    std::map<std::int64_t, double> sum;
    for (const std::string& t : tokens)
      for (const auto& [seq, score] : bm25_from_tables(*h, ns, t)) sum[seq] += score;
    std::vector<std::pair<std::int64_t, double>> out(sum.begin(), sum.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first > b.first;
    });
    return out;
  };
  auto check = [&](const std::string& query, const std::vector<std::string>& tokens,
                   const char* when) {
    const auto want = expect(tokens);
    for (int pass = 0; pass < 2; ++pass) {
      const auto got = h->search_text_scored(ns, query, 50, true).value();
      ASSERT_EQ(got.size(), want.size()) << when << " '" << query << "'";
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << when << " '" << query << "' #" << i;
        EXPECT_NEAR(got[i].second, want[i].second, 1e-12) << when << " '" << query << "' #" << i;
      }
    }
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> queries = {
      {"plum", {"plum"}}, {"fig", {"fig"}},
      {"pear", {"pear"}}, {"pear fig", {"pear", "fig"}},
      {"kiwi", {"kiwi"}}, {"plum kiwi", {"plum", "kiwi"}}};
  for (const auto& [q, tokens] : queries) check(q, tokens, "cold");
  ASSERT_EQ(expect({"pear"}).size(), 1u);
  ASSERT_TRUE(h->add(fact("late", "says", "plum fig and a much longer text than most")).ok());
  for (const auto& [q, tokens] : queries) check(q, tokens, "after an add");

  // Cold again, the many-document list first: the whole table is read,
  // and the short lists after it find their lengths there.
  h.reset();
  h.emplace(open_ok(path));
  for (const auto& [q, tokens] : {queries[4], queries[0], queries[3]}) check(q, tokens, "reopened");
}

TEST(StoreRecall, HybridFusesTheSubjectAndTextLegs) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  add_corpus(h);
  auto hits = h.recall_hybrid_scored("shared", std::string("alice"), std::nullopt,
                                     std::string("green tea"), 3, std::nullopt, HybridOptions{});
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits.value().size(), 3u);
  const char* objects[] = {"green tea", "green garden doors", "tea every morning"};
  const float scores[] = {1.0f, 0.49180329f, 0.48387095f};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits.value()[i].grain.get_str("object"), objects[i]);
    EXPECT_FLOAT_EQ(hits.value()[i].score, scores[i]);
  }
  // Without a query only the subject leg runs; an unknown subject or scope
  // finds nothing, without error.
  auto subject_only = h.recall_hybrid_scored("shared", std::string("dave"), std::nullopt,
                                             std::nullopt, 5, std::nullopt, HybridOptions{});
  ASSERT_EQ(subject_only.value().size(), 1u);
  EXPECT_EQ(subject_only.value()[0].score, 1.0f);
  EXPECT_TRUE(h.recall_hybrid_scored("shared", std::string("nobody"), std::nullopt, std::nullopt, 5,
                                     std::nullopt, HybridOptions{})
                  .value()
                  .empty());
  EXPECT_TRUE(h.recall_hybrid_scored("nowhere", std::nullopt, std::nullopt, std::string("tea"), 5,
                                     std::nullopt, HybridOptions{})
                  .value()
                  .empty());
  EXPECT_TRUE(h.recall_hybrid_scored("shared", std::nullopt, std::nullopt, std::string("tea"), 0,
                                     std::nullopt, HybridOptions{})
                  .value()
                  .empty());
  auto scoped = h.recall_hybrid_scoped_scored({"sh*"}, std::nullopt, std::nullopt,
                                              std::string("tea"), 5, std::nullopt, HybridOptions{});
  ASSERT_FALSE(scoped.ok());
  EXPECT_EQ(scoped.error().code(), "VAL-E001");
  // A prefix scope resolves through the namespace registry.
  auto pattern = h.recall_hybrid_scored("shared.*", std::nullopt, std::nullopt, std::string("tea"),
                                        5, std::nullopt, HybridOptions{});
  ASSERT_TRUE(pattern.ok()) << pattern.error().message();
  EXPECT_EQ(pattern.value().size(), 2u);
}

TEST(StoreRecall, PointReads) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  add_corpus(h);
  auto latest = h.latest("shared", "bob", "drinks");
  ASSERT_TRUE(latest.ok() && latest.value());
  EXPECT_EQ(latest.value()->get_str("object"), "tea every morning");
  EXPECT_EQ(h.latest("shared", "bob", "never").value(), std::nullopt);
  EXPECT_EQ(h.latest("team.*", "bob", "drinks").error().code(), "VAL-E001");
  EXPECT_EQ(h.heads("team.*", "bob", "drinks").error().code(), "VAL-E001");
  EXPECT_EQ(h.get(Hash()).error().message(), "MEM-E001: grain not found: " + Hash().to_hex());
  EXPECT_FALSE(Ombry::has_grain(h.db(), Hash()).value());
  EXPECT_EQ(Ombry::blob_by_hash(h.db(), Hash()).value(), std::nullopt);
  EXPECT_EQ(h.current_head(Hash()).value(), Hash());
  EXPECT_EQ(h.grain_namespace(Hash()).value(), std::nullopt);
  EXPECT_EQ(h.grain_count().value(), 4u);
  const Hash first = latest.value()->hash();
  EXPECT_EQ(h.grain_namespace(first).value(), std::optional<std::string>("shared"));
}

}  // namespace
}  // namespace ombry_store
