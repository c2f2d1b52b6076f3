// Legal holds and retention floors: meta rows written from outside (or by
// a bundle import), read afresh by every guard, never cached.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/anon/json_read.h"
#include "core/unicode.h"
#include "store/clock.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

using ombry_core::Json;

StoreResult<Json> parse_row(std::string_view text, std::string_view what, std::string_view ns) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    auto strict = ombry_core::anon::jsonr::read(text);
    const std::string why = strict.ok() ? "syntax error" : strict.error();
    return ombry::err(OmbryError::validation("unreadable " + std::string(what) + " for '" +
                                             std::string(ns) + "': " + why));
  }
  return j;
}

// The shortest decimal form that reads back as the same double, without
// an exponent: 30 for 30.0, 0.5 for 0.5.
std::string days_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Fixed form of the shortest round trip: trim a fraction of zeros.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::int64_t saturating_ms(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

HoldRecord HoldRecord::from_json(std::string ns, const Json& value) {
  HoldRecord h;
  h.ns = std::move(ns);
  if (!value.is_object()) return h;
  if (auto it = value.find("placed_by"); it != value.end() && it->is_string())
    h.placed_by = it->get<std::string>();
  if (auto it = value.find("because"); it != value.end() && it->is_string())
    h.because = it->get<std::string>();
  if (auto it = value.find("at_ms"); it != value.end()) {
    if (it->is_number_integer()) h.at_ms = it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 9223372036854775807ULL) h.at_ms = 0;
  }
  return h;
}

ombry::Result<HoldOverride, OmbryError> HoldOverride::create(std::string authority,
                                                             std::string because) {
  if (ombry_core::unicode::trim(authority).empty() || ombry_core::unicode::trim(because).empty()) {
    return ombry::err(OmbryError::validation(
        "overriding a legal hold requires a non-empty authority and because"));
  }
  return HoldOverride{std::move(authority), std::move(because)};
}

StoreResult<std::vector<HoldRecord>> Ombry::hold_records() {
  std::vector<HoldRecord> out;
  for (const auto& [ns, v] : TRY(meta_scan("hold:")))
    out.push_back(HoldRecord::from_json(ns, TRY(parse_row(v, "hold", ns))));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ns < b.ns; });
  return out;
}

StoreResult<std::vector<std::array<std::string, 3>>> Ombry::holds() {
  std::vector<std::array<std::string, 3>> out;
  for (HoldRecord& h : TRY(hold_records()))
    out.push_back({std::move(h.ns), std::move(h.because), std::move(h.placed_by)});
  return out;
}

StoreResult<std::optional<HoldRecord>> Ombry::hold_for_ns_on(Db& db, std::string_view ns) {
  Params p;
  p.push_back(Value::text("hold:" + std::string(ns)));
  Rows rows = TRY(db.query("SELECT v FROM meta WHERE k = ?1", std::move(p)));
  if (rows.empty() || !rows[0].text_ref(0)) return std::optional<HoldRecord>();
  Json j = TRY(parse_row(*rows[0].text_ref(0), "hold", ns));
  return std::optional<HoldRecord>(HoldRecord::from_json(std::string(ns), j));
}

StoreResult<std::optional<HoldRecord>> Ombry::guard_hold(Db& db, std::string_view ns,
                                                         const std::optional<HoldOverride>& ovr) {
  auto hold = TRY(hold_for_ns_on(db, ns));
  if (!hold || ovr) return hold;
  return ombry::err(OmbryError(
      ErrorKind::LegalHold,
      "namespace '" + hold->ns + "' is under a legal hold placed by " + hold->placed_by + " (" +
          hold->because +
          ") — destruction refuses until the hold is released, or is overridden explicitly"));
}

StoreResult<std::vector<RetentionFloor>> Ombry::retention_floors() {
  std::vector<RetentionFloor> out;
  for (const auto& [ns, v] : TRY(meta_scan("retention_floor:"))) {
    Json j = TRY(parse_row(v, "retention floor", ns));
    RetentionFloor f{ns, 0, ""};
    if (j.is_object()) {
      if (auto it = j.find("min_days"); it != j.end() && it->is_number())
        f.min_days = it->get<double>();
      if (auto it = j.find("because"); it != j.end() && it->is_string())
        f.because = it->get<std::string>();
    }
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ns < b.ns; });
  return out;
}

StoreResult<void> Ombry::check_age_destruction_allowed(const std::optional<std::string>& ns,
                                                       std::int64_t cutoff) {
  const auto hs = TRY(holds());
  if (ns) {
    for (const auto& [hns, because, placed_by] : hs) {
      if (hns != *ns) continue;
      return ombry::err(
          OmbryError(ErrorKind::LegalHold,
                     "namespace '" + hns + "' is under a legal hold placed by " + placed_by + " (" +
                         because + ") — age-based destruction refuses until the hold is released"));
    }
  } else if (!hs.empty()) {
    const auto& [hns, because, placed_by] = hs.front();
    return ombry::err(
        OmbryError(ErrorKind::LegalHold,
                   "a global sweep is refused while any legal hold is live (namespace '" + hns +
                       "', placed by " + placed_by + ": " + because +
                       ") — scope the sweep to unheld namespaces"));
  }
  const std::int64_t now = TRY(now_ms());
  for (const RetentionFloor& f : TRY(retention_floors())) {
    if (ns && f.ns != *ns) continue;
    const std::int64_t floor_ms = saturating_ms(f.min_days * 86400000.0);
    const auto limit = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                                 static_cast<std::uint64_t>(floor_ms));
    if (cutoff > limit) {
      return ombry::err(OmbryError::validation(
          "cutoff is younger than the " + days_text(f.min_days) + "-day retention floor on '" +
          f.ns + "' (" + f.because + ") — destruction refused"));
    }
  }
  return {};
}

}  // namespace ombry_store
