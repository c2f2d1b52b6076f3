// The term table and the namespace registry. On a memory file the handle's
// term cache holds every row of `terms` and the store chooses new ids; a
// back-end that interns terms itself answers the Db hooks instead.
#include <algorithm>

#include "store/clock.h"
#include "store/ombry.h"

namespace ombry_store {

StoreResult<std::optional<std::int64_t>> Ombry::term_lookup(std::string_view term) {
  if (auto it = term_ids_.find(std::string(term)); it != term_ids_.end()) return it->second;
  auto id = TRY(db_->lookup_term(term));
  if (id) cache_term(std::string(term), *id);
  return id;
}

StoreResult<std::int64_t> Ombry::term_id(std::string_view term) {
  std::string key(term);
  if (auto it = term_ids_.find(key); it != term_ids_.end()) return it->second;
  if (auto id = TRY(db_->intern_term(term))) {
    cache_term(std::move(key), *id);
    return *id;
  }
  // The id is taken before the write: a failed insert never hands it out.
  const std::int64_t id = next_term_id_++;
  Params p;
  p.push_back(Value::integer(id));
  p.push_back(Value::text(key));
  TRY(db_->execute_hot("INSERT INTO terms(id, term) VALUES (?1, ?2)", std::move(p)));
  if (journal_) journal_->terms.push_back(key);
  cache_term(std::move(key), id);
  return id;
}

void Ombry::undo_journal(const CacheJournal& j) {
  for (const std::string& t : j.terms) uncache_term(t);
  for (const std::string& t : j.vocab) vocab_ids_.erase(t);
}

void Ombry::cache_term(std::string term, std::int64_t id) {
  auto [it, inserted] = term_ids_.emplace(std::move(term), id);
  if (inserted) term_strs_.insert_or_assign(id, it->first);
}

void Ombry::uncache_term(const std::string& term) {
  auto it = term_ids_.find(term);
  if (it == term_ids_.end()) return;
  if (auto r = term_strs_.find(it->second); r != term_strs_.end() && r->second == term) {
    term_strs_.erase(r);
  }
  term_ids_.erase(it);
}

StoreResult<std::optional<std::string>> Ombry::term_str(std::int64_t id) {
  if (auto it = term_strs_.find(id); it != term_strs_.end()) {
    return std::optional<std::string>(it->second);
  }
  return db_->lookup_term_str(id);
}

StoreResult<std::vector<std::pair<std::int64_t, std::string>>> Ombry::terms_with_prefix(
    std::string_view prefix) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  if (auto listed = TRY(db_->terms_with_prefix(prefix))) {
    for (auto& [term, id] : *listed) out.emplace_back(id, std::move(term));
    return out;
  }
  for (const auto& [term, id] : term_ids_) {
    if (std::string_view(term).starts_with(prefix)) out.emplace_back(id, term);
  }
  return out;
}

StoreResult<void> Ombry::rebuild_ns_registry() {
  TRY(refuse_read_only("reindex the namespace registry"));
  const std::int64_t now = TRY(now_ms());
  TRY(with_txn(*db_, [&](Db& db) -> StoreResult<void> {
    TRY(db.reserve_write(0, 0, 0, now > (INT64_MAX >> 16) ? INT64_MAX : now * 65536, 0));
    TRY(db.execute("DELETE FROM ns_reg", {}));
    TRY(db.execute("INSERT INTO ns_reg(ns, n) SELECT ns, COUNT(*) FROM grains GROUP BY ns", {}));
    return {};
  }));
  return meta_put("ns_registry", "1");
}

StoreResult<std::vector<std::string>> Ombry::namespaces_in_scope(
    const ombry_core::ns::NsScope& scope) {
  std::vector<std::string> out;
  if (const auto* exact = std::get_if<ombry_core::ns::NsScope::Exact>(&scope.value)) {
    out.push_back(exact->ns);
    return out;
  }
  Rows rows = TRY(db_->query("SELECT t.term FROM ns_reg r JOIN terms t ON t.id = r.ns", {}));
  for (const Row& r : rows) {
    const std::string* name = r.text_ref(0);
    if (name && scope.matches(*name)) out.push_back(*name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

StoreResult<std::vector<std::int64_t>> Ombry::ns_param_ids(std::string_view scope) {
  std::vector<std::int64_t> out;
  if (scope.find('*') == std::string_view::npos) {
    if (auto id = TRY(term_lookup(scope))) out.push_back(*id);
    return out;
  }
  const auto parsed = TRY(ombry_core::ns::NsScope::parse(scope));
  for (const std::string& name : TRY(namespaces_in_scope(parsed))) {
    if (auto id = TRY(term_lookup(name))) out.push_back(*id);
  }
  return out;
}

}  // namespace ombry_store
