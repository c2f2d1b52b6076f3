// Attestations: the Ed25519 signer and its grains, their parser, the
// trusted-authors document and its policy, and attesting and verifying a
// memory through the store's write paths.
#include "common/hex.h"
#include "core/format/deserialize.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using attest::Bytes32;
using attest::Signer;
using attest::TrustedAuthors;
using ombry_core::Json;
using testing::dump;
using testing::fact;
using testing::kRfcPublic;
using testing::kRfcSeed;
using testing::open_ok;
using testing::StoreDir;

template <class R>
std::string att_error(const R& r) {
  return r.ok() ? std::string("(ok)") : r.error().message();
}

Bytes32 bytes32(const std::string& hex) {
  Bytes32 b{};
  EXPECT_TRUE(ombry::hex::decode_into(hex, b));
  return b;
}

ombry_core::format::deserialize::DeserializedGrain decoded(
    const ombry_core::types::Observation& o) {
  auto s = o.serialize_dyn().value();
  return ombry_core::format::deserialize::deserialize_blob(s.blob).value();
}

TEST(AttestSigner, KeysSignaturesAndGrains) {
  Signer rfc = Signer::from_seed(bytes32(kRfcSeed));
  EXPECT_EQ(ombry::hex::encode(rfc.public_key()), kRfcPublic);
  EXPECT_EQ(rfc.key_id(), attest::key_id_of(bytes32(kRfcPublic)));
  Signer zero = Signer::from_seed(Bytes32{});
  EXPECT_EQ(zero.key_id().size(), 16U);
  const Hash h = Hash::sha256(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(rfc.sign(h), rfc.sign(h));
  EXPECT_EQ(attest::kDomain.size(), 15U);
  const auto a = rfc.attestation_for(h, 42);
  const auto b = rfc.attestation_for(h, 42);
  EXPECT_EQ(a.serialize_dyn().value().blob, b.serialize_dyn().value().blob);
  auto parsed = attest::parse_attestation(decoded(a)).value();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_id, rfc.key_id());
  EXPECT_EQ(parsed->alg, "ed25519");
  EXPECT_EQ(parsed->attests, h);
  EXPECT_EQ(parsed->sig, rfc.sign(h));
  EXPECT_EQ(parsed->hash, a.serialize_dyn().value().hash);
}

TEST(AttestSigner, ParseRefusals) {
  Signer s = Signer::from_seed(Bytes32{});
  const Hash h = Hash::sha256(std::vector<std::uint8_t>{9});
  const std::string hex = h.to_hex();
  struct Case {
    const char* name;
    std::function<void(ombry_core::types::Observation&)> edit;
    const char* detail;  // nullptr: not an attestation
  };
  const std::string sig = ombry::hex::encode(s.sign(h));
  const std::vector<Case> cases = {
      {"other type", [](auto& o) { o.observer_type = "note"; }, nullptr},
      {"no context", [](auto& o) { o.common.context.reset(); }, "attestation has no context"},
      {"string context", [](auto& o) { o.common.context = Json("x"); }, "missing key_id"},
      {"no alg", [](auto& o) { o.common.context->erase("alg"); }, "missing alg"},
      {"no attests", [](auto& o) { o.common.context->erase("attests"); }, "missing attests"},
      {"upper prefix", [&](auto& o) { (*o.common.context)["attests"] = "SHA256:" + hex; }, nullptr},
      {"no sig", [](auto& o) { o.common.context->erase("sig"); }, "missing sig"},
      {"sig 63 bytes", [&](auto& o) { (*o.common.context)["sig"] = sig.substr(0, 126); },
       "sig: expected 64 bytes, got 63"},
      {"wrong relation", [&](auto& o) { o.common.related_to[0].relation_type = "mg:other"; },
       nullptr},
  };
  for (const Case& c : cases) {
    auto o = s.attestation_for(h, 7);
    c.edit(o);
    const auto g = decoded(o);
    auto r = attest::parse_attestation(g);
    if (std::string(c.name) == "other type") {
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r.value());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string prefix = "CRY-E002: attestation invalid: " + g.hash().to_hex() + ": ";
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    const std::string detail = r.error().message().substr(prefix.size());
    if (c.detail) {
      EXPECT_EQ(detail, c.detail) << c.name;
    } else if (std::string(c.name) == "upper prefix") {
      EXPECT_EQ(detail, "attests \"SHA256:" + hex + "\" is not sha256:<hex>");
    } else {
      EXPECT_EQ(detail, "related_to carries no mg:attests edge to " + hex);
    }
  }
  auto odd = s.attestation_for(h, 7);
  (*odd.common.context)["sig"] = sig.substr(0, 127);
  EXPECT_TRUE(att_error(attest::parse_attestation(decoded(odd))).find(": sig: not hex: ") !=
              std::string::npos);
}

