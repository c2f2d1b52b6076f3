// The run-time table of hash joins and hash DISTINCT: rows keyed by a tuple
// of values, hashed and compared under one collation per key column. A
// running program owns its tables (ProgramState, by hash table id) and only
// the thread stepping it touches them; I/O completion callbacks only fill
// cells of their own. Equal keys always hash alike: a number hashes by its
// numeric value (1 and 1.0 alike), a text by the bytes its collation
// compares.
//
// Rows stay in memory while their accounted size (a cheap per-row
// estimate) fits the budget. The first row that does not fit switches the
// table, for good, to 16 to 128 partitions chosen by the top bits of the
// hash; from then on the largest partition buffers are written to a
// temporary file as chunks whenever a row would pass the budget, and a
// written partition is read back whole when it is needed (a grace hash
// join: probe rows that meet a partition on disk are set aside in a second
// file and replayed partition by partition). Both files go with the table.
// Writes are not waited for where they are issued; every read of a file,
// the end of a build and the start of the grace passes first wait until
// the writes issued before them have finished.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/io/completions.h"
#include "engine/core/io/io.h"
#include "engine/core/io/temp_file.h"
#include "engine/core/types/collation.h"
#include "engine/core/types/value.h"
#include "engine/core/vdbe/hash_spill_record.h"

namespace qorda_core::vdbe {

struct HashTableConfig {
  // An explicit partition count (a power of two); none: chosen at the switch.
  std::optional<std::size_t> partition_count;
  std::vector<types::CollationSeq> collations;  // beyond the end: Binary
  std::size_t initial_buckets = 1024;
  std::size_t mem_budget = 67108864;
  std::size_t num_keys = 0;
  bool track_matched = false;
  io::TempStore temp_store = io::TempStore::Default;
};

enum class HashTableState : std::uint8_t { Building, Probing, Spilled, GraceProcessing, Closed };
std::string_view hash_table_state_name(HashTableState s);

// Counters of spilling; every one saturates.
struct HashSpillStats {
  std::uint64_t build_bytes_written = 0;
  std::uint64_t build_chunks_written = 0;
  std::uint64_t max_chunks_per_partition = 0;
  std::uint64_t max_partition_bytes = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t partitioned_probes = 0;
  std::uint64_t probe_bytes_written = 0;
  std::uint64_t probe_chunks_written = 0;
  std::uint64_t grace_partitions_loaded = 0;
  std::uint64_t resident_probes = 0;
  std::uint64_t probe_rows_buffered = 0;
};

// The hash of a key tuple: one streaming pass with a fixed seed, each value
// a type tag and its canonical bytes.
std::uint64_t hash_join_key(std::span<const types::Value> values,
                            std::span<const types::CollationSeq> collations);
// Join-key equality: NULL equals nothing, numbers compare by value across
// integer and float, texts under the collation, values of different kinds
// never match.
bool values_equal(const types::Value& a, const types::Value& b, types::CollationSeq collation);
// The estimate the budget counts: 16 per entry, 1 per NULL, 8 per number,
// the byte length of a text or blob.
std::size_t hash_entry_size(std::span<const types::Value> keys,
                            std::span<const types::Value> payload);
// The partition count chosen when `num_entries` rows of `mem_used`
// accounted bytes are held and a row of `size` bytes does not fit.
std::size_t choose_partition_count(std::size_t num_entries, std::size_t mem_used,
                                   std::size_t mem_budget, std::size_t size);

namespace hash_detail {
struct Partition;
struct SpillSide;
struct GraceState;
}  // namespace hash_detail

class HashTable {
 public:
  // Refuses a custom collation: its order lives outside the engine and
  // gives no hash key. Spill files are opened through `io`; without one the
  // table never spills.
  static VResult<HashTable> create(HashTableConfig config, io::IORef io = nullptr);
  HashTable(HashTable&&) noexcept;
  HashTable& operator=(HashTable&&) noexcept;
  ~HashTable();

