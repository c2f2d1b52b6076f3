// An encrypted logical log: frame bodies sealed in chunks under the
// database's cipher, read back and replayed only with the same key; a
// damaged complete chunk fails the read, a cut one ends the log.
#include <gtest/gtest.h>

#include "engine/core/mvcc/database/recovery.h"
#include "engine/core/mvcc/skiplist/epoch.h"
#include "engine/core/mvcc/tests/store_support.h"
#include "engine/core/storage/crc32c.h"

namespace qorda_core::mvcc {
namespace {

io::EncryptionContext log_cipher(io::CipherMode mode, std::uint8_t key_byte = 7) {
  std::vector<std::uint8_t> key(io::key_size(mode), key_byte);
  return io::EncryptionContext::create(mode, key, 4096).value();
}

// Reads the whole log with `enc`: frames, or the error that stopped it.
VResult<std::vector<ParsedFrame>> read_sealed(io::SimIO& io, const io::EncryptionContext& enc) {
  auto file = io.open_file(testing::kLogPath, io::OpenFlags::None, false).value();
  auto reader = TRY(StreamingLogicalLogReader::create(file, enc));
  for (;;) {
    auto h = TRY(reader->try_read_header_nonblock());
    if (h.is_io()) {
      TRY(h.io().wait(io));
      continue;
    }
    break;
  }
  std::vector<ParsedFrame> out;
  for (;;) {
    auto f = TRY(reader->parse_next_transaction());
    if (f.is_io()) {
      TRY(f.io().wait(io));
      continue;
    }
    if (!f.value()) return out;
    out.push_back(std::move(*f.value()));
  }
}

// Rows 1..n of one byte each, and one row of 40000 bytes (two chunks).
LogRecord sealed_record(std::uint64_t ts, std::int64_t n) {
  LogRecord rec = testing::table_record(ts, [&] {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 1; i <= n; ++i) ids.push_back(i);
    return ids;
  }());
  const std::vector<std::uint8_t> big(40000, 0x42);
  EXPECT_TRUE(
      serialize_table_row(rec, -2, 999, std::span<const std::uint8_t>(big), false, std::nullopt)
          .ok());
  return rec;
}

TEST(LogEncryption, SealedFramesReadBackWithTheirKey) {
  for (auto mode :
       {io::CipherMode::Aes128Gcm, io::CipherMode::Aegis256, io::CipherMode::Aegis128L}) {
    SCOPED_TRACE(io::cipher_debug_name(mode));
    auto io = testing::sim();
    const auto enc = log_cipher(mode);
    LogicalLog log(testing::open_log(*io), io);
    log.set_encryption(enc);
    testing::append(*io, log, sealed_record(5, 3));
    LogRecord with_ext = testing::table_record(6, {8});
    with_ext.portable_changes = {0x62, 1, 'x'};
    auto up = log.upgrade_header_for_log_tx(with_ext);
    ASSERT_TRUE(up.ok());
    if (up.value()) ASSERT_TRUE(io->wait_for_completion(*up.value()).ok());
    testing::append(*io, log, std::move(with_ext));
    // The plaintext is nowhere in the file.
    const auto image = io->volatile_image(testing::kLogPath).value();
    EXPECT_EQ(std::search(image.begin(), image.end(), std::vector<std::uint8_t>(64, 0x42).begin(),
                          std::vector<std::uint8_t>(64, 0x42).end()),
              image.end());
    auto frames = read_sealed(*io, enc);
    ASSERT_TRUE(frames.ok()) << frames.error().to_string();
    ASSERT_EQ(frames.value().size(), 2u);
    ASSERT_EQ(frames.value()[0].ops.size(), 4u);
    EXPECT_EQ(frames.value()[0].ops[3].rowid, 999);
    EXPECT_EQ(frames.value()[0].ops[3].record.size(), 40000u);
    EXPECT_EQ(frames.value()[1].ops[0].rowid, 8);
    EXPECT_FALSE(frames.value()[1].portable_payload.empty());
    EXPECT_EQ(frames.value().back().end_offset, log.offset());
    // Another key opens nothing: the read fails instead of ending quietly.
    auto wrong = read_sealed(*io, log_cipher(mode, 8));
    EXPECT_FALSE(wrong.ok());
  }
}

TEST(LogEncryption, DamagedChunkFailsCutChunkEnds) {
  auto io = testing::sim();
  const auto enc = log_cipher(io::CipherMode::Aes256Gcm);
  LogicalLog log(testing::open_log(*io), io);
  log.set_encryption(enc);
  testing::append(*io, log, testing::table_record(5, {1}));
  const std::uint64_t first_end = log.offset();
  testing::append(*io, log, sealed_record(6, 2));
  const auto image = io->volatile_image(testing::kLogPath).value();
  // One ciphertext byte of the last frame's second chunk, the chain
  // checksum made to agree: the frame verifies but does not open.
  auto damaged = image;
  const std::size_t at = damaged.size() - 8 - 40;
  damaged[at] ^= 1;
  {
    // The chain value before the last frame is the first frame's checksum.
    const std::uint32_t before = log_le::u32(&image[first_end - 8]);
    const std::uint32_t after = storage::crc32c_extend(
        before,
        std::span<const std::uint8_t>(damaged).subspan(first_end, damaged.size() - 8 - first_end));
    log_le::put32(&damaged[damaged.size() - 8], after);
  }
  io->set_file(testing::kLogPath, damaged);
  auto r = read_sealed(*io, enc);
  EXPECT_FALSE(r.ok());
  // Without the agreeing checksum it is a torn frame: the log ends.
  damaged = image;
  damaged[at] ^= 1;
  io->set_file(testing::kLogPath, damaged);
  auto torn = read_sealed(*io, enc);
  ASSERT_TRUE(torn.ok()) << torn.error().to_string();
  EXPECT_EQ(torn.value().size(), 1u);
  // The same frame with its last chunk cut short: the log ends before it.
  auto cut = image;
  cut.resize(cut.size() - 20);
  io->set_file(testing::kLogPath, cut);
  auto ended = read_sealed(*io, enc);
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  ASSERT_EQ(ended.value().size(), 1u);
  EXPECT_EQ(ended.value()[0].end_offset, first_end);
}

TEST(LogEncryption, AnEncryptedStoreRecovers) {
  auto io = testing::sim();
  const auto enc = log_cipher(io::CipherMode::Aegis128X2);
  {
    testing::LoggedStore s(io);
    s.storage = std::make_shared<Storage>(testing::open_log(*io), io, enc);
    s.store->storage = s.storage;
    const auto tx = s.store->begin_tx().value();
    s.put(tx, 1, 11);
    s.put(tx, 2, 22);
    ASSERT_TRUE(s.commit(tx).result.ok());
  }
  testing::LoggedStore again(io);
  again.storage = std::make_shared<Storage>(testing::open_log(*io), io, enc);
  again.store->storage = again.storage;
  LogRecovery rec(*again.store, 0);
  for (;;) {
    auto r = rec.step();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    if (r.value().is_done()) break;
    ASSERT_TRUE(r.value().io().wait(*io).ok());
  }
  EXPECT_EQ(rec.frames_replayed(), 1u);
  const auto tx = again.store->begin_tx().value();
  EXPECT_EQ(again.get(tx, 1), 11);
  EXPECT_EQ(again.get(tx, 2), 22);
  again.store->rollback_tx(tx);
  epoch::flush();
}

}  // namespace
}  // namespace qorda_core::mvcc