TEST(AttestSigner, Hex32) {
  const std::string k(64, 'a');
  EXPECT_TRUE(attest::parse_hex32("signing seed", " \n" + k + "\t ").ok());
  EXPECT_EQ(att_error(attest::parse_hex32("signing seed", k.substr(0, 62))),
            "CRY-E004: signing key invalid: signing seed: expected 32 bytes (64 hex characters), "
            "got 31");
  EXPECT_TRUE(att_error(attest::parse_hex32("signing seed", k.substr(0, 63)))
                  .starts_with("CRY-E004: signing key invalid: signing seed: not hex: "));
}

TEST(TrustedAuthorsDoc, ParsesAndRefuses) {
  Signer s = Signer::from_seed(bytes32(kRfcSeed));
  const std::string& id = s.key_id();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string pk = kRfcPublic;
  const std::string bad_point = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const std::string pre = "CRY-E004: signing key invalid: ";
  struct Case {
    std::string json;
    std::string error;  // empty: parses
    std::size_t keys = 0;
    attest::AttestPolicy policy = attest::AttestPolicy::Verify;
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {"[]", ""},
      {"null", ""},
      {R"({"version": 2})",
       pre + "trusted authors: unsupported version 2 (this build reads version 1)"},
      {R"({"version": -1})",
       pre + "trusted authors: unsupported version -1 (this build reads version 1)"},
      {R"({"version": "2"})", ""},
      {R"({"version": 1.0})", ""},
      {R"({"keys": []})", pre + "trusted authors: \"keys\" must be an object"},
      {R"({"keys": {}})", ""},
      {R"({"keys": {")" + id + R"(": 5}})",
       pre + "trusted authors: key \"" + id + "\" must be a hex string"},
      {R"({"keys": {")" + id + R"(": "  )" + pk + R"( "}, "version": 1})", "", 1},
      {R"({"keys": {")" + upper + R"(": ")" + pk + R"("}})",
       pre + "trusted authors: key \"" + upper +
           "\" is listed under the wrong id — its public key derives id \"" + id + "\""},
      {R"({"keys": {")" + id + R"(": ")" + pk.substr(0, 62) + R"("}})",
       pre + "trusted authors key \"" + id + "\": expected 32 bytes (64 hex characters), got 31"},
      {R"({"keys": {"b": ")" + bad_point + R"("}})", "bad point"},
      {R"({"policy": "Verify"})", pre + "policy must be off | verify | require, got \"Verify\""},
      {R"({"policy": " require "})", "", 0, attest::AttestPolicy::Require},
      {R"({"policy": "off"})", "", 0, attest::AttestPolicy::Off},
      {R"({"policy": 2})", ""},
  };
  for (const Case& c : cases) {
    auto r = TrustedAuthors::from_json(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
      EXPECT_EQ(r.value().keys.size(), c.keys) << c.json;
      EXPECT_EQ(r.value().policy, c.policy) << c.json;
    } else if (c.error == "bad point") {
      EXPECT_TRUE(att_error(r).starts_with(
          pre + "trusted authors key \"b\": not a valid Ed25519 public key: "))
          << att_error(r);
    } else {
      EXPECT_EQ(att_error(r), c.error) << c.json;
    }
  }
  EXPECT_TRUE(att_error(TrustedAuthors::from_json("{")).starts_with(pre + "trusted authors: "));
  // Two bad keys: the first by identifier is named.
  EXPECT_TRUE(
      att_error(TrustedAuthors::from_json(R"({"keys": {"b": 1, "a": 2}})")).find("key \"a\"") !=
      std::string::npos);
}

