#include "python/json_io.h"

#include <cstddef>

#include "cal/payload/payload.h"

namespace ombry_py {

namespace {

// " at line L column C" for the byte at `offset` (0-based), columns from 1.
std::string where(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// The reader's own words without its "[json.exception...] parse error at
// line L, column C: " prefix, whose position form differs from ours.
std::string reader_words(const char* what) {
  std::string m = what;
  auto pos = m.find(": ");
  return pos == std::string::npos ? m : m.substr(pos + 2);
}

ombry::Result<Json, std::string> read_typed(std::string_view text, bool want_object) {
  Json v = TRY(read_json(text));
  if (want_object ? v.is_object() : v.is_array()) return v;
  // The position of the value's first byte, where a typed reader stops.
  std::size_t start = 0;
  while (start < text.size() &&
         (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
    ++start;
  return ombry::err("invalid type: " + ombry_core::describe_json(v) + ", expected " +
                    (want_object ? "a map" : "a sequence") + where(text, start));
}

}  // namespace

ombry::Result<Json, std::string> read_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // `byte` counts from 1 and names the byte the reader stopped at.
    std::size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    if (offset > text.size()) offset = text.size();
    return ombry::err(reader_words(e.what()) + where(text, offset));
  } catch (const Json::exception& e) {
    return ombry::err(reader_words(e.what()));
  }
}

ombry::Result<Json, std::string> read_json_object(std::string_view text) {
  return read_typed(text, true);
}

ombry::Result<Json, std::string> read_json_array(std::string_view text) {
  return read_typed(text, false);
}

std::string write_json(const Json& v) {
  std::string out;
  out.reserve(128);
  ombry_cal::write_payload_json(v, out);
  return out;
}

}  // namespace ombry_py
