// The memory's key-value table: declarations, rebuild marks and the small
// mutable records of other subsystems. meta_cas is the compare-and-set on
// which leases rest: false is a lost race, not an error.
#include "store/ombry.h"

namespace ombry_store {

StoreResult<std::optional<std::string>> Ombry::meta_get(std::string_view key) {
  Params p;
  p.push_back(Value::text(std::string(key)));
  Rows rows = TRY(db_->query_hot("SELECT v FROM meta WHERE k = ?1", std::move(p)));
  if (rows.empty()) return std::optional<std::string>();
  return rows[0].text(0);
}

StoreResult<void> Ombry::meta_put(std::string_view key, std::string_view value) {
  TRY(refuse_read_only("write a meta row"));
  Params p;
  p.push_back(Value::text(std::string(key)));
  p.push_back(Value::text(std::string(value)));
  TRY(db_->execute("INSERT OR REPLACE INTO meta(k, v) VALUES (?1, ?2)", std::move(p)));
  return {};
}

StoreResult<bool> Ombry::meta_cas(std::string_view key, const std::optional<std::string>& expected,
                                  std::string_view value) {
  TRY(refuse_read_only("write a meta row"));
  Params p;
  p.push_back(Value::text(std::string(key)));
  std::uint64_t changed = 0;
  if (!expected) {
    p.push_back(Value::text(std::string(value)));
    changed = TRY(db_->execute("INSERT OR IGNORE INTO meta(k, v) VALUES (?1, ?2)", std::move(p)));
  } else {
    p.push_back(Value::text(*expected));
    p.push_back(Value::text(std::string(value)));
    changed = TRY(db_->execute("UPDATE meta SET v = ?3 WHERE k = ?1 AND v = ?2", std::move(p)));
  }
  return changed != 0;
}

StoreResult<std::vector<std::pair<std::string, std::string>>> Ombry::meta_scan(
    std::string_view prefix) {
  Params p;
  p.push_back(Value::text(like_escape(prefix) + "%"));
  Rows rows = TRY(db_->query("SELECT k, v FROM meta WHERE k LIKE ?1 ESCAPE '\\'", std::move(p)));
  std::vector<std::pair<std::string, std::string>> out;
  for (const Row& r : rows) {
    const std::string* k = r.text_ref(0);
    const std::string* v = r.text_ref(1);
    // Re-checked by bytes: a back-end's LIKE may fold case.
    if (!k || !v || !std::string_view(*k).starts_with(prefix)) continue;
    out.emplace_back(k->substr(prefix.size()), *v);
  }
  return out;
}

StoreResult<void> Ombry::meta_delete(std::string_view key) {
  TRY(refuse_read_only("delete a meta row"));
  Params p;
  p.push_back(Value::text(std::string(key)));
  TRY(db_->execute("DELETE FROM meta WHERE k = ?1", std::move(p)));
  return {};
}

}  // namespace ombry_store
