// GovernanceHost: what a host may attach to an executor to back RUN LOOP,
// APPROVE, REJECT, APPLY, ROLLBACK and the loop topics of DESCRIBE. The
// executor calls it on the calling thread and takes no lock around it, so
// an implementation must accept concurrent calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cal/facade/facade.h"

namespace ombry_cal::executor {

struct RunLoopOptions {
  std::optional<std::uint64_t> min_new;
  std::optional<std::int64_t> if_stale_ms;
  bool full_sweep = false;
};

class GovernanceHost {
 public:
  virtual ~GovernanceHost() = default;
  virtual facade::StoreResult<facade::Json> run_loop(const facade::CalStoreFacade& f,
                                                     const RunLoopOptions& options) const = 0;
  virtual facade::StoreResult<void> review(const facade::CalStoreFacade& f, const std::string& hash,
                                           const std::string& reason, bool reject) const = 0;
  // Whether the applied change can be rolled back.
  virtual facade::StoreResult<bool> apply(const facade::CalStoreFacade& f, const std::string& hash,
                                          const std::string& reason,
                                          bool allow_destructive) const = 0;
  virtual facade::StoreResult<void> rollback(const facade::CalStoreFacade& f,
                                             const std::string& hash,
                                             const std::string& reason) const = 0;
  // 0 loop, 1 analyzers, 2 outcomes, 3 loop_policy.
  virtual facade::StoreResult<facade::Json> describe_loop(const facade::CalStoreFacade& f,
                                                          std::uint8_t topic) const = 0;
};

}  // namespace ombry_cal::executor
