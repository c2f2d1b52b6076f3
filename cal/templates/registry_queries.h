// The saved-query registry of one memory: the eighteen built-in ASSEMBLE
// queries, which nobody can change, and the user's queries, at most 100
// entries in all. Refusals are plain texts that the owner passes on. The
// registry keeps no lock and writes nothing itself: its owner serialises
// access, persists each user entry as a "qry:<name>" row in the stored form
// below and rebuilds the registry with `load_query_registry`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cal/ast.h"
#include "cal/templates/registry.h"
#include "common/result.h"

namespace ombry_cal::templates {

inline constexpr std::size_t kMaxQueryBodyBytes = 8192;
inline constexpr std::size_t kMaxQueryParams = 10;
inline constexpr std::size_t kMaxSavedQueries = 100;
inline constexpr std::string_view kQueryRowPrefix = "qry:";

struct QueryEntry {
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;
  std::string body;
  std::string description;
  std::vector<QueryParam> params;
  bool builtin = false;
};

struct QueryListEntry {
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;
  std::string name;
  std::string description;
  std::size_t param_count = 0;
  std::size_t body_size = 0;
  bool builtin = false;
};

// The stored form of a user query: compact JSON with "body", "description",
// "params", "last_run_at", "updated_at" in that order.
struct PersistedQuery {
  std::string body;
  std::string description;
  std::vector<QueryParam> params;
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;

  std::string to_json() const;
  // Members in any order, unknown ones ignored; only "body" is required.
  static ombry::Result<PersistedQuery, std::string> from_json(std::string_view text);
};

struct BuiltinQuery {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> params;
  std::string_view body;
};
// The eighteen built-ins, in the order a new registry enters them.
const std::vector<BuiltinQuery>& builtin_queries();

class QueryRegistry {
 public:
  explicit QueryRegistry(SecondsClock clock = system_seconds);

  void insert_builtin(std::string_view name, std::string_view body, std::string_view description,
                      std::vector<QueryParam> params);
  ombry::Result<void, std::string> register_full(std::string_view name, std::string_view body,
                                                 std::string_view description,
                                                 std::vector<QueryParam> params,
                                                 std::optional<std::uint64_t> last_run_at,
                                                 std::optional<std::uint64_t> updated_at);
  const QueryEntry* get(std::string_view name) const;
  // Latest updated_at first (absent counts as 0).
  std::vector<QueryListEntry> list() const;
  ombry::Result<void, std::string> delete_query(std::string_view name);
  std::size_t size() const { return entries_.size(); }
  // Puts an entry back as it was (or removes the name when none), unchecked:
  // for an owner undoing a change its storage refused.
  void reinstate(std::string_view name, std::optional<QueryEntry> entry);

  static bool is_valid_name(std::string_view name);

 private:
  SecondsClock clock_;
  std::unordered_map<std::string, QueryEntry> entries_;
};

// SHA-256 of the body's bytes as 64 lowercase hexadecimal digits.
std::string query_body_hash(std::string_view body);

// Rebuilds a registry from "qry:" rows (key, JSON text); a row that does not
// read or is refused is skipped with a warning.
QueryRegistry load_query_registry(const std::vector<std::pair<std::string, std::string>>& rows,
                                  std::vector<std::string>& warnings,
                                  SecondsClock clock = system_seconds);

}  // namespace ombry_cal::templates
