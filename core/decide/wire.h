// The decision wire: requests (state + questions + an optional time limit),
// decisions (answers with model, provider, calibration, latency, usage) and
// the DecisionBackend interface every back-end implements. Requests and
// decisions are plain values; back-ends must accept concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/decide/answer.h"
#include "core/decide/error.h"
#include "core/decide/question.h"
#include "core/json.h"

namespace ombry_core::decide {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Whole milliseconds of a duration (never negative).
std::uint64_t whole_millis(Duration d);
// A millisecond count as a duration, saturating at the largest representable.
Duration millis_saturating(std::uint64_t ms);
// Whole milliseconds since `start`, 0 when the clock reads earlier.
std::uint64_t millis_since(Clock::time_point start);

struct DecideRequest {
  Json state;
  Questions questions;
  std::optional<Duration> timeout;  // not part of the JSON form

  ombry::Result<void, DecideError> validate() const;
  Json to_wire(const std::optional<std::string>& model) const;
};

struct Decision {
  Answers answers;
  std::string model;
  std::string provider;
  bool calibrated = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> usd_micros;

  Json to_json() const;
  static ombry::Result<Decision, DecideError> from_wire(const DecideRequest& request,
                                                        const Json& reply,
                                                        const std::string& provider,
                                                        const std::string& default_model,
                                                        bool calibrated, Clock::time_point start);
};

class DecisionBackend {
 public:
  virtual ~DecisionBackend() = default;
  virtual ombry::Result<Decision, DecideError> decide(const DecideRequest& request) const = 0;
  virtual bool calibrated() const = 0;
  virtual std::string describe() const = 0;
};

}  // namespace ombry_core::decide
