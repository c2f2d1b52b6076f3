// Bundle export, import and replayed writes: the file format byte for byte,
// idempotent replay, forks between replicas, and every refusal of a cut,
// tampered or hostile file before anything is written.
#include <fstream>
#include <sstream>

#include "common/hex.h"
#include "core/format/deserialize.h"
#include "store/bundle.h"
#include "store/tests/store_fixture.h"

namespace ombry_store {
namespace {

using testing::dump;
using testing::fact;
using testing::kRfcPublic;
using testing::kRfcSeed;
using testing::open_ok;
using testing::StoreDir;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::int64_t count(Ombry& h, const char* table) {
  return std::stoll(dump(h.db(), std::string("SELECT COUNT(*) FROM ") + table).at(0));
}

TEST(StoreBundle, EmptyMemoryWritesMgb1) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  const std::string out = dir.file("b.mgb");
  auto stats = h.bundle_since(7, out).value();
  EXPECT_EQ(stats.ops, 0u);
  EXPECT_EQ(stats.bytes, 4u);
  EXPECT_EQ(stats.last_op_seq, 7);
  EXPECT_EQ(read_file(out), (std::vector<std::uint8_t>{'M', 'G', 'B', '1'}));
  EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
  Ombry other = open_ok(dir.file("o.db"));
  auto rep = other.import_bundle_until(out, std::nullopt).value();
  EXPECT_EQ(rep.applied + rep.skipped + rep.meta_applied + rep.meta_skipped, 0u);
}

TEST(StoreBundle, MetaSegment) {
  StoreDir dir;
  Ombry h = open_ok(dir.file("m.db"));
  ASSERT_TRUE(h.meta_put("qry:a", R"( {"z":1, "last_run_at":5, "b":[1, 2]} )").ok());
  ASSERT_TRUE(h.meta_put("tpl:x", R"({"a":1} trailing)").ok());
  ASSERT_TRUE(h.meta_put("trg:t", R"({"fence":1})").ok());
  ASSERT_TRUE(h.meta_put("hold:team", R"({"reason":"audit"})").ok());
  const std::string out = dir.file("b.mgb");
  auto stats = h.bundle_since(0, out).value();
  const std::string seg =
      R"({"hold:team":"{\"reason\":\"audit\"}","qry:a":"{\"b\":[1,2],\"z\":1}","tpl:x":"{\"a\":1} trailing"})";
  std::vector<std::uint8_t> want{'M', 'G', 'B', '2'};
  for (int i = 0; i < 4; ++i) want.push_back(static_cast<std::uint8_t>(seg.size() >> (8 * i)));
  want.insert(want.end(), seg.begin(), seg.end());
  EXPECT_EQ(read_file(out), want);
  EXPECT_EQ(stats.bytes, want.size());
}

TEST(StoreBundle, RoundTripIsIdempotent) {
  StoreDir dir;
  Ombry src = open_ok(dir.file("src.db"));
  const Hash a = src.add(fact("alice", "lives_in", "paris", 100)).value();
  const Hash b = src.supersede(a, fact("alice", "lives_in", "rome", 200)).value();
  ASSERT_TRUE(src.add(fact("bob", "likes", "green tea", 300)).ok());
  const std::string out = dir.file("b.mgb");
  auto stats = src.bundle_since(0, out).value();
  EXPECT_EQ(stats.ops, 4u);
  // An add record is 45 bytes plus its blob.
  EXPECT_EQ(stats.bytes, read_file(out).size());

  Ombry dst = open_ok(dir.file("dst.db"));
  auto first = dst.import_bundle_until(out, std::nullopt).value();
  EXPECT_EQ(first.applied, 4u);  // three adds and the flip of the supersede
  EXPECT_EQ(first.skipped, 0u);
  EXPECT_EQ(dst.latest("shared", "alice", "lives_in").value()->hash(), b);
  auto hist = dst.history("shared", "alice", "lives_in").value();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[1].hash, a);
  EXPECT_EQ(
      dst.search_text_inner(dst.ns_param_ids("shared").value(), "green", 5, false).value().size(),
      1u);
  // The oplog keeps the bundle's clock values and the handle's clock follows.
  const auto src_ops = src.changes_since_inner(0, {}, 100).value();
  const auto dst_ops = dst.changes_since_inner(0, {}, 100).value();
  ASSERT_EQ(dst_ops.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(dst_ops[i].hlc, src_ops[i].hlc);
  EXPECT_GE(dst.last_hlc(), src_ops.back().hlc);

  auto again = dst.import_bundle_until(out, std::nullopt).value();
  EXPECT_EQ(again.applied, 0u);
  EXPECT_EQ(again.skipped, 4u);
  EXPECT_EQ(count(dst, "oplog"), 4);
  EXPECT_EQ(count(dst, "grains"), 3);
}

