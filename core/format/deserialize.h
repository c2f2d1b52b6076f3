// Reading stored grain blobs. deserialize_blob checks the frame (size,
// version, kind byte), runs the shape guard, decodes the one payload map and
// expands compact keys back to full field names. It is strict about the
// frame and lenient about content: NFC, key order and field values are not
// tested, unknown keys stay as stored. A DeserializedGrain owns its data,
// never changes after it is made, and may be read from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "core/error.h"
#include "core/format/header.h"
#include "core/format/msgpack.h"
#include "core/json.h"
#include "core/types/grain.h"
#include "core/types/registry.h"
#include "core/types/tool.h"
#include "core/types/trigger.h"
#include "core/types/workflow.h"

namespace ombry_core::format::deserialize {

// How the keys of a map met at some place are expanded, and which scope its
// values and elements get.
enum class KeyScope : std::uint8_t {
  Top,           // keys expanded with expand_field
  Context,       // only "int:" names are restored
  EdgeList,      // workflow edges: elements are EdgeEntry
  EdgeEntry,     // "mxc" becomes "max_cycles"
  RelatedList,   // related links: elements are RelatedEntry
  RelatedEntry,  // "h", "rl", "w" become "hash", "relation_type", "weight"
  Plain,         // keys stay as stored
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Fields = std::unordered_map<std::string, Json, StringHash, std::equal_to<>>;

class DeserializedGrain {
 public:
  DeserializedGrain(header::MgHeader header, types::GrainType grain_type, Fields fields, Hash hash)
      : header_(header), grain_type_(grain_type), fields_(std::move(fields)), hash_(hash) {}

  const header::MgHeader& header() const { return header_; }
  types::GrainType grain_type() const { return grain_type_; }
  // Top-level members under their full field names.
  const Fields& fields() const { return fields_; }
  const Hash& hash() const { return hash_; }

  // Typed getters: absent when the field is missing or of another JSON type.
  std::optional<std::string_view> get_str(std::string_view name) const;
  std::optional<std::int64_t> get_i64(std::string_view name) const;   // integers in range only
  std::optional<std::uint64_t> get_u64(std::string_view name) const;  // non-negative integers
  std::optional<double> get_f64(std::string_view name) const;         // any number
  std::optional<bool> get_bool(std::string_view name) const;
  const Json* find(std::string_view name) const;

  // Restores nine common scalars (each only when found) and the common
  // context ("common_context", else, except for a state, "context").
  void fill_common_scalars(types::GrainCommon& common) const;

  // Typed views for the run and trigger machinery. Lenient about content:
  // members of the wrong type keep the defaults. VAL-E001 for another kind.
  ombry::Result<types::Tool, OmbryError> to_tool() const;
  ombry::Result<types::Workflow, OmbryError> to_workflow() const;
  // Also VAL-E001 when the stored kind is not one of the trigger kinds or
  // "enabled" is not a boolean: a trigger that cannot be read must not fire.
  ombry::Result<types::Trigger, OmbryError> to_trigger() const;

  // {"fields": {...}, "grain_type": "fact", "hash": "<64 hex>",
  //  "header": {"created_at_sec", "flags", "grain_type", "ns_hash", "version"}}
  Json to_json() const;

 private:
  header::MgHeader header_;
  types::GrainType grain_type_;
  Fields fields_;
  Hash hash_;
};

// A JSON array of the grains' JSON forms, in list order.
Json to_json(const std::vector<DeserializedGrain>& grains);

ombry::Result<DeserializedGrain, OmbryError> deserialize_blob(std::span<const std::uint8_t> blob);

// One linear pass over a payload that refuses truncated values, the marker
// 0xc1, more than 255 open containers and container counts that cannot fit
// in the bytes left. It neither decodes nor allocates beyond its stack.
ombry::Result<void, OmbryError> guard_msgpack_shape(std::span<const std::uint8_t> payload);

ombry::Result<Json, OmbryError> msgpack_to_json(const msgpack::Value& value, KeyScope scope);

}  // namespace ombry_core::format::deserialize
