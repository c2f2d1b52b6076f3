#include "store/attest.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <charconv>

#include "common/hex.h"
#include "core/anon/json_read.h"
#include "core/unicode.h"

namespace ombry_store::attest {

namespace {

using ombry_core::Json;
namespace jsonr = ombry_core::anon::jsonr;

OmbryError key_error(std::string text) {
  return OmbryError(ombry_core::ErrorKind::SigningKeyInvalid, std::move(text));
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

std::string hex_fault(std::string_view text) {
  if (text.size() % 2 != 0) return "Odd number of digits";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ombry::hex::digit_value(text[i]) >= 0) continue;
    auto d = ombry_core::unicode::decode_utf8(text, i);
    const std::string shown = ombry_core::unicode::escape_debug(
        text.substr(i, d ? d->len : 1), ombry_core::unicode::EscapeStyle::kIdentifier);
    return "Invalid character '" + shown + "' at position " + std::to_string(i);
  }
  return "invalid hex";
}

}  // namespace

std::string key_id_of(const Bytes32& public_key) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(public_key.data(), public_key.size(), d);
  return ombry::hex::encode(std::span<const std::uint8_t>(d, 8));
}

std::array<std::uint8_t, 48> signed_message(const Hash& hash) {
  std::array<std::uint8_t, 48> m{};
  std::copy(kDomain.begin(), kDomain.end(), m.begin());
  m[15] = 0;
  std::copy(hash.bytes().begin(), hash.bytes().end(), m.begin() + 16);
  return m;
}

Signer Signer::from_seed(const Bytes32& seed) {
  Signer s;
  s.seed_ = seed;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::size_t len = s.public_key_.size();
  if (key) EVP_PKEY_get_raw_public_key(key.get(), s.public_key_.data(), &len);
  s.key_id_ = key_id_of(s.public_key_);
  return s;
}

Signer::Signer(Signer&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_), key_id_(std::move(other.key_id_)) {
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

Signer& Signer::operator=(Signer&& other) noexcept {
  if (this == &other) return *this;
  OPENSSL_cleanse(seed_.data(), seed_.size());
  seed_ = other.seed_;
  public_key_ = other.public_key_;
  key_id_ = std::move(other.key_id_);
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
  return *this;
}

Signer::~Signer() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Signature Signer::sign(const Hash& hash) const {
  Signature sig{};
  const auto msg = signed_message(hash);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  std::size_t len = sig.size();
  if (key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1)
    EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size());
  return sig;
}

ombry_core::types::Observation Signer::attestation_for(const Hash& hash,
                                                       std::int64_t created_at) const {
  const std::string hex = hash.to_hex();
  const Signature sig = sign(hash);
  ombry_core::types::Observation o{key_id_, "attestation"};
  o.subject = "sha256:" + hex;
  o.common.namespace_ = std::string(kNamespace);
  o.common.created_at = created_at;
  o.common.context = Json{{"attestation", true},
                          {"alg", "ed25519"},
                          {"key_id", key_id_},
                          {"attests", "sha256:" + hex},
                          {"sig", ombry::hex::encode(sig)},
                          {"domain", std::string(kDomain)}};
  o.common.related_to.push_back({hex, "mg:attests", std::nullopt});
  return o;
}