  HashTableState state() const { return state_; }
  std::size_t num_entries() const { return num_entries_; }
  std::size_t mem_used() const { return mem_used_; }
  std::size_t loaded_mem() const { return loaded_mem_; }
  std::size_t mem_budget() const { return mem_budget_; }
  std::size_t bucket_count() const { return buckets_.size(); }
  bool track_matched() const { return track_matched_; }
  const HashSpillStats& stats() const { return stats_; }
  HashSpillStats& stats() { return stats_; }
  // The hash a probe of `keys` uses.
  std::uint64_t key_hash(std::span<const types::Value> keys) const {
    return hash_join_key(keys, collations_);
  }

  // A build row. A NULL key is dropped unless matches are tracked (an outer
  // join then reports the row as unmatched). Past the budget the table
  // partitions and writes partitions out; the row is always stored.
  VResult<void> insert(std::vector<types::Value> keys, std::vector<types::Value> payload,
                       std::int64_t rowid);
  // Ends the build: partitions with data on disk write their last rows as
  // one more chunk, the others stay in memory. IO while writes are pending.
  VResult<io::IOResult<void>> finalize_build();

  // Partitioned tables: the partition of a hash (its top bits), whether the
  // partition's rows are in memory, and reading a written one back whole
  // (evicting the least recently used reloaded partitions to stay in the
  // budget; over the budget when nothing can go).
  bool partitioned() const { return spill_ != nullptr; }
  std::size_t partition_index(std::uint64_t hash) const;
  std::size_t num_partitions() const;
  bool partition_resident(std::size_t p) const;
  // Whether a partition has rows in the spill file.
  bool partition_on_disk(std::size_t p) const;
  VResult<io::IOResult<void>> load_spilled_partition(std::size_t p);
  void evict_all_loaded_partitions();

  // The first stored row whose key equals `keys`; none for a NULL key. A
  // partitioned table answers from the keys' partition, which must be in
  // memory.
  VResult<const HashEntry*> probe(std::vector<types::Value> keys);
  // The next row with the keys of the last probe.
  VResult<const HashEntry*> next_match();
  // Sets a probe row aside for the grace passes, in the probe file's
  // partition of its keys' hash.
  VResult<void> buffer_probe_row(std::vector<types::Value> keys, std::int64_t rowid);
  bool has_probe_rows() const { return probe_ != nullptr; }
  // DISTINCT: NULL equals NULL here. True when the key was new (and is now
  // stored), false for a duplicate; IO while its partition is read back.
  VResult<io::IOResult<bool>> insert_distinct(std::vector<types::Value> keys);

  VResult<void> mark_current_matched();
  void reset_matched();
  // Restarts the walk over rows no probe marked; each call then returns the
  // next one in bucket order, insertion order within a bucket. A
  // partitioned table walks the partitions the pass has finished with
  // (all of them without set-aside probe rows, else the ones never written,
  // or in a grace pass the loaded one), reading written ones back.
  void start_unmatched_scan();
  VResult<io::IOResult<const HashEntry*>> next_unmatched();
  bool unmatched_scan_waiting() const { return unmatched_waiting_; }

  // The grace passes. init: false when no probe row was set aside (nothing
  // to do); else the set-aside rows are all written or kept, and the list
  // of partitions with rows on disk is fixed. load: false when every listed
  // partition is done; else the current one's build rows and set-aside
  // probe rows are ready. next_probe: the next set-aside row of the current
  // partition, none when they are used up. advance: false after the last
  // partition; then the table takes probes again as after the build.
  VResult<io::IOResult<bool>> grace_init();
  VResult<io::IOResult<bool>> grace_load_partition();
  VResult<io::IOResult<const HashEntry*>> grace_next_probe();
  VResult<bool> grace_advance_partition();

  // Back to an empty Building table with the same configuration; the spill
  // files go.
  void clear();
  void close();