TEST(StoreBundle, ForkBetweenReplicasKeepsBothHeads) {
  StoreDir dir;
  Ombry base = open_ok(dir.file("base.db"));
  const Hash p = base.add(fact("car", "colour", "red", 100)).value();
  const std::string b0 = dir.file("b0.mgb");
  ASSERT_TRUE(base.bundle_since(0, b0).ok());
  Ombry r1 = open_ok(dir.file("r1.db"));
  Ombry r2 = open_ok(dir.file("r2.db"));
  ASSERT_TRUE(r1.import_bundle_until(b0, std::nullopt).ok());
  ASSERT_TRUE(r2.import_bundle_until(b0, std::nullopt).ok());
  const Hash blue = r1.supersede(p, fact("car", "colour", "blue", 300)).value();
  const Hash green = r2.supersede(p, fact("car", "colour", "green", 200)).value();
  const std::string b1 = dir.file("b1.mgb");
  const std::string b2 = dir.file("b2.mgb");
  ASSERT_TRUE(r1.bundle_since(1, b1).ok());
  ASSERT_TRUE(r2.bundle_since(1, b2).ok());
  for (const bool r2_first : {false, true}) {
    Ombry m = open_ok(dir.file(r2_first ? "m2.db" : "m1.db"));
    ASSERT_TRUE(m.import_bundle_until(b0, std::nullopt).ok());
    ASSERT_TRUE(m.import_bundle_until(r2_first ? b2 : b1, std::nullopt).ok());
    ASSERT_TRUE(m.import_bundle_until(r2_first ? b1 : b2, std::nullopt).ok());
    EXPECT_EQ(m.heads("shared", "car", "colour").value().size(), 2u);
    // The later creation time is latest whatever the order.
    EXPECT_EQ(m.latest("shared", "car", "colour").value()->hash(), blue);
    // The parent stays superseded by the first replacement applied.
    const auto by = dump(m.db(), "SELECT lower(hex(superseded_by)) FROM grains WHERE seq=1");
    EXPECT_EQ(by.at(0), (r2_first ? green : blue).to_hex());
    // Re-importing the fork that lost the parent appends another oplog
    // row each time, as the replay rules state.
    const std::int64_t before = count(m, "oplog");
    auto again = m.import_bundle_until(r2_first ? b1 : b2, std::nullopt).value();
    EXPECT_EQ(again.applied, 1u);
    EXPECT_EQ(count(m, "oplog"), before + 1);
  }
}

