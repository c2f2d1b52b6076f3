#include "core/types/executor_kind.h"

#include "core/types/grain.h"

namespace ombry_core::types::executor_kind {

namespace {
constexpr std::string_view kNames[] = {"host", "client"};
}

std::string_view as_str(ExecutorKind v) { return kNames[static_cast<std::size_t>(v)]; }

std::optional<ExecutorKind> parse_executor_kind(std::string_view text) {
  return detail::enum_from_text<ExecutorKind>(kNames, text);
}

}  // namespace ombry_core::types::executor_kind
