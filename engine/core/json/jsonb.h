// JSONB, the binary form every JSON value is worked on in: one element is a
// header (type in the low nibble, size code in the high one) and a payload;
// containers hold their children back to back. Numbers and strings stay
// text inside, as written. This header gives the parser of JSON text (JSON5
// accepted), the renderer (canonical JSON out), validation of blobs from
// outside, paths and the edits at a path. Every reader checks each element
// against its container and nesting depth, so a damaged blob gives an error,
// never an over-read or a deep recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/core/error/error.h"

namespace qorda_core::json {

enum class ElementType : std::uint8_t {
  Null = 0,
  True = 1,
  False = 2,
  Int = 3,
  Int5 = 4,
  Float = 5,
  Float5 = 6,
  Text = 7,
  TextJ = 8,
  Text5 = 9,
  TextRaw = 10,
  Array = 11,
  Object = 12,
};

inline bool is_text_type(ElementType t) {
  return t >= ElementType::Text && t <= ElementType::TextRaw;
}
// "null", "true", "false", "integer", "real", "text", "array", "object".
std::string_view sql_type_name(ElementType t);

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

struct JsonbHeader {
  ElementType type = ElementType::Null;
  std::size_t payload = 0;
  std::size_t header_len = 1;
  std::size_t total() const { return header_len + payload; }
};

// The header at `pos`; fails with the reader's message when it does not
// decode (the payload is not checked).
VResult<JsonbHeader> read_header(View bytes, std::size_t pos);
// The header at `pos` whose element also ends at or before `end`.
VResult<JsonbHeader> read_element(View bytes, std::size_t pos, std::size_t end);

// read_element without the error: false when the header does not decode or
// the element does not fit before `end`. The walkers call it once per
// element, so it stays inline and builds no message.
inline bool peek_element(View bytes, std::size_t pos, std::size_t end, JsonbHeader& h) {
  if (end > bytes.size() || pos >= end) return false;
  const std::uint8_t b = bytes[pos];
  const unsigned t = b & 0x0F;
  if (t > 12) return false;
  h.type = static_cast<ElementType>(t);
  const unsigned s = b >> 4;
  std::size_t room = end - pos - 1;  // bytes after the first header byte
  if (s <= 11) {
    h.payload = s;
    h.header_len = 1;
  } else if (s == 12) {
    if (room < 1) return false;
    h.payload = bytes[pos + 1];
    h.header_len = 2;
    room -= 1;
  } else {
    const std::size_t n = s == 13 ? 2 : s == 14 ? 4 : 8;
    if (room < n) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes[pos + 1 + i];
    // Checked by comparison, never by adding: a size from outside never overflows.
    if (v > room - n) return false;
    h.payload = static_cast<std::size_t>(v);
    h.header_len = n + 1;
    return true;
  }
  return h.payload <= room;
}
// Appends the narrowest header for a payload of `size` bytes.
void append_header(Bytes& out, ElementType t, std::size_t size);
// Rewrites the one-byte placeholder at `pos` for the payload behind it
// (everything from pos + 1 to the end of `out`), widening it when needed.
void finish_container(Bytes& out, std::size_t pos, ElementType t);
// The width of the narrowest header for `size`.
std::size_t header_width(std::size_t size);

// Nesting bounds: JSON text opens at most kMaxTextDepth containers; a blob
// read from outside may nest kMaxBlobDepth levels.
inline constexpr int kMaxTextDepth = 500;
inline constexpr int kMaxBlobDepth = 1001;

struct ParseError {
  std::string message;
  std::optional<std::size_t> position;
};

// JSON text (with the JSON5 extensions) to JSONB.
ombry::Result<Bytes, ParseError> parse_text(std::string_view text);
// The same into `out`, emptied first: a caller converting document after
// document hands back the last one's buffer and allocates nothing.
ombry::Result<void, ParseError> parse_text_into(std::string_view text, Bytes& out);
// The text wrapped as one JSON string element (no parsing of its content).
Bytes string_element(std::string_view text);

// Whether bytes[start, end) is exactly one well-formed element.
VResult<void> validate(View bytes, std::size_t start, std::size_t end, int depth = 0);

// Compact (indent absent) or pretty JSON text of the element at `pos`.
VResult<std::string> to_text(View bytes, std::size_t pos = 0,
                             std::optional<std::string_view> indent = std::nullopt);
// Decodes the escapes stored in a text payload into the characters.
std::string unescape(std::string_view payload);
// The text a string element stands for.
std::string string_value(View bytes, const JsonbHeader& h, std::size_t pos);

// Paths ------------------------------------------------------------------

struct PathElement {
  enum class Kind : std::uint8_t { Root, Key, Index, BracketKey };
  Kind kind = Kind::Root;
  std::string key;  // as written (Key, BracketKey)
  bool quoted = false;
  bool has_index = false;  // Index: false for [#]
  std::int32_t index = 0;  // negative: from the end
};
struct JsonPath {
  std::vector<PathElement> elements;
};
// Fails with "Bad json path: " and the whole text.
VResult<JsonPath> parse_path(std::string_view text);

// Position of the element the path reaches, or none.
std::optional<std::size_t> find(View doc, const JsonPath& path);

enum class EditMode : std::uint8_t { Replace = 0, Insert = 1, Set = 2, Remove = 3 };
// Edits `doc` at `path`; false when the path does nothing (not found, or a
// place the mode may not create). `value` is unused for Remove.
bool edit(Bytes& doc, const JsonPath& path, EditMode mode, View value);

// RFC 7396 merge of `patch` into the element `target`; the merged bytes.
VResult<Bytes> merge_patch(View target, View patch);

// Number of children of the array at `pos`, 0 for any other element.
std::size_t array_length(View doc, std::size_t pos);

}  // namespace qorda_core::json
