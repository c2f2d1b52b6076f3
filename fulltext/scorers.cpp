#include "fulltext/scorers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "fulltext/segment_reader.h"
#include "fulltext/term_query.h"

namespace ombry::fulltext {

std::string float_text(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

std::string no_match_text(uint32_t doc) {
  return "Document #(" + std::to_string(doc) + ") does not match";
}

// ---------------------------------------------------------------- bit set

BitSetDocSet::BitSetDocSet(DocBitSet bits)
    : words_(std::move(bits.words())), len_(bits.len()), max_value_(bits.max_value()) {
  for (uint32_t i = 0; i < words_.size(); ++i) {
    if (words_[i] != 0) {
      cursor_index_ = i;
      cursor_word_ = words_[i];
      const int b = std::countr_zero(cursor_word_);
      cursor_word_ &= cursor_word_ - 1;
      doc_ = i * 64 + static_cast<uint32_t>(b);
      return;
    }
  }
}

uint32_t BitSetDocSet::advance() {
  if (doc_ == kTerminated) return doc_;
  while (cursor_word_ == 0) {
    if (cursor_index_ + 1 >= words_.size()) return doc_ = kTerminated;
    cursor_word_ = words_[++cursor_index_];
  }
  const int b = std::countr_zero(cursor_word_);
  cursor_word_ &= cursor_word_ - 1;
  return doc_ = cursor_index_ * 64 + static_cast<uint32_t>(b);
}

uint32_t BitSetDocSet::seek(uint32_t target) {
  if (doc_ == kTerminated) return doc_;
  if (target >= max_value_) return doc_ = kTerminated;
  const uint32_t w = target / 64;
  if (w > cursor_index_) {
    cursor_index_ = w;
    cursor_word_ = words_[w] & (~uint64_t{0} << (target % 64));
    doc_ = w * 64;  // below the target; advance takes the next set bit
    return advance();
  }
  while (doc_ < target) advance();
  return doc_;
}

// ---------------------------------------------------------------- buffered union

template <class Child>
std::unique_ptr<BufferedUnion<Child>> BufferedUnion<Child>::build(
    std::vector<std::unique_ptr<Child>> members, Combiner combiner, uint32_t num_docs) {
  auto u = std::unique_ptr<BufferedUnion>(new BufferedUnion());
  for (auto& m : members)
    if (m->doc() != kTerminated) u->members_.push_back(std::move(m));
  u->combiner_ = combiner;
  if (combiner == Combiner::Sum) u->scores_.assign(4096, 0.0f);
  u->num_docs_ = num_docs;
  if (!u->refill()) {
    u->doc_ = kTerminated;
  } else {
    u->advance();
  }
  return u;
}

template <class Child>
void BufferedUnion<Child>::remove_member(size_t i) {
  members_[i] = std::move(members_.back());
  members_.pop_back();
}

template <class Child>
bool BufferedUnion<Child>::refill() {
  if (members_.empty()) return false;
  uint32_t min = kTerminated;
  for (const auto& m : members_) min = std::min(min, m->doc());
  offset_ = min;
  cursor_ = 0;
  doc_ = min;
  const uint64_t horizon = uint64_t{min} + 4096;
  size_t i = 0;
  while (i < members_.size()) {
    Child& m = *members_[i];
    bool removed = false;
    for (uint32_t d = m.doc(); d < horizon; d = m.doc()) {
      const uint32_t delta = d - min;
      bits_[delta / 64] |= uint64_t{1} << (delta % 64);
      if (combiner_ == Combiner::Sum) scores_[delta] = m.score() + scores_[delta];
      if (m.advance() == kTerminated) {
        remove_member(i);
        removed = true;
        break;
      }
    }
    if (!removed) ++i;
  }
  return true;
}

template <class Child>
uint32_t BufferedUnion<Child>::advance() {
  if (doc_ == kTerminated) return doc_;
  for (;;) {
    while (cursor_ < 64) {
      uint64_t& w = bits_[cursor_];
      if (w != 0) {
        const uint32_t delta = static_cast<uint32_t>(cursor_ * 64) + std::countr_zero(w);
        w &= w - 1;
        doc_ = offset_ + delta;
        if (combiner_ == Combiner::Sum) {
          score_ = scores_[delta];
          scores_[delta] = 0;
        } else {
          score_ = 1.0f;
        }
        return doc_;
      }
      ++cursor_;
    }
    if (!refill()) return doc_ = kTerminated;
  }
}

template <class Child>
void BufferedUnion<Child>::clear_window() {
  bits_.fill(0);
  if (combiner_ == Combiner::Sum) std::fill(scores_.begin(), scores_.end(), 0.0f);
  cursor_ = 64;
}

template <class Child>
uint32_t BufferedUnion<Child>::seek(uint32_t target) {
  if (doc_ == kTerminated || doc_ >= target) return doc_;
  const uint32_t gap = target - offset_;
  if (gap >= 4096) {
    clear_window();
    // Every member is sought, whatever its doc() says: a member that
    // answered "not found" to a probe may stand on an unsettled doc.
    size_t i = 0;
    while (i < members_.size()) {
      if (members_[i]->seek(target) == kTerminated) {
        remove_member(i);
      } else {
        ++i;
      }
    }
    if (!refill()) return doc_ = kTerminated;
    return advance();  // the first doc of the fresh window
  }
  const size_t c = gap / 64;
  for (size_t w = cursor_; w < c; ++w) {
    bits_[w] = 0;
    if (combiner_ == Combiner::Sum) {
      std::fill(scores_.begin() + static_cast<ptrdiff_t>(64 * w),
                scores_.begin() + static_cast<ptrdiff_t>(64 * w + 64), 0.0f);
    }
  }
  cursor_ = std::max(cursor_, c);
  while (doc_ < target) {
    if (advance() == kTerminated) break;
  }
  return doc_;
}

template <class Child>
SeekDangerResult BufferedUnion<Child>::seek_danger(uint32_t target) {
  if (target >= kTerminated) return {false, kTerminated};
  if (doc_ != kTerminated && target - offset_ < 4096) {
    const uint32_t d = seek(target);
    return {d == target, d};
  }
  if (members_.empty()) return {false, kTerminated};
  uint32_t bound = kTerminated;
  for (auto& m : members_) {
    const auto r = m->seek_danger(target);
    if (r.found) {
      seek(target);
      return {true, target};
    }
    bound = std::min(bound, r.lower_bound);
  }
  return {false, bound};
}

template <class Child>
uint64_t BufferedUnion<Child>::cost() const {
  uint64_t c = 0;
  for (const auto& m : members_) c += m->cost();
  return c;
}

template <class Child>
uint32_t BufferedUnion<Child>::size_hint() const {
  if (num_docs_ == 0) return 0;
  const double n = num_docs_;
  double p = 1.0;
  for (const auto& m : members_) {
    const double s = m->size_hint();
    p = p * ((s / n) * (-0.8) + 1.0);
  }
  const double est = std::round(n * (1.0 - p));
  return static_cast<uint32_t>(std::clamp(est, 0.0, std::min(n, 4294967295.0)));
}

template <class Child>
BufferedUnion<Child>::~BufferedUnion() = default;

template class BufferedUnion<Scorer>;
template class BufferedUnion<TermScorer>;

// ---------------------------------------------------------------- disjunction

namespace {
struct HeapOrder {
  template <class E>
  bool operator()(const E& a, const E& b) const {
    return a.doc > b.doc;
  }
};
}  // namespace

Disjunction::Disjunction(std::vector<std::unique_ptr<Scorer>> members, Combiner combiner,
                         size_t minimum)
    : combiner_(combiner), minimum_(minimum) {
  const size_t n = members.size();
  for (auto& m : members) {
    const uint32_t d = m->doc();
    heap_.push_back({d, std::move(m)});
  }
  std::make_heap(heap_.begin(), heap_.end(), HeapOrder{});
  if (minimum_ <= n) advance();
}

uint32_t Disjunction::advance() {
  size_t matches = 0;
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), HeapOrder{});
    Entry e = std::move(heap_.back());
    heap_.pop_back();
    if (e.doc == kTerminated) continue;
    if (e.doc != doc_) {
      if (matches >= minimum_ && matches > 0) {
        heap_.push_back(std::move(e));
        std::push_heap(heap_.begin(), heap_.end(), HeapOrder{});
        score_ = combiner_ == Combiner::Sum ? sum_ : 1.0f;
        return doc_;
      }
      doc_ = e.doc;
      sum_ = 0;
      matches = 0;
    }
    if (combiner_ == Combiner::Sum) sum_ = e.scorer->score() + sum_;
    e.doc = e.scorer->advance();
    heap_.push_back(std::move(e));
    std::push_heap(heap_.begin(), heap_.end(), HeapOrder{});
    ++matches;
  }
  if (matches < minimum_ || matches == 0) doc_ = kTerminated;
  score_ = combiner_ == Combiner::Sum ? sum_ : 1.0f;
  return doc_;
}

