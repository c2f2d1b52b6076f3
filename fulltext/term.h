// `Term`: a field and one typed value, encoded so that byte order equals
// value order within a type: a type-code byte, then the value (big-endian
// numbers with signed and float values mapped to sortable images, text and
// bytes raw, JSON terms as path, 0x00, leaf code and leaf value). A segment's
// term dictionary stores the bytes after the type code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fulltext/schema.h"
#include "fulltext/values.h"

namespace ombry::fulltext {

uint64_t i64_to_u64(int64_t v);
int64_t u64_to_i64(uint64_t v);
uint64_t f64_to_u64(double v);
double u64_to_f64(uint64_t v);

// Splits a dotted JSON path on unescaped dots; "\x" keeps x in its segment.
std::vector<std::string> split_json_path(std::string_view path);

class Term {
 public:
  static Term with_capacity(size_t n);
  static Term with_bytes_and_field_and_payload(Type typ, Field field, std::span<const uint8_t> b);
  static Term from_field_u64(Field f, uint64_t v);
  static Term from_field_i64(Field f, int64_t v);
  static Term from_field_f64(Field f, double v);
  static Term from_field_bool(Field f, bool v);
  static Term from_field_date_for_search(Field f, DateTime d);  // whole seconds
  static Term from_field_date(Field f, DateTime d);             // to the nanosecond
  static Term from_field_ip_addr(Field f, const std::array<uint8_t, 16>& addr);
  static Term from_field_text(Field f, std::string_view text);
  static Term from_field_json_path(Field f, std::string_view path, bool expand_dots);

  Field field() const { return field_; }
  std::span<const uint8_t> serialized_value_bytes() const { return bytes_; }
  // The dictionary key: everything after the type code.
  std::span<const uint8_t> value_bytes() const { return std::span(bytes_).subspan(1); }
  bool is_empty() const { return bytes_.size() == 1; }
  Type typ() const;
  std::optional<std::string> get_json_path() const;
  std::string get_full_path(const Schema& schema) const;
  void append_bytes(std::span<const uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  std::string debug() const;

  auto operator<=>(const Term&) const = default;

 private:
  Term() = default;
  void set_type(Type t);
  Field field_ = 0;
  std::vector<uint8_t> bytes_;
};

// The value part of a term's debug form, for type code + value bytes.
std::string debug_value_bytes(std::span<const uint8_t> bytes);

}  // namespace ombry::fulltext
