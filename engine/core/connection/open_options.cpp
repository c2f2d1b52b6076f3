#include "engine/core/connection/open_options.h"

#include "common/ascii.h"
#include "engine/core/schema/ident.h"

namespace qorda_core {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

VResult<OpenMode> parse_mode(std::string_view written) {
  std::string_view v = written;
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  const std::string m = ombry::ascii::lower(v);
  if (m == "ro") return OpenMode::ReadOnly;
  if (m == "rw") return OpenMode::ReadWrite;
  if (m == "memory") return OpenMode::Memory;
  if (m == "rwc") return OpenMode::ReadWriteCreate;
  return ombry::err(VarloError::invalid_argument("Invalid mode: '" + std::string(written) +
                                                 "'. Expected one of 'ro', 'rw', 'memory', 'rwc'"));
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

// The path part after "//": the authority, then the path it names.
VResult<std::string> path_after_authority(std::string_view part) {
  const std::size_t slash = part.find('/');
  const std::string_view authority = part.substr(0, slash);
  if (!authority.empty() && authority != "localhost") {
    return ombry::err(VarloError::invalid_argument("Invalid authority '" + std::string(authority) +
                                                   "'. Only '' or 'localhost' allowed."));
  }
  const std::string_view tail = slash == std::string_view::npos ? "" : part.substr(slash + 1);
  if (tail.empty()) return std::string();
  if (tail.size() >= 3 && tail[1] == ':' && (tail[2] == '/' || tail[2] == '\\')) {
    // A drive letter: C:/data.db.
    std::string p = schema::decode_percent(tail);
    replace_all(p, "\\", "/");
    while (p.find("//") != std::string::npos) replace_all(p, "//", "/");
    if (p.size() >= 3 && p[0] != '/' && p[1] == ':' && p[2] == '/') p.insert(p.begin(), '/');
    return p;
  }
  return "/" + schema::decode_percent(tail);
}

}  // namespace

VResult<OpenOptions> OpenOptions::parse(std::string_view name) {
  OpenOptions o;
  o.path = std::string(name);
  if (!name.starts_with("file:")) return o;
  std::string_view rest = name.substr(5);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t q = rest.find('?');
  const std::string_view path_part = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = param.substr(0, eq);
      const std::string_view raw = param.substr(eq + 1);
      if (key == "vfs") {
        o.vfs = schema::decode_percent(raw);
      } else if (key == "mode") {
        o.mode = TRY(parse_mode(raw));
      } else if (key == "cache") {
        o.cache = schema::decode_percent(raw) == "shared" ? CacheMode::Shared : CacheMode::Private;
      } else if (key == "immutable") {
        o.immutable = schema::decode_percent(raw) == "1";
      } else if (key == "modeof") {
        o.modeof = schema::decode_percent(raw);
      } else if (key == "cipher") {
        o.cipher = schema::decode_percent(raw);
      } else if (key == "hexkey") {
        o.hexkey = schema::decode_percent(raw);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (path_part.starts_with("//")) {
    o.path = TRY(path_after_authority(path_part.substr(2)));
  } else {
    o.path = schema::decode_percent(path_part);
  }
  return o;
}

}  // namespace qorda_core