 private:
  explicit HashTable(HashTableConfig config, io::IORef io);
  types::CollationSeq collation(std::size_t i) const;
  bool keys_match(const HashEntry& e, std::span<const types::Value> keys, bool null_eq) const;
  void store(HashEntry e);
  void store_partitioned(HashEntry e);
  void grow();
  const HashEntry* scan_chain(const std::vector<HashEntry>& chain, std::size_t bucket,
                              std::size_t position);
  std::vector<std::vector<HashEntry>>* current_buckets();
  VResult<void> switch_to_partitions(std::size_t size);
  VResult<void> spill_partitions_for_entry(std::size_t additional);
  VResult<void> spill_partition(std::size_t p);
  VResult<void> spill_probe_partition(std::size_t p);
  VResult<std::optional<io::Completion>> pending_write();
  void evict_partitions_to_fit(std::size_t additional, std::size_t keep);
  void evict(hash_detail::Partition& part);
  void touch_partition_lru(std::size_t p);
  VResult<io::IOResult<bool>> grace_load_next_probe_chunk(std::size_t p);
  void finish_grace();

  // DISTINCT's keys while the table is not partitioned: open addressing
  // over (hash, where the key starts) pairs, the keys themselves packed one
  // after another in one buffer (a count, then tagged values as a spill
  // record writes them). A slot keeps the hash's low half, which places it
  // (a table never has 2^32 slots) and screens out most other keys, and a
  // 32-bit offset: packed keys past 4 GiB move to buckets. An entry of one
  // small key costs some 15 to 30 bytes here, below what the budget
  // counts, where a bucket entry of its own vectors costs several times
  // that.
  struct DistinctSlot {
    std::uint32_t hash = 0;  // the low half of the key's hash
    std::uint32_t at = 0;    // offset of the key plus one; 0: empty
  };
  static constexpr std::size_t kMaxPackedKeyBytes = 0xFFFFFFF0u;
  bool distinct_key_matches(std::uint64_t at, std::span<const types::Value> keys) const;
  void distinct_store(std::uint64_t hash, std::span<const types::Value> keys);
  void distinct_grow();
  // Moves the packed keys into buckets (`partitioned`: into partition
  // buffers, spilling as they fill) and drops the packed form.
  VResult<void> unpack_distinct(bool partitioned);

  std::vector<DistinctSlot> distinct_slots_;
  std::vector<std::uint8_t> distinct_keys_;

  std::vector<types::CollationSeq> collations_;
  std::vector<std::vector<HashEntry>> buckets_;
  std::vector<std::vector<std::uint8_t>> matched_;
  std::vector<std::size_t> occupied_buckets_;
  std::optional<std::vector<types::Value>> probe_keys_;
  std::optional<std::uint64_t> probe_hash_;
  std::unique_ptr<hash_detail::SpillSide> spill_;
  std::unique_ptr<hash_detail::SpillSide> probe_;
  std::unique_ptr<hash_detail::GraceState> grace_;
  io::IORef io_;
  std::optional<std::size_t> partition_count_;
  std::size_t initial_buckets_ = 1024;
  std::size_t num_entries_ = 0;
  std::size_t mem_used_ = 0;
  std::size_t loaded_mem_ = 0;
  std::size_t mem_budget_ = 0;
  std::size_t current_bucket_ = 0;
  std::size_t current_position_ = 0;  // index of the last match plus one; 0: none
  std::size_t current_partition_ = 0;
  std::deque<std::size_t> partition_lru_;
  // The unmatched walk: position in its list of partitions, bucket, entry.
  std::vector<std::size_t> unmatched_scope_;
  std::size_t unmatched_part_ = 0;
  std::size_t unmatched_bucket_ = 0;
  std::size_t unmatched_position_ = 0;
  bool unmatched_waiting_ = false;
  bool track_matched_ = false;
  io::TempStore temp_store_ = io::TempStore::Default;
  HashSpillStats stats_;
  HashTableState state_ = HashTableState::Building;
};

}  // namespace qorda_core::vdbe
