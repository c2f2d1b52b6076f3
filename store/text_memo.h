// Text recall's copy in memory of what it reads most: every document's
// length by seq, and the posting lists of the (term, namespace) pairs read
// lately. The tables stay the truth; this only spares a query the per-hit
// reads of the SQL engine (an index step and a row lookup per posting, and
// a second lookup for the length).
//
// The owner keeps it equal to the committed tables: it fills it only from
// reads outside a transaction, hands it each committed document (`note`),
// and clears it after anything that deletes or rewrites index rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

  bool has_lengths() const { return lengths_loaded_; }
  // Takes the (seq, len) rows of the document table. Refuses (keeps
  // nothing) when the seqs are too sparse for an array or a length does
  // not fit; recall then reads lengths with the postings.
  bool load_lengths(const std::vector<std::pair<std::int64_t, std::int64_t>>& rows);
  // A document's length as the scorer uses it (at least 1), 0 when the
  // seq has none. Only while has_lengths().
  std::uint32_t length(std::int64_t seq) const {
    const auto at = static_cast<std::uint64_t>(seq);
    return at < lengths_.size() ? lengths_[at] : 0;
  }

  const List* postings(std::int64_t term, std::int64_t ns) const;
  void keep(std::int64_t term, std::int64_t ns, List list);

  // A committed document: its length and its postings (term, tf).
  void note(std::int64_t seq, std::int64_t ns, std::int64_t len,
            const std::vector<std::pair<std::int64_t, std::int64_t>>& postings);
  void clear();

  std::size_t kept_postings() const { return kept_; }

 private:
  static bool fits(std::int64_t seq, std::size_t docs);
  static std::uint32_t stored_length(std::int64_t len);

  bool lengths_loaded_ = false;
  std::vector<std::uint32_t> lengths_;  // by seq; 0: no document
  std::size_t docs_ = 0;
  std::map<std::pair<std::int64_t, std::int64_t>, List> lists_;
  std::size_t kept_ = 0;
};

}  // namespace ombry_store
