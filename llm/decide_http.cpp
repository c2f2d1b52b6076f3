// Decision services over HTTP and Cloudflare Workers AI.
#include "core/unicode.h"
#include "llm/decide.h"
#include "llm/toolcall.h"

namespace ombry_llm {

namespace {

namespace uni = ombry_core::unicode;
using ombry_core::decide::Clock;
using ombry_core::decide::whole_millis;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::uint64_t> parse_retry_after(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  for (char c : *raw)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  std::string_view v = uni::trim(*raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The first 500 characters of a text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
    auto c = uni::decode_utf8(text, pos);
    pos += c ? c->len : 1;
  }
  return std::string(text.substr(0, pos));
}

std::string error_message(const std::string& body) {
  auto v = parse_json(body);
  if (v.ok()) {
    std::optional<std::string> msg;
    bool to_cloudflare = false;
    if (const Json* m = at_pointer(*v, "/error/message")) {
      if (m->is_string())
        msg = m->get<std::string>();
      else
        to_cloudflare = true;
    } else if (v->is_object()) {
      auto e = v->find("error");
      auto m2 = v->find("message");
      auto d = v->find("detail");
      if (e != v->end() && e->is_string())
        msg = e->get<std::string>();
      else if (m2 != v->end()) {
        if (m2->is_string())
          msg = m2->get<std::string>();
        else
          to_cloudflare = true;
      } else if (d != v->end() && d->is_string())
        msg = d->get<std::string>();
    }
    (void)to_cloudflare;
    if (!msg) msg = cloudflare_errors(*v);
    if (msg) return *msg;
  }
  std::string_view t = uni::trim(body);
  return t.empty() ? std::string("(empty body)") : first_chars(t, 500);
}

}  // namespace

std::string quorvadel_url(std::string_view url) {
  std::string u(trim_slashes(uni::trim(url)));
  if (ends_with(u, "/quorvadel")) return u;
  if (ends_with(u, "/v1")) return u + "/quorvadel";
  return u + "/v1/quorvadel";
}

ombry::Result<PostReply, DecideError> post(const std::string& provider, const std::string& url,
                                           const Headers& headers, const Json& body,
                                           Duration limit) {
  if (limit.count() <= 0)
    return ombry::err(DecideError::deadline_exceeded(provider + ": no budget left"));
  HttpOptions options;
  options.total_timeout = limit;
  auto r = http_post(url, headers, dump(body), options);
  auto transport_err = [&](const HttpFailure& f) {
    if (f.kind == HttpFailure::Kind::Timeout)
      return DecideError::deadline_exceeded(provider + ": no answer within " +
                                            std::to_string(whole_millis(limit)) + " ms");
    return DecideError::provider_failed(provider, f.message, std::nullopt, true);
  };
  if (!r.ok()) return ombry::err(transport_err(r.error()));
  if (!uni::is_valid_utf8(r->body))
    return ombry::err(transport_err({HttpFailure::Kind::Body, "response body is not valid UTF-8"}));
  PostReply reply;
  reply.status = static_cast<std::uint16_t>(r->status);
  reply.retry_after = parse_retry_after(r->retry_after);
  reply.body = std::move(r->body);
  return reply;
}

ombry::Result<Json, DecideError> check_status(const std::string& provider, const PostReply& reply) {
  if (reply.status >= 200 && reply.status <= 299) {
    auto v = parse_json(reply.body);
    if (!v.ok())
      return ombry::err(
          DecideError::malformed_answer(provider + ": response is not JSON: " + v.error()));
    return std::move(*v);
  }
  if (reply.status == 429)
    return ombry::err(DecideError::rate_limited(provider, reply.retry_after));
  return ombry::err(DecideError::provider_failed(provider, error_message(reply.body), reply.status,
                                                 reply.status >= 500));
}

std::optional<std::string> cloudflare_errors(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto errors = value.find("errors");
  if (errors == value.end() || !errors->is_array() || errors->empty()) return std::nullopt;
  std::string out;
  for (const auto& el : *errors) {
    if (!out.empty()) out += "; ";
    auto msg = el.is_object() ? el.find("message") : el.end();
    if (el.is_object() && msg != el.end() && msg->is_string()) {
      auto code = el.find("code");
      if (code != el.end())
        out += dump(*code) + ": " + msg->get<std::string>();
      else
        out += msg->get<std::string>();
    } else {
      out += dump(el);
    }
  }
  return out;
}

QuorvadelHttp::QuorvadelHttp(std::string label, std::string url, std::string model,
                             std::optional<std::string> key, Headers headers)
    : label_(std::move(label)),
      url_(quorvadel_url(url)),
      model_(std::move(model)),
      headers_(std::move(headers)) {
  if (key && !uni::trim(*key).empty()) key_ = std::move(key);
}

DecideResult QuorvadelHttp::decide(const DecideRequest& request) const {
  OMBRY_TRY(request.validate());
  auto start = Clock::now();
  Duration limit = request.timeout.value_or(timeout_);
  Headers headers = headers_;
  if (key_) headers.emplace_back("Authorization", "Bearer " + *key_);
  auto reply = OMBRY_TRY(post(label_, url_, headers, request.to_wire(model_), limit));
  Json value = OMBRY_TRY(check_status(label_, reply));
  return Decision::from_wire(request, value, label_, model_, true, start);
}

CloudflareWorkersAi::CloudflareWorkersAi(std::string account_id, std::string token,
                                         std::string model)
    : account_id_(std::move(account_id)), token_(std::move(token)), model_(std::move(model)) {}

DecideResult CloudflareWorkersAi::decide(const DecideRequest& request) const {
  OMBRY_TRY(request.validate());
  auto start = Clock::now();
  Duration limit = request.timeout.value_or(timeout_);
  std::string base = base_;
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/accounts/" + account_id_ + "/ai/run/" + model_;
  auto reply = OMBRY_TRY(post("cloudflare", url, {{"Authorization", "Bearer " + token_}},
                              request.to_wire(std::nullopt), limit));
  Json value = OMBRY_TRY(check_status("cloudflare", reply));
  auto success = value.is_object() ? value.find("success") : value.end();
  if (!value.is_object() || success == value.end() || !success->is_boolean() ||
      !success->get<bool>())
    return ombry::err(DecideError::provider_failed(
        "cloudflare", cloudflare_errors(value).value_or("success was not true"), reply.status,
        false));
  auto result = value.find("result");
  if (result == value.end())
    return ombry::err(DecideError::malformed_answer("cloudflare: response has no `result`"));
  return Decision::from_wire(request, *result, "cloudflare", model_, true, start);
}

}  // namespace ombry_llm
