// The full-text engine's one error value, `TindrelError`, and the nested
// error kinds of its directory layer. Every display text here can reach an
// SQL user word for word, so the texts are fixed; debug forms go to logs.
// Error values own their payloads and move freely between threads (shared
// I/O errors are reference counted atomically).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ombry::fulltext {

// Stops the process with a fixed text. Only for contracts broken by code of
// this engine itself; nothing read from a file may lead here.
[[noreturn]] void fatal(std::string_view message);

// A text in double quotes with quotes, backslashes and control characters
// escaped: the debug form of paths and texts.
std::string debug_quote(std::string_view text);

enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Unsupported,
  Other,
};
std::string_view io_error_kind_name(IoErrorKind kind);

// The error of a layer beneath a directory (the SQL engine, for an index
// whose files live in a database), carried through this engine untouched so
// the layer that owns the directory can give it back with its own kind.
// This engine only ever shows the message of the I/O error that holds it.
struct ForeignCause {
  virtual ~ForeignCause() = default;
};

// A platform-style I/O error: a kind and a message, and the error of the
// layer beneath when the directory is built over one.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  std::shared_ptr<const ForeignCause> cause;

  IoError() = default;
  IoError(IoErrorKind k, std::string m, std::shared_ptr<const ForeignCause> c = nullptr)
      : kind(k), message(std::move(m)), cause(std::move(c)) {}

  static IoError invalid_data(std::string message) {
    return {IoErrorKind::InvalidData, std::move(message)};
  }
  static IoError unexpected_eof(std::string message) {
    return {IoErrorKind::UnexpectedEof, std::move(message)};
  }
  static IoError other(std::string message) { return {IoErrorKind::Other, std::move(message)}; }
  // The diagnostic description used inside debug forms.
  std::string debug() const;
};

using SharedIoError = std::shared_ptr<const IoError>;
inline SharedIoError share(IoError e) { return std::make_shared<const IoError>(std::move(e)); }

// The engine's version record; only `index_format_version` is ever compared.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;
  bool operator==(const Version&) const = default;
};

struct DataCorruption {
  std::optional<std::string> filepath;
  std::string description;

  static DataCorruption comment_only(std::string description) {
    return {std::nullopt, std::move(description)};
  }
  static DataCorruption in_file(std::string path, std::string description) {
    return {std::move(path), std::move(description)};
  }
  std::string message() const;
};

struct Incompatibility {
  struct CompressorMismatch {
    std::string engine_compressor;
    std::string found_compressor;
  };
  struct FormatMismatch {
    Version engine_version;
    Version found_version;
  };
  std::variant<CompressorMismatch, FormatMismatch> value;
  std::string message() const;
};

struct OpenDirectoryError {
  enum class Kind : uint8_t { DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError };
  Kind kind;
  std::string path;
  SharedIoError io_error;  // FailedToCreateTempDir and IoError
  std::string debug() const;
};

struct OpenReadError {
  enum class Kind : uint8_t { FileDoesNotExist, IoError, IncompatibleIndex };
  Kind kind;
  std::string filepath;
  SharedIoError io_error;                          // IoError
  std::optional<Incompatibility> incompatibility;  // IncompatibleIndex

  static OpenReadError does_not_exist(std::string path) {
    return {Kind::FileDoesNotExist, std::move(path), nullptr, std::nullopt};
  }
  static OpenReadError io(IoError e, std::string path) {
    return {Kind::IoError, std::move(path), share(std::move(e)), std::nullopt};
  }
  static OpenReadError incompatible(Incompatibility i) {
    return {Kind::IncompatibleIndex, {}, nullptr, std::move(i)};
  }
  std::string debug() const;
};

struct OpenWriteError {
  enum class Kind : uint8_t { FileAlreadyExists, IoError };
  Kind kind;
  std::string filepath;
  SharedIoError io_error;

  static OpenWriteError already_exists(std::string path) {
    return {Kind::FileAlreadyExists, std::move(path), nullptr};
  }
  static OpenWriteError io(IoError e, std::string path) {
    return {Kind::IoError, std::move(path), share(std::move(e))};
  }
  std::string debug() const;
};

struct DeleteError {
  enum class Kind : uint8_t { FileDoesNotExist, IoError };
  Kind kind;
  std::string filepath;
  SharedIoError io_error;

  static DeleteError does_not_exist(std::string path) {
    return {Kind::FileDoesNotExist, std::move(path), nullptr};
  }
  static DeleteError io(IoError e, std::string path) {
    return {Kind::IoError, std::move(path), share(std::move(e))};
  }
  std::string debug() const;
};

struct LockError {
  enum class Kind : uint8_t { LockBusy, IoError };
  Kind kind;
  SharedIoError io_error;

  static LockError busy() { return {Kind::LockBusy, nullptr}; }
  static LockError io(SharedIoError e) { return {Kind::IoError, std::move(e)}; }
  std::string debug() const;
};

