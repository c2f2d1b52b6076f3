// Attesting and verifying a memory: the host's author key and trusted
// authors live on the handle only (never in the file); every write is
// followed by the attestations of the grains it stored while a key is
// installed, and the report accounts for every attestation grain.
#include <openssl/crypto.h>

#include <set>

#include "core/unicode.h"
#include "store/ombry.h"
#include "store/text.h"

namespace ombry_store {

namespace {

namespace fmt = ombry_core::format::deserialize;

bool reserved_ns(std::string_view ns) {
  return ns == "agent:authz" || ns == "agent:harness" || ns == "agent:attest";
}

OmbryError no_signer() {
  return OmbryError(ErrorKind::SigningKeyInvalid,
                    "no signing key installed — set_signing_key first");
}

constexpr std::size_t kAttestChunk = 256;

// A grains row as an attestable item, or none when it cannot be read.
std::optional<AttestItem> item_of(const Row& r) {
  const auto* h = r.blob_ref(0);
  const auto* b = r.blob_ref(1);
  if (!h || h->size() < Hash::kSize || !b || b->empty()) return std::nullopt;
  auto g = fmt::deserialize_blob(*b);
  if (!g.ok()) return std::nullopt;
  const auto hash = Hash::try_from_bytes(*h);
  if (!hash.ok()) return std::nullopt;
  auto created = g.value().get_i64("created_at");
  auto ns = g.value().get_str("namespace");
  return AttestItem{hash.value(), ns ? std::string(*ns) : std::string("shared"),
                    created.value_or(0)};
}

}  // namespace

StoreResult<std::string> Ombry::set_signing_key_hex(std::string_view seed_hex) {
  attest::Bytes32 seed = TRY(attest::parse_hex32("signing seed", seed_hex));
  signer_ = attest::Signer::from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return signer_->key_id();
}

StoreResult<std::size_t> Ombry::set_trusted_authors(std::string_view json) {
  trusted_authors_ = TRY(attest::TrustedAuthors::from_json(json));
  return trusted_authors_->keys.size();
}

StoreResult<std::vector<Hash>> Ombry::attest_written(const std::vector<AttestItem>& items) {
  if (!signer_ || items.empty()) return std::vector<Hash>{};
  std::vector<ombry_core::types::Observation> built;
  for (const AttestItem& it : items) {
    if (reserved_ns(it.ns)) continue;
    built.push_back(signer_->attestation_for(it.hash, it.created_at));
  }
  if (built.empty()) return std::vector<Hash>{};
  std::vector<const AddableDyn*> batch;
  batch.reserve(built.size());
  for (const auto& o : built) batch.push_back(&o);
  attest_writing_ = true;
  auto r = add_batch_inner(batch);
  attest_writing_ = false;
  return r;
}

StoreResult<void> Ombry::attest_after_commit(const std::vector<GrainPrep>& stored) {
  if (!signer_ || stored.empty()) return {};
  std::vector<AttestItem> items;
  items.reserve(stored.size());
  for (const GrainPrep& g : stored) items.push_back(AttestItem{g.hash, g.ns_text, g.created_at});
  TRY(attest_written(items));
  return {};
}

StoreResult<Hash> Ombry::attest(const Hash& hash) {
  TRY(refuse_read_only("attest a grain"));
  if (!signer_) return ombry::err(no_signer());
  auto blob = TRY(blob_by_hash(*db_, hash));
  if (!blob || blob->empty()) return ombry::err(OmbryError(ErrorKind::NotFound, hash));
  auto g = TRY(fmt::deserialize_blob(*blob));
  std::int64_t now = 0;
  if (!g.get_i64("created_at")) now = TRY(now_ms());
  const GrainView view = extract_view(g, now);
  if (reserved_ns(view.namespace_)) {
    return ombry::err(OmbryError::validation("grains in the reserved namespace " +
                                             ombry_core::unicode::quoted(view.namespace_) +
                                             " are not attested"));
  }
  auto hashes = TRY(attest_written({AttestItem{hash, view.namespace_, view.created_at}}));
  return hashes.front();
}

StoreResult<std::pair<std::uint64_t, std::uint64_t>> Ombry::attest_all(
    const std::optional<std::string>& ns_prefix) {
  TRY(refuse_read_only("attest grains"));
  if (!signer_) return ombry::err(no_signer());
  std::set<Hash> done;
  for (const auto& entry : TRY(all_attestations()))
    if (entry.ok() && entry.value().key_id == signer_->key_id()) done.insert(entry.value().attests);
  std::vector<AttestItem> items;
  std::uint64_t skipped = 0;
  for (const Row& r : TRY(db_->query("SELECT hash, blob FROM grains", {}))) {
    auto item = item_of(r);
    if (!item || reserved_ns(item->ns)) continue;
    if (ns_prefix && !item->ns.starts_with(*ns_prefix)) continue;
    if (done.contains(item->hash)) {
      ++skipped;
      continue;
    }
    items.push_back(std::move(*item));
  }
  std::uint64_t attested = 0;
  for (std::size_t i = 0; i < items.size(); i += kAttestChunk) {
    const std::vector<AttestItem> chunk(
        items.begin() + static_cast<std::ptrdiff_t>(i),
        items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + kAttestChunk)));
    attested += TRY(attest_written(chunk)).size();
  }
  return std::pair{attested, skipped};
}

