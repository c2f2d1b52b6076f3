// Who executes a tool call: the host's executor, or the client (a person
// answers it through a run's respond step).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ombry_core::types::executor_kind {

enum class ExecutorKind : std::uint8_t { Host, Client };

std::string_view as_str(ExecutorKind v);
std::optional<ExecutorKind> parse_executor_kind(std::string_view text);

}  // namespace ombry_core::types::executor_kind

namespace ombry_core::types {
using executor_kind::ExecutorKind;
}
