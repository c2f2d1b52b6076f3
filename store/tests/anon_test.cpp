// The anonymisation state of a store handle: the policy registry in meta
// rows, the egress and ingress exits per namespace and mode, the sealed
// vault and reveal, and failing closed when a detector, scan or flush fails.
#include "store/tests/store_fixture.h"

#include "common/hex.h"
#include "core/anon/session.h"

namespace ombry_store {
namespace {

using ombry_core::anon::Detection;
using testing::dump;
using testing::fact;
using testing::open_ok;
using testing::StoreDir;

PageKey key_of(std::uint8_t b) {
  PageKey k{};
  k.fill(b);
  return k;
}

OmbryOptions keyed(std::uint8_t b = 7) {
  OmbryOptions o;
  o.anon_key = key_of(b);
  return o;
}

template <class R>
std::string error_of(const R& r) {
  return r.ok() ? std::string("(ok)") : r.error().message();
}

Hash add_fact(Ombry& h, const std::string& ns, const std::string& s, const std::string& p,
              const std::string& o) {
  auto f = fact(s, p, o);
  f.common.namespace_ = ns;
  auto r = h.add(f);
  EXPECT_TRUE(r.ok()) << error_of(r);
  return r.value();
}

std::string field(const DeserializedGrain& g, std::string_view name) {
  auto v = g.get_str(name);
  return v ? std::string(*v) : "(none)";
}

class FailingBackend final : public DetectorBackend {
 public:
  std::string kind() const override { return "ner"; }
  std::string id() const override { return "broken"; }
  ombry::Result<std::vector<Detection>, OmbryError> detect(std::string_view) const override {
    return ombry::err(OmbryError::validation("detector broken failed"));
  }
};

const char* kKeyMsg =
    " needs key material: value-derived pseudonym tokens and the mapping vault are keyed from "
    "either anon_key (a host-supplied 32-byte key from your KMS — works on every backend, "
    "including postgres: OmbryOptions::anon_key, --anon-key-env VAR, or anon_key=/anonKey on the "
    "bindings) or, on the file backend, the page key (open with --passphrase-env / "
    "open_encrypted)";

TEST(AnonRegistry, DeclaringChecksNamespaceJsonAndKeys) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  EXPECT_EQ(error_of(h.set_anon_policy("   ", "{}")),
            "VAL-E001: validation error: anonymization policy needs a namespace");
  EXPECT_TRUE(error_of(h.set_anon_policy("org.*", "{}"))
                  .starts_with("VAL-E001: validation error: an anonymization policy takes an "
                               "exact namespace, not a pattern (got \"org.*\")"));
  EXPECT_TRUE(error_of(h.set_anon_policy("a", "{\"mode\":")).find("invalid anonymization policy") !=
              std::string::npos);
  struct Case {
    const char* json;
    const char* mode;
    const char* scope;
  };
  for (const Case& c :
       {Case{R"({"mode":"ingress"})", "ingress", "context"},
        Case{R"({"scope":"memory"})", "egress", "memory"},
        Case{R"({"mode":"both","vault":true,"scope":"session"})", "both", "session"},
        Case{R"({"vault":true,"scope":"session"})", "egress", "session"}}) {
    EXPECT_EQ(error_of(h.set_anon_policy("a", c.json)),
              std::string("VAL-E001: validation error: anonymization mode \"") + c.mode +
                  "\" / scope \"" + c.scope + "\"" + kKeyMsg)
        << c.json;
  }
  EXPECT_TRUE(dump(h.db(), "SELECT k FROM meta WHERE k LIKE 'anon:%'").empty());
  EXPECT_TRUE(h.set_anon_policy("a", R"({"mode":"audit"})").ok());  // needs no key

