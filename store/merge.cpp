// Closing an open fork: one fact written as the successor of every current
// head of its (namespace, subject, relation), logged as one supersession.
#include "store/cells.h"
#include "store/clock.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

using cells::hash_param;

// now·65536 as reserve_write's clock floor; a time too far ahead for 48
// bits is a storage error.
StoreResult<std::int64_t> clock_floor_of(std::int64_t now) {
  std::int64_t v = 0;
  if (__builtin_mul_overflow(now, std::int64_t{65536}, &v)) {
    if (now > 0)
      return ombry::err(db_err_text("hybrid logical clock exhausted: no room for more values"));
    return std::int64_t{0};
  }
  return v;
}

}  // namespace

StoreResult<Hash> Ombry::merge_heads(ombry_core::types::Fact fact) {
  TRY(refuse_read_only("merge heads"));
  const std::string ns = fact.common.namespace_.value_or("shared");
  const std::vector<HeadEntry> heads = TRY(this->heads(ns, fact.subject, fact.relation));
  if (heads.size() < 2) {
    return ombry::err(OmbryError::validation("merge_heads needs an open fork; " +
                                             std::to_string(heads.size()) + " head(s) present"));
  }
  fact.common.derived_from = heads.front().hash.to_hex();
  ombry_core::Json context = fact.common.context && fact.common.context->is_object()
                                 ? *fact.common.context
                                 : ombry_core::Json::object();
  ombry_core::Json parents = ombry_core::Json::array();
  for (const HeadEntry& h : heads) parents.push_back(h.hash.to_hex());
  context["merge_parents"] = std::move(parents);
  fact.common.context = std::move(context);

  // Both clock values are checked before any number is taken.
  const std::int64_t now = TRY(now_ms());
  const std::int64_t floor = TRY(clock_floor_of(now));
  TRY(next_hlc(now, last_hlc_, 2));
  const std::vector<const AddableDyn*> one{&fact};
  PreparedBatch batch;
  std::int64_t merge_op = 0;
  std::int64_t merge_hlc = 0;
  CacheJournal journal;
  journal_ = &journal;
  auto written = with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    // Interning joins the transaction, as in supersede.
    batch = TRY(prep_and_reserve(one));
    merge_op = next_op_seq_++;
    merge_hlc = TRY(next_hlc(now, last_hlc_, 1));
    last_hlc_ = merge_hlc;
    if (auto reserved = TRY(db.reserve_write(1, 2, 2, floor, 0))) {
      batch.seq_base = reserved->seq;
      batch.op_base = reserved->op_seq;
      batch.hlc_base = reserved->hlc;
      merge_op = reserved->op_seq + 1;
      merge_hlc = reserved->hlc + 1;
    }
    // The fact has the fork's key, so its insert leaves it the key's one
    // head and its latest value.
    TRY(insert_prepped(db, batch.preps, batch.seq_base, batch.op_base, batch.hlc_base));
    const Hash& merged = batch.preps.front().hash;
    for (const HeadEntry& head : heads) {
      Params q;
      q.push_back(hash_param(head.hash));
      Rows rows = TRY(db.query_hot("SELECT seq, svt FROM grains WHERE hash=?1", std::move(q)));
      // A head another writer closed or erased meanwhile is left as it is.
      if (rows.empty() || rows[0].integer(1)) continue;
      const std::int64_t seq = rows[0].integer(0).value_or(0);
      Params close;
      close.push_back(hash_param(merged));
      close.push_back(Value::integer(now));
      close.push_back(Value::integer(seq));
      TRY(db.execute_hot("UPDATE grains SET superseded_by=?1, svt=?2 WHERE seq=?3",
                         std::move(close)));
      for (std::string_view sql : {std::string_view("UPDATE triples SET cur=0 WHERE seq=?1"),
                                   std::string_view("UPDATE osp SET cur=0 WHERE seq=?1")}) {
        Params p;
        p.push_back(Value::integer(seq));
        TRY(db.execute_hot(sql, std::move(p)));
      }
    }
    Params p;
    p.push_back(Value::integer(merge_op));
    p.push_back(Value::integer(merge_hlc));
    p.push_back(Value::integer(2));
    p.push_back(hash_param(merged));
    p.push_back(Value::integer(batch.preps.front().ns));
    TRY(db.execute_hot("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                       std::move(p)));
    return {};
  });
  journal_ = nullptr;
  if (!written.ok()) {
    undo_journal(journal);
    return ombry::err(written.error());
  }
  note_text_docs(batch.preps, batch.seq_base);
  const GrainPrep& g = batch.preps.front();
  TRY(attest_after_commit(batch.preps));
  return g.hash;
}

}  // namespace ombry_store
