// Erasure, the only way a grain leaves a memory: one grain by hash, or a
// batch (a subject's grains, grains older than a cutoff) in one
// transaction. Every index row keyed by the grain's seq goes with it, the
// slot's heads are repaired to the newest remaining head, terms nothing
// references any more are tombstoned, attachments no remaining grain names
// are reclaimed, and each erased grain leaves one op-3 operation-log row.
#include <algorithm>
#include <filesystem>
#include <set>

#include "common/hex.h"
#include "core/unicode.h"
#include "store/clock.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

namespace fmt = ombry_core::format::deserialize;

constexpr std::string_view kCasPrefix = "cas://sha256:";

Value blob_value(std::span<const std::uint8_t> b) {
  return Value::blob(std::vector<std::uint8_t>(b.begin(), b.end()));
}

// The SHA-256 digests of the "cas://sha256:" content references.
std::vector<std::string> cas_hexes(const DeserializedGrain& g) {
  std::vector<std::string> out;
  const auto* refs = g.find("content_refs");
  if (!refs || !refs->is_array()) return out;
  for (const auto& r : *refs) {
    if (!r.is_object()) continue;
    // The reader keeps a content reference's compact keys ("u" for "uri").
    auto it = r.find("uri");
    if (it == r.end()) it = r.find("u");
    if (it == r.end() || !it->is_string()) continue;
    const std::string& uri = it->get_ref<const std::string&>();
    if (uri.starts_with(kCasPrefix)) out.push_back(uri.substr(kCasPrefix.size()));
  }
  return out;
}

