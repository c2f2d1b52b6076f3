#include "core/format/serialize.h"

#include <algorithm>
#include <cmath>

#include "core/format/deserialize.h"
#include "core/format/field_map.h"
#include "core/format/header.h"
#include "core/format/payload_writer.h"
#include "core/unicode.h"

namespace ombry_core::format::serialize {

namespace {

using detail::Cut;
using msgpack::Value;

// The shape guard admits 255 open containers and the payload map is the
// first, so no JSON value inside a payload may nest deeper than this. The
// bound also keeps the conversion's recursion finite on outside input.
constexpr int kMaxJsonDepth = 255;

OmbryError too_deep() { return OmbryError::format("msgpack nesting too deep"); }
OmbryError not_utf8() { return OmbryError::serialization("text is not valid UTF-8"); }
OmbryError non_finite() {
  return OmbryError::format("non-finite float (NaN/Inf) cannot be serialized");
}
OmbryError binary_value() { return OmbryError::serialization("binary values have no JSON form"); }

bool is_non_finite(double d);

// A subtree nested deeper than the shape guard admits is not converted: the
// frame refuses it at the shape check, after the non-finite check. It is
// scanned without recursion so that the earlier steps still see its faults.
ombry::Result<void, OmbryError> scan_cut(const Json& json, Cut& cut) {
  cut.deep = true;
  std::vector<const Json*> todo{&json};
  while (!todo.empty()) {
    const Json& j = *todo.back();
    todo.pop_back();
    switch (j.type()) {
      case Json::value_t::number_float:
        if (is_non_finite(j.get<double>())) cut.non_finite = true;
        break;
      case Json::value_t::string:
        if (!unicode::to_nfc(j.get_ref<const std::string&>())) return ombry::err(not_utf8());
        break;
      case Json::value_t::array:
        for (const auto& e : j) todo.push_back(&e);
        break;
      case Json::value_t::object:
        for (auto it = j.begin(); it != j.end(); ++it) {
          if (!unicode::to_nfc(it.key())) return ombry::err(not_utf8());
          todo.push_back(&it.value());
        }
        break;
      case Json::value_t::binary:
        return ombry::err(binary_value());
      default:
        break;
    }
  }
  return {};
}

// `cut` null: a subtree nested too deep fails at once.
ombry::Result<Value, OmbryError> convert(const Json& json, int depth, bool compact_keys, Cut* cut);

ombry::Result<Value, OmbryError> convert_object(const Json& json, int depth, bool compact_keys,
                                                Cut* cut) {
  Payload members;
  for (auto it = json.begin(); it != json.end(); ++it) {
    auto key = unicode::to_nfc(it.key());
    if (!key) return ombry::err(not_utf8());
    std::string k = compact_keys ? std::string(field_map::compact_field(*key)) : std::move(*key);
    Value v = TRY(convert(it.value(), depth + 1, false, cut));
    // Of two keys that normalise alike, the later in walk order wins.
    members.insert_or_assign(std::move(k), std::move(v));
  }
  return btree_to_msgpack_map(std::move(members));
}

ombry::Result<Value, OmbryError> convert(const Json& json, int depth, bool compact_keys, Cut* cut) {
  if (depth > kMaxJsonDepth && (json.is_array() || json.is_object())) {
    if (!cut) return ombry::err(too_deep());
    TRY(scan_cut(json, *cut));
    return Value(msgpack::Nil{});
  }
  switch (json.type()) {
    case Json::value_t::null:
      return Value(msgpack::Nil{});
    case Json::value_t::boolean:
      return Value(json.get<bool>());
    case Json::value_t::number_unsigned:
      return Value(json.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return Value::integer(json.get<std::int64_t>());
    case Json::value_t::number_float:
      return Value(json.get<double>());
    case Json::value_t::string: {
      auto s = unicode::to_nfc(json.get_ref<const std::string&>());
      if (!s) return ombry::err(not_utf8());
      return Value::text(std::move(*s));
    }
    case Json::value_t::array: {
      msgpack::Array out;
      out.reserve(json.size());
      for (const auto& e : json) out.push_back(TRY(convert(e, depth + 1, false, cut)));
      return Value(std::move(out));
    }
    case Json::value_t::object:
      return convert_object(json, depth, compact_keys, cut);
    default:
      return ombry::err(binary_value());
  }
}

bool is_non_finite(double d) { return !std::isfinite(d); }

}  // namespace

ombry::Result<std::string, OmbryError> nfc_string(std::string_view text) {
  auto s = unicode::to_nfc(text);
  if (!s) return ombry::err(not_utf8());
  return std::move(*s);
}

ombry::Result<msgpack::Value, OmbryError> json_to_msgpack(const Json& json) {
  return convert(json, 1, false, nullptr);
}

ombry::Result<msgpack::Value, OmbryError> json_to_msgpack_with_key_compaction(const Json& json) {
  return convert(json, 1, true, nullptr);
}

msgpack::Value btree_to_msgpack_map(Payload&& map) {
  msgpack::Map out;
  out.reserve(map.size());
  while (!map.empty()) {
    auto node = map.extract(map.begin());
    out.emplace_back(Value::text(std::move(node.key())), std::move(node.mapped()));
  }
  return Value(std::move(out));
}

ombry::Result<void, OmbryError> reject_non_finite(const msgpack::Value& value) {
  bool bad = false;
  if (auto* f = std::get_if<float>(&value.v)) bad = is_non_finite(*f);
  if (auto* d = std::get_if<double>(&value.v)) bad = is_non_finite(*d);
  if (bad) return ombry::err(non_finite());
  if (auto* a = std::get_if<msgpack::Array>(&value.v)) {
    for (const auto& e : *a) TRY(reject_non_finite(e));
  } else if (auto* m = std::get_if<msgpack::Map>(&value.v)) {
    for (const auto& kv : *m) TRY(reject_non_finite(kv.second));
  }
  return {};
}

std::vector<std::uint8_t> encode_value_to_vec(const msgpack::Value& value) {
  return msgpack::encode(value);
}

namespace detail {

std::optional<msgpack::Value> PayloadWriter::nfc(std::string_view field, std::string_view text) {
  if (error_) return std::nullopt;
  auto s = unicode::to_nfc(text);
  if (!s) {
    fail(OmbryError::serialization("field `" + std::string(field) + "`: text is not valid UTF-8"));
    return std::nullopt;
  }
  return Value::text(std::move(*s));
}

std::optional<msgpack::Value> PayloadWriter::text_array(std::string_view field,
                                                        std::span<const std::string> items) {
  msgpack::Array out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto v = nfc(field, item);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return Value(std::move(out));
}

std::optional<msgpack::Value> PayloadWriter::json(std::string_view field, const Json& value) {
  if (error_) return std::nullopt;
  return named(field, convert(value, 1, false, &cut_));
}

std::optional<msgpack::Value> PayloadWriter::compacted_json(std::string_view field,
                                                            const Json& value) {
  if (error_) return std::nullopt;
  return named(field, convert(value, 1, true, &cut_));
}

std::optional<msgpack::Value> PayloadWriter::named(
    std::string_view field, ombry::Result<msgpack::Value, OmbryError> converted) {
  if (!converted.ok()) {
    OmbryError e = std::move(converted).error();
    // Name the field for the writer's own faults; the guard's text stays as is.
    if (e.kind() == ErrorKind::Serialization)
      e = OmbryError::serialization("field `" + std::string(field) + "`: " + e.text());
    fail(std::move(e));
    return std::nullopt;
  }
  return std::move(converted).value();
}

namespace {

// Full names of the common block. An extra field under one of them would be
// read back as that common field.
constexpr std::string_view kCommonNames[] = {"type",
                                             "namespace",
                                             "user_id",
                                             "structural_tags",
                                             "confidence",
                                             "source_type",
                                             "importance",
                                             "temporal_type",
                                             "valid_from",
                                             "valid_to",
                                             "system_valid_from",
                                             "system_valid_to",
                                             "content_refs",
                                             "embedding_refs",
                                             "provenance_chain",
                                             "related_to",
                                             "author_did",
                                             "origin_did",
                                             "origin_namespace",
                                             "derived_from",
                                             "consolidation_level",
                                             "superseded_by",
                                             "verification_status",
                                             "context",
                                             "common_context",
                                             "invalidation_policy",
                                             "created_at",
                                             "embedding_text"};

bool is_reserved_extra_name(types::GrainType kind, std::string_view name) {
  // A compact key of another field expands to that field's name on reading.
  if (field_map::expand_field(name) != name) return true;
  for (auto n : kCommonNames)
    if (n == name) return true;
  for (auto n : kind_field_names(kind))
    if (n == name) return true;
  return false;
}

void add_refs_and_policy(const types::GrainCommon& c, PayloadWriter& w) {
  if (c.invalidation_policy) {
    const auto& p = *c.invalidation_policy;
    Payload m;
    auto put = [&](std::string_view k, std::optional<Value> v) {
      if (v) m.insert_or_assign(std::string(k), std::move(*v));
    };
    if (p.authorized) put("authorized", w.text_array("invalidation_policy", *p.authorized));
    if (p.fallback_mode) put("fallback_mode", w.nfc("invalidation_policy", *p.fallback_mode));
    if (p.locked_until) put("locked_until", Value::integer(*p.locked_until));
    put("mode", w.nfc("invalidation_policy", p.mode));
    if (p.protection_reason)
      put("protection_reason", w.nfc("invalidation_policy", *p.protection_reason));
    if (p.scope) put("scope", w.nfc("invalidation_policy", *p.scope));
    if (p.threshold) put("threshold", Value(static_cast<std::uint64_t>(*p.threshold)));
    w.put("ip", btree_to_msgpack_map(std::move(m)));
  }
  if (!c.content_refs.empty()) {
    msgpack::Array refs;
    for (const auto& r : c.content_refs) {
      Payload m;
      auto put = [&](std::string_view full, std::optional<Value> v) {
        if (v)
          m.insert_or_assign(std::string(field_map::compact_content_ref_field(full)),
                             std::move(*v));
      };
      if (r.checksum) put("checksum", w.nfc("content_refs", *r.checksum));
      if (r.metadata) put("metadata", w.json("content_refs", *r.metadata));
      if (r.mime_type) put("mime_type", w.nfc("content_refs", *r.mime_type));
      if (r.modality) put("modality", w.nfc("content_refs", *r.modality));
      if (r.size_bytes) put("size_bytes", Value(*r.size_bytes));
      put("uri", w.nfc("content_refs", r.uri));
      refs.push_back(btree_to_msgpack_map(std::move(m)));
    }
    w.put("cr", Value(std::move(refs)));
  }
  if (!c.embedding_refs.empty()) {
    msgpack::Array refs;
    for (const auto& r : c.embedding_refs) {
      Payload m;
      auto put = [&](std::string_view full, std::optional<Value> v) {
        if (v)
          m.insert_or_assign(std::string(field_map::compact_embedding_ref_field(full)),
                             std::move(*v));
      };
      if (r.distance_metric) put("distance_metric", w.nfc("embedding_refs", *r.distance_metric));
      if (r.dimensions) put("dimensions", Value(static_cast<std::uint64_t>(*r.dimensions)));
      if (r.model) put("model", w.nfc("embedding_refs", *r.model));
      if (r.modality_source) put("modality_source", w.nfc("embedding_refs", *r.modality_source));
      put("vector_id", w.nfc("embedding_refs", r.vector_id));
      refs.push_back(btree_to_msgpack_map(std::move(m)));
    }
    w.put("er", Value(std::move(refs)));
  }
  if (!c.provenance_chain.empty())
    w.put("pc",
          w.json_array("provenance_chain", c.provenance_chain, &types::ProvenanceEntry::value));
  if (!c.related_to.empty()) {
    msgpack::Array links;
    for (const auto& r : c.related_to) {
      Payload m;
      auto put = [&](std::string_view full, std::optional<Value> v) {
        if (v)
          m.insert_or_assign(std::string(field_map::compact_related_to_field(full)), std::move(*v));
      };
      put("hash", w.nfc("related_to", r.hash));
      put("relation_type", w.nfc("related_to", r.relation_type));
      if (r.weight) put("weight", Value(*r.weight));
      links.push_back(btree_to_msgpack_map(std::move(m)));
    }
    w.put("rt", Value(std::move(links)));
  }
}

void add_common(types::GrainType kind, const types::GrainCommon& c, std::int64_t created_at_ms,
                PayloadWriter& w) {
  w.opt_text("author_did", c.author_did);
  w.real("confidence", c.confidence);
  w.sint("created_at", created_at_ms);
  w.opt_text("namespace", c.namespace_);
  w.opt_text("user_id", c.user_id);
  if (!c.structural_tags.empty()) w.text_list("structural_tags", c.structural_tags);
  w.opt_text("source_type", c.source_type);
  w.opt_real("importance", c.importance);
  if (c.temporal_type) w.text("temporal_type", types::as_str(*c.temporal_type));
  w.opt_sint("valid_from", c.valid_from);
  w.opt_sint("valid_to", c.valid_to);
  w.opt_sint("system_valid_from", c.system_valid_from);
  w.opt_sint("system_valid_to", c.system_valid_to);
  w.opt_text("derived_from", c.derived_from);
  w.opt_uint("consolidation_level", c.consolidation_level);
  w.opt_text("origin_did", c.origin_did);
  w.opt_text("origin_namespace", c.origin_namespace);
  w.opt_text("superseded_by", c.superseded_by);
  w.opt_text("verification_status", c.verification_status);
  w.opt_text("embedding_text", c.embedding_text);
  if (c.context) {
    // A kind with a context of its own (the state) has taken "ctx" already.
    std::string_view key = w.has("ctx") ? field_map::compact_field("common_context")
                                        : field_map::compact_field("context");
    w.put(key, w.compacted_json("context", *c.context));
  }
  add_refs_and_policy(c, w);

  // Extra fields last, in name order, never over a key already written.
  for (const auto& [name, value] : c.extra_fields) {
    auto n = unicode::to_nfc(name);
    if (!n) {
      w.fail(OmbryError::serialization("extra field name is not valid UTF-8"));
      return;
    }
    if (w.has(*n) || w.has(field_map::compact_field(*n))) continue;
    if (is_reserved_extra_name(kind, *n)) continue;
    w.put(*n, w.json(*n, value));
  }
}

}  // namespace

ombry::Result<types::SerializedGrain, OmbryError> finish_frame(types::GrainType kind,
                                                               const types::GrainCommon& common,
                                                               std::int64_t created_at_ms,
                                                               PayloadWriter&& writer) {
  add_common(kind, common, created_at_ms, writer);
  if (writer.error()) return ombry::err(*writer.error());
  Value payload = btree_to_msgpack_map(std::move(writer.map()));
  TRY(reject_non_finite(payload));
  if (writer.cut().non_finite) return ombry::err(non_finite());

  std::size_t payload_size = msgpack::encoded_size(payload);
  if (payload_size > header::kMaxPayloadSize) {
    return ombry::err(OmbryError::format(
        "grain too large (" + std::to_string(payload_size + header::kHeaderSize) +
        " bytes, maximum " + std::to_string(header::kMaxBlobSize) + ")"));
  }
  // The shape check would refuse the subtree left out of the payload.
  if (writer.cut().deep) return ombry::err(too_deep());

  // The digest is taken over the namespace as the payload spells it (NFC), so
  // header and payload always agree and equal namespaces hash alike.
  std::optional<std::string> ns;
  if (common.namespace_) ns = unicode::to_nfc(*common.namespace_);
  header::MgHeader h = header::MgHeader::create(kind, ns, created_at_ms);
  if (!common.content_refs.empty()) h.flags |= header::kFlagContentRefs;
  if (!common.embedding_refs.empty()) h.flags |= header::kFlagEmbeddingRefs;
  if (common.source_type && header::is_derived_source(*common.source_type))
    h.flags |= header::kFlagDerivedSource;
  std::uint8_t level = header::detect_sensitivity(common.structural_tags);
  h.flags = static_cast<std::uint8_t>(level * 64 + (h.flags & 0x3F));

  types::SerializedGrain out;
  out.blob.resize(header::kHeaderSize + payload_size);
  auto hb = h.to_bytes();
  std::copy(hb.begin(), hb.end(), out.blob.begin());
  msgpack::encode_into(payload, out.blob.data() + header::kHeaderSize);

  TRY(deserialize::guard_msgpack_shape(
      std::span<const std::uint8_t>(out.blob).subspan(header::kHeaderSize)));
  out.hash = Hash::sha256(out.blob);
  return out;
}

}  // namespace detail

ombry::Result<void, OmbryError> add_common_fields(types::GrainType kind,
                                                  const types::GrainCommon& common,
                                                  std::int64_t created_at_ms, Payload& payload) {
  // Work on a copy so that a failure leaves the caller's map as it was.
  detail::PayloadWriter w;
  w.map() = payload;
  detail::add_common(kind, common, created_at_ms, w);
  if (w.error()) return ombry::err(*w.error());
  payload = std::move(w.map());
  return {};
}

}  // namespace ombry_core::format::serialize
