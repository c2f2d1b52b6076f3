// The run-time table of hash joins and hash DISTINCT: rows keyed by a tuple
// of values, hashed and compared under one collation per key column. A
// running program owns its tables (ProgramState, by hash table id) and only
// the thread stepping it touches them. Equal keys always hash alike: a
// number hashes by its numeric value (1 and 1.0 alike), a text by the bytes
// its collation compares. The budget is counted with a cheap per-row
// estimate; this table keeps every row in memory and grows its bucket array
// as rows arrive, so a probe scans a short chain at any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/collation.h"
#include "engine/core/types/value.h"

namespace qorda_core::vdbe {

struct HashEntry {
  std::vector<types::Value> key_values;
  std::vector<types::Value> payload_values;
  std::uint64_t hash = 0;
  std::int64_t rowid = 0;
};

struct HashTableConfig {
  std::vector<types::CollationSeq> collations;  // beyond the end: Binary
  std::size_t initial_buckets = 1024;
  std::size_t mem_budget = 67108864;
  std::size_t num_keys = 0;
  bool track_matched = false;
};

enum class HashTableState : std::uint8_t { Building, Probing, Spilled, GraceProcessing, Closed };
std::string_view hash_table_state_name(HashTableState s);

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

class HashTable {
 public:
  // Refuses a custom collation: its order lives outside the engine and
  // gives no hash key.
  static VResult<HashTable> create(HashTableConfig config);

  HashTableState state() const { return state_; }
  std::size_t num_entries() const { return num_entries_; }
  std::size_t mem_used() const { return mem_used_; }
  std::size_t mem_budget() const { return mem_budget_; }
  std::size_t bucket_count() const { return buckets_.size(); }
  bool track_matched() const { return track_matched_; }

  // A build row. A NULL key is dropped unless matches are tracked (an outer
  // join then reports the row as unmatched).
  VResult<void> insert(std::vector<types::Value> keys, std::vector<types::Value> payload,
                       std::int64_t rowid);
  VResult<void> finalize_build();
  // The first stored row whose key equals `keys`; none for a NULL key.
  VResult<const HashEntry*> probe(std::vector<types::Value> keys);
  // The next row with the keys of the last probe.
  VResult<const HashEntry*> next_match();
  // DISTINCT: NULL equals NULL here. True when the key was new (and is now
  // stored), false for a duplicate.
  VResult<bool> insert_distinct(std::vector<types::Value> keys);

  VResult<void> mark_current_matched();
  void reset_matched();
  // Restarts the walk over rows no probe marked; each call then returns the
  // next one in bucket order, insertion order within a bucket.
  void start_unmatched_scan();
  const HashEntry* next_unmatched();

  // Back to an empty Building table with the same configuration.
  void clear();
  void close();

 private:
  explicit HashTable(HashTableConfig config);
  types::CollationSeq collation(std::size_t i) const;
  bool keys_match(const HashEntry& e, std::span<const types::Value> keys, bool null_eq) const;
  void store(HashEntry e);
  void grow();
  const HashEntry* scan_from(std::size_t bucket, std::size_t position);

  std::vector<types::CollationSeq> collations_;
  std::vector<std::vector<HashEntry>> buckets_;
  std::vector<std::vector<std::uint8_t>> matched_;
  std::vector<std::size_t> occupied_buckets_;
  std::optional<std::vector<types::Value>> probe_keys_;
  std::optional<std::uint64_t> probe_hash_;
  std::size_t initial_buckets_ = 1024;
  std::size_t num_entries_ = 0;
  std::size_t mem_used_ = 0;
  std::size_t mem_budget_ = 0;
  std::size_t num_keys_ = 0;
  std::size_t current_bucket_ = 0;
  std::size_t current_position_ = 0;  // index of the last match plus one; 0: none
  std::size_t unmatched_bucket_ = 0;
  std::size_t unmatched_position_ = 0;
  bool track_matched_ = false;
  HashTableState state_ = HashTableState::Building;
};

}  // namespace qorda_core::vdbe
