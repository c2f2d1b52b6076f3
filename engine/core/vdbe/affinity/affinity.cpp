#include "engine/core/vdbe/affinity/affinity.h"

#include <algorithm>
#include <cmath>

#include "engine/core/numeric/double_double.h"
#include "engine/core/numeric/float_text.h"
#include "engine/core/numeric/text_to_numeric.h"

namespace qorda_core::vdbe {

using types::Numeric;
using types::Value;
using types::ValueKind;
using types::ValueRef;

namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool is_affinity_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of a text when it is a whole integer or real text.
std::optional<Numeric> whole_number(std::string_view text) {
  const ParsedNumber p = try_for_float(text);
  if (p.form != FloatTextForm::WholeInteger && p.form != FloatTextForm::WholeReal) {
    return std::nullopt;
  }
  return p.number;
}

Value text_of_number(Numeric n) {
  if (n.is_integer()) return Value::text(std::to_string(n.as_integer()));
  return Value::text(numeric::format_float(n.as_float()));
}

bool starts_with_0x(std::string_view t) { return t.size() >= 2 && t[0] == '0' && t[1] == 'x'; }

}  // namespace

Affinity Affinity::affinity(std::string_view type_name) {
  std::string up(type_name);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (contains(up, "INT")) return Kind::Integer;
  if (contains(up, "CHAR") || contains(up, "CLOB") || contains(up, "TEXT")) return Kind::Text;
  if (contains(up, "BLOB")) return Kind::Blob;
  if (up.empty()) return Kind::Blob;
  if (contains(up, "REAL") || contains(up, "FLOA") || contains(up, "DOUB")) return Kind::Real;
  return Kind::Numeric;
}

Affinity Affinity::from_char(char c) {
  switch (c) {
    case 'B':
      return Kind::Text;
    case 'C':
      return Kind::Numeric;
    case 'D':
      return Kind::Integer;
    case 'E':
      return Kind::Real;
    default:
      return Kind::Blob;
  }
}

char Affinity::to_char() const { return static_cast<char>('A' + static_cast<int>(kind_)); }

std::string_view Affinity::debug_name() const {
  switch (kind_) {
    case Kind::Blob:
      return "Blob";
    case Kind::Text:
      return "Text";
    case Kind::Numeric:
      return "Numeric";
    case Kind::Integer:
      return "Integer";
    case Kind::Real:
      return "Real";
  }
  return "Blob";
}

std::string_view Affinity::type_name() const {
  switch (kind_) {
    case Kind::Blob:
      return "BLOB";
    case Kind::Text:
      return "TEXT";
    case Kind::Numeric:
      return "NUMERIC";
    case Kind::Integer:
      return "INTEGER";
    case Kind::Real:
      return "REAL";
  }
  return "BLOB";
}

std::optional<Value> Affinity::convert(const ValueRef& v) const {
  switch (kind_) {
    case Kind::Blob:
      return std::nullopt;
    case Kind::Text:
      if (v.is_numeric()) return text_of_number(v.as_numeric());
      return std::nullopt;
    case Kind::Numeric:
    case Kind::Integer:
      if (!v.is_text()) return std::nullopt;
      if (auto n = whole_number(v.text_view())) return Value::numeric(*n);
      return std::nullopt;
    case Kind::Real:
      if (v.is_integer()) return Value::from_f64(static_cast<double>(*v.as_integer()));
      if (v.is_text()) {
        if (auto n = whole_number(v.text_view())) return Value::from_f64(n->to_f64());
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Value> Affinity::convert_for_compare(const ValueRef& v) const {
  switch (kind_) {
    case Kind::Blob:
      return std::nullopt;
    case Kind::Text:
      return convert(v);
    case Kind::Numeric:
    case Kind::Integer:
    case Kind::Real:
      if (!v.is_text()) return std::nullopt;
      if (auto n = whole_number(v.text_view())) return Value::numeric(*n);
      return std::nullopt;
  }
  return std::nullopt;
}

ParsedNumber try_for_float(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && is_affinity_space(t[i])) ++i;
  if (i == t.size()) return {};
  int sign = 1;
  if (t[i] == '+' || t[i] == '-') {
    if (t[i] == '-') sign = -1;
    ++i;
    if (i == t.size()) return {};
  }
  std::uint64_t s = 0;
  std::int64_t exp = 0;
  bool int_digits = false;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    int_digits = true;
    if (s < 1844674407370955161ULL) {
      s = s * 10 + static_cast<std::uint64_t>(t[i] - '0');
    } else {
      ++exp;
    }
  }
  bool seen_point = false;
  if (i < t.size() && t[i] == '.') {
    seen_point = true;
    ++i;
    if (i < t.size() && is_digit(t[i])) {
      for (; i < t.size() && is_digit(t[i]); ++i) {
        if (s <= 1844674407370955160ULL) {
          s = s * 10 + static_cast<std::uint64_t>(t[i] - '0');
          --exp;
        }
      }
      if (i == t.size()) {
        return create_result_from_significand(s, sign, exp, true, false, FloatTextForm::WholeReal);
      }
    } else if (!int_digits) {
      return {};
    }
  } else if (!int_digits) {
    return {};
  }
  if (!seen_point && i == t.size()) {
    return create_result_from_significand(s, sign, exp, false, false, FloatTextForm::WholeInteger);
  }
  bool seen_exponent = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i == t.size()) {
      return create_result_from_significand(s, sign, exp, seen_point, true, FloatTextForm::Prefix);
    }
    int esign = 1;
    if (t[i] == '+' || t[i] == '-') {
      if (t[i] == '-') esign = -1;
      ++i;
    }
    if (i == t.size() || !is_digit(t[i])) {
      return create_result_from_significand(s, sign, exp, seen_point, false, FloatTextForm::Prefix);
    }
    std::int64_t e = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      e = e * 10 + (t[i] - '0');
      if (e > 10000) e = 10000;
    }
    exp += esign * e;
    seen_exponent = true;
  }
  while (i < t.size() && is_affinity_space(t[i])) ++i;
  if (i == t.size()) {
    const FloatTextForm form =
        (seen_point || seen_exponent) ? FloatTextForm::WholeReal : FloatTextForm::WholeInteger;
    return create_result_from_significand(s, sign, exp, seen_point, seen_exponent, form);
  }
  return create_result_from_significand(s, sign, exp, seen_point, seen_exponent,
                                        FloatTextForm::Prefix);
}

