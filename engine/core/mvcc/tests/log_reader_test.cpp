// The writer's file operations and the streaming reader together: what is
// appended reads back frame by frame; a torn or damaged tail ends the log at
// the last good frame; header upkeep keeps or breaks the chain as it must.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/core/mvcc/tests/log_test_support.h"
#include "engine/core/storage/crc32c.h"

namespace qorda_core::mvcc {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;
using HR = StreamingLogicalLogReader::HeaderResult;

// Writes three frames (1, 2 and 3 ops) and returns the file offset after
// each frame.
std::vector<std::uint64_t> write_three(io::SimIO& io, LogicalLog& log) {
  std::vector<std::uint64_t> ends;
  std::uint64_t at = 0;
  at += append(io, log, table_record(10, {1}));
  ends.push_back(at);
  at += append(io, log, table_record(11, {2, 3}));
  ends.push_back(at);
  at += append(io, log, table_record(12, {4, 5, 6}));
  ends.push_back(at);
  return ends;
}

TEST(LogReader, ReadsBackWhatWasAppended) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  const auto ends = write_three(*io, log);
  EXPECT_EQ(log.header()->version, 2);
  const ReadBack rb = read_back(*io);
  ASSERT_EQ(rb.header, HR::Valid);
  ASSERT_EQ(rb.frames.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rb.frames[i].commit_ts, 10 + i);
    EXPECT_EQ(rb.frames[i].end_offset, ends[i]);
    ASSERT_EQ(rb.frames[i].ops.size(), i + 1);
    for (const auto& op : rb.frames[i].ops) {
      EXPECT_EQ(op.kind, OpTag::UpsertTableRow);
      EXPECT_EQ(op.table_id, -2);
      EXPECT_EQ(op.record, (Bytes{0x02, 0x01, static_cast<std::uint8_t>(op.rowid)}));
    }
  }
  EXPECT_EQ(rb.last_valid_offset, ends.back());
  EXPECT_EQ(rb.running_checksum, log.running_checksum());
}

TEST(LogReader, HeaderOnlyAndNoLog) {
  struct Case {
    Bytes file;
    HR want;
    std::uint64_t last_valid;
  };
  LogHeader h;
  h.salt = 5;
  const auto hb = h.encode();
  Bytes bad = Bytes(hb.begin(), hb.end());
  bad[6] = 57;
  const std::vector<Case> cases = {
      {Bytes(hb.begin(), hb.end()), HR::Valid, 56},
      {Bytes(40, 0xAB), HR::NoLog, 0},
      {Bytes(56, 0), HR::NoLog, 0},
      {Bytes{}, HR::NoLog, 0},
      {bad, HR::Invalid, 56},
  };
  for (const auto& c : cases) {
    auto io = sim();
    io->set_file(kLogPath, c.file);
    const ReadBack rb = read_back(*io);
    EXPECT_EQ(rb.header, c.want);
    EXPECT_TRUE(rb.frames.empty());
    EXPECT_EQ(rb.last_valid_offset, c.last_valid);
  }
}

TEST(LogReader, EveryCutEndsAtTheLastWholeFrame) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  const auto ends = write_three(*io, log);
  const Bytes whole = *io->volatile_image(kLogPath);
  for (std::size_t cut = 56; cut <= whole.size(); ++cut) {
    auto r = sim();
    r->set_file(kLogPath, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    const ReadBack rb = read_back(*r);
    std::size_t want = 0;
    while (want < ends.size() && ends[want] <= cut) ++want;
    ASSERT_EQ(rb.frames.size(), want) << cut;
    EXPECT_EQ(rb.last_valid_offset, want == 0 ? 56 : ends[want - 1]) << cut;
    EXPECT_EQ(rb.corruption, "") << cut;
  }
}

TEST(LogReader, AnyDamagedByteEndsTheLogBeforeItsFrame) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  const auto ends = write_three(*io, log);
  const Bytes whole = *io->volatile_image(kLogPath);
  // Every byte of the second frame, trailer included; the third frame,
  // intact, is never read.
  for (std::uint64_t at = ends[0]; at < ends[1]; ++at) {
    for (std::uint8_t flip : {0x01, 0x80}) {
      Bytes b = whole;
      b[at] ^= flip;
      auto r = sim();
      r->set_file(kLogPath, b);
      const ReadBack rb = read_back(*r);
      ASSERT_EQ(rb.frames.size(), 1u) << at;
      EXPECT_EQ(rb.last_valid_offset, ends[0]) << at;
    }
  }
}

