// Top-k collection by score. Per segment a `TopNComputer` keeps up to 2k
// candidates and, when full, cuts back to the best k with a linear
// selection; the best rejected score becomes the pruning threshold. Ranking:
// higher score first by the engine's one score order (NaN lowest), then the
// smaller doc. Buffers are sized by the documents there are, never by the
// caller's limit alone.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "fulltext/query.h"
#include "fulltext/score.h"

namespace ombry::fulltext {

inline constexpr float kLowestFinite = -3.4028235e38f;

template <class D>
struct ComparableDoc {
  float score;
  D doc;
};

// True when a ranks before b.
template <class D>
bool ranks_before(const ComparableDoc<D>& a, const ComparableDoc<D>& b) {
  const int c = compare_scores(a.score, b.score);
  return c != 0 ? c > 0 : a.doc < b.doc;
}

template <class D>
class TopNComputer {
 public:
  // `expected` bounds the reservation: at most that many candidates arrive.
  TopNComputer(size_t top_n, size_t expected)
      : top_n_(top_n), capacity_(2 * std::max<size_t>(top_n, 1)) {
    buffer_.reserve(std::min(capacity_, expected));
  }
  void set_threshold(float t) { threshold_ = t; }
  const std::optional<float>& threshold() const { return threshold_; }
  void push(float score, D doc) {
    if (threshold_ && compare_scores(score, *threshold_) <= 0) return;
    if (buffer_.size() == capacity_) threshold_ = truncate_top_n();
    buffer_.push_back({score, doc});
  }
  // Keeps the best top_n; returns the score of the best one dropped.
  float truncate_top_n() {
    std::nth_element(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(top_n_),
                     buffer_.end(), ranks_before<D>);
    const float t = buffer_[top_n_].score;
    buffer_.resize(top_n_);
    return t;
  }
  // The best top_n, best first.
  std::vector<ComparableDoc<D>> into_sorted() && {
    if (buffer_.size() > top_n_) truncate_top_n();
    std::sort(buffer_.begin(), buffer_.end(), ranks_before<D>);
    return std::move(buffer_);
  }
  std::vector<ComparableDoc<D>>& buffer() { return buffer_; }
  size_t top_n() const { return top_n_; }

 private:
  size_t top_n_;
  size_t capacity_;
  std::vector<ComparableDoc<D>> buffer_;
  std::optional<float> threshold_;
};

struct TopDocs {
  size_t limit = 1;
  size_t offset = 0;
  // A limit of 0 is refused by the search that uses it, with an error.
  static TopDocs with_limit(size_t limit) { return TopDocs{limit, 0}; }
};

using ScoredAddress = std::pair<float, DocAddress>;

// The segment's best k alive documents, in no particular order.
Result<std::vector<ScoredAddress>, TindrelError> collect_segment_top_k(size_t k,
                                                                       const Weight& weight,
                                                                       const SegmentReader& reader,
                                                                       uint32_t segment_ord);

}  // namespace ombry::fulltext
