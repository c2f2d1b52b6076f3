#include "llm/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "core/unicode.h"
#include "llm/base.h"

namespace ombry_llm {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  Easy() : h(curl_easy_init()) {}
  ~Easy() {
    if (h) curl_easy_cleanup(h);
    if (headers) curl_slist_free_all(headers);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

struct Sink {
  std::string body;
  std::size_t cap = kMaxBody;
  bool over = false;
  std::optional<std::string> retry_after;
  bool head_done = false;
  long head_status = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (s->body.size() + len > s->cap) {
    s->over = true;
    return 0;  // aborts the transfer
  }
  s->body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    auto sp = line.find(' ');
    s->head_status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    s->retry_after.reset();
  } else if (line == "\r\n" || line == "\n") {
    if (s->head_status >= 200) s->head_done = true;
  } else {
    auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        ombry_core::unicode::ascii_iequals(line.substr(0, colon), "retry-after")) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
      s->retry_after = std::string(v);
    }
  }
  return size * n;
}

long clamp_ms(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1) return 1;
  return ms > INT_MAX ? INT_MAX : static_cast<long>(ms);
}

bool configure(Easy& e, const std::string& url, const Headers& headers, const std::string& body,
               const HttpOptions& options, Sink& sink, char* errbuf) {
  if (!e.h) return false;
  e.headers = curl_slist_append(e.headers, "Content-Type: application/json");
  for (const auto& [name, value] : headers)
    e.headers = curl_slist_append(e.headers, (name + ": " + value).c_str());
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_POST, 1L);
  curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(options.connect_timeout));
  curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(
      e.h, CURLOPT_LOW_SPEED_TIME,
      std::max(
          1L, static_cast<long>(
                  std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count())));
  if (options.total_timeout) {
    curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, clamp_ms(*options.total_timeout));
    curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(clamp_ms(*options.total_timeout), clamp_ms(options.connect_timeout)));
  }
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  errbuf[0] = '\0';
  return true;
}

std::string curl_text(CURLcode rc, const char* errbuf) {
  return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

HttpFailure failure_of(CURLcode rc, const char* errbuf, const Sink& sink) {
  if (sink.over)
    return {HttpFailure::Kind::Body,
            "response body exceeds " + std::to_string(sink.cap) + " bytes"};
  if (rc == CURLE_OPERATION_TIMEDOUT) return {HttpFailure::Kind::Timeout, curl_text(rc, errbuf)};
  if (sink.head_done || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE)
    return {HttpFailure::Kind::Body, curl_text(rc, errbuf)};
  return {HttpFailure::Kind::Transport, curl_text(rc, errbuf)};
}

// Pull-driven line reading over the multi interface, so lines reach the
// caller while the reply is still arriving.
class CurlLineReader final : public LineReader {
 public:
  CurlLineReader(std::unique_ptr<Easy> easy, std::unique_ptr<Sink> sink, CURLM* multi,
                 const HttpOptions& options)
      : easy_(std::move(easy)), sink_(std::move(sink)), multi_(multi), options_(options) {}
  ~CurlLineReader() override {
    curl_multi_remove_handle(multi_, easy_->h);
    curl_multi_cleanup(multi_);
  }

  // Pumps until the head is complete or the transfer ended.
  bool pump_head(CURLcode& rc, std::string& error) {
    while (!sink_->head_done && !done_) pump_once();
    rc = result_;
    error = error_;
    return sink_->head_done;
  }
  Sink& sink() { return *sink_; }
  char* errbuf() { return errbuf_; }

  std::optional<ombry::Result<std::string, std::string>> next() override {
    using Line = ombry::Result<std::string, std::string>;
    std::string& buf = sink_->body;
    for (;;) {
      auto nl = buf.find('\n', scan_);
      if (nl != std::string::npos) {
        std::string line = buf.substr(head_, nl - head_);
        head_ = scan_ = nl + 1;
        // Drop consumed bytes now and then, not per line, so many short
        // lines cost linear time.
        if (head_ > 65536 && head_ * 2 > buf.size()) {
          buf.erase(0, head_);
          head_ = scan_ = 0;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Line(std::move(line));
      }
      scan_ = buf.size();
      if (buf.size() - head_ > options_.max_line)
        return Line(ombry::err("line exceeds " + std::to_string(options_.max_line) + " bytes"));
      if (done_) {
        if (!error_.empty()) return Line(ombry::err(error_));
        if (result_ != CURLE_OK) return Line(ombry::err(curl_text(result_, errbuf_)));
        if (head_ >= buf.size()) return std::nullopt;
        std::string last = buf.substr(head_);
        head_ = scan_ = buf.size();
        if (!last.empty() && last.back() == '\r') last.pop_back();
        return Line(std::move(last));
      }
      pump_once();
    }
  }

  char errbuf_[CURL_ERROR_SIZE] = {};

 private:
  void pump_once() {
    int running = 0;
    std::size_t before = sink_->body.size();
    curl_multi_perform(multi_, &running);
    std::size_t grown = sink_->body.size() - std::min(before, sink_->body.size());
    auto now = std::chrono::steady_clock::now();
    if (grown > 0) last_data_ = now;
    received_ += grown;
    if (received_ > options_.max_turn) {
      finish("stream exceeds " + std::to_string(options_.max_turn) + " bytes");
      return;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    if (!done_ && running == 0) done_ = true;
    if (done_) return;
    // Idle: no byte for the whole limit, counted from the last one.
    if (now - last_data_ >= options_.idle_timeout) {
      finish("no data received for " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_timeout)
                     .count()) +
             " ms");
      return;
    }
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  }
  void finish(std::string error) {
    done_ = true;
    error_ = std::move(error);
    result_ = CURLE_WRITE_ERROR;
  }

  std::unique_ptr<Easy> easy_;
  std::unique_ptr<Sink> sink_;
  CURLM* multi_;
  HttpOptions options_;
  std::size_t head_ = 0;  // first unconsumed byte of the buffer
  std::size_t scan_ = 0;  // where the search for a line break resumes
  std::size_t received_ = 0;
  bool done_ = false;
  std::string error_;
  std::chrono::steady_clock::time_point last_data_ = std::chrono::steady_clock::now();
  CURLcode result_ = CURLE_OK;
};

std::optional<std::string> host_of(const std::string& url, std::string& scheme) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK) {
      scheme = ombry_core::unicode::ascii_lower(s);
      curl_free(s);
    }
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

