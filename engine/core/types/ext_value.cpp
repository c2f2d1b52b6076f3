#include "engine/core/types/ext_value.h"

#include <cstring>

#include "engine/core/numeric/numeric.h"

namespace qorda_ext::types {

TextValue* TextValue::new_boxed(std::vector<std::uint8_t> bytes, std::int32_t subtype) {
  auto* t = new TextValue;
  t->subtype = subtype;
  if (!bytes.empty()) {
    char* buf = new char[bytes.size()];
    std::memcpy(buf, bytes.data(), bytes.size());
    t->text = buf;
  }
  t->len = static_cast<std::uint32_t>(bytes.size());
  return t;
}

void TextValue::free_boxed(TextValue* t) {
  if (!t) return;
  delete[] t->text;
  delete t;
}

Value Value::from_integer(std::int64_t v) {
  Value r;
  r.value_type = ValueType::Integer;
  r.value.int_val = v;
  return r;
}

Value Value::from_float(double v) {
  Value r;
  r.value_type = ValueType::Float;
  r.value.float_val = v;
  return r;
}

Value Value::from_text_record(TextValue* t) {
  Value r;
  r.value_type = ValueType::Text;
  r.value.ptr = t;
  return r;
}

Value Value::from_blob(std::vector<std::uint8_t> bytes) {
  auto* b = new BlobValue;
  if (!bytes.empty()) {
    auto* buf = new std::uint8_t[bytes.size()];
    std::memcpy(buf, bytes.data(), bytes.size());
    b->data = buf;
  }
  b->size = bytes.size();
  Value r;
  r.value_type = ValueType::Blob;
  r.value.ptr = b;
  return r;
}

Value Value::error(ResultCode code, std::optional<std::string> message) {
  auto* e = new ErrorValue;
  e->code = code;
  if (message) e->message = TextValue::new_boxed({message->begin(), message->end()}, 0);
  Value r;
  r.value_type = ValueType::Error;
  r.value.ptr = e;
  return r;
}

std::optional<std::int64_t> Value::to_integer() const {
  switch (value_type) {
    case ValueType::Integer:
      return value.int_val;
    case ValueType::Float:
      return qorda_core::numeric::f64_to_i64_saturating(value.float_val);
    case ValueType::Text: {
      const auto* t = static_cast<const TextValue*>(value.ptr);
      if (!t || !t->text) return std::nullopt;
      const std::string_view s(t->text, t->len);
      std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
      if (i == s.size()) return std::nullopt;
      for (std::size_t j = i; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
      }
      const auto r = qorda_core::numeric::str_to_i64_checked(s);
      if (r.overflow) return std::nullopt;
      return r.value;
    }
    default:
      return std::nullopt;
  }
}

void Value::free() {
  switch (value_type) {
    case ValueType::Text:
      TextValue::free_boxed(static_cast<TextValue*>(value.ptr));
      break;
    case ValueType::Blob: {
      auto* b = static_cast<BlobValue*>(value.ptr);
      if (b) delete[] b->data;
      delete b;
      break;
    }
    case ValueType::Error: {
      auto* e = static_cast<ErrorValue*>(value.ptr);
      if (e) TextValue::free_boxed(e->message);
      delete e;
      break;
    }
    default:
      break;
  }
  *this = Value{};
}

}  // namespace qorda_ext::types
