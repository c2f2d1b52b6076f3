// Shared pieces of the built-in function library: the table row every
// family file exports to the catalogue, and the small value conversions the
// families share. Not for use outside engine/core/functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/functions/functions.h"
#include "engine/core/types/value.h"
#include "engine/core/vdbe/function.h"

namespace qorda_core::functions::detail {

using types::Value;
using types::ValueRef;
using Args = std::span<const ValueRef>;
using Ctx = vdbe::FunctionCallContext;
using ScalarFn = VResult<Value> (*)(Args, const Ctx&);

// Any number of arguments.
inline constexpr int kVariadic = -1;

// One built-in scalar: its lower-case name, the argument counts it accepts
// (checked when a call is compiled) and whether the same arguments always
// give the same result.
struct ScalarDef {
  std::string_view name;
  int min_args;
  int max_args;  // kVariadic: no upper bound
  bool deterministic;
  ScalarFn fn;
};

std::span<const ScalarDef> core_scalars();
std::span<const ScalarDef> text_scalars();
std::span<const ScalarDef> math_scalars();
std::span<const ScalarDef> datetime_scalars();
std::span<const ScalarDef> printf_scalars();
std::span<const ScalarDef> typed_scalars();
std::span<const ScalarDef> array_scalars();
// Appends one entry per aggregate name and argument count.
void list_aggregates(std::vector<FunctionListEntry>& out);
std::span<const ScalarDef> stat_scalars();

// The built-in extension set: the UUID, regexp and time scalars, and the
// statistical aggregates (median, percentile, percentile_cont,
// percentile_disc and stddev as plain calls). They are no part of the
// catalogue above: they reach the compiler through a symbol table
// (symbol_table.h). Aggregate names are lower-case.
std::span<const ScalarDef> uuid_scalars();
std::span<const ScalarDef> time_scalars();
std::shared_ptr<const vdbe::AggregateFunction> extension_aggregate(std::string_view lower_name,
                                                                   std::size_t arg_count);

// Random bytes from the program's I/O back-end, or from the process outside
// a program.
void fill_random(std::span<std::uint8_t> out, const Ctx& c);

// The longest text or blob a function may build (the engine's value limit).
inline constexpr std::int64_t kMaxValueLength = 1000000000;

// The display form: empty for NULL, decimal for numbers, blobs as lossy
// UTF-8.
std::string text_of(const ValueRef& v);
// The number of characters (bytes that do not continue a UTF-8 sequence).
std::size_t char_count(std::string_view s);
// The byte offset of character `n` of `s` (s.size() past the end).
std::size_t char_offset(std::string_view s, std::size_t n);
// Decodes the character at `i` and moves `i` past it; invalid bytes read as
// U+FFFD one byte at a time.
char32_t next_char(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);
// `s` up to its first NUL byte.
std::string_view before_nul(std::string_view s);

// A whole decimal integer: an optional sign and ASCII digits only, within
// 64 bits; absent otherwise.
std::optional<std::int64_t> whole_integer_text(std::string_view s);
// Integer of a count argument: integers as they are, reals truncated with
// saturation (NaN 0), text only as a whole integer (absent otherwise);
// absent for NULL and blobs.
std::optional<std::int64_t> count_argument(const ValueRef& v);

}  // namespace qorda_core::functions::detail
