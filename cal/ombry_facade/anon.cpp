// Anonymisation through the facade: the stateless text tools, the egress
// floor and the report of the egress anonymisation in force.
#include <cmath>

#include "cal/ombry_facade/ombry_facade.h"
#include "common/hex.h"
#include "core/anon/mapping.h"
#include "core/anon/oneshot.h"
#include "core/anon/scan.h"

namespace ombry_cal::ombry_facade {

namespace anon = ombry_core::anon;

namespace {

StoreResult<anon::AnonPolicy> policy_of(const std::optional<std::string>& policy_json) {
  if (!policy_json) return anon::AnonPolicy{};
  return anon::AnonPolicy::from_json(*policy_json);
}

StoreResult<std::vector<std::uint8_t>> key_bytes(std::string_view hex) {
  auto refuse = [](std::string why) {
    return ombry::err(OmbryError::validation("anonymize key must be hex: " + std::move(why)));
  };
  if (hex.size() % 2 != 0) return refuse("Odd number of digits");
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    for (std::size_t j = i; j < i + 2; ++j) {
      if (ombry::hex::digit_value(hex[j]) < 0)
        return refuse("Invalid character '" + std::string(1, hex[j]) + "' at position " +
                      std::to_string(j));
    }
    out.push_back(static_cast<std::uint8_t>(ombry::hex::digit_value(hex[i]) * 16 +
                                            ombry::hex::digit_value(hex[i + 1])));
  }
  return out;
}

// The text tools' answers keep their keys in the order written.
using Ordered = nlohmann::ordered_json;

// The compact text of an answer; outside text that is no valid UTF-8
// cannot be written as JSON and is an internal fault, never a throw.
template <class J>
StoreResult<std::string> compact(const J& answer) {
  try {
    return answer.dump();
  } catch (const typename J::type_error& e) {
    return ombry::err(OmbryError::internal(e.what()));
  }
}

// Tokens in the mapping's own (sorted) order.
Ordered mapping_json(const anon::TokenMapping& m) {
  Ordered out = Ordered::object();
  for (const auto& [token, value] : m) out[token] = value;
  return out;
}

}  // namespace

std::vector<std::string> OmbryFacade::readable_identities() const {
  // Known identities are clear values of the default namespace: only a
  // principal that may read it gets them as detector input.
  if (!default_namespace_) return {};
  if (!rights_snapshot()->allows(Verb::Read, *default_namespace_) &&
      !rights_snapshot()->unrestricted)
    return {};
  return known_identities();
}

StoreResult<std::string> OmbryFacade::anonymize_text(
    const std::string& text, const std::optional<std::string>& policy_json,
    const std::optional<std::string>& key_hex) const {
  anon::AnonPolicy policy = TRY(policy_of(policy_json));
  std::optional<std::vector<std::uint8_t>> key;
  if (key_hex) key = TRY(key_bytes(*key_hex));
  std::vector<std::string> known = readable_identities();
  std::optional<std::span<const std::uint8_t>> key_span;
  if (key) key_span = std::span<const std::uint8_t>(*key);
  anon::AnonOutcome outcome = TRY(anon::anonymize(text, policy, known, key_span));
  Ordered out = Ordered::object();
  out["text"] = outcome.text;
  out["mapping"] = mapping_json(outcome.mapping);
  out["mapping_id"] = outcome.mapping_id;
  out["replaced"] = outcome.replaced;
  return compact(out);
}

StoreResult<std::string> OmbryFacade::scan_text(
    const std::string& text, const std::optional<std::string>& policy_json) const {
  anon::AnonPolicy policy = TRY(policy_of(policy_json));
  std::vector<std::string> known = readable_identities();
  anon::ScanOutcome outcome = TRY(anon::scan_with(text, policy, known, {}));
  Ordered detections = Ordered::array();
  for (const auto& d : outcome.detections) {
    Ordered j = Ordered::object();
    j["start"] = d.start;
    j["end"] = d.end;
    j["category"] = d.category;
    j["confidence"] = std::isfinite(d.confidence) ? Ordered(d.confidence) : Ordered(nullptr);
    j["detector"] = d.detector;
    detections.push_back(std::move(j));
  }
  Ordered out = Ordered::object();
  out["text"] = outcome.text;
  out["detections"] = std::move(detections);
  return compact(out);
}

StoreResult<std::string> OmbryFacade::rehydrate_text(const std::string& text,
                                                     const std::string& mapping_json_text) {
  anon::TokenMapping mapping = TRY(anon::mapping_from_json(mapping_json_text));
  anon::RehydrateOutcome outcome =
      TRY(anon::rehydrate_with_template(text, mapping, "[{CATEGORY}_{ID}]"));
  Ordered out = Ordered::object();
  out["text"] = outcome.text;
  out["replaced"] = outcome.replaced;
  out["unmatched"] = outcome.unmatched;
  return compact(out);
}

StoreResult<std::string> OmbryFacade::reveal_tokens(const std::string& ns,
                                                    const std::vector<std::string>& tokens) const {
  TRY(check_verb(Verb::Admin, ns));
  Json revealed = Json::object();
  Json fingerprints = Json::array();
  {
    std::lock_guard<std::mutex> lock(store_mutex_);
    for (const std::string& token : tokens) {
      std::optional<std::string> value = TRY(store_.anon_reveal(ns, token));
      if (!value) {
        revealed[token] = nullptr;
        continue;
      }
      fingerprints.push_back(ombry_store::subject_fingerprint(*value));
      revealed[token] = std::move(*value);
    }
  }
  // Values are disclosed only once the disclosure is on the audit chain;
  // the chain holds their fingerprints, never the values.
  const std::uint64_t found = fingerprints.size();
  auto record = ombry_store::audit_observation(session_principal(), "reveal", ns, std::nullopt,
                                               found, audit_now());
  if (found > 0) (*record.common.context)["revealed_fingerprints"] = std::move(fingerprints);
  TRY(append_record(record));
  Json out = Json::object();
  out["revealed"] = std::move(revealed);
  return compact(out);
}

bool OmbryFacade::anonymize_egress_floor() const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  return store_.anon_gate().egress_floor;
}

StoreResult<void> OmbryFacade::set_anonymize_egress_floor(bool on) const {
  if (!on) TRY(check_verb(Verb::Admin, "*"));
  std::lock_guard<std::mutex> lock(store_mutex_);
  store_.anon_gate().egress_floor = on;
  return {};
}

std::optional<Json> OmbryFacade::anon_egress_report() const {
  std::lock_guard<std::mutex> lock(store_mutex_);
  Json namespaces = Json::array();
  for (const auto& [ns, mode] : store_.anon_declared())
    if (mode == "egress") namespaces.push_back(ns);
  const bool floor = store_.anon_gate().egress_floor;
  if (namespaces.empty() && !floor) return std::nullopt;
  Json mappings = Json::array();
  if (auto live = store_.anon_gate().mappings(); live.ok()) {
    for (const auto& m : *live) mappings.push_back({{"mapping_id", m.mapping_id}, {"ns", m.ns}});
  }
  Json out = Json::object();
  out["floor"] = floor;
  out["mappings"] = std::move(mappings);
  out["namespaces"] = std::move(namespaces);
  return out;
}

}  // namespace ombry_cal::ombry_facade
