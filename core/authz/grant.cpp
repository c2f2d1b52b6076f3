#include "core/authz/grant.h"

#include <algorithm>
#include <array>

#include "core/unicode.h"

namespace ombry_core::authz {

namespace {

constexpr std::array<std::string_view, kVerbCount> kVerbs = {
    "read",        "write",      "supersede", "delete",      "erase",       "loop.run",
    "loop.review", "loop.apply", "admin",     "run.execute", "run.respond", "run.cancel"};

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = text.find(',');
    out.push_back(unicode::trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::string_view verb_text(Verb v) { return kVerbs.at(static_cast<std::size_t>(v)); }

ombry::Result<Verb, OmbryError> parse_verb(std::string_view text) {
  for (std::size_t i = 0; i < kVerbs.size(); ++i)
    if (kVerbs[i] == text) return static_cast<Verb>(i);
  return ombry::err(OmbryError::validation(
      "unknown verb " + unicode::quoted(text) +
      " \xE2\x80\x94 one of: read, write, supersede, delete, erase, loop.run, loop.review, "
      "loop.apply, admin, run.execute, run.respond, run.cancel"));
}

ombry::Result<Grant, OmbryError> Grant::from_object_string(std::string_view text) {
  auto on = text.find(" ON ");
  if (on == std::string_view::npos) {
    return ombry::err(OmbryError::validation("malformed grant object " + unicode::quoted(text) +
                                             " \xE2\x80\x94 expected \"<verbs> ON <namespaces>\""));
  }
  Grant g;
  for (auto piece : split(text.substr(0, on))) {
    Verb v = TRY(parse_verb(piece));
    if (std::find(g.verbs.begin(), g.verbs.end(), v) == g.verbs.end()) g.verbs.push_back(v);
  }
  for (auto piece : split(text.substr(on + 4))) {
    if (piece.empty()) {
      return ombry::err(OmbryError::validation("grant object " + unicode::quoted(text) +
                                               " has an empty namespace"));
    }
    if (std::find(g.namespaces.begin(), g.namespaces.end(), piece) == g.namespaces.end())
      g.namespaces.emplace_back(piece);
  }
  return g;
}

std::string Grant::to_object_string() const {
  std::vector<std::string> vs;
  for (Verb v : verbs) vs.emplace_back(verb_text(v));
  std::sort(vs.begin(), vs.end());
  vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
  std::vector<std::string> ns = namespaces;
  std::sort(ns.begin(), ns.end());
  ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
  };
  return join(vs) + " ON " + (ns.empty() ? std::string("*") : join(ns));
}

bool AuthzSet::allows(Verb v, std::string_view ns) const {
  if (unrestricted) return true;
  for (const auto& g : grants) {
    if (std::find(g.verbs.begin(), g.verbs.end(), v) == g.verbs.end()) continue;
    if (g.namespaces.empty()) return true;
    for (const auto& n : g.namespaces)
      if (n == "*" || n == ns) return true;
  }
  return false;
}

ombry::Result<void, OmbryError> AuthzSet::check(Verb v, std::string_view ns) const {
  if (allows(v, ns)) return {};
  return ombry::err(OmbryError(ErrorKind::AuthorizationDenied,
                               "principal " + principal + " lacks " + std::string(verb_text(v)) +
                                   " on namespace " + unicode::quoted(ns)));
}

}  // namespace ombry_core::authz