uint32_t Disjunction::size_hint() const {
  uint32_t h = 0;
  for (const auto& e : heap_) h = std::max(h, e.scorer->size_hint());
  return h;
}

uint64_t Disjunction::cost() const {
  uint64_t c = 0;
  for (const auto& e : heap_) c = std::max(c, e.scorer->cost());
  return c;
}

// ---------------------------------------------------------------- intersection

uint32_t Intersection::align(uint32_t candidate) {
  for (;;) {
    bool again = false;
    for (auto& m : members_) {
      const uint32_t d = m->seek(candidate);
      if (d > candidate) {
        candidate = d;
        again = true;
        break;
      }
    }
    if (!again || candidate == kTerminated) {
      if (candidate == kTerminated) {
        for (auto& m : members_) m->seek(kTerminated);
      }
      return candidate;
    }
  }
}

uint32_t Intersection::advance() {
  uint64_t next = uint64_t{members_[0]->doc()} + 1;
  for (;;) {
    if (next >= kTerminated) {
      members_[0]->seek(kTerminated);
      return kTerminated;
    }
    uint32_t candidate = members_[0]->seek(static_cast<uint32_t>(next));
    if (candidate == kTerminated) return kTerminated;
    bool ok = true;
    for (size_t i = 1; i < members_.size(); ++i) {
      const auto r = members_[i]->seek_danger(candidate);
      if (!r.found) {
        next = r.lower_bound;
        ok = false;
        break;
      }
    }
    if (ok) return candidate;
  }
}

