// The store's own text index: vocabulary, postings and document lengths in
// three tables, ranked with BM25 (k1 = 1.2, b = 0.75) here, so that text
// recall answers the same on every back-end. The handle's memo of the
// lengths and lists it read (store/text_memo.h) is kept here too.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "store/clock.h"
#include "store/ombry.h"

namespace ombry_store {

bool TextMemo::fits(std::int64_t seq, std::size_t docs) {
  if (seq < 0) return false;
  const auto at = static_cast<std::uint64_t>(seq);
  return at < std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(docs), 65536) &&
         at < (std::uint64_t{1} << 31);
}

std::optional<std::uint32_t> TextMemo::slot_value(std::int64_t len) {
  if (len < 1) return 1;
  if (len >= static_cast<std::int64_t>(kAbsent)) return std::nullopt;
  return static_cast<std::uint32_t>(len);
}

bool TextMemo::load_lengths(const std::vector<std::pair<std::int64_t, std::int64_t>>& rows) {
  all_lengths_ = false;
  lengths_.clear();
  std::int64_t hi = 0;
  for (const auto& [seq, len] : rows) {
    if (!fits(seq, rows.size()) || !slot_value(len)) return false;
    hi = std::max(hi, seq);
  }
  lengths_.assign(static_cast<std::size_t>(hi) + 1, kUnknown);
  for (const auto& [seq, len] : rows) lengths_[static_cast<std::size_t>(seq)] = *slot_value(len);
  all_lengths_ = true;
  return true;
}

bool TextMemo::learn(std::int64_t seq, std::optional<std::int64_t> len, std::size_t docs) {
  if (!fits(seq, docs)) return false;
  std::uint32_t v = kAbsent;
  if (len) {
    const auto slot = slot_value(*len);
    if (!slot) return false;
    v = *slot;
  }
  const auto at = static_cast<std::size_t>(seq);
  if (at >= lengths_.size()) lengths_.resize(std::max(at + 1, lengths_.size() * 2), kUnknown);
  lengths_[at] = v;
  return true;
}

const TextMemo::List* TextMemo::postings(std::int64_t term, std::int64_t ns) const {
  auto it = lists_.find({term, ns});
  return it == lists_.end() ? nullptr : &it->second;
}

void TextMemo::keep(std::int64_t term, std::int64_t ns, List list) {
  if (list.size() > kPostingBudget) return;
  if (kept_ + list.size() > kPostingBudget) {
    lists_.clear();
    kept_ = 0;
  }
  kept_ += list.size();
  lists_.insert_or_assign({term, ns}, std::move(list));
}

void TextMemo::note(std::int64_t seq, std::int64_t ns, std::int64_t len,
                    const std::vector<std::pair<std::int64_t, std::int64_t>>& postings,
                    std::size_t docs) {
  // A length that cannot be kept empties the memo: a kept list must find
  // the length of every document it names.
  if (!learn(seq, len, docs)) {
    clear();
    return;
  }
  for (const auto& [term, tf] : postings) {
    auto it = lists_.find({term, ns});
    if (it == lists_.end()) continue;
    if (kept_ >= kPostingBudget) {
      // Dropping the list keeps the memo within its budget and still true.
      kept_ -= it->second.size();
      lists_.erase(it);
      continue;
    }
    it->second.push_back({seq, tf});
    ++kept_;
  }
}

void TextMemo::clear() {
  all_lengths_ = false;
  lengths_.clear();
  lengths_.shrink_to_fit();
  lists_.clear();
  kept_ = 0;
}

StoreResult<std::int64_t> Ombry::fts_term_id(std::string_view token) {
  std::string key(token);
  if (auto it = vocab_ids_.find(key); it != vocab_ids_.end()) return it->second;
  std::uint64_t inserted = 0;
  {
    Params p;
    p.push_back(Value::text(key));
    inserted =
        TRY(db_->execute_hot("INSERT OR IGNORE INTO fts_vocab(term) VALUES (?1)", std::move(p)));
  }
  Params p;
  p.push_back(Value::text(key));
  Rows rows = TRY(db_->query_hot("SELECT id FROM fts_vocab WHERE term = ?1", std::move(p)));
  auto id = rows.empty() ? std::nullopt : rows[0].integer(0);
  if (!id) return ombry::err(db_err_text("fts_vocab insert vanished"));
  if (journal_ && inserted) journal_->vocab.push_back(key);
  vocab_ids_.emplace(std::move(key), *id);
  return *id;
}

