// Governance records of a memory: legal holds and retention floors (meta
// rows written from outside; read afresh by every guard), the Tier-2
// audit record and its chain, the erasure report, and the verification
// report. Plain data and pure builders; the store operations that use them
// are Ombry members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/error.h"
#include "core/json.h"
#include "core/types/observation.h"

namespace ombry_store {

using ombry_core::OmbryError;

// A legal hold on exactly one namespace, as read from "hold:<ns>".
struct HoldRecord {
  std::string ns;
  std::string because;
  std::string placed_by;
  std::int64_t at_ms = 0;
  bool operator==(const HoldRecord&) const = default;

  // Missing or mistyped members read as their defaults; never fails.
  static HoldRecord from_json(std::string ns, const ombry_core::Json& value);
};

// The explicit permission to destroy under a hold, for one operation.
struct HoldOverride {
  std::string authority;
  std::string because;
  static ombry::Result<HoldOverride, OmbryError> create(std::string authority, std::string because);
};

struct RetentionFloor {
  std::string ns;
  double min_days = 0;
  std::string because;
  bool operator==(const RetentionFloor&) const = default;
};

// The result of every batched erase.
struct ErasureReport {
  std::vector<std::string> erased_hashes;  // 64 lowercase hex, erase order
  std::uint64_t grains_erased = 0;
  std::uint64_t terms_removed = 0;
  std::uint64_t vocab_removed = 0;
  std::uint64_t blobs_reclaimed = 0;
};

struct EraseSelector {
  struct OlderThan {
    std::int64_t cutoff = 0;
    std::optional<std::int64_t> ns;
    std::optional<std::uint8_t> kind;
    std::optional<std::uint64_t> cap;
  };
  struct Subject {
    std::string subject;
    std::int64_t ns = 0;
    bool text_mentions = false;
  };
  std::optional<OlderThan> older_than;  // exactly one of the two is set
  std::optional<Subject> subject;
};

struct VerifyReport {
  std::string integrity = "ok";
  std::vector<std::string> fts_notes;
  std::uint64_t grains = 0;
  std::uint64_t hash_mismatches = 0;
  std::uint64_t undecodable = 0;
  // {"fts_notes","grains","hash_mismatches","integrity","undecodable"}
  ombry_core::Json to_json() const;
};

// -- Audit chain ------------------------------------------------------------

inline constexpr std::string_view kAuditHeadKey = "audit_head:tier2";

// "agent" for names beginning "agent:", "bot:", "job:", "svc:" or
// "engine:", else "human".
const char* observer_kind(std::string_view actor);
// The first 8 bytes of SHA-256 of the text, 16 lowercase hex digits.
std::string subject_fingerprint(std::string_view subject);
ombry_core::types::Observation audit_observation(std::string_view actor, std::string_view verb,
                                                 std::string_view target,
                                                 const std::optional<std::string>& because,
                                                 std::uint64_t grains_erased, std::int64_t at_ms);
void chain_audit_observation(ombry_core::types::Observation& record,
                             const std::optional<std::string>& previous, std::uint64_t seq);

}  // namespace ombry_store
