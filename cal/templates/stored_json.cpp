#include "cal/templates/stored_json.h"

#include <set>

namespace ombry_cal::templates::stored_json {

using Json = nlohmann::json;

ombry::Result<Json, std::string> read_object(std::string_view text) {
  bool repeated = false;
  std::string repeated_key;
  std::set<std::string> seen;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!seen.insert(k).second && !repeated) {
        repeated = true;
        repeated_key = k;
      }
    }
    return true;
  };
  Json doc = Json::parse(text.begin(), text.end(), cb, false);
  if (doc.is_discarded()) return ombry::err(std::string("invalid JSON"));
  if (!doc.is_object()) return ombry::err(std::string("expected a JSON object"));
  if (repeated) return ombry::err("duplicate field `" + repeated_key + "`");
  return doc;
}

ombry::Result<std::optional<std::uint64_t>, std::string> optional_time(const Json& doc,
                                                                       const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (!it->is_number_unsigned())
    return ombry::err("invalid type for `" + std::string(key) + "`, expected an unsigned integer");
  return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

std::string string_text(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string time_text(const std::optional<std::uint64_t>& t) {
  return t ? std::to_string(*t) : "null";
}

}  // namespace ombry_cal::templates::stored_json
