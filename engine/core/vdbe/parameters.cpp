#include "engine/core/vdbe/parameters.h"

#include <algorithm>

namespace qorda_core::vdbe {

void Parameters::push_index(std::size_t i) {
  if (next_index <= i) next_index = i + 1;
  if (present.insert(i).second) list.push_back(Parameter{std::nullopt, i});
}

std::size_t Parameters::push_named(std::string name, std::size_t i) {
  if (next_index <= i) next_index = i + 1;
  if (index_to_name.count(i)) return i;
  if (present.count(i)) {
    std::erase_if(list, [&](const Parameter& p) { return p.index == i; });
  }
  present.insert(i);
  name_to_index.emplace(name, i);
  index_to_name[i] = name;
  list.push_back(Parameter{std::move(name), i});
  return i;
}

void Parameters::dedup_consecutive() {
  auto end = std::unique(list.begin(), list.end(),
                         [](const Parameter& a, const Parameter& b) { return a.index == b.index; });
  list.erase(end, list.end());
}

std::optional<std::size_t> Parameters::index_of(std::string_view name) const {
  auto it = name_to_index.find(std::string(name));
  if (it == name_to_index.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> Parameters::name_of(std::size_t index) const {
  auto it = index_to_name.find(index);
  if (it == index_to_name.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string Parameters::debug() const {
  std::string out = "Parameters { next_index: " + std::to_string(next_index) + ", list: [";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].name ? "Named(\"" + *list[i].name + "\", " + std::to_string(list[i].index) + ")"
                        : "Indexed(" + std::to_string(list[i].index) + ")";
  }
  return out + "] }";
}

}  // namespace qorda_core::vdbe
