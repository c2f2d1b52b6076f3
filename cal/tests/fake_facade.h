// A recording store facade for executor tests and fuzzing: every call is
// logged as one line ("recall {...}", "exists <hex>"), recall answers with
// scripted hits, any operation can be scripted to fail, forks and the
// read-only flag are settable, and templates and saved queries live in
// memory. Not thread safe; one test owns one fake.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cal/facade/facade.h"

namespace ombry_cal::testing {

using namespace ombry_cal::facade;

class FakeFacade final : public CalStoreFacade {
 public:
  // What recall answers; `recall_hits` decides when set, else `hits`.
  std::vector<SearchHit> hits;
  std::function<std::vector<SearchHit>(const RecallParams&)> recall_hits;
  bool read_only = false;
  std::optional<std::string> namespace_ = std::string("shared");
  std::optional<std::string> user;
  std::vector<ForkGroupInfo> forks;
  std::optional<Json> egress;
  // Operation name -> the error it answers with.
  std::map<std::string, OmbryError> failures;
  std::map<std::string, TemplateListEntry> templates;
  std::map<std::string, QueryEntry> queries;
  std::vector<std::string> known_hashes;  // hex; what `exists` and `get` find
  // Decoded grains by hex; `get` answers these, else {} for a known hash.
  std::map<std::string, Json> grains;
  // What get_history answers, by "namespace|subject|relation".
  std::map<std::string, std::vector<VersionEntry>> histories;
  std::vector<FieldInfo> fields;     // what describe_fields answers
  std::vector<GrantRow> grant_rows;  // what cal_show_grants answers
  Json stats = Json::object();
  Json verify = Json::object();

  mutable std::vector<std::string> calls;
  mutable std::vector<RecallParams> recalls;

  StoreResult<std::vector<SearchHit>> recall(const RecallParams& p) const override {
    recalls.push_back(p);
    log("recall " + p.to_json().dump());
    TRY(fail("recall"));
    return recall_hits ? recall_hits(p) : hits;
  }
  StoreResult<bool> exists(const Hash& h) const override {
    log("exists " + h.to_hex());
    TRY(fail("exists"));
    return known(h);
  }
  StoreResult<Json> get(const Hash& h) const override {
    log("get " + h.to_hex());
    TRY(fail("get"));
    if (auto it = grains.find(h.to_hex()); it != grains.end()) return it->second;
    if (!known(h)) return ombry::err(OmbryError(ombry_core::ErrorKind::NotFound, h));
    return Json::object();
  }
  StoreResult<std::uint64_t> count() const override {
    log("count");
    TRY(fail("count"));
    return hits.size();
  }
  StoreResult<std::vector<VersionEntry>> get_history(const std::string& ns, const std::string& s,
                                                     const std::string& r) const override {
    log("get_history " + ns + " " + s + " " + r);
    TRY(fail("get_history"));
    auto it = histories.find(ns + "|" + s + "|" + r);
    return it == histories.end() ? std::vector<VersionEntry>{} : it->second;
  }
  std::optional<std::string> default_namespace() const override { return namespace_; }
  bool is_read_only() const override { return read_only; }
  std::optional<std::string> active_user() const override { return user; }

  StoreResult<Hash> cal_add(const std::string& kind, const Json& fields) const override {
    log("cal_add " + kind + " " + fields.dump());
    TRY(fail("cal_add"));
    return Hash::sha256({});
  }
  StoreResult<Hash> cal_supersede(const Hash& old, const std::string& kind,
                                  const Json& fields) const override {
    log("cal_supersede " + old.to_hex() + " " + kind + " " + fields.dump());
    TRY(fail("cal_supersede"));
    return Hash::sha256({});
  }

  void note_assembly_budget(bool overflowed) const override {
    log(std::string("note_assembly_budget ") + (overflowed ? "true" : "false"));
  }
  std::shared_ptr<const ombry_core::decide::DecisionBackend> decider() const override {
    return backend;
  }
  std::shared_ptr<const ombry_core::decide::DecisionBackend> backend;
  std::optional<Json> anon_egress_report() const override { return egress; }
  void note_assembly_manifest(const AssemblyManifest& m) const override {
    log("manifest " + m.to_json().dump());
  }

