// URL splitting, allowed hosts, capability declarations and transfer limits.
#include <gtest/gtest.h>

#include "core/types/capability.h"

namespace ombry_core {
namespace {

using namespace types::capability;

TEST(SplitUrl, Parts) {
  struct Case {
    const char* url;
    UrlParts parts;
  };
  const Case cases[] = {
      {"https://someone@API.A.B:8443/api?q=1", {"https", "api.a.b", 8443}},
      {"http://a.b", {"http", "a.b", 80}},
      {"https://a.b", {"https", "a.b", 443}},
      {"https://[::1]/x", {"https", "[::1]", 443}},
      {"https://[::1]:8080", {"https", "[::1]", 8080}},
      {"https://h:+80", {"https", "h", 80}},
      {"https://h:0080", {"https", "h", 80}},
      {"ftp://h", {"ftp", "h", 80}},
      // The scheme is lower-cased before its default port is chosen.
      {"HTTPS://h", {"https", "h", 443}},
      {"https://\xc3\x89X.b", {"https", "\xc3\xa9x.b", 443}},
  };
  for (const auto& c : cases) {
    auto r = split_url(c.url);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
    EXPECT_EQ(*r, c.parts) << c.url;
  }
}

TEST(SplitUrl, Failures) {
  struct Case {
    const char* url;
    const char* reason;
  };
  const Case cases[] = {
      {"a.b/x", "not an absolute URL"},
      {"https:///x", "no host"},
      {"https://user@/x", "no host"},
      {"https://[::1", "unterminated IPv6 literal"},
      {"https://[::1]x", "unexpected text after IPv6 literal"},
      {"https://h:99999", "port is not a number"},
      {"https://h:", "port is not a number"},
      {"https://h:-1", "port is not a number"},
      // Authorities that parsers read differently are refused outright.
      {"https://good.example\\@evil.example/", "authority contains a backslash"},
      {"https://evil.example%2f@good.example/", "authority contains '%'"},
      {"https://a.b c/", "authority contains white space or a control character"},
      {"https://a.b\t/", "authority contains white space or a control character"},
      {"https://a.b\xc2\xa0/", "authority contains white space or a control character"},
  };
  for (const auto& c : cases) {
    auto r = split_url(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().substr(r.error().find("\": ") + 3), c.reason) << c.url;
  }
  EXPECT_EQ(split_url("a.b/x").error(), "url \"a.b/x\": not an absolute URL");
  EXPECT_EQ(split_url("https://a.b\t/").error().substr(0, 18), "url \"https://a.b\\t");
  // A backslash in the path is the path's business, not the authority's.
  EXPECT_TRUE(split_url("https://a.b/x\\y").ok());
}

TEST(UrlPath, Paths) {
  EXPECT_EQ(url_path("https://h/a/b?x=1#f"), "/a/b");
  EXPECT_EQ(url_path("https://h"), "/");
  EXPECT_EQ(url_path("https://h?x=/a"), "/");
  EXPECT_EQ(url_path("https://h#/a"), "/");
  EXPECT_EQ(url_path("/rel/x"), "/rel/x");
}

TEST(AllowedHost, ParseLabeled) {
  auto a = AllowedHost::parse_labeled("https://API.A.B/", "l");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (AllowedHost{"api.a.b", "https", 443}));
  EXPECT_EQ(AllowedHost::parse_labeled("http://h:8080", "l")->port, 8080);
  EXPECT_EQ(AllowedHost::parse_labeled("https://*.a.b", "l")->pattern, "*.a.b");
  EXPECT_EQ(AllowedHost::parse_labeled("https://[::1]:443", "l")->pattern, "[::1]");
  struct Case {
    const char* entry;
    const char* reason;
  };
  const Case cases[] = {
      {"a.b", "must be a URL with a scheme, e.g. https://api.example.com"},
      {"HTTPS://h", "scheme must be http or https"},
      {"ftp://a.b", "scheme must be http or https"},
      {"https://h/api", "must not include a path \u2014 this allows hosts, not paths"},
      {"https://h:x", "port is not a number"},
      {"https://[::1]", "port is not a number"},
      {"https://:443", "host is empty"},
      {"https://", "host is empty"},
      {"https://*",
       "a bare '*' allows the whole internet \u2014 name the hosts, or omit the allowlist entirely "
       "to say so explicitly"},
  };
  for (const auto& c : cases) {
    auto r = AllowedHost::parse_labeled(c.entry, "capabilities.http.hosts");
    ASSERT_FALSE(r.ok()) << c.entry;
    EXPECT_EQ(r.error(),
              std::string("capabilities.http.hosts entry \"") + c.entry + "\": " + c.reason);
  }
}

TEST(AllowedHost, ParseHostPatternAndMatch) {
  auto p = AllowedHost::parse_host_pattern(" API.A.B ", "pair");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (AllowedHost{"api.a.b", std::nullopt, std::nullopt}));
  EXPECT_NE(AllowedHost::parse_host_pattern("h:443", "pair").error().find("must not carry a port"),
            std::string::npos);
  EXPECT_NE(AllowedHost::parse_host_pattern("https://h", "pair").error().find("bare hostname"),
            std::string::npos);
  EXPECT_EQ(AllowedHost::parse_host_pattern("*", "pair").error(),
            "pair host \"*\": a bare '*' pairs this credential with every host \u2014 name the "
            "host, or omit the pairing to allow any host the grant already permits");
  EXPECT_EQ(AllowedHost::parse_host_pattern("  ", "pair").error(),
            "pair host \"  \": host is empty");

