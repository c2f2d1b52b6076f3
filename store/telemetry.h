// Recall telemetry: recall events wait in a bounded buffer of the store
// handle and are written in one batch to a sidecar database beside the
// memory (grain access counters, query statistics, in full mode a log of
// every recall). The memory's own grains are never touched.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace ombry_store {

enum class TelemetryMode : std::uint8_t { Off, Aggregate, Full, AggregateHashed };

// Trimmed, ASCII-lowered: "", "off", "none"; "on", "agg", "aggregate";
// "full"; "hashed", "aggregate-hashed", "aggregate_hashed". Else none.
std::optional<TelemetryMode> parse_telemetry_mode(std::string_view text);

struct RecallEvent {
  std::string ns;
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  std::optional<std::string> query;
  std::optional<std::string> run_id;
  std::int64_t ts_ms = 0;
  std::uint64_t n_results = 0;
  std::uint64_t latency_us = 0;
  std::vector<Hash> top_hashes;
};

struct QueryStat {
  std::string qkey, ns, sample;
  std::int64_t run_count = 0, last_ms = 0, empty_count = 0, sum_results = 0;
};

struct AccessStat {
  std::string hash, ns;
  std::int64_t recall_count = 0, last_ms = 0;
};

class Telemetry {
 public:
  static constexpr std::size_t kBufferCap = 8192;

  // The sidecar at `memory_path` + ".telemetry.db", keyed like the memory.
  static StoreResult<std::unique_ptr<Telemetry>> open(
      const std::string& memory_path, const std::optional<std::array<std::uint8_t, 32>>& page_key,
      TelemetryMode mode);
  static StoreResult<std::unique_ptr<Telemetry>> finish_migrated(std::unique_ptr<Db> db,
                                                                 TelemetryMode mode, bool skip);
  // Flushes; errors are dropped.
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  void set_qkey_key(const std::array<std::uint8_t, 32>& page_key);
  void record(RecallEvent event);
  StoreResult<void> flush();
  StoreResult<std::vector<QueryStat>> query_stats(const std::optional<std::string>& ns);
  StoreResult<std::vector<AccessStat>> access_stats(const std::optional<std::string>& ns);
  StoreResult<std::pair<std::int64_t, std::int64_t>> budget_stats();
  StoreResult<void> scrub(const Hash& hash);
  StoreResult<void> scrub_subject(std::string_view subject);
  StoreResult<void> scrub_namespace(std::string_view ns);

  // The query key of an event under this telemetry's mode and key.
  std::string query_key(const RecallEvent& e) const;
  const std::deque<RecallEvent>& buffer() const { return buffer_; }
  TelemetryMode mode() const { return mode_; }
  Db& db() { return *db_; }

 private:
  Telemetry(std::unique_ptr<Db> db, TelemetryMode mode) : db_(std::move(db)), mode_(mode) {}
  StoreResult<void> write_batch(const std::vector<RecallEvent>& events, bool retention_due);

  std::deque<RecallEvent> buffer_;
  std::unique_ptr<Db> db_;
  std::uint32_t retention_countdown_ = 0;
  std::optional<std::array<std::uint8_t, 32>> qkey_key_;
  TelemetryMode mode_;
};

}  // namespace ombry_store
