// DecideError: the one coded error of the decision path (DEC-E001..DEC-E008).
// The code is readable without formatting the text, so callers classify by
// it; text() gives the display form that begins with the code. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombry_core::decide {

enum class DecideErrorKind : std::uint8_t {
  NotConfigured,           // DEC-E001
  ProviderFailed,          // DEC-E002
  MalformedAnswer,         // DEC-E003
  DeadlineExceeded,        // DEC-E004
  AllFailed,               // DEC-E005
  InvalidQuestion,         // DEC-E006
  RateLimited,             // DEC-E007
  PseudonymizationFailed,  // DEC-E008
};

class DecideError;

// One entry of an AllFailed list: the back-end's description and its error.
struct DecideFailure;

class DecideError {
 public:
  static DecideError not_configured(std::string detail);
  static DecideError provider_failed(std::string provider, std::string message,
                                     std::optional<std::uint16_t> status, bool retryable);
  static DecideError malformed_answer(std::string detail);
  static DecideError deadline_exceeded(std::string detail);
  static DecideError all_failed(std::vector<DecideFailure> failures);
  static DecideError invalid_question(std::string detail);
  static DecideError rate_limited(std::string provider, std::optional<std::uint64_t> retry_after);
  static DecideError pseudonymization_failed(std::string detail);

  DecideErrorKind kind() const { return kind_; }
  // "DEC-E00N".
  const char* code() const;
  // The display text, code first.
  std::string text() const;

  // detail of the single-text variants; message of ProviderFailed.
  const std::string& detail() const { return detail_; }
  const std::string& provider() const { return provider_; }
  std::optional<std::uint16_t> status() const { return status_; }
  bool retryable() const { return retryable_; }
  std::optional<std::uint64_t> retry_after() const { return retry_after_; }
  const std::vector<DecideFailure>& failures() const { return failures_; }

 private:
  DecideError() = default;
  DecideErrorKind kind_ = DecideErrorKind::NotConfigured;
  std::string detail_;
  std::string provider_;
  std::optional<std::uint16_t> status_;
  bool retryable_ = false;
  std::optional<std::uint64_t> retry_after_;
  std::vector<DecideFailure> failures_;
};

struct DecideFailure {
  std::string backend;
  DecideError error;
};

}  // namespace ombry_core::decide