StoreResult<std::optional<std::int64_t>> Ombry::fts_term_lookup(std::string_view token) {
  std::string key(token);
  if (auto it = vocab_ids_.find(key); it != vocab_ids_.end()) return it->second;
  Params p;
  p.push_back(Value::text(key));
  Rows rows = TRY(db_->query_hot("SELECT id FROM fts_vocab WHERE term = ?1", std::move(p)));
  auto id = rows.empty() ? std::nullopt : rows[0].integer(0);
  if (id) vocab_ids_.emplace(std::move(key), *id);
  return id;
}

StoreResult<std::set<std::int64_t>> Ombry::live_seqs(Db& db,
                                                     const std::vector<std::int64_t>& seqs) {
  std::set<std::int64_t> out;
  if (seqs.empty()) return out;
  Rows rows = TRY(
      db.query("SELECT seq FROM grains WHERE svt IS NULL AND seq IN (" + seq_csv(seqs) + ")", {}));
  for (const Row& r : rows) {
    if (auto s = r.integer(0)) out.insert(*s);
  }
  return out;
}

StoreResult<bool> Ombry::text_lengths(const TextMemo::List& list) {
  if (text_lengths_refused_) return false;
  if (text_memo_.all_lengths()) return true;
  std::vector<std::int64_t> unknown;
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  for (const TextMemo::Posting& post : list) {
    if (text_memo_.length(post.seq)) continue;
    unknown.push_back(post.seq);
    lo = std::min(lo, post.seq);
    hi = std::max(hi, post.seq);
  }
  if (unknown.empty()) return true;
  const auto docs = static_cast<std::size_t>(std::max<std::int64_t>(text_doc_count_, 1));
  // A file the array does not suit reads its lengths with the postings
  // until the index is next rewritten.
  auto refuse = [&] {
    text_lengths_refused_ = true;
    text_memo_.clear();
    return false;
  };
  if (unknown.size() >= docs / 8) {
    // A list naming this share of the documents costs about as much to
    // look up one by one as the whole table costs to read once.
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    TRY(db_->scan_hot("SELECT seq, len FROM fts_doc", {}, [&](const Row& r) {
      auto seq = r.integer(0);
      auto len = r.integer(1);
      if (seq && len) rows.emplace_back(*seq, *len);
    }));
    if (!text_memo_.load_lengths(rows)) return refuse();
    return true;
  }
  if (!TextMemo::fits(lo, docs) || !TextMemo::fits(hi, docs)) return refuse();
  bool fitted = true;
  auto learn = [&](const Row& r) {
    auto seq = r.integer(0);
    auto len = r.integer(1);
    if (seq && len) fitted = text_memo_.learn(*seq, *len, docs) && fitted;
  };
  const auto range = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
  if (range <= 4 * static_cast<std::uint64_t>(unknown.size())) {
    Params p;
    p.push_back(Value::integer(lo));
    p.push_back(Value::integer(hi));
    TRY(db_->scan_hot("SELECT seq, len FROM fts_doc WHERE seq >= ?1 AND seq <= ?2", std::move(p),
                      learn));
  } else {
    for (const std::int64_t seq : unknown) {
      Params p;
      p.push_back(Value::integer(seq));
      TRY(db_->scan_hot("SELECT seq, len FROM fts_doc WHERE seq = ?1", std::move(p), learn));
    }
  }
  if (!fitted) return refuse();
  // A posting without a document row is not in the join either.
  for (const std::int64_t seq : unknown)
    if (!text_memo_.length(seq) && !text_memo_.learn(seq, std::nullopt, docs)) return refuse();
  return true;
}

void Ombry::note_text_docs(const std::vector<GrainPrep>& preps, std::int64_t seq_base) {
  for (std::size_t i = 0; i < preps.size(); ++i) {
    const GrainPrep& g = preps[i];
    if (g.postings.empty()) continue;
    ++text_doc_count_;
    text_len_total_ += g.doc_len;
    text_memo_.note(seq_base + static_cast<std::int64_t>(i), g.ns, g.doc_len, g.postings,
                    static_cast<std::size_t>(text_doc_count_));
  }
}

