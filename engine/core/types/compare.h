// The one total order of SQL values and the comparison of search keys with
// stored records. Classes ascend NULL < numbers (integers and reals compared
// exactly) < text < blob; text compares bytewise unless a collation says
// otherwise. Record comparisons decode the stored record lazily, one column at
// a time, and stop at the first deciding column. All functions are pure and
// thread-safe (a Locale comparison takes the registry's shared lock).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/error/error.h"
#include "engine/core/types/collation.h"
#include "engine/core/types/record.h"
#include "engine/core/types/value.h"

namespace qorda_core::types {

// The value order; never fails (a NaN compares Equal to any real).
std::strong_ordering cmp(const ValueRef& a, const ValueRef& b);
inline std::strong_ordering operator<=>(const ValueRef& a, const ValueRef& b) { return cmp(a, b); }
// Value identity: NULL == NULL; numbers equal when cmp is Equal; text and
// blobs by bytes; different classes never equal. The subtype is ignored.
bool operator==(const ValueRef& a, const ValueRef& b);
bool operator==(const Value& a, const Value& b);

inline std::strong_ordering reverse(std::strong_ordering o) { return 0 <=> o; }

// Two texts under a collation. Custom compares bytewise here: the callers
// that own a connection apply its registered functions themselves.
std::strong_ordering compare_text(std::string_view a, std::string_view b, CollationSeq collation);

// Both text: under the collation; otherwise the value order.
std::strong_ordering compare_immutable_single(const ValueRef& a, const ValueRef& b,
                                              CollationSeq collation);
std::strong_ordering compare_immutable_single(const Value& a, const Value& b,
                                              CollationSeq collation);
// The same; an absent collation compares text bytewise. Never fails.
VResult<std::strong_ordering> compare_with_collation(const Value& a, const Value& b,
                                                     std::optional<CollationSeq> collation);

enum class SortOrder : std::uint8_t { Asc, Desc };
enum class NullsOrder : std::uint8_t { First, Last };

// One key column.
struct KeyInfo {
  SortOrder sort_order = SortOrder::Asc;
  CollationSeq collation = CollationSeq::binary();
  std::optional<NullsOrder> nulls_order;  // read by no comparator here
  bool operator==(const KeyInfo&) const = default;
};

// List against list, column by column under key_info (both lists hold at
// least key_info.size() values). NULL sorts first ascending, last descending.
std::strong_ordering compare_immutable(std::span<const ValueRef> a, std::span<const ValueRef> b,
                                       std::span<const KeyInfo> key_info);

// The key of one index.
struct IndexInfo {
  std::vector<KeyInfo> key_info;
  bool has_rowid = false;
  std::size_t num_cols = 0;  // == key_info.size()
  bool is_unique = false;

  // From a schema index: `columns` (each with `order` and an optional
  // `collation`), `has_rowid`, `unique`. The trailing rowid column, when the
  // table has one, is Binary ascending.
  template <class Index>
  static IndexInfo new_from_index(const Index& index);

  bool operator==(const IndexInfo&) const = default;
};

// How one search key is compared against many records.
class RecordCompare {
 public:
  enum class Kind : std::uint8_t { Int, String, Generic };

  constexpr RecordCompare(Kind k = Kind::Generic) : kind_(k) {}
  constexpr Kind kind() const { return kind_; }
  // "Int", "String", "Generic".
  std::string_view debug_name() const;

  // The order of the record relative to the key; when every compared column
  // is equal, the caller's tie-breaker. An empty record is Less than any key.
  // Int and String need at least one key value and one key column.
  VResult<std::strong_ordering> compare(Payload record, std::span<const ValueRef> key,
                                        std::span<const KeyInfo> key_info,
                                        std::strong_ordering tie_breaker) const;

  constexpr bool operator==(const RecordCompare&) const = default;

 private:
  Kind kind_;
};

// Once per seek: Int for an integer first key value, String for a text one
// under Binary, Generic otherwise (and for keys of more than 13 columns).
RecordCompare choose_record_compare(std::span<const ValueRef> key, const IndexInfo& index_info);

// The general comparison; `skip` (0 or 1) steps over the first column.
VResult<std::strong_ordering> compare_records_generic(Payload record, std::span<const ValueRef> key,
                                                      std::span<const KeyInfo> key_info,
                                                      std::size_t skip,
                                                      std::strong_ordering tie_breaker);

template <class Index>
IndexInfo IndexInfo::new_from_index(const Index& index) {
  IndexInfo info;
  info.key_info.reserve(index.columns.size() + (index.has_rowid ? 1 : 0));
  for (const auto& column : index.columns) {
    KeyInfo k;
    k.sort_order = column.order;
    k.collation = column.collation ? CollationSeq(*column.collation) : CollationSeq::binary();
    info.key_info.push_back(k);
  }
  if (index.has_rowid) info.key_info.push_back(KeyInfo{});
  info.has_rowid = index.has_rowid;
  info.num_cols = info.key_info.size();
  info.is_unique = index.unique;
  return info;
}

}  // namespace qorda_core::types
