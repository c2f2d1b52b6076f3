#include "engine/core/error/error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace qorda_core {
namespace {

TEST(VarloError, DisplayTexts) {
  struct Case {
    VarloError e;
    const char* text;
  };
  const Case cases[] = {
      {VarloError::internal("x"), "Internal error: x"},
      {VarloError::locking("y"), "Locking error: y"},
      {VarloError::not_a_db(), "File is not a database"},
      {VarloError::integer_overflow(), "Runtime error: integer overflow"},
      {VarloError::corrupt("bad"), "Corrupt database: bad"},
      {VarloError::database_full("f"), "Database is full: f"},
      {VarloError::extension("e"), "Extension error: e"},
      {VarloError::invalid_argument("a"), "Invalid argument supplied: a"},
      {VarloError::unsupported_encoding("UTF-16le"),
       "Unsupported text encoding: UTF-16le. Only UTF-8 is supported."},
      {VarloError::busy(), "Database is busy"},
      {VarloError::busy_snapshot(),
       "Database snapshot is stale. You must rollback and retry the whole transaction."},
      {VarloError::conflict("c"), "Conflict: c"},
      {VarloError::out_of_memory(), "Out of memory"},
      {VarloError::parse("p"), "Parse error: p"},
      {VarloError::constraint("k"), "Runtime error: k"},
      {VarloError::lexer("unrecognized token at offset 3"), "unrecognized token at offset 3"},
      {VarloError::cache(2, "cache full"), "cache full"},
      {VarloError::parse_int("invalid digit found in string"),
       "Parse error: invalid digit found in string"},
      {VarloError::parse_float("invalid float literal"), "Parse error: invalid float literal"},
      {VarloError::invalid_date("d"), "Parse error: d"},
      {VarloError::invalid_time("t"), "Parse error: t"},
      {VarloError::invalid_modifier("m"), "Modifier parsing error: m"},
      {VarloError::raise(2, "no way"), "Runtime error: no way"},
      {VarloError::raise_ignore(), "RaiseIgnore"},
      {VarloError::interrupt(), "interrupt"},
      {VarloError::invalid_column_type(), "invalid column type"},
      {VarloError::statements_in_progress("cannot commit transaction"),
       "cannot commit transaction - SQL statements in progress"},
      {VarloError::invalid_blob_size(16), "Invalid blob size, expected 16"},
      {VarloError::schema_updated(), "Database schema changed"},
      {VarloError::read_only(), "Error: Resource is read-only"},
      {VarloError::too_big(), "Runtime error: string or blob too big"},
      {VarloError::checkpoint_failed("x"), "Checkpoint failed: x"},
      {VarloError::tx_error("cannot start a transaction within a transaction"),
       "Transaction error: cannot start a transaction within a transaction"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(VarloError, KindsInFixedOrder) {
  EXPECT_EQ(static_cast<int>(VarloError::Kind::Corrupt), 0);
  EXPECT_EQ(static_cast<int>(VarloError::Kind::CompletionError), 10);
  EXPECT_EQ(static_cast<int>(VarloError::Kind::Interrupt), 30);
  EXPECT_EQ(static_cast<int>(VarloError::Kind::OutOfMemory), 46);
  EXPECT_EQ(varlo_error_kind_name(VarloError::Kind::NoSuchTransactionID), "NoSuchTransactionID");
  EXPECT_EQ(VarloError::raise(1, "r").debug(), "Raise(1, \"r\")");
  EXPECT_EQ(VarloError::busy().debug(), "Busy");
  EXPECT_EQ(VarloError::internal("a\"b").debug(), "InternalError(\"a\\\"b\")");
}

TEST(CompletionError, DisplayTexts) {
  struct Case {
    CompletionError e;
    std::string text;
  };
  const Case cases[] = {
      {CompletionError::io_from_errno(ENOENT, "open"), "I/O error (open): entity not found"},
      {CompletionError::io_from_errno(ENOSPC, "pwritev"), "I/O error (pwritev): no storage space"},
      {CompletionError::io_from_errno(EFBIG, "pwritev"),
       "I/O error (pwritev): other error (" + std::string(std::strerror(EFBIG)) + ")"},
      {CompletionError::io(IoErrorKind::Other, "sync"), "I/O error (sync): other error"},
      {CompletionError::uring("ring gone"), "I/O error: ring gone"},
      {CompletionError::aborted(), "Completion was aborted"},
      {CompletionError::decryption(7), "Decryption failed for page=7"},
      {CompletionError::short_write(), "I/O error: partial write"},
      {CompletionError::short_read(3, 4096, 100),
       "I/O error: short read on page 3: expected 4096 bytes, got 100"},
      {CompletionError::short_read_wal_frame(32, 4120, 5),
       "I/O error: short read on WAL frame at offset 32: expected 4120 bytes, got 5"},
      {CompletionError::wal_frame_page_mismatch(2, 5, 6),
       "WAL frame page mismatch at frame 2: expected page 5, got 6"},
      {CompletionError::checksum_mismatch(1, 10, 11),
       "Checksum mismatch on page 1: expected 10, got 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
  EXPECT_EQ(CompletionError::io_from_errno(ENOENT, "open").io_kind(), IoErrorKind::NotFound);
  VarloError wrapped = CompletionError::short_write();
  EXPECT_EQ(wrapped.kind(), VarloError::Kind::CompletionError);
  EXPECT_EQ(wrapped.to_string(), "I/O error: partial write");
}

}  // namespace
}  // namespace qorda_core
