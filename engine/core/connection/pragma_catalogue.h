// The catalogue of pragmas: for each pragma the names of its result columns
// and a flag byte, and the table-valued functions pragma_<name> derived from
// it. Constant data, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/parser/ast/ast.h"

namespace qorda_core {

// Flag bits of a catalogue entry.
inline constexpr std::uint8_t kPragmaResult0 = 0x10;    // rows without an argument
inline constexpr std::uint8_t kPragmaResult1 = 0x20;    // rows with an argument
inline constexpr std::uint8_t kPragmaSchemaReq = 0x40;  // applies to a named database
inline constexpr std::uint8_t kPragmaSchemaOpt = 0x80;  // may name a database

struct PragmaEntry {
  std::uint8_t flags;
  std::span<const std::string_view> columns;
};

// The entry of a pragma; none for full_column_names, short_column_names,
// legacy_file_format and empty_result_callbacks, which have no entry.
std::optional<PragmaEntry> pragma_for(qorda_parser::ast::PragmaName name);

struct PragmaTableFunction {
  std::string_view name;  // the pragma's SQL name
  std::size_t visible_columns;
  std::size_t hidden_columns;
  bool has_arg;
  // CREATE TABLE x("col", ..., arg HIDDEN, schema HIDDEN)
  std::string declaration;
};

// One table-valued function per pragma that returns rows, in pragma order.
std::vector<PragmaTableFunction> pragma_table_functions();

}  // namespace qorda_core
