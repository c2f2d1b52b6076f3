#include "engine/core/types/ext_value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

#include "common/utf8.h"
#include "engine/core/numeric/numeric.h"

namespace qorda_ext::types {

namespace {

// What an empty text or blob points at: never written, never released.
const char kEmpty[1] = {0};

bool owns(const void* data, std::uint64_t len) { return data != nullptr && len != 0; }

}  // namespace

TextValue* TextValue::new_boxed(std::vector<std::uint8_t> bytes, std::uint32_t subtype) {
  auto* t = new TextValue;
  t->subtype = subtype;
  t->text = kEmpty;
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
  if (owns(t->text, t->len)) delete[] t->text;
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
  b->data = reinterpret_cast<const std::uint8_t*>(kEmpty);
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

Value Value::error(ResultCode code) {
  auto* e = new ErrorValue;
  e->code = code;
  Value r;
  r.value_type = ValueType::Error;
  r.value.ptr = e;
  return r;
}

Value Value::error_with_message(std::string message) {
  Value r = error(ResultCode::CustomError);
  static_cast<ErrorValue*>(r.value.ptr)->message =
      TextValue::new_boxed({message.begin(), message.end()}, 0);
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
      if (!t) return std::nullopt;
      if (!t->text || t->len == 0) return 0;
      const std::string_view s(t->text, t->len);
      // Anything but a plain decimal integer in range reads as 0.
      std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
      if (i == s.size()) return 0;
      for (std::size_t j = i; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') return 0;
      }
      const auto r = qorda_core::numeric::str_to_i64_checked(s);
      if (r.overflow) return 0;
      return r.value;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Value::to_text_coerced() const {
  switch (value_type) {
    case ValueType::Integer:
      return std::to_string(value.int_val);
    case ValueType::Float: {
      const double d = value.float_val;
      if (std::isnan(d)) return std::string("NaN");
      if (std::isinf(d)) return std::string(d < 0 ? "-inf" : "inf");
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    case ValueType::Text: {
      const auto* t = static_cast<const TextValue*>(value.ptr);
      if (!t) return std::nullopt;
      if (!t->text || t->len == 0) return std::string();
      return std::string(t->text, t->len);
    }
    case ValueType::Blob: {
      const auto* b = static_cast<const BlobValue*>(value.ptr);
      if (!b) return std::nullopt;
      if (!b->data || b->size == 0) return std::string();
      std::string s(reinterpret_cast<const char*>(b->data), b->size);
      if (!ombry::utf8::is_valid(s)) return std::nullopt;
      return s;
    }
    default:
      return std::nullopt;
  }
}

void Value::free_internal_type() {
  switch (value_type) {
    case ValueType::Text:
      TextValue::free_boxed(static_cast<TextValue*>(value.ptr));
      break;
    case ValueType::Blob: {
      auto* b = static_cast<BlobValue*>(value.ptr);
      if (b && owns(b->data, b->size)) delete[] b->data;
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

std::string_view vtab_kind_name(VTabKind k) {
  return k == VTabKind::VirtualTable ? "VirtualTable" : "TableValuedFunction";
}

std::variant<VTabModuleImpl::Created, ResultCode> VTabModuleImpl::call_create(
    std::vector<Value> args) const {
  VTabCreateResult r;
  if (create) {
    r = create(args.data(), static_cast<std::int32_t>(args.size()));
  } else {
    r.code = ResultCode::Unimplemented;
  }
  for (auto& a : args) a.free_internal_type();
  if (r.code != ResultCode::OK) return r.code;
  Created c;
  if (r.schema) c.schema = ombry::utf8::to_lossy(r.schema);
  delete[] r.schema;
  c.table = r.table;
  return c;
}

std::string VTabModuleImpl::debug() const {
  std::ostringstream o;
  const auto addr = [](auto f) {
    std::ostringstream a;
    a << reinterpret_cast<const void*>(f);
    return a.str();
  };
  o << "VTabModuleImpl { name: " << (name ? name : "")
    << ", readonly: " << (readonly ? "true" : "false") << ", create: " << addr(create)
    << ", open: " << addr(open) << ", close: " << addr(close) << ", filter: " << addr(filter)
    << ", column: " << addr(column) << ", next: " << addr(next) << ", eof: " << addr(eof)
    << ", update: " << addr(update) << ", rowid: " << addr(rowid) << ", destroy: " << addr(destroy)
    << ", best_idx: " << addr(best_idx) << ", begin: " << addr(begin)
    << ", commit: " << addr(commit) << ", rollback: " << addr(rollback)
    << ", rename: " << addr(rename) << " }";
  return o.str();
}

ExtIndexInfo IndexInfo::to_ffi() && {
  ExtIndexInfo e;
  e.code = ResultCode::OK;
  e.idx_num = idx_num;
  e.estimated_cost = estimated_cost;
  e.estimated_rows = estimated_rows;
  e.order_by_consumed = order_by_consumed;
  e.constraint_usage_count = constraint_usages.size();
  if (!constraint_usages.empty()) {
    e.constraint_usages = new ConstraintUsage[constraint_usages.size()];
    std::copy(constraint_usages.begin(), constraint_usages.end(), e.constraint_usages);
  }
  constraint_usages.clear();
  if (idx_str && idx_str->find('\0') == std::string::npos) {
    e.idx_str = new char[idx_str->size() + 1];
    std::memcpy(e.idx_str, idx_str->c_str(), idx_str->size() + 1);
    e.idx_str_len = idx_str->size();
  }
  idx_str.reset();
  return e;
}

std::variant<IndexInfo, ResultCode> IndexInfo::from_ffi(ExtIndexInfo info) {
  if (info.code != ResultCode::OK) return info.code;
  IndexInfo i;
  if (info.constraint_usages) {
    i.constraint_usages.assign(info.constraint_usages,
                               info.constraint_usages + info.constraint_usage_count);
    delete[] info.constraint_usages;
  }
  if (info.idx_str) {
    i.idx_str = ombry::utf8::to_lossy(info.idx_str);
    delete[] info.idx_str;
  }
  i.idx_num = info.idx_num;
  i.estimated_cost = info.estimated_cost;
  i.estimated_rows = info.estimated_rows;
  i.order_by_consumed = info.order_by_consumed;
  return i;
}

}  // namespace qorda_ext::types
