#include "fulltext/json_util.h"

#include <set>
#include <vector>

namespace ombry::fulltext::json_util {

Result<Json, JsonError> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  auto cb = [&](int /*depth*/, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json v = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                         /*ignore_comments=*/false);
    if (duplicate) return err(JsonError{false, "duplicate field `" + *duplicate + "`"});
    return v;
  } catch (const Json::parse_error& e) {
    bool eof = e.byte > text.size() ||
               std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos;
    return err(JsonError{eof, e.what()});
  } catch (const std::exception& e) {
    return err(JsonError{false, e.what()});
  }
}

std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

JsonError type_error(const Json& v, std::string_view expected) {
  return {false, "invalid type: " + kind_name(v) + ", expected " + std::string(expected)};
}

Result<const Json*, JsonError> member(const Json& obj, const char* name, const char* record) {
  if (!obj.is_object()) return err(type_error(obj, record));
  auto it = obj.find(name);
  if (it == obj.end()) return err(JsonError{false, std::string("missing field `") + name + "`"});
  return &*it;
}

Result<uint64_t, JsonError> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    return err(JsonError{
        false, "invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected u64"});
  }
  return err(type_error(v, "u64"));
}

Result<uint32_t, JsonError> as_u32(const Json& v) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) {
    return err(JsonError{false, "invalid value: integer `" + v.dump() + "`, expected u32"});
  }
  return err(type_error(v, "u32"));
}

Result<std::string, JsonError> as_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return err(type_error(v, "a string"));
}

Result<bool, JsonError> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return err(type_error(v, "a boolean"));
}

}  // namespace ombry::fulltext::json_util
