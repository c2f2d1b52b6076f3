#include "engine/core/types/value.h"

#include <cstdio>

#include "common/quote.h"
#include "engine/core/numeric/float_text.h"

namespace qorda_core::types {

namespace {

std::string_view as_chars(std::span<const std::uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// A quoted string with backslash escapes for the quote, the backslash and
// control characters. Bytes that are not UTF-8 show as U+FFFD.
std::string quoted(std::string_view bytes) {
  return ombry::quote::backslashed(numeric::utf8_lossy(bytes), ombry::quote::Escapes::Debug);
}

std::string byte_list(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  out += ']';
  return out;
}

ValueType type_of(ValueKind kind, const Numeric& n) {
  switch (kind) {
    case ValueKind::Null:
      return ValueType::Null;
    case ValueKind::Numeric:
      return n.is_integer() ? ValueType::Integer : ValueType::Float;
    case ValueKind::Text:
      return ValueType::Text;
    case ValueKind::Blob:
      return ValueType::Blob;
  }
  return ValueType::Error;
}

std::string_view subtype_name(TextSubtype s) { return s == TextSubtype::Json ? "Json" : "Text"; }

}  // namespace

std::string_view value_type_name(ValueType t) {
  switch (t) {
    case ValueType::Null:
      return "NULL";
    case ValueType::Integer:
      return "INT";
    case ValueType::Float:
      return "REAL";
    case ValueType::Text:
      return "TEXT";
    case ValueType::Blob:
      return "BLOB";
    case ValueType::Error:
      return "ERROR";
  }
  return "ERROR";
}

ValueType ValueRef::value_type() const { return type_of(kind_, num_); }

ValueType Value::value_type() const {
  return type_of(kind(), is_numeric() ? as_numeric() : Numeric::integer(0));
}

Value ValueRef::to_owned() const {
  switch (kind_) {
    case ValueKind::Null:
      return Value::null();
    case ValueKind::Numeric:
      return Value::numeric(num_);
    case ValueKind::Text:
      return Value::text(std::string(text_view()), subtype_);
    case ValueKind::Blob:
      return Value::blob(Blob(data_, data_ + len_));
  }
  return Value::null();
}

ValueRef Value::as_ref() const {
  switch (kind()) {
    case ValueKind::Null:
      return ValueRef::null();
    case ValueKind::Numeric:
      return ValueRef::numeric(as_numeric());
    case ValueKind::Text:
      return ValueRef::text(as_text().value(), as_text().subtype());
    case ValueKind::Blob:
      return ValueRef::blob(as_blob());
  }
  return ValueRef::null();
}

std::string ValueRef::display() const {
  switch (kind_) {
    case ValueKind::Null:
      return "NULL";
    case ValueKind::Numeric:
      if (num_.is_integer()) return std::to_string(num_.as_integer());
      return numeric::format_float_shortest(num_.as_float());
    case ValueKind::Text:
      return std::string(text_view());
    case ValueKind::Blob:
      return numeric::utf8_lossy(as_chars(bytes()));
  }
  return {};
}

namespace {

// The display text of an owned value, over its borrowed view.
std::string owned_display(const ValueRef& v) {
  switch (v.kind()) {
    case ValueKind::Null:
      return {};
    case ValueKind::Numeric: {
      const Numeric n = v.as_numeric();
      if (n.is_integer()) return std::to_string(n.as_integer());
      return numeric::format_float(n.as_float());
    }
    case ValueKind::Text:
      return std::string(v.text_view());
    case ValueKind::Blob:
      return numeric::utf8_lossy(as_chars(v.bytes()));
  }
  return {};
}

}  // namespace

std::string Value::display() const { return owned_display(as_ref()); }

std::string ValueRef::debug() const {
  constexpr std::size_t kTextShown = 256;
  constexpr std::size_t kBlobShown = 32;
  switch (kind_) {
    case ValueKind::Null:
      return "Null";
    case ValueKind::Numeric:
      if (num_.is_integer()) return "Integer(" + std::to_string(num_.as_integer()) + ")";
      return "Float(" + numeric::format_float_shortest(num_.as_float()) + ")";
    case ValueKind::Text: {
      const bool truncated = len_ > kTextShown;
      return "Text { data: " + quoted(text_view().substr(0, kTextShown)) +
             ", truncated: " + (truncated ? "true" : "false") + " }";
    }
    case ValueKind::Blob: {
      const bool truncated = len_ > kBlobShown;
      return "Blob { data: " + byte_list(bytes().first(truncated ? kBlobShown : len_)) +
             ", truncated: " + (truncated ? "true" : "false") + " }";
    }
  }
  return {};
}

std::string Value::debug() const {
  switch (kind()) {
    case ValueKind::Null:
      return "Null";
    case ValueKind::Numeric:
      return "Numeric(" + as_numeric().debug() + ")";
    case ValueKind::Text:
      return "Text(Text { value: " + quoted(as_text().value()) +
             ", subtype: " + std::string(subtype_name(as_text().subtype())) + " })";
    case ValueKind::Blob:
      return "Blob(" + byte_list(as_blob()) + ")";
  }
  return {};
}

Value Value::exec_concat(const ValueRef& a, const ValueRef& b) {
  if (a.is_null() || b.is_null()) return Value::null();
  if (a.is_blob() && b.is_blob()) {
    Blob out;
    out.reserve(a.bytes().size() + b.bytes().size());
    out.insert(out.end(), a.bytes().begin(), a.bytes().end());
    out.insert(out.end(), b.bytes().begin(), b.bytes().end());
    return Value::blob(std::move(out));
  }
  // Value display: reals through format_float, blobs as lossy UTF-8.
  std::string out = owned_display(a);
  out += owned_display(b);
  return Value::text(std::move(out));
}

}  // namespace qorda_core::types
