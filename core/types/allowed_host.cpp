// URL splitting and allowed hosts.
#include "core/types/capability.h"
#include "core/unicode.h"

namespace ombry_core::types::capability {

namespace {

constexpr std::string_view kSep = "://";

// An optional '+' and one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> port_text(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

ombry::Result<UrlParts, std::string> url_error(std::string_view url, std::string_view reason) {
  return ombry::err("url " + unicode::quoted(url) + ": " + std::string(reason));
}

// The reason an authority is refused, or empty when it may be split.
std::string_view unsafe_authority(std::string_view authority) {
  std::size_t i = 0;
  while (i < authority.size()) {
    auto d = unicode::decode_utf8(authority, i);
    if (!d) return "authority is not valid UTF-8";
    char32_t c = d->cp;
    if (c == '\\') return "authority contains a backslash";
    if (c == '%') return "authority contains '%'";
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || unicode::is_white_space(c))
      return "authority contains white space or a control character";
    i += d->len;
  }
  return {};
}

}  // namespace

ombry::Result<UrlParts, std::string> split_url(std::string_view url) {
  auto sep = url.find(kSep);
  if (sep == std::string_view::npos) return url_error(url, "not an absolute URL");
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + kSep.size());
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  if (auto reason = unsafe_authority(authority); !reason.empty()) return url_error(url, reason);
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.empty()) return url_error(url, "no host");

  UrlParts out;
  out.scheme = unicode::to_lower(scheme);
  // The scheme is compared in lower case, so "HTTPS://h" defaults to 443 too.
  std::uint16_t default_port = out.scheme == "https" ? 443 : 80;
  std::string_view host;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return url_error(url, "unterminated IPv6 literal");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (after.empty()) {
      out.port = default_port;
    } else if (after.front() == ':') {
      auto p = port_text(after.substr(1));
      if (!p) return url_error(url, "port is not a number");
      out.port = *p;
    } else {
      return url_error(url, "unexpected text after IPv6 literal");
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto p = port_text(authority.substr(colon + 1));
    if (!p) return url_error(url, "port is not a number");
    out.port = *p;
  } else {
    host = authority;
    out.port = default_port;
  }
  out.host = unicode::to_lower(host);
  return out;
}

std::string url_path(std::string_view url) {
  std::string_view rest = url;
  if (auto sep = url.find(kSep); sep != std::string_view::npos)
    rest = url.substr(sep + kSep.size());
  auto first = rest.find_first_of("/?#");
  if (first == std::string_view::npos || rest[first] != '/') return "/";
  std::string_view path = rest.substr(first);
  return std::string(path.substr(0, std::min(path.find_first_of("?#"), path.size())));
}

ombry::Result<AllowedHost, std::string> AllowedHost::parse_labeled(std::string_view entry,
                                                                   std::string_view label) {
  auto fail = [&](std::string_view reason) -> ombry::Result<AllowedHost, std::string> {
    return ombry::err(std::string(label) + " entry " + unicode::quoted(entry) + ": " +
                      std::string(reason));
  };
  auto sep = entry.find(kSep);
  if (sep == std::string_view::npos)
    return fail("must be a URL with a scheme, e.g. https://api.example.com");
  std::string_view scheme = entry.substr(0, sep);
  if (scheme != "http" && scheme != "https") return fail("scheme must be http or https");
  std::string_view rest = entry.substr(sep + kSep.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos)
    return fail("must not include a path \u2014 this allows hosts, not paths");
  std::string_view host = rest;
  std::uint16_t port = scheme == "https" ? 443 : 80;
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    auto p = port_text(rest.substr(colon + 1));
    if (!p) return fail("port is not a number");
    port = *p;
    host = rest.substr(0, colon);
  }
  if (host.empty()) return fail("host is empty");
  if (host == "*") {
    return fail(
        "a bare '*' allows the whole internet \u2014 name the hosts, or omit the allowlist "
        "entirely to say so explicitly");
  }
  return AllowedHost{unicode::to_lower(host), std::string(scheme), port};
}

ombry::Result<AllowedHost, std::string> AllowedHost::parse_host_pattern(std::string_view text,
                                                                        std::string_view label) {
  auto fail = [&](std::string_view reason) -> ombry::Result<AllowedHost, std::string> {
    return ombry::err(std::string(label) + " host " + unicode::quoted(text) + ": " +
                      std::string(reason));
  };
  std::string_view t = unicode::trim(text);
  if (t.find(kSep) != std::string_view::npos || t.find('/') != std::string_view::npos) {
    return fail(
        "must be a bare hostname, not a URL \u2014 the scheme and port are narrowed by the "
        "outbound allowlist and the tool's own declaration");
  }
  if (t.find(':') != std::string_view::npos) {
    return fail(
        "must not carry a port \u2014 this pairing names a host, and the port is narrowed by the "
        "outbound allowlist");
  }
  if (t.empty()) return fail("host is empty");
  if (t == "*") {
    return fail(
        "a bare '*' pairs this credential with every host \u2014 name the host, or omit the "
        "pairing to allow any host the grant already permits");
  }
  return AllowedHost{unicode::to_lower(t), std::nullopt, std::nullopt};
}

bool AllowedHost::matches(std::string_view s, std::string_view host, std::uint16_t p) const {
  if (scheme && *scheme != s) return false;
  if (port && *port != p) return false;
  std::string h = unicode::to_lower(host);
  if (pattern.size() >= 2 && pattern.starts_with("*."))
    return std::string_view(h).ends_with(std::string_view(pattern).substr(1));
  return h == pattern;
}

bool AllowedHost::permits_url(std::string_view url) const {
  auto parts = split_url(url);
  return parts.ok() && matches(parts->scheme, parts->host, parts->port);
}

}  // namespace ombry_core::types::capability