TEST(StoreBundle, CutTamperedAndHostileFilesWriteNothing) {
  StoreDir dir;
  Ombry src = open_ok(dir.file("src.db"));
  ASSERT_TRUE(src.add(fact("a", "b", "c", 1)).ok());
  ASSERT_TRUE(src.add(fact("d", "e", "f", 2)).ok());
  const std::string out = dir.file("b.mgb");
  ASSERT_TRUE(src.bundle_since(0, out).ok());
  const std::vector<std::uint8_t> good = read_file(out);
  const std::size_t first_len = 45 + (good[4 + 41] | good[4 + 42] << 8);

  Ombry dst = open_ok(dir.file("dst.db"));
  auto fails = [&](std::vector<std::uint8_t> bytes) {
    const std::string p = dir.file("bad.mgb");
    write_file(p, bytes);
    auto r = dst.import_bundle_until(p, std::nullopt);
    EXPECT_EQ(count(dst, "grains"), 0);
    return r.ok() ? std::string("ok") : r.error().message();
  };
  auto cut = good;
  cut.pop_back();
  EXPECT_EQ(fails(cut), "FMT-E001: format error: truncated bundle blob");
  cut.resize(4 + first_len + 30);
  EXPECT_EQ(fails(cut), "FMT-E001: format error: truncated bundle record");
  EXPECT_EQ(fails({'M', 'G', 'B'}), "FMT-E001: format error: not a MGB1/MGB2 bundle");
  EXPECT_EQ(fails({'M', 'G', 'B', '3'}), "FMT-E001: format error: not a MGB1/MGB2 bundle");
  EXPECT_EQ(fails({}), "FMT-E001: format error: not a MGB1/MGB2 bundle");
  EXPECT_EQ(fails({'M', 'G', 'B', '2', 9, 0, 0, 0, '{'}),
            "FMT-E001: format error: truncated bundle meta segment");
  EXPECT_NE(fails({'M', 'G', 'B', '2', 7, 0, 0, 0, '{', '"', 'a', '"', ':', '1', '}'})
                .find("FMT-E001: format error: malformed bundle meta segment: "),
            std::string::npos);

  auto tampered = good;
  tampered.back() ^= 1;
  const std::string msg = fails(tampered);
  EXPECT_EQ(msg.rfind("FMT-E001: format error: bundle record 1 is labelled ", 0), 0u) << msg;
  EXPECT_NE(msg.find(" — refusing the whole bundle, nothing was imported"), std::string::npos);

  // A record that claims a blob beyond 16 MiB is refused before reading it.
  std::vector<std::uint8_t> huge{'M', 'G', 'B', '1', 1};
  huge.resize(4 + 41, 0);
  const std::uint32_t big = (16u << 20) + 1;
  for (int i = 0; i < 4; ++i) huge.push_back(static_cast<std::uint8_t>(big >> (8 * i)));
  EXPECT_NE(fails(huge).find("more than the 16 MiB a record may hold"), std::string::npos);

  // Clock values the handle could not advance from.
  for (const std::int64_t hlc : {std::int64_t{-1}, std::int64_t{1} << 62}) {
    auto bad = good;
    for (int i = 0; i < 8; ++i)
      bad[4 + first_len + 1 + i] =
          static_cast<std::uint8_t>(static_cast<std::uint64_t>(hlc) >> (8 * i));
    EXPECT_NE(
        fails(bad).find("bundle record 1 has hlc " + std::to_string(hlc) + " outside 0..2^62"),
        std::string::npos);
  }
  EXPECT_EQ(std::string(dst.import_bundle_until(dir.file("absent"), std::nullopt).error().code()),
            "STO-E001");
}

TEST(StoreBundle, ReplayRules) {
  StoreDir dir;
  Ombry src = open_ok(dir.file("src.db"));
  const Hash a = src.add(fact("a", "b", "c", 1)).value();
  const Hash d = src.add(fact("d", "e", "f", 2)).value();
  const std::string out = dir.file("b.mgb");
  ASSERT_TRUE(src.bundle_since(0, out).ok());
  auto bytes = read_file(out);

  // An unknown op after two adds: the two stay inserted.
  std::vector<std::uint8_t> with_bad = bytes;
  with_bad.push_back(9);
  with_bad.resize(with_bad.size() + 44, 0);
  const std::string bad_path = dir.file("bad.mgb");
  write_file(bad_path, with_bad);
  Ombry dst = open_ok(dir.file("dst.db"));
  EXPECT_EQ(dst.import_bundle_until(bad_path, std::nullopt).error().message(),
            "FMT-E001: format error: unknown bundle op 9");
  EXPECT_TRUE(Ombry::has_grain(dst.db(), a).value());
  EXPECT_TRUE(Ombry::has_grain(dst.db(), d).value());

  // A cut-off below every clock value applies nothing.
  Ombry early = open_ok(dir.file("early.db"));
  auto rep = early.import_bundle_until(out, std::int64_t{0}).value();
  EXPECT_EQ(rep.applied, 0u);
  EXPECT_EQ(rep.skipped, 2u);

  // An add without a blob and an erase of a grain never held: skipped.
  std::vector<std::uint8_t> odd{'M', 'G', 'B', '1'};
  for (const std::uint8_t op : {std::uint8_t{1}, std::uint8_t{3}}) {
    odd.push_back(op);
    odd.resize(odd.size() + 8, 0);
    odd.resize(odd.size() + 32, op);
    odd.resize(odd.size() + 4, 0);
  }
  const std::string odd_path = dir.file("odd.mgb");
  write_file(odd_path, odd);
  auto odd_rep = early.import_bundle_until(odd_path, std::nullopt).value();
  EXPECT_EQ(odd_rep.skipped, 2u);

  // Read-only handles refuse at the first write.
  const std::string ro_path = dir.file("ro.db");
  { Ombry seed = open_ok(ro_path); }
  OmbryOptions ro;
  ro.read_only = true;
  Ombry rh = open_ok(ro_path, ro);
  EXPECT_EQ(rh.import_bundle_until(out, std::nullopt).error().message(),
            "STO-E004: refusing write on a read-only memory: cannot import a bundle — this "
            "memory handle was opened with read_only: true");
}