std::vector<std::string> cas_hexes_of_blob(std::span<const std::uint8_t> blob) {
  auto g = fmt::deserialize_blob(blob);
  return g.ok() ? cas_hexes(g.value()) : std::vector<std::string>{};
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Where the attachment directory keeps the file of one digest.
std::filesystem::path attachment_file(const std::string& dir, const std::string& hex) {
  return std::filesystem::path(dir) / hex;
}

// Literal statements, so the back-end keeps each one prepared across the
// grains of a batch.
constexpr const char* kDeleteBySeq[] = {
    "DELETE FROM triples WHERE seq=?1",    "DELETE FROM osp WHERE seq=?1",
    "DELETE FROM embeddings WHERE seq=?1", "DELETE FROM thread_idx WHERE seq=?1",
    "DELETE FROM prov_idx WHERE seq=?1",   "DELETE FROM run_idx WHERE seq=?1",
    "DELETE FROM corpus_idx WHERE seq=?1", "DELETE FROM fts_post WHERE seq=?1",
    "DELETE FROM fts_doc WHERE seq=?1",    "DELETE FROM grains WHERE seq=?1"};

StoreResult<void> delete_rows_of(Db& db, std::int64_t seq) {
  for (const char* sql : kDeleteBySeq) {
    Params p;
    p.push_back(Value::integer(seq));
    TRY(db.execute_hot(sql, std::move(p)));
  }
  return {};
}

StoreResult<void> drop_ns_registry(Db& db, std::int64_t ns, std::int64_t n) {
  Params a;
  a.push_back(Value::integer(ns));
  a.push_back(Value::integer(n));
  TRY(db.execute("UPDATE ns_reg SET n = n - ?2 WHERE ns = ?1", std::move(a)));
  Params b;
  b.push_back(Value::integer(ns));
  TRY(db.execute("DELETE FROM ns_reg WHERE ns = ?1 AND n <= 0", std::move(b)));
  return {};
}

// Points the slot's latest entity at its newest remaining head (creation
// time descending, ties by the greater hash), or leaves it without one.
StoreResult<void> repair_latest(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p) {
  Params q;
  q.push_back(Value::integer(ns));
  q.push_back(Value::integer(s));
  q.push_back(Value::integer(p));
  Rows rows =
      TRY(db.query("SELECT t.o, h.seq, h.hash, h.created_at\n"
                   "FROM heads h JOIN triples t\n"
                   "ON t.seq=h.seq AND t.ns=h.ns AND t.s=h.s AND t.p=h.p\n"
                   "WHERE h.ns=?1 AND h.s=?2 AND h.p=?3\n"
                   "ORDER BY h.created_at DESC, h.hash DESC LIMIT 1",
                   std::move(q)));
  if (rows.empty()) return {};
  const Row& r = rows[0];
  Params w;
  w.push_back(Value::integer(ns));
  w.push_back(Value::integer(s));
  w.push_back(Value::integer(p));
  w.push_back(Value::integer(r.integer(0).value_or(0)));
  w.push_back(Value::integer(r.integer(1).value_or(0)));
  const auto* h = r.blob_ref(2);
  w.push_back(blob_value(h ? std::span<const std::uint8_t>(*h) : std::span<const std::uint8_t>()));
  TRY(db.execute(
      "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)",
      std::move(w)));
  return {};
}

StoreResult<void> log_erase(Db& db, std::int64_t op_seq, std::int64_t hlc,
                            std::span<const std::uint8_t> hash, std::optional<std::int64_t> ns) {
  Params p;
  p.push_back(Value::integer(op_seq));
  p.push_back(Value::integer(hlc));
  p.push_back(Value::integer(3));
  p.push_back(blob_value(hash));
  p.push_back(ns ? Value::integer(*ns) : Value::null());
  TRY(db.execute_hot("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                     std::move(p)));
  return {};
}

// The attachment digests of `wanted` that no remaining grain references.
StoreResult<std::vector<std::string>> unreferenced(Db& db, const std::vector<std::string>& wanted) {
  std::set<std::string> used;
  for (const Row& r : TRY(db.query("SELECT blob FROM grains", {}))) {
    const auto* b = r.blob_ref(0);
    if (!b) continue;
    for (std::string& h : cas_hexes_of_blob(*b)) used.insert(std::move(h));
  }
  std::vector<std::string> out;
  for (const std::string& h : wanted)
    if (!used.contains(h)) out.push_back(h);
  return out;
}

StoreResult<std::int64_t> clock_floor() {
  const std::int64_t now = TRY(now_ms());
  std::int64_t v = 0;
  if (__builtin_mul_overflow(now, std::int64_t{65536}, &v)) return std::int64_t{0};
  return v;
}

bool is_chained_audit(const DeserializedGrain& g) {
  const auto* c = g.find("context");
  if (!c || !c->is_object()) return false;
  auto a = c->find("audit");
  return a != c->end() && *a == "tier2" && c->contains("seq");
}

}  // namespace

StoreResult<std::uint64_t> Ombry::scrub_term_if_unreferenced(Db& db, std::int64_t term_id) {
  return db.scrub_term(term_id, std::string("\x01") + "erased:" + std::to_string(term_id));
}

StoreResult<void> Ombry::forget(const Hash& hash) {
  TRY(forget_maybe_overriding(hash, std::nullopt));
  return {};
}

StoreResult<std::optional<HoldRecord>> Ombry::forget_maybe_overriding(
    const Hash& hash, const std::optional<HoldOverride>& ovr) {
  if (auto blob = TRY(blob_by_hash(*db_, hash))) {
    auto g = TRY(fmt::deserialize_blob(*blob));
    if (is_chained_audit(g)) {
      return ombry::err(OmbryError::validation(
          "grain " + hash.to_hex() +
          " is a chained Tier-2 audit record — the destruction trail is not deletable by hash; "
          "an age-based purge of the audit namespace is the supported path"));
    }
  }
  auto ns = TRY(grain_namespace(hash));
  std::optional<HoldRecord> hold;
  if (ns) {
    TRY(guard_hold(*db_, *ns, ovr));
    hold = TRY(hold_for_ns_on(*db_, *ns));
  }
  TRY(forget_guarded_inner(hash, ns, ovr));
  return hold;
}

StoreResult<void> Ombry::forget_guarded_inner(const Hash& hash,
                                              const std::optional<std::string>& ns,
                                              const std::optional<HoldOverride>& ovr) {
  TRY(refuse_read_only("forget a grain"));
  const auto hash_bytes = hash.bytes();
  Params first;
  first.push_back(blob_value(hash_bytes));
  Rows rows =
      TRY(db_->query("SELECT ns, s, p, blob FROM grains WHERE hash = ?1", std::move(first)));
  if (rows.empty()) return ombry::err(OmbryError(ErrorKind::NotFound, hash));
  const auto ns_id = rows[0].integer(0);
  const auto s_id = rows[0].integer(1);
  const auto p_id = rows[0].integer(2);
  std::vector<std::string> attachments;
  if (const auto* b = rows[0].blob_ref(3)) attachments = cas_hexes_of_blob(*b);
  sort_unique(attachments);

  std::int64_t op_seq = next_op_seq_++;
  const std::int64_t now = TRY(now_ms());
  std::int64_t hlc = TRY(next_hlc(now, last_hlc_, 1));
  last_hlc_ = hlc;

  std::optional<std::int64_t> doc_len;
  std::vector<std::string> files;
  TRY(with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    const std::int64_t floor = TRY(clock_floor());
    if (auto r = TRY(db.reserve_write(0, 1, 1, floor, 0))) {
      op_seq = r->op_seq;
      hlc = r->hlc;
    }
    if (ns) TRY(guard_hold(db, *ns, ovr));
    Params q;
    q.push_back(blob_value(hash_bytes));
    Rows seqs = TRY(db.query("SELECT seq FROM grains WHERE hash=?1" + std::string(db.for_update()),
                             std::move(q)));
    if (seqs.empty() || !seqs[0].integer(0))
      return ombry::err(OmbryError(ErrorKind::NotFound, hash));
    const std::int64_t seq = *seqs[0].integer(0);
    Params d;
    d.push_back(Value::integer(seq));
    Rows doc = TRY(db.query("SELECT len FROM fts_doc WHERE seq = ?1", std::move(d)));
    if (!doc.empty()) doc_len = doc[0].integer(0);
    TRY(delete_rows_of(db, seq));
    if (ns_id) TRY(drop_ns_registry(db, *ns_id, 1));
    if (ns_id && s_id && p_id) {
      for (const char* table : {"heads", "entity_latest"}) {
        Params h;
        h.push_back(Value::integer(*ns_id));
        h.push_back(Value::integer(*s_id));
        h.push_back(Value::integer(*p_id));
        h.push_back(Value::integer(seq));
        TRY(db.execute(
            std::string("DELETE FROM ") + table + " WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4",
            std::move(h)));
      }
      TRY(repair_latest(db, *ns_id, *s_id, *p_id));
    }
    TRY(log_erase(db, op_seq, hlc, hash_bytes, ns_id));
    if (!attachments.empty()) {
      for (const std::string& hex : TRY(unreferenced(db, attachments))) {
        if (blobs_dir_) {
          files.push_back(hex);
        } else if (auto bytes = ombry::hex::decode(hex)) {
          Params b;
          b.push_back(Value::blob(std::move(*bytes)));
          TRY(db.execute("DELETE FROM blobs WHERE hash=?1", std::move(b)));
        }
      }
    }
    return {};
  }));
  if (doc_len) {
    text_doc_count_ = std::max<std::int64_t>(0, text_doc_count_ - 1);
    text_len_total_ = std::max<std::int64_t>(0, text_len_total_ - *doc_len);
  }
  forget_text_memo();
  for (const std::string& hex : files) {
    std::error_code ec;
    std::filesystem::remove(attachment_file(*blobs_dir_, hex), ec);
  }
  // Recall records that name the grain go too; the erase has committed, so
  // a failing sidecar does not undo it.
  if (telemetry_) (void)telemetry_->scrub(hash);
  return {};
}

