// The store half of rights: the grant facts of one principal and the epoch
// that tells a holder of bound rights that the grant facts changed.
#include <limits>

#include "core/unicode.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

constexpr std::string_view kAuthzNs = "agent:authz";
constexpr std::string_view kPermits = "mg:permits";
constexpr std::uint64_t kMaxGrantFacts = 256;

}  // namespace

StoreResult<std::vector<DeserializedGrain>> Ombry::authz_grant_facts(std::string_view principal,
                                                                     std::uint64_t limit) {
  std::vector<DeserializedGrain> out;
  const auto ns = TRY(term_lookup(kAuthzNs));
  const auto s = TRY(term_lookup(principal));
  const auto p = TRY(term_lookup(kPermits));
  if (!ns || !s || !p || limit == 0) return out;
  Params params;
  params.push_back(Value::integer(*ns));
  params.push_back(Value::integer(*s));
  params.push_back(Value::integer(*p));
  params.push_back(Value::integer(static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()))));
  Rows rows =
      TRY(db_->query("SELECT g.blob FROM triples t JOIN grains g ON g.seq = t.seq "
                     "WHERE t.ns=?1 AND t.s=?2 AND t.p=?3 AND t.cur=1 AND g.gtype=0 "
                     "ORDER BY t.seq DESC LIMIT ?4",
                     std::move(params)));
  out.reserve(rows.size());
  for (const Row& r : rows) {
    const auto* blob = r.blob_ref(0);
    if (!blob) return ombry::err(db_err_text("blob column not a blob"));
    out.push_back(TRY(ombry_core::format::deserialize::deserialize_blob(*blob)));
  }
  return out;
}

StoreResult<std::vector<ombry_core::authz::Grant>> Ombry::authz_grants(std::string_view principal) {
  std::vector<DeserializedGrain> facts = TRY(authz_grant_facts(principal, kMaxGrantFacts + 1));
  if (facts.size() > kMaxGrantFacts) {
    return ombry::err(OmbryError::validation(
        "principal " + ombry_core::unicode::quoted(principal) + " holds more than " +
        std::to_string(kMaxGrantFacts) +
        " grant grains \xE2\x80\x94 refusing to resolve a SILENT SUBSET of its rights. Pack "
        "namespaces into fewer grants (one grant may name many namespaces) and retire the rest"));
  }
  std::vector<ombry_core::authz::Grant> grants;
  for (const DeserializedGrain& g : facts) {
    auto object = g.get_str("object");
    if (!object) continue;
    auto grant = ombry_core::authz::Grant::from_object_string(*object);
    if (grant.ok()) grants.push_back(std::move(grant).value());
  }
  return grants;
}

StoreResult<std::int64_t> Ombry::authz_epoch() {
  const auto ns = TRY(term_lookup(kAuthzNs));
  if (!ns) return std::int64_t{0};
  auto first_int = [&](std::string_view sql) -> StoreResult<std::int64_t> {
    Params p;
    p.push_back(Value::integer(*ns));
    Rows rows = TRY(db_->query(sql, std::move(p)));
    if (rows.empty()) return std::int64_t{0};
    return rows[0].integer(0).value_or(0);
  };
  const std::int64_t m = TRY(first_int("SELECT COALESCE(MAX(seq), 0) FROM grains WHERE ns = ?1"));
  const std::int64_t c = TRY(first_int("SELECT COUNT(*) FROM oplog WHERE ns = ?1"));
  return m * 1000003 + c;
}

}  // namespace ombry_store
