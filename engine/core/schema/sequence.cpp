#include "engine/core/schema/sequence.h"

namespace qorda_core::schema {

VResult<Sequence> Sequence::make(std::string name, std::optional<std::int64_t> start,
                                 std::optional<std::int64_t> increment,
                                 std::optional<std::int64_t> min_value,
                                 std::optional<std::int64_t> max_value, bool cycle) {
  const std::int64_t inc = increment.value_or(1);
  if (inc == 0) return ombry::err(VarloError::parse("INCREMENT must not be zero"));
  const std::int64_t lo = min_value.value_or(inc > 0 ? 1 : INT64_MIN);
  const std::int64_t hi = max_value.value_or(inc > 0 ? INT64_MAX : -1);
  if (lo >= hi) {
    return ombry::err(VarloError::parse("MINVALUE (" + std::to_string(lo) +
                                        ") must be less than MAXVALUE (" + std::to_string(hi) +
                                        ")"));
  }
  const std::int64_t first = start.value_or(inc > 0 ? lo : hi);
  if (first < lo) {
    return ombry::err(VarloError::parse("START value (" + std::to_string(first) +
                                        ") cannot be less than MINVALUE (" + std::to_string(lo) +
                                        ")"));
  }
  if (first > hi) {
    return ombry::err(VarloError::parse("START value (" + std::to_string(first) +
                                        ") cannot be greater than MAXVALUE (" + std::to_string(hi) +
                                        ")"));
  }
  return Sequence{std::move(name), first, inc, lo, hi, cycle};
}

bool Sequence::is_autoincrement() const { return name.starts_with(kAutoincrementSequencePrefix); }

VResult<std::int64_t> Sequence::next_after(std::int64_t value, bool is_called,
                                           bool was_empty) const {
  if (was_empty) return start;
  if (!is_called) return value;
  std::int64_t next = 0;
  const bool overflow = __builtin_add_overflow(value, increment, &next);
  const bool in_range = !overflow && (increment > 0 ? next <= max_value : next >= min_value);
  if (in_range) return next;
  if (cycle) return increment > 0 ? min_value : max_value;
  if (is_autoincrement()) return ombry::err(VarloError::database_full("database or disk is full"));
  return ombry::err(VarloError::database_full(std::string("nextval: reached ") +
                                              (increment > 0 ? "maximum" : "minimum") +
                                              " value of sequence \"" + name + "\""));
}

std::int64_t Sequence::watermark(std::int64_t value, bool is_called) const {
  if (!is_called || increment < 0 || cycle) return value;
  std::int64_t next = 0;
  if (__builtin_add_overflow(value, increment, &next)) return value;
  return next;
}

std::string sequence_backing_table_name(std::string_view sequence) {
  return std::string(kSequenceBackingPrefix) + std::string(sequence);
}

std::string autoincrement_sequence_name(std::string_view table) {
  return std::string(kAutoincrementSequencePrefix) + std::string(table);
}

std::string sequence_backing_table_sql(std::string_view backing_table) {
  std::string quoted;
  for (const char c : backing_table) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return "CREATE TABLE \"" + quoted +
         "\"(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,inc INTEGER,min "
         "INTEGER,max INTEGER,cycle INTEGER)";
}

}  // namespace qorda_core::schema
