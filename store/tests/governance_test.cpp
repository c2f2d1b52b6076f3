// Governance operations of a store handle: the audit chain under
// compare-and-set, legal holds and retention floors (rows written by the
// tests, as no operation places them), forgetting a grain, subject erasure
// and retention sweeps, and verification.
#include <fstream>

#include "core/types/observation.h"
#include "store/bundle.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using ombry_core::types::Observation;
using testing::dump;
using testing::fact;
using testing::LoopNow;
using testing::open_ok;
using testing::StoreDir;

template <class R>
std::string gov_error(const R& r) {
  return r.ok() ? std::string("(ok)") : r.error().message();
}

std::string hex_lit(const Hash& h) { return "x'" + h.to_hex() + "'"; }

Hash add_in(Ombry& h, const std::string& ns, const std::string& s, const std::string& p,
            const std::string& o, std::int64_t at = 1700000000000) {
  auto f = fact(s, p, o, at);
  f.common.namespace_ = ns;
  auto r = h.add(f);
  EXPECT_TRUE(r.ok()) << gov_error(r);
  return r.value();
}

Observation record(const std::string& target = "hash:abc") {
  return audit_observation("user:local", "delete", target, std::nullopt, 1, 1700000000000);
}

TEST(AuditChain, RecordsLinkThroughTheHead) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash first = h.append_audit(record()).value();
  EXPECT_EQ(h.meta_get(std::string(kAuditHeadKey)).value(),
            std::optional<std::string>("1:" + first.to_hex()));
  auto g1 = h.get(first).value();
  const auto* c1 = g1.find("context");
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(g1.get_str("namespace"), std::optional<std::string_view>("agent:authz"));
  EXPECT_EQ(g1.get_str("observer_type"), std::optional<std::string_view>("human"));
  EXPECT_EQ(g1.find("derived_from"), nullptr);
  const Hash second = h.append_audit(record("hash:def")).value();
  EXPECT_EQ(h.meta_get(std::string(kAuditHeadKey)).value(),
            std::optional<std::string>("2:" + second.to_hex()));
  auto g2 = h.get(second).value();
  EXPECT_EQ(g2.get_str("derived_from"), std::optional<std::string_view>(first.to_hex()));

  // The stored forms are exactly the chained records.
  Observation r1 = record();
  chain_audit_observation(r1, std::nullopt, 1);
  EXPECT_EQ(r1.serialize_dyn().value().hash, first);
  EXPECT_EQ((*r1.common.context)["chain_root"], true);
  EXPECT_EQ((*r1.common.context)["because"], "");
  EXPECT_EQ((*r1.common.context)["subject_ref"], "sha256-64/hex");
  Observation r2 = record("hash:def");
  chain_audit_observation(r2, first.to_hex(), 2);
  EXPECT_EQ(r2.serialize_dyn().value().hash, second);
  EXPECT_FALSE(r2.common.context->contains("chain_root"));
  EXPECT_EQ((*r2.common.context)["previous_audit"], first.to_hex());
}

TEST(AuditChain, HeadValues) {
  struct Case {
    const char* head;
    int seq;  // 0: unreadable
  };
  for (const Case& c : {Case{"7:abc", 8}, Case{"+3:abc", 4}, Case{"x:abc", 0}, Case{"-1:abc", 0},
                        Case{"12", 0}, Case{"", 0}}) {
    StoreDir dir;
    Ombry h = open_ok(dir.file("m.db"));
    ASSERT_TRUE(h.meta_put(std::string(kAuditHeadKey), c.head).ok());
    auto r = h.append_audit(record());
    if (c.seq == 0) {
      EXPECT_EQ(gov_error(r),
                std::string("VAL-E001: validation error: unreadable audit chain head \"") + c.head +
                    "\"");
      continue;
    }
    ASSERT_TRUE(r.ok()) << gov_error(r);
    Observation expect = record();
    chain_audit_observation(expect, std::string("abc"), static_cast<std::uint64_t>(c.seq));
    EXPECT_EQ(expect.serialize_dyn().value().hash, r.value()) << c.head;
    EXPECT_EQ(h.meta_get(std::string(kAuditHeadKey)).value(),
              std::optional<std::string>(std::to_string(c.seq) + ":" + r.value().to_hex()));
  }
}

