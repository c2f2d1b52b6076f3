// The SQL value. `Value` owns its bytes; `ValueRef` borrows them from a Value,
// a record or a page and must not outlive what it borrows. Both have the same
// four kinds: NULL, a number (integer or non-NaN real), text (UTF-8 with a
// subtype that never takes part in comparison) and blob. Values are plain
// data with single ownership and are not shared between threads.
//
// Order and equality (cmp, operator==) live in compare.h.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/numeric/numeric.h"

namespace qorda_ext::types {
struct Value;
}

namespace qorda_core::types {

using numeric::Numeric;

enum class TextSubtype : std::uint8_t { Text, Json };

// The kind of a value for messages: "NULL", "INT", "REAL", "TEXT", "BLOB",
// "ERROR" (no value maps to ERROR).
enum class ValueType : std::uint8_t { Null, Integer, Float, Text, Blob, Error };
std::string_view value_type_name(ValueType t);

enum class ValueKind : std::uint8_t { Null, Numeric, Text, Blob };

// Text characters with their subtype. The bytes are owned, or refer to
// constant text that lives for the whole process (so built-in strings become
// values without allocation; a copy refers to the same constant).
class Text {
 public:
  Text() = default;
  explicit Text(std::string owned, TextSubtype subtype = TextSubtype::Text)
      : owned_(std::move(owned)), subtype_(subtype) {}
  // `s` must live for the rest of the process.
  static Text constant(std::string_view s, TextSubtype subtype = TextSubtype::Text) {
    Text t;
    t.constant_ = s.data();
    t.constant_len_ = s.size();
    t.subtype_ = subtype;
    return t;
  }

  std::string_view value() const {
    return constant_ ? std::string_view(constant_, constant_len_) : std::string_view(owned_);
  }
  TextSubtype subtype() const { return subtype_; }
  void set_subtype(TextSubtype s) { subtype_ = s; }
  // Replaces the characters with an owned copy of `s`, reusing the room of
  // the owned buffer: text read into the same value row after row
  // allocates only when it is longer than any before. `s` may point into
  // this text.
  void assign(std::string_view s, TextSubtype subtype) {
    owned_.assign(s.data(), s.size());
    constant_ = nullptr;
    constant_len_ = 0;
    subtype_ = subtype;
  }
  bool is_constant() const { return constant_ != nullptr; }
  // Start of the constant text, or nullptr for owned text.
  const char* constant_data() const { return constant_; }

 private:
  std::string owned_;
  const char* constant_ = nullptr;
  std::size_t constant_len_ = 0;
  TextSubtype subtype_ = TextSubtype::Text;
};

using Blob = std::vector<std::uint8_t>;

class Value;

// A borrowed value. Trivially copyable; text is taken as UTF-8 without
// validation.
class ValueRef {
 public:
  constexpr ValueRef() = default;

  static ValueRef null() { return ValueRef(); }
  static ValueRef integer(std::int64_t v) { return numeric(Numeric::integer(v)); }
  // A NaN becomes NULL.
  static ValueRef from_f64(double v) {
    auto n = Numeric::from_f64(v);
    return n ? numeric(*n) : ValueRef();
  }
  static ValueRef numeric(Numeric n) {
    ValueRef r;
    r.kind_ = ValueKind::Numeric;
    r.num_ = n;
    return r;
  }
  static ValueRef text(std::string_view s, TextSubtype subtype = TextSubtype::Text) {
    ValueRef r;
    r.kind_ = ValueKind::Text;
    r.subtype_ = subtype;
    r.data_ = reinterpret_cast<const std::uint8_t*>(s.data());
    r.len_ = s.size();
    return r;
  }
  static ValueRef blob(std::span<const std::uint8_t> b) {
    ValueRef r;
    r.kind_ = ValueKind::Blob;
    r.data_ = b.data();
    r.len_ = b.size();
    return r;
  }

  ValueKind kind() const { return kind_; }
  bool is_null() const { return kind_ == ValueKind::Null; }
  bool is_numeric() const { return kind_ == ValueKind::Numeric; }
  bool is_integer() const { return kind_ == ValueKind::Numeric && num_.is_integer(); }
  bool is_float() const { return kind_ == ValueKind::Numeric && num_.is_float(); }
  bool is_text() const { return kind_ == ValueKind::Text; }
  bool is_blob() const { return kind_ == ValueKind::Blob; }
  ValueType value_type() const;