TEST(LogReader, CorruptOperationIsReportedAndEndsTheLog) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  append(*io, log, table_record(10, {1}));
  // A frame whose one op has tag 7, with a checksum that verifies.
  LogRecord bad;
  bad.tx_timestamp = 11;
  bad.op_count = 1;
  bad.buf.insert(bad.buf.end(), {7, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0});
  const std::uint64_t first_end = log.offset();
  append(*io, log, std::move(bad));
  append(*io, log, table_record(12, {2}));
  const ReadBack rb = read_back(*io);
  ASSERT_EQ(rb.frames.size(), 1u);
  EXPECT_EQ(rb.last_valid_offset, first_end);
  EXPECT_EQ(rb.corruption, "unknown op tag 7");
}

TEST(LogReader, EmptyFramesAreSkippedByNextFrame) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  LogRecord empty;
  empty.tx_timestamp = 3;
  EXPECT_EQ(append(*io, log, std::move(empty)), 56u + 32u);
  append(*io, log, table_record(4, {9}));
  auto reader = StreamingLogicalLogReader::create(open_log(*io)).value();
  ASSERT_EQ(reader->try_read_header_nonblock().value().value(), HR::Valid);
  auto ops = reader->next_frame().value().value();
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].rowid, 9);
  EXPECT_EQ((*ops)[0].commit_ts, 4u);
  EXPECT_FALSE(reader->next_frame().value().value());
  EXPECT_FALSE(reader->next_frame().value().value());
}

TEST(LogReader, LateCompletionsGiveTheSameFrames) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  // Frames larger than one read, so that reads happen inside frames.
  LogRecord big = table_record(20, {});
  const Bytes row(9000, 0x2A);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        serialize_table_row(big, -4, i, std::span<const std::uint8_t>(row), false, std::nullopt)
            .ok());
  }
  write_three(*io, log);
  append(*io, log, std::move(big));
  const Bytes whole = *io->volatile_image(kLogPath);
  const ReadBack now = read_back(*io);
  for (std::uint64_t seed : {1, 2, 3}) {
    auto later = sim(seed, true);
    later->set_file(kLogPath, whole);
    const ReadBack rb = read_back(*later);
    EXPECT_GT(rb.pending, 0);
    ASSERT_EQ(rb.frames.size(), now.frames.size());
    for (std::size_t i = 0; i < rb.frames.size(); ++i) {
      EXPECT_EQ(rb.frames[i].ops, now.frames[i].ops);
    }
    EXPECT_EQ(rb.last_valid_offset, now.last_valid_offset);
  }
}

TEST(LogReader, ShortTailIsNoFrame) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  const auto ends = write_three(*io, log);
  Bytes b = *io->volatile_image(kLogPath);
  b.insert(b.end(), 31, 0x4D);
  auto r = sim();
  r->set_file(kLogPath, b);
  const ReadBack rb = read_back(*r);
  EXPECT_EQ(rb.frames.size(), 3u);
  EXPECT_EQ(rb.last_valid_offset, ends.back());
  EXPECT_EQ(rb.corruption, "");
}

TEST(LogReader, ExtensionFramesNeedAVersionThreeHeader) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  append(*io, log, table_record(1, {1}));
  const std::uint64_t end1 = log.offset();
  // Compose an "MVEX" frame behind it while the header says version 2.
  LogRecord ex = table_record(2, {2});
  ex.portable_changes = {0x62, 0x01, 'a'};
  LogHeader v2 = *log.header();
  const auto f = compose_frame(ex, end1, v2, log.running_checksum()).value();
  Bytes b = *io->volatile_image(kLogPath);
  b.insert(b.end(), f.bytes.begin(), f.bytes.end());
  auto r = sim();
  r->set_file(kLogPath, b);
  EXPECT_EQ(read_back(*r).frames.size(), 1u);
  // The same frame under a version-3 header (same salt) is read.
  LogHeader v3 = v2;
  v3.version = 3;
  const auto hb = v3.encode();
  std::copy(hb.begin(), hb.end(), b.begin());
  r->set_file(kLogPath, b);
  const ReadBack rb = read_back(*r);
  ASSERT_EQ(rb.frames.size(), 2u);
  EXPECT_EQ(rb.frames[1].extension_count, 1u);
  EXPECT_EQ(rb.frames[1].extension_flags, 1u);
  EXPECT_EQ(rb.frames[1].end_offset, b.size());
}

TEST(LogReader, FramesBelongToTheirSalt) {
  auto a = sim(1);
  auto b = sim(2);
  LogicalLog la(open_log(*a), a);
  LogicalLog lb(open_log(*b), b);
  append(*a, la, table_record(1, {1}));
  append(*b, lb, table_record(1, {1}));
  ASSERT_NE(la.header()->salt, lb.header()->salt);
  EXPECT_NE(la.running_checksum(), lb.running_checksum());
  // A's frame behind B's header does not verify.
  Bytes fa = *a->volatile_image(kLogPath);
  Bytes fb = *b->volatile_image(kLogPath);
  std::copy(fb.begin(), fb.begin() + 56, fa.begin());
  auto r = sim();
  r->set_file(kLogPath, fa);
  const ReadBack rb = read_back(*r);
  EXPECT_EQ(rb.header, HR::Valid);
  EXPECT_TRUE(rb.frames.empty());
  EXPECT_EQ(rb.last_valid_offset, 56u);
}

