#include "core/format/deserialize.h"

#include <cmath>

#include "common/hex.h"
#include "core/format/field_map.h"

namespace ombry_core::format::deserialize {

namespace {

using msgpack::Value;

OmbryError fmt(std::string text) { return OmbryError::format(std::move(text)); }

std::string hex_byte(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  if (b >= 16) out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
  return out;
}

constexpr std::size_t kMaxOpen = 256;  // the root entry counts

}  // namespace

ombry::Result<void, OmbryError> guard_msgpack_shape(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  std::vector<std::uint64_t> stack;
  stack.reserve(16);
  stack.push_back(1);
  std::size_t pos = 0;
  auto truncated = [] { return ombry::err(fmt("truncated msgpack payload")); };
  // Big-endian length of `bytes` bytes right after the marker; false when cut off.
  auto length = [&](int bytes, std::uint64_t& out) {
    if (n - pos - 1 < static_cast<std::size_t>(bytes)) return false;
    out = 0;
    for (int i = 0; i < bytes; ++i) out = (out << 8) | p[pos + 1 + static_cast<std::size_t>(i)];
    return true;
  };

  for (;;) {
    while (!stack.empty() && stack.back() == 0) stack.pop_back();
    if (stack.empty()) return {};
    --stack.back();
    if (pos >= n) return truncated();

    std::uint8_t m = p[pos];
    std::uint64_t header = 0;  // bytes of marker and length field
    std::uint64_t body = 0;    // bytes after them, for scalars and byte strings
    bool container = false;
    std::uint64_t count = 0;  // values a container holds

    if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) {
      header = 1;
    } else if (m == 0xC1) {
      return ombry::err(fmt("invalid msgpack marker 0xc1"));
    } else if (m >= 0xA0 && m <= 0xBF) {
      header = 1, body = m & 0x1F;
    } else if (m >= 0x90 && m <= 0x9F) {
      header = 1, container = true, count = m & 0x0F;
    } else if (m >= 0x80 && m <= 0x8F) {
      header = 1, container = true, count = 2ull * (m & 0x0F);
    } else {
      std::uint64_t len = 0;
      switch (m) {
        case 0xD9:
        case 0xC4:
          if (!length(1, len)) return truncated();
          header = 2, body = len;
          break;
        case 0xDA:
        case 0xC5:
          if (!length(2, len)) return truncated();
          header = 3, body = len;
          break;
        case 0xDB:
        case 0xC6:
          if (!length(4, len)) return truncated();
          header = 5, body = len;
          break;
        case 0xC7:
          if (!length(1, len)) return truncated();
          header = 3, body = len;  // length, then the type byte
          break;
        case 0xC8:
          if (!length(2, len)) return truncated();
          header = 4, body = len;
          break;
        case 0xC9:
          if (!length(4, len)) return truncated();
          header = 6, body = len;
          break;
        case 0xCC:
        case 0xD0:
          header = 2;
          break;
        case 0xCD:
        case 0xD1:
        case 0xD4:
          header = 3;
          break;
        case 0xD5:
          header = 4;
          break;
        case 0xCA:
        case 0xCE:
        case 0xD2:
          header = 5;
          break;
        case 0xD6:
          header = 6;
          break;
        case 0xCB:
        case 0xCF:
        case 0xD3:
          header = 9;
          break;
        case 0xD7:
          header = 10;
          break;
        case 0xD8:
          header = 18;
          break;
        case 0xDC:
        case 0xDE:
          if (!length(2, len)) return truncated();
          header = 3, container = true, count = m == 0xDE ? 2 * len : len;
          break;
        case 0xDD:
        case 0xDF:
          if (!length(4, len)) return truncated();
          header = 5, container = true, count = m == 0xDF ? 2 * len : len;
          break;
        default:
          return ombry::err(fmt("invalid msgpack marker 0xc1"));  // unreachable: all covered
      }
    }

    if (header > n - pos) return truncated();
    if (container) {
      if (stack.size() >= kMaxOpen) return ombry::err(fmt("msgpack nesting too deep"));
      if (count > n - pos - header)
        return ombry::err(fmt("msgpack container length exceeds payload"));
      stack.push_back(count);
      pos += static_cast<std::size_t>(header);
    } else {
      if (body > n - pos - header) return truncated();
      pos += static_cast<std::size_t>(header + body);
    }
  }
}