  // The number (valid when is_numeric()).
  Numeric as_numeric() const { return num_; }
  std::optional<std::int64_t> as_integer() const {
    if (is_integer()) return num_.as_integer();
    return std::nullopt;
  }
  std::optional<double> as_float() const {
    if (is_float()) return num_.as_float();
    return std::nullopt;
  }
  // Text bytes (valid when is_text()).
  std::string_view text_view() const {
    return std::string_view(reinterpret_cast<const char*>(data_), len_);
  }
  TextSubtype subtype() const { return subtype_; }
  // Blob bytes (valid when is_blob()); for text, its bytes.
  std::span<const std::uint8_t> bytes() const { return {data_, len_}; }

  // Copies text and blob bytes into buffers of exactly their length.
  Value to_owned() const;

  // "NULL" for NULL; reals in the shortest form; blobs as lossy UTF-8.
  std::string display() const;
  // "Null", "Integer(5)", "Float(1.5)", "Text { data: \"..\", truncated: false }",
  // "Blob { data: [1, 2], truncated: false }" (at most 256 text bytes, 32 blob bytes).
  std::string debug() const;

  // The extension value of this value; the Json subtype is not passed on.
  qorda_ext::types::Value to_ffi() const;

 private:
  ValueKind kind_ = ValueKind::Null;
  TextSubtype subtype_ = TextSubtype::Text;
  Numeric num_ = Numeric::integer(0);
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

class Value {
 public:
  Value() = default;

  static Value null() { return Value(); }
  static Value integer(std::int64_t v) { return numeric(Numeric::integer(v)); }
  // A NaN becomes NULL.
  static Value from_f64(double v) {
    auto n = Numeric::from_f64(v);
    return n ? numeric(*n) : Value();
  }
  static Value numeric(Numeric n) {
    Value v;
    v.v_.emplace<1>(n);
    return v;
  }
  static Value text(Text t) {
    Value v;
    v.v_.emplace<2>(std::move(t));
    return v;
  }
  static Value text(std::string s, TextSubtype subtype = TextSubtype::Text) {
    return text(Text(std::move(s), subtype));
  }
  // `s` must live for the rest of the process (string literals, tables).
  static Value constant_text(std::string_view s, TextSubtype subtype = TextSubtype::Text) {
    return text(Text::constant(s, subtype));
  }
  static Value blob(Blob b) {
    Value v;
    v.v_.emplace<3>(std::move(b));
    return v;
  }

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  bool is_numeric() const { return v_.index() == 1; }
  bool is_integer() const { return is_numeric() && std::get<1>(v_).is_integer(); }
  bool is_float() const { return is_numeric() && std::get<1>(v_).is_float(); }
  bool is_text() const { return v_.index() == 2; }
  bool is_blob() const { return v_.index() == 3; }
  ValueType value_type() const;

  // The number (valid when is_numeric()).
  Numeric as_numeric() const { return *std::get_if<1>(&v_); }
  // The number, to overwrite in place (valid when is_numeric()).
  Numeric& as_numeric_mut() { return *std::get_if<1>(&v_); }
  std::optional<std::int64_t> as_integer() const {
    if (is_integer()) return std::get<1>(v_).as_integer();
    return std::nullopt;
  }
  std::optional<double> as_float() const {
    if (is_float()) return std::get<1>(v_).as_float();
    return std::nullopt;
  }
  // The text (valid when is_text()).
  const Text& as_text() const { return *std::get_if<2>(&v_); }
  Text& as_text_mut() { return *std::get_if<2>(&v_); }
  // The blob (valid when is_blob()).
  const Blob& as_blob() const { return *std::get_if<3>(&v_); }
  Blob& as_blob_mut() { return *std::get_if<3>(&v_); }

  // The borrowed view; nothing is copied.
  ValueRef as_ref() const;

  // Empty text for NULL; reals through format_float; blobs as lossy UTF-8.
  std::string display() const;
  // "Null", "Numeric(Integer(5))", "Numeric(Float(NonNan(1.5)))",
  // "Text(Text { value: \"a\", subtype: Text })", "Blob([1, 2])".
  std::string debug() const;

  qorda_ext::types::Value to_ffi() const;
  // Reads an extension value without taking ownership of it; an error value
  // becomes VarloError::ExtensionError.
  static VResult<Value> from_ffi_ref(const qorda_ext::types::Value& v);

  // The concatenation rule: NULL when either is NULL, blob || blob is a blob,
  // otherwise the display texts joined as text. Never fails.
  static Value exec_concat(const ValueRef& a, const ValueRef& b);

 private:
  // Alternatives in ValueKind order.
  std::variant<std::monostate, Numeric, Text, Blob> v_;
};

}  // namespace qorda_core::types
