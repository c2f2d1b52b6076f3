// HISTORY and DIFF: the versions of one grain's subject and relation, the
// merged versions of every grain a WHERE finds, and the field-by-field
// difference of two grains. Hash texts go back into answers as written.
#include <unordered_set>

#include "cal/executor/executor.h"
#include "cal/executor/field.h"
#include "cal/executor/hits.h"

namespace ombry_cal::executor {

namespace {

using json = nlohmann::json;

std::string member_text(const json& grain, const char* key) {
  if (!grain.is_object()) return "";
  auto it = grain.find(key);
  return it != grain.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string member_text(const std::map<std::string, json>& grain, const char* key) {
  auto it = grain.find(key);
  return it != grain.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

CalVersionResult version_result(const facade::VersionEntry& v) {
  CalVersionResult r;
  r.hash = v.hash.to_hex();
  r.object = v.object;
  r.created_at = v.created_at;
  r.confidence = v.confidence;
  if (v.superseded_by) r.superseded_by = v.superseded_by->to_hex();
  return r;
}

CalResult<facade::Hash> decode_hash(const std::string& text, std::optional<Span> span) {
  auto h = facade::Hash::from_hex(text);
  if (!h.ok()) return ombry::err(cal_error(CalErrorKind::InvalidHash, text).at(span));
  return *h;
}

bool is_integer(const json& v) { return v.is_number_integer(); }

}  // namespace

bool json_strictly_equal(const json& a, const json& b) {
  // Stored values may nest deeply; compare with an explicit stack. Unlike
  // the library's equality, an integer never equals a float.
  std::vector<std::pair<const json*, const json*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->is_number() && y->is_number()) {
      if (is_integer(*x) != is_integer(*y)) return false;
      if (*x != *y) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    if (x->is_object()) {
      if (x->size() != y->size()) return false;
      auto i = x->begin();
      auto j = y->begin();
      for (; i != x->end(); ++i, ++j) {
        if (i.key() != j.key()) return false;
        work.push_back({&*i, &*j});
      }
    } else if (x->is_array()) {
      if (x->size() != y->size()) return false;
      for (std::size_t k = 0; k < x->size(); ++k) work.push_back({&(*x)[k], &(*y)[k]});
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

CalResult<CalResultPayload> CalExecutor::execute_history(const HistoryStmt& s,
                                                         std::optional<Span> span,
                                                         const CalStoreFacade& f, const CalQuery& q,
                                                         Warnings& w) const {
  if (s.diff_target) {
    facade::Hash source = TRY(decode_hash(s.hash, span));
    facade::Hash target = TRY(decode_hash(*s.diff_target, span));
    auto fetch = [&](const facade::Hash& h, const std::string& text,
                     const char* side) -> CalResult<json> {
      auto g = f.get(h);
      if (g.ok()) return std::move(*g);
      const auto& e = g.error();
      if (e.kind() == ombry_core::ErrorKind::NotFound)
        return ombry::err(cal_error(CalErrorKind::GrainNotFound, text).at(span));
      if (e.kind() == ombry_core::ErrorKind::Crypto) {
        CalError err =
            cal_error(CalErrorKind::CryptoError,
                      std::string("DIFF ") + side + " grain decrypt failed: " + e.message())
                .at(span);
        err.wrapped_code = "CRY-E001";
        return ombry::err(std::move(err));
      }
      return ombry::err(map_store_err(e, span));
    };
    json a = TRY(fetch(source, s.hash, "source"));
    json b = TRY(fetch(target, *s.diff_target, "target"));
    if (member_text(a, "subject") != member_text(b, "subject") ||
        member_text(a, "relation") != member_text(b, "relation"))
      w.push_back(std::string(direct_warning::kDiffTargetsDiffer));
    if (!a.is_object()) a = json::object();
    if (!b.is_object()) b = json::object();
    payload::Diff out;
    out.source_hash = s.hash;
    out.target_hash = *s.diff_target;
    // Object members are kept in byte order, so each run comes out sorted.
    auto one_side = [&](FieldDiff::Kind kind, const json& from, const json& other) {
      for (auto it = from.begin(); it != from.end(); ++it) {
        if (other.contains(it.key())) continue;
        FieldDiff d;
        d.kind = kind;
        d.field = it.key();
        d.value = *it;
        out.changes.push_back(std::move(d));
      }
    };
    one_side(FieldDiff::Kind::added, b, a);
    one_side(FieldDiff::Kind::removed, a, b);
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || json_strictly_equal(*it, *other)) continue;
      FieldDiff d;
      d.kind = FieldDiff::Kind::changed;
      d.field = it.key();
      d.old_value = *it;
      d.new_value = *other;
      out.changes.push_back(std::move(d));
    }
    return CalResultPayload{std::move(out)};
  }

  if (!s.hash.empty()) {
    facade::Hash h = TRY(decode_hash(s.hash, span));
    auto g = f.get(h);
    if (!g.ok()) {
      if (g.error().kind() == ombry_core::ErrorKind::NotFound)
        return CalResultPayload{payload::Unsupported{"history", "grain not found: " + s.hash}};
      return ombry::err(map_store_err(g.error(), span));
    }
    auto versions = f.get_history(member_text(*g, "namespace"), member_text(*g, "subject"),
                                  member_text(*g, "relation"));
    if (!versions.ok()) return ombry::err(map_store_err(versions.error(), span));
    payload::History out;
    for (const auto& v : *versions) out.versions.push_back(version_result(v));
    return CalResultPayload{std::move(out)};
  }

  if (!s.where_clause)
    return ombry::err(cal_error(CalErrorKind::InvalidHash, std::string()).at(span));

  const Condition& cond = s.where_clause->condition;
  RecallParams r;
  TRY(apply_where_clause(cond, r, w, q.let_values));
  std::optional<Condition> residual = TRY(plan_residual_where(cond, std::nullopt, w));
  if (config_.pinned_namespace) {
    r.namespace_ = config_.pinned_namespace;
    r.namespaces.reset();
  }
  if (config_.pinned_user) r.user_id = config_.pinned_user;
  if (!r.limit) r.limit = residual ? effective_cap(f) : 10;
  auto hits = f.recall(r);
  if (!hits.ok()) return ombry::err(map_store_err(hits.error(), span));
  std::vector<bool> keep(hits->size(), true);
  if (residual) {
    auto results = hits_to_grain_results(*hits);
    for (std::size_t i = 0; i < results.size(); ++i)
      keep[i] = grain_condition_truth(results[i], *residual) == Truth::true_;
  }
  payload::History out;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < hits->size(); ++i) {
    if (!keep[i]) continue;
    const auto& grain = (*hits)[i].grain;
    auto versions = f.get_history(member_text(grain, "namespace"), member_text(grain, "subject"),
                                  member_text(grain, "relation"));
    if (!versions.ok()) continue;
    for (const auto& v : *versions) {
      CalVersionResult vr = version_result(v);
      if (seen.insert(vr.hash).second) out.versions.push_back(std::move(vr));
    }
  }
  return CalResultPayload{std::move(out)};
}

}  // namespace ombry_cal::executor