TEST(LogicalLogOps, TruncateKeepsNewerFrames) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  write_three(*io, log);
  const std::size_t size = io->volatile_image(kLogPath)->size();
  const std::uint64_t salt = log.header()->salt;
  auto kept = log.truncate(11);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept.value().succeeded());
  EXPECT_EQ(io->volatile_image(kLogPath)->size(), size);
  EXPECT_EQ(log.header()->salt, salt);

  wait(*io, log.truncate(12));
  EXPECT_EQ(io->volatile_image(kLogPath)->size(), 0u);
  EXPECT_EQ(log.offset(), 0u);
  EXPECT_EQ(log.max_frame_ts(), 0u);
  EXPECT_NE(log.header()->salt, salt);
  // The next frame goes to offset 0 behind the new header.
  append(*io, log, table_record(13, {7}));
  const ReadBack rb = read_back(*io);
  ASSERT_EQ(rb.frames.size(), 1u);
  EXPECT_EQ(rb.frames[0].commit_ts, 13u);
}

TEST(LogicalLogOps, ResetToFreshHeader) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  write_three(*io, log);
  const std::uint64_t salt = log.header()->salt;
  wait(*io, log.reset_to_fresh_header());
  const Bytes b = *io->volatile_image(kLogPath);
  ASSERT_EQ(b.size(), 56u);
  const HeaderParse p = parse_log_header(b);
  EXPECT_EQ(p.kind, HeaderCheck::Valid);
  EXPECT_NE(p.header.salt, salt);
  EXPECT_EQ(p.header.version, 2);
  EXPECT_TRUE(read_back(*io).frames.empty());
}

TEST(LogicalLogOps, UpgradeKeepsTheChain) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  LogRecord portable = table_record(9, {1});
  portable.portable_changes_enabled = true;
  // Nothing written yet: no upgrade; the first frame carries version 3.
  {
    auto io0 = sim(5);
    LogicalLog fresh(open_log(*io0), io0);
    EXPECT_FALSE(fresh.upgrade_header_for_log_tx(portable).value());
    append(*io0, fresh, portable);
    const Bytes written = *io0->volatile_image(kLogPath);
    EXPECT_EQ(parse_log_header(std::span(written).first(56)).header.version, 3);
  }
  write_three(*io, log);
  const std::uint64_t salt = log.header()->salt;
  // An append before the upgrade is refused and changes nothing.
  auto refused = log.log_tx(portable);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "portable logical changes require logical log header upgrade before append");
  auto up = log.upgrade_header_for_log_tx(portable);
  ASSERT_TRUE(up.ok() && up.value());
  ASSERT_TRUE(io->wait_for_completion(*up.value()).ok());
  EXPECT_EQ(log.header()->version, 3);
  EXPECT_EQ(log.header()->salt, salt);
  append(*io, log, portable);
  const ReadBack rb = read_back(*io);
  EXPECT_EQ(rb.frames.size(), 4u);
  // Already version 3: nothing to do.
  EXPECT_FALSE(log.upgrade_header_for_log_tx(portable).value());
}

TEST(LogicalLogOps, UpdateHeaderOnAnEmptyLog) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  wait(*io, log.update_header());
  EXPECT_EQ(parse_log_header(*io->volatile_image(kLogPath)).kind, HeaderCheck::Valid);
  append(*io, log, table_record(1, {1}));
  EXPECT_EQ(read_back(*io).frames.size(), 1u);
}

TEST(LogicalLogOps, ShortWriteIsAFailedWrite) {
  auto io = sim();
  LogicalLog log(open_log(*io), io);
  io->add_fault(io::SimFaultRule{
      .path_suffix = kLogPath, .ops = io::SimOp::Write, .fault = io::SimFault::ShortWrite});
  auto w = log.log_tx(table_record(1, {1, 2, 3}));
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(io->wait_for_completion(w.value().first).ok());
  // Not advanced: the next frame is written where this one should have been.
  EXPECT_EQ(log.offset(), 0u);
}

TEST(LogicalLogPath, ReplacesTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app.db", "app.db-log"},
      {"/x/y/app.sqlite", "/x/y/app.db-log"},
      {"/x.d/app", "/x.d/app.db-log"},
      {"app", "app.db-log"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(logical_log_path(in), want) << in;
}

}  // namespace
}  // namespace qorda_core::mvcc