TEST(StoreBundle, MetaMerge) {
  StoreDir dir;
  Ombry src = open_ok(dir.file("src.db"));
  ASSERT_TRUE(src.meta_put("qry:same", R"({"updated_at":5,"q":"new"})").ok());
  ASSERT_TRUE(src.meta_put("qry:newer", R"({"updated_at":9,"q":"new"})").ok());
  ASSERT_TRUE(src.meta_put("retention:team", R"({"days":1})").ok());
  ASSERT_TRUE(src.meta_put("hold:team", R"({"reason":"x"})").ok());
  ASSERT_TRUE(src.meta_put("tpl:fresh", R"({"t":1})").ok());
  const std::string out = dir.file("b.mgb");
  ASSERT_TRUE(src.bundle_since(0, out).ok());
  Ombry dst = open_ok(dir.file("dst.db"));
  ASSERT_TRUE(dst.meta_put("qry:same", R"({"updated_at":5,"q":"old"})").ok());
  ASSERT_TRUE(dst.meta_put("qry:newer", R"({"updated_at":3,"q":"old","last_run_at":77})").ok());
  ASSERT_TRUE(dst.meta_put("retention:team", R"({"days":30})").ok());
  auto rep = dst.import_bundle_until(out, std::nullopt).value();
  EXPECT_EQ(rep.meta_applied, 3u);  // qry:newer, hold:team, tpl:fresh
  EXPECT_EQ(rep.meta_skipped, 2u);
  EXPECT_EQ(dst.meta_get("qry:same").value(), R"({"updated_at":5,"q":"old"})");
  EXPECT_EQ(dst.meta_get("qry:newer").value(), R"({"last_run_at":77,"q":"new","updated_at":9})");
  EXPECT_EQ(dst.meta_get("retention:team").value(), R"({"days":30})");
  // With a cut-off only hold rows are considered.
  Ombry late = open_ok(dir.file("late.db"));
  auto cut = late.import_bundle_until(out, std::int64_t{0}).value();
  EXPECT_EQ(cut.meta_applied, 1u);
  EXPECT_EQ(cut.meta_skipped, 4u);
}

TEST(StoreBundle, ReaderFraming) {
  // Two records back to back; no count, no trailer.
  std::vector<std::uint8_t> f{'M', 'G', 'B', '1'};
  const std::vector<std::uint8_t> blob{1, 2, 3};
  const Hash h = Hash::sha256(blob);
  f.push_back(1);
  for (int i = 0; i < 8; ++i) f.push_back(i == 0 ? 5 : 0);
  f.insert(f.end(), h.bytes().begin(), h.bytes().end());
  f.insert(f.end(), {3, 0, 0, 0});
  f.insert(f.end(), blob.begin(), blob.end());
  f.push_back(3);
  f.resize(f.size() + 8, 0);
  f.insert(f.end(), h.bytes().begin(), h.bytes().end());
  f.insert(f.end(), {0, 0, 0, 0});
  auto parsed = read_bundle(f).value();
  ASSERT_EQ(parsed.records.size(), 2u);
  EXPECT_EQ(parsed.records[0].hlc, 5);
  EXPECT_EQ(parsed.records[0].blob.size(), 3u);
  EXPECT_EQ(parsed.records[1].op, 3);
  EXPECT_TRUE(parsed.records[1].blob.empty());
  EXPECT_EQ(normalize_bundle_meta(R"({"b":1,"a":{"last_run_at":1},"last_run_at":2})"),
            R"({"a":{"last_run_at":1},"b":1})");
  EXPECT_EQ(normalize_bundle_meta("not json"), "not json");
}