StoreResult<std::vector<ombry::Result<attest::Attestation, OmbryError>>> Ombry::all_attestations() {
  std::vector<ombry::Result<attest::Attestation, OmbryError>> out;
  auto ns = TRY(term_lookup(attest::kNamespace));
  if (!ns) return out;
  Params p;
  p.push_back(Value::integer(*ns));
  for (const Row& r : TRY(db_->query("SELECT blob FROM grains WHERE ns = ?1", std::move(p)))) {
    const auto* b = r.blob_ref(0);
    if (!b || b->empty()) continue;
    auto g = fmt::deserialize_blob(*b);
    if (!g.ok()) continue;
    auto a = attest::parse_attestation(g.value());
    if (!a.ok()) {
      out.emplace_back(ombry::err(a.error()));
    } else if (a.value()) {
      out.emplace_back(std::move(*a.value()));
    }
  }
  return out;
}

StoreResult<AttestReport> Ombry::verify_attestations() {
  AttestReport rep;
  rep.policy = trusted_authors_ ? attest::policy_text(trusted_authors_->policy) : "off";
  std::set<Hash> verified;
  for (const auto& entry : TRY(all_attestations())) {
    ++rep.attestations;
    if (!entry.ok()) {
      ++rep.attest_invalid;
      rep.invalid.push_back(entry.error().message());
      continue;
    }
    const attest::Attestation& a = entry.value();
    if (!trusted_authors_) {
      ++rep.attest_unknown_key;
      continue;
    }
    const attest::Verdict v = trusted_authors_->check(a);
    if (const auto* bad = std::get_if<attest::Invalid>(&v)) {
      ++rep.attest_invalid;
      rep.invalid.push_back(a.hash.to_hex() + ": " + bad->message);
    } else if (std::holds_alternative<attest::UnknownKey>(v)) {
      ++rep.attest_unknown_key;
    } else {
      auto blob = TRY(blob_by_hash(*db_, a.attests));
      if (!blob || blob->empty()) {
        ++rep.attest_orphaned;
      } else {
        verified.insert(a.attests);
      }
    }
  }
  for (const Row& r : TRY(db_->query("SELECT hash, blob FROM grains", {}))) {
    auto item = item_of(r);
    if (!item || reserved_ns(item->ns)) continue;
    if (verified.contains(item->hash)) {
      ++rep.attested;
    } else {
      ++rep.unattested;
    }
  }
  return rep;
}

StoreResult<bool> Ombry::has_local_valid_attestation(const Hash& hash) {
  if (!trusted_authors_) return false;
  const auto rel = TRY(term_lookup("mg:attests"));
  const auto target = TRY(term_lookup(hash.to_hex()));
  if (!rel || !target) return false;
  Params p;
  p.push_back(Value::integer(*rel));
  p.push_back(Value::integer(*target));
  for (const Row& r : TRY(db_->query("SELECT g.blob FROM triples t JOIN grains g ON g.seq = t.seq "
                                     "WHERE t.p = ?1 AND t.o = ?2",
                                     std::move(p)))) {
    const auto* b = r.blob_ref(0);
    if (!b) continue;
    auto g = fmt::deserialize_blob(*b);
    if (!g.ok()) continue;
    auto a = attest::parse_attestation(g.value());
    if (!a.ok() || !a.value() || a.value()->attests != hash) continue;
    if (std::holds_alternative<attest::Verified>(trusted_authors_->check(*a.value()))) return true;
  }
  return false;
}

}  // namespace ombry_store
