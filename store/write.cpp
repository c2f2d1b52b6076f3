// The write path: serialise, skip what is stored, prepare each new grain's
// rows (interning terms before the transaction), reserve numbers, and write
// a batch in one transaction; supersession on top of it.
#include <unordered_set>

#include "core/format/serialize.h"
#include "core/unicode.h"
#include "store/clock.h"
#include "store/embed.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

Value hash_value(const Hash& h) {
  return Value::blob(std::vector<std::uint8_t>(h.bytes().begin(), h.bytes().end()));
}
Value int_value(std::int64_t v) { return Value::integer(v); }
Value opt_int(const std::optional<std::int64_t>& v) {
  return v ? Value::integer(*v) : Value::null();
}

// The clock value now·65536 handed to reserve_write; a time too far ahead
// for 48 bits is a storage error.
StoreResult<std::int64_t> clock_now(std::int64_t now) {
  std::int64_t v = 0;
  if (__builtin_mul_overflow(now, std::int64_t{65536}, &v)) {
    if (now > 0)
      return ombry::err(db_err_text("hybrid logical clock exhausted: no room for more values"));
    return std::int64_t{0};
  }
  return v;
}

template <class G>
std::unique_ptr<AddableDyn> with_parent_as(const AddableDyn& g, const std::string& hex) {
  const auto* typed = dynamic_cast<const G*>(&g);
  if (!typed) return nullptr;
  auto copy = std::make_unique<G>(*typed);
  copy->common.derived_from = hex;
  return copy;
}

// A copy of the grain whose derived_from names `parent`.
std::unique_ptr<AddableDyn> with_parent(const AddableDyn& g, const Hash& parent) {
  namespace t = ombry_core::types;
  const std::string hex = parent.to_hex();
  if (auto c = with_parent_as<t::Fact>(g, hex)) return c;
  if (auto c = with_parent_as<t::Event>(g, hex)) return c;
  if (auto c = with_parent_as<t::State>(g, hex)) return c;
  if (auto c = with_parent_as<t::Workflow>(g, hex)) return c;
  if (auto c = with_parent_as<t::Tool>(g, hex)) return c;
  if (auto c = with_parent_as<t::Observation>(g, hex)) return c;
  if (auto c = with_parent_as<t::Goal>(g, hex)) return c;
  if (auto c = with_parent_as<t::Reasoning>(g, hex)) return c;
  if (auto c = with_parent_as<t::Consensus>(g, hex)) return c;
  if (auto c = with_parent_as<t::Consent>(g, hex)) return c;
  if (auto c = with_parent_as<t::Skill>(g, hex)) return c;
  if (auto c = with_parent_as<t::Trigger>(g, hex)) return c;
  return nullptr;
}

}  // namespace

StoreResult<void> Ombry::refuse_read_only(std::string_view action) const {
  if (!read_only_) return {};
  return ombry::err(OmbryError(
      ErrorKind::ReadOnly,
      "cannot " + std::string(action) + " — this memory handle was opened with read_only: true"));
}

StoreResult<void> bump_ns_registry(Db& db, std::int64_t ns, std::int64_t count) {
  {
    Params p;
    p.push_back(int_value(ns));
    TRY(db.execute_hot("INSERT OR IGNORE INTO ns_reg(ns, n) VALUES (?1, 0)", std::move(p)));
  }
  Params p;
  p.push_back(int_value(ns));
  p.push_back(int_value(count));
  TRY(db.execute_hot("UPDATE ns_reg SET n = n + ?2 WHERE ns = ?1", std::move(p)));
  return {};
}

