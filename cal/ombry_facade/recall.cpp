// RECALL through the facade: the namespace set and its read rights, the
// choice of store read, the filter chain, the limit, then the shaping
// steps of hit_shaping.cpp.
#include <algorithm>
#include <cmath>
#include <set>

#include "cal/ombry_facade/hit_shaping.h"
#include "cal/ombry_facade/ombry_facade.h"
#include "core/ns.h"
#include "core/types/registry.h"

namespace ombry_cal::ombry_facade {

namespace {

using ombry_core::ns::NsScope;

constexpr std::uint64_t kDefaultLimit = 16;

std::optional<std::string_view> text_field(const SearchHit& h, std::string_view name) {
  auto it = h.grain.find(std::string(name));
  if (it == h.grain.end() || !it->second.is_string()) return std::nullopt;
  return std::string_view(it->second.get_ref<const std::string&>());
}

bool in_list(const std::optional<std::string_view>& v, const std::vector<std::string>& list) {
  return v && std::find(list.begin(), list.end(), *v) != list.end();
}

std::vector<std::string> tags_of(const SearchHit& h) {
  std::vector<std::string> tags;
  auto it = h.grain.find("structural_tags");
  if (it == h.grain.end() || !it->second.is_array()) return tags;
  for (const Json& t : it->second)
    if (t.is_string()) tags.push_back(t.get<std::string>());
  return tags;
}

std::int64_t created_at_of(const SearchHit& h) {
  auto it = h.grain.find("created_at");
  if (it == h.grain.end()) return 0;
  return ombry_core::json_as_i64(it->second).value_or(0);
}

// Step 13: a grain that fails one test is dropped.
bool passes_filters(const SearchHit& h, const RecallParams& p, bool structural, bool multi_ns,
                    const std::vector<std::string>& ns_set) {
  if (multi_ns) {
    std::string ns(text_field(h, "namespace").value_or("shared"));
    if (!std::binary_search(ns_set.begin(), ns_set.end(), ns)) return false;
  }
  if (structural && p.relation && text_field(h, "relation") != std::string_view(*p.relation))
    return false;
  if (p.object && text_field(h, "object") != std::string_view(*p.object)) return false;
  if (p.subjects && !in_list(text_field(h, "subject"), *p.subjects)) return false;
  if (p.relations && !in_list(text_field(h, "relation"), *p.relations)) return false;
  if (p.objects && !in_list(text_field(h, "object"), *p.objects)) return false;
  if ((p.required_tags && !p.required_tags->empty()) ||
      (p.excluded_tags && !p.excluded_tags->empty())) {
    std::vector<std::string> tags = tags_of(h);
    auto has = [&](const std::string& t) {
      return std::find(tags.begin(), tags.end(), t) != tags.end();
    };
    if (p.required_tags && !std::all_of(p.required_tags->begin(), p.required_tags->end(), has))
      return false;
    if (p.excluded_tags && std::any_of(p.excluded_tags->begin(), p.excluded_tags->end(), has))
      return false;
  }
  if (p.grain_type && h.grain_kind != *p.grain_type) return false;
  std::int64_t t = created_at_of(h);
  if (p.since && t < *p.since) return false;
  if (p.until && t > *p.until) return false;
  if (p.min_confidence) {
    double c = 0.0;
    if (auto it = h.grain.find("confidence"); it != h.grain.end())
      c = ombry_core::json_as_f64(it->second).value_or(0.0);
    if (!(c >= *p.min_confidence)) return false;
  }
  return true;
}

}  // namespace

SearchHit hit(DeserializedGrain grain, float score) {
  SearchHit h;
  h.hash = grain.hash();
  h.grain_kind = static_cast<std::uint8_t>(grain.grain_type());
  h.score = static_cast<double>(score);
  for (auto& [k, v] : grain.fields()) h.grain.emplace(k, v);
  return h;
}

Json grain_json(const DeserializedGrain& grain) {
  Json fields = Json::object();
  for (const auto& [k, v] : grain.fields()) fields[k] = v;
  Json out = Json::object();
  out["fields"] = std::move(fields);
  out["hash"] = grain.hash().to_hex();
  out["type"] = std::string(ombry_core::types::as_str(grain.grain_type()));
  return out;
}

StoreResult<std::vector<SearchHit>> OmbryFacade::recall(const RecallParams& p) const {
  // 1. A present but empty list matches nothing.
  if ((p.subjects && p.subjects->empty()) || (p.relations && p.relations->empty()) ||
      (p.objects && p.objects->empty()))
    return std::vector<SearchHit>{};

  // 2-3. The namespace texts; none at all needs read on "*".
  std::vector<std::string> texts;
  if (p.namespaces) {
    texts = *p.namespaces;
  } else if (p.namespace_) {
    texts.push_back(*p.namespace_);
  } else if (default_namespace_) {
    texts.push_back(*default_namespace_);
  }
  bool no_text = texts.empty();
  if (no_text) TRY(rights().check(Verb::Read, "*"));

  // 4. Every text belongs to one memory: this one, or one mount's, whose
  // inner names follow the alias and its dot.
  std::optional<std::string> memory;
  std::vector<std::pair<std::string, NsScope>> scopes;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    std::optional<std::string> alias;
    std::string inner = t;
    if (auto dot = t.find('.'); dot != std::string::npos && !mounts_.empty() &&
                                mounts_.find(std::string_view(t).substr(0, dot)) != mounts_.end()) {
      alias = t.substr(0, dot);
      inner = t.substr(dot + 1);
    }
    if (i == 0) {
      memory = alias;
    } else if (alias != memory) {
      return ombry::err(OmbryError::validation(
          "a namespace set cannot span mounted memories in one RECALL \xE2\x80\x94 query each "
          "store separately, or ASSEMBLE with one source per store"));
    }
    scopes.emplace_back(inner, TRY(NsScope::parse(inner)));
  }
  // 5. Exact scopes are checked now, on their inner names; prefix scopes
  // member by member.
  for (const auto& [t, scope] : scopes)
    if (std::holds_alternative<NsScope::Exact>(scope.value)) TRY(rights().check(Verb::Read, t));

