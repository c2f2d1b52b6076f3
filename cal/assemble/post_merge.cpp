#include "cal/assemble/post_merge.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "cal/executor/field.h"
#include "cal/text.h"

namespace ombry_cal::assemble {

namespace {

using WK = WithOption::Kind;
using json = nlohmann::json;

std::string str_member(const json& fields, const char* key) {
  if (!fields.is_object()) return "";
  auto it = fields.find(key);
  return it != fields.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string comparison_text(const CalGrainResult& g) {
  if (g.grain_type == "fact") {
    std::string t = str_member(g.fields, "subject") + " " + str_member(g.fields, "relation") + " " +
                    str_member(g.fields, "object");
    return std::string(text::trim_unicode_space(t));
  }
  if (g.fields.is_object()) {
    for (const char* k :
         {"content", "description", "subject", "title", "goal", "query", "result", "output"}) {
      auto it = g.fields.find(k);
      if (it != g.fields.end() && it->is_string() &&
          !text::trim_unicode_space(it->get_ref<const std::string&>()).empty())
        return it->get<std::string>();
    }
  }
  return g.grain_type;
}

void near_dedup(std::vector<CalGrainResult>& gs) {
  std::vector<std::string> accepted;
  std::erase_if(gs, [&](const CalGrainResult& g) {
    std::string t = comparison_text(g);
    for (const auto& a : accepted)
      if (executor::text_similarity(t, a) >= kNearDuplicate) return true;
    accepted.push_back(std::move(t));
    return false;
  });
}

void field_dedup(std::vector<CalGrainResult>& gs, const std::string& field) {
  std::set<std::string> seen;
  std::erase_if(gs, [&](const CalGrainResult& g) {
    auto key = executor::dedup_key(g, field);
    return key && !seen.insert(*key).second;
  });
}

void newest_wins(std::vector<CalGrainResult>& gs) {
  std::map<std::pair<std::string, std::string>,
           std::vector<std::tuple<std::int64_t, std::size_t, std::string>>>
      groups;
  for (std::size_t p = 0; p < gs.size(); ++p) {
    const json& f = gs[p].fields;
    if (!f.is_object()) continue;
    std::string s = str_member(f, "subject");
    std::string r = str_member(f, "relation");
    if (s.empty() && r.empty()) continue;
    std::int64_t at = 0;
    auto it = f.find("created_at");
    if (it != f.end() && it->is_number_integer()) {
      if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        at = u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
      } else {
        at = it->get<std::int64_t>();
      }
    }
    groups[{s, r}].emplace_back(at, p, str_member(f, "object"));
  }
  std::set<std::size_t> drop;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    const std::string& first_object = std::get<2>(members.front());
    bool all_same = std::all_of(members.begin(), members.end(),
                                [&](const auto& m) { return std::get<2>(m) == first_object; });
    if (all_same) continue;
    auto winner =
        *std::max_element(members.begin(), members.end(), [](const auto& a, const auto& b) {
          return std::tie(std::get<0>(a), std::get<1>(a)) <
                 std::tie(std::get<0>(b), std::get<1>(b));
        });
    for (const auto& m : members)
      if (std::get<1>(m) != std::get<1>(winner)) drop.insert(std::get<1>(m));
  }
  std::vector<CalGrainResult> kept;
  for (std::size_t p = 0; p < gs.size(); ++p)
    if (!drop.contains(p)) kept.push_back(std::move(gs[p]));
  gs = std::move(kept);
}

}  // namespace

void apply_assemble_post_merge_options(payload::Assembled& a,
                                       const std::vector<WithOption>& options) {
  auto& gs = a.grains;
  for (const auto& o : options) {
    switch (o.kind) {
      case WK::diversity:
        if (gs.size() >= 2)
          std::stable_sort(
              gs.begin(), gs.end(),
              [](const CalGrainResult& x, const CalGrainResult& y) { return x.score > y.score; });
        break;
      case WK::dedup:
        if (o.text) {
          field_dedup(gs, *o.text);
        } else {
          near_dedup(gs);
        }
        break;
      case WK::conflict_resolution:
        newest_wins(gs);
        break;
      case WK::min_score: {
        double floor = o.number.value_or(0.0);
        std::erase_if(gs, [&](const CalGrainResult& g) {
          return !g.is_deterministic && !(g.score >= floor);
        });
        break;
      }
      default:
        break;
    }
  }
  a.total_available = gs.size();
  a.progressive = false;
}

}  // namespace ombry_cal::assemble