void Ombry::forget_text_memo() {
  text_memo_.clear();
  text_lengths_refused_ = false;
}

StoreResult<std::vector<std::pair<std::int64_t, double>>> Ombry::search_text_scored(
    const std::vector<std::int64_t>& ns_ids, std::string_view query, std::uint64_t k,
    bool include_superseded) {
  std::vector<std::pair<std::int64_t, double>> out;
  if (ns_ids.empty() || k == 0 || !index_text_) return out;
  const std::vector<std::string> tokens = tokenize(query);
  if (tokens.empty()) return out;

  std::int64_t n_docs = text_doc_count_;
  std::int64_t total = text_len_total_;
  if (auto stats = TRY(db_->collection_stats())) {
    n_docs = stats->first;
    total = stats->second;
  }
  const double avgdl =
      n_docs <= 0 ? 1.0 : std::max(static_cast<double>(total) / static_cast<double>(n_docs), 1.0);
  const double nf = static_cast<double>(std::max<std::int64_t>(n_docs, 1));

  std::vector<std::string> distinct;
  for (const std::string& t : tokens) {
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  }

  struct Posting {
    std::int64_t seq;
    std::int64_t tf;
    std::int64_t len;
  };
  std::unordered_map<std::string, std::vector<Posting>> postings;
  auto take = [&](const Rows& rows) {
    for (const Row& r : rows) {
      const std::string* term = r.text_ref(0);
      auto seq = r.integer(1);
      auto tf = r.integer(2);
      auto len = r.integer(3);
      if (!term || !seq || !tf || !len) continue;
      postings[*term].push_back({*seq, *tf, std::max<std::int64_t>(*len, 1)});
    }
  };
  // Outside a transaction the committed index is what the memo holds:
  // lengths come from its array, and each (token, namespace) list is read
  // once and then kept.
  const bool memo =
      !db_->prefers_batched_reads() && !db_->in_transaction() && !text_lengths_refused_;
  if (memo) {
    std::vector<std::int64_t> spaces;
    for (const std::int64_t ns : ns_ids)
      if (std::find(spaces.begin(), spaces.end(), ns) == spaces.end()) spaces.push_back(ns);
    for (const std::string& t : distinct) {
      const auto vocab = TRY(fts_term_lookup(t));
      if (!vocab) continue;
      auto& list = postings[t];
      for (const std::int64_t ns : spaces) {
        const TextMemo::List* kept = text_memo_.postings(*vocab, ns);
        TextMemo::List read;
        if (!kept) {
          Params p;
          p.push_back(Value::integer(*vocab));
          p.push_back(Value::integer(ns));
          TRY(db_->scan_hot("SELECT seq, tf FROM fts_post WHERE term = ?1 AND ns = ?2",
                            std::move(p), [&](const Row& r) {
                              auto seq = r.integer(0);
                              auto tf = r.integer(1);
                              if (seq && tf) read.push_back({*seq, *tf});
                            }));
          kept = &read;
          // A file the lengths array does not suit is read by the joins.
          if (!TRY(text_lengths(read)))
            return search_text_scored(ns_ids, query, k, include_superseded);
        }
        list.reserve(list.size() + kept->size());
        for (const TextMemo::Posting& post : *kept) {
          // A posting without a document row is not in the join either.
          if (const std::uint32_t len = text_memo_.length(post.seq).value_or(0))
            list.push_back({post.seq, post.tf, len});
        }
        if (kept == &read) text_memo_.keep(*vocab, ns, std::move(read));
      }
      if (list.empty()) postings.erase(t);
    }
  } else if (ns_ids.size() == 1 && (distinct.size() == 1 || !db_->prefers_batched_reads())) {
    // The token's vocabulary id comes from the handle's cache, so the
    // per-token read needs neither the vocabulary join nor a text column
    // per posting; the rows are those of the join by token text.
    for (const std::string& t : distinct) {
      const auto vocab = TRY(fts_term_lookup(t));
      if (!vocab) continue;
      Params p;
      p.push_back(Value::integer(*vocab));
      p.push_back(Value::integer(ns_ids[0]));
      auto& list = postings[t];
      TRY(db_->scan_hot(
          "SELECT p.seq, p.tf, d.len FROM fts_post p JOIN fts_doc d ON d.seq = p.seq\n"
          "                     WHERE p.term = ?1 AND p.ns = ?2",
          std::move(p), [&](const Row& r) {
            auto seq = r.integer(0);
            auto tf = r.integer(1);
            auto len = r.integer(2);
            if (!seq || !tf || !len) return;
            list.push_back({*seq, *tf, std::max<std::int64_t>(*len, 1)});
          }));
      if (list.empty()) postings.erase(t);
    }
  } else {
    std::string sql =
        "SELECT v.term, p.seq, p.tf, d.len FROM fts_post p\n"
        "                  JOIN fts_vocab v ON v.id = p.term\n"
        "                  JOIN fts_doc d ON d.seq = p.seq\n"
        "                 WHERE p.ns IN (" +
        seq_csv(ns_ids) + ") AND v.term IN (";
    Params p;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      if (i) sql += ",";
      sql += "?" + std::to_string(i + 1);
      p.push_back(Value::text(distinct[i]));
    }
    sql += ")";
    take(TRY(db_->query(sql, std::move(p))));
  }

  // Each seq's score sums its postings in query-token order (a duplicate
  // query token counts again). Seqs of one memory are dense, so the sums
  // live in an array over the postings' seq range when it is not much wider
  // than the postings; a hash map otherwise.
  std::size_t n_postings = 0;
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  std::int64_t hi = std::numeric_limits<std::int64_t>::min();
  for (const auto& [term, list] : postings) {
    n_postings += list.size();
    for (const Posting& post : list) {
      lo = std::min(lo, post.seq);
      hi = std::max(hi, post.seq);
    }
  }
  if (n_postings == 0) return out;
  const auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  const bool dense =
      n_postings < std::numeric_limits<std::uint32_t>::max() &&
      span < std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(n_postings), 4096);
  std::vector<std::uint32_t> slot;  // dense: 1 + index into `out`, 0 untouched
  std::unordered_map<std::int64_t, std::size_t> at;
  if (dense) slot.assign(static_cast<std::size_t>(span) + 1, 0);
  out.reserve(n_postings);
  for (const std::string& t : tokens) {
    auto it = postings.find(t);
    if (it == postings.end()) continue;
    const double df = static_cast<double>(it->second.size());
    const double idf = std::log((nf - df + 0.5) / (df + 0.5) + 1.0);
    for (const Posting& post : it->second) {
      const double tf = static_cast<double>(post.tf);
      const double len = static_cast<double>(post.len);
      const double add = idf * (tf * 2.2) / (tf + 1.2 * (0.25 + 0.75 * len / avgdl));
      if (dense) {
        std::uint32_t& at_slot = slot[static_cast<std::size_t>(
            static_cast<std::uint64_t>(post.seq) - static_cast<std::uint64_t>(lo))];
        if (at_slot == 0) {
          out.emplace_back(post.seq, add);
          at_slot = static_cast<std::uint32_t>(out.size());
        } else {
          out[at_slot - 1].second += add;
        }
        continue;
      }
      auto [pos, fresh] = at.try_emplace(post.seq, out.size());
      if (fresh) {
        out.emplace_back(post.seq, add);
      } else {
        out[pos->second].second += add;
      }
    }
  }
  // Best first, equal scores by the higher seq. Seqs are distinct, so the
  // order is total and only the head that is answered needs sorting.
  const auto better = [](const auto& a, const auto& b) {
    if (a.second > b.second) return true;
    if (b.second > a.second) return false;
    return a.first > b.first;
  };
  const std::uint64_t four_k = k > std::numeric_limits<std::uint64_t>::max() / 4
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : 4 * k;
  const std::size_t head = static_cast<std::size_t>(
      std::min<std::uint64_t>(include_superseded ? k : four_k, out.size()));
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head), out.end(),
                    better);
  if (include_superseded) {
    if (out.size() > k) out.resize(static_cast<std::size_t>(k));
    return out;
  }
  // The liveness of the best candidates, one rowid lookup each through a
  // kept statement, until k are live or the window is spent: a query
  // prepares nothing and reads no more rows than it answers from.
  const std::size_t window = head;
  std::vector<std::pair<std::int64_t, double>> kept;
  for (std::size_t i = 0; i < window && kept.size() < k; ++i) {
    Params p;
    p.push_back(Value::integer(out[i].first));
    bool live = false;
    TRY(db_->scan_hot("SELECT 1 FROM grains WHERE seq = ?1 AND svt IS NULL", std::move(p),
                      [&](const Row&) { live = true; }));
    if (live) kept.push_back(out[i]);
  }
  return kept;
}

