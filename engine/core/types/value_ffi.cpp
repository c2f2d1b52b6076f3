// Conversion of SQL values to and from the extension ABI's value records.
#include "engine/core/types/ext_value.h"
#include "engine/core/types/value.h"

namespace qorda_core::types {

namespace ext = qorda_ext::types;

ext::Value ValueRef::to_ffi() const {
  switch (kind_) {
    case ValueKind::Null:
      return ext::Value::null();
    case ValueKind::Numeric:
      return num_.is_integer() ? ext::Value::from_integer(num_.as_integer())
                               : ext::Value::from_float(num_.as_float());
    case ValueKind::Text:
      // The JSON subtype is not passed on.
      return ext::Value::from_text_record(
          ext::TextValue::new_boxed(std::vector<std::uint8_t>(data_, data_ + len_), 0));
    case ValueKind::Blob:
      return ext::Value::from_blob(std::vector<std::uint8_t>(data_, data_ + len_));
  }
  return ext::Value::null();
}

ext::Value Value::to_ffi() const { return as_ref().to_ffi(); }

VResult<Value> Value::from_ffi_ref(const ext::Value& v) {
  switch (v.value_type) {
    case ext::ValueType::Null:
      return Value::null();
    case ext::ValueType::Integer:
      return Value::integer(v.to_integer().value_or(0));
    case ext::ValueType::Float:
      return Value::from_f64(v.value.float_val);
    case ext::ValueType::Text: {
      const auto* t = static_cast<const ext::TextValue*>(v.value.ptr);
      if (!t) return Value::null();
      const TextSubtype subtype = t->subtype != 0 ? TextSubtype::Json : TextSubtype::Text;
      if (!t->text || t->len == 0) return Value::text(std::string(), subtype);
      return Value::text(std::string(t->text, t->len), subtype);
    }
    case ext::ValueType::Blob: {
      const auto* b = static_cast<const ext::BlobValue*>(v.value.ptr);
      if (!b) return Value::null();
      if (!b->data || b->size == 0) return Value::blob({});
      return Value::blob(Blob(b->data, b->data + b->size));
    }
    case ext::ValueType::Error: {
      const auto* e = static_cast<const ext::ErrorValue*>(v.value.ptr);
      if (e && e->message) {
        const auto* m = e->message;
        return ombry::err(VarloError::extension(m->text && m->len ? std::string(m->text, m->len)
                                                                  : std::string()));
      }
      return ombry::err(VarloError::extension(
          std::string(ext::result_code_text(e ? e->code : ext::ResultCode::Error))));
    }
  }
  return Value::null();
}

}  // namespace qorda_core::types
