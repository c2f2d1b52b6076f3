// What the pager's files share and nothing outside the pager uses: its log
// target, its small wait helpers and its limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/log.h"
#include "engine/core/storage/pager.h"

namespace qorda_core::storage::pager_detail {

using detail::cat;

inline constexpr const char* kTarget = "engine::storage::pager";
inline constexpr std::size_t kMaxFramesPerBatch = 1024;
inline constexpr std::uint64_t kSchemaCookieUnknown = ~std::uint64_t{0};

template <class T>
VResult<IOResult<T>> wait_io(io::Completion c) {
  return IOResult<T>::IO(std::move(c));
}

inline VarloError completion_varlo(const CompletionError& e) { return VarloError::completion(e); }

// What a resumable step does with a completion it waits on: go on once it
// has succeeded, return IO while it runs, and return its error once it has
// failed (so a failed write or sync is never taken for a finished one).
#define PAGER_WAIT_ON(c, T)                                               \
  do {                                                                    \
    const io::Completion& pager_wait_c_ = (c);                            \
    if (!pager_wait_c_.finished()) return IOResult<T>::IO(pager_wait_c_); \
    if (auto pager_wait_e_ = pager_wait_c_.get_error())                   \
      return ombry::err(completion_varlo(*pager_wait_e_));                \
  } while (0)

inline std::string auto_vacuum_refusal(AutoVacuumMode mode) {
  return mode == AutoVacuumMode::Full ? "Full auto-vacuum is not supported"
                                      : "Incremental auto-vacuum is not supported";
}

}  // namespace qorda_core::storage::pager_detail