ombry::Result<std::optional<Attestation>, OmbryError> parse_attestation(
    const ombry_core::format::deserialize::DeserializedGrain& grain) {
  if (grain.fields().empty()) return std::optional<Attestation>();
  if (grain.get_str("namespace") != std::optional<std::string_view>(kNamespace))
    return std::optional<Attestation>();
  if (grain.get_str("observer_type") != std::optional<std::string_view>("attestation"))
    return std::optional<Attestation>();
  const std::string own = grain.hash().to_hex();
  auto fail = [&](std::string detail) {
    return ombry::err(
        OmbryError(ombry_core::ErrorKind::AttestationInvalid, own + ": " + std::move(detail)));
  };
  const Json* ctx = grain.find("context");
  if (!ctx) return fail("attestation has no context");
  auto member = [&](const char* name) -> const std::string* {
    if (!ctx->is_object()) return nullptr;
    auto it = ctx->find(name);
    return it != ctx->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  Attestation a;
  a.hash = grain.hash();
  const std::string* key_id = member("key_id");
  if (!key_id) return fail("missing key_id");
  a.key_id = *key_id;
  const std::string* alg = member("alg");
  if (!alg) return fail("missing alg");
  a.alg = *alg;
  const std::string* attests = member("attests");
  if (!attests) return fail("missing attests");
  if (!attests->starts_with("sha256:"))
    return fail("attests " + ombry_core::unicode::quoted(*attests) + " is not sha256:<hex>");
  const std::string target = attests->substr(7);
  auto h = Hash::from_hex(target);
  if (!h.ok()) return fail("attests: " + h.error().message());
  a.attests = h.value();
  const std::string* sig = member("sig");
  if (!sig) return fail("missing sig");
  auto bytes = ombry::hex::decode(*sig);
  if (!bytes) return fail("sig: not hex: " + hex_fault(*sig));
  if (bytes->size() != 64)
    return fail("sig: expected 64 bytes, got " + std::to_string(bytes->size()));
  std::copy(bytes->begin(), bytes->end(), a.sig.begin());
  bool edge = false;
  if (const Json* rel = grain.find("related_to"); rel && rel->is_array()) {
    for (const Json& e : *rel) {
      if (!e.is_object()) continue;
      auto rt = e.find("relation_type");
      auto hh = e.find("hash");
      if (rt != e.end() && *rt == "mg:attests" && hh != e.end() && hh->is_string() &&
          hh->get_ref<const std::string&>() == target) {
        edge = true;
        break;
      }
    }
  }
  if (!edge) return fail("related_to carries no mg:attests edge to " + target);
  return std::optional<Attestation>(std::move(a));
}

ombry::Result<Bytes32, OmbryError> parse_hex32(std::string_view what, std::string_view text) {
  const std::string_view t = ombry_core::unicode::trim(text);
  auto bytes = ombry::hex::decode(t);
  if (!bytes) return ombry::err(key_error(std::string(what) + ": not hex: " + hex_fault(t)));
  if (bytes->size() != 32) {
    return ombry::err(key_error(std::string(what) +
                                ": expected 32 bytes (64 hex characters), got " +
                                std::to_string(bytes->size())));
  }
  Bytes32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return out;
}

ombry::Result<AttestPolicy, OmbryError> parse_policy(std::string_view text) {
  const std::string_view t = ombry_core::unicode::trim(text);
  if (t == "off") return AttestPolicy::Off;
  if (t == "verify") return AttestPolicy::Verify;
  if (t == "require") return AttestPolicy::Require;
  return ombry::err(
      key_error("policy must be off | verify | require, got " + ombry_core::unicode::quoted(t)));
}

const char* policy_text(AttestPolicy p) {
  switch (p) {
    case AttestPolicy::Off:
      return "off";
    case AttestPolicy::Verify:
      return "verify";
    case AttestPolicy::Require:
      return "require";
  }
  return "verify";
}

std::optional<std::string> ed25519_point_fault(const Bytes32& encoded) {
  // y is the little-endian value with the top bit cleared; that bit is the
  // sign of x. RFC 8032 5.1.3: y < p, x^2 = (y^2 - 1) / (d y^2 + 1) must
  // be a square, and x = 0 with the sign bit set is refused.
  std::array<std::uint8_t, 32> be{};
  for (std::size_t i = 0; i < 32; ++i) be[i] = encoded[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), y(BN_bin2bn(be.data(), 32, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()),
      v(BN_new()), x2(BN_new());
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2) return "out of memory";
  BN_one(p.get());
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  if (BN_cmp(y.get(), p.get()) >= 0) return "y coordinate is not below the field prime";
  // d = -121665 / 121666 mod p
  Bn num(BN_new()), den(BN_new());
  BN_set_word(num.get(), 121665);
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());  // y^2
  BN_copy(u.get(), t.get());
  BN_sub_word(u.get(), 1);
  BN_nnmod(u.get(), u.get(), p.get(), ctx.get());  // y^2 - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_add_word(v.get(), 1);
  BN_nnmod(v.get(), v.get(), p.get(), ctx.get());  // d y^2 + 1
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return "not a curve point";
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  if (BN_is_zero(x2.get())) {
    if (sign) return "x is zero but its sign bit is set";
    return std::nullopt;
  }
  Bn root(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
  if (!root) return "no square root: not a curve point";
  // BN_mod_sqrt may answer for a non-residue without failing; check.
  Bn back(BN_new());
  BN_mod_sqr(back.get(), root.get(), p.get(), ctx.get());
  if (BN_cmp(back.get(), x2.get()) != 0) return "no square root: not a curve point";
  return std::nullopt;
}

ombry::Result<TrustedAuthors, OmbryError> TrustedAuthors::from_json(std::string_view text) {
  auto doc = jsonr::read(text);
  if (!doc.ok()) return ombry::err(key_error("trusted authors: " + doc.error()));
  TrustedAuthors out;
  const jsonr::Value& v = doc.value();
  if (v.kind != jsonr::Value::Kind::Object) return out;
  if (const auto* version = v.member("version");
      version && version->kind == jsonr::Value::Kind::Number && version->is_integer_literal()) {
    std::int64_t n = 0;
    auto r = std::from_chars(version->text.data(), version->text.data() + version->text.size(), n);
    if (r.ec == std::errc() && r.ptr == version->text.data() + version->text.size() && n != 1) {
      return ombry::err(key_error("trusted authors: unsupported version " + std::to_string(n) +
                                  " (this build reads version 1)"));
    }
  }
  if (const auto* keys = v.member("keys")) {
    if (keys->kind != jsonr::Value::Kind::Object)
      return ombry::err(key_error("trusted authors: \"keys\" must be an object"));
    // The last of repeated members wins; then in identifier order.
    std::map<std::string, const jsonr::Value*> listed;
    for (const auto& m : keys->members) listed[m.key] = &m.value;
    for (const auto& [id, value] : listed) {
      const std::string quoted = ombry_core::unicode::quoted(id);
      if (value->kind != jsonr::Value::Kind::String)
        return ombry::err(key_error("trusted authors: key " + quoted + " must be a hex string"));
      const Bytes32 pk = TRY(parse_hex32("trusted authors key " + quoted, value->text));
      if (auto fault = ed25519_point_fault(pk)) {
        return ombry::err(key_error("trusted authors key " + quoted +
                                    ": not a valid Ed25519 public key: " + *fault));
      }
      const std::string derived = key_id_of(pk);
      if (derived != id) {
        return ombry::err(key_error("trusted authors: key " + quoted +
                                    " is listed under the wrong id — its public key derives id " +
                                    ombry_core::unicode::quoted(derived)));
      }
      out.keys.emplace(id, pk);
    }
  }
  if (const auto* policy = v.member("policy"); policy && policy->kind == jsonr::Value::Kind::String)
    out.policy = TRY(parse_policy(policy->text));
  return out;
}

Verdict TrustedAuthors::check(const Attestation& a) const {
  if (a.alg != "ed25519") return Invalid{"unsupported alg " + ombry_core::unicode::quoted(a.alg)};
  auto it = keys.find(a.key_id);
  if (it == keys.end()) return UnknownKey{};
  const auto msg = signed_message(a.attests);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, it->second.data(), it->second.size()));
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  const bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), a.sig.data(), a.sig.size(), msg.data(), msg.size()) == 1;
  if (!ok) {
    return Invalid{"signature by key " + a.key_id + " does not verify over " + a.attests.to_hex()};
  }
  return Verified{};
}

}  // namespace ombry_store::attest