TEST(AuditChain, KindsFingerprintsAndReadOnly) {
  for (const char* a : {"svc:indexer", "engine:x", "agent:a", "bot:b", "job:j"})
    EXPECT_STREQ(observer_kind(a), "agent") << a;
  for (const char* a : {"user:local", "agent", "bot", ""})
    EXPECT_STREQ(observer_kind(a), "human") << a;
  EXPECT_EQ(subject_fingerprint(""), "e3b0c44298fc1c14");
  EXPECT_EQ(subject_fingerprint("abc"), "ba7816bf8f01cfea");
  StoreDir dir;
  const std::string path = dir.file("m.db");
  { open_ok(path); }
  OmbryOptions ro;
  ro.read_only = true;
  Ombry h = open_ok(path, ro);
  EXPECT_EQ(gov_error(h.append_audit(record())),
            "STO-E004: refusing write on a read-only memory: cannot append an audit record — this "
            "memory handle was opened with read_only: true");
}

TEST(Holds, GuardsAndOverrides) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash t = add_in(h, "team", "a", "r", "b");
  const Hash ta = add_in(h, "team.alpha", "a", "r", "b");
  ASSERT_TRUE(
      h.meta_put("hold:team", R"({"placed_by":"user:counsel","because":"case 7","at_ms":5})").ok());
  const std::string refusal =
      "STO-E009: namespace 'team' is under a legal hold placed by user:counsel (case 7) — "
      "destruction refuses until the hold is released, or is overridden explicitly";
  EXPECT_EQ(gov_error(h.forget(t)), refusal);
  EXPECT_TRUE(h.forget(ta).ok());
  EXPECT_EQ(gov_error(h.forget_subject_inner("team", "a", false, std::nullopt)), refusal);
  auto ovr = HoldOverride::create(" user:counsel ", "court order").value();
  EXPECT_EQ(ovr.authority, " user:counsel ");
  auto held = h.forget_maybe_overriding(t, ovr).value();
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (HoldRecord{"team", "case 7", "user:counsel", 5}));
  for (auto [a, b] : {std::pair{"  ", "x"}, std::pair{"x", ""}})
    EXPECT_EQ(gov_error(HoldOverride::create(a, b)),
              "VAL-E001: validation error: overriding a legal hold requires a non-empty authority "
              "and because");
  // Defaults of a sparse or mistyped value; a non-object is a live hold.
  ASSERT_TRUE(h.meta_put("hold:a", "{}").ok());
  ASSERT_TRUE(h.meta_put("hold:b", "[1,2]").ok());
  ASSERT_TRUE(h.meta_put("hold:c", R"({"at_ms":1.5,"because":3})").ok());
  auto records = h.hold_records().value();
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records[0], (HoldRecord{"a", "", "", 0}));
  EXPECT_EQ(records[1], (HoldRecord{"b", "", "", 0}));
  EXPECT_EQ(records[2], (HoldRecord{"c", "", "", 0}));
  EXPECT_EQ(gov_error(Ombry::guard_hold(h.db(), "a", std::nullopt)),
            "STO-E009: namespace 'a' is under a legal hold placed by  () — destruction refuses "
            "until the hold is released, or is overridden explicitly");
  EXPECT_EQ(Ombry::guard_hold(h.db(), "Team", std::nullopt).value(), std::nullopt);
  EXPECT_EQ(Ombry::guard_hold(h.db(), "free", ovr).value(), std::nullopt);
  // A global sweep names the smallest held namespace.
  EXPECT_EQ(gov_error(h.forget_older_than_capped(std::nullopt, 1, std::nullopt, std::nullopt)),
            "STO-E009: a global sweep is refused while any legal hold is live (namespace 'a', "
            "placed by : ) — scope the sweep to unheld namespaces");
  EXPECT_EQ(
      gov_error(h.forget_older_than_capped(std::string("team"), 1, std::nullopt, std::nullopt)),
      "STO-E009: namespace 'team' is under a legal hold placed by user:counsel (case 7) — "
      "age-based destruction refuses until the hold is released");
  EXPECT_TRUE(h.forget_older_than_capped(std::string("free"), 1, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(h.meta_put("hold:team", "not json").ok());
  EXPECT_TRUE(gov_error(h.hold_records())
                  .starts_with("VAL-E001: validation error: unreadable hold for 'team': "));
  EXPECT_TRUE(gov_error(Ombry::guard_hold(h.db(), "team", std::nullopt))
                  .starts_with("VAL-E001: validation error: unreadable hold for 'team': "));
}

TEST(Holds, RetentionFloors) {
  StoreDir dir;
  LoopNow now("10000000000");
  const std::int64_t n = 10000000000;
  Ombry h = open_ok(dir.file("m.db"));
  ASSERT_TRUE(h.meta_put("retention_floor:a", R"({"min_days":30,"because":"law"})").ok());
  ASSERT_TRUE(h.meta_put("retention_floor:b", R"({"min_days":0.5})").ok());
  ASSERT_TRUE(h.meta_put("retention_floor:c", R"({"min_days":"9"})").ok());
  ASSERT_TRUE(h.meta_put("retention_floor:d", R"({"min_days":-4})").ok());
  EXPECT_EQ(gov_error(h.check_age_destruction_allowed(std::string("a"), n - 2592000000 + 1)),
            "VAL-E001: validation error: cutoff is younger than the 30-day retention floor on 'a' "
            "(law) — destruction refused");
  EXPECT_TRUE(h.check_age_destruction_allowed(std::string("a"), n - 2592000000).ok());
  EXPECT_EQ(gov_error(h.check_age_destruction_allowed(std::string("b"), n - 43200000 + 1)),
            "VAL-E001: validation error: cutoff is younger than the 0.5-day retention floor on 'b' "
            "() — destruction refused");
  EXPECT_TRUE(h.check_age_destruction_allowed(std::string("c"), n).ok());
  EXPECT_TRUE(h.check_age_destruction_allowed(std::string("d"), n).ok());
  EXPECT_TRUE(h.check_age_destruction_allowed(std::string("z"), n).ok());
  // A global sweep meets the smallest refusing floor first.
  EXPECT_TRUE(gov_error(h.check_age_destruction_allowed(std::nullopt, n)).find("on 'a'") !=
              std::string::npos);
  ASSERT_TRUE(h.meta_put("retention_floor:e", "{").ok());
  EXPECT_TRUE(gov_error(h.retention_floors())
                  .starts_with("VAL-E001: validation error: unreadable retention floor for 'e': "));
}

TEST(Forget, RowsHeadsAndLog) {
  StoreDir dir;
  LoopNow now("1000");
  Ombry h = open_ok(dir.file("m.db"));
  EXPECT_EQ(gov_error(h.forget(Hash::sha256({}))),
            "MEM-E001: grain not found: " + Hash::sha256({}).to_hex());
  EXPECT_TRUE(dump(h.db(), "SELECT * FROM oplog WHERE op=3").empty());
  const Hash older = add_in(h, "n", "ann", "likes", "tea", 1700000000000);
  const Hash newer = add_in(h, "n", "ann", "likes", "coffee", 1700000000001);
  // A second head in the slot (as concurrent writers leave behind).
  ASSERT_TRUE(h.db()
                  .execute("INSERT INTO heads(ns,s,p,seq,hash,created_at) SELECT ns,s,p,seq,hash,"
                           "created_at FROM grains WHERE seq=1",
                           {})
                  .ok());
  const std::int64_t docs = h.text_doc_count();
  ASSERT_TRUE(h.forget(newer).ok());
  EXPECT_EQ(h.text_doc_count(), docs - 1);
  EXPECT_EQ(dump(h.db(), "SELECT seq, hash FROM entity_latest"),
            std::vector<std::string>{"1|" + hex_lit(older)});
  EXPECT_EQ(dump(h.db(), "SELECT op, hash, ns FROM oplog WHERE op=3"),
            std::vector<std::string>{"3|" + hex_lit(newer) + "|1"});
  for (const char* t : {"grains", "triples", "osp", "fts_post", "fts_doc", "heads"})
    EXPECT_TRUE(dump(h.db(), std::string("SELECT 1 FROM ") + t + " WHERE seq=2").empty()) << t;
  EXPECT_EQ(dump(h.db(), "SELECT n FROM ns_reg"), std::vector<std::string>{"1"});
  EXPECT_TRUE(gov_error(h.forget(newer)).starts_with("MEM-E001"));
  // The only head of the slot: neither heads nor latest remain.
  ASSERT_TRUE(h.forget(older).ok());
  EXPECT_TRUE(dump(h.db(), "SELECT 1 FROM heads").empty());
  EXPECT_TRUE(dump(h.db(), "SELECT 1 FROM entity_latest").empty());
  EXPECT_TRUE(dump(h.db(), "SELECT 1 FROM ns_reg").empty());
  auto log = dump(h.db(), "SELECT op_seq, hlc FROM oplog WHERE op=3 ORDER BY op_seq");
  ASSERT_EQ(log.size(), 2U);
}

TEST(Forget, AuditRecordsAndReadOnly) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  Hash plain;
  {
    Ombry h = open_ok(path);
    const Hash chained = h.append_audit(record()).value();
    EXPECT_EQ(gov_error(h.forget(chained)),
              "VAL-E001: validation error: grain " + chained.to_hex() +
                  " is a chained Tier-2 audit record — the destruction trail is not deletable by "
                  "hash; an age-based purge of the audit namespace is the supported path");
    Observation unchained = record();  // "audit" "tier2" but no "seq"
    unchained.common.namespace_ = "n";
    const Hash loose = h.add(unchained).value();
    EXPECT_TRUE(h.forget(loose).ok());
    plain = add_in(h, "held", "a", "r", "b");
    ASSERT_TRUE(h.meta_put("hold:held", "{}").ok());
  }
  OmbryOptions ro;
  ro.read_only = true;
  Ombry h = open_ok(path, ro);
  EXPECT_TRUE(gov_error(h.forget(plain)).starts_with("STO-E009"));  // the hold is checked first
  EXPECT_EQ(gov_error(h.forget_guarded_inner(plain, std::nullopt, std::nullopt)),
            "STO-E004: refusing write on a read-only memory: cannot forget a grain — this memory "
            "handle was opened with read_only: true");
}

