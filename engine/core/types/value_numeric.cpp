// The numeric views of SQL values (declared with the numbers in
// engine/core/numeric, defined here beside the value types).
#include "engine/core/numeric/numeric.h"
#include "engine/core/types/value.h"

namespace qorda_core::numeric {

namespace {

std::string_view chars(std::span<const std::uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

std::optional<Numeric> from_text(std::string_view text) {
  const auto parsed = str_to_f64(text);
  if (!parsed) return Numeric::integer(0);
  switch (parsed->form) {
    case NumericTextForm::Real:
    case NumericTextForm::RealPrefix:
      return Numeric::from_f64(parsed->value);
    case NumericTextForm::Integer:
    case NumericTextForm::IntegerPrefix: {
      const CheckedI64 i = str_to_i64_checked(text);
      if (i.overflow) return Numeric::from_f64(parsed->value);
      return Numeric::integer(i.value);
    }
  }
  return Numeric::integer(0);
}

}  // namespace

std::optional<Numeric> Numeric::from_value(const types::ValueRef& v) {
  switch (v.kind()) {
    case types::ValueKind::Null:
      return std::nullopt;
    case types::ValueKind::Numeric:
      return v.as_numeric();
    case types::ValueKind::Text:
      return from_text(v.text_view());
    case types::ValueKind::Blob:
      return from_text(utf8_lossy(chars(v.bytes())));
  }
  return std::nullopt;
}

std::optional<Numeric> Numeric::from_value(const types::Value& v) { return from_value(v.as_ref()); }

NullableInteger NullableInteger::from_value(const types::ValueRef& v) {
  switch (v.kind()) {
    case types::ValueKind::Null:
      return {};
    case types::ValueKind::Numeric: {
      const Numeric n = v.as_numeric();
      if (n.is_integer()) return {n.as_integer()};
      return {f64_to_i64_saturating(n.as_float())};
    }
    case types::ValueKind::Text:
      return {str_to_i64_checked(v.text_view()).saturated()};
    case types::ValueKind::Blob:
      return {str_to_i64_checked(utf8_lossy(chars(v.bytes()))).saturated()};
  }
  return {};
}

NullableInteger NullableInteger::from_value(const types::Value& v) {
  return from_value(v.as_ref());
}

std::int64_t extract_int_value(const types::ValueRef& v) {
  return NullableInteger::from_value(v).value.value_or(0);
}

std::int64_t extract_int_value(const types::Value& v) { return extract_int_value(v.as_ref()); }

}  // namespace qorda_core::numeric