TEST(TrustedAuthorsDoc, Verdicts) {
  Signer s = Signer::from_seed(bytes32(kRfcSeed));
  auto doc = TrustedAuthors::from_json(R"({"keys": {")" + s.key_id() + R"(": ")" +
                                       std::string(kRfcPublic) + R"("}})")
                 .value();
  const Hash h = Hash::sha256(std::vector<std::uint8_t>{5});
  auto a = *attest::parse_attestation(decoded(s.attestation_for(h, 1))).value();
  EXPECT_TRUE(std::holds_alternative<attest::Verified>(doc.check(a)));
  auto alg = a;
  alg.alg = "Ed25519";
  EXPECT_EQ(std::get<attest::Invalid>(doc.check(alg)).message, "unsupported alg \"Ed25519\"");
  auto other =
      *attest::parse_attestation(decoded(Signer::from_seed(Bytes32{}).attestation_for(h, 1)))
           .value();
  EXPECT_TRUE(std::holds_alternative<attest::UnknownKey>(doc.check(other)));
  auto altered = a;
  altered.sig[10] ^= 1;
  EXPECT_EQ(std::get<attest::Invalid>(doc.check(altered)).message,
            "signature by key " + s.key_id() + " does not verify over " + h.to_hex());
}

std::size_t count_in(Ombry& h, const char* ns) {
  return dump(h.db(),
              std::string(
                  "SELECT g.seq FROM grains g JOIN terms t ON t.id = g.ns WHERE t.term = '") +
                  ns + "'")
      .size();
}

TEST(AttestStore, WritesAreAttestedWhileAKeyIsInstalled) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  ASSERT_TRUE(h.add(fact("a", "r", "b")).ok());
  EXPECT_EQ(h.grain_count().value(), 1U);
  EXPECT_EQ(att_error(h.set_signing_key_hex(std::string(63, 'a'))).substr(0, 58),
            "CRY-E004: signing key invalid: signing seed: not hex: Odd ");
  EXPECT_FALSE(h.signer());
  const std::string id = h.set_signing_key_hex(kRfcSeed).value();
  const Hash g = h.add(fact("c", "r", "d")).value();
  EXPECT_EQ(h.grain_count().value(), 3U);
  ASSERT_TRUE(h.add(fact("c", "r", "d")).ok());
  EXPECT_EQ(count_in(h, "agent:attest"), 1U);
  auto reserved = fact("x", "r", "y");
  reserved.common.namespace_ = "agent:harness";
  const Hash rh = h.add(reserved).value();
  EXPECT_EQ(count_in(h, "agent:attest"), 1U);
  EXPECT_EQ(att_error(h.attest(rh)),
            "VAL-E001: validation error: grains in the reserved namespace \"agent:harness\" are "
            "not attested");
  auto direct = fact("x", "r", "z");
  direct.common.namespace_ = "agent:attest";
  EXPECT_EQ(att_error(h.add(direct)),
            "VAL-E001: validation error: namespace \"agent:attest\" is reserved for attestations "
            "the store writes itself — use set_signing_key / attest, not add");
  // Attesting an attested grain answers the same attestation.
  const auto existing = h.all_attestations().value();
  ASSERT_EQ(existing.size(), 1U);
  EXPECT_EQ(h.attest(g).value(), existing[0].value().hash);
  EXPECT_EQ(count_in(h, "agent:attest"), 1U);
  EXPECT_TRUE(att_error(h.attest(Hash::sha256({}))).starts_with("MEM-E001"));

  // Report without a document: everything unknown, nothing attested.
  auto r = h.verify_attestations().value();
  EXPECT_EQ(r.policy, "off");
  EXPECT_EQ(r.attestations, 1U);
  EXPECT_EQ(r.attest_unknown_key, 1U);
  EXPECT_EQ(r.attested, 0U);
  EXPECT_EQ(r.unattested, 2U);
  EXPECT_FALSE(h.has_local_valid_attestation(g).value());
  ASSERT_EQ(h.set_trusted_authors(R"({"keys":{")" + id + R"(":")" + kRfcPublic +
                                  R"("},"policy":"require"})")
                .value(),
            1U);
  EXPECT_EQ(att_error(h.set_trusted_authors("{\"policy\":\"x\"}")).substr(0, 30),
            "CRY-E004: signing key invalid:");
  EXPECT_EQ(h.trusted_authors()->keys.size(), 1U);  // the bad document changed nothing
  r = h.verify_attestations().value();
  EXPECT_EQ(r.policy, "require");
  EXPECT_EQ(r.attested, 1U);
  EXPECT_EQ(r.unattested, 1U);
  EXPECT_TRUE(h.has_local_valid_attestation(g).value());
  EXPECT_FALSE(h.has_local_valid_attestation(rh).value());
  // Forgetting the attested grain orphans its attestation.
  ASSERT_TRUE(h.forget(g).ok());
  r = h.verify_attestations().value();
  EXPECT_EQ(r.attest_orphaned, 1U);
  EXPECT_EQ(r.attested, 0U);
}

