#include "cal/payload/outside.h"

#include "cal/ast_json.h"

namespace ombry_cal::payload {

std::vector<std::string> collect_hashes(const nlohmann::json& doc) {
  struct Item {
    const nlohmann::json* v;
    bool hash;  // the value of a "hash" or "new_hash" member
  };
  std::vector<std::string> out;
  std::vector<Item> work{{&doc, false}};
  std::vector<Item> members;
  while (!work.empty()) {
    Item item = work.back();
    work.pop_back();
    const nlohmann::json& v = *item.v;
    if (item.hash) {
      out.push_back(v.get<std::string>());
    } else if (v.is_array()) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) work.push_back({&*it, false});
    } else if (v.is_object()) {
      members.clear();
      for (auto it = v.begin(); it != v.end(); ++it)
        members.push_back(
            {&*it, (it.key() == "hash" || it.key() == "new_hash") && it->is_string()});
      // Pushed in reverse so members are visited in ascending name order.
      work.insert(work.end(), members.rbegin(), members.rend());
    }
  }
  return out;
}

nlohmann::json declared_params_json(const std::vector<QueryParam>& params) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : params) {
    nlohmann::json o = {{"name", p.name}};
    if (p.default_value) o["default"] = to_json_value(*p.default_value);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace ombry_cal::payload
