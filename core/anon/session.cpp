#include "core/anon/session.h"

#include <charconv>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ombry_core::anon {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string hex_prefix(const std::array<std::uint8_t, 32>& mac, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[mac[i] >> 4];
    out += kDigits[mac[i] & 0xF];
  }
  return out;
}

OmbryError clash(const std::string& token) {
  // The values themselves stay out of the message: it may be logged.
  return OmbryError::validation("anonymization token " + token +
                                " already stands for another value in this session \u2014 "
                                "refusing to remap it (fails closed)");
}

}  // namespace

ombry::Result<SessionAnonymizer, OmbryError> SessionAnonymizer::create(AnonPolicy policy) {
  TRY(AnonPolicy::validate(policy));
  if (policy.scope == "memory") {
    return ombry::err(OmbryError::validation(
        "anonymization scope \"memory\" needs a token key \u2014 use SessionAnonymizer::new_keyed "
        "(the store derives it from the file's encryption key)"));
  }
  return SessionAnonymizer(std::move(policy), std::nullopt);
}

ombry::Result<SessionAnonymizer, OmbryError> SessionAnonymizer::new_keyed(AnonPolicy policy,
                                                                          const TokenKey& key) {
  TRY(AnonPolicy::validate(policy));
  return SessionAnonymizer(std::move(policy), key);
}

std::string SessionAnonymizer::render(std::string_view upper, std::string_view id) const {
  std::string token = policy_.placeholder;
  replace_all(token, "{CATEGORY}", upper);
  replace_all(token, "{ID}", id);
  return token;
}

void SessionAnonymizer::seed(std::vector<TokenPair> entries) {
  for (auto& [token, value] : entries) {
    std::string category = "custom";
    if (auto parts = parse_token_parts(policy_.placeholder, token)) {
      category = parts->first;
      const std::string& id = parts->second;
      std::uint64_t n = 0;
      auto res = std::from_chars(id.data(), id.data() + id.size(), n);
      bool decimal = res.ec == std::errc() && res.ptr == id.data() + id.size() &&
                     id.find_first_not_of("0123456789") == std::string::npos;
      if (decimal) {
        auto& counter = counters_[category];
        counter = std::max(counter, n);
      }
    }
    // A token re-seeded with another value takes the new value; the old
    // value's forward entry must not keep pointing at it.
    if (auto it = value_by_token_.find(token); it != value_by_token_.end() && it->second != value) {
      auto stale = token_by_value_.find(Key{category, it->second});
      if (stale != token_by_value_.end() && stale->second == token) token_by_value_.erase(stale);
    }
    reserved_tokens_.insert(token);
    Key key{category, value};
    token_by_value_[key] = token;
    issue_order_.push_back(std::move(key));
    value_by_token_[token] = std::move(value);
  }
}

ombry::Result<std::string, OmbryError> SessionAnonymizer::token_for(std::string_view category,
                                                                    std::string_view value) {
  Key key{std::string(category), std::string(value)};
  if (auto it = token_by_value_.find(key); it != token_by_value_.end()) return it->second;
  std::string token;
  bool fresh = true;
  if (token_key_) {
    token = derived_token(policy_.placeholder, *token_key_, category, value);
    if (auto it = value_by_token_.find(token); it != value_by_token_.end()) {
      if (it->second != value) return ombry::err(clash(token));
      fresh = false;  // already mapped to this very value (seeded or re-issued)
    }
  } else {
    // Counted by the upper form that the token carries, so two categories
    // with one upper form never share a number.
    std::string upper = category_upper(category);
    std::uint64_t& counter = counters_[upper];
    do {
      ++counter;
      token = render(upper, std::to_string(counter));
    } while (reserved_tokens_.contains(token) || value_by_token_.contains(token));
  }
  token_by_value_[key] = token;
  issue_order_.push_back(key);
  if (fresh) {
    value_by_token_[token] = key.second;
    fresh_entries_.emplace_back(token, key.second);
  }
  return token;
}

ombry::Result<std::string, OmbryError> SessionAnonymizer::transform_value(std::string_view category,
                                                                          std::string_view value) {
  Action action = AnonPolicy::action_for(policy_, category);
  switch (action.kind) {
    case Action::Kind::Pseudonym:
      return token_for(category, value);
    case Action::Kind::Mask:
      return mask_value(value);
    case Action::Kind::Redact:
      return "[REDACTED:" + category_upper(category) + "]";
    case Action::Kind::Generalize:
      return generalize_value(action.bucket, category, value);
    case Action::Kind::Allow:
      break;
  }
  return std::string(value);
}

