// Helpers for the logical-log tests: a simulated disk, appending records
// through the writer, and reading a log back to its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/io/sim.h"
#include "engine/core/mvcc/log/log_format.h"
#include "engine/core/mvcc/log/log_reader.h"
#include "engine/core/mvcc/log/logical_log.h"

namespace qorda_core::mvcc::testing {

inline const char* kLogPath = "t.db-log";

inline std::shared_ptr<io::SimIO> sim(std::uint64_t seed = 1, bool defer = false) {
  return std::make_shared<io::SimIO>(io::SimOptions{.seed = seed, .defer = defer});
}

inline io::FileRef open_log(io::SimIO& io) {
  return io.open_file(kLogPath, io::OpenFlags::Create, false).value();
}

// Appends `rec` as one frame and waits for it; the frame's bytes written.
inline std::uint64_t append(io::IO& io, LogicalLog& log, LogRecord rec) {
  auto w = log.log_tx(std::move(rec));
  EXPECT_TRUE(w.ok()) << w.error().to_string();
  auto waited = io.wait_for_completion(w.value().first);
  EXPECT_TRUE(waited.ok()) << waited.error().to_string();
  log.advance_offset_after_success(w.value().second);
  return w.value().second;
}

inline void wait(io::IO& io, VResult<io::Completion> c) {
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  auto r = io.wait_for_completion(c.value());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// A record of one table upsert per rowid, each row's record one byte.
inline LogRecord table_record(std::uint64_t ts, std::vector<std::int64_t> rowids,
                              std::int64_t table_id = -2) {
  LogRecord rec;
  rec.tx_timestamp = ts;
  for (std::int64_t r : rowids) {
    const std::vector<std::uint8_t> row = {0x02, 0x01, static_cast<std::uint8_t>(r & 0x7f)};
    EXPECT_TRUE(serialize_table_row(rec, table_id, r, std::span<const std::uint8_t>(row), false,
                                    std::nullopt)
                    .ok());
  }
  return rec;
}

struct ReadBack {
  StreamingLogicalLogReader::HeaderResult header = StreamingLogicalLogReader::HeaderResult::NoLog;
  std::vector<ParsedFrame> frames;
  std::uint64_t last_valid_offset = 0;
  std::uint32_t running_checksum = 0;
  std::string corruption;
  // How many calls answered I/O pending.
  int pending = 0;
};

// Reads the whole log at kLogPath; every pending answer is waited for and
// the same call repeated.
inline ReadBack read_back(io::IO& io) {
  ReadBack out;
  auto file = io.open_file(kLogPath, io::OpenFlags::None, false);
  EXPECT_TRUE(file.ok());
  if (!file.ok()) return out;
  auto reader = StreamingLogicalLogReader::create(file.value()).value();
  for (;;) {
    auto h = reader->try_read_header_nonblock();
    EXPECT_TRUE(h.ok()) << h.error().to_string();
    if (!h.ok()) return out;
    if (h.value().is_io()) {
      ++out.pending;
      EXPECT_TRUE(h.value().io().wait(io).ok());
      continue;
    }
    out.header = h.value().value();
    break;
  }
  out.last_valid_offset = reader->last_valid_offset();
  if (out.header != StreamingLogicalLogReader::HeaderResult::Valid) return out;
  for (;;) {
    auto f = reader->parse_next_transaction();
    EXPECT_TRUE(f.ok()) << f.error().to_string();
    if (!f.ok()) break;
    if (f.value().is_io()) {
      ++out.pending;
      EXPECT_TRUE(f.value().io().wait(io).ok());
      continue;
    }
    if (!f.value().value()) break;
    out.frames.push_back(std::move(*f.value().value()));
  }
  out.last_valid_offset = reader->last_valid_offset();
  out.running_checksum = reader->running_checksum();
  out.corruption = reader->last_corruption();
  return out;
}

}  // namespace qorda_core::mvcc::testing
