#include "engine/core/error/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qorda_core {

std::string_view io_error_kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::StorageFull: return "no storage space";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

IoErrorKind io_error_kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

CompletionError CompletionError::io(IoErrorKind kind, std::string_view op) {
  CompletionError e;
  e.kind_ = Kind::IOError;
  e.io_kind_ = kind;
  e.text_ = std::string(op);
  return e;
}
CompletionError CompletionError::io_from_errno(int errnum, std::string_view op) {
  CompletionError e = io(io_error_kind_from_errno(errnum), op);
  e.errnum_ = errnum;
  return e;
}
CompletionError CompletionError::syscall(int errnum) {
  CompletionError e;
  e.kind_ = Kind::SyscallIOError;
  e.errnum_ = errnum;
  return e;
}
CompletionError CompletionError::uring(std::string text) {
  CompletionError e;
  e.kind_ = Kind::UringIOError;
  e.text_ = std::move(text);
  return e;
}
CompletionError CompletionError::aborted() { return CompletionError{}; }
CompletionError CompletionError::decryption(std::uint64_t page) {
  CompletionError e;
  e.kind_ = Kind::DecryptionError;
  e.a_ = page;
  return e;
}
CompletionError CompletionError::short_write() {
  CompletionError e;
  e.kind_ = Kind::ShortWrite;
  return e;
}
CompletionError CompletionError::short_read(std::uint64_t page, std::uint64_t expected,
                                            std::uint64_t got) {
  CompletionError e;
  e.kind_ = Kind::ShortRead;
  e.a_ = page, e.b_ = expected, e.c_ = got;
  return e;
}
CompletionError CompletionError::short_read_wal_frame(std::uint64_t offset, std::uint64_t expected,
                                                      std::uint64_t got) {
  CompletionError e;
  e.kind_ = Kind::ShortReadWalFrame;
  e.a_ = offset, e.b_ = expected, e.c_ = got;
  return e;
}
CompletionError CompletionError::wal_frame_page_mismatch(std::uint64_t frame,
                                                         std::uint64_t expected,
                                                         std::uint64_t got) {
  CompletionError e;
  e.kind_ = Kind::WalFramePageMismatch;
  e.a_ = frame, e.b_ = expected, e.c_ = got;
  return e;
}
CompletionError CompletionError::checksum_mismatch(std::uint64_t page, std::uint64_t expected,
                                                   std::uint64_t got) {
  CompletionError e;
  e.kind_ = Kind::ChecksumMismatch;
  e.a_ = page, e.b_ = expected, e.c_ = got;
  return e;
}
CompletionError CompletionError::checksum_not_enabled() {
  CompletionError e;
  e.kind_ = Kind::ChecksumNotEnabled;
  return e;
}

std::string CompletionError::to_string() const {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case Kind::IOError:
      return "I/O error (" + text_ + "): " + std::string(io_error_kind_description(io_kind_));
    case Kind::SyscallIOError: return "I/O error: " + std::string(std::strerror(errnum_));
    case Kind::UringIOError: return "I/O error: " + text_;
    case Kind::Aborted: return "Completion was aborted";
    case Kind::DecryptionError: return "Decryption failed for page=" + n(a_);
    case Kind::ShortWrite: return "I/O error: partial write";
    case Kind::ShortRead:
      return "I/O error: short read on page " + n(a_) + ": expected " + n(b_) + " bytes, got " +
             n(c_);
    case Kind::ShortReadWalFrame:
      return "I/O error: short read on WAL frame at offset " + n(a_) + ": expected " + n(b_) +
             " bytes, got " + n(c_);
    case Kind::WalFramePageMismatch:
      return "WAL frame page mismatch at frame " + n(a_) + ": expected page " + n(b_) +
             ", got " + n(c_);
    case Kind::ChecksumMismatch:
      return "Checksum mismatch on page " + n(a_) + ": expected " + n(b_) + ", got " + n(c_);
    case Kind::ChecksumNotEnabled: return "zaredav not compiled with checksum feature";
  }
  return "I/O error";
}

VarloError VarloError::internal(std::string t) { return {Kind::InternalError, std::move(t)}; }
VarloError VarloError::completion(CompletionError e) {
  VarloError v{Kind::CompletionError, {}};
  v.completion_ = std::move(e);
  return v;
}
VarloError VarloError::locking(std::string t) { return {Kind::LockingError, std::move(t)}; }
VarloError VarloError::not_a_db() { return {Kind::NotADB, {}}; }
VarloError VarloError::integer_overflow() { return {Kind::IntegerOverflow, {}}; }
VarloError VarloError::corrupt(std::string t) { return {Kind::Corrupt, std::move(t)}; }
VarloError VarloError::database_full(std::string t) { return {Kind::DatabaseFull, std::move(t)}; }
VarloError VarloError::cache(int code, std::string t) {
  VarloError v{Kind::CacheError, std::move(t)};
  v.cache_code_ = code;
  return v;
}
VarloError VarloError::extension(std::string t) { return {Kind::ExtensionError, std::move(t)}; }
VarloError VarloError::invalid_argument(std::string t) {
  return {Kind::InvalidArgument, std::move(t)};
}
VarloError VarloError::unsupported_encoding(std::string enc) {
  return {Kind::UnsupportedEncoding, std::move(enc)};
}
VarloError VarloError::busy() { return {Kind::Busy, {}}; }
VarloError VarloError::busy_snapshot() { return {Kind::BusySnapshot, {}}; }
VarloError VarloError::conflict(std::string t) { return {Kind::Conflict, std::move(t)}; }
VarloError VarloError::out_of_memory() { return {Kind::OutOfMemory, {}}; }
VarloError VarloError::parse(std::string t) { return {Kind::ParseError, std::move(t)}; }
VarloError VarloError::constraint(std::string t) { return {Kind::Constraint, std::move(t)}; }
VarloError VarloError::lexer(std::string t) { return {Kind::LexerError, std::move(t)}; }

std::string VarloError::to_string() const {
  switch (kind_) {
    case Kind::InternalError: return "Internal error: " + message_;
    case Kind::CompletionError: return completion_ ? completion_->to_string() : "I/O error";
    case Kind::LockingError: return "Locking error: " + message_;
    case Kind::NotADB: return "File is not a database";
    case Kind::IntegerOverflow: return "Runtime error: integer overflow";
    case Kind::Corrupt: return "Corrupt database: " + message_;
    case Kind::DatabaseFull: return "Database is full: " + message_;
    case Kind::CacheError: return message_;
    case Kind::ExtensionError: return "Extension error: " + message_;
    case Kind::InvalidArgument: return "Invalid argument supplied: " + message_;
    case Kind::UnsupportedEncoding:
      return "Unsupported text encoding: " + message_ + ". Only UTF-8 is supported.";
    case Kind::Busy: return "Database is busy";
    case Kind::BusySnapshot:
      return "Database snapshot is stale. You must rollback and retry the whole transaction.";
    case Kind::Conflict: return "Conflict: " + message_;
    case Kind::OutOfMemory: return "Out of memory";
    case Kind::ParseError: return "Parse error: " + message_;
    case Kind::Constraint: return "Runtime error: " + message_;
    case Kind::LexerError: return message_;
  }
  return message_;
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qorda_core
