// The engine's error values. Every fallible engine operation returns
// Result<T, VarloError>; an I/O completion fails with a CompletionError,
// which a VarloError carries unchanged. Display texts are fixed: callers and
// tests compare them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qorda_core {

// The operating-system error reduced to its standard kind.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  Interrupted,
  InvalidInput,
  UnexpectedEof,
  StorageFull,
  Unsupported,
  Other,
};

std::string_view io_error_kind_description(IoErrorKind kind);
// Maps an errno value to its kind.
IoErrorKind io_error_kind_from_errno(int errnum);

class CompletionError {
 public:
  enum class Kind : std::uint8_t {
    IOError,
    SyscallIOError,
    UringIOError,
    Aborted,
    DecryptionError,
    ShortWrite,
    ShortRead,
    ShortReadWalFrame,
    WalFramePageMismatch,
    ChecksumMismatch,
    ChecksumNotEnabled,
  };

  static CompletionError io(IoErrorKind kind, std::string_view op);
  static CompletionError io_from_errno(int errnum, std::string_view op);
  static CompletionError syscall(int errnum);
  static CompletionError uring(std::string text);
  static CompletionError aborted();
  static CompletionError decryption(std::uint64_t page);
  static CompletionError short_write();
  static CompletionError short_read(std::uint64_t page, std::uint64_t expected, std::uint64_t got);
  static CompletionError short_read_wal_frame(std::uint64_t offset, std::uint64_t expected,
                                              std::uint64_t got);
  static CompletionError wal_frame_page_mismatch(std::uint64_t frame, std::uint64_t expected,
                                                 std::uint64_t got);
  static CompletionError checksum_mismatch(std::uint64_t page, std::uint64_t expected,
                                           std::uint64_t got);
  static CompletionError checksum_not_enabled();

  Kind kind() const { return kind_; }
  // For IOError: the standard kind and the operation ("open", "pread", ...).
  IoErrorKind io_kind() const { return io_kind_; }
  std::string_view op() const { return text_; }
  // For SyscallIOError: the errno value.
  int errnum() const { return errnum_; }
  // For the short reads, mismatches and DecryptionError: what the error is
  // about (the page; the log offset for ShortReadWalFrame; the frame for
  // WalFramePageMismatch), what was expected and what was found.
  std::uint64_t location() const { return a_; }
  std::uint64_t expected() const { return b_; }
  std::uint64_t actual() const { return c_; }

  // For IOError from an errno whose kind is Other: " (" + the system's own
  // text + ")", so a cause the kind cannot name (a file-size limit, a
  // quota) is not lost; empty otherwise.
  std::string io_detail() const;

  std::string to_string() const;
  bool operator==(const CompletionError&) const = default;

 private:
  Kind kind_ = Kind::Aborted;
  IoErrorKind io_kind_ = IoErrorKind::Other;
  int errnum_ = 0;
  std::uint64_t a_ = 0, b_ = 0, c_ = 0;
  std::string text_;
};

class VarloError {
 public:
  // The 47 kinds in their fixed order; the C interface maps them to codes.
  enum class Kind : std::uint8_t {
    Corrupt,
    NotADB,
    InternalError,
    CacheError,
    DatabaseFull,
    ParseError,
    LexerError,
    ConversionError,
    EnvVarError,
    TxError,
    CompletionError,
    LockingError,
    ParseIntError,
    ParseFloatError,
    InvalidDate,
    InvalidTime,
    InvalidModifier,
    InvalidArgument,
    InvalidFormatter,
    Constraint,
    ForeignKeyConstraint,
    Raise,
    RaiseIgnore,
    ExtensionError,
    IntegerOverflow,
    TooBig,
    TableLocked,
    ReadOnly,
    Busy,
    StatementsInProgress,
    Interrupt,
    BusySnapshot,
    Conflict,
    SchemaUpdated,
    SchemaConflict,
    Page1NotAlloc,
    TxTerminated,
    WriteWriteConflict,
    CommitDependencyAborted,
    NoSuchTransactionID,
    NullValue,
    InvalidColumnType,
    InvalidBlobSize,
    PlanningError,
    CheckpointFailed,
    UnsupportedEncoding,
    OutOfMemory,
  };
  static constexpr std::size_t kKindCount = 47;

