// The 32-bit result codes of the engine's C-level interfaces (extension
// records, virtual file systems, the native API). One table for every
// caller: the numbers are part of the interface and never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace qorda_core {

enum class ResultCode : std::int32_t {
  OK = 0,
  Error = 1,
  InvalidArgument = 2,
  Unknown = 3,
  OutOfMemory = 4,
  Corrupt = 5,
  NotFound = 6,
  AlreadyExists = 7,
  PermissionDenied = 8,
  Aborted = 9,
  OutOfRange = 10,
  Unimplemented = 11,
  InternalError = 12,
  Unavailable = 13,
  CustomError = 14,
  EOF_ = 15,
  ReadOnly = 16,
  RowID = 17,
  Row = 18,
  Interrupt = 19,
  Busy = 20,
  ConstraintViolation = 21,
};

// "OK", "Error", "Invalid Argument", ..., "Error " (14, with a trailing
// blank), ...; codes outside the table show as "Unknown".
std::string_view result_code_text(std::int32_t code);
inline std::string_view result_code_text(ResultCode code) {
  return result_code_text(static_cast<std::int32_t>(code));
}

}  // namespace qorda_core