StoreResult<ErasureReport> Ombry::erase_where(const EraseSelector& selector,
                                              const std::optional<std::string>& subject) {
  TRY(refuse_read_only("erase (forget-subject / retention sweep)"));
  ErasureReport report;
  std::vector<std::vector<std::uint8_t>> erased;
  std::vector<std::string> files;
  std::vector<std::int64_t> tombstoned;
  std::int64_t docs = 0;
  std::int64_t doc_total = 0;
  std::vector<std::string> identity_names;

  TRY(with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    const std::int64_t floor = TRY(clock_floor());
    TRY(db.reserve_write(0, 0, 0, floor, 0));
    std::vector<std::int64_t> seqs;
    std::vector<std::int64_t> identity_terms;
    if (selector.subject) {
      const auto& s = *selector.subject;
      IdentitySelection sel = TRY(select_identity(s.ns, s.subject, s.text_mentions));
      seqs = std::move(sel.seqs);
      identity_terms = std::move(sel.term_ids);
      identity_names = std::move(sel.names);
    } else if (selector.older_than) {
      const auto& o = *selector.older_than;
      std::string sql = "SELECT seq FROM grains WHERE created_at < ?1";
      Params p;
      p.push_back(Value::integer(o.cutoff));
      if (o.ns) {
        sql += " AND ns = ?2";
        p.push_back(Value::integer(*o.ns));
      }
      if (o.kind) {
        sql += o.ns ? " AND gtype = ?3" : " AND gtype = ?2";
        p.push_back(Value::integer(*o.kind));
      }
      if (o.cap) sql += " ORDER BY created_at ASC, seq ASC LIMIT " + std::to_string(*o.cap);
      for (const Row& r : TRY(db.query(sql, std::move(p))))
        if (auto v = r.integer(0)) seqs.push_back(*v);
    }
    std::sort(seqs.begin(), seqs.end());
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    if (seqs.empty()) {
      for (std::int64_t id : identity_terms) {
        const std::uint64_t n = TRY(scrub_term_if_unreferenced(db, id));
        report.terms_removed += n;
        if (n) tombstoned.push_back(id);
      }
      return {};
    }
    const auto n = static_cast<std::int64_t>(seqs.size());
    std::int64_t op_base = 0;
    std::int64_t hlc_base = 0;
    if (auto r = TRY(db.reserve_write(0, n, n, floor, 0))) {
      op_base = r->op_seq;
      hlc_base = r->hlc;
    } else {
      op_base = next_op_seq_;
      next_op_seq_ += n;
      hlc_base = TRY(next_hlc(TRY(now_ms()), last_hlc_, n));
      last_hlc_ = hlc_base + n - 1;
    }
    const std::string l = seq_csv(seqs);
    std::vector<std::int64_t> vocab;
    for (const Row& r :
         TRY(db.query("SELECT DISTINCT term FROM fts_post WHERE seq IN (" + l + ")", {})))
      if (auto v = r.integer(0)) vocab.push_back(*v);
    std::vector<std::int64_t> terms;
    for (const char* q : {"SELECT DISTINCT session FROM thread_idx WHERE seq IN (",
                          "SELECT DISTINCT run FROM run_idx WHERE seq IN ("}) {
      for (const Row& r : TRY(db.query(std::string(q) + l + ")", {})))
        if (auto v = r.integer(0)) terms.push_back(*v);
    }
    terms.insert(terms.end(), identity_terms.begin(), identity_terms.end());
    struct Target {
      std::int64_t seq;
      std::vector<std::uint8_t> hash;
      std::int64_t ns;
      std::optional<std::int64_t> s, p, o, len;
      std::vector<std::uint8_t> blob;
    };
    std::vector<Target> targets;
    for (const Row& r : TRY(db.query(
             "SELECT g.seq, g.hash, g.ns, g.s, g.p, g.o, d.len, g.blob FROM grains g LEFT JOIN "
             "fts_doc d ON d.seq = g.seq WHERE g.seq IN (" +
                 l + ")",
             {}))) {
      const auto seq = r.integer(0);
      const auto ns = r.integer(2);
      const auto* h = r.blob_ref(1);
      const auto* b = r.blob_ref(7);
      if (!seq || !ns || !h || !b) continue;
      targets.push_back(
          Target{*seq, *h, *ns, r.integer(3), r.integer(4), r.integer(5), r.integer(6), *b});
    }
    for (const Target& t : targets)
      for (const auto& id : {t.s, t.p, t.o})
        if (id) terms.push_back(*id);
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());

    std::vector<std::array<std::int64_t, 3>> slots;
    std::vector<std::pair<std::int64_t, std::int64_t>> per_ns;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const Target& t = targets[i];
      TRY(delete_rows_of(db, t.seq));
      if (t.s && t.p) {
        Params h;
        h.push_back(Value::integer(t.ns));
        h.push_back(Value::integer(*t.s));
        h.push_back(Value::integer(*t.p));
        h.push_back(Value::integer(t.seq));
        TRY(db.execute_hot("DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4",
                           std::move(h)));
        const std::array<std::int64_t, 3> slot{t.ns, *t.s, *t.p};
        if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
      }
      const auto off = static_cast<std::int64_t>(i);
      TRY(log_erase(db, op_base + off, hlc_base + off, t.hash, t.ns));
      auto it = std::find_if(per_ns.begin(), per_ns.end(),
                             [&](const auto& e) { return e.first == t.ns; });
      if (it == per_ns.end()) {
        per_ns.emplace_back(t.ns, 1);
      } else {
        ++it->second;
      }
    }
    for (const auto& [ns, count] : per_ns) TRY(drop_ns_registry(db, ns, count));
    for (const auto& [ns, s, p] : slots) {
      Params q;
      q.push_back(Value::integer(ns));
      q.push_back(Value::integer(s));
      q.push_back(Value::integer(p));
      TRY(db.execute(
          "DELETE FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND seq IN (" + l + ")",
          std::move(q)));
      TRY(repair_latest(db, ns, s, p));
    }
    for (std::int64_t id : vocab) {
      Params q;
      q.push_back(Value::integer(id));
      report.vocab_removed += TRY(db.execute_hot(
          "DELETE FROM fts_vocab WHERE id=?1 AND NOT EXISTS (SELECT 1 FROM fts_post WHERE term=?1)",
          std::move(q)));
    }
    const std::vector<std::int64_t> scrubbed = TRY(db.scrub_terms(terms));
    report.terms_removed += scrubbed.size();
    tombstoned.insert(tombstoned.end(), scrubbed.begin(), scrubbed.end());
    std::vector<std::string> attachments;
    for (const Target& t : targets)
      for (std::string& h : cas_hexes_of_blob(t.blob)) attachments.push_back(std::move(h));
    sort_unique(attachments);
    if (!attachments.empty()) {
      for (const std::string& hex : TRY(unreferenced(db, attachments))) {
        if (blobs_dir_) {
          files.push_back(hex);
        } else if (auto bytes = ombry::hex::decode(hex)) {
          Params b;
          b.push_back(Value::blob(std::move(*bytes)));
          report.blobs_reclaimed +=
              TRY(db.execute("DELETE FROM blobs WHERE hash=?1", std::move(b)));
        }
      }
    }
    report.grains_erased = targets.size();
    for (Target& t : targets) {
      if (t.len) {
        ++docs;
        doc_total += *t.len;
      }
      erased.push_back(std::move(t.hash));
    }
    return {};
  }));

  for (const auto& h : erased)
    if (h.size() == Hash::kSize) report.erased_hashes.push_back(ombry::hex::encode(h));
  text_doc_count_ = std::max<std::int64_t>(0, text_doc_count_ - docs);
  text_len_total_ = std::max<std::int64_t>(0, text_len_total_ - doc_total);
  forget_text_memo();
  if (!tombstoned.empty()) {
    const std::set<std::int64_t> gone(tombstoned.begin(), tombstoned.end());
    std::erase_if(term_ids_, [&](const auto& e) { return gone.contains(e.second); });
  }
  if (report.vocab_removed) vocab_ids_.clear();
  for (const std::string& hex : files) {
    std::error_code ec;
    if (std::filesystem::remove(attachment_file(*blobs_dir_, hex), ec)) ++report.blobs_reclaimed;
  }
  if (telemetry_) {
    for (const auto& h : erased)
      if (auto hash = Hash::try_from_bytes(h); hash.ok()) (void)telemetry_->scrub(hash.value());
    if (subject)
      for (const std::string& name : identity_names) (void)telemetry_->scrub_subject(name);
  }
  return report;
}