TEST(AttestStore, AttestAllInChunksAndByPrefix) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  std::vector<ombry_core::types::Fact> facts;
  for (int i = 0; i < 600; ++i) {
    facts.push_back(fact("s" + std::to_string(i), "r", "o"));
    if (i % 3 == 0) facts.back().common.namespace_ = "team.a";
  }
  std::vector<const AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  ASSERT_TRUE(h.add_batch_inner(batch).ok());
  EXPECT_EQ(att_error(h.attest_all(std::nullopt)),
            "CRY-E004: signing key invalid: no signing key installed — set_signing_key first");
  ASSERT_TRUE(h.set_signing_key_hex(kRfcSeed).ok());
  EXPECT_EQ(h.attest_all(std::string("team.")).value(),
            (std::pair<std::uint64_t, std::uint64_t>{200, 0}));
  EXPECT_EQ(h.attest_all(std::nullopt).value(),
            (std::pair<std::uint64_t, std::uint64_t>{400, 200}));
  EXPECT_EQ(h.attest_all(std::nullopt).value(), (std::pair<std::uint64_t, std::uint64_t>{0, 600}));
  ASSERT_TRUE(h.set_signing_key_hex(std::string(64, '0')).ok());
  EXPECT_EQ(h.attest_all(std::nullopt).value(), (std::pair<std::uint64_t, std::uint64_t>{600, 0}));
  EXPECT_EQ(count_in(h, "agent:attest"), 1200U);
}

TEST(AttestStore, KeyAndAuthorsStartAbsentAtEveryOpen) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  {
    Ombry h = open_ok(path);
    ASSERT_TRUE(h.set_signing_key_hex(kRfcSeed).ok());
    ASSERT_TRUE(h.set_trusted_authors("{}").ok());
  }
  {
    Ombry h = open_ok(path);
    EXPECT_FALSE(h.signer());
    EXPECT_FALSE(h.trusted_authors());
    for (const std::string& row : dump(h.db(), "SELECT k || '=' || v FROM meta"))
      EXPECT_EQ(row.find(kRfcSeed), std::string::npos) << row;
  }
  OmbryOptions ro;
  ro.read_only = true;
  Ombry r = open_ok(path, ro);
  EXPECT_TRUE(r.set_signing_key_hex(kRfcSeed).ok());  // accepted; attesting is refused
  EXPECT_EQ(att_error(r.attest_all(std::nullopt)),
            "STO-E004: refusing write on a read-only memory: cannot attest grains — this memory "
            "handle was opened with read_only: true");
  EXPECT_EQ(att_error(r.attest(Hash::sha256({}))),
            "STO-E004: refusing write on a read-only memory: cannot attest a grain — this memory "
            "handle was opened with read_only: true");
}

}  // namespace
}  // namespace ombry_store
