// The facade operations whose store side is not built yet. Each answers the
// coded "not supported yet" refusal; the listings answer what the memory
// holds of them, which is nothing while nothing can be saved.
#include <cmath>

#include "cal/number_format.h"
#include "cal/ombry_facade/ombry_facade.h"

namespace ombry_cal::ombry_facade {

using facade::ErasureProof;
using facade::ForkGroupInfo;
using facade::GrantRow;
using facade::QueryEntry;
using facade::QueryListEntry;
using facade::SubjectReportResult;
using facade::TemplateListEntry;
using facade::VersionEntry;

StoreResult<std::vector<VersionEntry>> OmbryFacade::get_history(const std::string&,
                                                                const std::string&,
                                                                const std::string&) const {
  return ombry::err(not_supported("HISTORY"));
}

std::shared_ptr<const ombry_core::decide::DecisionBackend> OmbryFacade::decider() const {
  return nullptr;
}

// No anonymisation can be active on a memory yet.
std::optional<Json> OmbryFacade::anon_egress_report() const { return std::nullopt; }

StoreResult<std::vector<ForkGroupInfo>> OmbryFacade::open_forks() const {
  return ombry::err(not_supported("open forks"));
}

StoreResult<void> OmbryFacade::cal_delete_overriding(const Hash&, const std::string&) const {
  return ombry::err(not_supported("FORGET"));
}
StoreResult<ErasureProof> OmbryFacade::cal_forget_user_overriding(const std::string&, bool,
                                                                  const std::string&) const {
  return ombry::err(not_supported("FORGET"));
}
StoreResult<void> OmbryFacade::cal_delete(const Hash&, const std::optional<std::string>&) const {
  return ombry::err(not_supported("FORGET"));
}
StoreResult<ErasureProof> OmbryFacade::cal_forget_user(const std::string&, bool,
                                                       const std::string&) const {
  return ombry::err(not_supported("FORGET"));
}
StoreResult<SubjectReportResult> OmbryFacade::cal_subject_report(const std::string&, bool) const {
  return ombry::err(not_supported("REPORT"));
}

StoreResult<Hash> OmbryFacade::cal_merge(const std::string&, const std::string&, const std::string&,
                                         double, const std::string&) const {
  return ombry::err(not_supported("MERGE"));
}
StoreResult<Json> OmbryFacade::cal_related_scoped(const std::vector<std::string>&,
                                                  const std::string&,
                                                  const std::vector<std::string>&,
                                                  const std::string&, std::uint32_t,
                                                  std::uint64_t) const {
  return ombry::err(not_supported("RELATED"));
}
StoreResult<std::vector<std::pair<std::string, Json>>> OmbryFacade::cal_entity_at_scoped(
    const std::vector<std::string>&, const std::string&, const std::string&, std::int64_t,
    const std::string&) const {
  return ombry::err(not_supported("ENTITY AT"));
}
StoreResult<Json> OmbryFacade::cal_related(const std::string&, const std::vector<std::string>&,
                                           const std::string&, std::uint32_t, std::uint64_t) const {
  return ombry::err(not_supported("RELATED"));
}
StoreResult<std::vector<std::pair<std::string, double>>> OmbryFacade::cal_novelty(
    const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
    std::uint64_t) const {
  return ombry::err(not_supported("NOVELTY"));
}
StoreResult<std::optional<Json>> OmbryFacade::cal_entity_at(const std::string&, const std::string&,
                                                            std::int64_t,
                                                            const std::string&) const {
  return ombry::err(not_supported("ENTITY AT"));
}
StoreResult<Json> OmbryFacade::cal_run_trace(const std::string&, std::uint64_t) const {
  return ombry::err(not_supported("RUNS"));
}
StoreResult<std::vector<std::string>> OmbryFacade::cal_runs_touching(const Hash&,
                                                                     std::uint32_t) const {
  return ombry::err(not_supported("RUNS TOUCHING"));
}
StoreResult<std::vector<Json>> OmbryFacade::cal_derived_from(const Hash&) const {
  return ombry::err(not_supported("DERIVED FROM"));
}
StoreResult<Json> OmbryFacade::cal_stats() const { return ombry::err(not_supported("stats")); }
StoreResult<Json> OmbryFacade::cal_verify() const { return ombry::err(not_supported("verify")); }
StoreResult<Hash> OmbryFacade::cal_remember(const std::string&, const std::optional<std::string>&,
                                            const std::optional<std::string>&,
                                            const std::optional<std::string>&) const {
  return ombry::err(not_supported("REMEMBER"));
}

StoreResult<std::uint64_t> OmbryFacade::cal_purge_stale(const std::optional<std::string>&,
                                                        std::uint64_t,
                                                        const std::optional<std::string>&,
                                                        double older_than_days,
                                                        const std::string&) const {
  // An age that is no number, or none at all, would put the cutoff at now
  // or later and sweep every grain: refused before anything else.
  if (!std::isfinite(older_than_days) || older_than_days <= 0.0) {
    return ombry::err(OmbryError::validation("PURGE needs an age of more than 0 days (got " +
                                             ombry_cal::number_format::plain(older_than_days) +
                                             ")"));
  }
  return ombry::err(not_supported("PURGE"));
}

}  // namespace ombry_cal::ombry_facade
