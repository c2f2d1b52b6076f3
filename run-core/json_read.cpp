#include "run-core/json_read.h"

#include <exception>
#include <limits>

namespace ombry_run {

namespace {

constexpr int kMaxDepth = 128;

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

ombry::Result<std::uint64_t, std::string> read_uint(const Json& value, std::uint64_t max,
                                                    std::string_view type) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v <= max) return v;
    } else if (value.get<std::int64_t>() >= 0) {
      auto v = static_cast<std::uint64_t>(value.get<std::int64_t>());
      if (v <= max) return v;
    }
    return ombry::err("invalid value: " + ombry_core::describe_json(value) + ", expected " +
                      std::string(type));
  }
  return ombry::err(invalid_type(value, type));
}

}  // namespace

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + ombry_core::describe_json(found) + ", expected " +
         std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

ombry::Result<std::uint64_t, std::string> read_u64(const Json& value) {
  return read_uint(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

ombry::Result<std::uint32_t, std::string> read_u32(const Json& value) {
  std::uint64_t v = TRY(read_uint(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(v);
}

ombry::Result<std::string, std::string> read_string(const Json& value) {
  if (!value.is_string()) return ombry::err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

ombry::Result<std::size_t, std::string> read_unit_variant(
    const Json& value, const std::vector<std::string_view>& names, std::string_view expected) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = value.get_ptr<const std::string*>();
  } else if (value.is_object()) {
    if (value.size() != 1)
      return ombry::err("invalid value: " + ombry_core::describe_json(value) +
                        ", expected map with a single key");
    name = &value.begin().key();
  } else {
    return ombry::err(invalid_type(value, "string or map"));
  }
  std::size_t index = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) index = i;
  }
  if (index == names.size())
    return ombry::err("unknown variant `" + *name + "`, expected " + std::string(expected));
  if (value.is_object() && !value.begin().value().is_null())
    return ombry::err(invalid_type(value.begin().value(), "unit variant"));
  return index;
}

ombry::Result<void, std::string> read_record(const Json& value, const RecordShape& shape,
                                             const FieldReader& read) {
  const std::size_t count = shape.fields.size();
  if (value.is_array()) {
    if (value.size() < shape.array_min)
      return ombry::err("invalid length " + std::to_string(value.size()) + ", expected struct " +
                        std::string(shape.name) + " with " + std::to_string(count) + " elements");
    if (value.size() > count)
      return ombry::err("invalid length " + std::to_string(value.size()) +
                        ", expected fewer elements in array");
    for (std::size_t i = 0; i < value.size(); ++i) TRY(read(i, value[i]));
    return {};
  }
  if (!value.is_object())
    return ombry::err(invalid_type(value, "struct " + std::string(shape.name)));
  std::vector<bool> seen(count, false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < count; ++i) {
      if (it.key() != shape.fields[i]) continue;
      seen[i] = true;
      TRY(read(i, it.value()));
      break;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!seen[i] && shape.required[i]) return ombry::err(missing_field(shape.fields[i]));
  }
  return {};
}

ombry::Result<std::uint64_t, std::string> read_index_key(const std::string& key, std::uint64_t max,
                                                         std::string_view type) {
  if (key.empty() || !((key[0] >= '0' && key[0] <= '9') || key[0] == '-'))
    return ombry::err(std::string("invalid value: expected key to be a number in quotes"));
  auto number = parse_json_text(key);
  if (!number.ok()) return ombry::err(std::move(number).error());
  return read_uint(*number, max, type);
}

ombry::Result<void, std::string> expect_tuple(const Json& value, std::size_t size) {
  std::string want = "a tuple of size " + std::to_string(size);
  if (!value.is_array()) return ombry::err(invalid_type(value, want));
  if (value.size() < size)
    return ombry::err("invalid length " + std::to_string(value.size()) + ", expected " + want);
  if (value.size() > size)
    return ombry::err("invalid length " + std::to_string(value.size()) +
                      ", expected fewer elements in array");
  return {};
}

ombry::Result<Json, std::string> parse_json_text(std::string_view text) {
  if (!nesting_within(text, kMaxDepth))
    return ombry::err("JSON nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return ombry::err(std::string(e.what()));
  }
}

}  // namespace ombry_run
