// The corpus export registry: one immutable manifest grain per export in
// "agent:harness", indexed by corpus_idx, naming its source grains by hash
// and its data subjects only by fingerprint.
#include <openssl/sha.h>

#include <algorithm>
#include <set>

#include "common/hex.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

using ombry_core::Json;

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return ombry::hex::encode(std::span<const std::uint8_t>(d, sizeof d));
}

}  // namespace

StoreResult<Hash> Ombry::record_corpus_export(std::string_view selector,
                                              std::string_view destination,
                                              const std::optional<std::string>& recipient,
                                              std::int64_t exported_at_ms,
                                              std::vector<std::string> fingerprints,
                                              std::vector<std::string> source_hashes) {
  fingerprints = sorted_unique(std::move(fingerprints));
  source_hashes = sorted_unique(std::move(source_hashes));
  std::string id_input(selector);
  id_input += destination;
  if (recipient) id_input += *recipient;
  for (int i = 0; i < 8; ++i)
    id_input += static_cast<char>((static_cast<std::uint64_t>(exported_at_ms) >> (8 * i)) & 0xff);
  for (const std::string& h : source_hashes) id_input += h;

  ombry_core::types::Observation o{"ombry:corpus", "corpus_export"};
  o.common.namespace_ = "agent:harness";
  o.common.created_at = exported_at_ms;
  o.subject = "export:" + sha256_hex(id_input);
  o.object = "openai_chat_jsonl";
  for (const std::string& h : source_hashes)
    o.common.related_to.push_back({h, "mg:corpus_source", std::nullopt});
  o.common.context = Json{{"corpus_export", true},
                          {"destination", std::string(destination)},
                          {"exported_at_ms", exported_at_ms},
                          {"recipient", recipient ? Json(*recipient) : Json(nullptr)},
                          {"registry_status", "active"},
                          {"selector_kind", "cal_read"},
                          {"selector_sha256", sha256_hex(selector)},
                          {"source_count", source_hashes.size()},
                          {"subject_fingerprints", fingerprints}};
  return add(o);
}

StoreResult<std::vector<CorpusExportRegistry>> Ombry::corpus_exports() {
  std::vector<CorpusExportRegistry> out;
  Rows rows = TRY(db_->query(
      "SELECT g.blob FROM corpus_idx ci JOIN grains g ON g.seq=ci.seq ORDER BY g.seq DESC", {}));
  for (const Row& r : rows) {
    const auto* b = r.blob_ref(0);
    if (!b) continue;
    const auto g = TRY(ombry_core::format::deserialize::deserialize_blob(*b));
    const Json* ctx = g.find("context");
    if (!ctx || !ctx->is_object()) continue;
    auto flag = ctx->find("corpus_export");
    if (flag == ctx->end() || !flag->is_boolean() || !flag->get<bool>()) continue;
    CorpusExportRegistry e;
    e.hash = g.hash().to_hex();
    e.export_id = std::string(g.get_str("subject").value_or(""));
    if (auto d = ctx->find("destination"); d != ctx->end() && d->is_string())
      e.destination = d->get<std::string>();
    if (auto rc = ctx->find("recipient"); rc != ctx->end() && rc->is_string())
      e.recipient = rc->get<std::string>();
    auto at = ctx->find("exported_at_ms");
    if (at != ctx->end() && at->is_number_integer() &&
        !(at->is_number_unsigned() && at->get<std::uint64_t>() > 9223372036854775807ULL)) {
      e.exported_at_ms = at->get<std::int64_t>();
    } else {
      e.exported_at_ms = g.get_i64("created_at").value_or(0);
    }
    if (auto fp = ctx->find("subject_fingerprints"); fp != ctx->end() && fp->is_array()) {
      for (const Json& x : *fp)
        if (x.is_string()) e.subject_fingerprints.push_back(x.get<std::string>());
    }
    e.subject_fingerprints = sorted_unique(std::move(e.subject_fingerprints));
    if (const Json* rel = g.find("related_to"); rel && rel->is_array()) {
      for (const Json& x : *rel) {
        if (!x.is_object()) continue;
        auto rt = x.find("relation_type");
        auto h = x.find("hash");
        if (rt != x.end() && *rt == "mg:corpus_source" && h != x.end() && h->is_string())
          e.source_hashes.push_back(h->get<std::string>());
      }
    }
    e.source_hashes = sorted_unique(std::move(e.source_hashes));
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.exported_at_ms != b.exported_at_ms) return a.exported_at_ms > b.exported_at_ms;
    return a.hash < b.hash;
  });
  return out;
}

std::vector<CorpusExportRegistry> exports_touching_hashes(
    const std::vector<CorpusExportRegistry>& entries, const std::vector<std::string>& hashes) {
  const std::set<std::string> wanted(hashes.begin(), hashes.end());
  std::vector<CorpusExportRegistry> out;
  for (const auto& e : entries) {
    if (std::any_of(e.source_hashes.begin(), e.source_hashes.end(),
                    [&](const std::string& h) { return wanted.contains(h); }))
      out.push_back(e);
  }
  return out;
}

StoreResult<std::vector<CorpusExportRegistry>> Ombry::corpus_exports_touching_subject(
    std::string_view subject) {
  const std::string fp = subject_fingerprint(subject);
  std::vector<CorpusExportRegistry> out;
  for (auto& e : TRY(corpus_exports())) {
    if (std::find(e.subject_fingerprints.begin(), e.subject_fingerprints.end(), fp) !=
        e.subject_fingerprints.end())
      out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ombry_store