  AllowedHost suffix{"*.a.b", std::nullopt, std::nullopt};
  EXPECT_TRUE(suffix.matches("http", "x.a.b", 1));
  EXPECT_TRUE(suffix.matches("https", "Y.X.A.B", 443));
  EXPECT_FALSE(suffix.matches("https", "a.b", 443));
  AllowedHost exact{"api.a.b", "https", 443};
  EXPECT_FALSE(exact.matches("http", "api.a.b", 443));
  EXPECT_FALSE(exact.matches("https", "api.a.b", 8443));
  EXPECT_TRUE(exact.permits_url("https://api.a.b/x"));
  EXPECT_TRUE(exact.permits_url("HTTPS://API.A.B/x"));
  EXPECT_FALSE(exact.permits_url("https://api.a.b\\@x/"));
}

Declaration parse(const char* json) {
  auto r = Declaration::parse(Json::parse(json));
  if (!r.ok()) ADD_FAILURE() << json << ": " << r.error();
  return r.ok() ? *r : Declaration{};
}

TEST(Declaration, ParseFailures) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "'capabilities' must be an array of capability objects"},
      {R"([5])", "each 'capabilities' entry must be an object"},
      {R"([{"http":{},"blob":{}}])",
       "each 'capabilities' entry must name exactly one capability, e.g. {\"http\": \u2026}"},
      {R"([{"ftp":{}}])", "'capabilities' entry 'ftp' is not recognized; accepted: http, blob"},
      {R"([{"http":{}}])", "'capabilities.http.hosts' must be a non-empty array of URL prefixes"},
      {R"([{"http":[]}])", "'capabilities' entry 'http' must be an object"},
      {R"([{"http":{"hosts":["https://a.b"],"port":1}}])",
       "'capabilities.http' key 'port' is not recognized; accepted: hosts, methods, path_prefixes, "
       "credentials, headers"},
      {R"([{"http":{"hosts":["https://a.b",1]}}])",
       "'capabilities.http.hosts' entries must be strings"},
      {R"([{"http":{"hosts":["ftp://a.b"]}}])",
       "capabilities.http.hosts entry \"ftp://a.b\": scheme must be http or https"},
      {R"([{"blob":{"read":true}},{"blob":5}])", "'capabilities' declares 'blob' more than once"},
      {R"([{"blob":{}}])", "'capabilities.blob' must name 'read'"},
      {R"([{"blob":5}])", "'capabilities' entry 'blob' must be an object"},
      {R"([{"blob":{"read":1}}])", "'capabilities.blob.read' must be a boolean"},
      {R"([{"blob":{"a":1,"read":true}}])",
       "'capabilities.blob' key 'a' is not recognized; accepted: read"},
      {R"([{"http":{"hosts":["https://a.b"],"methods":["options"]}}])",
       "'capabilities.http.methods' entry 'OPTIONS' is not an HTTP method this build issues; "
       "accepted: GET, HEAD, POST, PUT, PATCH, DELETE"},
      {R"([{"http":{"hosts":["https://a.b"],"methods":"GET"}}])",
       "'capabilities.http.methods' must be an array of strings"},
      {R"([{"http":{"hosts":["https://a.b"],"credentials":[1]}}])",
       "'capabilities.http.credentials' entries must be strings"},
      {R"([{"http":{"hosts":["https://a.b"],"path_prefixes":["v"]}}])",
       "'capabilities.http.path_prefixes' entry 'v' must start with '/'"},
      {R"([{"http":{"hosts":["https://a.b"],"headers":["Authorization"]}}])",
       "'capabilities.http.headers' entry 'Authorization' is set by the broker and cannot be "
       "declared; name a credential instead"},
      {R"([{"http":{"hosts":["https://a.b"],"headers":["X Trace"]}}])",
       "'capabilities.http.headers' entry 'X Trace' is not a valid HTTP header name"},
  };
  for (const auto& c : cases) {
    auto r = Declaration::parse(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

TEST(Declaration, ParseNormalises) {
  auto ok = parse(R"([{"http":{"hosts":["https://a.b"],"methods":[" get ","GET","post"],
                      "headers":[" X-Trace "],"credentials":["k"]}},{"blob":{"read":false}}])");
  ASSERT_EQ(ok.http.size(), 1u);
  EXPECT_EQ(ok.http[0].methods, (std::set<std::string>{"GET", "POST"}));
  EXPECT_EQ(ok.http[0].headers, (std::set<std::string>{"x-trace"}));
  ASSERT_TRUE(ok.blob);
  EXPECT_FALSE(ok.blob->read);
  auto empty = parse("[]");
  EXPECT_TRUE(empty.http.empty() && !empty.blob);
  EXPECT_EQ(empty.permits("https://a.b", "GET", {}, {}).error().message(),
            "asked for a 'http' capability its Definition does not declare");
}