  StoreDir dir2;
  Ombry k = open_ok(dir2.file("m.db"), keyed());
  ASSERT_TRUE(k.set_anon_policy("a", R"({"mode":"ingress"})").ok());
  ASSERT_TRUE(k.set_anon_policy("a", R"({"mode":"both"})").ok());
  EXPECT_EQ(dump(k.db(), "SELECT v FROM meta WHERE k LIKE 'anon:%'").size(), 1U);
  EXPECT_EQ(k.anon_declared(), (std::vector<std::pair<std::string, std::string>>{{"a", "both"}}));
}

TEST(AnonRegistry, ReaderVersionStamp) {
  struct Case {
    const char* stored;
    const char* after;
  };
  for (const Case& c : {Case{"1.9.9", "1.12.1"}, Case{"1.13.0", "1.13.0"}, Case{"", "1.12.1"}}) {
    StoreDir dir;
    Ombry h = open_ok(dir.file("m.db"));
    if (*c.stored) ASSERT_TRUE(h.meta_put("min_reader_version", c.stored).ok());
    if (!*c.stored) ASSERT_TRUE(h.meta_delete("min_reader_version").ok());
    ASSERT_TRUE(h.set_anon_policy("a", "{}").ok());
    EXPECT_EQ(h.meta_get("min_reader_version").value(), std::optional<std::string>(c.after));
  }
}

TEST(AnonRegistry, UnreadableRowFailsClosedUntilCleared) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  ASSERT_TRUE(h.set_anon_policy("good", R"({"mode":"off"})").ok());
  const Hash g = add_fact(h, "good", "Ann", "likes", "tea");
  ASSERT_TRUE(h.meta_put("anon:bad", "{not json").ok());
  ASSERT_TRUE(h.reload_anon_policies().ok());
  EXPECT_EQ(h.anon_declared(), (std::vector<std::pair<std::string, std::string>>{{"good", "off"}}));
  const std::string active = error_of(h.anon_active_mode("elsewhere"));
  EXPECT_TRUE(active.starts_with(
      "VAL-E001: validation error: anon:bad policy row is unreadable (VAL-E001: validation "
      "error: invalid anonymization policy"))
      << active;
  EXPECT_TRUE(active.ends_with(
      ") — egress reads fail closed until it is repaired with `anonymize set/clear`"));
  EXPECT_EQ(error_of(h.get(g)), active);  // a read returns the error, not the grain
  EXPECT_TRUE(error_of(h.anon_policies())
                  .starts_with("VAL-E001: validation error: anon:bad policy row is unreadable: "));
  ASSERT_TRUE(h.clear_anon_policy("bad").ok());
  EXPECT_EQ(h.anon_active_mode("good").value(), std::nullopt);  // "off", floor off
  h.anon_gate().egress_floor = true;
  EXPECT_EQ(h.anon_active_mode("good").value(), std::optional<std::string>("egress"));
  EXPECT_EQ(h.anon_active_mode("other").value(), std::optional<std::string>("egress"));
  EXPECT_TRUE(h.clear_anon_policy("never-had-one").ok());
  EXPECT_TRUE(h.anon_mapping_for("good").value().empty());
}