TEST(Erase, SubjectErasureReport) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash a1 = add_in(h, "n", "Ann", "likes", "tea");
  const Hash a2 = add_in(h, "n", "bob", "knows", "Ann");
  const Hash a3 = add_in(h, "n", "Ann Lee", "lives", "Oslo");
  const Hash keep = add_in(h, "n", "Anne", "likes", "tea");
  const Hash other = add_in(h, "m", "Ann", "likes", "tea");
  auto r = h.forget_subject_inner("n", "Ann", false, std::nullopt).value();
  EXPECT_EQ(r.second, std::nullopt);
  const ErasureReport& rep = r.first;
  EXPECT_EQ(rep.grains_erased, 3U);
  std::vector<std::string> hashes = rep.erased_hashes;
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::string> want{a1.to_hex(), a2.to_hex(), a3.to_hex()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hashes, want);
  // Tombstoned: "Ann Lee", "lives", "Oslo", "bob", "knows" (nothing else
  // names them); "Ann", "likes", "tea" are still used in "n" or "m".
  EXPECT_EQ(rep.terms_removed, 5U);
  auto terms = dump(h.db(), "SELECT term FROM terms WHERE term NOT LIKE '\x01%' ORDER BY term");
  EXPECT_EQ(terms, (std::vector<std::string>{"Ann", "Anne", "likes", "m", "n", "tea"}));
  EXPECT_EQ(dump(h.db(), "SELECT COUNT(*) FROM oplog WHERE op=3"), std::vector<std::string>{"3"});
  EXPECT_TRUE(h.get(keep).ok());
  EXPECT_TRUE(h.get(other).ok());
  EXPECT_GT(rep.vocab_removed, 0U);  // "lee", "oslo", "bob", ...
  EXPECT_EQ(dump(h.db(), "SELECT n FROM ns_reg ORDER BY ns"), (std::vector<std::string>{"1", "1"}));
  // Errors before any read.
  EXPECT_EQ(gov_error(h.forget_subject_inner("n", "  ", false, std::nullopt)),
            "VAL-E001: validation error: forget_subject needs a non-empty subject");
  EXPECT_TRUE(
      gov_error(h.forget_subject_inner("n.*", "Ann", false, std::nullopt))
          .starts_with("VAL-E001: validation error: forget_subject takes an exact namespace"));
  // No grains, yet an unreferenced identity term is tombstoned.
  ASSERT_TRUE(h.db().execute("INSERT INTO terms(id, term) VALUES (900, 'Zed')", {}).ok());
  auto none = h.forget_subject_inner("n", "Zed", false, std::nullopt).value().first;
  EXPECT_EQ(none.grains_erased, 0U);
  EXPECT_EQ(none.terms_removed, 1U);
  EXPECT_EQ(dump(h.db(), "SELECT term FROM terms WHERE id=900"),
            std::vector<std::string>{"\x01"
                                     "erased:900"});
}

