// Internal to the serialiser: the payload map under construction, with one
// insert helper per value form. The first failure (text that is not UTF-8)
// is kept and later inserts are ignored, so a kind writer states its table
// row by row and the frame checks once. A JSON value nested too deep is
// left out and noted (Cut); the frame refuses it in its step order.
#pragma once

#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/field_map.h"
#include "core/format/serialize.h"

namespace ombry_core::format::serialize::detail {

// What the JSON conversions left out of the payload: a value nested deeper
// than the shape guard admits, and whether it held a non-finite float.
struct Cut {
  bool deep = false;
  bool non_finite = false;
};

class PayloadWriter {
 public:
  Payload& map() { return map_; }
  bool has(std::string_view key) const { return map_.find(std::string(key)) != map_.end(); }

  void fail(OmbryError e) {
    if (!error_) error_ = std::move(e);
  }
  const std::optional<OmbryError>& error() const { return error_; }
  const Cut& cut() const { return cut_; }

  // NFC text as a value; on failure records FMT-E002 naming `field`.
  std::optional<msgpack::Value> nfc(std::string_view field, std::string_view text);
  // Texts are NFC; an invalid one records FMT-E002 naming `field`.
  std::optional<msgpack::Value> text_array(std::string_view field,
                                           std::span<const std::string> items);
  // A JSON value; a conversion fault records its error naming `field`.
  std::optional<msgpack::Value> json(std::string_view field, const Json& value);
  // As json(), with object keys compacted as field names are.
  std::optional<msgpack::Value> compacted_json(std::string_view field, const Json& value);
  // An array of the JSON values `project` takes from each item; none after
  // the first fault, which json() records.
  template <class Items, class Project = std::identity>
  std::optional<msgpack::Value> json_array(std::string_view field, const Items& items,
                                           Project project = {}) {
    msgpack::Array out;
    out.reserve(std::size(items));
    for (const auto& item : items) {
      auto v = json(field, std::invoke(project, item));
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return msgpack::Value(std::move(out));
  }

  // Inserts under `key` exactly as given.
  void put(std::string_view key, msgpack::Value value) {
    if (!error_) map_.insert_or_assign(std::string(key), std::move(value));
  }
  void put(std::string_view key, std::optional<msgpack::Value> value) {
    if (value) put(key, std::move(*value));
  }

  // The helpers below insert under compact_field(full_name).
  void text(std::string_view full_name, std::string_view value) {
    put(key(full_name), nfc(full_name, value));
  }
  void opt_text(std::string_view full_name, const std::optional<std::string>& value) {
    if (value) text(full_name, *value);
  }
  void text_list(std::string_view full_name, std::span<const std::string> items) {
    put(key(full_name), text_array(full_name, items));
  }
  void boolean(std::string_view full_name, bool value) {
    put(key(full_name), msgpack::Value(value));
  }
  void opt_boolean(std::string_view full_name, const std::optional<bool>& value) {
    if (value) boolean(full_name, *value);
  }
  void uint(std::string_view full_name, std::uint64_t value) {
    put(key(full_name), msgpack::Value(value));
  }
  template <class U>
  void opt_uint(std::string_view full_name, const std::optional<U>& value) {
    if (value) uint(full_name, static_cast<std::uint64_t>(*value));
  }
  void sint(std::string_view full_name, std::int64_t value) {
    put(key(full_name), msgpack::Value::integer(value));
  }
  void opt_sint(std::string_view full_name, const std::optional<std::int64_t>& value) {
    if (value) sint(full_name, *value);
  }
  void real(std::string_view full_name, double value) {
    put(key(full_name), msgpack::Value(value));
  }
  void opt_real(std::string_view full_name, const std::optional<double>& value) {
    if (value) real(full_name, *value);
  }
  void any_json(std::string_view full_name, const Json& value) {
    put(key(full_name), json(full_name, value));
  }
  void opt_json(std::string_view full_name, const std::optional<Json>& value) {
    if (value) any_json(full_name, *value);
  }

  static std::string_view key(std::string_view full_name) {
    return field_map::compact_field(full_name);
  }

 private:
  std::optional<msgpack::Value> named(std::string_view field,
                                      ombry::Result<msgpack::Value, OmbryError> converted);

  Payload map_;
  std::optional<OmbryError> error_;
  Cut cut_;
};

// The full names a kind writes or its typed view reads: an extra field may
// not take any of them.
std::span<const std::string_view> kind_field_names(types::GrainType kind);

// Steps after the kind's entries: common and extra fields, canonical
// encoding, header, size and shape checks, hash.
ombry::Result<types::SerializedGrain, OmbryError> finish_frame(types::GrainType kind,
                                                               const types::GrainCommon& common,
                                                               std::int64_t created_at_ms,
                                                               PayloadWriter&& writer);

}  // namespace ombry_core::format::serialize::detail