TEST(Declaration, Permits) {
  using K = CapabilityDenied::Kind;
  auto host_only = parse(R"([{"http":{"hosts":["https://a.b"]}}])");
  auto paths = parse(R"([{"http":{"hosts":["https://a.b"],"path_prefixes":["/v"]}}])");
  auto pair = parse(R"([{"http":{"hosts":["https://a.b"],"credentials":["k1"]}},
                        {"http":{"hosts":["https://c.d"]}}])");
  auto headers = parse(R"([{"http":{"hosts":["https://a.b"],"headers":["x-trace"]}}])");
  struct Case {
    const Declaration* d;
    const char* url;
    const char* method;
    std::optional<std::string_view> credential;
    std::vector<std::string> headers;
    std::optional<CapabilityDenied> denial;
  };
  const Case cases[] = {
      {&host_only, "https://a.b/x", "GET", {}, {}, std::nullopt},
      {&host_only,
       "https://a.b/x",
       "POST",
       {},
       {},
       CapabilityDenied{K::MethodNotAllowed, "POST", {}}},
      {&host_only,
       "http://a.b/x",
       "GET",
       {},
       {},
       CapabilityDenied{K::HostNotAllowed, "http://a.b/x", {}}},
      {&host_only,
       "not a url",
       "GET",
       {},
       {},
       CapabilityDenied{K::HostNotAllowed, "not a url", {}}},
      {&paths, "https://a.b/v/x", "GET", {}, {}, std::nullopt},
      {&paths, "https://a.b/vx", "GET", {}, {}, std::nullopt},
      {&paths,
       "https://a.b/v/../admin",
       "GET",
       {},
       {},
       CapabilityDenied{K::PathNotAllowed, "/v/../admin", {}}},
      {&paths,
       "https://a.b/v/%2E%2E/x",
       "GET",
       {},
       {},
       CapabilityDenied{K::PathNotAllowed, "/v/%2E%2E/x", {}}},
      {&paths, "https://a.b/v\\x", "GET", {}, {}, CapabilityDenied{K::PathNotAllowed, "/v\\x", {}}},
      {&paths, "https://a.b/w", "GET", {}, {}, CapabilityDenied{K::PathNotAllowed, "/w", {}}},
      {&paths, "https://a.b?q=/v", "GET", {}, {}, CapabilityDenied{K::PathNotAllowed, "/", {}}},
      {&pair,
       "https://c.d/",
       "GET",
       "k1",
       {},
       CapabilityDenied{K::CredentialHostMismatch, "k1", "https://c.d/"}},
      {&pair,
       "https://c.d/",
       "GET",
       "k2",
       {},
       CapabilityDenied{K::CredentialNotDeclared, "k2", {}}},
      {&pair, "https://a.b/", "GET", "k1", {}, std::nullopt},
      {&host_only,
       "https://a.b/",
       "GET",
       {},
       {"X-Trace"},
       CapabilityDenied{K::HeaderNotAllowed, "X-Trace", {}}},
      {&headers, "https://a.b/", "GET", {}, {" X-Trace "}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = c.d->permits(c.url, c.method, c.credential, c.headers);
    if (!c.denial) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), *c.denial) << c.url << ": " << r.error().message();
    }
  }
  EXPECT_EQ(CapabilityDenied({K::CredentialHostMismatch, "k1", "u"}).message(),
            "tried to send credential 'k1' to 'u' \u2014 it declares both, but no single "
            "capability pairs them");
}

