// QordaError: the one error type of the native handle API, and the status
// codes of the C boundary. Engine errors convert by a fixed table; the C
// code of a variant comes from one byte table (note Interrupt 5,
// BusySnapshot 6).
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "engine/core/error/error.h"

namespace qorda_sdk::rsapi {

inline constexpr std::int32_t QORDA_OK = 0;
inline constexpr std::int32_t QORDA_DONE = 1;
inline constexpr std::int32_t QORDA_ROW = 2;
inline constexpr std::int32_t QORDA_IO = 3;
inline constexpr std::int32_t QORDA_BUSY = 4;
inline constexpr std::int32_t QORDA_INTERRUPT = 5;
inline constexpr std::int32_t QORDA_BUSY_SNAPSHOT = 6;
inline constexpr std::int32_t QORDA_ERROR = 127;
inline constexpr std::int32_t QORDA_MISUSE = 128;
inline constexpr std::int32_t QORDA_CONSTRAINT = 129;
inline constexpr std::int32_t QORDA_READONLY = 130;
inline constexpr std::int32_t QORDA_DATABASE_FULL = 131;
inline constexpr std::int32_t QORDA_NOT_ADB = 132;
inline constexpr std::int32_t QORDA_CORRUPT = 133;
inline constexpr std::int32_t QORDA_IO_ERROR = 134;

class QordaError {
 public:
  enum class Kind : std::uint8_t {
    Busy,
    BusySnapshot,
    Interrupt,
    Error,
    Misuse,
    Constraint,
    Readonly,
    DatabaseFull,
    NotAdb,
    Corrupt,
    IoError,
  };

  static QordaError make(Kind kind, std::string message) {
    return QordaError(kind, std::move(message));
  }
  static QordaError misuse(std::string message) { return make(Kind::Misuse, std::move(message)); }
  static QordaError error(std::string message) { return make(Kind::Error, std::move(message)); }
  static QordaError io_error(qorda_core::IoErrorKind kind, std::string op, std::string detail = {});
  // The conversion of an engine error; total.
  static QordaError from_engine(const qorda_core::VarloError& e);

  Kind kind() const { return kind_; }
  // The message; for IoError the operation name.
  const std::string& message() const { return message_; }
  qorda_core::IoErrorKind io_kind() const { return io_kind_; }
  // The system's own text of an I/O error (CompletionError::io_detail).
  const std::string& io_detail() const { return io_detail_; }
  // The C status of the variant.
  std::int32_t code() const;
  // The text handed to a C caller: the message, or for IoError
  // "I/O error ({op}): {kind description}".
  std::string capi_message() const;
  // `Misuse("got null pointer")`; IoError shows kind then quoted operation.
  std::string debug() const;
  bool operator==(const QordaError&) const = default;

 private:
  QordaError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  qorda_core::IoErrorKind io_kind_ = qorda_core::IoErrorKind::Other;
  std::string io_detail_;
};

template <class T>
using QResult = ombry::Result<T, QordaError>;

// Runs `f`, a call of this API; memory running out inside it is the error
// "Out of memory", never an exception in the caller's code.
template <class F>
auto memory_guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ombry::err(QordaError::error("Out of memory"));
  }
}

}  // namespace qorda_sdk::rsapi
