// Turns a typed grain into its canonical blob and Hash. One frame serves all
// kinds: the kind writes its own entries into a payload map ordered by key
// bytes, the common fields and the extra fields follow, the map is encoded
// in its canonical forms behind the 9-byte header, size- and shape-checked,
// and hashed. Equal content gives equal bytes: texts are NFC, keys compact
// and sorted, floats always 64-bit and finite.
//
// Texts must be valid UTF-8; any other byte string is refused with FMT-E002
// naming the field, never written or replaced. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "core/error.h"
#include "core/format/msgpack.h"
#include "core/json.h"
#include "core/types/consensus.h"
#include "core/types/consent.h"
#include "core/types/event.h"
#include "core/types/fact.h"
#include "core/types/goal.h"
#include "core/types/grain.h"
#include "core/types/observation.h"
#include "core/types/reasoning.h"
#include "core/types/skill.h"
#include "core/types/state.h"
#include "core/types/tool.h"
#include "core/types/trigger.h"
#include "core/types/workflow.h"

namespace ombry_core::format::serialize {

// Key to value, ordered by the keys' bytes; an insert under a present key
// replaces its value.
using Payload = std::map<std::string, msgpack::Value>;

// Where serialisation reads the time for a grain without `created_at`.
using Clock = ombry::time::ClockFn;

// NFC of the text; FMT-E002 when it is not valid UTF-8.
ombry::Result<std::string, OmbryError> nfc_string(std::string_view text);

// JSON to MessagePack without key compaction: texts and keys NFC, object
// keys in byte order (of two keys that normalise alike the later wins),
// integers in their own form, floats as float 64. Fails with FMT-E002 on
// text that is not UTF-8, and with the shape guard's "msgpack nesting too
// deep" for values nested deeper than any blob may be.
ombry::Result<msgpack::Value, OmbryError> json_to_msgpack(const Json& json);
// As json_to_msgpack, but the first-level keys of an object are compacted.
ombry::Result<msgpack::Value, OmbryError> json_to_msgpack_with_key_compaction(const Json& json);
// An ordered map as a MessagePack map in ascending key order.
msgpack::Value btree_to_msgpack_map(Payload&& map);
// FMT-E001 when a NaN or an infinity occurs anywhere in the value.
ombry::Result<void, OmbryError> reject_non_finite(const msgpack::Value& value);
std::vector<std::uint8_t> encode_value_to_vec(const msgpack::Value& value);

// Inserts the common fields of a grain, then its extra fields. `kind` names
// the grain's kind: an extra field is never written under a name that the
// kind or the common block uses, nor under a compact key of another field,
// so that it can never read back as a real field.
ombry::Result<void, OmbryError> add_common_fields(types::GrainType kind,
                                                  const types::GrainCommon& common,
                                                  std::int64_t created_at_ms, Payload& payload);

// The blob and Hash of one grain. `clock` is read only when the grain has
// no `created_at` (a reading before the epoch counts as 0).
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::Fact& g, Clock clock = ombry::time::wall_now_ms);
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::Event& g, Clock clock = ombry::time::wall_now_ms);
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::State& g, Clock clock = ombry::time::wall_now_ms);
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::Workflow& g, Clock clock = ombry::time::wall_now_ms);
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::Tool& g, Clock clock = ombry::time::wall_now_ms);
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::Observation& g, Clock clock = ombry::time::wall_now_ms);
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::Goal& g, Clock clock = ombry::time::wall_now_ms);
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::Reasoning& g, Clock clock = ombry::time::wall_now_ms);
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::Consensus& g, Clock clock = ombry::time::wall_now_ms);
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::Consent& g, Clock clock = ombry::time::wall_now_ms);
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::Skill& g, Clock clock = ombry::time::wall_now_ms);
ombry::Result<types::SerializedGrain, OmbryError> serialize_grain(
    const types::Trigger& g, Clock clock = ombry::time::wall_now_ms);

}  // namespace ombry_core::format::serialize