TEST(AnonGateEgress, PerNamespaceAndMode) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash plain = add_fact(h, "plain", "Ann Lee", "mail", "ann@example.org");
  // No policy, floor off: byte for byte as stored.
  auto stored = h.get_stored(plain).value();
  EXPECT_EQ(h.get(plain).value().to_json(), stored.to_json());
  // Floor on: the default policy, context scope.
  h.anon_gate().egress_floor = true;
  auto g = h.get(plain).value();
  EXPECT_EQ(field(g, "subject"), "[PERSON_1]");
  EXPECT_EQ(field(g, "object"), "[EMAIL_1]");
  EXPECT_EQ(field(g, "namespace"), "plain");
  auto maps = h.anon_gate().mappings().value();
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.back().ns, "plain");
  EXPECT_EQ(maps.back().mapping.at("[PERSON_1]"), "Ann Lee");
  EXPECT_EQ(maps.back().mapping_id.size(), 16U);
  EXPECT_EQ(h.anon_reveal("plain", "[EMAIL_1]").value(),
            std::optional<std::string>("ann@example.org"));
  h.anon_gate().egress_floor = false;

  // Mode "off": as stored with the floor off, anonymised with it on.
  ASSERT_TRUE(
      h.set_anon_policy("quiet", R"({"mode":"off","placeholder":"<{CATEGORY}:{ID}>"})").ok());
  const Hash q = add_fact(h, "quiet", "Bo", "mail", "bo@example.org");
  EXPECT_EQ(field(h.get(q).value(), "object"), "bo@example.org");
  h.anon_gate().egress_floor = true;
  EXPECT_EQ(field(h.get(q).value(), "object"), "<EMAIL:1>");
  h.anon_gate().egress_floor = false;

  // Mode "ingress" is anonymised on egress too; session scope keeps tokens.
  StoreDir dir2;
  Ombry k = open_ok(dir2.file("m.db"), keyed());
  ASSERT_TRUE(k.set_anon_policy("in", R"({"mode":"ingress","scope":"session"})").ok());
  const Hash a = add_fact(k, "in", "Cy", "mail", "cy@example.org");
  const Hash b = add_fact(k, "in", "Dee", "mail", "cy@example.org");
  auto list = k.recent_ordered("in", std::nullopt, 10, false, 0).value();
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(field(list[0], "object"), "[EMAIL_1]");
  EXPECT_EQ(field(list[1], "object"), "[EMAIL_1]");
  EXPECT_EQ(field(k.get(a).value(), "object"), "[EMAIL_1]");
  EXPECT_NE(field(k.get(b).value(), "subject"), "Dee");
}

TEST(AnonGateEgress, EveryReadPathLeavesThroughTheGate) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  ASSERT_TRUE(h.set_anon_policy("n", R"({"scope":"session"})").ok());
  auto f = fact("Ann", "mail", "ann@example.org");
  f.common.namespace_ = "n";
  const Hash g = h.add(f).value();
  auto link = fact("Ann", "knows", "bo@example.org");
  link.common.namespace_ = "n";
  link.common.extra_fields["run_id"] = "r1";
  ASSERT_TRUE(h.add(link).ok());
  auto no_clear = [](const std::vector<DeserializedGrain>& list) {
    for (const auto& x : list)
      if (x.to_json().dump().find("@example.org") != std::string::npos) return false;
    return !list.empty();
  };
  EXPECT_TRUE(no_clear(h.grains_by_object("n", "bo@example.org", 10).value()));
  // Point-in-time reads on both axes, one namespace or a list of them.
  for (const Axis axis : {Axis(Axis::World), Axis(Axis::Knowledge)}) {
    auto at = h.entity_at("n", "Ann", "knows", std::numeric_limits<std::int64_t>::max(), axis);
    ASSERT_TRUE(at.ok() && at.value()) << error_of(at);
    EXPECT_TRUE(no_clear({*at.value()}));
    auto scoped_at = h.entity_at_scoped({"n"}, "Ann", "knows", 1800000000000, axis).value();
    ASSERT_EQ(scoped_at.size(), 1U);
    EXPECT_TRUE(no_clear({scoped_at[0].second}));
  }
  EXPECT_TRUE(no_clear(h.run_trace("n", "r1", 10).value()));
  EXPECT_TRUE(no_clear(h.recall("n", "Ann", std::nullopt, 10).value()));
  auto scoped = h.recall("n.*", "Ann", std::nullopt, 10);
  ASSERT_TRUE(scoped.ok()) << scoped.error().message();
  EXPECT_TRUE(no_clear(scoped.value()));
  // One session for the namespace: one token per value, whichever read
  // issued it first.
  const std::string mail = field(h.get(g).value(), "object");
  EXPECT_TRUE(mail.starts_with("[EMAIL_")) << mail;
  auto hist = h.history("n", "Ann", "mail").value();
  ASSERT_EQ(hist.size(), 1U);
  EXPECT_EQ(hist[0].object, mail);
  auto names = h.related("n", "Ann", {"knows"}, Direction(Direction::Out), 1, 10).value();
  ASSERT_EQ(names.size(), 1U);
  EXPECT_TRUE(names[0].starts_with("[EMAIL_")) << names[0];
  EXPECT_NE(names[0], mail);
}

