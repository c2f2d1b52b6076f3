// A named sequence: its definition with defaults and checks, the names of
// the tables the engine keeps sequence state in, the arithmetic of drawing
// the next value and the position a backing-table row stands for. The
// state itself lives in the backing table; these are pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error/error.h"

namespace qorda_core::schema {

inline constexpr std::string_view kSequenceBackingPrefix = "__qorda_internal_seq_";
inline constexpr std::string_view kAutoincrementSequencePrefix = "__qorda_internal_autoincrement_";

struct Sequence {
  std::string name;
  std::int64_t start = 1;
  std::int64_t increment = 1;
  std::int64_t min_value = 1;
  std::int64_t max_value = INT64_MAX;
  bool cycle = false;

  // Omitted options take the defaults of the direction the increment
  // gives; a zero increment, an empty range or a start outside it is a
  // parse error.
  static VResult<Sequence> make(std::string name, std::optional<std::int64_t> start,
                                std::optional<std::int64_t> increment,
                                std::optional<std::int64_t> min_value,
                                std::optional<std::int64_t> max_value, bool cycle);

  // The implicit sequence of an AUTOINCREMENT table.
  bool is_autoincrement() const;

  // The value nextval hands out after a backing-table row holding `value`
  // (`is_called`: already handed out); `was_empty`: the table had no row.
  // Past its bound a sequence wraps when it cycles, else the database is
  // full.
  VResult<std::int64_t> next_after(std::int64_t value, bool is_called, bool was_empty) const;

  // Where the sequence goes on from, given its last row: past a value
  // already handed out when ascending without cycle, else the value.
  std::int64_t watermark(std::int64_t value, bool is_called) const;

  bool operator==(const Sequence&) const = default;
};

// The backing table of a sequence (its name already lower-cased).
std::string sequence_backing_table_name(std::string_view sequence);
// The implicit sequence of AUTOINCREMENT table `table`, case kept.
std::string autoincrement_sequence_name(std::string_view table);
// The CREATE TABLE text of a backing table; a double quote in the name
// is doubled so that the text reads back as the same name.
std::string sequence_backing_table_sql(std::string_view backing_table);

}  // namespace qorda_core::schema
