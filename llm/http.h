// The HTTP transport of the clients, over libcurl: one POST with ordered
// headers, http and https only, no redirects followed, a body cap, and a
// line reader for streamed replies with line, turn and idle limits. Every
// call builds its own handle; nothing is shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ombry_llm {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxBody = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxLine = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxTurn = 64 * 1024 * 1024;

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // No byte for this long while waiting for the head or the body fails.
  std::chrono::milliseconds idle_timeout{120000};
  // One limit on the whole exchange, when set.
  std::optional<std::chrono::nanoseconds> total_timeout;
  std::size_t max_body = kMaxBody;
  std::size_t max_line = kMaxLine;
  std::size_t max_turn = kMaxTurn;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<std::string> retry_after;
};

struct HttpFailure {
  enum class Kind : std::uint8_t {
    Transport,  // before a response: resolution, connection, TLS, sending
    Timeout,
    Body,  // reading the body failed or it exceeded the cap
  };
  Kind kind = Kind::Transport;
  std::string message;
};

// POST; "Content-Type: application/json" first, then `headers` in order.
// Error statuses come back as responses.
ombry::Result<HttpResponse, HttpFailure> http_post(const std::string& url, const Headers& headers,
                                                   const std::string& body,
                                                   const HttpOptions& options = {});

// Reads a streamed body one line at a time (terminator removed).
class LineReader {
 public:
  virtual ~LineReader() = default;
  // nothing at the end of the body; an error text when a line cannot be read.
  virtual std::optional<ombry::Result<std::string, std::string>> next() = 0;
};

struct StreamOpen {
  long status = 0;  // set when the failure is an error status
  HttpFailure failure;
};

// POST whose body is read line by line; an error status (400 and above)
// fails before the body is read.
ombry::Result<std::unique_ptr<LineReader>, StreamOpen> http_post_stream(
    const std::string& url, const Headers& headers, const std::string& body,
    const HttpOptions& options = {});

// Whether the URL may carry a secret: https, or http to a loopback host.
// Anything else gives the reason. Only http and https are spoken at all.
std::optional<std::string> key_url_problem(const std::string& url);
// Whether the URL's scheme is http or https.
std::optional<std::string> scheme_problem(const std::string& url);

}  // namespace ombry_llm