ParsedNumber create_result_from_significand(std::uint64_t significand, int sign,
                                            std::int64_t exponent, bool seen_point,
                                            bool seen_exponent, FloatTextForm form) {
  if (significand == 0) {
    if (form == FloatTextForm::WholeInteger) return {form, Numeric::integer(0)};
    return {form, Numeric::from_f64(0.0)};
  }
  if (significand >= (std::uint64_t{1} << 63) || exponent != 0 || seen_point || seen_exponent) {
    numeric::DoubleDouble dd = numeric::DoubleDouble::from_u64(significand);
    // Beyond +-20000 every result is already infinite or zero.
    dd.scale_pow10(static_cast<int>(std::clamp<std::int64_t>(exponent, -20000, 20000)));
    double r = (dd.hi + dd.lo) * static_cast<double>(sign);
    if (std::isnan(r)) r = sign < 0 ? -INFINITY : INFINITY;
    return {form, Numeric::from_f64(r)};
  }
  return {form, Numeric::integer(static_cast<std::int64_t>(significand) * sign)};
}

bool try_float_to_integer_affinity(Value& slot, double d) {
  if (std::isfinite(d) && d == std::trunc(d)) {
    const std::int64_t i = numeric::f64_to_i64_saturating(d);
    if (static_cast<double>(i) == d && i != INT64_MIN && i != INT64_MIN + 1 && i != INT64_MAX - 1 &&
        i != INT64_MAX) {
      slot = Value::integer(i);
      return true;
    }
  }
  slot = Value::from_f64(d);
  return false;
}

bool apply_affinity_to_value(Value& v, Affinity affinity) {
  if (v.is_blob()) return true;
  switch (affinity.kind()) {
    case Affinity::Kind::Blob:
      return true;
    case Affinity::Kind::Text:
      if (v.is_numeric()) v = Value::text(v.display());
      return true;
    case Affinity::Kind::Real:
      if (v.is_text()) {
        const std::string_view t = numeric::trim_ascii_whitespace(v.as_text().value());
        if (starts_with_0x(t)) return false;
        const auto n = whole_number(t);
        if (!n) return false;
        v = Value::from_f64(n->to_f64());
        return true;
      }
      if (v.is_integer()) v = Value::from_f64(static_cast<double>(*v.as_integer()));
      return true;
    case Affinity::Kind::Numeric:
    case Affinity::Kind::Integer:
      if (v.is_null() || v.is_integer()) return true;
      if (v.is_float()) return try_float_to_integer_affinity(v, *v.as_float());
      {
        const std::string_view t = numeric::trim_ascii_whitespace(v.as_text().value());
        if (starts_with_0x(t)) return false;
        const auto n = whole_number(t);
        if (!n) return false;
        if (n->is_integer()) {
          v = Value::numeric(*n);
          return true;
        }
        return try_float_to_integer_affinity(v, n->as_float());
      }
  }
  return true;
}

}  // namespace qorda_core::vdbe
