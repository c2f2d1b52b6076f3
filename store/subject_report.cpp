// Access requests for one data subject: the same selection subject erasure
// uses, shown instead of erased.
#include <algorithm>

#include "core/unicode.h"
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
  (void)path;
  // Bundles are written and imported by the bundle reader and writer, which
  // this build does not have yet.
  return ombry::err(not_supported("writing a subject bundle"));
}

}  // namespace ombry_store
