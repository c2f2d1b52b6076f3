// What a sandboxed tool may reach through the egress broker: the capability
// declaration of a tool (`capabilities`), its transfer ceilings
// (`runtime_limits`), and the URL and host rules both rest on. Everything
// here compares text; nothing resolves names or addresses. Parse failures
// are plain message texts that callers wrap in their own errors.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/json.h"

namespace ombry_core::types::capability {

// Scheme and host in lower case (an IPv6 literal keeps its brackets).
struct UrlParts {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const UrlParts&) const = default;
};

// Splits an absolute URL. The authority may not hold a backslash, '%', white
// space or controls: such URLs are read differently by different parsers.
ombry::Result<UrlParts, std::string> split_url(std::string_view url);
// The path, "/" when there is none; query and fragment excluded.
std::string url_path(std::string_view url);

struct AllowedHost {
  std::string pattern;  // lower case; an exact host or "*." + domain
  std::optional<std::string> scheme;
  std::optional<std::uint16_t> port;

  // A URL-prefix entry such as "https://*.a.b:8443"; the port is always set.
  static ombry::Result<AllowedHost, std::string> parse_labeled(std::string_view entry,
                                                               std::string_view label);
  // A bare host name, without scheme or port.
  static ombry::Result<AllowedHost, std::string> parse_host_pattern(std::string_view text,
                                                                    std::string_view label);
  bool matches(std::string_view scheme, std::string_view host, std::uint16_t port) const;
  bool permits_url(std::string_view url) const;

  bool operator==(const AllowedHost&) const = default;
};

struct HttpCapability {
  std::vector<AllowedHost> hosts;  // never empty
  std::set<std::string> methods;   // upper case
  std::vector<std::string> path_prefixes;
  std::set<std::string> credentials;
  std::set<std::string> headers;  // lower case
  bool operator==(const HttpCapability&) const = default;
};

struct BlobCapability {
  bool read = false;
  bool operator==(const BlobCapability&) const = default;
};

struct CapabilityDenied {
  enum class Kind : std::uint8_t {
    NotDeclared,
    HostNotAllowed,
    PathNotAllowed,
    MethodNotAllowed,
    CredentialNotDeclared,
    CredentialHostMismatch,
    HeaderNotAllowed,
  };
  Kind kind;
  std::string subject;  // the capability kind, URL, path, method, credential or header
  std::string url;      // CredentialHostMismatch only

  std::string message() const;
  bool operator==(const CapabilityDenied&) const = default;
};

struct Declaration {
  std::vector<HttpCapability> http;
  std::optional<BlobCapability> blob;

  static ombry::Result<Declaration, std::string> parse(const Json& capabilities);
  // Whether one outbound request is covered; `method` is compared as given.
  ombry::Result<void, CapabilityDenied> permits(std::string_view url, std::string_view method,
                                                std::optional<std::string_view> credential,
                                                std::span<const std::string> headers) const;

  bool operator==(const Declaration&) const = default;
};

// Absent or null gives the empty list.
ombry::Result<std::vector<std::string>, std::string> string_list(const Json* value,
                                                                 std::string_view field);

// The byte ceiling under `key`, when one is given (1 to 32 MiB).
ombry::Result<std::optional<std::uint64_t>, std::string> transfer_limit(const Json* runtime_limits,
                                                                        std::string_view key);
ombry::Result<void, std::string> validate_transfer_limits(const Json* runtime_limits);

// HTTP/1.1 token characters, at least one.
bool is_valid_header_name(std::string_view name);
// Host, Cookie, Authorization and Proxy-Authorization are set by the broker.
bool is_broker_owned_header(std::string_view name);

}  // namespace ombry_core::types::capability
