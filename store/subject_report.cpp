// Access and portability requests for one data subject: the same selection
// subject erasure uses, shown instead of erased, or written as a bundle
// another memory can import.
#include <algorithm>
#include <filesystem>

#include "core/unicode.h"
#include "store/bundle.h"
#include "store/ombry.h"

namespace ombry_store {

namespace {

StoreResult<void> subject_checks(std::string_view label, std::string_view ns,
                                 std::string_view subject, bool text_mentions, bool index_text,
                                 bool rebuild_pending) {
  TRY(ombry_core::ns::require_exact_ns(label, ns));
  if (ombry_core::unicode::trim(subject).empty())
    return ombry::err(OmbryError::validation(std::string(label) + " needs a non-empty subject"));
  if (text_mentions && (!index_text || rebuild_pending)) {
    return ombry::err(OmbryError::validation(
        "text-mention erasure needs the text index on and fully built for this memory (the BM25 "
        "index is what makes prose mentions findable; finish the deferred rebuild first)"));
  }
  return {};
}

}  // namespace

StoreResult<SubjectReport> Ombry::subject_report_with(std::string_view ns, std::string_view subject,
                                                      bool text_mentions) {
  TRY(subject_checks("subject_report", ns, subject, text_mentions, index_text_,
                     text_rebuild_pending_));
  SubjectReport rep;
  const auto ns_id = TRY(term_lookup(ns));
  if (!ns_id) return rep;
  IdentitySelection sel = TRY(select_identity(*ns_id, subject, text_mentions));
  if (auto alias = TRY(anon_gate_.ingress_alias(ns, subject))) {
    IdentitySelection more = TRY(select_identity(*ns_id, *alias, text_mentions));
    sel.seqs.insert(sel.seqs.end(), more.seqs.begin(), more.seqs.end());
    sel.names.insert(sel.names.end(), more.names.begin(), more.names.end());
  }
  rep.identity_names = std::move(sel.names);
  std::sort(sel.seqs.begin(), sel.seqs.end());
  sel.seqs.erase(std::unique(sel.seqs.begin(), sel.seqs.end()), sel.seqs.end());
  if (sel.seqs.empty()) return rep;
  Rows rows = TRY(db_->query(
      "SELECT blob FROM grains WHERE seq IN (" + seq_csv(sel.seqs) + ") ORDER BY seq", {}));
  for (const Row& r : rows)
    if (const auto* b = r.blob_ref(0))
      rep.grains.push_back(TRY(ombry_core::format::deserialize::deserialize_blob(*b)));
  return rep;
}

StoreResult<BundleStats> Ombry::subject_bundle_with(std::string_view ns, std::string_view subject,
                                                    bool text_mentions, std::string_view path) {
  TRY(subject_checks("subject_bundle", ns, subject, text_mentions, index_text_,
                     text_rebuild_pending_));
  std::vector<std::uint8_t> buf;
  buf.reserve(16 * 1024);
  buf.insert(buf.end(), {'M', 'G', 'B', '1'});
  BundleStats stats;
  if (const auto ns_id = TRY(term_lookup(ns))) {
    // The subject's own selection only: grains reached through its alias
    // stay out of what leaves the memory.
    IdentitySelection sel = TRY(select_identity(*ns_id, subject, text_mentions));
    std::sort(sel.seqs.begin(), sel.seqs.end());
    sel.seqs.erase(std::unique(sel.seqs.begin(), sel.seqs.end()), sel.seqs.end());
    if (!sel.seqs.empty()) {
      Params p;
      p.push_back(Value::integer(3));
      Rows rows = TRY(db_->query(
          "SELECT o.op_seq, o.hlc, o.op, g.hash, g.blob FROM oplog o JOIN grains g ON g.hash = "
          "o.hash WHERE g.seq IN (" +
              seq_csv(sel.seqs) + ") AND o.op != ?1 ORDER BY o.op_seq",
          std::move(p)));
      for (const Row& r : rows) {
        const auto op_seq = r.integer(0);
        const auto hlc = r.integer(1);
        const auto op = r.integer(2);
        const auto* hash = r.blob_ref(3);
        const auto* blob = r.blob_ref(4);
        if (!op_seq || !hlc || !op || !hash || hash->size() != Hash::kSize || !blob) continue;
        append_bundle_record(buf, static_cast<std::uint8_t>(*op & 0xff), *hlc, *hash, *blob);
        ++stats.ops;
        stats.last_op_seq = *op_seq;
      }
    }
  }
  const std::string file(path);
  TRY(write_bundle_file(file, buf));
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  stats.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  return stats;
}

}  // namespace ombry_store