TEST(TransferLimits, Ceilings) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {R"({"max_request_bytes":0})",
       "runtime_limits.max_request_bytes is 0 \u2014 a transfer ceiling of zero bytes admits "
       "nothing; omit it for the 1048576-byte default"},
      {R"({"max_response_bytes":33554433})",
       "runtime_limits.max_response_bytes is 33554433, above the 33554432-byte (32 MiB) hard "
       "maximum for one brokered transfer \u2014 refused rather than clamped"},
      {R"({"max_response_bytes":33554432})", nullptr},
      {R"({"max_request_bytes":null})", nullptr},
      {R"({"max_request_bytes":1024.0})",
       "runtime_limits.max_request_bytes must be a positive integer byte count, got 1024.0"},
      {R"({"max_request_bytes":"1k"})",
       "runtime_limits.max_request_bytes must be a positive integer byte count, got \"1k\""},
      {R"({"max_request_bytes":-5,"max_response_bytes":0})",
       "runtime_limits.max_response_bytes is 0 \u2014 a transfer ceiling of zero bytes admits "
       "nothing; omit it for the 1048576-byte default"},
      {R"([1])", nullptr},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    auto r = validate_transfer_limits(&v);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  Json v = Json::parse(R"({"max_request_bytes":4096})");
  EXPECT_EQ(*transfer_limit(&v, "max_request_bytes"), 4096u);
  EXPECT_FALSE(*transfer_limit(nullptr, "max_request_bytes"));
  EXPECT_TRUE(is_valid_header_name("X-Trace_1!#$%&'*+.^`|~"));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_FALSE(is_valid_header_name("a:b"));
  EXPECT_TRUE(is_broker_owned_header(" Proxy-Authorization "));
  EXPECT_FALSE(is_broker_owned_header("x-host"));
}

}  // namespace
}  // namespace ombry_core
