#include "cal/templates/registry_queries.h"

#include <algorithm>

#include <re2/re2.h>

#include "cal/ast_json.h"
#include "cal/ast_read.h"
#include "cal/templates/chars.h"
#include "cal/templates/stored_json.h"
#include "core/error.h"

namespace ombry_cal::templates {

namespace {

using Json = nlohmann::json;

const re2::RE2& query_name_re() {
  static const re2::RE2* re = new re2::RE2("^[a-zA-Z][a-zA-Z0-9 _-]{0,63}$");
  return *re;
}

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "agent/<name>/<tail>": the name 2 to 64 bytes of [a-z0-9-], not starting
// or ending with "-"; the tail 1 to 16 bytes of [a-z_].
bool is_agent_path(std::string_view name) {
  if (!name.starts_with("agent/")) return false;
  std::string_view rest = name.substr(6);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view agent = rest.substr(0, slash);
  std::string_view tail = rest.substr(slash + 1);
  if (agent.size() < 2 || agent.size() > 64 || !is_lower_or_digit(agent.front()) ||
      agent.back() == '-')
    return false;
  if (!std::all_of(agent.begin(), agent.end(),
                   [](char c) { return is_lower_or_digit(c) || c == '-'; }))
    return false;
  if (tail.empty() || tail.size() > 16) return false;
  return std::all_of(tail.begin(), tail.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

ombry::Err<std::string> refuse(std::string text) { return ombry::err(std::move(text)); }

}  // namespace

bool QueryRegistry::is_valid_name(std::string_view name) {
  if (chars::trim(name).size() != name.size()) return false;
  if (name.find("  ") != std::string_view::npos) return false;
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), query_name_re()) ||
         is_agent_path(name);
}

QueryRegistry::QueryRegistry(SecondsClock clock) : clock_(std::move(clock)) {
  for (const auto& q : builtin_queries()) {
    std::vector<QueryParam> params;
    for (auto p : q.params) params.push_back(QueryParam{std::string(p), std::nullopt});
    insert_builtin(q.name, q.body, q.description, std::move(params));
  }
}

void QueryRegistry::insert_builtin(std::string_view name, std::string_view body,
                                   std::string_view description, std::vector<QueryParam> params) {
  QueryEntry e;
  e.body = std::string(body);
  e.description = std::string(description);
  e.params = std::move(params);
  e.builtin = true;
  entries_.insert_or_assign(std::string(name), std::move(e));
}

ombry::Result<void, std::string> QueryRegistry::register_full(
    std::string_view name, std::string_view body, std::string_view description,
    std::vector<QueryParam> params, std::optional<std::uint64_t> last_run_at,
    std::optional<std::uint64_t> updated_at) {
  if (!is_valid_name(name))
    return refuse("invalid query name \"" + std::string(name) +
                  "\": must start with a letter, max 64 chars, only "
                  "letters/digits/spaces/hyphens/underscores");
  if (body.size() > kMaxQueryBodyBytes)
    return refuse("query body too large (" + std::to_string(body.size()) + " bytes, max " +
                  std::to_string(kMaxQueryBodyBytes) + ")");
  if (params.size() > kMaxQueryParams)
    return refuse("too many parameters (" + std::to_string(params.size()) + ", max " +
                  std::to_string(kMaxQueryParams) + ")");
  if (const QueryEntry* e = get(name); e && e->builtin)
    return refuse("saved query \"" + std::string(name) + "\" already exists");
  if (entries_.size() >= kMaxSavedQueries)
    return refuse("too many saved queries (" + std::to_string(entries_.size()) + ", max " +
                  std::to_string(kMaxSavedQueries) + ")");
  QueryEntry e;
  e.last_run_at = last_run_at;
  e.updated_at = updated_at ? *updated_at : clock_();
  e.body = std::string(body);
  e.description = std::string(description);
  e.params = std::move(params);
  entries_.insert_or_assign(std::string(name), std::move(e));
  return {};
}

const QueryEntry* QueryRegistry::get(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<QueryListEntry> QueryRegistry::list() const {
  std::vector<QueryListEntry> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_)
    out.push_back(QueryListEntry{e.last_run_at, e.updated_at, name, e.description, e.params.size(),
                                 e.body.size(), e.builtin});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.updated_at.value_or(0) > b.updated_at.value_or(0);
  });
  return out;
}

ombry::Result<void, std::string> QueryRegistry::delete_query(std::string_view name) {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return refuse("saved query \"" + std::string(name) + "\" not found");
  if (it->second.builtin)
    return refuse("cannot delete built-in query \"" + std::string(name) + "\"");
  entries_.erase(it);
  return {};
}

void QueryRegistry::reinstate(std::string_view name, std::optional<QueryEntry> entry) {
  if (entry) {
    entries_.insert_or_assign(std::string(name), std::move(*entry));
  } else {
    entries_.erase(std::string(name));
  }
}

std::string query_body_hash(std::string_view body) {
  return ombry_core::error::Hash::sha256(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                           body.size()))
      .to_hex();
}

std::string PersistedQuery::to_json() const {
  std::string out = "{\"body\":" + stored_json::string_text(body) +
                    ",\"description\":" + stored_json::string_text(description) + ",\"params\":[";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out.push_back(',');
    to_json_text(params[i], out);
  }
  out += "],\"last_run_at\":" + stored_json::time_text(last_run_at) +
         ",\"updated_at\":" + stored_json::time_text(updated_at) + "}";
  return out;
}

ombry::Result<PersistedQuery, std::string> PersistedQuery::from_json(std::string_view text) {
  Json doc = TRY(stored_json::read_object(text));
  PersistedQuery q;
  auto body = doc.find("body");
  if (body == doc.end()) return refuse("missing field `body`");
  if (!body->is_string()) return refuse("invalid type for `body`, expected a string");
  q.body = body->get<std::string>();
  if (auto d = doc.find("description"); d != doc.end()) {
    if (!d->is_string()) return refuse("invalid type for `description`, expected a string");
    q.description = d->get<std::string>();
  }
  if (auto p = doc.find("params"); p != doc.end()) {
    auto params = read_query_params(p->dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!params) return refuse(params.error().message);
    q.params = std::move(params).value();
  }
  q.last_run_at = TRY(stored_json::optional_time(doc, "last_run_at"));
  q.updated_at = TRY(stored_json::optional_time(doc, "updated_at"));
  return q;
}

QueryRegistry load_query_registry(const std::vector<std::pair<std::string, std::string>>& rows,
                                  std::vector<std::string>& warnings, SecondsClock clock) {
  QueryRegistry reg(std::move(clock));
  for (const auto& [key, value] : rows) {
    if (!key.starts_with(kQueryRowPrefix)) continue;
    std::string name = key.substr(kQueryRowPrefix.size());
    auto stored = PersistedQuery::from_json(value);
    if (!stored) {
      warnings.push_back("saved query row \"" + key +
                         "\" is unreadable and was skipped: " + stored.error());
      continue;
    }
    PersistedQuery& q = stored.value();
    auto r = reg.register_full(name, q.body, q.description, std::move(q.params), q.last_run_at,
                               q.updated_at);
    if (!r) warnings.push_back("saved query \"" + name + "\" was not loaded: " + r.error());
  }
  return reg;
}

}  // namespace ombry_cal::templates
