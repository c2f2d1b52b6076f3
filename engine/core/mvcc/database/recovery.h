// Replaying the logical log into a store that is being opened. Each frame
// becomes committed row versions at its commit timestamp, schema-table
// changes are tracked row by row (and handed to the schema side, which
// rebuilds the schema), new table ids join the root-page map, and a logged
// database header becomes the store's cached header. Frames at or below
// the checkpointed timestamp are already in the B-trees and are skipped.
//
// `LogRecovery` drives the whole read: header, frames, and at the end the
// clock, the last committed timestamp and where appends continue. It runs
// before any transaction uses the store, on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/mvcc/database/mv_store.h"
#include "engine/core/mvcc/log/log_reader.h"

namespace qorda_core::mvcc {

using SchemaRows = std::map<std::int64_t, std::vector<std::uint8_t>>;

// What the replay needs of the schema, provided by the connection side.
class RecoverySchema {
 public:
  virtual ~RecoverySchema() = default;
  // Builds, without installing it, the schema of `rows` (ascending rowid;
  // a negative root page that the root-page map binds to a B-tree stands
  // for that B-tree) with schema cookie `cookie`.
  virtual VResult<void> rebuild(const SchemaRows& rows, std::uint32_t cookie) = 0;
  // The index whose root page is `root_page` in the schema before the
  // frame, or in the one `rebuild` built.
  virtual std::shared_ptr<const types::IndexInfo> find_index(std::int64_t root_page,
                                                             bool rebuilt) = 0;
  // Makes the rebuilt schema the current one.
  virtual void install() = 0;
};

struct RecoverCtx {
  SchemaRows schema_rows;
  std::set<std::int64_t> dropped_root_pages;
  std::uint64_t persistent_tx_ts_max = 0;
  std::uint64_t replay_after_ts = 0;
  std::uint64_t max_commit_ts_seen = 0;
  std::uint32_t schema_cookie = 0;
  // None: the log may hold no index operation and no schema change.
  RecoverySchema* schema = nullptr;
  std::map<std::pair<MVTableId, bool>, std::shared_ptr<const types::IndexInfo>> index_info_cache;
};

// Applies one frame's operations to the store.
VResult<void> recover_process_frame(MvStore& store, RecoverCtx& ctx, std::vector<ParsedOp> frame);

class LogRecovery {
 public:
  // `persistent_tx_ts_max`: what the metadata table says the B-trees hold.
  LogRecovery(MvStore& store, std::uint64_t persistent_tx_ts_max, SchemaRows schema_rows = {},
              RecoverySchema* schema = nullptr, std::uint32_t schema_cookie = 0);
  // Done once the log has been replayed; pending I/O to wait for; or an
  // error, after which the store is not to be used.
  VResult<io::IOResult<void>> step();
  // Frames applied (skipped ones not counted).
  std::uint64_t frames_replayed() const { return frames_; }

 private:
  enum class Phase : std::uint8_t { Start, ReadHeader, Replay, Done };
  VResult<io::IOResult<void>> finish();

  MvStore& store_;
  Phase phase_ = Phase::Start;
  std::unique_ptr<StreamingLogicalLogReader> reader_;
  RecoverCtx ctx_;
  std::uint64_t frames_ = 0;
};

}  // namespace qorda_core::mvcc
