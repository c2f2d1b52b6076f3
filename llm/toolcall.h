// The plan runner's tool-calling port: the request and response records,
// classified failures, ToolCallLlm, and the routines the three clients
// share (classified POST, streamed POST, tool rendering, argument split).
// Clients hold only immutable configuration and may serve concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "core/format/tool_schema/tool_schema.h"
#include "core/types/tool.h"
#include "llm/base.h"
#include "llm/http.h"

namespace ombry_llm {

using ombry_core::format::tool_schema::ToolSchemaFormat;
using ombry_core::types::Tool;

struct ToolChoice {
  enum class Kind : std::uint8_t { Auto, Required, None, Named };
  Kind kind = Kind::Auto;
  std::string name;  // Named only
};

struct ToolCallOut {
  std::string id;
  std::string name;
  Json arguments;
  std::optional<std::string> raw_arguments;
};

struct UserMessage {
  std::string text;
};
struct AssistantMessage {
  std::optional<std::string> text;
  std::vector<ToolCallOut> tool_calls;
  std::optional<Json> provider_content;
};
struct ToolResultMessage {
  std::string tool_call_id;
  std::string content;
  bool is_error = false;
};
using ChatMessage = std::variant<UserMessage, AssistantMessage, ToolResultMessage>;

struct ToolCallRequest {
  std::vector<ChatMessage> messages;
  std::optional<std::string> system;
  ToolChoice tool_choice;
  std::span<const Tool> tools;
  double temperature = 0.0;
  std::uint32_t max_tokens = 0;
};

struct StopReason {
  enum class Kind : std::uint8_t { EndTurn, ToolUse, MaxTokens, Other };
  Kind kind = Kind::Other;
  std::string other;  // the provider's text for Other
  friend bool operator==(const StopReason&, const StopReason&) = default;
};

struct ToolCallResponse {
  std::optional<std::string> text;
  std::vector<ToolCallOut> tool_calls;
  StopReason stop_reason;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::string> served_model;
  std::optional<std::string> served_region;
  std::optional<Json> provider_content;
};

struct ToolCallError {
  std::string message;
  bool transient = false;
  bool context_overflow = false;
};

using OnText = std::function<void(std::string_view)>;
using ToolCallResult = ombry::Result<ToolCallResponse, ToolCallError>;

class ToolCallLlm {
 public:
  virtual ~ToolCallLlm() = default;
  virtual std::string model() const = 0;
  virtual std::string provider() const = 0;
  virtual std::optional<std::uint32_t> context_window() const { return std::nullopt; }
  virtual std::optional<double> effective_temperature(double requested) const { return requested; }
  virtual std::optional<std::uint64_t> price_usd_micros(const ToolCallResponse&) const {
    return std::nullopt;
  }
  virtual std::optional<std::string> region() const { return std::nullopt; }
  virtual std::optional<std::string> tag() const { return std::nullopt; }
  virtual std::optional<std::string> request_profile_digest() const { return std::nullopt; }
  virtual ToolCallResult call(const ToolCallRequest& request) const = 0;
  virtual ToolCallResult call_streaming(const ToolCallRequest& request,
                                        const OnText& on_text) const = 0;
};

ombry::Result<Json, ToolCallError> post_bytes_classified(const std::string& url,
                                                         const Headers& headers,
                                                         const std::string& body);
ombry::Result<std::unique_ptr<LineReader>, ToolCallError> post_stream_lines(
    const std::string& url, const Headers& headers, const std::string& body,
    const HttpOptions& options = {});
ombry::Result<std::vector<Json>, ToolCallError> render_tools(std::span<const Tool> tools,
                                                             ToolSchemaFormat format);
std::pair<Json, std::optional<std::string>> args_pair(std::string text);

// The name with every "." replaced by "_".
std::string wire_tool_name(std::string_view name);
// A JSON number for a double, null when not finite.
Json number_or_null(double v);
// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> whole_u64(const Json* v);
// The JSON-pointer lookup that never throws.
const Json* at_pointer(const Json& v, const char* pointer);

}  // namespace ombry_llm