TEST(StoreBundle, ErasuresGoThroughHoldsAndAreCounted) {
  StoreDir dir;
  Ombry src = open_ok(dir.file("src.db"));
  auto in_ns = [](const char* ns, const char* s) {
    auto f = fact(s, "r", "o", 100);
    f.common.namespace_ = ns;
    return f;
  };
  const Hash held = src.add(in_ns("team", "a")).value();
  const Hash free = src.add(in_ns("free", "b")).value();
  const std::string adds = dir.file("adds.mgb");
  ASSERT_TRUE(src.bundle_since(0, adds).ok());
  Ombry dst = open_ok(dir.file("dst.db"));
  ASSERT_TRUE(dst.import_bundle_until(adds, std::nullopt).ok());
  ASSERT_TRUE(dst.meta_put("hold:team", R"({"placed_by":"user:counsel","because":"case 7"})").ok());
  // A local erase is refused by the hold; a replicated one is not.
  EXPECT_EQ(std::string(dst.forget(held).error().code()), "STO-E009");
  ASSERT_TRUE(src.forget(held).ok());
  ASSERT_TRUE(src.forget(free).ok());
  const std::string erases = dir.file("erases.mgb");
  EXPECT_EQ(src.bundle_since(2, erases).value().ops, 2u);

  // A read-only handle refuses the first erase and keeps both grains.
  const std::string ro_path = dir.file("ro.db");
  {
    Ombry seed = open_ok(ro_path);
    ASSERT_TRUE(seed.import_bundle_until(adds, std::nullopt).ok());
  }
  OmbryOptions ro;
  ro.read_only = true;
  Ombry rh = open_ok(ro_path, ro);
  EXPECT_EQ(rh.import_bundle_until(erases, std::nullopt).error().message(),
            "STO-E004: refusing write on a read-only memory: cannot forget a grain — this memory "
            "handle was opened with read_only: true");
  EXPECT_EQ(count(rh, "grains"), 2);

  auto rep = dst.import_bundle_until(erases, std::nullopt).value();
  EXPECT_EQ(rep.applied, 2u);
  EXPECT_EQ(rep.held, 1u);
  EXPECT_EQ(rep.skipped, 0u);
  EXPECT_EQ(count(dst, "grains"), 0);
  EXPECT_EQ(count(dst, "triples"), 0);
  EXPECT_EQ(count(dst, "heads"), 0);
  // Each erase leaves its own op-3 row, carried on by the change feed.
  EXPECT_EQ(dump(dst.db(), "SELECT op, lower(hex(hash)) FROM oplog WHERE op_seq > 2"),
            (std::vector<std::string>{"3|" + held.to_hex(), "3|" + free.to_hex()}));
  // Nothing is left to erase the second time.
  auto again = dst.import_bundle_until(erases, std::nullopt).value();
  EXPECT_EQ(again.applied, 0u);
  EXPECT_EQ(again.skipped, 2u);
  EXPECT_EQ(again.held, 0u);
  EXPECT_EQ(count(dst, "oplog"), 4);
}

