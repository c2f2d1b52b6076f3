// SimIO: a simulated disk for tests, reproducible from a seed.
//
// Each file has a durable image (what survives power loss) and a volatile
// image (what reads see). Writes and truncates change the volatile image
// and are remembered as unsynced; a successful sync makes the volatile
// image durable. `crash()` simulates power loss: every file becomes its
// durable image plus a seeded random part of its unsynced changes, in
// order, each write torn at 512-byte sectors (every sector lands or not).
//
// Typical crash loop:
//
//   for (uint64_t k = 1;; ++k) {
//     auto sim = std::make_shared<SimIO>(SimOptions{.seed = k});
//     sim->crash_after(k);            // power goes after the k-th write/sync/truncate
//     run_workload(sim);              // later operations fail with EIO
//     bool reached = !sim->powered_off();
//     sim->crash();                   // drop what was not synced; power back on
//     check_recovery(sim);            // reopen files and verify
//     if (reached) break;             // workload finished before power went
//   }
//
// Faults: `add_fault` makes matching operations fail with EIO (through the
// completion, or synchronously), return short reads, or write only a
// prefix. A failed sync makes nothing durable. Rates in SimOptions inject
// the same faults at random.
//
// Deferred completions: with `defer`, operations only run (data copied,
// callbacks called) when `step()` is called, in a seeded random order, so
// callers are exercised with callbacks that run later and out of order.
// `ops_per_step` limits how many run per step (0 = all pending at the
// time of the call). Without `defer` everything finishes inside the call,
// like the syscall back-end.
//
// Files opened before a crash() are dead afterwards (their operations fail
// with EIO); reopen them. Whole-file locks are no-ops and the shared-WAL
// operations are unsupported, as in the in-memory back-end. Thread-safe;
// callbacks run without the simulator's lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/io/io.h"

namespace qorda_core::io {

struct SimOptions {
  std::uint64_t seed = 1;
  bool defer = false;
  std::uint32_t ops_per_step = 0;
  // Per-operation probabilities of random faults, 0 to 1.
  double eio_rate = 0;
  double short_read_rate = 0;
  double short_write_rate = 0;
  // Probability that an unsynced sector or truncate survives a crash.
  double survive_rate = 0.5;
};

enum class SimOp : std::uint8_t { Read = 1, Write = 2, Sync = 4, Truncate = 8, Any = 15 };

enum class SimFault : std::uint8_t {
  Eio,         // the completion finishes with an EIO I/O error; nothing changes
  EioSync,     // the operation fails before it is under way (returns the error)
  ShortRead,   // a read returns fewer bytes than it could
  ShortWrite,  // only a prefix of the bytes is written; the count says how many
};

struct SimFaultRule {
  std::string path_suffix{};  // empty: any file
  SimOp ops = SimOp::Any;
  std::uint64_t skip = 0;   // matching operations let through first
  std::uint64_t times = 1;  // how many to fail; 0 = every one after `skip`
  SimFault fault = SimFault::Eio;
};

class SimFile;

// Make it with std::make_shared: its files refer back to it.
class SimIO : public IO, public std::enable_shared_from_this<SimIO> {
 public:
  explicit SimIO(SimOptions opts = {});
  ~SimIO() override;

  VResult<FileRef> open_file(std::string_view path, OpenFlags flags, bool direct) override;
  VResult<void> remove_file(std::string_view path) override;
  bool supports_shared_wal_coordination() const override { return false; }
  VResult<void> step() override;
  // Pending operations are dropped and their completions aborted.
  VResult<void> cancel(std::span<const Completion> completions) override;
  // Waiting for a completion that no pending operation can finish is an
  // InternalError here instead of a hang, so a lost completion fails the
  // test that lost it.
  VResult<void> wait_for_completion(Completion c) override;
  VResult<void> drain_completions(std::span<const Completion> completions) override;
  VResult<FileId> file_id(std::string_view path) override { return FileId::from_path_hash(path); }
  // Deterministic from the seed, like everything else here.
  std::int64_t generate_random_number() override;
  void fill_bytes(std::span<std::uint8_t> out) override;

  // ---- test control ----
  void add_fault(SimFaultRule rule);
  void clear_faults();
  // Power goes off right after the n-th (1-based) write, sync or truncate
  // from now has been applied; every later operation fails with EIO.
  void crash_after(std::uint64_t n);
  bool powered_off() const;
  // Power loss: see above. Pending operations finish with EIO.
  void crash();
  // Writes, syncs and truncates applied so far (for sizing crash loops).
  std::uint64_t mutating_ops() const;
  std::size_t pending() const;

  // ---- inspection ----
  bool exists(std::string_view path) const;
  std::optional<std::vector<std::uint8_t>> volatile_image(std::string_view path) const;
  std::optional<std::vector<std::uint8_t>> durable_image(std::string_view path) const;
  // Replaces a file's durable and volatile images (creating it).
  void set_file(std::string_view path, std::vector<std::uint8_t> bytes);
  std::uint64_t sync_count(std::string_view path) const;
  std::uint64_t write_count(std::string_view path) const;

 private:
  friend class SimFile;
  struct FileState;
  struct PendingOp;
  enum class Fate : std::uint8_t { Normal, Eio, ShortRead, ShortWrite };

  VResult<Completion> submit(SimFile& f, PendingOp op);
  // Decides the fate of an operation at submission; nullopt = synchronous
  // failure.
  std::optional<Fate> decide(const std::string& path, SimOp op);
  // Runs one operation against its file; returns the completion outcome.
  CompletionResult execute(PendingOp& op);
  std::uint64_t rand_below(std::uint64_t n);  // with mu_ held

  SimOptions opts_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  std::map<std::string, std::shared_ptr<FileState>, std::less<>> files_;
  std::vector<std::pair<SimFaultRule, std::uint64_t>> rules_;  // rule, matches seen
  std::deque<std::shared_ptr<PendingOp>> pending_;
  std::uint64_t generation_ = 0;
  std::uint64_t mutating_ = 0;
  std::optional<std::uint64_t> crash_countdown_;
  bool powered_off_ = false;
};

class SimFile : public File {
 public:
  SimFile(std::shared_ptr<SimIO> io, std::shared_ptr<SimIO::FileState> state, std::string path,
          std::uint64_t generation)
      : io_(std::move(io)),
        state_(std::move(state)),
        path_(std::move(path)),
        generation_(generation) {}

  VResult<void> lock_file(bool) override { return {}; }
  VResult<void> unlock_file() override { return {}; }
  VResult<Completion> pread(std::uint64_t pos, Completion c) override;
  VResult<Completion> pwrite(std::uint64_t pos, BufferRef buf, Completion c) override;
  VResult<Completion> sync(Completion c, std::uint8_t mode = 0) override;
  VResult<Completion> pwritev(std::uint64_t pos, std::vector<BufferRef> bufs,
                              Completion c) override;
  VResult<std::uint64_t> size() override;
  VResult<Completion> truncate(std::uint64_t len, Completion c) override;

  const std::string& path() const { return path_; }

 private:
  friend class SimIO;
  std::shared_ptr<SimIO> io_;
  std::shared_ptr<SimIO::FileState> state_;
  std::string path_;
  std::uint64_t generation_;
};

}  // namespace qorda_core::io
