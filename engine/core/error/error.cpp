#include "engine/core/error/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/quote.h"

namespace qorda_core {

std::string_view io_error_kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::AlreadyExists:
      return "entity already exists";
    case IoErrorKind::WouldBlock:
      return "operation would block";
    case IoErrorKind::Interrupted:
      return "operation interrupted";
    case IoErrorKind::InvalidInput:
      return "invalid input parameter";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::StorageFull:
      return "no storage space";
    case IoErrorKind::Unsupported:
      return "unsupported";
    case IoErrorKind::Other:
      return "other error";
  }
  return "other error";
}

IoErrorKind io_error_kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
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

std::string CompletionError::io_detail() const {
  if (kind_ != Kind::IOError || errnum_ == 0 || io_kind_ != IoErrorKind::Other) return {};
  return " (" + std::string(std::strerror(errnum_)) + ")";
}

std::string CompletionError::to_string() const {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case Kind::IOError:
      return "I/O error (" + text_ + "): " + std::string(io_error_kind_description(io_kind_)) +
             io_detail();
    case Kind::SyscallIOError:
      return "I/O error: " + std::string(std::strerror(errnum_));
    case Kind::UringIOError:
      return "I/O error: " + text_;
    case Kind::Aborted:
      return "Completion was aborted";
    case Kind::DecryptionError:
      return "Decryption failed for page=" + n(a_);
    case Kind::ShortWrite:
      return "I/O error: partial write";
    case Kind::ShortRead:
      return "I/O error: short read on page " + n(a_) + ": expected " + n(b_) + " bytes, got " +
             n(c_);
    case Kind::ShortReadWalFrame:
      return "I/O error: short read on WAL frame at offset " + n(a_) + ": expected " + n(b_) +
             " bytes, got " + n(c_);
    case Kind::WalFramePageMismatch:
      return "WAL frame page mismatch at frame " + n(a_) + ": expected page " + n(b_) + ", got " +
             n(c_);
    case Kind::ChecksumMismatch:
      return "Checksum mismatch on page " + n(a_) + ": expected " + n(b_) + ", got " + n(c_);
    case Kind::ChecksumNotEnabled:
      return "zaredav not compiled with checksum feature";
  }
  return "I/O error";
}

