// Capability declarations and transfer ceilings.
#include "core/types/capability.h"

#include "core/json.h"
#include "core/unicode.h"

namespace ombry_core::types::capability {

namespace {

using ombry::err;

constexpr std::uint64_t kDefaultTransfer = 1048576;  // 1 MiB
constexpr std::uint64_t kMaxTransfer = 33554432;     // 32 MiB
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

ombry::Result<HttpCapability, std::string> parse_http(const Json& v) {
  if (!v.is_object()) return err(std::string("'capabilities' entry 'http' must be an object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    if (k != "hosts" && k != "methods" && k != "path_prefixes" && k != "credentials" &&
        k != "headers") {
      return err("'capabilities.http' key '" + k +
                 "' is not recognized; accepted: hosts, methods, path_prefixes, credentials, "
                 "headers");
    }
  }
  HttpCapability cap;
  const Json* hosts = json_member(v, "hosts");
  if (!hosts || !hosts->is_array() || hosts->empty())
    return err(std::string("'capabilities.http.hosts' must be a non-empty array of URL prefixes"));
  for (const auto& h : *hosts)
    if (!h.is_string())
      return err(std::string("'capabilities.http.hosts' entries must be strings"));
  for (const auto& h : *hosts) {
    cap.hosts.push_back(TRY(
        AllowedHost::parse_labeled(h.get_ref<const std::string&>(), "capabilities.http.hosts")));
  }

  for (const auto& m : TRY(string_list(json_member(v, "methods"), "methods")))
    cap.methods.insert(unicode::ascii_upper(unicode::trim(m)));
  for (const auto& m : cap.methods) {
    bool known = false;
    for (auto k : kMethods) known = known || k == m;
    if (!known) {
      return err("'capabilities.http.methods' entry '" + m +
                 "' is not an HTTP method this build issues; accepted: GET, HEAD, POST, PUT, "
                 "PATCH, DELETE");
    }
  }

  for (auto& p : TRY(string_list(json_member(v, "path_prefixes"), "path_prefixes"))) {
    if (p.empty() || p[0] != '/')
      return err("'capabilities.http.path_prefixes' entry '" + p + "' must start with '/'");
    cap.path_prefixes.push_back(std::move(p));
  }

  for (auto& c : TRY(string_list(json_member(v, "credentials"), "credentials")))
    cap.credentials.insert(std::move(c));

  for (const auto& raw : TRY(string_list(json_member(v, "headers"), "headers"))) {
    std::string h(unicode::trim(raw));
    if (!is_valid_header_name(h))
      return err("'capabilities.http.headers' entry '" + h + "' is not a valid HTTP header name");
    if (is_broker_owned_header(h)) {
      return err("'capabilities.http.headers' entry '" + h +
                 "' is set by the broker and cannot be declared; name a credential instead");
    }
    cap.headers.insert(unicode::ascii_lower(h));
  }
  return cap;
}

ombry::Result<BlobCapability, std::string> parse_blob(const Json& v) {
  if (!v.is_object()) return err(std::string("'capabilities' entry 'blob' must be an object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != "read") {
      return err("'capabilities.blob' key '" + it.key() + "' is not recognized; accepted: read");
    }
  }
  const Json* read = json_member(v, "read");
  if (!read) return err(std::string("'capabilities.blob' must name 'read'"));
  if (!read->is_boolean()) return err(std::string("'capabilities.blob.read' must be a boolean"));
  return BlobCapability{read->get<bool>()};
}

int rank(CapabilityDenied::Kind k) {
  switch (k) {
    case CapabilityDenied::Kind::HostNotAllowed:
      return 1;
    case CapabilityDenied::Kind::PathNotAllowed:
      return 2;
    case CapabilityDenied::Kind::MethodNotAllowed:
      return 3;
    case CapabilityDenied::Kind::CredentialNotDeclared:
      return 4;
    case CapabilityDenied::Kind::HeaderNotAllowed:
      return 5;
    default:
      return 0;
  }
}

bool path_escapes(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return true;
  std::string lower = unicode::ascii_lower(path);
  for (auto enc : {"%2e", "%2f", "%5c"})
    if (lower.find(enc) != std::string::npos) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// The first check this capability fails, or nothing when it permits.
std::optional<CapabilityDenied> try_capability(const HttpCapability& cap, std::string_view url,
                                               std::string_view method,
                                               std::optional<std::string_view> credential,
                                               std::span<const std::string> headers) {
  using K = CapabilityDenied::Kind;
  auto parts = split_url(url);
  bool host_ok = false;
  if (parts.ok()) {
    for (const auto& h : cap.hosts)
      host_ok = host_ok || h.matches(parts->scheme, parts->host, parts->port);
  }
  if (!host_ok) return CapabilityDenied{K::HostNotAllowed, std::string(url), {}};

  if (!cap.path_prefixes.empty()) {
    std::string path = url_path(url);
    bool prefixed = false;
    for (const auto& p : cap.path_prefixes) prefixed = prefixed || path.starts_with(p);
    if (path_escapes(path) || !prefixed) return CapabilityDenied{K::PathNotAllowed, path, {}};
  }

  bool method_ok = cap.methods.empty() ? (method == "GET" || method == "HEAD")
                                       : cap.methods.count(std::string(method)) > 0;
  if (!method_ok) return CapabilityDenied{K::MethodNotAllowed, std::string(method), {}};

  if (credential && cap.credentials.count(std::string(*credential)) == 0)
    return CapabilityDenied{K::CredentialNotDeclared, std::string(*credential), {}};

  for (const auto& h : headers) {
    if (cap.headers.count(unicode::ascii_lower(unicode::trim(h))) == 0)
      return CapabilityDenied{K::HeaderNotAllowed, h, {}};
  }
  return std::nullopt;
}

}  // namespace

std::string CapabilityDenied::message() const {
  switch (kind) {
    case Kind::NotDeclared:
      return "asked for a '" + subject + "' capability its Definition does not declare";
    case Kind::HostNotAllowed:
      return "tried to reach '" + subject + "', which its declared capability does not name";
    case Kind::PathNotAllowed:
      return "tried to reach path '" + subject + "', which is outside its declared path_prefixes";
    case Kind::MethodNotAllowed:
      return "tried to issue " + subject + ", which its declared capability does not permit";
    case Kind::CredentialNotDeclared:
      return "asked for credential '" + subject + "', which its declared capability does not name";
    case Kind::CredentialHostMismatch:
      return "tried to send credential '" + subject + "' to '" + url +
             "' \u2014 it declares both, but no single capability pairs them";
    case Kind::HeaderNotAllowed:
      return "tried to set header '" + subject + "', which its declared capability does not name";
  }
  return {};
}

ombry::Result<Declaration, std::string> Declaration::parse(const Json& capabilities) {
  if (!capabilities.is_array())
    return err(std::string("'capabilities' must be an array of capability objects"));
  Declaration out;
  for (const auto& entry : capabilities) {
    if (!entry.is_object()) return err(std::string("each 'capabilities' entry must be an object"));
    if (entry.size() != 1) {
      return err(std::string(
          "each 'capabilities' entry must name exactly one capability, e.g. {\"http\": \u2026}"));
    }
    const auto& key = entry.begin().key();
    const Json& value = entry.begin().value();
    if (key == "blob") {
      if (out.blob) return err(std::string("'capabilities' declares 'blob' more than once"));
      out.blob = TRY(parse_blob(value));
    } else if (key == "http") {
      out.http.push_back(TRY(parse_http(value)));
    } else {
      return err("'capabilities' entry '" + key + "' is not recognized; accepted: http, blob");
    }
  }
  return out;
}

ombry::Result<void, CapabilityDenied> Declaration::permits(
    std::string_view url, std::string_view method, std::optional<std::string_view> credential,
    std::span<const std::string> headers) const {
  if (http.empty()) return err(CapabilityDenied{CapabilityDenied::Kind::NotDeclared, "http", {}});
  std::optional<CapabilityDenied> held;
  for (const auto& cap : http) {
    auto denial = try_capability(cap, url, method, credential, headers);
    if (!denial) return {};
    // The furthest-reaching capability explains the refusal; ties keep the earliest.
    if (!held || rank(denial->kind) > rank(held->kind)) held = std::move(denial);
  }
  if (credential && held->kind == CapabilityDenied::Kind::CredentialNotDeclared) {
    for (const auto& cap : http) {
      if (cap.credentials.count(std::string(*credential))) {
        return err(CapabilityDenied{CapabilityDenied::Kind::CredentialHostMismatch,
                                    std::string(*credential), std::string(url)});
      }
    }
  }
  return err(std::move(*held));
}

ombry::Result<std::vector<std::string>, std::string> string_list(const Json* value,
                                                                 std::string_view field) {
  std::vector<std::string> out;
  if (!value || value->is_null()) return out;
  if (!value->is_array())
    return err("'capabilities.http." + std::string(field) + "' must be an array of strings");
  for (const auto& e : *value) {
    if (!e.is_string())
      return err("'capabilities.http." + std::string(field) + "' entries must be strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

ombry::Result<std::optional<std::uint64_t>, std::string> transfer_limit(const Json* runtime_limits,
                                                                        std::string_view key) {
  std::optional<std::uint64_t> none;
  if (!runtime_limits || !runtime_limits->is_object()) return none;
  const Json* v = json_member(*runtime_limits, key);
  if (!v || v->is_null()) return none;
  std::string k(key);
  auto n = json_as_u64(*v);
  if (!n) {
    return err("runtime_limits." + k + " must be a positive integer byte count, got " +
               json_text(*v));
  }
  if (*n == 0) {
    return err("runtime_limits." + k +
               " is 0 \u2014 a transfer ceiling of zero bytes admits nothing; omit it for the " +
               std::to_string(kDefaultTransfer) + "-byte default");
  }
  if (*n > kMaxTransfer) {
    return err("runtime_limits." + k + " is " + std::to_string(*n) + ", above the " +
               std::to_string(kMaxTransfer) +
               "-byte (32 MiB) hard maximum for one brokered transfer \u2014 refused rather than "
               "clamped");
  }
  return std::optional<std::uint64_t>(*n);
}

ombry::Result<void, std::string> validate_transfer_limits(const Json* runtime_limits) {
  TRY(transfer_limit(runtime_limits, "max_response_bytes"));
  TRY(transfer_limit(runtime_limits, "max_request_bytes"));
  return {};
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_broker_owned_header(std::string_view name) {
  std::string h = unicode::ascii_lower(unicode::trim(name));
  return h == "host" || h == "cookie" || h == "authorization" || h == "proxy-authorization";
}

}  // namespace ombry_core::types::capability