bool is_loopback(std::string host) {
  host = ombry_core::unicode::ascii_lower(host);
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

ombry::Result<HttpResponse, HttpFailure> http_post(const std::string& url, const Headers& headers,
                                                   const std::string& body,
                                                   const HttpOptions& options) {
  global_init();
  Easy e;
  Sink sink;
  sink.cap = options.max_body;
  char errbuf[CURL_ERROR_SIZE];
  if (!configure(e, url, headers, body, options, sink, errbuf))
    return ombry::err(HttpFailure{HttpFailure::Kind::Transport, "cannot create an HTTP handle"});
  CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) return ombry::err(failure_of(rc, errbuf, sink));
  HttpResponse r;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(sink.body);
  r.retry_after = std::move(sink.retry_after);
  return r;
}

ombry::Result<std::unique_ptr<LineReader>, StreamOpen> http_post_stream(
    const std::string& url, const Headers& headers, const std::string& body,
    const HttpOptions& options) {
  global_init();
  auto easy = std::make_unique<Easy>();
  auto sink = std::make_unique<Sink>();
  sink->cap = SIZE_MAX;  // the reader enforces its own line and turn caps
  CURLM* multi = curl_multi_init();
  if (!multi || !easy->h) {
    if (multi) curl_multi_cleanup(multi);
    return ombry::err(
        StreamOpen{0, {HttpFailure::Kind::Transport, "cannot create an HTTP handle"}});
  }
  // The body buffer must outlive the transfer: keep a copy in the reader.
  auto reader_body = std::make_shared<std::string>(body);
  Sink* sink_ptr = sink.get();
  Easy* easy_ptr = easy.get();
  auto reader = std::make_unique<CurlLineReader>(std::move(easy), std::move(sink), multi, options);
  configure(*easy_ptr, url, headers, *reader_body, options, *sink_ptr, reader->errbuf_);
  curl_easy_setopt(easy_ptr->h, CURLOPT_COPYPOSTFIELDS, reader_body->c_str());
  curl_multi_add_handle(multi, easy_ptr->h);
  CURLcode rc = CURLE_OK;
  std::string idle_error;
  bool head = reader->pump_head(rc, idle_error);
  if (!head && !idle_error.empty())
    return ombry::err(StreamOpen{0, {HttpFailure::Kind::Timeout, idle_error}});
  if (!head) {
    return ombry::err(StreamOpen{
        0, failure_of(rc == CURLE_OK ? CURLE_GOT_NOTHING : rc, reader->errbuf_, *sink_ptr)});
  }
  long status = sink_ptr->head_status;
  if (status >= 400) return ombry::err(StreamOpen{status, {HttpFailure::Kind::Transport, ""}});
  return std::unique_ptr<LineReader>(std::move(reader));
}

std::optional<std::string> scheme_problem(const std::string& url) {
  std::string scheme;
  auto host = host_of(url, scheme);
  if (!host || (scheme != "http" && scheme != "https"))
    return "unsupported URL " + debug_quoted(url) + " (only http and https are spoken)";
  return std::nullopt;
}

std::optional<std::string> key_url_problem(const std::string& url) {
  if (auto p = scheme_problem(url)) return p;
  std::string scheme;
  auto host = host_of(url, scheme);
  if (scheme == "http" && !is_loopback(*host))
    return "refusing to send a key over plain http to " + debug_quoted(url) +
           " (use https, or http to a loopback address)";
  return std::nullopt;
}

}  // namespace ombry_llm