uint32_t Intersection::seek(uint32_t target) {
  uint32_t c = members_[0]->seek(target);
  for (const auto& m : members_) c = std::max(c, m->doc());
  c = std::max(c, target);
  return align(c);
}

SeekDangerResult Intersection::seek_danger(uint32_t target) {
  if (target >= kTerminated) return {false, kTerminated};
  // The driving member answers a settled seek, so a miss here always
  // reports a true lower bound and never leaves the members apart.
  for (auto& m : members_) {
    const auto r = m->seek_danger(target);
    if (!r.found) {
      const uint32_t d = seek(r.lower_bound);
      return {false, d};
    }
  }
  return {true, target};
}

float Intersection::score() {
  float head = members_[0]->score() + members_[1]->score();
  float rest = -0.0f;
  for (size_t i = 2; i < members_.size(); ++i) rest += members_[i]->score();
  return head + rest;
}

uint32_t intersection_size_hint(const std::vector<uint32_t>& hints, uint32_t num_docs) {
  if (num_docs == 0 || hints.empty()) return 0;
  const double n = num_docs;
  double est = hints[0];
  double least = est;
  double k = 1.3;
  for (size_t i = 1; i < hints.size(); ++i) {
    const double s = hints[i];
    k = std::max(k - 0.1, 1.0);
    least = std::min(least, s);
    est = est * (s / n) * k;
  }
  const double r = std::min(std::round(est), least);
  return static_cast<uint32_t>(std::clamp(r, 0.0, 4294967295.0));
}

uint32_t Intersection::size_hint() const {
  std::vector<uint32_t> hints;
  for (const auto& m : members_) hints.push_back(m->size_hint());
  return intersection_size_hint(hints, num_docs_);
}