TEST(Erase, TextMentionsNeedTheTextIndex) {
  StoreDir dir;
  OmbryOptions o;
  o.index_text = false;
  Ombry h = open_ok(dir.file("m.db"), o);
  ASSERT_TRUE(h.meta_put("hold:n", "{}").ok());
  EXPECT_EQ(gov_error(h.forget_subject_inner("n", "Ann", true, std::nullopt)),
            "VAL-E001: validation error: text-mention erasure needs the text index on and fully "
            "built for this memory (the BM25 index is what makes prose mentions findable; finish "
            "the deferred rebuild first)");
}

TEST(Erase, SweepsTakeTheOldestFirstUnderACap) {
  StoreDir dir;
  LoopNow now("2000000000000");
  Ombry h = open_ok(dir.file("m.db"));
  std::vector<Hash> hs;
  for (int i = 0; i < 5; ++i)
    hs.push_back(add_in(h, "n", "s" + std::to_string(i), "r", "o", 1000 + (i / 2)));
  add_in(h, "n", "young", "r", "o", 1999999999999);
  EXPECT_EQ(
      h.forget_older_than_capped(std::string("n"), 5000, std::nullopt, 0).value().grains_erased,
      0U);
  auto first = h.forget_older_than_capped(std::string("n"), 5000, std::nullopt, 3).value();
  EXPECT_EQ(first.erased_hashes,
            (std::vector<std::string>{hs[0].to_hex(), hs[1].to_hex(), hs[2].to_hex()}));
  auto log = dump(h.db(),
                  "SELECT op_seq - (SELECT MIN(op_seq) FROM oplog WHERE op=3), hlc - "
                  "(SELECT MIN(hlc) FROM oplog WHERE op=3) FROM oplog WHERE op=3 ORDER BY op_seq");
  EXPECT_EQ(log, (std::vector<std::string>{"0|0", "1|1", "2|2"}));
  auto rest =
      h.forget_older_than_capped(std::string("n"), 5000, std::nullopt, std::nullopt).value();
  EXPECT_EQ(rest.erased_hashes, (std::vector<std::string>{hs[3].to_hex(), hs[4].to_hex()}));
  EXPECT_EQ(h.grain_count().value(), 1U);
  EXPECT_EQ(h.forget_older_than_capped(std::string("never"), 5000, std::nullopt, std::nullopt)
                .value()
                .grains_erased,
            0U);
  EXPECT_TRUE(
      gov_error(h.forget_older_than_capped(std::string("n*"), 1, std::nullopt, std::nullopt))
          .starts_with("VAL-E001: validation error: an age-based sweep takes an exact"));
}