StoreResult<void> insert_prepped(Db& db, const std::vector<GrainPrep>& preps, std::int64_t seq_base,
                                 std::int64_t op_base, std::int64_t hlc_base) {
  // Namespace counts, in order of first appearance.
  std::vector<std::pair<std::int64_t, std::int64_t>> per_ns;
  for (const GrainPrep& g : preps) {
    auto it =
        std::find_if(per_ns.begin(), per_ns.end(), [&](const auto& e) { return e.first == g.ns; });
    if (it == per_ns.end()) {
      per_ns.emplace_back(g.ns, 1);
    } else {
      ++it->second;
    }
  }
  for (const auto& [ns, n] : per_ns) TRY(bump_ns_registry(db, ns, n));

  for (std::size_t i = 0; i < preps.size(); ++i) {
    const GrainPrep& g = preps[i];
    const auto off = static_cast<std::int64_t>(i);
    const std::int64_t seq = seq_base + off;
    {
      Params p;
      p.reserve(13);
      p.push_back(int_value(seq));
      p.push_back(hash_value(g.hash));
      p.push_back(int_value(g.ns));
      p.push_back(int_value(g.kind));
      p.push_back(int_value(g.created_at));
      p.push_back(opt_int(g.s));
      p.push_back(opt_int(g.p));
      p.push_back(opt_int(g.o));
      p.push_back(opt_int(g.valid_from));
      p.push_back(opt_int(g.valid_to));
      p.push_back(int_value(g.created_at));
      p.push_back(g.text ? Value::text(*g.text) : Value::null());
      p.push_back(Value::blob(g.blob));
      TRY(db.execute_hot(
          "INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,svt,superseded_by,"
          "supersedes,text,blob)\n"
          "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,NULL,NULL,?12,?13)",
          std::move(p)));
    }
    if (!g.postings.empty()) {
      for (const auto& [term, tf] : g.postings) {
        Params p;
        p.reserve(4);
        p.push_back(int_value(term));
        p.push_back(int_value(seq));
        p.push_back(int_value(g.ns));
        p.push_back(int_value(tf));
        TRY(db.execute_hot("INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)",
                           std::move(p)));
      }
      Params p;
      p.push_back(int_value(seq));
      p.push_back(int_value(g.doc_len));
      TRY(db.execute_hot("INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)", std::move(p)));
    }
    auto triple_rows = [&](std::int64_t s, std::int64_t rel, std::int64_t o,
                           bool with_osp) -> StoreResult<void> {
      {
        Params p;
        p.reserve(5);
        p.push_back(int_value(g.ns));
        p.push_back(int_value(s));
        p.push_back(int_value(rel));
        p.push_back(int_value(o));
        p.push_back(int_value(seq));
        TRY(db.execute_hot("INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,?3,?4,?5,1)",
                           std::move(p)));
      }
      if (with_osp) {
        Params p;
        p.reserve(5);
        p.push_back(int_value(g.ns));
        p.push_back(int_value(o));
        p.push_back(int_value(s));
        p.push_back(int_value(rel));
        p.push_back(int_value(seq));
        TRY(db.execute_hot("INSERT INTO osp(ns,o,s,p,seq,cur) VALUES (?1,?2,?3,?4,?5,1)",
                           std::move(p)));
      }
      return {};
    };
    if (g.s && g.p && g.o) {
      TRY(triple_rows(*g.s, *g.p, *g.o, g.entity));
      {
        Params p;
        p.reserve(6);
        p.push_back(int_value(g.ns));
        p.push_back(int_value(*g.s));
        p.push_back(int_value(*g.p));
        p.push_back(int_value(*g.o));
        p.push_back(int_value(seq));
        p.push_back(hash_value(g.hash));
        TRY(db.execute_hot(
            "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)",
            std::move(p)));
      }
      {
        Params p;
        p.reserve(3);
        p.push_back(int_value(g.ns));
        p.push_back(int_value(*g.s));
        p.push_back(int_value(*g.p));
        TRY(db.execute_hot("DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3", std::move(p)));
      }
      Params p;
      p.reserve(6);
      p.push_back(int_value(g.ns));
      p.push_back(int_value(*g.s));
      p.push_back(int_value(*g.p));
      p.push_back(int_value(seq));
      p.push_back(hash_value(g.hash));
      p.push_back(int_value(g.created_at));
      TRY(db.execute_hot("INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
                         std::move(p)));
    }
    if (g.subject_only) {
      Params p;
      p.reserve(3);
      p.push_back(int_value(g.ns));
      p.push_back(int_value(*g.subject_only));
      p.push_back(int_value(seq));
      TRY(db.execute_hot("INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,NULL,NULL,?3,1)",
                         std::move(p)));
    }
    for (const auto& link : g.links) TRY(triple_rows(link[0], link[1], link[2], true));
    auto index_row = [&](std::string_view sql, std::int64_t key) -> StoreResult<void> {
      Params p;
      p.reserve(3);
      p.push_back(int_value(g.ns));
      p.push_back(int_value(key));
      p.push_back(int_value(seq));
      TRY(db.execute_hot(sql, std::move(p)));
      return {};
    };
    if (g.session)
      TRY(index_row("INSERT INTO thread_idx(ns,session,seq) VALUES (?1,?2,?3)", *g.session));
    if (g.run) TRY(index_row("INSERT INTO run_idx(ns,run,seq) VALUES (?1,?2,?3)", *g.run));
    if (g.corpus) {
      Params p;
      p.push_back(int_value(seq));
      TRY(db.execute_hot("INSERT INTO corpus_idx(seq) VALUES (?1)", std::move(p)));
    }
    if (g.parent) {
      Params p;
      p.reserve(3);
      p.push_back(int_value(g.ns));
      p.push_back(hash_value(*g.parent));
      p.push_back(int_value(seq));
      TRY(db.execute_hot("INSERT INTO prov_idx(ns,parent,seq) VALUES (?1,?2,?3)", std::move(p)));
    }
    if (g.embedding) TRY(insert_embedding(db, seq, *g.embedding));
    Params p;
    p.reserve(5);
    p.push_back(int_value(op_base + off));
    p.push_back(int_value(hlc_base + off));
    p.push_back(int_value(1));
    p.push_back(hash_value(g.hash));
    p.push_back(int_value(g.ns));
    TRY(db.execute_hot("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                       std::move(p)));
  }
  return {};
}

StoreResult<GrainPrep> Ombry::prep_from_blob(std::vector<std::uint8_t> blob, const Hash& hash,
                                             bool check_ns) {
  auto grain = TRY(ombry_core::format::deserialize::deserialize_blob(blob));
  std::int64_t now = 0;
  if (!grain.get_i64("created_at")) now = TRY(now_ms());
  GrainView view = extract_view(grain, now);
  if (check_ns) {
    TRY(ombry_core::ns::require_writable_ns(view.namespace_));
    if (view.namespace_ == "agent:attest" && !attest_writing_) {
      return ombry::err(OmbryError::validation(
          "namespace " + ombry_core::unicode::quoted(view.namespace_) +
          " is reserved for attestations the store writes itself — use set_signing_key / attest, "
          "not add"));
    }
  }
  if (view.subject) remember_written_identity(view.namespace_, *view.subject);
  GrainPrep g;
  g.ns = TRY(term_id(view.namespace_));
  if (view.subject && view.relation && view.object) {
    g.s = TRY(term_id(*view.subject));
    g.p = TRY(term_id(*view.relation));
    g.o = TRY(term_id(*view.object));
    g.entity = *view.relation == "mg:harness" || entity_relations_.contains(*view.relation);
  } else if (view.subject) {
    g.subject_only = TRY(term_id(*view.subject));
  }
  if (view.session_id) g.session = TRY(term_id(*view.session_id));
  auto text = projected_text(grain);
  if (text && embedder_) g.embedding_text = *text;
  if (text && index_text_) {
    if (!text_rebuild_pending_) {
      TokenFreqs tf = token_freqs(*text);
      g.postings.reserve(tf.freqs.size());
      for (const auto& [token, n] : tf.freqs) g.postings.emplace_back(TRY(fts_term_id(token)), n);
      g.doc_len = static_cast<std::int64_t>(tf.total);
    }
    g.text = std::move(text);
  }
  if (!view.related.empty()) {
    const std::int64_t own = TRY(term_id(hash.to_hex()));
    for (const auto& [rel, target] : view.related) {
      const std::int64_t r = TRY(term_id(rel));
      const std::int64_t t = TRY(term_id(target));
      g.links.push_back({own, r, t});
    }
  }
  if (view.run_id) g.run = TRY(term_id(*view.run_id));
  if (view.derived_from) {
    if (auto parent = Hash::from_hex(*view.derived_from); parent.ok()) g.parent = parent.value();
  }
  g.valid_from = view.valid_from;
  g.valid_to = view.valid_to;
  g.ns_text = std::move(view.namespace_);
  g.blob = std::move(blob);
  g.hash = hash;
  g.created_at = view.created_at;
  g.kind = static_cast<std::uint8_t>(view.gtype);
  g.corpus = view.corpus_export;
  return g;
}

StoreResult<PreparedBatch> Ombry::prep_and_reserve(const std::vector<const AddableDyn*>& grains) {
  PreparedBatch out;
  out.preps.reserve(grains.size());
  for (const AddableDyn* grain : grains) {
    auto ser = TRY(grain->serialize_dyn());
    out.preps.push_back(TRY(prep_from_blob(std::move(ser.blob), ser.hash, true)));
  }
  TRY(fill_embeddings(out.preps));
  const auto n = static_cast<std::int64_t>(out.preps.size());
  if (n == 0) return out;
  const std::int64_t now = TRY(now_ms());
  out.hlc_base = TRY(next_hlc(now, last_hlc_, n));
  out.seq_base = next_seq_;
  out.op_base = next_op_seq_;
  next_seq_ += n;
  next_op_seq_ += n;
  last_hlc_ = out.hlc_base + n - 1;
  return out;
}

StoreResult<Hash> Ombry::add(const AddableDyn& grain) {
  const std::vector<const AddableDyn*> one{&grain};
  auto hashes = TRY(add_batch_inner(one));
  return hashes.front();
}

StoreResult<std::vector<Hash>> Ombry::add_batch_inner(
    const std::vector<const AddableDyn*>& grains) {
  TRY(refuse_read_only("add a grain"));
  std::vector<Hash> out;
  out.reserve(grains.size());
  std::vector<ombry_core::types::SerializedGrain> fresh;
  std::unordered_set<Hash> seen;
  for (const AddableDyn* grain : grains) {
    auto ser = TRY(grain->serialize_dyn());
    out.push_back(ser.hash);
    if (!seen.insert(ser.hash).second) continue;
    if (TRY(has_grain(*db_, ser.hash))) continue;
    fresh.push_back(std::move(ser));
  }
  if (fresh.empty()) return out;

  // The clock is checked before anything is written or any counter moves,
  // so an exhausted clock leaves the handle and the file as they were.
  const auto n = static_cast<std::int64_t>(fresh.size());
  const std::int64_t now = TRY(now_ms());
  const std::int64_t hlc_now = TRY(clock_now(now));
  std::int64_t hlc_base = TRY(next_hlc(now, last_hlc_, n));

  if (reader_stamp_pending_) {
    const bool newer_kind =
        std::any_of(fresh.begin(), fresh.end(), [](const ombry_core::types::SerializedGrain& g) {
          return g.blob.size() > 2 && g.blob[2] > 11;
        });
    if (newer_kind) {
      TRY(meta_put("min_reader_version", "1.12.1"));
      reader_stamp_pending_ = false;
    }
  }

  // Interning runs inside the batch's transaction: one commit per batch
  // instead of one per new term. A failed batch therefore leaves neither
  // rows nor cache entries of its new terms.
  std::vector<GrainPrep> kept;
  kept.reserve(fresh.size());
  CacheJournal journal;
  journal_ = &journal;
  std::int64_t first_seq = 0;
  auto written = with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    for (auto& ser : fresh)
      kept.push_back(TRY(prep_from_blob(std::move(ser.blob), ser.hash, true)));
    TRY(fill_embeddings(kept));
    std::int64_t seq_base = next_seq_;
    std::int64_t op_base = next_op_seq_;
    next_seq_ += n;
    next_op_seq_ += n;
    last_hlc_ = hlc_base + n - 1;
    auto reserved = TRY(db.reserve_write(n, n, n, hlc_now, 0));
    if (reserved) {
      seq_base = reserved->seq;
      op_base = reserved->op_seq;
      hlc_base = reserved->hlc;
    }
    first_seq = seq_base;
    return insert_prepped(db, kept, seq_base, op_base, hlc_base);
  });
  journal_ = nullptr;
  if (!written.ok()) {
    undo_journal(journal);
    return ombry::err(written.error());
  }
  note_text_docs(kept, first_seq);
  TRY(attest_after_commit(kept));
  return out;
}

