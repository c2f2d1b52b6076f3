// Recall telemetry: the sidecar's tables, the bounded buffer, query keys in
// readable and hashed modes, the recall log, scrubbing, and the events the
// recalls record.
#include <filesystem>

#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::dump;
using testing::fact;
using testing::StoreDir;

Ombry open_with(const std::string& path, TelemetryMode mode) {
  auto r = Ombry::open_internal(path, std::nullopt, mode);
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return std::move(r).value();
}

TEST(StoreTelemetry, ModeWords) {
  EXPECT_EQ(parse_telemetry_mode("  FULL "), TelemetryMode::Full);
  EXPECT_EQ(parse_telemetry_mode(""), TelemetryMode::Off);
  EXPECT_EQ(parse_telemetry_mode("none"), TelemetryMode::Off);
  EXPECT_EQ(parse_telemetry_mode("agg"), TelemetryMode::Aggregate);
  EXPECT_EQ(parse_telemetry_mode("aggregate_hashed"), TelemetryMode::AggregateHashed);
  EXPECT_FALSE(parse_telemetry_mode("verbose"));
}

TEST(StoreTelemetry, SidecarAndBuffer) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  {
    Ombry off = open_with(dir.file("off.db"), TelemetryMode::Off);
    EXPECT_FALSE(std::filesystem::exists(dir.file("off.db") + ".telemetry.db"));
    EXPECT_EQ(off.telemetry_budget_stats().value(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  }
  Ombry h = open_with(path, TelemetryMode::Aggregate);
  ASSERT_TRUE(std::filesystem::exists(path + ".telemetry.db"));
  Db& t = h.telemetry()->db();
  EXPECT_EQ(dump(t, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"telem_budget_stat", "telem_grain_access", "telem_meta",
                                      "telem_query_stat", "telem_recall_log"}));
  EXPECT_EQ(dump(t, "SELECT k, v FROM telem_meta"), std::vector<std::string>{"schema_version|2"});
  for (int i = 0; i < 8200; ++i) {
    h.record_recall_event("shared", std::nullopt, std::nullopt, "q" + std::to_string(i), {},
                          std::chrono::steady_clock::now());
  }
  ASSERT_EQ(h.telemetry()->buffer().size(), 8192u);
  EXPECT_EQ(h.telemetry()->buffer().front().query, "q8");
}

TEST(StoreTelemetry, AggregateQueryKeysAndAccessCounts) {
  StoreDir dir;
  Ombry h = open_with(dir.file("m.db"), TelemetryMode::Aggregate);
  ASSERT_TRUE(h.add(fact("alice", "likes", "green tea")).ok());
  const HybridOptions o;
  ASSERT_TRUE(h.recall_hybrid_scored("shared", std::nullopt, std::nullopt, std::string("Green Tea"),
                                     5, std::nullopt, o)
                  .ok());
  ASSERT_TRUE(h.recall_hybrid_scored("shared", std::nullopt, std::nullopt,
                                     std::string("  green tea "), 5, std::nullopt, o)
                  .ok());
  ASSERT_TRUE(h.recall_hybrid_scored("shared", std::nullopt, std::nullopt, std::string("green"), 5,
                                     std::nullopt, o)
                  .ok());
  ASSERT_TRUE(h.telemetry()->flush().ok());
  auto stats = h.telemetry()->query_stats(std::string("shared")).value();
  ASSERT_EQ(stats.size(), 2u);
  const QueryStat& gt = stats[0].sample == "green" ? stats[1] : stats[0];
  EXPECT_EQ(gt.qkey, std::string("shared\x01\x01\x01green tea"));
  EXPECT_EQ(gt.run_count, 2);
  EXPECT_EQ(gt.sample, "  green tea ");
  EXPECT_EQ(gt.sum_results, 2);
  auto access = h.telemetry()->access_stats(std::nullopt).value();
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0].recall_count, 3);
  EXPECT_EQ(dump(h.telemetry()->db(), "SELECT COUNT(*) FROM telem_recall_log"),
            std::vector<std::string>{"0"});
  EXPECT_TRUE(h.telemetry()->query_stats(std::string("elsewhere")).value().empty());
}

TEST(StoreTelemetry, RecallEventsOfEachRecall) {
  StoreDir dir;
  Ombry h = open_with(dir.file("m.db"), TelemetryMode::Full);
  ASSERT_TRUE(h.add(fact("alice", "likes", "tea")).ok());
  const HybridOptions o;
  // Every leg empty: no hits and one event.
  auto none = h.recall_hybrid_scored("nowhere", std::nullopt, std::nullopt, std::string("zzz"), 5,
                                     std::nullopt, o);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  ASSERT_EQ(h.telemetry()->buffer().size(), 1u);
  EXPECT_EQ(h.telemetry()->buffer().back().n_results, 0u);
  // Exact recall of unknown terms records nothing; a scope records one.
  ASSERT_TRUE(h.recall("shared", "nobody", std::nullopt, 5).ok());
  EXPECT_EQ(h.telemetry()->buffer().size(), 1u);
  ASSERT_TRUE(h.recall("team.*", "nobody", std::nullopt, 5).ok());
  EXPECT_EQ(h.telemetry()->buffer().size(), 2u);
  EXPECT_EQ(h.telemetry()->buffer().back().ns, "team.*");
  ASSERT_TRUE(h.recall("shared", "alice", std::nullopt, 5).ok());
  ASSERT_EQ(h.telemetry()->buffer().size(), 3u);
  EXPECT_EQ(h.telemetry()->buffer().back().top_hashes.size(), 1u);
  ASSERT_TRUE(h.telemetry()->flush().ok());
  EXPECT_EQ(dump(h.telemetry()->db(),
                 "SELECT ns, subject, query, n_results, top_hashes FROM telem_recall_log ORDER BY "
                 "id")
                .at(0),
            "nowhere||zzz|0|[]");
  EXPECT_TRUE(h.telemetry()->buffer().empty());
}