StoreResult<std::pair<ErasureReport, std::optional<HoldRecord>>> Ombry::forget_subject_inner(
    std::string_view ns, std::string_view subject, bool text_mentions,
    const std::optional<HoldOverride>& ovr) {
  TRY(ombry_core::ns::require_exact_ns("forget_subject", ns));
  if (ombry_core::unicode::trim(subject).empty())
    return ombry::err(OmbryError::validation("forget_subject needs a non-empty subject"));
  if (text_mentions && (!index_text_ || text_rebuild_pending_)) {
    return ombry::err(OmbryError::validation(
        "text-mention erasure needs the text index on and fully built for this memory (the BM25 "
        "index is what makes prose mentions findable; finish the deferred rebuild first)"));
  }
  auto hold = TRY(guard_hold(*db_, ns, ovr));
  const auto ns_id = TRY(term_lookup(ns));
  if (!ns_id) return std::pair{ErasureReport{}, hold};
  const std::string subj(subject);
  EraseSelector sel;
  sel.subject = EraseSelector::Subject{subj, *ns_id, text_mentions};
  ErasureReport report = TRY(erase_where(sel, subj));
  std::vector<std::string> identities{subj};
  if (auto alias = TRY(anon_gate_.ingress_alias(ns, subject))) identities.push_back(*alias);
  TRY(scrub_anon_identities(ns, identities));
  if (auto alias = TRY(anon_gate_.ingress_alias(ns, subject))) {
    EraseSelector again;
    again.subject = EraseSelector::Subject{*alias, *ns_id, text_mentions};
    ErasureReport more = TRY(erase_where(again, *alias));
    report.grains_erased += more.grains_erased;
    report.terms_removed += more.terms_removed;
    report.vocab_removed += more.vocab_removed;
    report.blobs_reclaimed += more.blobs_reclaimed;
    report.erased_hashes.insert(report.erased_hashes.end(), more.erased_hashes.begin(),
                                more.erased_hashes.end());
  }
  return std::pair{std::move(report), hold};
}

