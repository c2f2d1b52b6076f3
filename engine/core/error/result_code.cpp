#include "engine/core/error/result_code.h"

#include <iterator>

namespace qorda_core {

std::string_view result_code_text(std::int32_t code) {
  static constexpr std::string_view kTexts[] = {"OK",
                                                "Error",
                                                "Invalid Argument",
                                                "Unknown",
                                                "Out of Memory",
                                                "Corrupt",
                                                "Not Found",
                                                "Already Exists",
                                                "Permission Denied",
                                                "Aborted",
                                                "Out of Range",
                                                "Unimplemented",
                                                "Internal Error",
                                                "Unavailable",
                                                "Error ",
                                                "EOF",
                                                "Read Only",
                                                "RowID",
                                                "Row",
                                                "Interrupt",
                                                "Busy",
                                                "Constraint Violation"};
  if (code < 0 || code >= static_cast<std::int32_t>(std::size(kTexts))) return "Unknown";
  return kTexts[code];
}

}  // namespace qorda_core