StoreResult<std::vector<std::int64_t>> Ombry::search_text_inner(
    const std::vector<std::int64_t>& ns_ids, std::string_view query, std::uint64_t k,
    bool include_superseded) {
  auto scored = TRY(search_text_scored(ns_ids, query, k, include_superseded));
  std::vector<std::int64_t> out;
  out.reserve(scored.size());
  for (const auto& [seq, score] : scored) out.push_back(seq);
  return out;
}

StoreResult<std::uint64_t> Ombry::rebuild_text_index() {
  TRY(refuse_read_only("reindex the text index"));
  if (!index_text_) {
    return ombry::err(OmbryError::validation(
        "text indexing is off for this file — reopen it with text indexing on (open_with "
        "index_text, index_text=True from Python, indexText from Node, --index-text true on the "
        "CLI) before rebuilding the FTS index"));
  }
  using ombry_core::format::deserialize::deserialize_blob;
  {
    Rows rows = TRY(db_->query("SELECT text, blob FROM grains", {}));
    for (const Row& r : rows) {
      std::optional<std::string> text = r.text(0);
      if (!text) {
        const auto* blob = r.blob_ref(1);
        if (!blob) continue;
        auto g = TRY(deserialize_blob(*blob));
        text = projected_text(g);
        if (!text) continue;
      }
      for (const auto& [token, n] : token_freqs(*text).freqs) TRY(fts_term_id(token));
    }
  }
  text_rebuild_pending_ = false;
  const std::int64_t now = TRY(now_ms());
  std::uint64_t backfilled = 0;
  std::int64_t docs = 0;
  std::int64_t tokens = 0;
  TRY(with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    TRY(db.reserve_write(0, 0, 0, now > (INT64_MAX >> 16) ? INT64_MAX : now * 65536, 0));
    std::vector<std::pair<std::int64_t, std::string>> fill;
    for (const Row& r : TRY(db.query("SELECT seq, blob FROM grains WHERE text IS NULL", {}))) {
      const auto* blob = r.blob_ref(1);
      if (!blob) continue;
      auto g = TRY(deserialize_blob(*blob));
      if (auto text = projected_text(g))
        fill.emplace_back(r.integer(0).value_or(0), std::move(*text));
    }
    for (auto& [seq, text] : fill) {
      Params p;
      p.push_back(Value::text(std::move(text)));
      p.push_back(Value::integer(seq));
      TRY(db.execute("UPDATE grains SET text = ?1 WHERE seq = ?2", std::move(p)));
    }
    backfilled = fill.size();
    TRY(db.execute("DELETE FROM fts_post", {}));
    TRY(db.execute("DELETE FROM fts_doc", {}));
    for (const Row& r :
         TRY(db.query("SELECT seq, ns, text FROM grains WHERE text IS NOT NULL", {}))) {
      const std::string* text = r.text_ref(2);
      if (r.size() < 3 || !text) continue;
      const std::int64_t seq = r.integer(0).value_or(0);
      const std::int64_t ns = r.integer(1).value_or(0);
      TokenFreqs tf = token_freqs(*text);
      if (tf.freqs.empty()) continue;
      bool wrote = false;
      for (const auto& [token, n] : tf.freqs) {
        auto id = TRY(fts_term_lookup(token));
        if (!id) continue;
        Params p;
        p.push_back(Value::integer(*id));
        p.push_back(Value::integer(seq));
        p.push_back(Value::integer(ns));
        p.push_back(Value::integer(n));
        TRY(db.execute_hot("INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)",
                           std::move(p)));
        wrote = true;
      }
      if (!wrote) continue;
      Params p;
      p.push_back(Value::integer(seq));
      p.push_back(Value::integer(static_cast<std::int64_t>(tf.total)));
      TRY(db.execute_hot("INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)", std::move(p)));
      ++docs;
      tokens += static_cast<std::int64_t>(tf.total);
    }
    return {};
  }));
  text_doc_count_ = docs;
  text_len_total_ = tokens;
  forget_text_memo();
  return backfilled;
}

}  // namespace ombry_store