StoreResult<Hash> Ombry::supersede(const Hash& old_hash, const AddableDyn& new_grain) {
  TRY(refuse_read_only("supersede a grain"));
  std::optional<std::int64_t> old_ns, old_s, old_p;
  std::int64_t old_seq = 0;
  {
    Params p;
    p.push_back(hash_value(old_hash));
    Rows rows =
        TRY(db_->query_hot("SELECT seq, ns, s, p, svt FROM grains WHERE hash = ?1", std::move(p)));
    if (rows.empty()) return ombry::err(OmbryError(ErrorKind::NotFound, old_hash));
    if (rows[0].integer(4)) return ombry::err(OmbryError(ErrorKind::AlreadySuperseded, old_hash));
    old_seq = rows[0].integer(0).value_or(0);
    old_ns = rows[0].integer(1);
    old_s = rows[0].integer(2);
    old_p = rows[0].integer(3);
  }
  std::unique_ptr<AddableDyn> successor = with_parent(new_grain, old_hash);
  if (!successor) return ombry::err(not_supported("superseding with a grain of this kind"));

  // Both clock values are checked before any number is taken.
  const std::int64_t now = TRY(now_ms());
  const std::int64_t hlc_now = TRY(clock_now(now));
  TRY(next_hlc(now, last_hlc_, 2));
  const std::vector<const AddableDyn*> one{successor.get()};
  PreparedBatch batch;
  std::int64_t sup_op = 0;
  std::int64_t sup_hlc = 0;
  CacheJournal journal;
  journal_ = &journal;
  auto written = with_txn(*db_, [&](Db&) -> StoreResult<void> {
    // Interning joins the transaction, as in add_batch_inner.
    batch = TRY(prep_and_reserve(one));
    sup_op = next_op_seq_++;
    sup_hlc = TRY(next_hlc(now, last_hlc_, 1));
    last_hlc_ = sup_hlc;
    const GrainPrep& g = batch.preps.front();
    auto reserved = TRY(db_->reserve_write(1, 2, 2, hlc_now, 0));
    if (reserved) {
      batch.seq_base = reserved->seq;
      batch.op_base = reserved->op_seq;
      batch.hlc_base = reserved->hlc;
      sup_op = reserved->op_seq + 1;
      sup_hlc = reserved->hlc + 1;
    }
    {
      Params p;
      p.push_back(hash_value(old_hash));
      // The row-lock suffix of a server back-end makes the text dynamic;
      // without one the literal keeps its prepared statement.
      constexpr std::string_view kReread = "SELECT seq, svt FROM grains WHERE hash=?1";
      Rows rows;
      if (db_->for_update().empty()) {
        rows = TRY(db_->query_hot(kReread, std::move(p)));
      } else {
        rows = TRY(db_->query(std::string(kReread) + std::string(db_->for_update()), std::move(p)));
      }
      if (rows.empty()) return ombry::err(OmbryError(ErrorKind::NotFound, old_hash));
      if (rows[0].integer(1)) return ombry::err(OmbryError(ErrorKind::AlreadySuperseded, old_hash));
      if (auto s = rows[0].integer(0)) old_seq = *s;
    }
    TRY(insert_prepped(*db_, batch.preps, batch.seq_base, batch.op_base, batch.hlc_base));
    {
      Params p;
      p.push_back(hash_value(g.hash));
      p.push_back(int_value(now));
      p.push_back(int_value(old_seq));
      TRY(db_->execute_hot("UPDATE grains SET superseded_by=?1, svt=?2 WHERE seq=?3",
                           std::move(p)));
    }
    {
      Params p;
      p.push_back(hash_value(old_hash));
      p.push_back(hash_value(g.hash));
      TRY(db_->execute_hot("UPDATE grains SET supersedes=?1 WHERE hash=?2", std::move(p)));
    }
    for (std::string_view sql : {std::string_view("UPDATE triples SET cur=0 WHERE seq=?1"),
                                 std::string_view("UPDATE osp SET cur=0 WHERE seq=?1")}) {
      Params p;
      p.push_back(int_value(old_seq));
      TRY(db_->execute_hot(sql, std::move(p)));
    }
    if (old_ns && old_s && old_p) {
      auto key = [&](bool with_seq) {
        Params p;
        p.push_back(int_value(*old_ns));
        p.push_back(int_value(*old_s));
        p.push_back(int_value(*old_p));
        if (with_seq) p.push_back(int_value(old_seq));
        return p;
      };
      TRY(db_->execute_hot("DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4",
                           key(true)));
      TRY(db_->execute_hot("DELETE FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4",
                           key(true)));
      Rows head =
          TRY(db_->query_hot("SELECT t.o, h.seq, h.hash, h.created_at\n"
                             "             FROM heads h JOIN triples t\n"
                             "             ON t.seq=h.seq AND t.ns=h.ns AND t.s=h.s AND t.p=h.p\n"
                             "             WHERE h.ns=?1 AND h.s=?2 AND h.p=?3\n"
                             "             ORDER BY h.created_at DESC, h.hash DESC LIMIT 1",
                             key(false)));
      // A remaining head without a readable hash is left out: a latest
      // row with an empty hash would make every later read of the key fail.
      const auto* head_hash = head.empty() ? nullptr : head[0].blob_ref(2);
      if (head_hash && head_hash->size() >= Hash::kSize) {
        Params p = key(false);
        p.push_back(int_value(head[0].integer(0).value_or(0)));
        p.push_back(int_value(head[0].integer(1).value_or(0)));
        p.push_back(Value::blob(*head_hash));
        TRY(db_->execute_hot(
            "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)",
            std::move(p)));
      }
    }
    Params p;
    p.push_back(int_value(sup_op));
    p.push_back(int_value(sup_hlc));
    p.push_back(int_value(2));
    p.push_back(hash_value(g.hash));
    p.push_back(int_value(g.ns));
    TRY(db_->execute_hot("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                         std::move(p)));
    return {};
  });
  journal_ = nullptr;
  if (!written.ok()) {
    undo_journal(journal);
    return ombry::err(written.error());
  }
  note_text_docs(batch.preps, batch.seq_base);
  TRY(attest_after_commit(batch.preps));
  return batch.preps.front().hash;
}

}  // namespace ombry_store
