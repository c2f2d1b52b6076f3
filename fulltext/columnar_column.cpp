#include "fulltext/columnar_column.h"

#include <charconv>
#include <cmath>

namespace ombry::fulltext::columnar {
namespace {

IoError damaged_column() {
  return IoError::invalid_data("Column bytes do not match their lengths");
}

template <class T>
bool parse_whole(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string trim_exponent(std::string s) {
  // "1e+16" -> "1e16", "1e-07" -> "1e-7"
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    neg = exp[0] == '-';
    exp.erase(0, 1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}

std::string f64_debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const double a = std::fabs(v);
  if (a >= 1e16 || (a != 0 && a < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return trim_exponent(std::string(buf, r.ptr));
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::I64:
      return "I64";
    case ColumnType::U64:
      return "U64";
    case ColumnType::F64:
      return "F64";
    case ColumnType::Bytes:
      return "Bytes";
    case ColumnType::Str:
      return "Str";
    case ColumnType::Bool:
      return "Bool";
    case ColumnType::IpAddr:
      return "IpAddr";
    case ColumnType::DateTime:
      return "DateTime";
  }
  return "?";
}

std::optional<ColumnType> column_type_from_code(uint8_t code) {
  if (code >= kNumColumnTypes) return std::nullopt;
  return static_cast<ColumnType>(code);
}

std::optional<NumericalType> numerical_type_of(ColumnType t) {
  if (static_cast<uint8_t>(t) <= 2) return static_cast<NumericalType>(t);
  return std::nullopt;
}

std::optional<NumericalValue> NumericalValue::from_str(std::string_view text) {
  auto digits_only = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  {
    std::string_view s = text;
    const bool neg = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (digits_only(s)) {
      int64_t v;
      std::string signed_text = (neg ? "-" : "") + std::string(s);
      if (parse_whole(signed_text, v)) return NumericalValue{v};
      uint64_t u;
      if (!neg && parse_whole(s, u)) return NumericalValue{u};
    }
  }
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  double d;
  if (!parse_whole(s, d)) {
    // from_chars spells infinity and not-a-number in any case; nothing else.
    return std::nullopt;
  }
  const bool integral = std::isfinite(d) && std::trunc(d) == d;
  if (integral && std::fabs(d) <= 9223372036854775808.0) {
    return NumericalValue{f64_to_i64_saturating(d)};
  }
  if (integral && d >= 0 && d <= 18446744073709551616.0) {
    return NumericalValue{f64_to_u64_saturating(d)};
  }
  return NumericalValue{d};
}

std::string NumericalValue::debug() const {
  switch (v.index()) {
    case 0:
      return "I64(" + std::to_string(std::get<0>(v)) + ")";
    case 1:
      return "U64(" + std::to_string(std::get<1>(v)) + ")";
    default:
      return "F64(" + f64_debug(std::get<2>(v)) + ")";
  }
}

Result<std::vector<std::string>, IoError> BytesColumn::terms() const {
  std::vector<std::string> out;
  auto stream = TRY(dictionary->stream());
  while (stream.advance()) {
    auto k = stream.key();
    out.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
  }
  if (stream.error()) return err(*stream.error());
  return out;
}

Result<std::pair<ColumnIndex, OwnedBytes>, IoError> split_column(const OwnedBytes& bytes,
                                                                 ColumnarFormatVersion v) {
  if (bytes.len() < 4) return err(damaged_column());
  const uint32_t index_len = load_u32_le(bytes.data() + bytes.len() - 4);
  if (index_len > bytes.len() - 4) return err(damaged_column());
  ColumnIndex index = TRY(open_column_index(bytes.slice(0, index_len), v));
  return std::pair<ColumnIndex, OwnedBytes>(std::move(index),
                                            bytes.slice(index_len, bytes.len() - 4));
}

Result<void, IoError> check_index_fits(const ColumnIndex& index, uint32_t num_vals) {
  if (const auto* o = index.optional()) {
    if (o->num_non_null_rows() != num_vals) return err(damaged_column());
  } else if (const auto* m = index.multivalued()) {
    if (m->start_index_column->num_vals() == 0 || m->start_index_column->max_value() > num_vals) {
      return err(damaged_column());
    }
  }
  return {};
}

Result<Column<uint64_t>, IoError> open_column_u64(const OwnedBytes& bytes,
                                                  ColumnarFormatVersion v) {
  auto [index, value_bytes] = TRY(split_column(bytes, v));
  auto values = TRY(load_u64_column_values(value_bytes));
  TRY(check_index_fits(index, values->num_vals()));
  return Column<uint64_t>{std::move(index), std::move(values)};
}

Result<BytesColumn, IoError> open_column_bytes(const OwnedBytes& bytes, ColumnarFormatVersion v) {
  if (bytes.len() < 4) return err(damaged_column());
  const uint32_t dict_len = load_u32_le(bytes.data() + bytes.len() - 4);
  if (dict_len > bytes.len() - 4 || dict_len < 20) return err(damaged_column());
  auto dict = TRY(Dictionary::open(FileSlice::from_bytes(bytes.slice(0, dict_len))));
  auto ordinals = TRY(open_column_u64(bytes.slice(dict_len, bytes.len() - 4), v));
  if (ordinals.values->num_vals() > 0 && ordinals.values->max_value() >= dict.num_terms()) {
    return err(damaged_column());
  }
  return BytesColumn{std::make_shared<const Dictionary>(std::move(dict)), std::move(ordinals)};
}

}  // namespace ombry::fulltext::columnar