  StoreResult<void> define_template(const std::string& name, const std::string& source,
                                    const std::optional<std::string>& description,
                                    const std::optional<std::string>& parent,
                                    const std::vector<std::string>&) const override {
    log("define_template " + name);
    TRY(fail("define_template"));
    auto& t = const_cast<FakeFacade*>(this)->templates[name];
    t = {name, description.value_or(""), source, false, parent};
    return {};
  }
  StoreResult<void> drop_template(const std::string& name) const override {
    log("drop_template " + name);
    TRY(fail("drop_template"));
    const_cast<FakeFacade*>(this)->templates.erase(name);
    return {};
  }
  StoreResult<std::vector<ForkGroupInfo>> open_forks() const override {
    log("open_forks");
    TRY(fail("open_forks"));
    return forks;
  }
  StoreResult<void> cal_delete_overriding(const Hash& h,
                                          const std::string& because) const override {
    log("cal_delete_overriding " + h.to_hex() + " " + because);
    return fail("cal_delete_overriding");
  }
  StoreResult<ErasureProof> cal_forget_user_overriding(const std::string& s, bool mentions,
                                                       const std::string& because) const override {
    log("cal_forget_user_overriding " + s + " " + (mentions ? "1 " : "0 ") + because);
    TRY(fail("cal_forget_user_overriding"));
    return ErasureProof{3, Json::object()};
  }
  StoreResult<void> cal_delete(const Hash& h,
                               const std::optional<std::string>& reason) const override {
    log("cal_delete " + h.to_hex() + " " + reason.value_or("-"));
    return fail("cal_delete");
  }
  StoreResult<ErasureProof> cal_forget_user(const std::string& s, bool mentions,
                                            const std::string& reason) const override {
    log("cal_forget_user " + s + " " + (mentions ? "1 " : "0 ") + reason);
    TRY(fail("cal_forget_user"));
    return ErasureProof{2, Json::object()};
  }
  StoreResult<SubjectReportResult> cal_subject_report(const std::string& s, bool) const override {
    log("cal_subject_report " + s);
    TRY(fail("cal_subject_report"));
    return SubjectReportResult{s, {}, {}};
  }
  StoreResult<Hash> cal_merge(const std::string& s, const std::string& r, const std::string& o,
                              double confidence, const std::string& because) const override {
    log("cal_merge " + s + " " + r + " " + o + " " + Json(confidence).dump() + " " + because);
    TRY(fail("cal_merge"));
    return Hash::sha256({});
  }
  StoreResult<Json> cal_related_scoped(const std::vector<std::string>&, const std::string& start,
                                       const std::vector<std::string>&, const std::string&,
                                       std::uint32_t, std::uint64_t) const override {
    log("cal_related_scoped " + start);
    TRY(fail("cal_related_scoped"));
    return Json::array();
  }
  StoreResult<std::vector<std::pair<std::string, Json>>> cal_entity_at_scoped(
      const std::vector<std::string>&, const std::string& s, const std::string&, std::int64_t,
      const std::string&) const override {
    log("cal_entity_at_scoped " + s);
    TRY(fail("cal_entity_at_scoped"));
    return std::vector<std::pair<std::string, Json>>{};
  }
  StoreResult<Json> cal_related(const std::string& start, const std::vector<std::string>&,
                                const std::string&, std::uint32_t, std::uint64_t) const override {
    log("cal_related " + start);
    TRY(fail("cal_related"));
    return Json::array();
  }
  StoreResult<std::vector<std::pair<std::string, double>>> cal_novelty(
      const std::string& text, const std::optional<std::string>&, const std::optional<std::string>&,
      std::uint64_t) const override {
    log("cal_novelty " + text);
    TRY(fail("cal_novelty"));
    return std::vector<std::pair<std::string, double>>{};
  }
  StoreResult<std::optional<Json>> cal_entity_at(const std::string& s, const std::string&,
                                                 std::int64_t, const std::string&) const override {
    log("cal_entity_at " + s);
    TRY(fail("cal_entity_at"));
    return std::optional<Json>{};
  }
  StoreResult<Json> cal_run_trace(const std::string& run, std::uint64_t limit) const override {
    log("cal_run_trace " + run + " " + std::to_string(limit));
    TRY(fail("cal_run_trace"));
    return Json::object();
  }
  StoreResult<std::vector<std::string>> cal_runs_touching(const Hash& h,
                                                          std::uint32_t depth) const override {
    log("cal_runs_touching " + h.to_hex() + " " + std::to_string(depth));
    TRY(fail("cal_runs_touching"));
    return std::vector<std::string>{};
  }
  StoreResult<std::vector<Json>> cal_derived_from(const Hash& h) const override {
    log("cal_derived_from " + h.to_hex());
    TRY(fail("cal_derived_from"));
    return std::vector<Json>{};
  }
  StoreResult<Json> cal_stats() const override {
    log("cal_stats");
    TRY(fail("cal_stats"));
    return stats;
  }
  StoreResult<Json> cal_verify() const override {
    log("cal_verify");
    TRY(fail("cal_verify"));
    return verify;
  }
  std::vector<FieldInfo> describe_fields(const std::optional<std::string>& kind) const override {
    log("describe_fields " + kind.value_or("-"));
    return fields;
  }
  StoreResult<Hash> cal_remember(const std::string& content, const std::optional<std::string>&,
                                 const std::optional<std::string>&,
                                 const std::optional<std::string>&) const override {
    log("cal_remember " + content);
    TRY(fail("cal_remember"));
    return Hash::sha256({});
  }
  StoreResult<Hash> cal_grant(const std::string& p, const std::vector<std::string>&,
                              const std::vector<std::string>&,
                              const std::optional<std::string>&) const override {
    log("cal_grant " + p);
    TRY(fail("cal_grant"));
    return Hash::sha256({});
  }
  StoreResult<std::uint64_t> cal_revoke(const std::string& p, const std::vector<std::string>&,
                                        const std::vector<std::string>&,
                                        const std::optional<std::string>&) const override {
    log("cal_revoke " + p);
    TRY(fail("cal_revoke"));
    return std::uint64_t{0};
  }
  StoreResult<std::vector<GrantRow>> cal_show_grants(
      const std::optional<std::string>& principal) const override {
    log("cal_show_grants " + principal.value_or("-"));
    TRY(fail("cal_show_grants"));
    return grant_rows;
  }
  StoreResult<std::uint64_t> cal_purge_stale(const std::optional<std::string>& ns,
                                             std::uint64_t limit,
                                             const std::optional<std::string>& kind, double days,
                                             const std::string& reason) const override {
    log("cal_purge_stale " + ns.value_or("-") + " " + std::to_string(limit) + " " +
        kind.value_or("-") + " " + Json(days).dump() + " " + reason);
    TRY(fail("cal_purge_stale"));
    return std::uint64_t{4};
  }
  std::vector<TemplateListEntry> list_templates() const override {
    std::vector<TemplateListEntry> out;
    for (const auto& [k, v] : templates) out.push_back(v);
    return out;
  }
  std::optional<TemplateListEntry> get_template(const std::string& name) const override {
    auto it = templates.find(name);
    if (it == templates.end()) return std::nullopt;
    return it->second;
  }
  void record_template_run(const std::string& name) const override {
    log("record_template_run " + name);
  }
  StoreResult<void> define_query(const std::string& name, const std::string& body,
                                 const std::optional<std::string>& description,
                                 const std::vector<QueryParam>& params) const override {
    log("define_query " + name);
    TRY(fail("define_query"));
    QueryEntry e;
    e.body = body;
    e.params = params;
    e.description = description.value_or("");
    const_cast<FakeFacade*>(this)->queries[name] = e;
    return {};
  }
  StoreResult<void> drop_query(const std::string& name) const override {
    log("drop_query " + name);
    TRY(fail("drop_query"));
    const_cast<FakeFacade*>(this)->queries.erase(name);
    return {};
  }
  std::vector<QueryListEntry> list_queries() const override {
    std::vector<QueryListEntry> out;
    for (const auto& [k, v] : queries) {
      QueryListEntry e;
      e.name = k;
      e.param_count = v.params.size();
      e.body_size = v.body.size();
      out.push_back(e);
    }
    return out;
  }
  std::optional<QueryEntry> get_query(const std::string& name) const override {
    log("get_query " + name);
    auto it = queries.find(name);
    if (it == queries.end()) return std::nullopt;
    return it->second;
  }
  void update_query_last_run(const std::string& name) const override {
    log("update_query_last_run " + name);
  }

 private:
  void log(std::string line) const { calls.push_back(std::move(line)); }
  StoreResult<void> fail(const char* op) const {
    auto it = failures.find(op);
    if (it == failures.end()) return {};
    return ombry::err(it->second);
  }
  bool known(const Hash& h) const {
    for (const auto& k : known_hashes)
      if (k == h.to_hex()) return true;
    return false;
  }
};

}  // namespace ombry_cal::testing