TEST(AnonGateEgress, AuditCountsAndStructuralFields) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  ASSERT_TRUE(h.set_anon_policy("au", R"({"mode":"audit"})").ok());
  auto f = fact("x@example.org", "mail", "y@example.org");
  f.common.namespace_ = "au";
  const Hash hash = h.add(f).value();
  auto before = h.get_stored(hash).value();
  EXPECT_EQ(h.get(hash).value().to_json(), before.to_json());
  EXPECT_EQ(h.anon_gate().audit_counts.at({"au", "email"}), 2U);  // the subject scanned as text

  // Structural fields and the namespace keep their values; a nested
  // "subject" is text.
  ASSERT_TRUE(h.set_anon_policy("st", "{}").ok());
  auto s = fact("Ann", "rel", "obj");
  s.common.namespace_ = "st";
  s.common.extra_fields["details"] = ombry_core::Json{
      {"subject", "z@example.org"}, {"session_id", "z@example.org"}, {"run_id", "z@example.org"}};
  auto g = h.get(h.add(s).value()).value();
  const auto* ctx = g.find("details");
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(ctx->contains("subject")) << g.to_json().dump();
  EXPECT_EQ((*ctx)["subject"], "[EMAIL_1]");
  EXPECT_EQ((*ctx)["session_id"], "z@example.org");
  EXPECT_EQ((*ctx)["run_id"], "z@example.org");
}

TEST(AnonGateEgress, FailingDetectorScanOrFlushNeverReturnsClearData) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"), keyed());
  ASSERT_TRUE(h.set_anon_policy("n", R"({"detectors":["tier0","ner"],"mode":"both"})").ok());
  const Hash g = add_fact(h, "n", "Ann", "mail", "ann@example.org");
  // Missing back-end: the scan fails.
  EXPECT_TRUE(error_of(h.get(g)).starts_with("VAL-E001")) << error_of(h.get(g));
  h.set_anonymizer(std::make_unique<FailingBackend>());
  EXPECT_EQ(error_of(h.get(g)), "VAL-E001: validation error: detector broken failed");
  auto listed = h.recent_ordered("n", std::nullopt, 10, false, 0);
  EXPECT_FALSE(listed.ok());
  std::vector<std::string> values{"ann@example.org"};
  EXPECT_FALSE(h.egress_strings_exit("n", std::nullopt, values).ok());
  EXPECT_FALSE(h.ingress_transform_text("n", "mail ann@example.org").ok());
  // A text that is not UTF-8 fails the scan itself.
  StoreDir dir2;
  Ombry p = open_ok(dir2.file("m.db"));
  p.anon_gate().egress_floor = true;
  std::vector<std::string> bad{std::string("a\xff b")};
  EXPECT_FALSE(p.egress_strings_exit("x", std::nullopt, bad).ok());
}

