#include "cal/json_build/readers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/unicode.h"

namespace ombry_cal::json_build::detail {

const Json* member(const Json& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &*it;
}

std::optional<std::string> read_string(const Json& fields, std::string_view key) {
  const Json* v = member(fields, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> read_number(const Json& fields, std::string_view key) {
  const Json* v = member(fields, key);
  if (v == nullptr) return std::nullopt;
  return ombry_core::json_as_f64(*v);
}

std::optional<std::int64_t> integer_of(const Json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double x = v.get<double>();
    if (!std::isfinite(x) || x - std::trunc(x) != 0.0) return std::nullopt;
    // 2^63 is exact as a double; everything at or above it saturates.
    if (x >= 9223372036854775808.0) return kMax;
    if (x < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(x);
  }
  return std::nullopt;
}

std::optional<std::int64_t> read_integer(const Json& fields, std::string_view key) {
  const Json* v = member(fields, key);
  if (v == nullptr) return std::nullopt;
  return integer_of(*v);
}

std::optional<bool> read_bool(const Json& fields, std::string_view key) {
  const Json* v = member(fields, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool is_blank(std::string_view text) { return ombry_core::unicode::trim(text).empty(); }

ombry::Result<std::string, OmbryError> read_required_string(const Json& fields,
                                                            std::string_view kind,
                                                            std::string_view key) {
  auto s = read_string(fields, key);
  if (!s || is_blank(*s)) {
    return ombry::err(refuse(std::string(kind) + " requires non-empty '" + std::string(key) + "'"));
  }
  return std::move(*s);
}

ombry::Result<std::optional<std::string>, OmbryError> read_strict_string(const Json& fields,
                                                                         std::string_view key) {
  const Json* v = member(fields, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) {
    return ombry::err(refuse("tool '" + std::string(key) + "' must be a string"));
  }
  return std::optional<std::string>(v->get<std::string>());
}

ombry::Result<std::optional<bool>, OmbryError> read_strict_bool(const Json& fields,
                                                                std::string_view key) {
  const Json* v = member(fields, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) {
    return ombry::err(refuse("tool '" + std::string(key) + "' must be a boolean"));
  }
  return std::optional<bool>(v->get<bool>());
}

std::vector<std::string> string_list(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  out.reserve(array.size());
  for (const auto& e : array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<std::vector<std::string>> read_string_list(const Json& fields, std::string_view key) {
  const Json* v = member(fields, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  return string_list(*v);
}

std::optional<std::uint32_t> u32_of(const Json& v) {
  auto u = ombry_core::json_as_u64(v);
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

std::string plain_number_text(double v) {
  char buf[512];
  // Fixed notation without a precision is the shortest text that round-trips.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return ombry_core::float_text(v);
  return std::string(buf, res.ptr);
}

}  // namespace ombry_cal::json_build::detail
