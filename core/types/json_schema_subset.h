// The subset of JSON Schema that tool input and output schemas may use, the
// check that a schema keeps to it, and the check of a JSON value against such
// a schema. Patterns are compiled with RE2 under a compiled-size limit, so a
// hostile pattern cannot make either check unbounded; compiled patterns are
// cached process-wide. Recursion is bounded by the depth limit of 16.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/json.h"

namespace re2 {
class RE2;
}

namespace ombry_core::types::json_schema_subset {

inline constexpr std::string_view TOOL_NAME_PATTERN = "^[a-zA-Z0-9_.-]{1,64}$";
inline constexpr std::uint32_t kMaxSchemaDepth = 16;
inline constexpr std::size_t kPatternSizeLimit = 10 * 1024 * 1024;

struct SchemaSubsetError {
  enum class Kind : std::uint8_t {
    RootNotObject,
    UnsupportedKeyword,
    UnsupportedFormat,
    // A "type" naming no JSON type: the instance check would accept anything.
    UnsupportedType,
    DepthExceeded,
    InvalidPattern,
  };
  Kind kind;
  std::string text;         // keyword, format, type name or the engine's error
  std::uint32_t depth = 0;  // DepthExceeded

  std::string message() const;
  bool operator==(const SchemaSubsetError&) const = default;
};

struct SchemaValidator {
  std::vector<std::string> keywords;
  std::vector<std::string> formats;
  std::uint32_t max_depth = kMaxSchemaDepth;
  std::size_t pattern_size_limit = kPatternSizeLimit;

  // The 24 keywords, 6 formats, depth 16 and the 10 MiB pattern limit.
  static SchemaValidator standard();

  ombry::Result<void, SchemaSubsetError> validate(const Json& schema) const;
  ombry::Result<void, SchemaSubsetError> visit(const Json& node, std::uint32_t depth) const;
};

enum class SchemaViolation : std::uint8_t { Shape, Type, Required, Size };
// "shape", "type", "required", "size".
std::string_view as_str(SchemaViolation v);

// The kind of the first violation of `schema` by `instance`, or nothing when
// it conforms. Callers pass depth 0.
std::optional<SchemaViolation> validate_instance_rec(const Json& instance, const Json& schema,
                                                     std::uint32_t depth);

// TOOL_NAME_PATTERN, compiled once per process on first use.
const re2::RE2& tool_name_re();

}  // namespace ombry_core::types::json_schema_subset