TEST(AnonVault, RowsSealedUnderTheirKeyAndRevealedAfterReopen) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  Hash g;
  {
    Ombry h = open_ok(path, keyed());
    ASSERT_TRUE(h.set_anon_policy("v", R"({"scope":"session","vault":true})").ok());
    g = add_fact(h, "v", "Ann Lee", "likes", "tea");
    EXPECT_EQ(field(h.get(g).value(), "subject"), "[PERSON_1]");
    auto row = h.meta_get("vault:v:[PERSON_1]").value();
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->starts_with("{\"at\":"));
    const auto at = row->find(",\"v\":\"");
    ASSERT_NE(at, std::string::npos);
    const std::string hex = row->substr(at + 6, row->size() - at - 8);
    auto env = ombry::hex::decode(hex).value();
    EXPECT_EQ(env.size(), std::string("Ann Lee").size() + 37);
    const auto& vk = *h.anon_gate().vault_key;
    const std::string key = "vault:v:[PERSON_1]";
    auto opened =
        blobcrypt::open(vk, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, env);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(std::string(opened.value().begin(), opened.value().end()), "Ann Lee");
    const std::string other = "vault:v:[PERSON_2]";
    EXPECT_EQ(error_of(blobcrypt::open(
                  vk, {reinterpret_cast<const std::uint8_t*>(other.data()), other.size()}, env)),
              "CRY-E001: crypto error: blob decryption failed — wrong key, or the blob was "
              "tampered with");
  }
  {
    Ombry h = open_ok(path, keyed());
    EXPECT_EQ(h.anon_reveal("v", "[PERSON_1]").value(), std::optional<std::string>("Ann Lee"));
    // The reload seeded the vault: its token stays reserved, so the subject
    // (looked up under "person", seeded under "PERSON") gets the next one.
    EXPECT_EQ(field(h.get(g).value(), "subject"), "[PERSON_2]");
    EXPECT_EQ(h.anon_reveal("v", "[PERSON_1]").value(), std::optional<std::string>("Ann Lee"));
    ASSERT_TRUE(h.meta_put("vault:v:[PERSON_9]", "{\"at\":1}").ok());
    EXPECT_EQ(error_of(h.anon_reveal("v", "[PERSON_9]")),
              "CRY-E001: crypto error: not an encrypted blob");
    ASSERT_TRUE(h.meta_put("vault:v:[PERSON_9]", "{\"v\":\"zz\"}").ok());
    EXPECT_TRUE(error_of(h.anon_reveal("v", "[PERSON_9]"))
                    .starts_with("VAL-E001: validation error: vault row vault:v:[PERSON_9]: "));
    EXPECT_TRUE(
        error_of(h.reload_anon_policies())
            .starts_with("VAL-E001: validation error: vault row vault:v:[PERSON_9] not hex: "));
    ASSERT_TRUE(h.meta_delete("vault:v:[PERSON_9]").ok());
  }
  {
    OmbryOptions none;
    Ombry h = open_ok(path, none);
    EXPECT_EQ(error_of(h.anon_reveal("v", "[PERSON_1]")),
              "CRY-E001: crypto error: vault row present but this handle has no vault key");
    EXPECT_EQ(h.anon_reveal("v", "[PERSON_7]").value(), std::nullopt);
    // Pending mappings without a vault key fail the read that issued them.
    EXPECT_EQ(error_of(h.get(g)),
              "CRY-E001: crypto error: vault-enabled policy on a handle with no vault key");
  }
}

TEST(AnonVault, FailedFlushKeepsMappingsPendingForTheNextFlush) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"), keyed());
  ASSERT_TRUE(h.set_anon_policy("v", R"({"scope":"session","vault":true})").ok());
  const Hash g = add_fact(h, "v", "Ann Lee", "likes", "tea");
  ASSERT_TRUE(
      h.db()
          .execute("CREATE TRIGGER no_vault BEFORE INSERT ON meta WHEN NEW.k LIKE 'vault:%' "
                   "BEGIN SELECT RAISE(ABORT, 'vault write refused'); END",
                   {})
          .ok());
  auto failed = h.get(g);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(error_of(failed).find("vault write refused"), std::string::npos) << error_of(failed);
  EXPECT_EQ(h.meta_get("vault:v:[PERSON_1]").value(), std::nullopt);
  ASSERT_TRUE(h.db().execute("DROP TRIGGER no_vault", {}).ok());
  // The next flush writes the mapping the failed one took.
  ASSERT_TRUE(h.flush_anon_vault().ok());
  EXPECT_TRUE(h.meta_get("vault:v:[PERSON_1]").value().has_value());
  EXPECT_TRUE(h.anon_gate().egress_sessions.at("v").fresh_entries().empty());
}

