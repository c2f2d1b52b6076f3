// The link-index rebuild: the index rows that depend on more than a grain
// itself (its entity osp row under the handle's relation set, and the run,
// provenance, corpus, subject-only and related_to rows that older files
// lack) recomputed from the stored blobs. Every row written is first
// deleted or its table cleared, so a second run leaves the same rows.
#include "core/format/deserialize.h"
#include "store/cells.h"
#include "store/clock.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

Value iv(std::int64_t v) { return Value::integer(v); }

struct LinkRow {
  std::int64_t seq = 0;
  std::int64_t ns = 0;
  std::int64_t cur = 1;
  std::optional<std::int64_t> run;
  std::optional<Hash> parent;
  bool corpus = false;
  std::optional<std::int64_t> subject_only;
  std::optional<std::array<std::int64_t, 3>> triple;  // (s, p, o)
  bool entity = false;
  std::vector<std::array<std::int64_t, 3>> links;
};

StoreResult<std::int64_t> hlc_now_value() {
  const std::int64_t now = TRY(now_ms());
  return now > (INT64_MAX >> 16) ? INT64_MAX : now * 65536;
}

}  // namespace

StoreResult<std::uint64_t> Ombry::rebuild_link_indexes() {
  TRY(refuse_read_only("reindex the link indexes"));
  // Interning pass, outside the transaction: the rewrite only looks up.
  {
    Rows rows = TRY(db_->query("SELECT blob FROM grains ORDER BY seq", {}));
    for (const Row& r : rows) {
      const auto* blob = r.blob_ref(0);
      if (!blob) continue;
      auto grain = TRY(ombry_core::format::deserialize::deserialize_blob(*blob));
      GrainView view = extract_view(grain, 0);
      if (view.run_id) TRY(term_id(*view.run_id));
      if (!view.related.empty()) {
        TRY(term_id(grain.hash().to_hex()));
        for (const auto& [rel, target] : view.related) {
          TRY(term_id(rel));
          TRY(term_id(target));
        }
      }
      if (view.subject && !(view.relation && view.object)) TRY(term_id(*view.subject));
    }
  }
  const std::int64_t clock = TRY(hlc_now_value());
  std::uint64_t count = 0;
  TRY(with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    TRY(db.reserve_write(0, 0, 0, clock, 0));
    for (std::string_view sql :
         {std::string_view("DELETE FROM prov_idx"), std::string_view("DELETE FROM run_idx"),
          std::string_view("DELETE FROM corpus_idx")}) {
      TRY(db.execute(sql, {}));
    }
    Rows rows = TRY(db.query("SELECT seq, ns, blob, svt FROM grains ORDER BY seq", {}));
    std::vector<LinkRow> plan;
    plan.reserve(rows.size());
    for (const Row& r : rows) {
      auto ns = r.integer(1);
      const auto* blob = r.blob_ref(2);
      if (!ns || !blob) continue;
      LinkRow l;
      l.seq = r.integer(0).value_or(0);
      l.ns = *ns;
      l.cur = r.integer(3) ? 0 : 1;
      auto grain = TRY(ombry_core::format::deserialize::deserialize_blob(*blob));
      GrainView view = extract_view(grain, 0);
      if (view.run_id) l.run = TRY(term_lookup(*view.run_id));
      if (view.derived_from) {
        if (auto h = Hash::from_hex(*view.derived_from); h.ok()) l.parent = h.value();
      }
      if (!view.related.empty()) {
        if (auto own = TRY(term_lookup(grain.hash().to_hex()))) {
          for (const auto& [rel, target] : view.related) {
            auto r_id = TRY(term_lookup(rel));
            auto t_id = TRY(term_lookup(target));
            if (r_id && t_id) l.links.push_back({*own, *r_id, *t_id});
          }
        }
      }
      if (view.subject && !(view.relation && view.object)) {
        l.subject_only = TRY(term_lookup(*view.subject));
      } else if (view.subject && view.relation && view.object) {
        auto s = TRY(term_lookup(*view.subject));
        auto p = TRY(term_lookup(*view.relation));
        auto o = TRY(term_lookup(*view.object));
        if (s && p && o) {
          l.triple = std::array<std::int64_t, 3>{*s, *p, *o};
          l.entity = *view.relation == "mg:harness" || entity_relations_.contains(*view.relation);
        }
      }
      l.corpus = view.corpus_export;
      plan.push_back(std::move(l));
    }
    for (const LinkRow& l : plan) {
      if (l.run) {
        TRY(db.execute("INSERT INTO run_idx(ns,run,seq) VALUES (?1,?2,?3)",
                       {iv(l.ns), iv(*l.run), iv(l.seq)}));
        ++count;
      }
      if (l.parent) {
        TRY(db.execute("INSERT INTO prov_idx(ns,parent,seq) VALUES (?1,?2,?3)",
                       {iv(l.ns), cells::hash_param(*l.parent), iv(l.seq)}));
        ++count;
      }
      if (l.corpus) {
        TRY(db.execute("INSERT INTO corpus_idx(seq) VALUES (?1)", {iv(l.seq)}));
        ++count;
      }
      if (l.subject_only) {
        TRY(db.execute(
            "DELETE FROM triples WHERE ns=?1 AND s=?2 AND p IS NULL AND o IS NULL AND seq=?3",
            {iv(l.ns), iv(*l.subject_only), iv(l.seq)}));
        TRY(db.execute("INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,NULL,NULL,?3,?4)",
                       {iv(l.ns), iv(*l.subject_only), iv(l.seq), iv(l.cur)}));
        ++count;
      }
      if (l.triple) {
        const auto [s, p, o] = *l.triple;
        TRY(db.execute("DELETE FROM osp WHERE ns=?1 AND o=?2 AND s=?3 AND p=?4 AND seq=?5",
                       {iv(l.ns), iv(o), iv(s), iv(p), iv(l.seq)}));
        if (l.entity) {
          TRY(db.execute("INSERT INTO osp(ns,o,s,p,seq,cur) VALUES (?1,?2,?3,?4,?5,?6)",
                         {iv(l.ns), iv(o), iv(s), iv(p), iv(l.seq), iv(l.cur)}));
          ++count;
        }
      }
      for (const auto& [s, p, o] : l.links) {
        TRY(db.execute("DELETE FROM triples WHERE ns=?1 AND s=?2 AND p=?3 AND o=?4 AND seq=?5",
                       {iv(l.ns), iv(s), iv(p), iv(o), iv(l.seq)}));
        TRY(db.execute("DELETE FROM osp WHERE ns=?1 AND o=?2 AND s=?3 AND p=?4 AND seq=?5",
                       {iv(l.ns), iv(o), iv(s), iv(p), iv(l.seq)}));
        TRY(db.execute("INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,?3,?4,?5,?6)",
                       {iv(l.ns), iv(s), iv(p), iv(o), iv(l.seq), iv(l.cur)}));
        TRY(db.execute("INSERT INTO osp(ns,o,s,p,seq,cur) VALUES (?1,?2,?3,?4,?5,?6)",
                       {iv(l.ns), iv(o), iv(s), iv(p), iv(l.seq), iv(l.cur)}));
        ++count;
      }
    }
    return {};
  }));
  TRY(meta_put("link_index", "3"));
  return count;
}

}  // namespace ombry_store
