// The EXPLAIN listing: one row per instruction (opcode, p1..p5, comment),
// and the same as one line of text for the instruction trace. Rendering
// reads the program's cursor table for cursor and column names; it
// allocates freely and is for EXPLAIN and tracing only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/types/value.h"
#include "engine/core/vdbe/program.h"

namespace qorda_core::vdbe {

struct ExplainRow {
  std::string_view opcode;
  std::int64_t p1 = 0;
  std::int64_t p2 = 0;
  std::int64_t p3 = 0;
  types::Value p4 = types::Value::text(std::string());
  std::int64_t p5 = 0;
  std::string comment;
};

// The row of the instruction at `addr`, with the builder comment recorded
// for that address appended ("{}; {}") when there is one.
ExplainRow insn_to_row(const PreparedProgram& program, std::size_t addr);
// The row of one instruction; `manual_comment` is appended as above.
ExplainRow insn_to_row_with_comment(const PreparedProgram& program, const Insn& insn,
                                    std::optional<std::string_view> manual_comment);
// "addr  opcode  p1  p2  p3  p4  p5  comment", padded as EXPLAIN prints.
std::string insn_to_str(const PreparedProgram& program, std::size_t addr, const Insn& insn,
                        std::string_view indent, std::optional<std::string_view> manual_comment);
// insn_to_str of the instruction at `addr` with its builder comment.
std::string insn_to_row_with_comment(const PreparedProgram& program, std::size_t addr);

// The names and declared types of EXPLAIN's eight columns.
inline constexpr std::string_view kExplainColumns[8] = {"addr", "opcode", "p1", "p2",
                                                        "p3",   "p4",     "p5", "comment"};
inline constexpr std::string_view kExplainColumnTypes[8] = {"INTEGER", "TEXT", "INTEGER", "INTEGER",
                                                            "INTEGER", "TEXT", "INTEGER", "TEXT"};
inline constexpr std::string_view kExplainQueryPlanColumns[4] = {"id", "parent", "notused",
                                                                 "detail"};
inline constexpr std::string_view kExplainQueryPlanColumnTypes[4] = {"INTEGER", "INTEGER",
                                                                     "INTEGER", "TEXT"};

}  // namespace qorda_core::vdbe
