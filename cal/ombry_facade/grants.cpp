// GRANT, REVOKE and SHOW GRANTS: a principal's rights as grant facts in
// "agent:authz" (subject the principal, relation "mg:permits", object the
// grant text). GRANT adds a fact, REVOKE supersedes facts with narrowed
// ones, SHOW GRANTS lists them.
#include <algorithm>

#include "cal/ombry_facade/ombry_facade.h"
#include "core/types/fact.h"
#include "core/unicode.h"

namespace ombry_cal::ombry_facade {

namespace {

using ombry_core::authz::Grant;
namespace unicode = ombry_core::unicode;

constexpr const char* kAuthzNs = "agent:authz";
constexpr const char* kPermits = "mg:permits";
constexpr std::size_t kMaxGrantFacts = 256;

bool shares_verb(const Grant& a, const Grant& b) {
  return std::any_of(a.verbs.begin(), a.verbs.end(), [&](Verb v) {
    return std::find(b.verbs.begin(), b.verbs.end(), v) != b.verbs.end();
  });
}

}  // namespace

StoreResult<Grant> parse_grant_parts(const std::string& principal,
                                     const std::vector<std::string>& verbs,
                                     const std::vector<std::string>& namespaces) {
  if (ombry_core::unicode::trim(principal).empty())
    return ombry::err(OmbryError::validation("empty principal"));
  if (verbs.empty()) return ombry::err(OmbryError::validation("no verbs named"));
  Grant g;
  for (const std::string& text : verbs) {
    Verb v = TRY(ombry_core::authz::parse_verb(text));
    if (std::find(g.verbs.begin(), g.verbs.end(), v) == g.verbs.end()) g.verbs.push_back(v);
  }
  g.namespaces = namespaces.empty() ? std::vector<std::string>{"*"} : namespaces;
  for (const std::string& ns : g.namespaces) {
    if (ombry_core::unicode::trim(ns).empty())
      return ombry::err(OmbryError::validation("empty namespace"));
    if (ns != "*" && ns.find('*') != std::string::npos) {
      return ombry::err(OmbryError::validation(
          "grants take exact namespaces or `*` (got " + unicode::quoted(ns) +
          "): prefix patterns are a recall scope, not a grant scope \xE2\x80\x94 grant each "
          "namespace, or `*`"));
    }
  }
  return g;
}

namespace {

ombry_core::types::Fact grant_fact(const std::string& principal, const std::string& object,
                                   Json context, std::int64_t now) {
  ombry_core::types::Fact f(principal, kPermits, object);
  f.common.namespace_ = kAuthzNs;
  f.common.created_at = std::max<std::int64_t>(now, 0);
  f.common.context = std::move(context);
  return f;
}

}  // namespace

StoreResult<Hash> OmbryFacade::cal_grant(const std::string& principal,
                                         const std::vector<std::string>& verbs,
                                         const std::vector<std::string>& namespaces,
                                         const std::optional<std::string>& reason) const {
  TRY(check_verb(Verb::Admin, "*"));
  Grant g = TRY(parse_grant_parts(principal, verbs, namespaces));
  Json context = Json::object();
  context["because"] = reason.value_or("");
  context["grantor"] = session_principal();
  ombry_core::types::Fact fact = grant_fact(principal, g.to_object_string(), context, now());
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.add(fact);
}

StoreResult<std::uint64_t> OmbryFacade::cal_revoke(const std::string& principal,
                                                   const std::vector<std::string>& verbs,
                                                   const std::vector<std::string>& namespaces,
                                                   const std::optional<std::string>& reason) const {
  TRY(check_verb(Verb::Admin, "*"));
  Grant r = TRY(parse_grant_parts(principal, verbs, namespaces));
  const bool everywhere =
      std::find(r.namespaces.begin(), r.namespaces.end(), "*") != r.namespaces.end();
  const std::string revoked_text = r.to_object_string();

  std::lock_guard<std::mutex> lock(store_mutex_);
  // One fact more than may be resolved: a principal holding more would keep
  // an unread grant current while REVOKE answers as if it were done.
  std::vector<DeserializedGrain> facts =
      TRY(store_.authz_grant_facts(principal, kMaxGrantFacts + 1));
  if (facts.size() > kMaxGrantFacts) {
    TRY(store_.authz_grants(principal));
    return ombry::err(OmbryError::validation("too many grant facts to revoke from"));
  }

  // Every fact is judged before the first supersession, so a refusal
  // leaves all of them current.
  struct Narrowing {
    Hash old_hash;
    std::string object;
  };
  std::vector<Narrowing> plan;
  for (const DeserializedGrain& fact : facts) {
    auto object = fact.get_str("object");
    if (!object) continue;
    auto parsed = Grant::from_object_string(*object);
    if (!parsed.ok()) continue;
    const Grant& g = *parsed;
    if (!shares_verb(g, r)) continue;
    if (!everywhere) {
      for (const std::string& ns : g.namespaces) {
        if (std::find(r.namespaces.begin(), r.namespaces.end(), ns) == r.namespaces.end()) {
          return ombry::err(OmbryError::validation(
              "grant " + unicode::quoted(*object) + " for " + principal +
              " spans more namespaces than the revoke \xE2\x80\x94 revoke at the grant's own "
              "scope"));
        }
      }
    }
    Grant rest;
    rest.namespaces = g.namespaces;
    for (Verb v : g.verbs)
      if (std::find(r.verbs.begin(), r.verbs.end(), v) == r.verbs.end()) rest.verbs.push_back(v);
    plan.push_back({fact.hash(), rest.verbs.empty() ? "revoked" : rest.to_object_string()});
  }

  Json context = Json::object();
  context["because"] = reason.value_or("");
  context["grantor"] = session_principal();
  context["revoked"] = revoked_text;
  std::uint64_t count = 0;
  for (const Narrowing& n : plan) {
    ombry_core::types::Fact fact = grant_fact(principal, n.object, context, now());
    TRY(store_.supersede(n.old_hash, fact));
    ++count;
  }
  return count;
}

StoreResult<std::vector<facade::GrantRow>> OmbryFacade::cal_show_grants(
    const std::optional<std::string>& principal) const {
  TRY(rights().check(Verb::Read, kAuthzNs));
  std::vector<DeserializedGrain> grains;
  {
    std::lock_guard<std::mutex> lock(store_mutex_);
    grains = principal ? TRY(store_.authz_grant_facts(*principal, kMaxGrantFacts))
                       : TRY(store_.recent_inner(kAuthzNs, std::uint8_t{0}, 1000, false));
  }
  std::vector<facade::GrantRow> rows;
  for (const DeserializedGrain& g : grains) {
    auto relation = g.get_str("relation");
    auto subject = g.get_str("subject");
    auto object = g.get_str("object");
    if (relation != kPermits || !subject || !object) continue;
    if (!Grant::from_object_string(*object).ok()) continue;
    facade::GrantRow row;
    row.hash = g.hash().to_hex();
    row.principal = std::string(*subject);
    row.object = std::string(*object);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace ombry_cal::ombry_facade