namespace {

KeyScope value_scope(KeyScope scope, std::string_view key) {
  if (scope != KeyScope::Top) return KeyScope::Plain;
  if (key == "edges") return KeyScope::EdgeList;
  if (key == "related_to") return KeyScope::RelatedList;
  if (key == "context" || key == "common_context" || key == "config") return KeyScope::Context;
  return KeyScope::Plain;
}

KeyScope element_scope(KeyScope scope) {
  if (scope == KeyScope::EdgeList) return KeyScope::EdgeEntry;
  if (scope == KeyScope::RelatedList) return KeyScope::RelatedEntry;
  return KeyScope::Plain;
}

std::string expand_key(KeyScope scope, const std::string& key) {
  switch (scope) {
    case KeyScope::Top:
      return std::string(field_map::expand_field(key));
    case KeyScope::Context:
      return std::string(field_map::expand_context_field(key));
    case KeyScope::EdgeEntry:
      if (key == "mxc") return "max_cycles";
      return key;
    case KeyScope::RelatedEntry:
      if (key == "rl") return "relation_type";
      if (key == "h") return "hash";
      if (key == "w") return "weight";
      return key;
    default:
      return key;
  }
}

}  // namespace

ombry::Result<Json, OmbryError> msgpack_to_json(const msgpack::Value& value, KeyScope scope) {
  struct Visitor {
    KeyScope scope;
    ombry::Result<Json, OmbryError> operator()(const msgpack::Nil&) const { return Json(nullptr); }
    ombry::Result<Json, OmbryError> operator()(bool b) const { return Json(b); }
    ombry::Result<Json, OmbryError> operator()(std::uint64_t u) const { return Json(u); }
    ombry::Result<Json, OmbryError> operator()(std::int64_t i) const {
      if (i >= 0) return Json(static_cast<std::uint64_t>(i));
      return Json(i);
    }
    ombry::Result<Json, OmbryError> operator()(float f) const {
      if (!std::isfinite(f)) return ombry::err(fmt("invalid float"));
      return Json(static_cast<double>(f));
    }
    ombry::Result<Json, OmbryError> operator()(double d) const {
      if (!std::isfinite(d)) return ombry::err(fmt("invalid float (NaN/Inf)"));
      return Json(d);
    }
    ombry::Result<Json, OmbryError> operator()(const msgpack::Str& s) const {
      // The writer never produces such a string; reading it as "" would lose data silently.
      if (!s.utf8) return ombry::err(fmt("msgpack string is not valid UTF-8"));
      return Json(s.bytes);
    }
    ombry::Result<Json, OmbryError> operator()(const msgpack::Bin& b) const {
      return Json(ombry::hex::encode(b.bytes));
    }
    ombry::Result<Json, OmbryError> operator()(const msgpack::Array& a) const {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(a.size());
      KeyScope es = element_scope(scope);
      for (const auto& e : a) out.push_back(TRY(msgpack_to_json(e, es)));
      return out;
    }
    ombry::Result<Json, OmbryError> operator()(const msgpack::Map& m) const {
      Json out = Json::object();
      for (const auto& [k, v] : m) {
        const auto* ks = std::get_if<msgpack::Str>(&k.v);
        if (!ks) return ombry::err(fmt("map key must be string"));
        if (!ks->utf8) return ombry::err(fmt("map key is not valid UTF-8"));
        std::string key = expand_key(scope, ks->bytes);
        KeyScope vs = value_scope(scope, key);
        // The later pair wins, also where two stored keys expand to one name.
        out[key] = TRY(msgpack_to_json(v, vs));
      }
      return out;
    }
    ombry::Result<Json, OmbryError> operator()(const msgpack::Ext&) const {
      return ombry::err(fmt("ext type not supported"));
    }
  };
  return std::visit(Visitor{scope}, value.v);
}

