#include "engine/core/json/functions.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/quote.h"
#include "engine/core/json/cache.h"
#include "engine/core/numeric/float_text.h"
#include "engine/core/numeric/numeric.h"

namespace qorda_core::json {

namespace {

using types::TextSubtype;
using types::Value;
using types::ValueRef;
using Args = std::span<const ValueRef>;
using Cell = vdbe::JsonCacheCell*;

VarloError malformed() { return VarloError::parse("malformed JSON"); }

std::string_view text_of(const ValueRef& v) { return v.text_view(); }

// A real as JSON writes it: the shortest digits that read back, as a real
// (1.0, 0.001, 1.0e+16, 1.5e-7).
std::string real_text(double d) {
  if (std::isinf(d)) return d > 0 ? "9.0e+999" : "-9.0e+999";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  const auto e = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp10 = std::stoi(sci.substr(e + 1));
  const int k = exp10 + 1;  // value = 0.d1d2... x 10^k
  const int n = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  if (k > 0 && k <= 16) {
    if (n <= k) {
      out += digits + std::string(static_cast<std::size_t>(k - n), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(k)) + "." +
             digits.substr(static_cast<std::size_t>(k));
    }
  } else if (k <= 0 && k > -5) {
    out += "0." + std::string(static_cast<std::size_t>(-k), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    out += ".";
    out += n > 1 ? digits.substr(1) : "0";
    out += "e";
    out += exp10 < 0 ? "-" : "+";
    out += std::to_string(std::abs(exp10));
  }
  return out;
}

Bytes number_element(ElementType t, std::string_view text) {
  Bytes out;
  append_header(out, t, text.size());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Text made one JSON string: quotes and backslashes escaped, everything
// else kept, control bytes making it a JSON5 string.
void wrap_string_into(Bytes& out, std::string_view s) {
  std::size_t extra = 0;
  bool control = false;
  for (char c : s) {
    if (c == '"' || c == '\\') ++extra;
    if (static_cast<unsigned char>(c) < 0x20) control = true;
  }
  const ElementType t = control      ? ElementType::Text5
                        : extra != 0 ? ElementType::TextJ
                                     : ElementType::Text;
  append_header(out, t, s.size() + extra);
  if (extra == 0) {
    out.insert(out.end(), s.begin(), s.end());
    return;
  }
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<std::uint8_t>(c));
  }
}

Bytes wrap_string(std::string_view s) {
  Bytes out;
  out.reserve(s.size() + 5);
  wrap_string_into(out, s);
  return out;
}

VResult<Bytes> parse_or_malformed(std::string_view s) {
  auto r = parse_text(s);
  if (!r.ok()) return ombry::err(malformed());
  return std::move(r).value();
}

// A blob argument: JSONB when its header spans it exactly and it checks,
// JSON text otherwise.
VResult<Bytes> blob_to_jsonb(std::span<const std::uint8_t> b, ConvertMode mode) {
  std::size_t i = 0;
  while (i < b.size() && (b[i] == 0x09 || b[i] == 0x0A || b[i] == 0x0D || b[i] == 0x20)) ++i;
  const View r = b.subspan(i);
  const bool text_start =
      !r.empty() && (r[0] == '"' || r[0] == '-' || r[0] == '0' || r[0] == '1' || r[0] == '2');
  if (!text_start) {
    auto h = read_header(r, 0);
    if (h.ok() && h.value().header_len <= r.size() &&
        h.value().payload == r.size() - h.value().header_len) {
      bool good = true;
      if (h.value().payload < 8) good = validate(r, 0, r.size()).ok();
      if (good) return Bytes(r.begin(), r.end());
    }
  }
  std::string_view s(reinterpret_cast<const char*>(r.data()), r.size());
  if (auto z = s.find('\0'); z != std::string_view::npos) s = s.substr(0, z);
  if (!numeric::is_valid_utf8(s)) return ombry::err(malformed());
  if (mode == ConvertMode::String) return wrap_string(s);
  auto parsed = parse_text(s);
  if (!parsed.ok()) return ombry::err(VarloError::parse(parsed.error().message));
  return std::move(parsed).value();
}

}  // namespace

VResult<Bytes> to_jsonb(const ValueRef& v, ConvertMode mode) {
  switch (v.kind()) {
    case types::ValueKind::Null:
      return Bytes{0};
    case types::ValueKind::Numeric: {
      const auto n = v.as_numeric();
      if (n.is_integer()) {
        const std::string s = std::to_string(n.as_integer());
        if (mode == ConvertMode::String) return wrap_string(s);
        return number_element(ElementType::Int, s);
      }
      if (mode == ConvertMode::String) return wrap_string(numeric::format_float(n.as_float()));
      return number_element(ElementType::Float, real_text(n.as_float()));
    }
    case types::ValueKind::Text: {
      const std::string_view s = text_of(v);
      if (mode == ConvertMode::Document ||
          (mode == ConvertMode::Value && v.subtype() == TextSubtype::Json)) {
        return parse_or_malformed(s);
      }
      return wrap_string(s);
    }
    case types::ValueKind::Blob: {
      auto b = TRY(blob_to_jsonb(v.bytes(), mode));
      if (!read_element(b, 0, b.size()).ok()) return ombry::err(malformed());
      return b;
    }
  }
  return Bytes{0};
}

VResult<void> document_into(const ValueRef& v, Bytes& out) {
  if (v.is_text()) {
    if (!parse_text_into(text_of(v), out).ok()) return ombry::err(malformed());
    return {};
  }
  out = TRY(to_jsonb(v, ConvertMode::Document));
  return {};
}

namespace {

Value json_text(std::string s) { return Value::text(std::move(s), TextSubtype::Json); }

Value blob_value(Bytes b) { return Value::blob(std::move(b)); }

// "9.0e+999" that JSON text gets for infinity is written 9e999 by json().
std::string inf_short(std::string s) {
  bool in_string = false;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < s.size()) {
        out.push_back(s[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '9' && s.compare(i, 8, "9.0e+999") == 0 &&
        (i + 8 == s.size() || s[i + 8] == ',' || s[i + 8] == ']' || s[i + 8] == '}' ||
         s[i + 8] == '\n')) {
      out += "9e999";
      i += 7;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

VResult<Value> typed_value(View doc, std::size_t pos) {
  JsonbHeader h;
  if (!peek_element(doc, pos, doc.size(), h)) h = TRY(read_element(doc, pos, doc.size()));
  switch (h.type) {
    case ElementType::Null:
      return Value::null();
    case ElementType::True:
      return Value::integer(1);
    case ElementType::False:
      return Value::integer(0);
    case ElementType::Int:
    case ElementType::Int5: {
      // A plain integer is its payload; only the JSON5 forms need rendering.
      std::int64_t v = 0;
      if (h.type == ElementType::Int) {
        const char* b = reinterpret_cast<const char*>(doc.data() + pos + h.header_len);
        // Up to 18 digits cannot overflow: read them straight.
        const std::size_t neg = h.payload > 0 && b[0] == '-' ? 1 : 0;
        if (h.payload > neg && h.payload - neg <= 18) {
          std::uint64_t u = 0;
          bool digits = true;
          for (std::size_t i = neg; i < h.payload; ++i) {
            const auto d = static_cast<unsigned>(b[i] - '0');
            digits = digits && d <= 9;
            u = u * 10 + d;
          }
          if (digits) {
            const auto n = static_cast<std::int64_t>(u);
            return Value::integer(neg ? -n : n);
          }
        }
        auto r = std::from_chars(b, b + h.payload, v);
        if (r.ec == std::errc() && r.ptr == b + h.payload && h.payload > 0) {
          return Value::integer(v);
        }
      }
      const std::string s =
          h.type == ElementType::Int
              ? std::string(reinterpret_cast<const char*>(doc.data() + pos + h.header_len),
                            h.payload)
              : TRY(to_text(doc, pos));
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return Value::integer(v);
      auto f = numeric::str_to_f64(s);
      if (!f) return ombry::err(VarloError::constraint("malformed JSON"));
      return Value::from_f64(f->value);
    }
    case ElementType::Float:
    case ElementType::Float5: {
      const std::string s = TRY(to_text(doc, pos));
      if (s == "9.0e+999" || s == "-9.0e999" || s == "9.0e999") {
        return Value::from_f64(std::numeric_limits<double>::infinity());
      }
      if (s == "-9.0e+999") return Value::from_f64(-std::numeric_limits<double>::infinity());
      auto f = numeric::str_to_f64(s);
      if (!f) return ombry::err(VarloError::constraint("malformed JSON"));
      return Value::from_f64(f->value);
    }
    case ElementType::Text:
    case ElementType::TextJ:
    case ElementType::Text5:
    case ElementType::TextRaw: {
      const std::string_view raw(reinterpret_cast<const char*>(doc.data() + pos + h.header_len),
                                 h.payload);
      if (h.type == ElementType::Text || h.type == ElementType::TextRaw) {
        return Value::text(std::string(raw));
      }
      if (h.type == ElementType::TextJ) return Value::text(unescape(raw));
      // JSON5 escapes: through the canonical rendering.
      const std::string s = TRY(to_text(doc, pos));
      return Value::text(unescape(std::string_view(s).substr(1, s.size() - 2)));
    }
    case ElementType::Array:
    case ElementType::Object:
      return json_text(TRY(to_text(doc, pos)));
  }
  return Value::null();
}

namespace {

// Path arguments ------------------------------------------------------------

std::string quoted_display(const ValueRef& v) {
  std::string out = "\"";
  for (char c : v.display()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A path argument of json_extract, json_type, json_array_length and the
// editing functions: NULL none, text parsed (kept by the run's cache, or in
// `own`), anything else an error.
VResult<const JsonPath*> strict_path(const ValueRef& v, Cell c, JsonPath& own) {
  if (v.is_null()) return nullptr;
  if (!v.is_text()) {
    return ombry::err(VarloError::constraint("JSON path error near: " + quoted_display(v)));
  }
  return cached_path(c, v.text_view(), own);
}

// The right operand of -> and ->>: a "$" path, or one key, or an index;
// null for NULL. Path texts and keys come from the run's cache (the same
// operand on every row is parsed once), anything else is built in `own`.
VResult<const JsonPath*> arrow_path(const ValueRef& v, Cell c, JsonPath& own) {
  if (v.is_null()) return nullptr;
  if (v.is_blob()) {
    return ombry::err(VarloError::constraint("JSON path error near: " + quoted_display(v)));
  }
  if (v.is_text()) {
    const std::string_view s = v.text_view();
    if (!s.empty() && s[0] == '$') return cached_path(c, s, own);
    return cached_key_path(c, s, own);
  }
  own.elements.clear();
  own.elements.push_back({});
  PathElement e;
  if (v.is_integer()) {
    e.kind = PathElement::Kind::Index;
    e.has_index = true;
    e.index = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(*v.as_integer(), std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
  } else {
    const double d = *v.as_float();
    e.kind = PathElement::Kind::Key;
    if (std::isinf(d)) {
      e.key = d > 0 ? "inf" : "-inf";
    } else {
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
      e.key = std::string(buf, r.ptr);
    }
  }
  own.elements.push_back(std::move(e));
  return &own;
}

// The functions ---------------------------------------------------------------

using Fn = VResult<Value> (*)(Args, Cell);

VResult<Value> f_json(Args a, Cell) {
  if (a[0].is_null()) return Value::null();
  if (a[0].is_text() && a[0].subtype() == TextSubtype::Json) {
    return json_text(std::string(a[0].text_view()));
  }
  auto doc = TRY(to_jsonb(a[0], ConvertMode::Document));
  return json_text(inf_short(TRY(to_text(doc))));
}

VResult<Value> f_jsonb(Args a, Cell c) {
  auto doc = cached_document(c, a[0]);
  if (!doc.ok()) return ombry::err(malformed());
  return blob_value(doc.value().copy());
}

std::string indent_text(const ValueRef& v) {
  if (v.is_null()) return "    ";
  if (v.is_text()) return std::string(v.text_view());
  if (v.is_blob()) {
    return numeric::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(v.bytes().data()), v.bytes().size()));
  }
  if (v.is_integer()) return std::to_string(*v.as_integer());
  return numeric::format_float_shortest(*v.as_float());
}

VResult<Value> f_json_pretty(Args a, Cell) {
  if (a[0].is_null()) return Value::null();
  const std::string ind = a.size() > 1 ? indent_text(a[1]) : std::string("    ");
  auto doc = TRY(to_jsonb(a[0], ConvertMode::Document));
  return json_text(inf_short(TRY(to_text(doc, 0, std::string_view(ind)))));
}

VResult<Bytes> build_array(Args a) {
  Bytes out;
  out.reserve(a.size() + 1);
  out.push_back(static_cast<std::uint8_t>(ElementType::Array));
  for (const ValueRef& v : a) {
    if (v.is_blob()) return ombry::err(VarloError::constraint("JSON cannot hold BLOB values"));
    auto b = TRY(to_jsonb(v, ConvertMode::Value));
    out.insert(out.end(), b.begin(), b.end());
  }
  finish_container(out, 0, ElementType::Array);
  return out;
}

VResult<Value> f_json_array(Args a, Cell) { return json_text(TRY(to_text(TRY(build_array(a))))); }
VResult<Value> f_jsonb_array(Args a, Cell) { return blob_value(TRY(build_array(a))); }

VResult<Bytes> build_object(Args a) {
  if (a.size() % 2 != 0) {
    return ombry::err(VarloError::constraint("json_object() requires an even number of arguments"));
  }
  Bytes out;
  out.reserve(a.size() * 50 + 1);
  out.push_back(static_cast<std::uint8_t>(ElementType::Object));
  for (std::size_t i = 0; i < a.size(); i += 2) {
    if (!a[i].is_text()) {
      return ombry::err(VarloError::constraint("json_object() labels must be TEXT"));
    }
    auto k = TRY(to_jsonb(a[i], ConvertMode::String));
    auto v = TRY(to_jsonb(a[i + 1], ConvertMode::Value));
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  finish_container(out, 0, ElementType::Object);
  return out;
}

VResult<Value> f_json_object(Args a, Cell) { return json_text(TRY(to_text(TRY(build_object(a))))); }
VResult<Value> f_jsonb_object(Args a, Cell) { return blob_value(TRY(build_object(a))); }

VResult<Value> f_json_extract(Args a, Cell c) {
  if (a.empty() || a[0].is_null() || a.size() < 2) return Value::null();
  const CachedDocument cached = TRY(cached_document(c, a[0]));
  const View doc = cached.view();
  if (a.size() == 2) {
    JsonPath own;
    const JsonPath* p = TRY(strict_path(a[1], c, own));
    if (!p) return Value::null();
    auto at = find(doc, *p);
    if (!at) return Value::null();
    return typed_value(doc, *at);
  }
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(ElementType::Array));
  for (std::size_t i = 1; i < a.size(); ++i) {
    JsonPath own;
    const JsonPath* p = TRY(strict_path(a[i], c, own));
    if (!p) return Value::null();
    auto at = find(doc, *p);
    if (!at) {
      out.push_back(0);
      continue;
    }
    auto h = TRY(read_element(doc, *at, doc.size()));
    out.insert(out.end(), doc.begin() + static_cast<std::ptrdiff_t>(*at),
               doc.begin() + static_cast<std::ptrdiff_t>(*at + h.total()));
  }
  finish_container(out, 0, ElementType::Array);
  return json_text(TRY(to_text(out)));
}

VResult<Value> arrow(Args a, Cell c, bool typed) {
  if (a[0].is_null()) return Value::null();
  JsonPath own;
  const JsonPath* p = TRY(arrow_path(a[1], c, own));
  if (!p) return Value::null();
  const CachedDocument cached = TRY(cached_document(c, a[0]));
  const View doc = cached.view();
  auto at = find(doc, *p);
  if (!at) return Value::null();
  if (typed) return typed_value(doc, *at);
  return json_text(TRY(to_text(doc, *at)));
}

VResult<Value> f_arrow(Args a, Cell c) { return arrow(a, c, false); }
VResult<Value> f_arrow2(Args a, Cell c) { return arrow(a, c, true); }

VResult<Value> f_json_type(Args a, Cell c) {
  if (a[0].is_null()) return Value::null();
  JsonPath own;
  const JsonPath* p = nullptr;
  if (a.size() > 1) {
    p = TRY(strict_path(a[1], c, own));
    if (!p) return Value::null();
  }
  auto doc = TRY(to_jsonb(a[0], ConvertMode::Document));
  std::size_t at = 0;
  if (p) {
    auto f = find(doc, *p);
    if (!f) return Value::null();
    at = *f;
  }
  auto h = TRY(read_element(doc, at, doc.size()));
  return Value::constant_text(sql_type_name(h.type), TextSubtype::Json);
}

VResult<Value> f_json_valid(Args a, Cell) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::null();
  if (v.is_numeric()) return Value::integer(1);
  if (v.is_text()) return Value::integer(parse_text(v.text_view()).ok() ? 1 : 0);
  // A blob counts only as JSON text.
  auto b = v.bytes();
  std::size_t i = 0;
  while (i < b.size() && (b[i] == 0x09 || b[i] == 0x0A || b[i] == 0x0D || b[i] == 0x20)) ++i;
  const View r = b.subspan(i);
  auto h = read_header(r, 0);
  if (h.ok() && h.value().header_len <= r.size() &&
      h.value().payload == r.size() - h.value().header_len) {
    const bool container =
        h.value().type == ElementType::Array || h.value().type == ElementType::Object;
    if ((container && h.value().payload >= 8) || validate(r, 0, r.size()).ok()) {
      return Value::integer(0);
    }
  }
  std::string_view s(reinterpret_cast<const char*>(r.data()), r.size());
  if (auto z = s.find('\0'); z != std::string_view::npos) s = s.substr(0, z);
  if (!numeric::is_valid_utf8(s)) return Value::integer(0);
  return Value::integer(parse_text(s).ok() ? 1 : 0);
}

VResult<Value> f_json_error_position(Args a, Cell) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::null();
  if (v.is_numeric()) return Value::integer(0);
  if (v.is_blob()) return ombry::err(VarloError::parse("Unsupported"));
  auto r = parse_text(v.text_view());
  if (r.ok()) return Value::integer(0);
  if (!r.error().position) {
    return ombry::err(VarloError::internal("failed to determine json error position"));
  }
  return Value::integer(static_cast<std::int64_t>(*r.error().position) + 1);
}

VResult<Value> f_json_array_length(Args a, Cell c) {
  if (a[0].is_null()) return Value::null();
  const CachedDocument cached = TRY(cached_document(c, a[0]));
  const View doc = cached.view();
  std::size_t at = 0;
  if (a.size() > 1) {
    JsonPath own;
    const JsonPath* p = TRY(strict_path(a[1], c, own));
    if (!p) return Value::null();
    auto f = find(doc, *p);
    if (!f) return Value::null();
    at = *f;
  }
  return Value::integer(static_cast<std::int64_t>(array_length(doc, at)));
}

void quote_into(std::string& out, std::string_view s) {
  ombry::quote::append_backslashed(out, s, ombry::quote::Escapes::Json);
}

VResult<Value> f_json_quote(Args a, Cell) {
  const ValueRef& v = a[0];
  if (v.is_null()) return Value::constant_text("null");
  if (v.is_integer()) return Value::text(std::to_string(*v.as_integer()));
  if (v.is_float()) return Value::text(real_text(*v.as_float()));
  if (v.is_blob()) return ombry::err(VarloError::constraint("JSON cannot hold BLOB values"));
  if (v.subtype() == TextSubtype::Json) return json_text(std::string(v.text_view()));
  std::string out;
  out.reserve(v.text_view().size() + 4);
  quote_into(out, v.text_view());
  return Value::text(std::move(out));
}

// Editing -----------------------------------------------------------------------

VResult<Value> edit_fn(Args a, Cell c, EditMode mode, bool jsonb, bool blob_ok) {
  if (a.empty()) return Value::null();
  Bytes doc = TRY(cached_document(c, a[0])).copy();
  const std::size_t step = mode == EditMode::Remove ? 1 : 2;
  for (std::size_t i = 1; i + step - 1 < a.size(); i += step) {
    // Removing the root removes everything, whatever comes after.
    if (mode == EditMode::Remove && a[i].is_text() && a[i].text_view() == "$") {
      return Value::null();
    }
    if (mode != EditMode::Remove && !blob_ok && a[i + 1].is_blob()) {
      return ombry::err(VarloError::constraint("JSON cannot hold BLOB values"));
    }
    JsonPath own;
    const JsonPath* p = TRY(strict_path(a[i], c, own));
    Bytes value;
    if (mode != EditMode::Remove) value = TRY(to_jsonb(a[i + 1], ConvertMode::Value));
    if (!p || p->elements.size() > static_cast<std::size_t>(kMaxBlobDepth)) continue;
    edit(doc, *p, mode, value);
  }
  const bool null_doc = doc[0] == 0;
  if (jsonb && (mode == EditMode::Remove || !null_doc)) return blob_value(std::move(doc));
  if (null_doc) return Value::null();
  return json_text(TRY(to_text(doc)));
}

VResult<Value> f_json_set(Args a, Cell c) { return edit_fn(a, c, EditMode::Set, false, false); }
VResult<Value> f_jsonb_set(Args a, Cell c) { return edit_fn(a, c, EditMode::Set, true, true); }
VResult<Value> f_json_insert(Args a, Cell c) {
  return edit_fn(a, c, EditMode::Insert, false, true);
}
VResult<Value> f_jsonb_insert(Args a, Cell c) {
  return edit_fn(a, c, EditMode::Insert, true, true);
}
VResult<Value> f_json_replace(Args a, Cell c) {
  return edit_fn(a, c, EditMode::Replace, false, true);
}
VResult<Value> f_jsonb_replace(Args a, Cell c) {
  return edit_fn(a, c, EditMode::Replace, true, true);
}
VResult<Value> f_json_remove(Args a, Cell c) {
  return edit_fn(a, c, EditMode::Remove, false, true);
}
VResult<Value> f_jsonb_remove(Args a, Cell c) {
  return edit_fn(a, c, EditMode::Remove, true, true);
}

VResult<Value> patch_fn(Args a, Cell c, bool jsonb) {
  if (a[0].is_null() || a[1].is_null()) return Value::null();
  const auto blobs = [] { return ombry::err(VarloError::constraint("blob is not supported!")); };
  if (a[0].is_blob()) return blobs();
  if (!jsonb && a[1].is_text() && a[1].text_view() == "null") return Value::constant_text("null");
  if (a[1].is_blob()) return blobs();
  // The target is copied out before the patch is looked up: the patch may
  // take the target's place in the cache.
  const Bytes target = TRY(cached_document(c, a[0])).copy();
  const CachedDocument patch = TRY(cached_document(c, a[1]));
  Bytes out = TRY(merge_patch(target, patch.view()));
  if (out[0] == 0) return Value::null();
  if (jsonb) return blob_value(std::move(out));
  return json_text(TRY(to_text(out)));
}

VResult<Value> f_json_patch(Args a, Cell c) { return patch_fn(a, c, false); }
VResult<Value> f_jsonb_patch(Args a, Cell c) { return patch_fn(a, c, true); }

struct Def {
  std::string_view name;
  int min;
  int max;  // -1: any
  Fn fn;
  bool null_on_error;
};

constexpr Def kJson[] = {
    {"json", 1, 1, f_json, false},
    {"jsonb", 1, 1, f_jsonb, false},
    {"json_array", 0, -1, f_json_array, false},
    {"jsonb_array", 0, -1, f_jsonb_array, false},
    {"json_array_length", 1, 2, f_json_array_length, false},
    {"->", 2, 2, f_arrow, false},
    {"->>", 2, 2, f_arrow2, false},
    {"json_extract", 0, -1, f_json_extract, false},
    {"jsonb_extract", 0, -1, f_json_extract, false},
    {"json_object", 0, -1, f_json_object, false},
    {"jsonb_object", 0, -1, f_jsonb_object, false},
    {"json_type", 1, 2, f_json_type, false},
    {"json_error_position", 1, 1, f_json_error_position, false},
    {"json_valid", 1, 1, f_json_valid, false},
    {"json_patch", 2, 2, f_json_patch, false},
    {"jsonb_patch", 2, 2, f_jsonb_patch, false},
    {"json_remove", 1, -1, f_json_remove, true},
    {"jsonb_remove", 1, -1, f_jsonb_remove, true},
    {"json_replace", 1, -1, f_json_replace, true},
    {"jsonb_replace", 1, -1, f_jsonb_replace, true},
    {"json_insert", 1, -1, f_json_insert, true},
    {"jsonb_insert", 1, -1, f_jsonb_insert, true},
    {"json_pretty", 1, 2, f_json_pretty, false},
    {"json_set", 1, -1, f_json_set, false},
    {"jsonb_set", 1, -1, f_jsonb_set, false},
    {"json_quote", 1, 1, f_json_quote, false},
};

class JsonScalar final : public vdbe::ScalarFunction {
 public:
  explicit JsonScalar(const Def& d) : d_(d) {}
  std::string_view name() const override { return d_.name; }
  bool is_deterministic() const override { return true; }
  VResult<Value> call(Args args, const vdbe::FunctionCallContext& ctx) const override {
    if ((d_.name == "json_set" || d_.name == "jsonb_set") && args.size() % 2 == 0) {
      return ombry::err(VarloError::constraint("json_set() needs an odd number of arguments"));
    }
    auto r = d_.fn(args, ctx.json_cache);
    if (!r.ok() && d_.null_on_error) return Value::null();
    return r;
  }

 private:
  const Def& d_;
};

// Aggregates ----------------------------------------------------------------------

class GroupCtx final : public vdbe::AggContext {
 public:
  GroupCtx(bool object, bool jsonb) : object_(object), jsonb_(jsonb) {}

  VResult<void> step(Args args) override {
    if (acc_.empty()) {
      acc_.push_back(static_cast<std::uint8_t>(object_ ? ElementType::Object : ElementType::Array));
    }
    if (!object_) {
      if (args.empty()) return ombry::err(VarloError::internal("JsonGroupArray: no value"));
      // A plain text, the usual element, is wrapped in place.
      if (args[0].is_text() && args[0].subtype() != TextSubtype::Json) {
        wrap_string_into(acc_, args[0].text_view());
        return {};
      }
      auto v = TRY(to_jsonb(args[0], ConvertMode::Value));
      acc_.insert(acc_.end(), v.begin(), v.end());
      return {};
    }
    if (args.size() < 2) {
      return ombry::err(
          VarloError::internal("JsonGroupObject/JsonbGroupObject: no value provided"));
    }
    auto k = TRY(to_jsonb(args[0], ConvertMode::String));
    auto v = TRY(to_jsonb(args[1], ConvertMode::Value));
    acc_.insert(acc_.end(), k.begin(), k.end());
    acc_.insert(acc_.end(), v.begin(), v.end());
    return {};
  }

  VResult<Value> value() const override {
    if (acc_.empty()) {
      if (jsonb_) return blob_value(Bytes{static_cast<std::uint8_t>(object_ ? 0x0C : 0x0B)});
      return Value::constant_text(object_ ? "{}" : "[]", TextSubtype::Json);
    }
    // The container's header goes in front of the children once, with no
    // second pass to widen a placeholder.
    const std::size_t size = acc_.size() - 1;
    Bytes out;
    out.reserve(header_width(size) + size);
    append_header(out, static_cast<ElementType>(acc_[0]), size);
    out.insert(out.end(), acc_.begin() + 1, acc_.end());
    if (jsonb_) return blob_value(std::move(out));
    return json_text(TRY(to_text(out)));
  }
  VResult<Value> finalize() override { return value(); }
  std::unique_ptr<vdbe::AggContext> clone() const override {
    return std::make_unique<GroupCtx>(*this);
  }
  std::string debug() const override { return object_ ? "json_group_object" : "json_group_array"; }

 private:
  bool object_;
  bool jsonb_;
  Bytes acc_;
};

class GroupAgg final : public vdbe::AggregateFunction {
 public:
  GroupAgg(std::string_view name, bool object, bool jsonb)
      : name_(name), object_(object), jsonb_(jsonb) {}
  std::string_view name() const override { return name_; }
  std::unique_ptr<vdbe::AggContext> new_context() const override {
    return std::make_unique<GroupCtx>(object_, jsonb_);
  }

 private:
  std::string_view name_;
  bool object_;
  bool jsonb_;
};

struct AggDef {
  std::string_view name;
  int args;
  bool object;
  bool jsonb;
};
constexpr AggDef kAggs[] = {
    {"json_group_array", 1, false, false},
    {"jsonb_group_array", 1, false, true},
    {"json_group_object", 2, true, false},
    {"jsonb_group_object", 2, true, true},
};

}  // namespace

std::shared_ptr<const vdbe::ScalarFunction> resolve_json_function(std::string_view lower,
                                                                  std::size_t argc) {
  for (const Def& d : kJson) {
    if (d.name != lower) continue;
    const auto n = static_cast<int>(argc);
    if (n < d.min || (d.max >= 0 && n > d.max)) return nullptr;
    return std::make_shared<JsonScalar>(d);
  }
  return nullptr;
}

bool is_json_function_name(std::string_view lower) {
  for (const Def& d : kJson) {
    if (d.name == lower) return true;
  }
  return false;
}

std::shared_ptr<const vdbe::AggregateFunction> resolve_json_aggregate(std::string_view lower,
                                                                      std::size_t argc) {
  for (const AggDef& d : kAggs) {
    if (d.name == lower && static_cast<std::size_t>(d.args) == argc) {
      return std::make_shared<GroupAgg>(d.name, d.object, d.jsonb);
    }
  }
  return nullptr;
}

std::vector<JsonFunctionListing> json_function_list() {
  std::vector<JsonFunctionListing> out;
  for (const Def& d : kJson) {
    if (d.name[0] == '-') continue;
    if (d.max < 0) {
      out.push_back({d.name, -1, false});
    } else {
      for (int n = d.min; n <= d.max; ++n) out.push_back({d.name, n, false});
    }
  }
  for (const AggDef& d : kAggs) out.push_back({d.name, d.args, true});
  return out;
}

}  // namespace qorda_core::json