TEST(StoreTelemetry, HashedKeysAndScrubs) {
  StoreDir dir;
  Ombry h = open_with(dir.file("m.db"), TelemetryMode::AggregateHashed);
  const Hash a = h.add(fact("a%b_c\\d", "is", "x")).value();
  auto grain = h.get(a).value();
  h.record_recall_event("shared", std::string("a%b_c\\d"), std::nullopt, std::string("find it"),
                        {grain}, std::chrono::steady_clock::now());
  ASSERT_TRUE(h.telemetry()->flush().ok());
  auto stats = h.telemetry()->query_stats(std::nullopt).value();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].qkey.size(), 64u);
  EXPECT_EQ(stats[0].sample, "");
  EXPECT_EQ(h.telemetry()->access_stats(std::nullopt).value().size(), 1u);
  // Digests name no subject: the query row stays; the access row goes by hash.
  ASSERT_TRUE(h.telemetry()->scrub_subject("a%b_c\\d").ok());
  EXPECT_EQ(h.telemetry()->query_stats(std::nullopt).value().size(), 1u);
  ASSERT_TRUE(h.telemetry()->scrub(a).ok());
  EXPECT_TRUE(h.telemetry()->access_stats(std::nullopt).value().empty());
  // Buffered events naming the hash go before they are written.
  h.record_recall_event("shared", std::nullopt, std::nullopt, std::nullopt, {grain},
                        std::chrono::steady_clock::now());
  h.record_recall_event("team.*", std::nullopt, std::nullopt, std::nullopt, {},
                        std::chrono::steady_clock::now());
  ASSERT_TRUE(h.telemetry()->scrub(a).ok());
  EXPECT_EQ(h.telemetry()->buffer().size(), 1u);
  ASSERT_TRUE(h.telemetry()->scrub_namespace("team").ok());
  EXPECT_EQ(h.telemetry()->buffer().size(), 1u);
  ASSERT_TRUE(h.telemetry()->scrub_namespace("team.*").ok());
  EXPECT_TRUE(h.telemetry()->buffer().empty());
}

TEST(StoreTelemetry, ReadableScrubMatchesLiterally) {
  StoreDir dir;
  Ombry h = open_with(dir.file("m.db"), TelemetryMode::Full);
  for (const char* q : {"about 50% off", "about 50x off"}) {
    h.record_recall_event("shared", std::nullopt, std::nullopt, std::string(q), {},
                          std::chrono::steady_clock::now());
  }
  ASSERT_TRUE(h.telemetry()->flush().ok());
  ASSERT_TRUE(h.telemetry()->scrub_subject("50%").ok());
  auto left = h.telemetry()->query_stats(std::nullopt).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].sample, "about 50x off");
  EXPECT_EQ(dump(h.telemetry()->db(), "SELECT query FROM telem_recall_log"),
            std::vector<std::string>{"about 50x off"});
}

TEST(StoreTelemetry, ErasuresScrubTheirRecallRecords) {
  StoreDir dir;
  Ombry h = open_with(dir.file("m.db"), TelemetryMode::Full);
  const Hash one = h.add(fact("carol", "likes", "tea")).value();
  const Hash ann = h.add(fact("ann", "likes", "jazz")).value();
  const Hash bob = h.add(fact("bob", "likes", "rock")).value();
  for (const Hash& g : {one, ann, bob}) {
    const auto grain = h.get(g).value();
    const auto subject = std::string(grain.get_str("subject").value_or(""));
    h.record_recall_event("shared", subject, std::nullopt, "who is " + subject, {grain},
                          std::chrono::steady_clock::now());
  }
  ASSERT_TRUE(h.telemetry()->flush().ok());
  auto logged = [&] {
    return dump(h.telemetry()->db(), "SELECT subject FROM telem_recall_log ORDER BY id");
  };
  ASSERT_EQ(logged(), (std::vector<std::string>{"carol", "ann", "bob"}));
  // One grain by hash, then a subject with every record naming it, then a
  // sweep that names no subject.
  ASSERT_TRUE(h.forget(one).ok());
  EXPECT_EQ(logged(), (std::vector<std::string>{"ann", "bob"}));
  h.record_recall_event("shared", std::string("ann"), std::nullopt, std::string("ann again"), {},
                        std::chrono::steady_clock::now());
  ASSERT_EQ(
      h.forget_subject_inner("shared", "ann", false, std::nullopt).value().first.grains_erased, 1u);
  EXPECT_EQ(logged(), (std::vector<std::string>{"bob"}));
  EXPECT_TRUE(h.telemetry()->buffer().empty());
  ASSERT_EQ(h.forget_older_than_capped(std::nullopt, std::numeric_limits<std::int64_t>::max(),
                                       std::nullopt, std::nullopt)
                .value()
                .grains_erased,
            1u);
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(h.telemetry()->access_stats(std::nullopt).value().empty());
}

}  // namespace
}  // namespace ombry_store
