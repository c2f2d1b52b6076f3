// Strict JSON reading shared by the engine's small JSON records (file footer,
// metadata, managed-file list): a member named twice is an error, and reader
// failures say whether the text ended early. Internal to the library.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "fulltext/error.h"

namespace ombry::fulltext::json_util {

using Json = nlohmann::ordered_json;

struct JsonError {
  bool eof = false;  // the text ended before the value was complete
  std::string message;
  IoError to_io() const {
    return {eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, message};
  }
};

Result<Json, JsonError> parse_strict(std::string_view text);

// The JSON kind of a value as the reader's messages name it.
std::string kind_name(const Json& v);

// Member access for records: "missing field `x`", "invalid type: ..., expected <what>".
Result<const Json*, JsonError> member(const Json& obj, const char* name, const char* record);
Result<uint32_t, JsonError> as_u32(const Json& v);
Result<uint64_t, JsonError> as_u64(const Json& v);
Result<std::string, JsonError> as_string(const Json& v);
Result<bool, JsonError> as_bool(const Json& v);
JsonError type_error(const Json& v, std::string_view expected);

}  // namespace ombry::fulltext::json_util

namespace ombry::fulltext::json_util {
bool is_valid_utf8(std::string_view s);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
}  // namespace ombry::fulltext::json_util

namespace ombry::fulltext::json_util {
// A record's members in table order (null when absent), from an object or
// from an array of its members in that order.
Result<std::vector<const Json*>, JsonError> record(const Json& v, const char* what,
                                                   std::initializer_list<const char*> names);
// "missing field `x`" (or, for the array form, an invalid length) for an
// absent required member.
Result<void, JsonError> require(const std::vector<const Json*>& m, const Json& v, const char* what,
                                std::initializer_list<std::pair<size_t, const char*>> req);
}  // namespace ombry::fulltext::json_util
