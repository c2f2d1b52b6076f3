// Text recall's copy in memory of what it reads most: the lengths of the
// documents its posting lists named, by seq, and the posting lists of the
// (term, namespace) pairs read lately. The tables stay the truth; this only
// spares a query the per-hit reads of the SQL engine (an index step and a
// row lookup per posting, and a second lookup for the length).
//
// Lengths are learnt as lists need them: a short list looks its documents
// up one by one or over their seq range, a list naming a good share of all
// documents reads the whole document table once. So the first query of a
// handle costs what its own postings cost, not a scan of every length.
//
// The owner keeps it equal to the committed tables: it fills it only from
// reads outside a transaction, hands it each committed document (`note`),
// and clears it after anything that deletes or rewrites index rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace ombry_store {

class TextMemo {
 public:
  struct Posting {
    std::int64_t seq;
    std::int64_t tf;
  };
  using List = std::vector<Posting>;

  // Postings held at most (16 bytes each); a list that would pass the
  // budget empties the memo of lists first, and a longer one is not kept.
  static constexpr std::size_t kPostingBudget = std::size_t{1} << 20;

  // Whether an array by seq suits a seq of a table of `docs` documents:
  // seqs of one memory are dense from 1, so such an array wastes little.
  static bool fits(std::int64_t seq, std::size_t docs);

  // Every document's length is known (seqs without one have no document).
  bool all_lengths() const { return all_lengths_; }
  // Takes every (seq, len) row of the document table. Refuses (keeps
  // nothing) when the seqs are too sparse for an array or a length does
  // not fit; recall then reads lengths with the postings.
  bool load_lengths(const std::vector<std::pair<std::int64_t, std::int64_t>>& rows);
  // One document's length as read from the table (`len` none: the seq has
  // no document row). False, keeping nothing new, when the array does not
  // suit the seq or the length does not fit.
  bool learn(std::int64_t seq, std::optional<std::int64_t> len, std::size_t docs);
  // A document's length as the scorer uses it (at least 1), 0 when the seq
  // has no document, none while not yet learnt.
  std::optional<std::uint32_t> length(std::int64_t seq) const {
    const auto at = static_cast<std::uint64_t>(seq);
    const std::uint32_t v = at < lengths_.size() ? lengths_[at] : kUnknown;
    if (v == kAbsent) return 0;
    if (v == kUnknown) return all_lengths_ ? std::optional<std::uint32_t>(0) : std::nullopt;
    return v;
  }

  const List* postings(std::int64_t term, std::int64_t ns) const;
  void keep(std::int64_t term, std::int64_t ns, List list);

  // A committed document: its length and its postings (term, tf); `docs`
  // counts the documents with it.
  void note(std::int64_t seq, std::int64_t ns, std::int64_t len,
            const std::vector<std::pair<std::int64_t, std::int64_t>>& postings, std::size_t docs);
  void clear();

  std::size_t kept_postings() const { return kept_; }

 private:
  static constexpr std::uint32_t kUnknown = 0;
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
  // The slot value of a length (at least 1, below kAbsent); none when the
  // length does not fit a slot and would score differently from the table.
  static std::optional<std::uint32_t> slot_value(std::int64_t len);

  bool all_lengths_ = false;
  std::vector<std::uint32_t> lengths_;  // by seq: kUnknown, kAbsent or a length
  std::map<std::pair<std::int64_t, std::int64_t>, List> lists_;
  std::size_t kept_ = 0;
};

}  // namespace ombry_store