  std::vector<std::string> subject_list;
  if (p.subject) {
    subject_list.push_back(*p.subject);
  } else if (p.subjects) {
    subject_list = *p.subjects;
  }
  bool structural = !p.query && subject_list.empty();
  bool current_only = p.current_only.value_or(true);

  std::mutex* store_mutex = &store_mutex_;
  ombry_store::Ombry* store = &store_;
  if (memory) {
    const Mount& m = *mounts_.find(*memory)->second;
    store_mutex = &m.mutex;
    store = &m.store;
  }

  std::vector<SearchHit> results;
  std::vector<std::string> ns_list;
  std::uint64_t limit = 0;
  {
    // 6. The store lock covers the namespace expansion and the reads.
    std::lock_guard<std::mutex> lock(*store_mutex);
    std::shared_ptr<const AuthzSet> r = rights_snapshot();
    std::set<std::string> ns_set;
    for (const auto& [t, scope] : scopes) {
      if (std::holds_alternative<NsScope::Exact>(scope.value)) {
        ns_set.insert(t);
        continue;
      }
      std::vector<std::string> members = TRY(store->namespaces_in_scope(scope));
      for (std::string& m : members) {
        if (!r->unrestricted && !r->allows(Verb::Read, m)) {
          return ombry::err(OmbryError(
              ombry_core::ErrorKind::AuthorizationDenied,
              "principal " + r->principal + " lacks read on part of scope " + Json(t).dump() +
                  " \xE2\x80\x94 the prefix covers a namespace outside this session's grants"));
        }
        ns_set.insert(std::move(m));
      }
    }
    if (ns_set.empty()) {
      if (!no_text) return std::vector<SearchHit>{};
      ns_set.insert("shared");
    }
    ns_list.assign(ns_set.begin(), ns_set.end());
    bool multi = ns_list.size() >= 2;

    // 8. The effective limit.
    std::uint64_t cap = store->read_only() ? 100000 : 1000;
    limit = std::min(p.limit.value_or(kDefaultLimit), cap);
    std::uint64_t pool = limit * 4;

    // 10. The read.
    if (p.session_id && structural) {
      std::vector<DeserializedGrain> grains =
          multi ? TRY(store->recent_in_session_scoped(ns_list, *p.session_id, p.grain_type, pool,
                                                      current_only))
                : TRY(store->recent_in_session(ns_list.front(), *p.session_id, p.grain_type, pool,
                                               current_only));
      for (DeserializedGrain& g : grains) results.push_back(hit(std::move(g), 1.0F));
    } else if (structural) {
      // Ordered read: L itself; recency read: the pool, newest stored first.
      const bool ordered = p.order && p.grain_type && p.order->first == "created_at";
      if (!ordered && !p.grain_type)
        return ombry::err(OmbryError::validation(
            "RECALL needs a subject filter, a free-text (LIKE) query, or a specific grain type "
            "with RECENT/LIMIT"));
      const std::uint8_t order = !ordered ? 0 : (p.order->second ? 1 : 2);
      const std::uint64_t n = ordered ? limit : pool;
      std::vector<DeserializedGrain> grains =
          multi ? TRY(store->recent_ordered_scoped(ns_list, p.grain_type, n, current_only, order))
                : TRY(store->recent_ordered(ns_list.front(), p.grain_type, n, current_only, order));
      for (DeserializedGrain& g : grains) results.push_back(hit(std::move(g), 1.0F));
    }
    auto hybrid = [&](const std::optional<std::string>& subject,
                      const std::optional<std::string>& relation, std::uint64_t k,
                      const ombry_store::HybridOptions& options)
        -> StoreResult<std::vector<ombry_store::ScoredGrain>> {
      if (multi)
        return store->recall_hybrid_scoped_scored(ns_list, subject, relation, p.query, k,
                                                  recall_deadline_, options);
      return store->recall_hybrid_scored(ns_list.front(), subject, relation, p.query, k,
                                         recall_deadline_, options);
    };
    if (!structural) {
      ombry_store::HybridOptions options;
      options.diversity = p.diversity;
      options.expand = p.query_expansion;
      options.rerank = p.rerank.has_value();
      options.include_superseded = !current_only;
      if (subject_list.size() <= 1) {
        std::optional<std::string> subject;
        if (!subject_list.empty()) subject = subject_list.front();
        for (auto& g : TRY(hybrid(subject, p.relation, pool, options)))
          results.push_back(hit(std::move(g.grain), g.score));
      } else {
        std::set<Hash> seen;
        for (const std::string& s : subject_list) {
          for (auto& g : TRY(hybrid(s, p.relation, pool, options))) {
            if (!seen.insert(g.grain.hash()).second) continue;
            results.push_back(hit(std::move(g.grain), g.score));
          }
        }
        std::stable_sort(results.begin(), results.end(),
                         [](const SearchHit& a, const SearchHit& b) {
                           return created_at_of(a) > created_at_of(b);
                         });
      }
      if (!p.query)
        for (SearchHit& h : results) h.score = 1.0;
    }

    // 11. Multi-hop: the subjects and objects met become the next reads'
    // subjects; hop grains never score above the weakest first hit.
    if (p.multi_hop && p.hops > 0) {
      std::set<Hash> seen;
      double floor = 1.0;
      for (const SearchHit& h : results) {
        seen.insert(h.hash);
        if (!std::isnan(h.score)) floor = std::min(floor, h.score);
      }
      std::set<std::string> met;
      std::vector<std::string> frontier;
      auto meet = [&](const SearchHit& h, std::vector<std::string>& into) {
        for (const char* field : {"subject", "object"}) {
          auto v = text_field(h, field);
          if (v && !v->empty() && met.insert(std::string(*v)).second) into.emplace_back(*v);
        }
      };
      for (std::size_t i = 0; i < results.size() && i < 8; ++i) meet(results[i], frontier);
      ombry_store::HybridOptions plain;
      for (std::uint8_t hop = 0; hop < p.hops && !frontier.empty() && results.size() < pool;
           ++hop) {
        std::vector<std::string> next;
        for (const std::string& text : frontier) {
          if (results.size() >= pool) break;
          // A failing hop read adds nothing.
          std::vector<ombry_store::ScoredGrain> found;
          if (auto by_subject = hybrid(text, std::nullopt, 8, plain); by_subject.ok())
            found = std::move(by_subject).value();
          for (const std::string& ns : ns_list) {
            auto by_object = store->grains_by_object(ns, text, 8);
            if (!by_object.ok()) continue;
            for (DeserializedGrain& g : *by_object) found.push_back({std::move(g), 1.0F});
          }
          for (auto& g : found) {
            if (!seen.insert(g.grain.hash()).second) continue;
            double score = (p.query ? static_cast<double>(g.score) : 1.0) * floor;
            results.push_back(hit(std::move(g.grain), 1.0F));
            results.back().score = score;
            meet(results.back(), next);
          }
        }
        frontier = std::move(next);
      }
    }
  }

  // 13-14. Filters, then at most L unless recency re-ranking takes them all.
  bool rerank_recency = p.recency_weight && *p.recency_weight > 0.0;
  std::vector<SearchHit> hits;
  for (SearchHit& h : results) {
    if (!passes_filters(h, p, structural, ns_list.size() >= 2, ns_list)) continue;
    if (!rerank_recency && hits.size() >= limit) break;
    hits.push_back(std::move(h));
  }

  // 15. Shaping; history grains are marked with their successors between
  // the recency and the conflict steps.
  shape_hits(hits, p, subject_list, limit, now(), [&](std::vector<SearchHit>& shaped) {
    if (current_only || shaped.empty()) return;
    std::vector<Hash> hashes;
    for (const SearchHit& h : shaped) hashes.push_back(h.hash);
    auto map = [&] {
      std::lock_guard<std::mutex> lock(*store_mutex);
      return store->supersession_map(hashes);
    }();
    if (!map.ok()) return;
    for (SearchHit& h : shaped) {
      auto it = map->find(h.hash);
      h.superseded = it != map->end();
      if (*h.superseded) h.superseded_by = it->second;
    }
  });
  return hits;
}

}  // namespace ombry_cal::ombry_facade