TEST(Erase, AttachmentsReclaimedWhenNoGrainNamesThem) {
  StoreDir dir;
  const std::string path = dir.file("m.db");
  Ombry h = open_ok(path);
  ASSERT_TRUE(h.blobs_dir());
  const std::string shared(64, 'a');
  const std::string only(64, 'b');
  for (const std::string& x : {shared, only}) std::ofstream(*h.blobs_dir() + "/" + x) << "x";
  auto with_refs = [&](const std::string& s, std::vector<std::string> hexes) {
    auto f = fact(s, "has", "file");
    f.common.namespace_ = "n";
    for (const auto& x : hexes) {
      ombry_core::types::ContentRef ref;
      ref.uri = "cas://sha256:" + x;
      f.common.content_refs.push_back(ref);
    }
    return h.add(f).value();
  };
  with_refs("Ann", {shared, only});
  with_refs("Ann", {only});
  with_refs("Bob", {shared});
  auto r = h.forget_subject_inner("n", "Ann", false, std::nullopt).value().first;
  EXPECT_EQ(r.grains_erased, 2U);
  EXPECT_EQ(r.blobs_reclaimed, 1U);
  EXPECT_FALSE(std::filesystem::exists(*h.blobs_dir() + "/" + only));
  EXPECT_TRUE(std::filesystem::exists(*h.blobs_dir() + "/" + shared));
}

