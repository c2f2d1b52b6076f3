// FORGET, PURGE and REPORT SUBJECT through the facade, and the Tier-2
// audit records they leave: every erasure is written to the chain after
// the store erased, a hold refusal as a ".refused" record, an override
// with the hold it passed. Targets name subjects only by fingerprint.
#include <cmath>
#include <limits>

#include "cal/number_format.h"
#include "cal/ombry_facade/ombry_facade.h"
#include "core/types/registry.h"
#include "core/unicode.h"

namespace ombry_cal::ombry_facade {

using facade::ErasureProof;
using facade::SubjectReportResult;
using ombry_store::CorpusExportRegistry;
using ombry_store::ErasureReport;
using ombry_store::HoldOverride;
using ombry_store::HoldRecord;

namespace {

constexpr std::string_view kHeldCode = "STO-E009";

std::string hash_target(const Hash& hash) { return "hash:" + hash.to_hex(); }

std::string subject_target(const std::string& subject, const std::string& ns) {
  return "subject:" + ombry_store::subject_fingerprint(subject) + " ns:" + ns;
}

// The grain's namespace for the rights check: its "namespace" text, else
// "shared", where a grain without one is stored.
std::string namespace_of(const DeserializedGrain& grain) {
  return std::string(grain.get_str("namespace").value_or("shared"));
}

// Milliseconds of a day count, saturated to the 64-bit range.
std::int64_t age_ms(double days) {
  const double ms = days * 86400000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

Json export_json(const CorpusExportRegistry& e) {
  Json j = Json::object();
  j["manifest_hash"] = e.hash;
  j["export_id"] = e.export_id;
  j["destination"] = e.destination;
  j["recipient"] = e.recipient ? Json(*e.recipient) : Json(nullptr);
  j["exported_at_ms"] = e.exported_at_ms;
  j["subject_fingerprints"] = e.subject_fingerprints;
  j["source_hashes"] = e.source_hashes;
  return j;
}

ErasureProof proof(const std::string& subject, std::uint64_t erased, std::int64_t at_ms) {
  ErasureProof p;
  p.count = erased;
  p.detail = Json{{"subject", subject},
                  {"note", ""},
                  {"grains_erased", erased},
                  {"erased_at_ms", at_ms},
                  {"erased", erased > 0}};
  return p;
}

}  // namespace

std::int64_t OmbryFacade::audit_now() const { return std::max<std::int64_t>(now(), 0); }

StoreResult<void> OmbryFacade::append_record(const ombry_core::types::Observation& record) const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  TRY(store_.append_audit(record));
  return {};
}

StoreResult<void> OmbryFacade::audit_tier2(const std::string& verb, const std::string& target,
                                           const std::optional<std::string>& because,
                                           std::uint64_t grains_erased,
                                           const std::vector<CorpusExportRegistry>& exports) const {
  auto record = ombry_store::audit_observation(session_principal(), verb, target, because,
                                               grains_erased, audit_now());
  if (!exports.empty()) {
    Json& context = *record.common.context;
    Json stale = Json::array();
    for (const auto& e : exports) stale.push_back(export_json(e));
    context["stale_corpora"] = std::move(stale);
    // Adapters trained on an export that now holds erased data are named,
    // so whoever serves them learns they are stale.
    Json adapters = Json::array();
    {
      std::lock_guard<std::mutex> lock(store_mutex_);
      for (const auto& e : exports) {
        auto manifest = Hash::from_hex(e.hash);
        if (!manifest.ok()) continue;
        auto derived = store_.grains_derived_from(*manifest);
        if (!derived.ok()) continue;
        for (const auto& g : *derived) {
          if (g.get_str("relation") != std::string_view("mg:adapter")) continue;
          auto subject = g.get_str("subject");
          adapters.push_back({{"subject", subject ? Json(std::string(*subject)) : Json(nullptr)},
                              {"grain_hash", g.hash().to_hex()},
                              {"export_id", e.export_id}});
        }
      }
    }
    if (!adapters.empty()) context["stale_adapters"] = std::move(adapters);
  }
  return append_record(record);
}

void OmbryFacade::audit_hold_refusal(const std::string& verb, const std::string& target,
                                     const std::string& refusal) const {
  auto record = ombry_store::audit_observation(session_principal(), verb + ".refused", target,
                                               refusal, 0, audit_now());
  (void)append_record(record);
}

StoreResult<void> OmbryFacade::audit_hold_override(const std::string& verb,
                                                   const std::string& target,
                                                   const std::optional<std::string>& because,
                                                   std::uint64_t grains_erased,
                                                   const HoldRecord& hold) const {
  auto record = ombry_store::audit_observation(session_principal(), verb, target, because,
                                               grains_erased, audit_now());
  (*record.common.context)["hold_overridden"] = {
      {"ns", hold.ns}, {"placed_by", hold.placed_by}, {"because", hold.because}};
  return append_record(record);
}

StoreResult<void> OmbryFacade::cal_delete(const Hash& hash,
                                          const std::optional<std::string>& reason) const {
  std::shared_ptr<const AuthzSet> rights = rights_snapshot();
  if (!rights->unrestricted) {
    DeserializedGrain grain = TRY([&] {
      std::lock_guard<std::mutex> lock(store_mutex_);
      return store_.get(hash);
    }());
    TRY(check_verb(Verb::Delete, namespace_of(grain)));
  }
  const std::string target = hash_target(hash);
  auto erased = [&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.forget_maybe_overriding(hash, std::nullopt);
  }();
  if (!erased.ok()) {
    if (erased.error().code() == kHeldCode)
      audit_hold_refusal("delete", target, erased.error().message());
    return ombry::err(erased.error());
  }
  return audit_tier2("delete", target, reason, 1, {});
}

StoreResult<void> OmbryFacade::cal_delete_overriding(const Hash& hash,
                                                     const std::string& because) const {
  // The grain is read for every principal: the override needs the
  // namespace it passes a hold on.
  DeserializedGrain grain = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.get(hash);
  }());
  const std::string ns = namespace_of(grain);
  std::shared_ptr<const AuthzSet> rights = rights_snapshot();
  if (!rights->unrestricted) {
    TRY(check_verb(Verb::Delete, ns));
    TRY(check_verb(Verb::Admin, ns));
  }
  HoldOverride ovr = TRY(HoldOverride::create(rights->principal, because));
  const std::string target = hash_target(hash);
  std::optional<HoldRecord> passed = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.forget_maybe_overriding(hash, ovr);
  }());
  if (!passed) return audit_tier2("delete", target, because, 1, {});
  return audit_hold_override("delete", target, because, 1, *passed);
}