std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers,
                                          uint32_t num_docs) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers[0]);
  std::stable_sort(scorers.begin(), scorers.end(),
                   [](const auto& a, const auto& b) { return a->cost() < b->cost(); });
  uint32_t candidate = 0;
  for (const auto& s : scorers) candidate = std::max(candidate, s->doc());
  for (;;) {
    bool again = false;
    for (auto& s : scorers) {
      const uint32_t d = s->seek(candidate);
      if (d > candidate) {
        candidate = d;
        again = true;
        break;
      }
    }
    if (!again || candidate == kTerminated) break;
  }
  if (candidate == kTerminated) return std::make_unique<EmptyScorer>();
  return std::make_unique<Intersection>(std::move(scorers), num_docs);
}

// ---------------------------------------------------------------- required + optional

float RequiredOptionalScorer::score() {
  if (cache_) return *cache_;
  const uint32_t d = req_->doc();
  if (combiner_ == Combiner::DoNothing) {
    if (opt_->doc() <= d) opt_->seek(d);
    cache_ = 1.0f;
    return 1.0f;
  }
  float s = req_->score() + 0.0f;
  if (opt_->doc() <= d && opt_->seek(d) == d) s = opt_->score() + s;
  cache_ = s;
  return s;
}

// ---------------------------------------------------------------- exclusion

Exclude::Exclude(std::unique_ptr<Scorer> underlying, std::vector<std::unique_ptr<Scorer>> excluded)
    : under_(std::move(underlying)), excluded_(std::move(excluded)) {
  for (uint32_t d = under_->doc(); d != kTerminated && this->excluded(d); d = under_->advance()) {
  }
}

bool Exclude::excluded(uint32_t d) {
  for (auto& e : excluded_) {
    // A settled seek: the excluded sets are asked about increasing docs only.
    if (e->seek(d) == d) return true;
  }
  return false;
}

uint32_t Exclude::advance() {
  for (;;) {
    const uint32_t d = under_->advance();
    if (d == kTerminated || !excluded(d)) return d;
  }
}

uint32_t Exclude::seek(uint32_t target) {
  const uint32_t d = under_->seek(target);
  if (d == kTerminated || !excluded(d)) return d;
  return advance();
}

// ---------------------------------------------------------------- small weights

Result<std::unique_ptr<Scorer>, TindrelError> AllWeight::scorer(const SegmentReader& reader,
                                                                float boost) const {
  auto all = std::make_unique<AllScorer>(reader.max_doc());
  if (boost == 1.0f) return std::unique_ptr<Scorer>(std::move(all));
  return std::unique_ptr<Scorer>(std::make_unique<BoostScorer>(std::move(all), boost));
}

Result<Explanation, TindrelError> AllWeight::explain(const SegmentReader& reader,
                                                     uint32_t doc) const {
  if (doc >= reader.max_doc()) return err(TindrelError::invalid_argument(no_match_text(doc)));
  return Explanation{1.0f, "AllQuery", {}};
}

Result<Explanation, TindrelError> EmptyWeight::explain(const SegmentReader&, uint32_t doc) const {
  return err(TindrelError::invalid_argument(no_match_text(doc)));
}

Result<Explanation, TindrelError> BoostWeight::explain(const SegmentReader& reader,
                                                       uint32_t doc) const {
  Explanation inner = TRY(inner_->explain(reader, doc));
  Explanation e{inner.value * boost_, "Boost x" + float_text(boost_) + " of ...", {}};
  e.details.push_back(std::move(inner));
  return e;
}

Result<std::unique_ptr<Weight>, TindrelError> BoostQuery::weight(EnableScoring scoring) const {
  auto w = TRY(inner_->weight(scoring));
  if (!scoring.is_scoring_enabled()) return w;
  return std::unique_ptr<Weight>(std::make_unique<BoostWeight>(std::move(w), boost_));
}

std::string BoostQuery::debug() const {
  return "Boost(query=" + inner_->debug() + ", boost=" + float_text(boost_) + ")";
}

}  // namespace ombry::fulltext