StoreResult<ErasureReport> Ombry::forget_older_than_capped(const std::optional<std::string>& ns,
                                                           std::int64_t cutoff,
                                                           std::optional<std::uint8_t> kind,
                                                           std::optional<std::uint64_t> cap) {
  if (cap && *cap == 0) return ErasureReport{};
  std::optional<std::int64_t> ns_id;
  if (ns) {
    TRY(ombry_core::ns::require_exact_ns("an age-based sweep", *ns));
    TRY(check_age_destruction_allowed(ns, cutoff));
    ns_id = TRY(term_lookup(*ns));
    if (!ns_id) return ErasureReport{};
  } else {
    TRY(check_age_destruction_allowed(std::nullopt, cutoff));
  }
  EraseSelector sel;
  sel.older_than = EraseSelector::OlderThan{cutoff, ns_id, kind, cap};
  return erase_where(sel, std::nullopt);
}

StoreResult<std::vector<std::string>> Ombry::subjects_with_relation(const std::string& ns,
                                                                    std::string_view relation) {
  std::vector<std::string> out;
  const auto n = TRY(term_lookup(ns));
  const auto r = TRY(term_lookup(relation));
  if (!n || !r) return out;
  Params p;
  p.push_back(Value::integer(*n));
  p.push_back(Value::integer(*r));
  for (const Row& row : TRY(db_->query(
           "SELECT DISTINCT s FROM triples WHERE ns=?1 AND p=?2 AND cur=1", std::move(p)))) {
    auto id = row.integer(0);
    if (!id) continue;
    if (auto name = TRY(term_str(*id))) out.push_back(std::move(*name));
  }
  std::stable_sort(out.begin(), out.end());
  TRY(egress_strings_exit(ns, std::string("person"), out));
  return out;
}

}  // namespace ombry_store
