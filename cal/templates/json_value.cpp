#include "cal/templates/json_value.h"

#include <cmath>
#include <limits>

namespace ombry_cal::templates::json_value {

using Json = nlohmann::json;

std::string compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

ResolvedValue from_json(const Json& v, Arrays arrays) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return ResolvedValue::boolean(v.get<bool>());
    case Json::value_t::number_integer:
      return ResolvedValue::integer(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return ResolvedValue::integer(static_cast<std::int64_t>(u));
      return ResolvedValue::floating(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return ResolvedValue::floating(v.get<double>());
    case Json::value_t::string:
      return ResolvedValue::str(v.get<std::string>());
    case Json::value_t::array:
      if (arrays == Arrays::as_list) {
        std::vector<std::string> items;
        for (const auto& e : v) items.push_back(e.is_string() ? e.get<std::string>() : compact(e));
        return ResolvedValue::list(std::move(items));
      }
      return ResolvedValue::str(compact(v));
    default:
      return ResolvedValue::str(compact(v));
  }
}

}  // namespace ombry_cal::templates::json_value