TEST(AnonIngress, KeyedTokensBoundedSessionAndAlias) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"), keyed());
  EXPECT_EQ(h.ingress_active("in").value(), false);
  EXPECT_EQ(h.ingress_transform_text("in", "x").value(), std::nullopt);
  ASSERT_TRUE(
      h.set_anon_policy("in", R"({"mode":"ingress","categories":{"person":"pseudonym"}})").ok());
  EXPECT_EQ(h.ingress_active("in").value(), true);
  EXPECT_EQ(h.ingress_active("out").value(), false);
  const std::string first = h.ingress_transform_identity("in", "p0").value().value();
  EXPECT_EQ(first, h.anon_gate().ingress_alias("in", "p0").value());
  for (int i = 1; i < 5000; ++i)
    ASSERT_TRUE(h.ingress_transform_identity("in", "p" + std::to_string(i)).ok());
  EXPECT_EQ(h.anon_gate().ingress_sessions.at("in").size(), 4096U);
  EXPECT_EQ(h.ingress_transform_identity("in", "p0").value().value(), first);
  EXPECT_EQ(h.ingress_transform_text("in", "write to ann@example.org").value().value().find("ann@"),
            std::string::npos);
  EXPECT_TRUE(h.anon_gate().mappings().value().empty());  // ingress tokens are not listed
  // Without the memory token key: the long "ingress" message.
  StoreDir dir2;
  {
    Ombry k = open_ok(dir2.file("m.db"), keyed());
    ASSERT_TRUE(k.set_anon_policy("in", R"({"mode":"ingress"})").ok());
  }
  OmbryOptions none;
  Ombry n = open_ok(dir2.file("m.db"), none);
  EXPECT_EQ(error_of(n.ingress_transform_identity("in", "Ann")),
            "VAL-E001: validation error: anonymization mode \"ingress\" needs an encrypted memory "
            "(the value-derived token key is HKDF-derived from the page key)");
  EXPECT_EQ(n.anon_known_identities("in"), std::vector<std::string>{"Ann"});
  EXPECT_EQ(n.anon_gate().ingress_alias("in", "Ann").value(), std::nullopt);
}

TEST(AnonVault, IdentitySelectionAndScrub) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"), keyed());
  ASSERT_TRUE(h.set_anon_policy("v", R"({"scope":"session","vault":true})").ok());
  add_fact(h, "v", "Ann", "likes", "tea");
  add_fact(h, "v", "Ann Lee", "likes", "coffee");
  add_fact(h, "v", "Ann@example.org", "is", "mail");
  add_fact(h, "v", "Anne", "likes", "water");
  add_fact(h, "v", "Ann1", "likes", "milk");
  add_fact(h, "v", "Ann_x", "likes", "juice");
  const std::int64_t ns = h.term_lookup("v").value().value();
  auto sel = h.select_identity(ns, "Ann", false).value();
  std::vector<std::string> names = sel.names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Ann Lee", "Ann@example.org", "Ann_x"}));
  EXPECT_EQ(sel.seqs.size(), 4U);
  auto none = h.select_identity(ns, "Zed", false).value();
  EXPECT_EQ(none.names, std::vector<std::string>{"Zed"});
  EXPECT_TRUE(none.seqs.empty());
  auto text = h.select_identity(ns, "ann lee", true).value();
  EXPECT_EQ(text.seqs.size(), 1U);  // only the grain holding both words

  // Scrub: sessions of every namespace, vault rows of the given one.
  auto list = h.recent_ordered("v", std::nullopt, 10, false, 0).value();
  ASSERT_EQ(list.size(), 6U);
  const std::size_t rows = dump(h.db(), "SELECT k FROM meta WHERE k LIKE 'vault:v:%'").size();
  ASSERT_GE(rows, 6U);
  auto n = h.scrub_anon_identities("v", {"Ann"}).value();
  EXPECT_EQ(n, 2U);  // one session entry, one vault row
  EXPECT_EQ(dump(h.db(), "SELECT k FROM meta WHERE k LIKE 'vault:v:%'").size(), rows - 1);
}

}  // namespace
}  // namespace ombry_store
