// The loop completion port (LlmBackend), its error LOP-E050, strip_fence,
// and the bounded JSON reading every client uses on provider replies.
// LlmBackend implementations are called from several threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/json.h"

namespace ombry_llm {

using ombry_core::Json;

// The analysis loop's LOP-E050: "LOP-E050 LLM backend error: {message}".
struct LlmError {
  std::string message;
  std::string text() const { return "LOP-E050 LLM backend error: " + message; }
};

class LlmBackend {
 public:
  virtual ~LlmBackend() = default;
  virtual std::string model() const = 0;
  virtual ombry::Result<std::string, LlmError> complete(const std::string& request) const = 0;
  // The same exchange bounded by `timeout` as a whole; back-ends that cannot
  // bound it run complete().
  virtual ombry::Result<std::string, LlmError> complete_within(
      const std::string& request, std::optional<std::chrono::nanoseconds> timeout) const {
    (void)timeout;
    return complete(request);
  }
};

// The text trimmed, without a surrounding code fence. Never fails.
std::string strip_fence(std::string_view text);

// Deepest nesting accepted in JSON from outside; deeper is a parse error.
inline constexpr int kMaxJsonDepth = 256;

// Exactly one JSON value with optional white space around it; the error is
// the reader's message. Never throws, never recurses on the input.
ombry::Result<Json, std::string> parse_json(std::string_view text);

// Compact text, keys in byte order; invalid UTF-8 replaced, never thrown on.
std::string dump(const Json& value);

// The text with every trailing "/" removed.
std::string_view trim_slashes(std::string_view url);

// The debug form of a text: double quotes with backslash escapes.
std::string debug_quoted(std::string_view text);

// A command line cut at runs of Unicode white space into program and
// arguments: no shell, no quoting, no empty pieces.
std::vector<std::string> split_white(std::string_view text);

}  // namespace ombry_llm
