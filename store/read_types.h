// The plain values of the store's reads beyond a grain: time axes and walk
// directions, history entries, change-feed records, bundle reports, vector
// check reports, and the two back-end interfaces (embedders, rerankers)
// that a store handle may hold. Header only apart from the parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace ombry_store {

// The time axis of a point-in-time read: world (the grains' own validity)
// or knowledge (what the memory had recorded).
class Axis {
 public:
  enum Kind : std::uint8_t { World, Knowledge };
  constexpr Axis(Kind k) : kind_(k) {}  // NOLINT(google-explicit-constructor)
  // Trimmed, ASCII-lowered; blank is World; any other word none.
  static std::optional<Axis> parse(std::string_view text);
  constexpr Kind kind() const { return kind_; }
  friend constexpr bool operator==(Axis, Axis) = default;

 private:
  Kind kind_;
};

// The direction of a related walk: subject to object, object to subject,
// or both (outgoing first).
class Direction {
 public:
  enum Kind : std::uint8_t { Out, In, Both };
  constexpr Direction(Kind k) : kind_(k) {}  // NOLINT(google-explicit-constructor)
  // Trimmed, ASCII-lowered; blank is Out; any other word none.
  static std::optional<Direction> parse(std::string_view text);
  constexpr Kind kind() const { return kind_; }
  friend constexpr bool operator==(Direction, Direction) = default;

 private:
  Kind kind_;
};

// One version in a supersession history.
struct HistoryEntry {
  std::string object;
  Hash hash;
  std::int64_t created_at = 0;
  double confidence = 0.0;
  std::optional<Hash> superseded_by;
};

// One record of the change feed.
struct OpRecord {
  std::int64_t op_seq = 0;
  std::int64_t hlc = 0;
  std::int64_t op = 0;
  Hash hash;
  std::optional<std::string> ns;
};

// What a bundle writer reports.
struct BundleStats {
  std::uint64_t ops = 0;
  std::uint64_t bytes = 0;
  std::int64_t last_op_seq = 0;
};

// What a bundle import did, record by record and row by row.
struct BundleImportReport {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t meta_applied = 0;
  std::uint64_t meta_skipped = 0;
  std::uint64_t attested = 0;
  std::uint64_t signed_by_unknown_keys = 0;
  std::uint64_t unsigned_ = 0;
  std::uint64_t held = 0;
};

// How many exact nearest neighbours an approximate index finds.
struct VectorRecallReport {
  std::optional<std::string> index;
  std::optional<std::uint64_t> ef_search;
  std::uint64_t k = 0;
  std::uint64_t queries = 0;
  std::optional<float> recall;
};

// What a text is, told to an embedder.
enum class EmbedInput : std::uint8_t { Document, Query };

// An embedding back-end: one vector of dim() floats per text.
class EmbedBackend {
 public:
  virtual ~EmbedBackend() = default;
  virtual std::size_t dim() const = 0;
  virtual StoreResult<std::vector<float>> embed(std::string_view text) const = 0;
  virtual std::string_view model() const = 0;
  // The kind is ignored unless a back-end tells the two apart.
  virtual StoreResult<std::vector<float>> embed_as(std::string_view text, EmbedInput) const {
    return embed(text);
  }
  // One embed_as per text, in order; the first error ends the batch.
  virtual StoreResult<std::vector<std::vector<float>>> embed_batch(
      const std::vector<std::string>& texts, EmbedInput input) const;
};

// A rerank back-end: one score per passage, in passage order.
class RerankBackend {
 public:
  virtual ~RerankBackend() = default;
  virtual StoreResult<std::vector<float>> rerank(std::string_view query,
                                                 const std::vector<std::string_view>& passages) = 0;
  virtual std::string_view model() const = 0;
};

}  // namespace ombry_store
