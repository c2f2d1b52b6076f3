#include "cal/ombry_facade/hit_shaping.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "cal/ombry_facade/ombry_facade.h"
#include "core/types/registry.h"

namespace ombry_cal::ombry_facade {

namespace {

using facade::SearchHit;

constexpr double kHourMs = 3'600'000.0;

std::optional<std::string> text_of(const SearchHit& h, const char* name) {
  auto it = h.grain.find(name);
  if (it == h.grain.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::optional<std::int64_t> created_at(const SearchHit& h) {
  auto it = h.grain.find("created_at");
  if (it == h.grain.end()) return std::nullopt;
  return ombry_core::json_as_i64(it->second);
}

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string relative_time_label(std::int64_t d) {
  struct Unit {
    std::int64_t below;
    std::int64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {3'600'000, 60'000, "minute"},
      {86'400'000, 3'600'000, "hour"},
      {604'800'000, 86'400'000, "day"},
      {2'592'000'000, 604'800'000, "week"},
      {31'536'000'000, 2'592'000'000, "month"},
  };
  if (d < 60'000) return "just now";
  const char* unit = "year";
  std::int64_t n = d / 31'536'000'000;
  for (const Unit& u : kUnits) {
    if (d < u.below) {
      unit = u.name;
      n = d / u.size;
      break;
    }
  }
  if (n == 1) return std::string("1 ") + unit + " ago";
  return std::to_string(n) + " " + unit + "s ago";
}

void rerank_by_recency(std::vector<SearchHit>& hits, double weight, std::uint64_t limit,
                       std::int64_t now) {
  double n = static_cast<double>(std::max<std::size_t>(hits.size(), 1));
  double w = std::min(weight, 1.0);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    SearchHit& h = hits[i];
    double rank = 1.0 - static_cast<double>(i) / n;
    if (text_of(h, "temporal_type") == "state") {
      h.score = rank;
      continue;
    }
    double recency = 1.0;
    if (auto t = created_at(h)) {
      double age = std::max(0.0, static_cast<double>(now) - static_cast<double>(*t));
      recency = 1.0 / (1.0 + age / kHourMs);
    }
    h.score = rank * (1.0 - w) + recency * w;
  }
  // NaN compares as equal, so equal or unordered scores keep their order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  if (hits.size() > limit) hits.resize(limit);
}

void resolve_conflicts(std::vector<SearchHit>& hits) {
  std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, facade::Hash>> winners;
  for (const SearchHit& h : hits) {
    auto s = text_of(h, "subject");
    auto r = text_of(h, "relation");
    if (!s || !r) continue;
    std::int64_t t = created_at(h).value_or(0);
    auto [it, fresh] = winners.try_emplace({*s, *r}, t, h.hash);
    if (!fresh && (t > it->second.first || (t == it->second.first && h.hash > it->second.second)))
      it->second = {t, h.hash};
  }
  std::erase_if(hits, [&](const SearchHit& h) {
    auto s = text_of(h, "subject");
    auto r = text_of(h, "relation");
    return s && r && winners.at({*s, *r}).second != h.hash;
  });
}

void label_relative_time(std::vector<SearchHit>& hits, std::int64_t now) {
  for (SearchHit& h : hits) {
    if (auto t = created_at(h)) {
      h.relative_time = relative_time_label(now - *t);
    } else {
      h.relative_time.reset();
    }
  }
}

void explain_hits(std::vector<SearchHit>& hits, const facade::RecallParams& p,
                  const std::vector<std::string>& subjects) {
  for (SearchHit& h : hits) {
    std::vector<std::string> parts;
    if (auto s = text_of(h, "subject");
        s && std::find(subjects.begin(), subjects.end(), *s) != subjects.end())
      parts.push_back("anchored on subject " + in_quotes(*s));
    if (p.query) parts.push_back("matched the free-text query " + in_quotes(*p.query));
    if (p.relation) {
      parts.push_back("relation is " + in_quotes(*p.relation));
    } else if (auto r = text_of(h, "relation"); p.relations && r) {
      parts.push_back("relation is " + in_quotes(*r));
    }
    if (parts.empty()) {
      if (p.grain_type) {
        auto kind = static_cast<ombry_core::types::GrainType>(*p.grain_type);
        parts.push_back("recent " + std::string(ombry_core::types::as_str(kind)) +
                        " in this namespace");
      } else {
        parts.emplace_back("recent grain in this namespace");
      }
    }
    if (h.superseded.value_or(false)) parts.emplace_back("included as history by WITH superseded");
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
    h.explanation = std::move(text);
  }
}

void shape_hits(std::vector<SearchHit>& hits, const facade::RecallParams& p,
                const std::vector<std::string>& subjects, std::uint64_t limit, std::int64_t now,
                const std::function<void(std::vector<SearchHit>&)>& mark_superseded) {
  if (p.recency_weight && *p.recency_weight > 0.0)
    rerank_by_recency(hits, *p.recency_weight, limit, now);
  if (mark_superseded) mark_superseded(hits);
  if (p.conflict_resolution) resolve_conflicts(hits);
  if (p.annotate_relative_time) label_relative_time(hits, now);
  if (p.explanation) explain_hits(hits, p, subjects);
}

}  // namespace ombry_cal::ombry_facade
