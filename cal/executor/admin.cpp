// The review and loop statements (through the attached GovernanceHost), the
// grant statements and the saved template and query definitions.
#include "cal/executor/executor.h"
#include "core/authz/grant.h"

namespace ombry_cal::executor {

namespace {

using json = nlohmann::json;
using SK = StatementKind;

CalResultPayload admin_unsupported(std::string statement, std::string message) {
  return CalResultPayload{payload::Unsupported{std::move(statement), std::move(message)}};
}

constexpr const char* kUnwired =
    "governance is not wired on this surface \xE2\x80\x94 the host attaches a GovernanceHost "
    "(CalExecutor::with_governance) to back RUN LOOP, APPROVE, REJECT, APPLY, ROLLBACK, and the "
    "loop DESCRIBE reads";
constexpr const char* kAdminDestructiveOff =
    "Destructive operations are disabled for this session (started with --no-destructive-ops).";

CalError not_authorized(const facade::OmbryError& e, std::optional<Span> span) {
  CalError err = cal_error(CalErrorKind::NotAuthorized, e.message()).at(span);
  err.wrapped_code = authz_store_code(e);
  return err;
}

}  // namespace

CalResult<CalResultPayload> CalExecutor::execute_admin(const CalStatement& s,
                                                       const CalStoreFacade& f, Warnings& w) const {
  (void)w;
  const std::string type = statement_type_name(s);
  switch (s.kind) {
    case SK::approve:
    case SK::reject:
    case SK::apply_rec:
    case SK::rollback_rec: {
      if (!governance_) return admin_unsupported(type, kUnwired);
      const auto& g = s.as<GovernanceStmt>();
      if (s.kind == SK::apply_rec) {
        auto r = governance_->apply(f, g.hash, g.reason, config_.allow_destructive);
        if (!r.ok()) return admin_unsupported("apply", "APPLY failed: " + r.error().message());
        return CalResultPayload{payload::RecApplied{g.hash, *r}};
      }
      if (s.kind == SK::rollback_rec) {
        auto r = governance_->rollback(f, g.hash, g.reason);
        if (!r.ok())
          return admin_unsupported("rollback", "ROLLBACK failed: " + r.error().message());
        return CalResultPayload{payload::RecRolledBack{g.hash}};
      }
      bool reject = s.kind == SK::reject;
      auto r = governance_->review(f, g.hash, g.reason, reject);
      if (!r.ok())
        return admin_unsupported(
            type, std::string(reject ? "REJECT" : "APPROVE") + " failed: " + r.error().message());
      return CalResultPayload{payload::Reviewed{g.hash, reject ? "reject" : "approve"}};
    }
    case SK::run_loop: {
      if (!governance_) return admin_unsupported(type, kUnwired);
      const auto& l = s.as<RunLoopStmt>();
      auto r = governance_->run_loop(f, RunLoopOptions{l.min_new, l.if_stale_ms, l.full_sweep});
      if (!r.ok()) return admin_unsupported("run_loop", "RUN LOOP failed: " + r.error().message());
      return CalResultPayload{payload::LoopRan{*r}};
    }
    case SK::grant:
    case SK::revoke: {
      const bool grant = s.kind == SK::grant;
      if (!config_.tier1_enabled)
        return ombry::err(
            cal_error(CalErrorKind::EvolveNotEnabled, grant ? "GRANT" : "REVOKE").at(s.span));
      const auto& g = s.as<GrantStmt>();
      if (!grant) {
        auto r = f.cal_revoke(g.principal, g.verbs, g.namespaces, g.reason);
        if (!r.ok()) return admin_unsupported("revoke", "REVOKE failed: " + r.error().message());
        return CalResultPayload{payload::Revoked{g.principal, *r}};
      }
      auto r = f.cal_grant(g.principal, g.verbs, g.namespaces, g.reason);
      if (!r.ok()) return admin_unsupported("grant", "GRANT failed: " + r.error().message());
      ombry_core::authz::Grant shown;
      for (const auto& v : g.verbs) {
        auto parsed = ombry_core::authz::parse_verb(v);
        if (parsed.ok() &&
            std::find(shown.verbs.begin(), shown.verbs.end(), *parsed) == shown.verbs.end())
          shown.verbs.push_back(*parsed);
      }
      shown.namespaces = g.namespaces;
      return CalResultPayload{payload::Granted{g.principal, shown.to_object_string(), r->to_hex()}};
    }
    case SK::show_grants: {
      const auto& g = s.as<ShowGrantsStmt>();
      auto r = f.cal_show_grants(g.principal);
      if (!r.ok())
        return admin_unsupported("show_grants", "SHOW GRANTS failed: " + r.error().message());
      payload::GrantList out;
      for (const auto& row : *r) {
        json o = json{{"principal", row.principal},
                      {"object", row.object},
                      {"hash", row.hash},
                      {"verbs", nullptr},
                      {"namespaces", nullptr}};
        auto parsed = ombry_core::authz::Grant::from_object_string(row.object);
        if (parsed.ok()) {
          json verbs = json::array();
          for (auto v : parsed->verbs)
            verbs.push_back(std::string(ombry_core::authz::verb_text(v)));
          o["verbs"] = std::move(verbs);
          o["namespaces"] = parsed->namespaces;
        }
        out.grants.push_back(std::move(o));
      }
      return CalResultPayload{std::move(out)};
    }
    case SK::define_template: {
      const auto& d = s.as<DefineTemplateStmt>();
      std::string source = d.sections ? d.sections->to_source() : d.source;
      auto r = f.define_template(d.name, source, d.description, d.parent, d.grain_types);
      if (!r.ok()) {
        std::string text = r.error().message();
        if (text.find("AUT-E") != std::string::npos)
          return ombry::err(not_authorized(r.error(), s.span));
        for (const char* k :
             {"CAL-E04", "CAL-E11", "Unknown template", "Invalid template", "syntax"})
          if (text.find(k) != std::string::npos)
            return ombry::err(cal_error(CalErrorKind::TemplateSyntax, text).at(s.span));
        return ombry::err(cal_error(CalErrorKind::InvalidTemplateName, d.name).at(s.span));
      }
      return CalResultPayload{payload::TemplateDefined{d.name}};
    }
    case SK::define_query: {
      const auto& d = s.as<DefineQueryStmt>();
      auto r = f.define_query(d.name, d.body, d.description, d.params);
      if (!r.ok()) {
        if (r.error().message().find("AUT-E") != std::string::npos)
          return ombry::err(not_authorized(r.error(), s.span));
        return ombry::err(
            cal_error(CalErrorKind::InvalidQueryBody, r.error().message()).at(s.span));
      }
      return CalResultPayload{payload::QueryDefined{d.name}};
    }
    case SK::drop_template:
    case SK::drop_query: {
      const bool tpl = s.kind == SK::drop_template;
      if (!config_.allow_destructive) return admin_unsupported(type, kAdminDestructiveOff);
      const auto& d = s.as<DropStmt>();
      auto r = tpl ? f.drop_template(d.name) : f.drop_query(d.name);
      if (!r.ok())
        return admin_unsupported(type, std::string(tpl ? "DROP TEMPLATE" : "DROP QUERY") +
                                           " failed: " + r.error().message());
      if (tpl) return CalResultPayload{payload::TemplateDropped{d.name}};
      return CalResultPayload{payload::QueryDropped{d.name}};
    }
    default:
      return admin_unsupported(type, type + " is not supported yet");
  }
}

}  // namespace ombry_cal::executor
