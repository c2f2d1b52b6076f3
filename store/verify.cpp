// Memory verification: the engine's integrity check, then every stored
// grain decoded and re-hashed. Grains are read in pages by seq, so memory
// stays bounded by one page whatever the size of the memory.
#include <limits>

#include "store/ombry.h"

namespace ombry_store {

namespace {

constexpr std::int64_t kVerifyPage = 256;

}  // namespace

ombry_core::Json VerifyReport::to_json() const {
  return ombry_core::Json{{"fts_notes", fts_notes},
                          {"grains", grains},
                          {"hash_mismatches", hash_mismatches},
                          {"integrity", integrity},
                          {"undecodable", undecodable}};
}

StoreResult<VerifyReport> Ombry::verify() {
  VerifyReport report;
  std::vector<std::string> findings;
  for (const Row& r : TRY(db_->query("PRAGMA integrity_check", {}))) {
    const std::string* t = r.text_ref(0);
    if (!t || *t == "ok") continue;
    if (t->find("__qorda_internal_fts") != std::string::npos) {
      report.fts_notes.push_back(*t);
    } else {
      findings.push_back(*t);
    }
  }
  if (!findings.empty()) {
    report.integrity.clear();
    for (std::size_t i = 0; i < findings.size(); ++i)
      report.integrity += (i ? "; " : "") + findings[i];
  }
  std::optional<std::int64_t> after;
  for (;;) {
    // Keyed by seq, so each page is one index range.
    Params p;
    p.push_back(Value::integer(after.value_or(std::numeric_limits<std::int64_t>::min())));
    p.push_back(Value::integer(kVerifyPage));
    Rows rows = TRY(db_->query(
        "SELECT seq, hash, blob FROM grains WHERE seq > ?1 ORDER BY seq LIMIT ?2", std::move(p)));
    for (const Row& r : rows) {
      ++report.grains;
      const auto* stored = r.blob_ref(1);
      const auto* blob = r.blob_ref(2);
      static const std::vector<std::uint8_t> kEmpty;
      const std::vector<std::uint8_t>& bytes = blob ? *blob : kEmpty;
      if (!ombry_core::format::deserialize::deserialize_blob(bytes).ok()) {
        ++report.undecodable;
        continue;
      }
      const Hash h = Hash::sha256(bytes);
      if (!stored || stored->size() != Hash::kSize ||
          !std::equal(stored->begin(), stored->end(), h.bytes().begin()))
        ++report.hash_mismatches;
    }
    if (static_cast<std::int64_t>(rows.size()) < kVerifyPage) break;
    auto last = rows.back().integer(0);
    if (!last) break;
    after = *last;
  }
  return report;
}

}  // namespace ombry_store
