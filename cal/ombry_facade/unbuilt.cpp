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

std::shared_ptr<const ombry_core::decide::DecisionBackend> OmbryFacade::decider() const {
  return nullptr;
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
