// The records the log's interface exchanges: checkpoint modes, the
// checkpoint guard and the checkpoint result.
#include <cctype>
#include <string>

#include "common/ascii.h"
#include "engine/core/storage/wal.h"
#include "engine/core/storage/wal_coordination.h"
#include "engine/core/storage/wal_internal.h"

namespace qorda_core::storage {
namespace {

using wal_text::u;

}  // namespace

std::optional<CheckpointMode> CheckpointMode::from_str(std::string_view text) {
  const std::string lower = ombry::ascii::lower(text);
  if (lower == "passive") return passive();
  if (lower == "full") return full();
  if (lower == "restart") return restart();
  if (lower == "truncate") return truncate();
  return std::nullopt;
}

std::string CheckpointMode::debug_string() const {
  auto bound = [&] {
    return std::string(" { upper_bound_inclusive: ") +
           (upper_bound_inclusive ? "Some(" + u(*upper_bound_inclusive) + ")" : "None") + " }";
  };
  switch (kind) {
    case Kind::Passive:
      return "Passive" + bound();
    case Kind::Full:
      return "Full";
    case Kind::Restart:
      return "Restart";
    case Kind::Truncate:
      return "Truncate" + bound();
  }
  return "?";
}

CheckpointLocks::CheckpointLocks(Kind kind, std::shared_ptr<WalCoordination> coordination)
    : kind_(kind), coordination_(std::move(coordination)) {}

CheckpointLocks::CheckpointLocks(CheckpointLocks&& o) noexcept
    : kind_(o.kind_), coordination_(std::move(o.coordination_)) {}

CheckpointLocks& CheckpointLocks::operator=(CheckpointLocks&& o) noexcept {
  if (this != &o) {
    release();
    kind_ = o.kind_;
    coordination_ = std::move(o.coordination_);
  }
  return *this;
}

CheckpointLocks::~CheckpointLocks() { release(); }

void CheckpointLocks::release() {
  if (!coordination_) return;
  auto c = std::move(coordination_);
  coordination_.reset();
  c->release_checkpoint_guard(kind_ == Kind::Writer);
}

std::string CheckpointLocks::debug_string() const {
  return kind_ == Kind::Writer ? "Writer" : "Read0";
}

void CheckpointResult::release_guard() {
  if (maybe_guard) {
    maybe_guard->release();
    maybe_guard.reset();
  }
}

std::string CheckpointResult::debug_string() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return "CheckpointResult { wal_max_frame: " + u(wal_max_frame) +
         ", wal_total_backfilled: " + u(wal_total_backfilled) +
         ", wal_checkpoint_backfilled: " + u(wal_checkpoint_backfilled) + ", maybe_guard: " +
         (maybe_guard ? "Some(" + maybe_guard->debug_string() + ")" : std::string("None")) +
         ", db_truncate_sent: " + b(db_truncate_sent) + ", db_sync_sent: " + b(db_sync_sent) +
         ", wal_truncate_sent: " + b(wal_truncate_sent) + ", wal_sync_sent: " + b(wal_sync_sent) +
         " }";
}

}  // namespace qorda_core::storage
