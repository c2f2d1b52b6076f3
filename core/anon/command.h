// A detector back-end that runs an external command per request: one JSON
// request on standard input, one JSON answer on standard output, no shell,
// the host environment without the secret variables, standard error passed
// through, 64 MiB of output kept, killed at the deadline. Probed once at
// construction so a broken command fails at installation, not per read.
// Immutable after construction; detect may run on several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/anon/scan.h"
#include "core/error.h"

namespace ombry_core::anon {

class CommandAnonymize final : public DetectorBackend {
 public:
  static constexpr std::chrono::seconds kDeadline{300};
  static constexpr std::uint64_t kMaxOutput = 64ULL << 20;

  // Splits the command at white space and runs the probe.
  static ombry::Result<std::unique_ptr<CommandAnonymize>, OmbryError> create(
      std::string_view command, std::chrono::nanoseconds deadline = kDeadline);

  std::string kind() const override { return kind_; }
  std::string id() const override { return id_; }
  ombry::Result<std::vector<Detection>, OmbryError> detect(std::string_view text) const override;

  const std::vector<std::string>& argv() const { return argv_; }

  // One request: the child's standard output, or STO-E001 when it cannot
  // start, times out, exits other than with 0, or prints non-UTF-8.
  static ombry::Result<std::string, OmbryError> run(const std::vector<std::string>& argv,
                                                    const std::string& request,
                                                    std::chrono::nanoseconds deadline);

 private:
  CommandAnonymize(std::vector<std::string> argv, std::string id, std::string kind,
                   std::chrono::nanoseconds deadline)
      : argv_(std::move(argv)), id_(std::move(id)), kind_(std::move(kind)), deadline_(deadline) {}

  std::vector<std::string> argv_;
  std::string id_;
  std::string kind_;
  std::chrono::nanoseconds deadline_;
};

// The probe answer: (id, kind) with the fall-backs applied, or VAL-E001.
ombry::Result<std::pair<std::string, std::string>, OmbryError> read_probe_answer(
    std::string_view answer, std::string_view first_word);
// The detect answer of back-end `id`, detectors defaulted to `id`; spans are
// the scanner's to check.
ombry::Result<std::vector<Detection>, OmbryError> read_detect_answer(std::string_view answer,
                                                                     std::string_view id);

}  // namespace ombry_core::anon
