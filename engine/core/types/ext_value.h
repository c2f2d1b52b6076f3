// The value records of the extension ABI, as far as SQL values convert to
// and from them: a 32-bit kind and an 8-byte payload holding an integer or a
// float inline, or pointing to a text, blob or error record. Records made by
// the constructors here are heap-owned by the value; free() releases them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/result_code.h"

namespace qorda_ext::types {

enum class ValueType : std::int32_t {
  Null = 0,
  Integer = 1,
  Float = 2,
  Text = 3,
  Blob = 4,
  Error = 5
};

// The engine's one result-code table.
using ResultCode = qorda_core::ResultCode;
using qorda_core::result_code_text;

struct TextValue {
  std::int32_t subtype = 0;  // 0 plain text, anything else JSON
  const char* text = nullptr;
  std::uint32_t len = 0;

  // A new heap record that owns a copy of the bytes (exactly their length).
  static TextValue* new_boxed(std::vector<std::uint8_t> bytes, std::int32_t subtype);
  static void free_boxed(TextValue* t);
};

struct BlobValue {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
};

struct ErrorValue {
  ResultCode code = ResultCode::Error;
  TextValue* message = nullptr;  // optional
};

struct Value {
  ValueType value_type = ValueType::Null;
  union Payload {
    std::int64_t int_val;
    double float_val;
    void* ptr;
  } value{0};

  static Value null() { return Value{}; }
  static Value from_integer(std::int64_t v);
  static Value from_float(double v);
  // Takes the record; a null pointer is a missing record.
  static Value from_text_record(TextValue* t);
  static Value from_blob(std::vector<std::uint8_t> bytes);
  static Value error(ResultCode code, std::optional<std::string> message);

  // Kind 1: the integer; kind 2: truncated (NaN 0, saturating); kind 3: the
  // text as an optionally signed decimal integer; otherwise absent.
  std::optional<std::int64_t> to_integer() const;

  // Releases the records this value owns and makes it NULL.
  void free();
};

}  // namespace qorda_ext::types