  static VarloError corrupt(std::string text);
  static VarloError not_a_db();
  static VarloError internal(std::string text);
  // A page-cache error; `code` is the cache error's own variant, `text` its
  // display text, shown unchanged.
  static VarloError cache(int code, std::string text);
  static VarloError database_full(std::string text);
  static VarloError parse(std::string text);
  // Wraps a lexer or parser error; shown as the error's own text.
  static VarloError lexer(std::string text);
  static VarloError conversion(std::string text);
  static VarloError env_var(std::string text);
  static VarloError tx_error(std::string text);
  static VarloError completion(CompletionError e);
  static VarloError locking(std::string text);
  // The platform's number-parsing error texts.
  static VarloError parse_int(std::string text);
  static VarloError parse_float(std::string text);
  static VarloError invalid_date(std::string text);
  static VarloError invalid_time(std::string text);
  static VarloError invalid_modifier(std::string text);
  static VarloError invalid_argument(std::string text);
  static VarloError invalid_formatter(std::string text);
  static VarloError constraint(std::string text);
  static VarloError foreign_key_constraint(std::string text);
  // RAISE(...) in a trigger: the conflict resolution (its ResolveType
  // ordinal) is carried but not shown.
  static VarloError raise(std::uint8_t resolve_type, std::string text);
  static VarloError raise_ignore();
  static VarloError extension(std::string text);
  static VarloError integer_overflow();
  static VarloError too_big();
  static VarloError table_locked();
  static VarloError read_only();
  static VarloError busy();
  // `what` names the refused operation ("cannot commit transaction").
  static VarloError statements_in_progress(std::string what);
  static VarloError interrupt();
  static VarloError busy_snapshot();
  static VarloError conflict(std::string text);
  static VarloError schema_updated();
  static VarloError schema_conflict();
  static VarloError page1_not_alloc();
  static VarloError tx_terminated();
  static VarloError write_write_conflict();
  static VarloError commit_dependency_aborted();
  static VarloError no_such_transaction_id(std::string text);
  static VarloError null_value();
  static VarloError invalid_column_type();
  static VarloError invalid_blob_size(std::uint64_t expected);
  static VarloError planning(std::string text);
  static VarloError checkpoint_failed(std::string text);
  static VarloError unsupported_encoding(std::string encoding);
  static VarloError out_of_memory();

  VarloError(CompletionError e) : VarloError(completion(std::move(e))) {}

  Kind kind() const { return kind_; }
  // The argument of the variant (message, encoding or wrapped text).
  const std::string& message() const { return message_; }
  const std::optional<CompletionError>& completion_error() const { return completion_; }
  int cache_code() const { return cache_code_; }
  // Raise: the ResolveType ordinal; InvalidBlobSize: the expected size.
  std::uint64_t number() const { return number_; }

  // The message shown to users; fixed texts that callers and tests compare.
  std::string to_string() const;
  // The diagnostic form: the kind's name, then its payload.
  std::string debug() const;
  bool operator==(const VarloError&) const = default;

 private:
  VarloError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<CompletionError> completion_;
  int cache_code_ = 0;
  std::uint64_t number_ = 0;
};

// The kind's name ("Corrupt", "InternalError", ...).
std::string_view varlo_error_kind_name(VarloError::Kind kind);

template <class T>
using VResult = ombry::Result<T, VarloError>;

// Stops the process for a broken internal invariant: writes the message to
// standard error and aborts. For programming errors only, never for
// anything input, other processes or the operating system can cause.
[[noreturn]] void fatal(std::string_view message);

}  // namespace qorda_core