ombry::Result<DeserializedGrain, OmbryError> deserialize_blob(std::span<const std::uint8_t> blob) {
  constexpr const char* kTooShort = "blob too short (minimum 10 bytes)";
  if (blob.empty()) return ombry::err(fmt(kTooShort));
  if (blob[0] == 0x84) {
    return ombry::err(
        fmt("blob is a COSE Sign1 envelope, not a .mg grain \u2014 Ombry records authenticity as a "
            "detached attestation grain, never as an envelope around the blob"));
  }
  if (blob.size() < header::kHeaderSize + 1) return ombry::err(fmt(kTooShort));
  if (blob.size() > header::kMaxBlobSize) {
    return ombry::err(fmt("blob too large (" + std::to_string(blob.size()) + " bytes, maximum " +
                          std::to_string(header::kMaxBlobSize) + ")"));
  }
  if (blob[0] != header::kFormatVersion)
    return ombry::err(fmt("unsupported version: " + hex_byte(blob[0])));
  auto h = header::MgHeader::from_bytes(blob.first<header::kHeaderSize>());
  auto kind = types::registry::from_wire_code(h.grain_type);
  if (!kind) return ombry::err(fmt("unknown grain type byte: " + hex_byte(h.grain_type)));

  auto payload = blob.subspan(header::kHeaderSize);
  TRY(guard_msgpack_shape(payload));
  std::size_t consumed = 0;
  auto decoded = msgpack::decode(payload, consumed);
  if (!decoded.ok()) {
    return ombry::err(OmbryError::serialization("msgpack decode error: " + decoded.error()));
  }
  if (consumed != payload.size()) {
    return ombry::err(fmt("non-canonical blob: " + std::to_string(payload.size() - consumed) +
                          " trailing byte(s) after the grain payload"));
  }
  Json json = TRY(msgpack_to_json(decoded.value(), KeyScope::Top));
  if (!json.is_object()) return ombry::err(fmt("payload must be a map"));

  Fields fields;
  fields.reserve(std::max<std::size_t>(20, json.size()));
  for (auto& [k, v] : json.get_ref<Json::object_t&>()) fields.emplace(k, std::move(v));
  return DeserializedGrain(h, *kind, std::move(fields), Hash::sha256(blob));
}

const Json* DeserializedGrain::find(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &it->second;
}

std::optional<std::string_view> DeserializedGrain::get_str(std::string_view name) const {
  const Json* v = find(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::int64_t> DeserializedGrain::get_i64(std::string_view name) const {
  const Json* v = find(name);
  return v ? json_as_i64(*v) : std::nullopt;
}

std::optional<std::uint64_t> DeserializedGrain::get_u64(std::string_view name) const {
  const Json* v = find(name);
  return v ? json_as_u64(*v) : std::nullopt;
}

std::optional<double> DeserializedGrain::get_f64(std::string_view name) const {
  const Json* v = find(name);
  return v ? json_as_f64(*v) : std::nullopt;
}

std::optional<bool> DeserializedGrain::get_bool(std::string_view name) const {
  const Json* v = find(name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

void DeserializedGrain::fill_common_scalars(types::GrainCommon& c) const {
  auto text = [&](std::string_view name, std::optional<std::string>& field) {
    if (auto s = get_str(name)) field = std::string(*s);
  };
  if (auto f = get_f64("confidence")) c.confidence = *f;
  text("namespace", c.namespace_);
  text("user_id", c.user_id);
  text("source_type", c.source_type);
  if (auto i = get_i64("created_at")) c.created_at = *i;
  text("author_did", c.author_did);
  text("origin_did", c.origin_did);
  text("derived_from", c.derived_from);
  text("embedding_text", c.embedding_text);
  // A state's own "context" is its kind field, never the common context.
  if (const Json* cc = find("common_context")) {
    c.context = *cc;
  } else if (const Json* ctx = find("context"); ctx && grain_type_ != types::GrainType::State) {
    c.context = *ctx;
  } else {
    c.context.reset();
  }
}

Json DeserializedGrain::to_json() const {
  Json fields = Json::object();
  for (const auto& [k, v] : fields_) fields[k] = v;
  Json header = Json::object();
  header["version"] = header_.version;
  header["flags"] = header_.flags;
  header["grain_type"] = header_.grain_type;
  header["ns_hash"] = header_.ns_hash;
  header["created_at_sec"] = header_.created_at_sec;
  Json out = Json::object();
  out["header"] = std::move(header);
  out["grain_type"] = std::string(types::as_str(grain_type_));
  out["fields"] = std::move(fields);
  out["hash"] = hash_.to_hex();
  return out;
}

Json to_json(const std::vector<DeserializedGrain>& grains) {
  Json out = Json::array();
  for (const auto& g : grains) out.push_back(g.to_json());
  return out;
}

}  // namespace ombry_core::format::deserialize
