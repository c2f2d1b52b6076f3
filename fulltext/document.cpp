#include "fulltext/document.h"

#include <cstring>

#include "fulltext/json_util.h"
#include "fulltext/term.h"
#include "fulltext/vint.h"

namespace ombry::fulltext {

using json_util::Json;

std::string pre_tokenized_to_json(const PreTokenizedString& s) {
  Json tokens = Json::array();
  for (const auto& t : s.tokens) {
    Json o = Json::object();
    o["offset_from"] = t.offset_from;
    o["offset_to"] = t.offset_to;
    o["position"] = t.position;
    o["text"] = t.text;
    o["position_length"] = t.position_length;
    tokens.push_back(std::move(o));
  }
  Json o = Json::object();
  o["text"] = s.text;
  o["tokens"] = std::move(tokens);
  return o.dump();
}

Result<PreTokenizedString, std::string> pre_tokenized_from_json(std::string_view text) {
  auto v = json_util::parse_strict(text);
  if (!v.ok()) return err(v.error().message);
  auto read = [&]() -> Result<PreTokenizedString, json_util::JsonError> {
    const char* what = "struct PreTokenizedString";
    auto m = TRY(json_util::record(*v, what, {"text", "tokens"}));
    TRY(json_util::require(m, *v, what, {{0, "text"}, {1, "tokens"}}));
    PreTokenizedString s;
    s.text = TRY(json_util::as_string(*m[0]));
    if (!m[1]->is_array()) return err(json_util::type_error(*m[1], "a sequence"));
    for (const auto& t : *m[1]) {
      const char* tw = "struct Token";
      auto f = TRY(json_util::record(
          t, tw, {"offset_from", "offset_to", "position", "text", "position_length"}));
      TRY(json_util::require(f, t, tw,
                             {{0, "offset_from"},
                              {1, "offset_to"},
                              {2, "position"},
                              {3, "text"},
                              {4, "position_length"}}));
      Token tok;
      tok.offset_from = TRY(json_util::as_u64(*f[0]));
      tok.offset_to = TRY(json_util::as_u64(*f[1]));
      tok.position = TRY(json_util::as_u64(*f[2]));
      tok.text = TRY(json_util::as_string(*f[3]));
      tok.position_length = TRY(json_util::as_u64(*f[4]));
      s.tokens.push_back(std::move(tok));
    }
    return s;
  };
  auto r = read();
  if (!r.ok()) return err(r.error().message);
  return std::move(r).value();
}

// ---------------------------------------------------------------- CompactDoc

namespace {

enum : uint8_t {
  kNull,
  kStr,
  kU64,
  kI64,
  kF64,
  kDate,
  kFacet,
  kBytes,
  kIp,
  kBool,
  kPreTok,
  kArray,
  kObject
};

std::span<const uint8_t> str_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

uint32_t CompactDoc::write_bytes(std::span<const uint8_t> b) {
  uint32_t at = static_cast<uint32_t>(nodes_.size());
  VInt::serialize_into_vec(b.size(), nodes_);
  nodes_.insert(nodes_.end(), b.begin(), b.end());
  return at;
}

CompactDoc::ValueAddr CompactDoc::add_node(const OwnedValue& value) {
  auto raw = [&](const void* p, size_t n) {
    uint32_t at = static_cast<uint32_t>(nodes_.size());
    const auto* b = static_cast<const uint8_t*>(p);
    nodes_.insert(nodes_.end(), b, b + n);
    return at;
  };
  return std::visit(
      [&](const auto& x) -> ValueAddr {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {kNull, 0};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return {kStr, write_bytes(str_bytes(x))};
        } else if constexpr (std::is_same_v<T, PreTokenizedString>) {
          return {kPreTok, write_bytes(str_bytes(pre_tokenized_to_json(x)))};
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return {kU64, raw(&x, 8)};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return {kI64, raw(&x, 8)};
        } else if constexpr (std::is_same_v<T, double>) {
          return {kF64, raw(&x, 8)};
        } else if constexpr (std::is_same_v<T, bool>) {
          return {kBool, x ? 1u : 0u};
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return {kDate, raw(&x.nanos, 8)};
        } else if constexpr (std::is_same_v<T, Facet>) {
          return {kFacet, write_bytes(str_bytes(x.encoded()))};
        } else if constexpr (std::is_same_v<T, BytesValue>) {
          return {kBytes, write_bytes(x.bytes)};
        } else if constexpr (std::is_same_v<T, IpV6>) {
          std::array<uint8_t, 16> le;
          for (int i = 0; i < 16; ++i) le[i] = x.bytes[15 - i];
          return {kIp, raw(le.data(), 16)};
        } else {
          // Children first, then this node's body of serialized addresses.
          std::vector<uint8_t> body;
          auto put = [&](ValueAddr a) {
            body.push_back(a.type);
            VInt::serialize_into_vec(a.val, body);
          };
          if constexpr (std::is_same_v<T, OwnedArray>) {
            for (const auto& e : x) put(add_node(e));
            return {kArray, write_bytes(body)};
          } else {
            for (const auto& [k, val] : x) {
              put({kStr, write_bytes(str_bytes(k))});
              put(add_node(val));
            }
            return {kObject, write_bytes(body)};
          }
        }
      },
      value.v);
}

void CompactDoc::add_value(Field field, const OwnedValue& v) {
  if (field > 0xFFFF) fatal("support only up to u16::MAX field ids");
  ValueAddr a = add_node(v);
  entries_.push_back({static_cast<uint16_t>(field), a});
}

void CompactDoc::add_text(Field field, std::string_view text) {
  add_value(field, OwnedValue{std::string(text)});
}
void CompactDoc::add_i64(Field field, int64_t v) { add_value(field, OwnedValue{v}); }

OwnedValue CompactDoc::view(ValueAddr a) const {
  auto fixed = [&](size_t n) {
    if (a.val + n > nodes_.size()) fatal("compact doc node runs past its bytes");
    return nodes_.data() + a.val;
  };
  auto sized = [&]() -> std::span<const uint8_t> {
    if (a.val > nodes_.size()) fatal("compact doc node runs past its bytes");
    ByteReader r(std::span<const uint8_t>(nodes_).subspan(a.val));
    auto n = VInt::deserialize_u32(r);
    if (!n.ok()) fatal("Corrupted data. Invalid VInt 32");
    if (*n > r.remaining()) fatal("compact doc node runs past its bytes");
    return r.rest().first(*n);
  };
  switch (a.type) {
    case kNull:
      return {};
    case kBool:
      return OwnedValue{a.val != 0};
    case kU64: {
      uint64_t v;
      std::memcpy(&v, fixed(8), 8);
      return OwnedValue{v};
    }
    case kI64: {
      int64_t v;
      std::memcpy(&v, fixed(8), 8);
      return OwnedValue{v};
    }
    case kF64: {
      double v;
      std::memcpy(&v, fixed(8), 8);
      return OwnedValue{v};
    }
    case kDate: {
      int64_t v;
      std::memcpy(&v, fixed(8), 8);
      return OwnedValue{DateTime{v}};
    }
    case kIp: {
      IpV6 ip;
      const uint8_t* p = fixed(16);
      for (int i = 0; i < 16; ++i) ip.bytes[i] = p[15 - i];
      return OwnedValue{ip};
    }
    case kStr: {
      auto b = sized();
      return OwnedValue{std::string(b.begin(), b.end())};
    }
    case kFacet: {
      auto b = sized();
      return OwnedValue{Facet::from_encoded(std::string(b.begin(), b.end()))};
    }
    case kBytes: {
      auto b = sized();
      return OwnedValue{BytesValue{{b.begin(), b.end()}}};
    }
    case kPreTok: {
      auto b = sized();
      auto p = pre_tokenized_from_json({reinterpret_cast<const char*>(b.data()), b.size()});
      if (!p.ok()) fatal("Failed to parse string data as PreTokenizedString.");
      return OwnedValue{std::move(p).value()};
    }
    case kArray:
    case kObject: {
      ByteReader r(sized());
      auto next_addr = [&]() -> std::optional<ValueAddr> {
        auto t = r.read_u8();
        if (!t.ok() || *t > kObject) return std::nullopt;
        auto v = VInt::deserialize_u32(r);
        if (!v.ok()) return std::nullopt;
        return ValueAddr{*t, *v};
      };
      if (a.type == kArray) {
        OwnedArray arr;
        while (auto e = next_addr()) arr.push_back(view(*e));
        return OwnedValue{std::move(arr)};
      }
      OwnedObject obj;
      for (;;) {
        auto k = next_addr();
        if (!k) break;
        auto v = next_addr();
        if (!v) break;
        auto key = view(*k);
        auto* ks = std::get_if<std::string>(&key.v);
        obj.push_back(ObjectEntry{ks ? *ks : std::string(), view(*v)});
      }
      return OwnedValue{std::move(obj)};
    }
    default:
      fatal("Invalid value type id: " + std::to_string(a.type));
  }
}

OwnedValue CompactDoc::value(size_t i) const { return view(entries_[i].addr); }

// ---------------------------------------------------------------- stored record

namespace {

void with_type_code(uint8_t code, std::span<const uint8_t> content, std::vector<uint8_t>& out) {
  out.push_back(code);
  VInt::serialize_into_vec(content.size(), out);
  out.insert(out.end(), content.begin(), content.end());
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) { append_u64_le(out, v); }

IoError count_error(size_t want, size_t got) {
  return IoError::other("Unexpected number of entries written to serializer, expected " +
                        std::to_string(want) + " entries, got " + std::to_string(got) + " entries");
}

}  // namespace

Result<void, IoError> serialize_value(const OwnedValue& value, std::vector<uint8_t>& out) {
  return std::visit(
      [&](const auto& x) -> Result<void, IoError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back(11);
        } else if constexpr (std::is_same_v<T, std::string>) {
          with_type_code(0, str_bytes(x), out);
        } else if constexpr (std::is_same_v<T, PreTokenizedString>) {
          out.push_back(7);
          with_type_code(0, str_bytes(pre_tokenized_to_json(x)), out);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          out.push_back(1);
          put_u64(out, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.push_back(2);
          put_u64(out, static_cast<uint64_t>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back(6);
          put_u64(out, f64_to_u64(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(9);
          out.push_back(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          out.push_back(5);
          put_u64(out, static_cast<uint64_t>(x.nanos));
        } else if constexpr (std::is_same_v<T, Facet>) {
          with_type_code(3, str_bytes(x.encoded()), out);
        } else if constexpr (std::is_same_v<T, BytesValue>) {
          with_type_code(4, x.bytes, out);
        } else if constexpr (std::is_same_v<T, IpV6>) {
          out.push_back(10);
          for (int i = 15; i >= 0; --i) out.push_back(x.bytes[i]);
        } else if constexpr (std::is_same_v<T, OwnedArray>) {
          out.push_back(12);
          VInt::serialize_into_vec(x.size(), out);
          size_t n = 0;
          for (const auto& e : x) {
            TRY(serialize_value(e, out));
            ++n;
          }
          if (n != x.size()) return err(count_error(x.size(), n));
        } else {
          out.push_back(13);
          VInt::serialize_into_vec(2 * x.size(), out);
          size_t n = 0;
          for (const auto& [k, val] : x) {
            with_type_code(0, str_bytes(k), out);
            TRY(serialize_value(val, out));
            n += 2;
          }
          if (n != 2 * x.size()) return err(count_error(2 * x.size(), n));
        }
        return {};
      },
      value.v);
}

Result<void, IoError> serialize_document(const CompactDoc& doc, const Schema& schema,
                                         std::vector<uint8_t>& out) {
  auto stored = [&](Field f) {
    return f < schema.num_fields() && schema.entry(f).field_type.is_stored();
  };
  size_t count = 0;
  for (size_t i = 0; i < doc.num_entries(); ++i) count += stored(doc.field(i));
  VInt::serialize_into_vec(count, out);
  size_t written = 0;
  for (size_t i = 0; i < doc.num_entries(); ++i) {
    if (!stored(doc.field(i))) continue;
    append_u32_le(out, doc.field(i));
    OwnedValue v = doc.value(i);
    if (auto* p = std::get_if<PreTokenizedString>(&v.v)) {
      with_type_code(0, str_bytes(p->text),
                     out);  // a field's own pre-tokenized value keeps its text
    } else {
      TRY(serialize_value(v, out));
    }
    ++written;
  }
  if (written != count) return err(count_error(count, written));
  return {};
}

}  // namespace ombry::fulltext
