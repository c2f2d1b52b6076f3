// The changes that travel through a view's incremental circuit: rows with
// a 128-bit content hash (`HashableRow`, `Hash128`), unconsolidated change
// lists with signed weights (`Delta`, +1 an insertion, -1 a deletion), the
// two inputs of a two-input operator (`DeltaPair`), and the consolidated,
// ordered form of a delta (`SimpleZSet`) that reads of a view merge with
// its stored rows. Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/types/seek.h"
#include "engine/core/types/value.h"

namespace qorda_core::incremental {

// `v` as SQL equality sees it, for the keys rows are matched by (groups,
// join partners, DISTINCT values): a real an integer equals becomes that
// integer, so 1 and 1.0 find each other as `=` says they are equal.
types::Value equality_key(const types::Value& v);

// A name-based (version 5, SHA-1) UUID in its 16 bytes, network order.
struct Hash128 {
  std::array<std::uint8_t, 16> uuid{};

  // The hash of a value sequence: each value's tagged text ("N:", "I:<int>",
  // "F:<bits of the double>", "T:<bytes>", "B:<hex>") joined by NUL bytes,
  // as the name of a UUID in the DNS name space.
  static Hash128 hash_values(std::span<const types::Value> values);
  // The name-based UUID of `name` in the DNS name space.
  static Hash128 of_name(std::string_view name);
  bool operator==(const Hash128&) const = default;
  std::string to_hex() const;
};

// A row of a circuit: its identity, its columns and the hash of both,
// computed once when the row is built.
class HashableRow {
 public:
  HashableRow(std::int64_t rowid, std::vector<types::Value> values);

  std::int64_t rowid() const { return rowid_; }
  const std::vector<types::Value>& values() const { return values_; }
  const Hash128& cached_hash() const { return hash_; }

  // Same rowid, pairwise equal values, equal hashes (so an integer and the
  // equal real differ).
  bool operator==(const HashableRow& other) const;

 private:
  std::int64_t rowid_;
  std::vector<types::Value> values_;
  Hash128 hash_;
};

// Rowid first, then the values in the engine's order of values, a prefix
// before the longer sequence; the hash takes no part.
struct HashableRowLess {
  bool operator()(const HashableRow& a, const HashableRow& b) const;
};

// For hash maps keyed by rows: the cached 16 bytes only.
struct HashableRowHash {
  std::size_t operator()(const HashableRow& r) const;
};

struct Delta {
  std::vector<std::pair<HashableRow, std::int64_t>> changes;

  void insert(std::int64_t rowid, std::vector<types::Value> values) {
    changes.emplace_back(HashableRow(rowid, std::move(values)), 1);
  }
  void remove(std::int64_t rowid, std::vector<types::Value> values) {
    changes.emplace_back(HashableRow(rowid, std::move(values)), -1);
  }
  void push(HashableRow row, std::int64_t weight) { changes.emplace_back(std::move(row), weight); }
  void extend(const Delta& other) {
    changes.insert(changes.end(), other.changes.begin(), other.changes.end());
  }
  bool empty() const { return changes.empty(); }
  std::size_t size() const { return changes.size(); }
};

// The inputs of an operator: a unary one reads `left` only.
struct DeltaPair {
  Delta left;
  Delta right;
};

// A delta with its equal rows merged: each distinct row once, with the sum
// of its weights; rows whose weights cancel are gone (negative sums stay).
class SimpleZSet {
 public:
  static SimpleZSet from_delta(const Delta& delta);

  // Every entry of one rowid, chosen by `op` against `rowid` (the nearest
  // qualifying rowid; with eq_only exactly `rowid`), in value order.
  std::vector<std::pair<HashableRow, std::int64_t>> seek(std::int64_t rowid,
                                                         types::SeekOp op) const;

  const std::map<HashableRow, std::int64_t, HashableRowLess>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<HashableRow, std::int64_t, HashableRowLess> entries_;
};

}  // namespace qorda_core::incremental