// Kinds of stored document values, in declaration order.
enum class ValueType : uint8_t {
  Null,
  String,
  U64,
  I64,
  F64,
  DateTime,
  Facet,
  Bytes,
  IpAddr,
  Bool,
  PreTokStr,
  Array,
  Object,
  JSONObject,
};
std::string_view value_type_name(ValueType t);

struct DeserializeError {
  enum class Kind : uint8_t {
    UnsupportedType,
    TypeMismatch,
    CorruptedValue,
    Custom,
    UnsupportedVersion
  };
  Kind kind;
  ValueType expected = ValueType::Null;  // UnsupportedType: the type; TypeMismatch: expected
  ValueType actual = ValueType::Null;
  SharedIoError io_error;
  std::string text;
  uint32_t found_version = 0;
  uint32_t max_version = 0;

  std::string display() const;
  std::string debug() const;
};

struct AggregationError {
  enum class Kind : uint8_t {
    InternalError,
    InvalidRequest,
    DateHistogramParseError,
    MemoryExceeded,
    BucketLimitExceeded
  };
  Kind kind;
  std::string text;  // the first three kinds
  uint64_t limit = 0;
  uint64_t current = 0;

  std::string display() const;
  std::string debug() const;
};

class TindrelError {
 public:
  enum class Kind : uint8_t {
    AggregationError,
    OpenDirectoryError,
    OpenReadError,
    OpenWriteError,
    IndexAlreadyExists,
    LockFailure,
    IoError,
    DataCorruption,
    Poisoned,
    FieldNotFound,
    InvalidArgument,
    ErrorInThread,
    IndexBuilderMissingArgument,
    SchemaError,
    SystemError,
    IncompatibleIndex,
    InternalError,
    DeserializeError,
  };

  TindrelError(AggregationError e) : kind_(Kind::AggregationError), payload_(std::move(e)) {}
  TindrelError(OpenDirectoryError e) : kind_(Kind::OpenDirectoryError), payload_(std::move(e)) {}
  TindrelError(OpenReadError e) : kind_(Kind::OpenReadError), payload_(std::move(e)) {}
  TindrelError(OpenWriteError e) : kind_(Kind::OpenWriteError), payload_(std::move(e)) {}
  TindrelError(IoError e) : kind_(Kind::IoError), payload_(share(std::move(e))) {}
  TindrelError(SharedIoError e) : kind_(Kind::IoError), payload_(std::move(e)) {}
  TindrelError(DataCorruption e) : kind_(Kind::DataCorruption), payload_(std::move(e)) {}
  TindrelError(Incompatibility e) : kind_(Kind::IncompatibleIndex), payload_(std::move(e)) {}
  TindrelError(DeserializeError e) : kind_(Kind::DeserializeError), payload_(std::move(e)) {}

  static TindrelError index_already_exists() { return TindrelError(Kind::IndexAlreadyExists); }
  static TindrelError poisoned() { return TindrelError(Kind::Poisoned); }
  static TindrelError lock_failure(LockError e, std::optional<std::string> why) {
    TindrelError r(Kind::LockFailure);
    r.payload_ = LockFailure{std::move(e), std::move(why)};
    return r;
  }
  // The kinds whose payload is one text.
  static TindrelError field_not_found(std::string name) {
    return with_text(Kind::FieldNotFound, std::move(name));
  }
  static TindrelError invalid_argument(std::string t) {
    return with_text(Kind::InvalidArgument, std::move(t));
  }
  static TindrelError error_in_thread(std::string t) {
    return with_text(Kind::ErrorInThread, std::move(t));
  }
  static TindrelError index_builder_missing_argument(std::string t) {
    return with_text(Kind::IndexBuilderMissingArgument, std::move(t));
  }
  static TindrelError schema_error(std::string t) {
    return with_text(Kind::SchemaError, std::move(t));
  }
  static TindrelError system_error(std::string t) {
    return with_text(Kind::SystemError, std::move(t));
  }
  static TindrelError internal_error(std::string t) {
    return with_text(Kind::InternalError, std::move(t));
  }

  Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;

  // Payload access; each returns null when the kind carries another payload.
  const IoError* io_error() const;
  const OpenReadError* open_read_error() const;
  const LockError* lock_error() const;
  const DataCorruption* data_corruption() const;

 private:
  struct LockFailure {
    LockError error;
    std::optional<std::string> why;
  };
  explicit TindrelError(Kind k) : kind_(k) {}
  static TindrelError with_text(Kind k, std::string t) {
    TindrelError r(k);
    r.payload_ = std::move(t);
    return r;
  }

  Kind kind_;
  std::variant<std::monostate, AggregationError, OpenDirectoryError, OpenReadError, OpenWriteError,
               LockFailure, SharedIoError, DataCorruption, std::string, Incompatibility,
               DeserializeError>
      payload_;
};

}  // namespace ombry::fulltext