StoreResult<ErasureProof> OmbryFacade::cal_forget_user(const std::string& subject,
                                                       bool text_mentions,
                                                       const std::string& reason) const {
  const std::string ns = working_ns();
  TRY(check_verb(Verb::Erase, ns));
  const std::string target = subject_target(subject, ns);
  auto erased = [&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.forget_subject_inner(ns, subject, text_mentions, std::nullopt);
  }();
  if (!erased.ok()) {
    if (erased.error().code() == kHeldCode)
      audit_hold_refusal("erase", target, erased.error().message());
    return ombry::err(erased.error());
  }
  const std::uint64_t count = erased->first.grains_erased;
  std::vector<CorpusExportRegistry> exports;
  {
    std::lock_guard<std::mutex> lock(store_mutex_);
    if (auto touching = store_.corpus_exports_touching_subject(subject); touching.ok())
      exports = std::move(*touching);
  }
  TRY(audit_tier2("erase", target, reason, count, exports));
  return proof(subject, count, audit_now());
}

StoreResult<ErasureProof> OmbryFacade::cal_forget_user_overriding(
    const std::string& subject, bool text_mentions, const std::string& because) const {
  const std::string ns = working_ns();
  TRY(check_verb(Verb::Erase, ns));
  std::shared_ptr<const AuthzSet> rights = rights_snapshot();
  if (!rights->unrestricted) TRY(check_verb(Verb::Admin, ns));
  HoldOverride ovr = TRY(HoldOverride::create(rights->principal, because));
  auto [report, passed] = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.forget_subject_inner(ns, subject, text_mentions, ovr);
  }());
  const std::string target = subject_target(subject, ns);
  if (passed) {
    TRY(audit_hold_override("erase", target, because, report.grains_erased, *passed));
  } else {
    TRY(audit_tier2("erase", target, because, report.grains_erased, {}));
  }
  return proof(subject, report.grains_erased, audit_now());
}

StoreResult<std::uint64_t> OmbryFacade::cal_purge_stale(const std::optional<std::string>& ns_given,
                                                        std::uint64_t limit,
                                                        const std::optional<std::string>& kind,
                                                        double older_than_days,
                                                        const std::string& reason) const {
  // An age that is no number, or none at all, would put the cutoff at now
  // or later and sweep every grain: refused before anything else.
  if (!std::isfinite(older_than_days) || older_than_days <= 0.0) {
    return ombry::err(OmbryError::validation("PURGE needs an age of more than 0 days (got " +
                                             number_format::plain(older_than_days) + ")"));
  }
  const std::string ns = ns_given.value_or(working_ns());
  TRY(check_verb(Verb::Erase, ns));
  std::optional<std::uint8_t> kind_code;
  if (kind) {
    auto type = ombry_core::types::registry::from_str(*kind);
    if (!type) {
      return ombry::err(OmbryError::validation("unknown grain type for PURGE: " +
                                               ombry_core::unicode::quoted(*kind)));
    }
    kind_code = static_cast<std::uint8_t>(*type);
  }
  const std::int64_t cutoff =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(audit_now()) -
                                static_cast<std::uint64_t>(age_ms(older_than_days)));
  std::vector<CorpusExportRegistry> exports;
  {
    std::lock_guard<std::mutex> lock(store_mutex_);
    if (auto all = store_.corpus_exports(); all.ok()) exports = std::move(*all);
  }
  ErasureReport report = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.forget_older_than_capped(ns, cutoff, kind_code, limit);
  }());
  std::string target = "older_than:" + number_format::plain(older_than_days) + "d ns:" + ns;
  if (kind) target += " type:" + *kind;
  TRY(audit_tier2("erase", target, reason, report.grains_erased,
                  ombry_store::exports_touching_hashes(exports, report.erased_hashes)));
  return report.grains_erased;
}

StoreResult<SubjectReportResult> OmbryFacade::cal_subject_report(const std::string& subject,
                                                                 bool text_mentions) const {
  const std::string ns = working_ns();
  TRY(rights_snapshot()->check(Verb::Read, ns));
  ombry_store::SubjectReport report = TRY([&] {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_.subject_report_with(ns, subject, text_mentions);
  }());
  SubjectReportResult out;
  out.subject = subject;
  out.identity_names = std::move(report.identity_names);
  out.grains.reserve(report.grains.size());
  for (const auto& g : report.grains) out.grains.push_back(grain_json(g));
  return out;
}

}  // namespace ombry_cal::ombry_facade