ombry::Result<std::pair<std::string, std::size_t>, OmbryError>
SessionAnonymizer::transform_text_with(std::string_view text, const std::vector<std::string>& known,
                                       const std::vector<const DetectorBackend*>& backends) {
  auto scan = TRY(scan_with(text, policy_, known, backends));
  const std::string& n = scan.text;
  for (auto& t : template_shaped_tokens(n, policy_.placeholder)) reserved_tokens_.insert(t);
  std::string out;
  out.reserve(n.size());
  std::size_t cursor = 0;
  for (const auto& d : scan.detections) {
    if (AnonPolicy::action_for(policy_, d.category).kind == Action::Kind::Allow) {
      return ombry::err(OmbryError::internal(
          "internal error: entered unreachable code: allow spans dropped in scan()"));
    }
    out.append(n, cursor, d.start - cursor);
    out += TRY(transform_value(d.category, std::string_view(n).substr(d.start, d.end - d.start)));
    cursor = d.end;
  }
  out.append(n, cursor, std::string::npos);
  return std::make_pair(std::move(out), scan.detections.size());
}

void SessionAnonymizer::evict_to(std::size_t max) {
  while (token_by_value_.size() > max && !issue_order_.empty()) {
    Key oldest = std::move(issue_order_.front());
    issue_order_.pop_front();
    auto it = token_by_value_.find(oldest);
    if (it == token_by_value_.end()) continue;
    value_by_token_.erase(it->second);
    token_by_value_.erase(it);
  }
}

std::size_t SessionAnonymizer::scrub_values(const std::vector<std::string>& values) {
  std::set<std::string_view> doomed(values.begin(), values.end());
  std::vector<Key> keys;
  for (const auto& [key, token] : token_by_value_) {
    if (doomed.contains(key.second)) keys.push_back(key);
  }
  for (const auto& key : keys) {
    auto it = token_by_value_.find(key);
    value_by_token_.erase(it->second);
    token_by_value_.erase(it);
    std::erase(issue_order_, key);
  }
  std::erase_if(fresh_entries_, [&](const TokenPair& p) { return doomed.contains(p.second); });
  return keys.size();
}

ombry::Result<std::string, OmbryError> SessionAnonymizer::mapping_id(
    std::optional<std::span<const std::uint8_t>> key) const {
  std::string input = policy_.to_json();
  input += '\x1f';
  input += policy_.scope;
  for (const auto& [token, value] : value_by_token_) {
    input += '\x1f';
    input += token;
    input += '\x1e';
    input += value;
  }
  static constexpr std::array<std::uint8_t, 32> kZero{};
  auto mac = hmac_sha256(key ? *key : std::span<const std::uint8_t>(kZero), bytes(input));
  return hex_prefix(mac, 8);
}

TokenMapping SessionAnonymizer::into_mapping() && { return std::move(value_by_token_); }

std::vector<TokenPair> SessionAnonymizer::take_fresh_entries() {
  std::vector<TokenPair> out;
  out.swap(fresh_entries_);
  return out;
}

void SessionAnonymizer::restore_fresh_entries(std::vector<TokenPair> entries) {
  // Handed-back pairs are older than any issued since the take.
  entries.insert(entries.end(), std::make_move_iterator(fresh_entries_.begin()),
                 std::make_move_iterator(fresh_entries_.end()));
  fresh_entries_ = std::move(entries);
}

std::string derived_token(std::string_view placeholder, const TokenKey& key,
                          std::string_view category, std::string_view value) {
  std::string message(category);
  message += '\x1e';
  message += value;
  auto mac = hmac_sha256(key, bytes(message));
  std::string token(placeholder);
  replace_all(token, "{CATEGORY}", category_upper(category));
  replace_all(token, "{ID}", hex_prefix(mac, 4));
  return token;
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 32> out{};
  static constexpr std::uint8_t kNone = 0;
  unsigned int len = 0;
  // A null key pointer means "reuse the previous key" to some HMAC entry
  // points; an empty key is passed as a valid pointer with length zero.
  const std::uint8_t* k = key.empty() ? &kNone : key.data();
  const std::uint8_t* m = message.empty() ? &kNone : message.data();
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, message.size(), out.data(), &len);
  return out;
}

}  // namespace ombry_core::anon
