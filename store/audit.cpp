// The Tier-2 audit chain: records are observations in "agent:authz", each
// naming the previous record's hash and its position; the head lives in
// one meta row claimed by compare-and-set, so concurrent appenders retry
// instead of forking the chain.
#include <openssl/sha.h>

#include <charconv>

#include "common/hex.h"
#include "core/unicode.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

using ombry_core::Json;
using ombry_core::types::Observation;

constexpr int kClaimAttempts = 16;

// The head's sequence number: decimal digits with an optional leading "+".
std::optional<std::uint64_t> head_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

const char* observer_kind(std::string_view actor) {
  for (std::string_view p : {"agent:", "bot:", "job:", "svc:", "engine:"})
    if (actor.starts_with(p)) return "agent";
  return "human";
}

std::string subject_fingerprint(std::string_view subject) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(subject.data()), subject.size(), d);
  return ombry::hex::encode(std::span<const std::uint8_t>(d, 8));
}

Observation audit_observation(std::string_view actor, std::string_view verb,
                              std::string_view target, const std::optional<std::string>& because,
                              std::uint64_t grains_erased, std::int64_t at_ms) {
  Observation o{std::string(actor), observer_kind(actor)};
  o.subject = std::string(target);
  o.object = std::string(verb);
  o.common.namespace_ = "agent:authz";
  o.common.created_at = at_ms;
  o.common.context = Json{{"audit", "tier2"},
                          {"verb", std::string(verb)},
                          {"target", std::string(target)},
                          {"because", because.value_or("")},
                          {"grains_erased", grains_erased},
                          {"subject_ref", "sha256-64/hex"}};
  return o;
}

void chain_audit_observation(Observation& record, const std::optional<std::string>& previous,
                             std::uint64_t seq) {
  if (previous) record.common.derived_from = *previous;
  if (!record.common.context || !record.common.context->is_object()) return;
  Json& c = *record.common.context;
  c["seq"] = seq;
  if (previous) {
    c["previous_audit"] = *previous;
  } else {
    c["chain_root"] = true;
  }
}

StoreResult<Hash> Ombry::append_audit(const Observation& record) {
  TRY(refuse_read_only("append an audit record"));
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    auto head = TRY(meta_get(kAuditHeadKey));
    std::uint64_t n = 1;
    std::optional<std::string> previous;
    if (head) {
      const auto colon = head->find(':');
      auto number = colon == std::string::npos
                        ? std::nullopt
                        : head_number(std::string_view(*head).substr(0, colon));
      if (!number) {
        return ombry::err(OmbryError::validation("unreadable audit chain head " +
                                                 ombry_core::unicode::quoted(*head)));
      }
      n = *number + 1;
      previous = head->substr(colon + 1);
    }
    Observation copy = record;
    chain_audit_observation(copy, previous, n);
    const auto serialized = TRY(copy.serialize_dyn());
    const bool won =
        TRY(meta_cas(kAuditHeadKey, head, std::to_string(n) + ":" + serialized.hash.to_hex()));
    if (won) return add(copy);
  }
  return ombry::err(
      db_err_text("could not claim an audit chain slot — too many concurrent appenders"));
}

}  // namespace ombry_store
