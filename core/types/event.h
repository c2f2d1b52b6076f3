// The event grain, the transcript unit of a memory: one turn or one thing
// that happened, with the structure of a model message (content blocks,
// role, model, stop reason, token counts). The JSON readers of content
// blocks and token usage stop at the first fault and return its message;
// callers embed that message in their own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/types/grain.h"

namespace ombry_core::types::event {

enum class Role : std::uint8_t { User, Assistant, System, Tool };
std::string_view as_str(Role v);
// Exact, case-sensitive; nothing for any other text.
std::optional<Role> role_from_str(std::string_view text);

struct ContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    Json input;  // kept unchanged, null included
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string content;
    std::optional<bool> is_error;
    bool operator==(const ToolResult&) const = default;
  };

  std::variant<Text, ToolUse, ToolResult> value;

  // The tag text: "text", "tool_use" or "tool_result".
  std::string_view tag() const;

  // Reads the object form (tagged by "type") or the positional form.
  static ombry::Result<ContentBlock, std::string> from_json(const Json& value);
  static ombry::Result<std::vector<ContentBlock>, std::string> list_from_json(const Json& value);
  Json to_json() const;

  bool operator==(const ContentBlock&) const = default;
};

struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_read_tokens;
  std::optional<std::uint32_t> cache_creation_tokens;

  static ombry::Result<TokenUsage, std::string> from_json(const Json& value);
  Json to_json() const;

  bool operator==(const TokenUsage&) const = default;
};

struct Event final : Grain<Event, GrainType::Event> {
  std::string content;
  std::optional<std::string> subject;
  std::optional<std::string> object;
  std::optional<Role> role;
  std::optional<std::string> session_id;
  std::optional<std::string> parent_message_id;
  std::optional<std::vector<ContentBlock>> content_blocks;  // empty differs from absent
  std::optional<std::string> model_id;
  std::optional<std::string> stop_reason;
  std::optional<TokenUsage> token_usage;
  std::optional<std::string> run_id;
  GrainCommon common;

  explicit Event(std::string content_) : content(std::move(content_)) {}

  OMBRY_GRAIN_BUILDER(Event, with_subject, std::string, g.subject = std::move(arg))
  OMBRY_GRAIN_BUILDER(Event, with_object, std::string, g.object = std::move(arg))
  OMBRY_GRAIN_BUILDER(Event, with_content_blocks, std::vector<ContentBlock>,
                      g.content_blocks = std::move(arg))

  ombry::Result<SerializedGrain, OmbryError> serialize_dyn() const override;
  bool operator==(const Event&) const = default;
};

}  // namespace ombry_core::types::event

namespace ombry_core::types {
using event::ContentBlock;
using event::Event;
using event::Role;
using event::TokenUsage;
}  // namespace ombry_core::types
