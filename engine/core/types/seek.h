// The vocabulary every seek shares: what is sought (SeekKey), how the entry
// found must relate to it (SeekOp) and what the seek reports (SeekResult).
// Plain values: SeekOp and SeekResult are copied freely; SeekKey::IndexKey
// borrows the caller's record for the duration of one call.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace qorda_core::types {

class ImmutableRecord;

enum class IterationDirection : std::uint8_t { Forwards, Backwards };

// GE/LE with eq_only are equality probes: the caller wants an entry whose
// key equals the search key (for an index key: whose leading columns equal
// every value of the search key).
class SeekOp {
 public:
  enum class Kind : std::uint8_t { GE, GT, LE, LT };

  static constexpr SeekOp ge(bool eq_only) { return SeekOp(Kind::GE, eq_only); }
  static constexpr SeekOp gt() { return SeekOp(Kind::GT, false); }
  static constexpr SeekOp le(bool eq_only) { return SeekOp(Kind::LE, eq_only); }
  static constexpr SeekOp lt() { return SeekOp(Kind::LT, false); }

  constexpr Kind kind() const { return kind_; }
  // Only GE and LE carry the flag; GT and LT never do.
  constexpr bool eq_only() const { return eq_only_; }

  constexpr IterationDirection direction() const {
    return (kind_ == Kind::GE || kind_ == Kind::GT) ? IterationDirection::Forwards
                                                    : IterationDirection::Backwards;
  }

  // What a stored entry that equals the search key on every compared column
  // counts as: this makes a shorter key land on the first (GE) or last (LE)
  // entry with that prefix, or pass over (GT) or stop before (LT) all of them.
  constexpr std::strong_ordering tie_breaker() const {
    switch (kind_) {
      case Kind::GE:
        return eq_only_ ? std::strong_ordering::equal : std::strong_ordering::greater;
      case Kind::GT:
        return std::strong_ordering::less;
      case Kind::LE:
        return eq_only_ ? std::strong_ordering::equal : std::strong_ordering::less;
      case Kind::LT:
        return std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
  }

  constexpr bool operator==(const SeekOp&) const = default;

  // "GE { eq_only: true }", "GT", ...
  std::string debug_string() const {
    switch (kind_) {
      case Kind::GE:
        return eq_only_ ? "GE { eq_only: true }" : "GE { eq_only: false }";
      case Kind::GT:
        return "GT";
      case Kind::LE:
        return eq_only_ ? "LE { eq_only: true }" : "LE { eq_only: false }";
      case Kind::LT:
        return "LT";
    }
    return "GT";
  }

 private:
  constexpr SeekOp(Kind kind, bool eq_only) : kind_(kind), eq_only_(eq_only) {}
  Kind kind_;
  bool eq_only_;
};

// What is sought: a rowid in a table B-tree, or a search key in the record
// format in an index B-tree (possibly fewer values than the index has
// columns). The record is borrowed, never owned.
struct SeekKey {
  struct TableRowId {
    std::int64_t rowid;
  };
  struct IndexKey {
    const ImmutableRecord* record;
  };

  static SeekKey table_rowid(std::int64_t rowid) { return SeekKey{TableRowId{rowid}}; }
  static SeekKey index_key(const ImmutableRecord& record) { return SeekKey{IndexKey{&record}}; }

  bool is_table_rowid() const { return std::holds_alternative<TableRowId>(key); }
  bool is_index_key() const { return std::holds_alternative<IndexKey>(key); }
  std::int64_t rowid() const { return std::get<TableRowId>(key).rowid; }
  const ImmutableRecord& record() const { return *std::get<IndexKey>(key).record; }

  // "TableRowId(5)", "IndexKey(ImmutableRecord { payload: [..] })".
  std::string debug_string() const;

  std::variant<TableRowId, IndexKey> key;
};

// Found: the cursor stands on an entry satisfying the operation.
// NotFound: no entry satisfies it (an equality probe proved the key absent,
//   or the leaf reached is empty); the cursor stands where the key would be.
// TryAdvance: the caller finishes the seek with exactly one step in the
//   operation's direction (next for GE/GT, prev for LE/LT).
enum class SeekResult : std::uint8_t { Found, NotFound, TryAdvance };

inline const char* seek_result_name(SeekResult r) {
  switch (r) {
    case SeekResult::Found:
      return "Found";
    case SeekResult::NotFound:
      return "NotFound";
    case SeekResult::TryAdvance:
      return "TryAdvance";
  }
  return "Found";
}

}  // namespace qorda_core::types
