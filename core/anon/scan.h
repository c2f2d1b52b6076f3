// Scanning: a text normalised to NFC, run through the detectors a policy
// names (built-in, the policy's own known identities, external back-ends),
// then the confidence floor, co-occurrence rules and overlap resolution,
// giving disjoint detections ordered by start, none whose action is allow.
// Also the one-value rewrites (mask, generalise) and the upper form of a
// category that tokens and redactions share. All pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/anon/detect/detection.h"
#include "core/anon/policy.h"
#include "core/error.h"

namespace ombry_core::anon {

// An external detector. `kind` is the policy detector name it serves
// ("ner" or "llm"); `id` names it in errors and in detections that carry no
// detector name. Implementations must be callable from any thread.
class DetectorBackend {
 public:
  virtual ~DetectorBackend() = default;
  virtual std::string kind() const = 0;
  virtual std::string id() const = 0;
  virtual ombry::Result<std::vector<Detection>, OmbryError> detect(std::string_view text) const = 0;
};

struct ScanOutcome {
  std::string text;  // the NFC form of the scanned text
  std::vector<Detection> detections;
};

// Fails (VAL-E001) on an invalid policy, a non-UTF-8 text, a missing
// back-end, a back-end's invalid span, or a failing back-end or term; a
// failed scan returns no detection at all.
ombry::Result<ScanOutcome, OmbryError> scan_with(
    std::string_view text, const AnonPolicy& policy, const std::vector<std::string>& known,
    const std::vector<const DetectorBackend*>& backends);

// Keeps the first character of every alphanumeric run, stars the rest.
std::string mask_value(std::string_view value);
// Coarsens a date or year to its bucket; "[GENERALIZED:<CATEGORY>]" when it cannot.
std::string generalize_value(Bucket bucket, std::string_view category, std::string_view value);
// ASCII letters upper-cased, ASCII digits kept, every other character "_".
std::string category_upper(std::string_view category);

}  // namespace ombry_core::anon
