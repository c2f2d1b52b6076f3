#include "store/ombry.h"

namespace ombry_store {

#define OMBRY_STORE_STUB(what) return ombry::err(not_supported(what))

std::set<std::string> default_entity_relations() {
  return {"mg:delegates_to", "mg:owned_by", "mg:assigned_to", "mg:depends_on",
          "mg:handed_off_to", "mg:capable_of", "delegates_to",   "reports_to",
          "part_of",          "knows"};
}

OpenFileGuard::~OpenFileGuard() = default;
std::string registry_key(std::string_view path) { return std::string(path); }

StoreResult<void> insert_prepped(Db&, const std::vector<GrainPrep>&, std::int64_t, std::int64_t,
                                 std::int64_t) {
  OMBRY_STORE_STUB("insert_prepped");
}
StoreResult<void> bump_ns_registry(Db&, std::int64_t, std::int64_t) {
  OMBRY_STORE_STUB("bump_ns_registry");
}

Ombry::Ombry(Ombry&&) noexcept = default;
Ombry& Ombry::operator=(Ombry&&) noexcept = default;
Ombry::~Ombry() = default;

StoreResult<Ombry> Ombry::open_internal(std::string_view, std::optional<OmbryOptions>,
                                        TelemetryMode) {
  OMBRY_STORE_STUB("open");
}
StoreResult<Ombry> Ombry::open_with_passphrase_telemetry(std::string_view, std::string_view,
                                                         TelemetryMode) {
  OMBRY_STORE_STUB("a passphrase open (page encryption)");
}
StoreResult<Ombry> Ombry::open_mount(std::string_view) { OMBRY_STORE_STUB("mount"); }
StoreResult<Ombry> Ombry::open_postgres_internal(std::string_view, std::string_view,
                                                 std::optional<OmbryOptions>, TelemetryMode) {
  OMBRY_STORE_STUB("the postgres backend");
}
StoreResult<void> Ombry::read_only_requires_existing(std::string_view, bool) {
  OMBRY_STORE_STUB("read_only_requires_existing");
}
StoreResult<Ombry> Ombry::finish_open(std::unique_ptr<Db>, std::optional<OmbryOptions>,
                                      std::optional<std::string>, std::vector<std::string>,
                                      std::unique_ptr<OpenFileGuard>) {
  OMBRY_STORE_STUB("finish_open");
}
StoreResult<void> Ombry::refuse_read_only(std::string_view) const {
  if (attest_writing_) return {};
  return {};
}

StoreResult<Hash> Ombry::add(const AddableDyn&) { OMBRY_STORE_STUB("add"); }
StoreResult<std::vector<Hash>> Ombry::add_batch_inner(const std::vector<const AddableDyn*>&) {
  OMBRY_STORE_STUB("add_batch");
}
StoreResult<GrainPrep> Ombry::prep_from_blob(std::vector<std::uint8_t>, const Hash&, bool) {
  OMBRY_STORE_STUB("prep_from_blob");
}
StoreResult<PreparedBatch> Ombry::prep_and_reserve(const std::vector<const AddableDyn*>&) {
  OMBRY_STORE_STUB("prep_and_reserve");
}
StoreResult<Hash> Ombry::supersede(const Hash&, const AddableDyn&) { OMBRY_STORE_STUB("supersede"); }

StoreResult<std::optional<std::string>> Ombry::meta_get(std::string_view) {
  OMBRY_STORE_STUB("meta_get");
}
StoreResult<void> Ombry::meta_put(std::string_view, std::string_view) {
  OMBRY_STORE_STUB("meta_put");
}
StoreResult<bool> Ombry::meta_cas(std::string_view, const std::optional<std::string>&,
                                  std::string_view) {
  OMBRY_STORE_STUB("meta_cas");
}
StoreResult<std::vector<std::pair<std::string, std::string>>> Ombry::meta_scan(std::string_view) {
  OMBRY_STORE_STUB("meta_scan");
}
StoreResult<void> Ombry::meta_delete(std::string_view) { OMBRY_STORE_STUB("meta_delete"); }

StoreResult<DeserializedGrain> Ombry::get(const Hash&) { OMBRY_STORE_STUB("get"); }
StoreResult<DeserializedGrain> Ombry::get_stored(const Hash&) { OMBRY_STORE_STUB("get_stored"); }
StoreResult<bool> Ombry::has_grain(Db&, const Hash&) { OMBRY_STORE_STUB("has_grain"); }
StoreResult<std::optional<std::vector<std::uint8_t>>> Ombry::blob_by_hash(Db&, const Hash&) {
  OMBRY_STORE_STUB("blob_by_hash");
}
StoreResult<std::optional<std::vector<std::uint8_t>>> Ombry::blob_by_seq(Db&, std::int64_t) {
  OMBRY_STORE_STUB("blob_by_seq");
}
StoreResult<std::optional<DeserializedGrain>> Ombry::latest(std::string_view, std::string_view,
                                                            std::string_view) {
  OMBRY_STORE_STUB("latest");
}
StoreResult<std::vector<HeadEntry>> Ombry::heads(std::string_view, std::string_view,
                                                 std::string_view) {
  OMBRY_STORE_STUB("heads");
}
StoreResult<Hash> Ombry::current_head(const Hash&) { OMBRY_STORE_STUB("current_head"); }
StoreResult<std::optional<Hash>> Ombry::head_hash_for_object(Db&, std::int64_t, std::int64_t,
                                                             std::int64_t, std::int64_t) {
  OMBRY_STORE_STUB("head_hash_for_object");
}
StoreResult<std::optional<std::string>> Ombry::grain_namespace(const Hash&) {
  OMBRY_STORE_STUB("grain_namespace");
}
StoreResult<std::uint64_t> Ombry::grain_count() { OMBRY_STORE_STUB("grain_count"); }

StoreResult<std::int64_t> Ombry::term_id(std::string_view) { OMBRY_STORE_STUB("term_id"); }
StoreResult<std::optional<std::int64_t>> Ombry::term_lookup(std::string_view) {
  OMBRY_STORE_STUB("term_lookup");
}
StoreResult<std::optional<std::string>> Ombry::term_str(std::int64_t) {
  OMBRY_STORE_STUB("term_str");
}
StoreResult<std::vector<std::pair<std::int64_t, std::string>>> Ombry::terms_with_prefix(
    std::string_view) {
  OMBRY_STORE_STUB("terms_with_prefix");
}
StoreResult<void> Ombry::rebuild_ns_registry() { OMBRY_STORE_STUB("rebuild_ns_registry"); }
StoreResult<std::vector<std::string>> Ombry::namespaces_in_scope(const ombry_core::ns::NsScope&) {
  OMBRY_STORE_STUB("namespaces_in_scope");
}
StoreResult<std::vector<std::int64_t>> Ombry::ns_param_ids(std::string_view) {
  OMBRY_STORE_STUB("ns_param_ids");
}

StoreResult<std::int64_t> Ombry::fts_term_id(std::string_view) { OMBRY_STORE_STUB("fts_term_id"); }
StoreResult<std::optional<std::int64_t>> Ombry::fts_term_lookup(std::string_view) {
  OMBRY_STORE_STUB("fts_term_lookup");
}
StoreResult<std::vector<std::int64_t>> Ombry::search_text_inner(const std::vector<std::int64_t>&,
                                                                std::string_view, std::uint64_t,
                                                                bool) {
  OMBRY_STORE_STUB("search_text_inner");
}
StoreResult<std::vector<std::pair<std::int64_t, double>>> Ombry::search_text_scored(
    const std::vector<std::int64_t>&, std::string_view, std::uint64_t, bool) {
  OMBRY_STORE_STUB("search_text_scored");
}
StoreResult<std::uint64_t> Ombry::rebuild_text_index() { OMBRY_STORE_STUB("rebuild_text_index"); }
StoreResult<std::set<std::int64_t>> Ombry::live_seqs(Db&, const std::vector<std::int64_t>&) {
  OMBRY_STORE_STUB("live_seqs");
}

StoreResult<std::vector<ScoredGrain>> Ombry::recall_hybrid_scored(
    std::string_view, const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<std::string>&, std::uint64_t, Deadline, const HybridOptions&) {
  OMBRY_STORE_STUB("recall");
}
StoreResult<std::vector<ScoredGrain>> Ombry::recall_hybrid_scoped_scored(
    const std::vector<std::string>&, const std::optional<std::string>&,
    const std::optional<std::string>&, const std::optional<std::string>&, std::uint64_t, Deadline,
    const HybridOptions&) {
  OMBRY_STORE_STUB("recall");
}
StoreResult<Ombry::RecallHits> Ombry::recall_hybrid_ids(
    const std::string&, const std::vector<std::int64_t>&, const std::optional<std::string>&,
    const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<std::string>&, std::uint64_t, Deadline, const HybridOptions&) {
  OMBRY_STORE_STUB("recall");
}
StoreResult<std::vector<std::int64_t>> Ombry::subject_leg(const std::vector<std::int64_t>&,
                                                          const std::string&,
                                                          const std::optional<std::string>&,
                                                          std::uint64_t, bool) {
  OMBRY_STORE_STUB("subject_leg");
}

}  // namespace ombry_store
