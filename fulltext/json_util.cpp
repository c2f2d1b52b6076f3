#include "fulltext/json_util.h"

#include <set>
#include <vector>

#include "common/utf8.h"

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

namespace ombry::fulltext::json_util {

bool is_valid_utf8(std::string_view s) { return ombry::utf8::is_valid(s); }

// Each byte that starts no well-formed sequence reads as one U+FFFD.
std::string utf8_lossy(std::string_view s) {
  return ombry::utf8::to_lossy(s, ombry::utf8::Replacement::PerByte);
}

}  // namespace ombry::fulltext::json_util

namespace ombry::fulltext::json_util {

// A record's members by name, from an object or from an array in table order.
Result<std::vector<const Json*>, JsonError> record(const Json& v, const char* what,
                                                   std::initializer_list<const char*> names) {
  std::vector<const char*> list(names);
  std::vector<const Json*> out(list.size(), nullptr);
  if (v.is_object()) {
    for (size_t i = 0; i < list.size(); ++i) {
      auto it = v.find(list[i]);
      if (it != v.end()) out[i] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() > list.size()) {
      return err(JsonError{false, "invalid length " + std::to_string(v.size()) + ", expected " +
                                      what + " with " + std::to_string(list.size()) + " elements"});
    }
    for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
  } else {
    return err(json_util::type_error(v, what));
  }
  return out;
}

Result<void, JsonError> require(const std::vector<const Json*>& m, const Json& v, const char* what,
                                std::initializer_list<std::pair<size_t, const char*>> req) {
  for (auto [i, name] : req) {
    if (!m[i]) {
      if (v.is_array()) {
        return err(
            JsonError{false, "invalid length " + std::to_string(v.size()) + ", expected " + what});
      }
      return err(JsonError{false, std::string("missing field `") + name + "`"});
    }
  }
  return {};
}

}  // namespace ombry::fulltext::json_util
