// The CAL parser: recursive descent over the whole token list with at most
// two tokens of look-ahead and no backtracking. parse_with_params is the one
// entry from outside; it returns a complete CalQuery or the first CalError
// (no recovery, no partial statement; warnings only with success). Each call
// keeps no state for the next. Every nested construct (bracketed and braced
// statements, EXPLAIN, BATCH, parenthesised conditions, value lists, arrays,
// parallel groups) raises one shared depth counter; above 8 is CAL-E007,
// which bounds the recursion. The tree is in cal/ast.h, its JSON form in
// cal/ast_json.h; the parser's own class is internal (cal/parser/parser_internal.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cal/ast.h"
#include "cal/errors.h"
#include "common/result.h"

namespace ombry_cal {

template <class T>
using CalResult = ombry::Result<T, CalError>;

inline constexpr std::size_t kMaxQueryBytes = 65536;
inline constexpr std::size_t kMaxDepth = 8;
inline constexpr std::uint64_t kMaxLimit = 1000;
inline constexpr std::size_t kMaxInValues = 100;
inline constexpr std::size_t kMaxSetOperands = 4;
inline constexpr std::size_t kMaxPipelineStages = 5;
inline constexpr std::size_t kMaxBatchMembers = 10;
inline constexpr std::size_t kMaxReasonBytes = 500;
inline constexpr std::size_t kMaxUserVars = 10;
inline constexpr std::size_t kMaxUserVarBytes = 1024;
inline constexpr std::size_t kMaxFormats = 5;
inline constexpr std::size_t kMaxQueryBodyBytes = 8192;
inline constexpr std::size_t kMaxQueryParams = 10;

// Parses one CAL text: at most 65536 bytes of valid UTF-8, an optional
// header CAL/1, LET bindings, one statement with its trailing clauses, and
// nothing after it but semicolons.
CalResult<CalQuery> parse_with_params(std::string_view text);

// Proves a saved-query body read-only: walks the whole statement tree and
// refuses RUN (CAL-E057) and every write kind wherever it is nested
// (CAL-E058). Errors carry `span`.
CalResult<void> check_read_only_statement(const CalStatement& statement, const Span& span);

// A saved-query body as DEFINE QUERY checks it: it must parse (its
// parameters may stand for values) and be read-only; CAL-E057, CAL-E058,
// CAL-E059 otherwise. For bodies stored earlier and read back.
CalResult<void> validate_saved_query_body(std::string_view body);

// The 25 bulk-destructive command words, after ASCII upper-casing.
bool is_destructive_keyword(std::string_view word);

// The saved-query name rule: a letter, then at most 63 letters, digits,
// blanks, '-' or '_', no blank at either end and no two blanks in a row; or
// an agent path "agent/<agent>/<tail>".
bool is_valid_query_name(std::string_view name);

}  // namespace ombry_cal