namespace {

struct KindInfo {
  std::string_view name;
  // The message with "{}" standing for the payload; null for kinds whose
  // message is the wrapped error's own.
  const char* format;
};

constexpr KindInfo kKinds[VarloError::kKindCount] = {
    {"Corrupt", "Corrupt database: {}"},
    {"NotADB", "File is not a database"},
    {"InternalError", "Internal error: {}"},
    {"CacheError", nullptr},
    {"DatabaseFull", "Database is full: {}"},
    {"ParseError", "Parse error: {}"},
    {"LexerError", nullptr},
    {"ConversionError", "Conversion error: {}"},
    {"EnvVarError", "Env variable error: {}"},
    {"TxError", "Transaction error: {}"},
    {"CompletionError", nullptr},
    {"LockingError", "Locking error: {}"},
    {"ParseIntError", "Parse error: {}"},
    {"ParseFloatError", "Parse error: {}"},
    {"InvalidDate", "Parse error: {}"},
    {"InvalidTime", "Parse error: {}"},
    {"InvalidModifier", "Modifier parsing error: {}"},
    {"InvalidArgument", "Invalid argument supplied: {}"},
    {"InvalidFormatter", "Invalid formatter supplied: {}"},
    {"Constraint", "Runtime error: {}"},
    {"ForeignKeyConstraint", "Runtime error: {}"},
    {"Raise", "Runtime error: {}"},
    {"RaiseIgnore", "RaiseIgnore"},
    {"ExtensionError", "Extension error: {}"},
    {"IntegerOverflow", "Runtime error: integer overflow"},
    {"TooBig", "Runtime error: string or blob too big"},
    {"TableLocked", "Runtime error: database table is locked"},
    {"ReadOnly", "Error: Resource is read-only"},
    {"Busy", "Database is busy"},
    {"StatementsInProgress", "{} - SQL statements in progress"},
    {"Interrupt", "interrupt"},
    {"BusySnapshot",
     "Database snapshot is stale. You must rollback and retry the whole transaction."},
    {"Conflict", "Conflict: {}"},
    {"SchemaUpdated", "Database schema changed"},
    {"SchemaConflict", "Database schema conflict"},
    {"Page1NotAlloc",
     "Database is empty, header does not exist - page 1 should've been allocated before this"},
    {"TxTerminated", "Transaction terminated"},
    {"WriteWriteConflict", "Write-write conflict"},
    {"CommitDependencyAborted", "Commit dependency aborted"},
    {"NoSuchTransactionID", "No such transaction ID: {}"},
    {"NullValue", "Null value"},
    {"InvalidColumnType", "invalid column type"},
    {"InvalidBlobSize", "Invalid blob size, expected {}"},
    {"PlanningError", "Planning error: {}"},
    {"CheckpointFailed", "Checkpoint failed: {}"},
    {"UnsupportedEncoding", "Unsupported text encoding: {}. Only UTF-8 is supported."},
    {"OutOfMemory", "Out of memory"},
};

const KindInfo& info(VarloError::Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

bool has_text_payload(VarloError::Kind k) {
  std::string_view f = info(k).format ? info(k).format : "{}";
  return f.find("{}") != std::string_view::npos;
}

std::string quoted(const std::string& s) {
  return ombry::quote::backslashed(s, ombry::quote::Escapes::QuoteBackslash);
}

}  // namespace

std::string_view varlo_error_kind_name(VarloError::Kind kind) { return info(kind).name; }

#define OMBRY_TEXT_KIND(fn, kind) \
  VarloError VarloError::fn(std::string t) { return {Kind::kind, std::move(t)}; }
#define OMBRY_UNIT_KIND(fn, kind) \
  VarloError VarloError::fn() { return {Kind::kind, {}}; }

OMBRY_TEXT_KIND(corrupt, Corrupt)
OMBRY_UNIT_KIND(not_a_db, NotADB)
OMBRY_TEXT_KIND(internal, InternalError)
OMBRY_TEXT_KIND(database_full, DatabaseFull)
OMBRY_TEXT_KIND(parse, ParseError)
OMBRY_TEXT_KIND(lexer, LexerError)
OMBRY_TEXT_KIND(conversion, ConversionError)
OMBRY_TEXT_KIND(env_var, EnvVarError)
OMBRY_TEXT_KIND(tx_error, TxError)
OMBRY_TEXT_KIND(locking, LockingError)
OMBRY_TEXT_KIND(parse_int, ParseIntError)
OMBRY_TEXT_KIND(parse_float, ParseFloatError)
OMBRY_TEXT_KIND(invalid_date, InvalidDate)
OMBRY_TEXT_KIND(invalid_time, InvalidTime)
OMBRY_TEXT_KIND(invalid_modifier, InvalidModifier)
OMBRY_TEXT_KIND(invalid_argument, InvalidArgument)
OMBRY_TEXT_KIND(invalid_formatter, InvalidFormatter)
OMBRY_TEXT_KIND(constraint, Constraint)
OMBRY_TEXT_KIND(foreign_key_constraint, ForeignKeyConstraint)
OMBRY_UNIT_KIND(raise_ignore, RaiseIgnore)
OMBRY_TEXT_KIND(extension, ExtensionError)
OMBRY_UNIT_KIND(integer_overflow, IntegerOverflow)
OMBRY_UNIT_KIND(too_big, TooBig)
OMBRY_UNIT_KIND(table_locked, TableLocked)
OMBRY_UNIT_KIND(read_only, ReadOnly)
OMBRY_UNIT_KIND(busy, Busy)
OMBRY_TEXT_KIND(statements_in_progress, StatementsInProgress)
OMBRY_UNIT_KIND(interrupt, Interrupt)
OMBRY_UNIT_KIND(busy_snapshot, BusySnapshot)
OMBRY_TEXT_KIND(conflict, Conflict)
OMBRY_UNIT_KIND(schema_updated, SchemaUpdated)
OMBRY_UNIT_KIND(schema_conflict, SchemaConflict)
OMBRY_UNIT_KIND(page1_not_alloc, Page1NotAlloc)
OMBRY_UNIT_KIND(tx_terminated, TxTerminated)
OMBRY_UNIT_KIND(write_write_conflict, WriteWriteConflict)
OMBRY_UNIT_KIND(commit_dependency_aborted, CommitDependencyAborted)
OMBRY_TEXT_KIND(no_such_transaction_id, NoSuchTransactionID)
OMBRY_UNIT_KIND(null_value, NullValue)
OMBRY_UNIT_KIND(invalid_column_type, InvalidColumnType)
OMBRY_TEXT_KIND(planning, PlanningError)
OMBRY_TEXT_KIND(checkpoint_failed, CheckpointFailed)
OMBRY_TEXT_KIND(unsupported_encoding, UnsupportedEncoding)
OMBRY_UNIT_KIND(out_of_memory, OutOfMemory)

#undef OMBRY_TEXT_KIND
#undef OMBRY_UNIT_KIND

VarloError VarloError::completion(CompletionError e) {
  // A page that fails authentication is a damaged (or wrongly keyed) file,
  // not a failed I/O: it reaches callers as corruption naming the page.
  if (e.kind() == CompletionError::Kind::DecryptionError) {
    VarloError v{Kind::Corrupt, e.to_string()};
    v.completion_ = std::move(e);
    return v;
  }
  VarloError v{Kind::CompletionError, {}};
  v.completion_ = std::move(e);
  return v;
}
VarloError VarloError::cache(int code, std::string t) {
  VarloError v{Kind::CacheError, std::move(t)};
  v.cache_code_ = code;
  return v;
}
VarloError VarloError::raise(std::uint8_t resolve_type, std::string t) {
  VarloError v{Kind::Raise, std::move(t)};
  v.number_ = resolve_type;
  return v;
}
VarloError VarloError::invalid_blob_size(std::uint64_t expected) {
  VarloError v{Kind::InvalidBlobSize, {}};
  v.number_ = expected;
  return v;
}

std::string VarloError::to_string() const {
  if (kind_ == Kind::CompletionError) {
    return completion_ ? completion_->to_string() : "I/O error";
  }
  const char* format = info(kind_).format;
  if (!format) return message_;
  std::string_view f = format;
  std::size_t at = f.find("{}");
  if (at == std::string_view::npos) return std::string(f);
  std::string payload = kind_ == Kind::InvalidBlobSize ? std::to_string(number_) : message_;
  std::string out(f.substr(0, at));
  out += payload;
  out += f.substr(at + 2);
  return out;
}

std::string VarloError::debug() const {
  std::string out(info(kind_).name);
  switch (kind_) {
    case Kind::CompletionError:
      return out + "(" + (completion_ ? quoted(completion_->to_string()) : "") + ")";
    case Kind::CacheError:
      return out + "(" + std::to_string(cache_code_) + ")";
    case Kind::Raise:
      return out + "(" + std::to_string(number_) + ", " + quoted(message_) + ")";
    case Kind::InvalidBlobSize:
      return out + "(" + std::to_string(number_) + ")";
    default:
      break;
  }
  if (info(kind_).format && !has_text_payload(kind_)) return out;
  return out + "(" + quoted(message_) + ")";
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qorda_core
