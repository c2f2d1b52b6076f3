#include "core/decide/error.h"

namespace ombry_core::decide {

DecideError DecideError::not_configured(std::string detail) {
  DecideError e;
  e.kind_ = DecideErrorKind::NotConfigured;
  e.detail_ = std::move(detail);
  return e;
}

DecideError DecideError::provider_failed(std::string provider, std::string message,
                                         std::optional<std::uint16_t> status, bool retryable) {
  DecideError e;
  e.kind_ = DecideErrorKind::ProviderFailed;
  e.provider_ = std::move(provider);
  e.detail_ = std::move(message);
  e.status_ = status;
  e.retryable_ = retryable;
  return e;
}

DecideError DecideError::malformed_answer(std::string detail) {
  DecideError e;
  e.kind_ = DecideErrorKind::MalformedAnswer;
  e.detail_ = std::move(detail);
  return e;
}

DecideError DecideError::deadline_exceeded(std::string detail) {
  DecideError e;
  e.kind_ = DecideErrorKind::DeadlineExceeded;
  e.detail_ = std::move(detail);
  return e;
}

DecideError DecideError::all_failed(std::vector<DecideFailure> failures) {
  DecideError e;
  e.kind_ = DecideErrorKind::AllFailed;
  e.failures_ = std::move(failures);
  return e;
}

DecideError DecideError::invalid_question(std::string detail) {
  DecideError e;
  e.kind_ = DecideErrorKind::InvalidQuestion;
  e.detail_ = std::move(detail);
  return e;
}

DecideError DecideError::rate_limited(std::string provider,
                                      std::optional<std::uint64_t> retry_after) {
  DecideError e;
  e.kind_ = DecideErrorKind::RateLimited;
  e.provider_ = std::move(provider);
  e.retry_after_ = retry_after;
  return e;
}

DecideError DecideError::pseudonymization_failed(std::string detail) {
  DecideError e;
  e.kind_ = DecideErrorKind::PseudonymizationFailed;
  e.detail_ = std::move(detail);
  return e;
}

const char* DecideError::code() const {
  switch (kind_) {
    case DecideErrorKind::NotConfigured:
      return "DEC-E001";
    case DecideErrorKind::ProviderFailed:
      return "DEC-E002";
    case DecideErrorKind::MalformedAnswer:
      return "DEC-E003";
    case DecideErrorKind::DeadlineExceeded:
      return "DEC-E004";
    case DecideErrorKind::AllFailed:
      return "DEC-E005";
    case DecideErrorKind::InvalidQuestion:
      return "DEC-E006";
    case DecideErrorKind::RateLimited:
      return "DEC-E007";
    case DecideErrorKind::PseudonymizationFailed:
      return "DEC-E008";
  }
  return "DEC-E001";
}

std::string DecideError::text() const {
  std::string out = code();
  switch (kind_) {
    case DecideErrorKind::NotConfigured:
      out += ": decision backend not configured: " + detail_;
      break;
    case DecideErrorKind::ProviderFailed:
      out += ": decision provider " + provider_;
      if (status_) out += " HTTP " + std::to_string(*status_);
      if (retryable_) out += " (retryable)";
      out += ": " + detail_;
      break;
    case DecideErrorKind::MalformedAnswer:
      out += ": malformed decision answer: " + detail_;
      break;
    case DecideErrorKind::DeadlineExceeded:
      out += ": decision deadline exceeded: " + detail_;
      break;
    case DecideErrorKind::AllFailed: {
      out += ": every decision backend failed";
      bool first = true;
      for (const auto& f : failures_) {
        out += first ? ": " : "; ";
        first = false;
        out += f.backend + " \u2192 " + f.error.text();
      }
      break;
    }
    case DecideErrorKind::InvalidQuestion:
      out += ": invalid decision question: " + detail_;
      break;
    case DecideErrorKind::RateLimited:
      out += ": decision provider " + provider_ + " rate limited";
      if (retry_after_) out += " (retry after " + std::to_string(*retry_after_) + "s)";
      break;
    case DecideErrorKind::PseudonymizationFailed:
      out += ": egress pseudonymization failed; the decision request was not sent: " + detail_;
      break;
  }
  return out;
}

}  // namespace ombry_core::decide
