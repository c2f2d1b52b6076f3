// The two writes of a bundle import: a grain inserted with the bundle's
// operation kind and clock value, and the supersede flip that marks a
// parent superseded by a replayed grain, or, when another grain superseded
// it already, keeps the replayed grain as a further head of its entity.
#include <limits>

#include "store/clock.h"
#include "store/embed.h"
#include "store/ombry.h"
#include "store/read_util.h"

namespace ombry_store {

namespace {

Value maybe_int(const std::optional<std::int64_t>& v) {
  return v ? Value::integer(*v) : Value::null();
}

std::int64_t clock_floor(std::int64_t now) {
  return now > (std::numeric_limits<std::int64_t>::max() >> 16)
             ? std::numeric_limits<std::int64_t>::max()
             : now * 65536;
}

// (created_at, hash) of the entity's latest head, when it has one.
StoreResult<std::optional<std::pair<std::int64_t, Hash>>> latest_head(Db& db, std::int64_t ns,
                                                                      std::int64_t s,
                                                                      std::int64_t p) {
  Params params;
  params.push_back(Value::integer(ns));
  params.push_back(Value::integer(s));
  params.push_back(Value::integer(p));
  Rows rows =
      TRY(db.query("SELECT h.created_at, h.hash FROM heads h JOIN entity_latest e\n"
                   "                         ON e.ns=h.ns AND e.s=h.s AND e.p=h.p AND e.seq=h.seq\n"
                   "                         WHERE e.ns=?1 AND e.s=?2 AND e.p=?3",
                   std::move(params)));
  using Out = std::optional<std::pair<std::int64_t, Hash>>;
  if (rows.empty()) return Out();
  const auto h = read_util::hash_cell(rows[0], 1);
  if (!h) return Out();
  return Out(std::make_pair(rows[0].integer(0).value_or(0), *h));
}

// Adds the grain as a head of its entity and makes it latest when (its
// created_at, its hash) is greater than the latest head's.
StoreResult<void> add_head(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p, std::int64_t o,
                           std::int64_t seq, const Hash& hash, std::int64_t created_at) {
  {
    Params params;
    params.push_back(Value::integer(ns));
    params.push_back(Value::integer(s));
    params.push_back(Value::integer(p));
    params.push_back(Value::integer(seq));
    params.push_back(read_util::hash_value(hash));
    params.push_back(Value::integer(created_at));
    TRY(db.execute(
        "INSERT OR REPLACE INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
        std::move(params)));
  }
  const auto cur = TRY(latest_head(db, ns, s, p));
  if (cur && !(std::make_pair(created_at, hash) > *cur)) return {};
  Params params;
  params.push_back(Value::integer(ns));
  params.push_back(Value::integer(s));
  params.push_back(Value::integer(p));
  params.push_back(Value::integer(o));
  params.push_back(Value::integer(seq));
  params.push_back(read_util::hash_value(hash));
  TRY(db.execute(
      "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)",
      std::move(params)));
  return {};
}

StoreResult<void> triple_rows(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p,
                              std::int64_t o, std::int64_t seq, bool with_osp) {
  {
    Params params;
    params.push_back(Value::integer(ns));
    params.push_back(Value::integer(s));
    params.push_back(Value::integer(p));
    params.push_back(Value::integer(o));
    params.push_back(Value::integer(seq));
    TRY(db.execute("INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,?3,?4,?5,1)",
                   std::move(params)));
  }
  if (!with_osp) return {};
  Params params;
  params.push_back(Value::integer(ns));
  params.push_back(Value::integer(o));
  params.push_back(Value::integer(s));
  params.push_back(Value::integer(p));
  params.push_back(Value::integer(seq));
  TRY(db.execute("INSERT INTO osp(ns,o,s,p,seq,cur) VALUES (?1,?2,?3,?4,?5,1)", std::move(params)));
  return {};
}

}  // namespace

StoreResult<void> Ombry::insert_blob(std::vector<std::uint8_t> blob, const Hash& hash,
                                     std::uint8_t op, std::int64_t hlc) {
  TRY(refuse_read_only("import a bundle"));
  std::vector<GrainPrep> one;
  one.push_back(TRY(prep_from_blob(std::move(blob), hash, false)));
  TRY(fill_embeddings(one));
  const GrainPrep& g = one.front();
  std::int64_t seq = next_seq_++;
  std::int64_t op_seq = next_op_seq_++;
  last_hlc_ = std::max(last_hlc_, hlc);
  const std::int64_t now = TRY(now_ms());
  TRY(with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    if (auto reserved = TRY(db.reserve_write(1, 1, 0, clock_floor(now), hlc))) {
      seq = reserved->seq;
      op_seq = reserved->op_seq;
    }
    TRY(bump_ns_registry(db, g.ns, 1));
    {
      Params p;
      p.push_back(Value::integer(seq));
      p.push_back(read_util::hash_value(g.hash));
      p.push_back(Value::integer(g.ns));
      p.push_back(Value::integer(g.kind));
      p.push_back(Value::integer(g.created_at));
      p.push_back(maybe_int(g.s));
      p.push_back(maybe_int(g.p));
      p.push_back(maybe_int(g.o));
      p.push_back(maybe_int(g.valid_from));
      p.push_back(maybe_int(g.valid_to));
      p.push_back(Value::integer(g.created_at));
      p.push_back(g.text ? Value::text(*g.text) : Value::null());
      p.push_back(Value::blob(g.blob));
      TRY(db.execute(
          "INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,svt,superseded_by,"
          "supersedes,text,blob)\n"
          "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,NULL,NULL,?12,?13)",
          std::move(p)));
    }
    if (g.s && g.p && g.o) {
      TRY(triple_rows(db, g.ns, *g.s, *g.p, *g.o, seq, g.entity));
      TRY(add_head(db, g.ns, *g.s, *g.p, *g.o, seq, g.hash, g.created_at));
    }
    if (g.subject_only) {
      Params p;
      p.push_back(Value::integer(g.ns));
      p.push_back(Value::integer(*g.subject_only));
      p.push_back(Value::integer(seq));
      TRY(db.execute("INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,NULL,NULL,?3,1)",
                     std::move(p)));
    }
    for (const auto& link : g.links)
      TRY(triple_rows(db, g.ns, link[0], link[1], link[2], seq, true));
    auto index_row = [&](std::string_view sql, std::int64_t key) -> StoreResult<void> {
      Params p;
      p.push_back(Value::integer(g.ns));
      p.push_back(Value::integer(key));
      p.push_back(Value::integer(seq));
      TRY(db.execute(sql, std::move(p)));
      return {};
    };
    if (g.session)
      TRY(index_row("INSERT INTO thread_idx(ns,session,seq) VALUES (?1,?2,?3)", *g.session));
    if (g.run) TRY(index_row("INSERT INTO run_idx(ns,run,seq) VALUES (?1,?2,?3)", *g.run));
    if (g.corpus) {
      Params p;
      p.push_back(Value::integer(seq));
      TRY(db.execute("INSERT INTO corpus_idx(seq) VALUES (?1)", std::move(p)));
    }
    if (g.parent) {
      Params p;
      p.push_back(Value::integer(g.ns));
      p.push_back(read_util::hash_value(*g.parent));
      p.push_back(Value::integer(seq));
      TRY(db.execute("INSERT INTO prov_idx(ns,parent,seq) VALUES (?1,?2,?3)", std::move(p)));
    }
    if (g.embedding) TRY(insert_embedding(db, seq, *g.embedding));
    if (!g.postings.empty()) {
      for (const auto& [term, tf] : g.postings) {
        Params p;
        p.push_back(Value::integer(term));
        p.push_back(Value::integer(seq));
        p.push_back(Value::integer(g.ns));
        p.push_back(Value::integer(tf));
        TRY(db.execute("INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)", std::move(p)));
      }
      Params p;
      p.push_back(Value::integer(seq));
      p.push_back(Value::integer(g.doc_len));
      TRY(db.execute("INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)", std::move(p)));
    }
    Params p;
    p.push_back(Value::integer(op_seq));
    p.push_back(Value::integer(hlc));
    p.push_back(Value::integer(op));
    p.push_back(read_util::hash_value(g.hash));
    p.push_back(Value::integer(g.ns));
    TRY(db.execute("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                   std::move(p)));
    return {};
  }));
  if (!g.postings.empty()) {
    ++text_doc_count_;
    text_len_total_ += g.doc_len;
    text_memo_.note(seq, g.ns, g.doc_len, g.postings, static_cast<std::size_t>(text_doc_count_));
  }
  return {};
}

StoreResult<bool> Ombry::apply_supersede_flip(const Hash& replayed, const Hash& parent) {
  TRY(refuse_read_only("import a bundle"));
  const std::int64_t now = TRY(now_ms());
  bool changed = false;
  TRY(with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    (void)TRY(db.reserve_write(0, 0, 0, clock_floor(now), 0));
    Params p;
    p.push_back(read_util::hash_value(parent));
    Rows rows = TRY(db.query(
        "SELECT seq, svt, ns, s, p FROM grains WHERE hash = ?1" + std::string(db.for_update()),
        std::move(p)));
    if (rows.empty()) return {};
    const auto pseq = rows[0].integer(0);
    if (!pseq) return {};
    if (!rows[0].integer(1)) {
      {
        Params q;
        q.push_back(read_util::hash_value(replayed));
        q.push_back(Value::integer(now));
        q.push_back(Value::integer(*pseq));
        TRY(db.execute("UPDATE grains SET superseded_by=?1, svt=?2 WHERE seq=?3", std::move(q)));
      }
      {
        Params q;
        q.push_back(read_util::hash_value(parent));
        q.push_back(read_util::hash_value(replayed));
        TRY(db.execute("UPDATE grains SET supersedes=?1 WHERE hash=?2", std::move(q)));
      }
      for (std::string_view sql : {std::string_view("UPDATE triples SET cur=0 WHERE seq=?1"),
                                   std::string_view("UPDATE osp SET cur=0 WHERE seq=?1")}) {
        Params q;
        q.push_back(Value::integer(*pseq));
        TRY(db.execute(sql, std::move(q)));
      }
      const auto ns = rows[0].integer(2);
      const auto s = rows[0].integer(3);
      const auto pr = rows[0].integer(4);
      if (ns && s && pr) {
        Params q;
        q.push_back(Value::integer(*ns));
        q.push_back(Value::integer(*s));
        q.push_back(Value::integer(*pr));
        q.push_back(Value::integer(*pseq));
        TRY(db.execute("DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4", std::move(q)));
      }
      changed = true;
      return {};
    }
    Params q;
    q.push_back(Value::integer(*pseq));
    Rows by = TRY(db.query("SELECT superseded_by FROM grains WHERE seq=?1", std::move(q)));
    if (!by.empty()) {
      const auto* b = by[0].blob_ref(0);
      if (b && b->size() == Hash::kSize && read_util::hash_cell(by[0], 0) == replayed) return {};
    }
    Params r;
    r.push_back(read_util::hash_value(replayed));
    Rows mine = TRY(
        db.query("SELECT seq, ns, s, p, o, created_at FROM grains WHERE hash=?1", std::move(r)));
    if (mine.empty()) return {};
    const auto seq = mine[0].integer(0);
    const auto ns = mine[0].integer(1);
    const auto s = mine[0].integer(2);
    const auto pr = mine[0].integer(3);
    const auto o = mine[0].integer(4);
    if (!seq || !ns || !s || !pr || !o) return {};
    TRY(add_head(db, *ns, *s, *pr, *o, *seq, replayed, mine[0].integer(5).value_or(0)));
    changed = true;
    return {};
  }));
  return changed;
}

StoreResult<void> Ombry::log_op(std::uint8_t op, const Hash& hash, std::int64_t hlc) {
  TRY(refuse_read_only("import a bundle"));
  const auto ns = TRY(grain_namespace(hash));
  std::optional<std::int64_t> ns_id;
  if (ns) ns_id = TRY(term_lookup(*ns));
  const std::int64_t op_seq = next_op_seq_++;
  last_hlc_ = std::max(last_hlc_, hlc);
  Params p;
  p.push_back(Value::integer(op_seq));
  p.push_back(Value::integer(hlc));
  p.push_back(Value::integer(op));
  p.push_back(read_util::hash_value(hash));
  p.push_back(maybe_int(ns_id));
  TRY(db_->execute("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                   std::move(p)));
  return {};
}

}  // namespace ombry_store