TEST(CorpusExports, RecordListAndFind) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const std::string fa = subject_fingerprint("Ann");
  const Hash first = h.record_corpus_export("SELECT x", "s3://bucket", std::nullopt, 2000,
                                            {fa, fa, "0000000000000000"}, {b, a, b})
                         .value();
  EXPECT_EQ(h.record_corpus_export("SELECT x", "s3://bucket", std::nullopt, 2000,
                                   {"0000000000000000", fa}, {a, b})
                .value(),
            first);  // the same export is one grain
  const Hash later =
      h.record_corpus_export("SELECT y", "file:/tmp", std::string("lab"), 3000, {}, {c}).value();
  auto all = h.corpus_exports().value();
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].hash, later.to_hex());
  EXPECT_EQ(all[0].recipient, std::optional<std::string>("lab"));
  EXPECT_EQ(all[1].hash, first.to_hex());
  EXPECT_EQ(all[1].recipient, std::nullopt);
  EXPECT_EQ(all[1].exported_at_ms, 2000);
  EXPECT_EQ(all[1].source_hashes, (std::vector<std::string>{a, b}));
  EXPECT_EQ(all[1].subject_fingerprints, (std::vector<std::string>{"0000000000000000", fa}));
  EXPECT_TRUE(all[1].export_id.starts_with("export:"));
  EXPECT_EQ(all[1].export_id.size(), 7U + 64U);
  auto g = h.get(first).value();
  const auto* ctx = g.find("context");
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ((*ctx)["source_count"], 2);
  EXPECT_TRUE((*ctx)["recipient"].is_null());
  EXPECT_EQ(exports_touching_hashes(all, {c}).size(), 1U);
  EXPECT_TRUE(exports_touching_hashes(all, {}).empty());
  auto ann = h.corpus_exports_touching_subject("Ann").value();
  ASSERT_EQ(ann.size(), 1U);
  EXPECT_EQ(ann[0].hash, first.to_hex());
  EXPECT_TRUE(h.corpus_exports_touching_subject(fa).value().empty());  // clear ids never match
  ASSERT_TRUE(h.forget(later).ok());
  EXPECT_EQ(h.corpus_exports().value().size(), 1U);
}

TEST(SubjectReport, SelectionShownNotErased) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash a = add_in(h, "n", "Ann", "likes", "tea");
  add_in(h, "n", "Bob", "likes", "tea");
  const Hash c = add_in(h, "n", "Ann Lee", "lives", "Oslo");
  auto rep = h.subject_report_with("n", "Ann", false).value();
  std::vector<std::string> names = rep.identity_names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Ann Lee"}));
  ASSERT_EQ(rep.grains.size(), 2U);
  EXPECT_EQ(rep.grains[0].hash(), a);
  EXPECT_EQ(rep.grains[1].hash(), c);
  EXPECT_EQ(h.grain_count().value(), 3U);
  EXPECT_TRUE(h.subject_report_with("elsewhere", "Ann", false).value().grains.empty());
  EXPECT_EQ(gov_error(h.subject_report_with("n", " ", false)),
            "VAL-E001: validation error: subject_report needs a non-empty subject");
  EXPECT_EQ(gov_error(h.subject_bundle_with("n", "", false, "x")),
            "VAL-E001: validation error: subject_bundle needs a non-empty subject");
}

