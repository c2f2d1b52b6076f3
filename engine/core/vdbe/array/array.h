// Array values in their two forms: the blob form, one record with one column
// per element (the empty array is the single byte 0x01), and the text form,
// a brace-delimited list such as {1,"a b",NULL}. Reading, writing, ordering
// and the two length rules. Every function is pure and thread-safe; blob
// decoding failures are Corrupt errors, never reads past the input.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/value.h"

namespace qorda_core::vdbe::array {

// The elements of a text form; none when the text is not one.
std::optional<std::vector<types::Value>> parse_text_array(std::string_view text);
// The blob form of a list of elements.
VResult<types::Value> values_to_record_blob(std::span<const types::Value> elements);
// The elements of a blob form.
VResult<std::vector<types::Value>> array_values_from_blob(std::span<const std::uint8_t> blob);
// Element by element, then by length.
VResult<std::strong_ordering> compare_arrays(std::span<const std::uint8_t> a,
                                             std::span<const std::uint8_t> b);
// The element count of a value read as an array; none for NULL, numbers
// and anything that is not an array.
std::optional<std::int64_t> compute_array_length(const types::ValueRef& v);
std::optional<std::int64_t> compute_array_length_at_dim(const types::ValueRef& v, std::int64_t dim);
// Appends one element in the text form.
void write_pg_text_element(const types::ValueRef& element, std::string& out);
// The text form of a blob form ("{}" for the zero-length blob).
VResult<std::string> blob_to_text_array(std::span<const std::uint8_t> blob);
// A value read as an array: a blob decoded, a text parsed; none for
// anything else or when it is not a valid form (the error is dropped).
std::optional<std::vector<types::Value>> read_array(const types::ValueRef& v);
// Elements start..end (1-based, both inclusive, clamped to the array) in
// the blob form; NULL for a NULL array or a value that is not an array.
VResult<types::Value> slice_array(const types::ValueRef& array, const types::ValueRef& start,
                                  const types::ValueRef& end);

}  // namespace qorda_core::vdbe::array