TEST(StoreBundle, TrustedAuthorGate) {
  StoreDir dir;
  Ombry src = open_ok(dir.file("src.db"));
  const Hash unsigned_grain = src.add(fact("u", "r", "o", 100)).value();
  auto harness = fact("h", "r", "o", 100);
  harness.common.namespace_ = "agent:harness";
  ASSERT_TRUE(src.add(harness).ok());
  const std::string trusted_id = src.set_signing_key_hex(kRfcSeed).value();
  ASSERT_TRUE(src.add(fact("t", "r", "o", 100)).ok());
  ASSERT_TRUE(src.set_signing_key_hex(std::string(64, '0')).ok());
  ASSERT_TRUE(src.add(fact("k", "r", "o", 100)).ok());
  const std::string out = dir.file("b.mgb");
  ASSERT_EQ(src.bundle_since(0, out).value().ops, 6u);  // four grains, two attestations
  const std::string keys = R"({"keys":{")" + trusted_id + R"(":")" + kRfcPublic + R"("})";

  struct Case {
    const char* policy;  // nullptr: no document installed
    std::uint64_t attested, unknown, unsigned_;
    const char* error;  // nullptr: imports
  };
  const Case cases[] = {
      {nullptr, 0, 0, 0, nullptr},
      {"off", 0, 0, 0, nullptr},
      {"verify", 1, 1, 1, nullptr},
      {"require", 0, 0, 0,
       "CRY-E003: attestation required: 2 grain(s) without a valid attestation from a trusted "
       "author (1 signed by unknown keys, 1 unsigned) — policy is require, refusing the whole "
       "bundle, nothing was imported"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy ? c.policy : "none");
    Ombry dst = open_ok(dir.file("dst" + std::to_string(n++) + ".db"));
    if (c.policy)
      ASSERT_TRUE(dst.set_trusted_authors(keys + R"(,"policy":")" + c.policy + R"("})").ok());
    auto r = dst.import_bundle_until(out, std::nullopt);
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(count(dst, "grains"), 0);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().applied, 6u);
    EXPECT_EQ(r.value().attested, c.attested);
    EXPECT_EQ(r.value().signed_by_unknown_keys, c.unknown);
    EXPECT_EQ(r.value().unsigned_, c.unsigned_);
  }

  // An attestation this memory already holds counts as one the bundle
  // carries: the unsigned grain, attested here by the trusted key.
  Ombry local = open_ok(dir.file("local.db"));
  ASSERT_TRUE(local.set_signing_key_hex(kRfcSeed).ok());
  ASSERT_EQ(local.add(fact("u", "r", "o", 100)).value(), unsigned_grain);
  ASSERT_TRUE(local.set_trusted_authors(keys + R"(,"policy":"verify"})").ok());
  auto rep = local.import_bundle_until(out, std::nullopt).value();
  EXPECT_EQ(rep.attested, 2u);
  EXPECT_EQ(rep.signed_by_unknown_keys, 1u);
  EXPECT_EQ(rep.unsigned_, 0u);

  // An attestation whose signature does not verify refuses the bundle
  // whole under "verify", before any record is applied.
  auto signer = attest::Signer::from_seed([] {
    attest::Bytes32 b{};
    EXPECT_TRUE(ombry::hex::decode_into(kRfcSeed, b));
    return b;
  }());
  auto forged = signer.attestation_for(unsigned_grain, 100);
  std::string sig = (*forged.common.context)["sig"].get<std::string>();
  sig[0] = sig[0] == '0' ? '1' : '0';
  (*forged.common.context)["sig"] = sig;
  const auto stored = forged.serialize_dyn().value();
  std::vector<std::uint8_t> bytes = read_file(out);
  append_bundle_record(bytes, 1, 100, stored.hash.bytes(), stored.blob);
  const std::string bad = dir.file("forged.mgb");
  write_file(bad, bytes);
  Ombry dst = open_ok(dir.file("forged.db"));
  ASSERT_TRUE(dst.set_trusted_authors(keys + R"(,"policy":"verify"})").ok());
  EXPECT_EQ(dst.import_bundle_until(bad, std::nullopt).error().message(),
            "CRY-E002: attestation invalid: bundle attestation " + stored.hash.to_hex() +
                ": signature by key " + trusted_id + " does not verify over " +
                unsigned_grain.to_hex() + " — refusing the whole bundle, nothing was imported");
  EXPECT_EQ(count(dst, "grains"), 0);
  // With the policy off nothing is checked and the forged record imports.
  Ombry off = open_ok(dir.file("off.db"));
  ASSERT_TRUE(off.set_trusted_authors(keys + R"(,"policy":"off"})").ok());
  EXPECT_EQ(off.import_bundle_until(bad, std::nullopt).value().applied, 7u);
}

}  // namespace
}  // namespace ombry_store