TEST(SubjectReport, SubjectBundleImportsElsewhere) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const Hash a = add_in(h, "n", "Ann", "likes", "tea");
  add_in(h, "n", "Bob", "likes", "tea");
  auto next = fact("Ann", "likes", "coffee", 1700000000001);
  next.common.namespace_ = "n";
  const Hash b = h.supersede(a, next).value();
  // Erased and stored again: the erase row is never carried.
  const Hash c = add_in(h, "n", "Ann", "lives", "Oslo");
  ASSERT_TRUE(h.forget(c).ok());
  ASSERT_EQ(add_in(h, "n", "Ann", "lives", "Oslo"), c);
  const std::string path = dir.file("ann.mgb");
  ASSERT_TRUE(h.subject_bundle_with("n", "Bob", false, path).ok());  // replaced below
  auto stats = h.subject_bundle_with("n", "Ann", false, path).value();
  const auto log = dump(h.db(), "SELECT op_seq, op FROM oplog ORDER BY op_seq");
  // A supersede logs the new grain's add and the supersession.
  ASSERT_EQ(log, (std::vector<std::string>{"1|1", "2|1", "3|1", "4|2", "5|1", "6|3", "7|1"}));
  EXPECT_EQ(stats.ops, 5u);  // Bob's add and c's erase stay out
  EXPECT_EQ(stats.last_op_seq, 7);
  const std::string bytes = testing::read_file(path);
  EXPECT_EQ(stats.bytes, bytes.size());
  const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
  auto parsed = read_bundle(raw).value();
  EXPECT_EQ(bytes.substr(0, 4), "MGB1");
  ASSERT_EQ(parsed.records.size(), 5u);
  const std::vector<std::pair<int, Hash>> want{{1, a}, {1, b}, {2, b}, {1, c}, {1, c}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(parsed.records[i].op, want[i].first) << i;
    EXPECT_EQ(parsed.records[i].hash, want[i].second) << i;
    EXPECT_FALSE(parsed.records[i].blob.empty()) << i;
  }
  Ombry other = open_ok(dir.file("other.db"));
  auto rep = other.import_bundle_until(path, std::nullopt).value();
  EXPECT_EQ(rep.applied, 4u);  // the second add of c finds it present
  EXPECT_EQ(rep.skipped, 1u);
  EXPECT_EQ(other.latest("n", "Ann", "likes").value()->hash(), b);
  EXPECT_TRUE(Ombry::has_grain(other.db(), c).value());
  EXPECT_EQ(other.grain_count().value(), 3U);

  // Nothing selected: the magic alone.
  for (const char* ns : {"n", "nowhere"}) {
    const std::string empty = dir.file(std::string("none_") + ns + ".mgb");
    auto none = h.subject_bundle_with(ns, "Zed", false, empty).value();
    EXPECT_EQ(none.ops, 0u);
    EXPECT_EQ(none.last_op_seq, 0);
    EXPECT_EQ(none.bytes, 4u);
    EXPECT_EQ(testing::read_file(empty), "MGB1");
  }
  EXPECT_EQ(
      std::string(
          h.subject_bundle_with("n", "Ann", false, dir.file("no/such/dir.mgb")).error().code()),
      "STO-E001");
}

TEST(Verify, CountsMismatchesAndUndecodable) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  auto empty = h.verify().value();
  EXPECT_EQ(empty.to_json().dump(),
            R"({"fts_notes":[],"grains":0,"hash_mismatches":0,"integrity":"ok","undecodable":0})");
  for (int i = 0; i < 600; ++i) add_in(h, "n", "s" + std::to_string(i), "r", "o");
  auto clean = h.verify().value();
  EXPECT_EQ(clean.grains, 600U);
  EXPECT_EQ(clean.hash_mismatches + clean.undecodable, 0U);
  ASSERT_TRUE(
      h.db().execute("UPDATE grains SET hash = substr(hash, 1, 31) WHERE seq = 3", {}).ok());
  ASSERT_TRUE(h.db().execute("UPDATE grains SET blob = x'00' WHERE seq = 400", {}).ok());
  auto bad = h.verify().value();
  EXPECT_EQ(bad.grains, 600U);
  EXPECT_EQ(bad.hash_mismatches, 1U);
  EXPECT_EQ(bad.undecodable, 1U);
  EXPECT_EQ(bad.integrity, "ok");
}

}  // namespace
}  // namespace ombry_store
