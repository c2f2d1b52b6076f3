// The text form of vectors. Elements are checked against the decimal
// grammar first (sign, digits with an optional point, optional exponent),
// then converted by the C library, which rounds straight to the element's
// precision; an infinite result is refused.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/utf8.h"
#include "engine/core/vector/operations/operations.h"

namespace qorda_core::vector {

namespace {

VarloError invalid_value() { return VarloError::conversion("Invalid vector value"); }

std::string_view trim(std::string_view s) { return ombry::utf8::trim(s); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

template <class T>
VResult<T> parse_element(std::string_view piece) {
  piece = trim(piece);
  if (!is_decimal_literal(piece)) return ombry::err(invalid_value());
  char small[64];
  std::string big;
  const char* z;
  if (piece.size() < sizeof small) {
    std::memcpy(small, piece.data(), piece.size());
    small[piece.size()] = 0;
    z = small;
  } else {
    big.assign(piece);
    z = big.c_str();
  }
  T v;
  if constexpr (sizeof(T) == 4) {
    v = std::strtof(z, nullptr);
  } else {
    v = std::strtod(z, nullptr);
  }
  if (!std::isfinite(v)) return ombry::err(invalid_value());
  return v;
}

// Calls `f` with each comma-separated piece of `inner`, in order.
template <class F>
VResult<void> each_piece(std::string_view inner, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inner.find(',', start);
    const std::string_view piece = inner.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    TRY(f(piece));
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

template <class T>
VResult<std::vector<T>> parse_all(std::string_view inner) {
  std::vector<T> out;
  TRY(each_piece(inner, [&](std::string_view piece) -> VResult<void> {
    out.push_back(TRY(parse_element<T>(piece)));
    return {};
  }));
  return out;
}

}  // namespace

Vector quantize_f8(std::span<const float> xs);

VResult<Vector> vector_from_text(VectorType type, std::string_view text) {
  text = trim(text);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
    return ombry::err(invalid_value());
  }
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (trim(inner).empty()) {
    switch (type) {
      case VectorType::Float1Bit:
        return ombry::err(VarloError::conversion("empty vector not supported for this type"));
      case VectorType::Float8:
        return Vector::from_f8(0, {}, 0.0f, 0.0f);
      case VectorType::Float32Dense:
        return Vector::from_f32({});
      case VectorType::Float64Dense:
        return Vector::from_f64({});
      case VectorType::Float32Sparse:
        return Vector::from_f32_sparse(0, {}, {});
    }
  }
  switch (type) {
    case VectorType::Float32Dense: {
      auto xs = TRY(parse_all<float>(inner));
      return Vector::from_f32(xs);
    }
    case VectorType::Float64Dense: {
      auto xs = TRY(parse_all<double>(inner));
      return Vector::from_f64(xs);
    }
    case VectorType::Float32Sparse: {
      std::vector<float> values;
      std::vector<std::uint32_t> idx;
      std::size_t k = 0;
      TRY(each_piece(inner, [&](std::string_view piece) -> VResult<void> {
        const float v = TRY(parse_element<float>(piece));
        if (v != 0.0f) {
          values.push_back(v);
          idx.push_back(static_cast<std::uint32_t>(k));
        }
        ++k;
        return {};
      }));
      return Vector::from_f32_sparse(k, values, idx);
    }
    case VectorType::Float1Bit: {
      std::vector<std::uint8_t> bits;
      std::size_t k = 0;
      TRY(each_piece(inner, [&](std::string_view piece) -> VResult<void> {
        const float v = TRY(parse_element<float>(piece));
        if (k % 8 == 0) bits.push_back(0);
        if (v > 0.0f) bits.back() |= static_cast<std::uint8_t>(1u << (k % 8));
        ++k;
        return {};
      }));
      return Vector::from_1bit(k, std::move(bits));
    }
    case VectorType::Float8: {
      auto xs = TRY(parse_all<float>(inner));
      return quantize_f8(xs);
    }
  }
  return ombry::err(VarloError::internal("unknown vector type"));
}

namespace {

template <class T>
void append_number(std::string& out, T v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back to the same value of the element's
  // own precision, written out positionally: 1e20f is a 1 and twenty
  // zeros, not the float's exact binary value.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

}  // namespace

VResult<std::string> vector_to_text(const Vector& v) {
  std::string out = "[";
  const std::size_t n = v.dims();
  auto sep = [&](std::size_t i) {
    if (i) out += ',';
  };
  switch (v.type()) {
    case VectorType::Float32Dense:
      for (std::size_t i = 0; i < n; ++i) sep(i), append_number(out, v.f32(i));
      break;
    case VectorType::Float64Dense:
      for (std::size_t i = 0; i < n; ++i) sep(i), append_number(out, v.f64(i));
      break;
    case VectorType::Float1Bit:
      for (std::size_t i = 0; i < n; ++i) sep(i), out += v.bit(i) ? "1" : "-1";
      break;
    case VectorType::Float8: {
      const Float8Data f = v.as_f8_data();
      for (std::size_t i = 0; i < n; ++i) {
        sep(i);
        append_number(out, static_cast<float>(f.bytes[i]) * f.scale + f.bias);
      }
      break;
    }
    case VectorType::Float32Sparse: {
      const Vector dense = TRY(vector_convert(v, VectorType::Float32Dense));
      for (std::size_t i = 0; i < n; ++i) sep(i), append_number(out, dense.f32(i));
      break;
    }
  }
  out += ']';
  return out;
}

}  // namespace qorda_core::vector
