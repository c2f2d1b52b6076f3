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

namespace ombry::fulltext::json_util {

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_seq_len(std::string_view s, size_t i) {
  const auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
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
