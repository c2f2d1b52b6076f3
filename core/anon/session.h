// One anonymisation session: replaces detected values by placeholder
// tokens and keeps the token -> value mapping that restores them. Within a
// session one (category, value) pair always gets one token, and one token
// always stands for one value: a counter session numbers per upper-cased
// category, a keyed session derives the identifier from the value by
// HMAC-SHA256, and a keyed identifier that would stand for a second value
// fails closed instead of replacing the first.
//
// No internal locking: the owner serialises every call (the store's gate
// runs under the handle's exclusive use). derived_token and hmac_sha256
// are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/anon/mapping.h"
#include "core/anon/policy.h"
#include "core/anon/scan.h"
#include "core/error.h"

namespace ombry_core::anon {

using TokenKey = std::array<std::uint8_t, 32>;

// The forward entries a live session keeps after each unit of work; its
// owner calls evict_to(kLiveSessionBound) on every session it keeps, egress
// and ingress alike.
inline constexpr std::size_t kLiveSessionBound = 4096;
using TokenPair = std::pair<std::string, std::string>;  // (token, value)

class SessionAnonymizer {
 public:
  // A counter session; refuses scope "memory", which needs a key.
  static ombry::Result<SessionAnonymizer, OmbryError> create(AnonPolicy policy);
  // A keyed session; any scope.
  static ombry::Result<SessionAnonymizer, OmbryError> new_keyed(AnonPolicy policy,
                                                                const TokenKey& key);

  // Carries stored tokens into this session (reserved, counters raised);
  // not added to the fresh entries.
  void seed(std::vector<TokenPair> entries);

  // The token of (category, value), issued on first use. Fails with
  // VAL-E001 when the token would stand for a second value.
  ombry::Result<std::string, OmbryError> token_for(std::string_view category,
                                                   std::string_view value);
  // The replacement under the category's action.
  ombry::Result<std::string, OmbryError> transform_value(std::string_view category,
                                                         std::string_view value);
  // Scans and rewrites a text; returns (text, detections replaced). A scan
  // or token failure returns the error and no text.
  ombry::Result<std::pair<std::string, std::size_t>, OmbryError> transform_text_with(
      std::string_view text, const std::vector<std::string>& known,
      const std::vector<const DetectorBackend*>& backends);

  // Drops the oldest forward entries (issue order) beyond `max`; counters
  // and reserved tokens stay, so evicted counter tokens are never reissued.
  void evict_to(std::size_t max);
  // Removes every entry whose value is one of `values`; returns how many
  // forward entries went.
  std::size_t scrub_values(const std::vector<std::string>& values);

  // 16 hex digits over the canonical policy, the scope and the mapping,
  // keyed by `key` (32 zero bytes when none).
  ombry::Result<std::string, OmbryError> mapping_id(
      std::optional<std::span<const std::uint8_t>> key) const;
  TokenMapping into_mapping() &&;

  // The pairs issued since the last take, in issue order; the list is left
  // empty. A store whose write of them fails hands them back with
  // restore_fresh_entries, so the next flush retries them.
  std::vector<TokenPair> take_fresh_entries();
  void restore_fresh_entries(std::vector<TokenPair> entries);

  const AnonPolicy& policy() const { return policy_; }
  bool keyed() const { return token_key_.has_value(); }
  const TokenMapping& value_by_token() const { return value_by_token_; }
  std::size_t size() const { return token_by_value_.size(); }
  const std::vector<TokenPair>& fresh_entries() const { return fresh_entries_; }

 private:
  SessionAnonymizer(AnonPolicy policy, std::optional<TokenKey> key)
      : policy_(std::move(policy)), token_key_(key) {}

  std::string render(std::string_view upper, std::string_view id) const;
  std::string replacement(const Action& action, std::string_view category, std::string_view value,
                          ombry::Result<std::string, OmbryError>* token);

  using Key = std::pair<std::string, std::string>;  // (category, value)

  AnonPolicy policy_;
  std::deque<Key> issue_order_;
  std::vector<TokenPair> fresh_entries_;
  std::map<Key, std::string> token_by_value_;
  std::map<std::string, std::uint64_t> counters_;  // by upper-cased category
  TokenMapping value_by_token_;
  std::set<std::string> reserved_tokens_;
  std::optional<TokenKey> token_key_;
};

// The keyed token of (category, value): the template with the category's
// upper form and 8 hex digits of HMAC-SHA256(key, category 0x1E value).
std::string derived_token(std::string_view placeholder, const TokenKey& key,
                          std::string_view category, std::string_view value);

// HMAC over SHA-256 (RFC 2104); keys of any length, the empty key included.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> message);

}  // namespace ombry_core::anon
