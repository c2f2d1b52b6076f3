#include "fulltext/phrase_query.h"

#include <algorithm>

#include "fulltext/range_query.h"
#include "fulltext/scorers.h"
#include "fulltext/segment_reader.h"

namespace ombry::fulltext {

std::optional<std::vector<uint8_t>> prefix_successor(std::span<const uint8_t> p) {
  std::vector<uint8_t> s(p.begin(), p.end());
  while (!s.empty() && s.back() == 0xFF) s.pop_back();
  if (s.empty()) return std::nullopt;
  s.back() += 1;
  return s;
}

namespace {

uint64_t absdiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Keeps in `left` the values present in both sorted lists.
void intersect_in_place(std::vector<uint32_t>& left, const std::vector<uint32_t>& right) {
  size_t i = 0, j = 0, k = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] < right[j]) {
      ++i;
    } else if (left[i] > right[j]) {
      ++j;
    } else {
      left[k++] = left[i];
      ++i;
      ++j;
    }
  }
  left.resize(k);
}

uint32_t intersection_count(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  size_t i = 0, j = 0;
  uint32_t n = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      ++i;
    } else if (a[i] > b[j]) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

// Two-term sloppy count; the distance is taken in either direction.
uint32_t sloppy_count(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right,
                      uint32_t slop) {
  size_t i = 0, j = 0;
  uint32_t n = 0;
  while (i < left.size() && j < right.size()) {
    const uint32_t l = left[i], r = right[j];
    if (absdiff(l, r) > slop) {
      if (l < r) {
        ++i;
      } else {
        ++j;
      }
      continue;
    }
    ++n;
    ++j;
    size_t k = i + 1;
    while (k < left.size() && left[k] <= r) ++k;
    i = k;
  }
  return n;
}

FieldNormReader constant_norms(const SegmentReader& r) {
  return FieldNormReader::constant(r.max_doc(), 1);
}

Result<FieldNormReader, TindrelError> norms_of(const SegmentReader& r, Field f, bool scoring) {
  if (scoring) {
    if (auto n = r.fieldnorm_readers().get_field(f)) return TRY(std::move(*n));
  }
  return constant_norms(r);
}

Result<void, TindrelError> check_positions(const Schema& schema, Field field) {
  const FieldEntry& e = schema.entry(field);
  const auto k = e.field_type.kind();
  const auto o = e.field_type.index_record_option();
  if ((k != FieldType::Kind::Str && k != FieldType::Kind::JsonObject) || !o ||
      *o != IndexRecordOption::WithFreqsAndPositions) {
    return err(TindrelError::schema_error("Applied phrase query on field " + debug_quote(e.name) +
                                          ", which does not have positions indexed"));
  }
  return {};
}

std::string pairs_debug(const std::vector<std::pair<uint32_t, Term>>& terms) {
  std::string s = "[";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) s += ", ";
    s += "(" + std::to_string(terms[i].first) + ", " + terms[i].second.debug() + ")";
  }
  return s + "]";
}

}  // namespace

// ---------------------------------------------------------------- phrase scorer

PhraseScorer::PhraseScorer(std::vector<std::pair<uint32_t, SegmentPostings>> terms,
                           std::optional<Bm25Weight> bm25, FieldNormReader norms, uint32_t slop,
                           uint32_t offset)
    : bm25_(std::move(bm25)), norms_(std::move(norms)), slop_(slop) {
  if (terms.size() < 2) fatal("A phrase scorer needs at least two terms");
  uint32_t max_offset = 0;
  for (const auto& [o, p] : terms) max_offset = std::max(max_offset, o);
  const uint32_t m = max_offset + offset;
  for (auto& [o, p] : terms) members_.push_back({std::move(p), m - o});
  std::stable_sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) {
    return a.postings.size_hint() < b.postings.size_hint();
  });
  for (auto* v : {&left_, &right_, &left_slops_, &scratch_pos_, &scratch_slops_}) v->reserve(100);
  uint32_t c = 0;
  for (const auto& mm : members_) c = std::max(c, mm.postings.doc());
  if (align(c) != kTerminated && !phrase_match()) advance();
}

bool PhraseScorer::damaged() const {
  if (io_error_) return true;
  for (const auto& m : members_)
    if (m.postings.damaged()) return true;
  return false;
}

uint32_t PhraseScorer::align(uint32_t candidate) {
  for (;;) {
    bool again = false;
    for (auto& m : members_) {
      const uint32_t d = m.postings.seek(candidate);
      if (d > candidate) {
        candidate = d;
        again = true;
        break;
      }
    }
    if (candidate == kTerminated) {
      // The scorer's doc is the first member's: it must end too.
      members_[0].postings.seek(kTerminated);
      return candidate;
    }
    if (!again) return candidate;
  }
}

uint32_t PhraseScorer::advance_docs() {
  uint64_t next = uint64_t{doc()} + 1;
  for (;;) {
    if (next >= kTerminated) {
      members_[0].postings.seek(kTerminated);
      return kTerminated;
    }
    const uint32_t c = members_[0].postings.seek(static_cast<uint32_t>(next));
    if (c == kTerminated) return c;
    bool ok = true;
    for (size_t i = 1; i < members_.size(); ++i) {
      const uint32_t d = members_[i].postings.seek(c);
      if (d != c) {
        next = d;
        ok = false;
        break;
      }
    }
    if (ok) return c;
  }
}

void PhraseScorer::positions_of(size_t i, std::vector<uint32_t>& out) {
  if (!members_[i].postings.append_positions_with_offset(members_[i].offset, out).ok()) {
    io_error_ = true;
  }
}

// Joins `right_` into the running candidates with slop carried along; the
// slops stay 32-bit so large slops never wrap.
uint32_t PhraseScorer::carry(bool keep) {
  auto& left = left_;
  auto& slops = left_slops_;
  const auto& right = right_;
  scratch_pos_.clear();
  scratch_slops_.clear();
  if (left.empty() || right.empty()) {
    if (keep) {
      left.clear();
      slops.clear();
    }
    return 0;
  }
  auto record = [&](uint32_t p, uint64_t s) {
    const uint32_t s32 = static_cast<uint32_t>(std::min<uint64_t>(s, UINT32_MAX));
    if (!scratch_pos_.empty() && scratch_pos_.back() == p) {
      scratch_slops_.back() = std::min(scratch_slops_.back(), s32);
    } else {
      scratch_pos_.push_back(p);
      scratch_slops_.push_back(s32);
    }
  };
  size_t i = 0, j = 0;
  uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    const uint64_t c = i < slops.size() ? slops[i] : 0;
    const uint32_t l = left[i], r = right[j];
    uint64_t d = absdiff(l, r) + c;
    if (d > slop_) {
      if (l < r) {
        ++i;
      } else {
        ++j;
      }
      continue;
    }
    if (keep) {
      const bool e_left = l < r;
      const auto& e = e_left ? left : right;
      const size_t ei = e_left ? i : j;
      const uint32_t z = e_left ? r : l;
      record(e[ei], d);
      for (size_t k = ei + 1; k < e.size() && e[k] <= z; ++k) {
        d = absdiff(e[k], z) + c;
        record(e[k], d);
      }
      record(z, d);
    }
    ++count;
    ++i;
    ++j;
  }
  if (!keep) return count;
  if (i < left.size()) {
    const uint32_t r = right.back();
    for (size_t k = i; k < left.size(); ++k) {
      const uint64_t d = absdiff(left[k], r) + (k < slops.size() ? slops[k] : 0);
      if (d <= slop_) record(left[k], d);
    }
  } else if (j < right.size()) {
    const uint32_t l = left.back();
    const uint64_t c = slops.empty() ? 0 : slops.back();
    for (size_t k = j; k < right.size(); ++k) {
      const uint64_t d = absdiff(l, right[k]) + c;
      if (d <= slop_) record(right[k], d);
    }
  }
  std::swap(left, scratch_pos_);
  std::swap(slops, scratch_slops_);
  scratch_pos_.clear();
  scratch_slops_.clear();
  return count;
}

// The same test decides matching with and without scoring, so a count of
// matches equals the number of documents a search returns.
bool PhraseScorer::phrase_match() {
  const size_t n = members_.size();
  left_.clear();
  positions_of(0, left_);
  if (slop_ != 0) left_slops_.clear();
  for (size_t i = 1; i + 1 < n; ++i) {
    right_.clear();
    positions_of(i, right_);
    if (slop_ == 0) {
      intersect_in_place(left_, right_);
    } else {
      carry(true);
    }
    if (left_.empty()) {
      phrase_count_ = 0;
      return false;
    }
  }
  right_.clear();
  positions_of(n - 1, right_);
  uint32_t count;
  if (slop_ == 0) {
    count = intersection_count(left_, right_);
  } else if (n == 2) {
    count = sloppy_count(left_, right_, slop_);
  } else {
    count = carry(false);
  }
  phrase_count_ = count;
  return count > 0;
}

std::vector<uint32_t>& PhraseScorer::exact_end_positions() {
  intersect_in_place(left_, right_);
  return left_;
}

uint32_t PhraseScorer::advance() {
  for (;;) {
    const uint32_t d = advance_docs();
    if (d == kTerminated) return d;
    if (phrase_match()) return d;
  }
}

uint32_t PhraseScorer::seek(uint32_t target) {
  if (doc() >= target && doc() != kTerminated) {
    // Still standing on a settled match: seeking backwards changes nothing.
    bool aligned = true;
    for (const auto& m : members_) aligned = aligned && m.postings.doc() == doc();
    if (aligned) return doc();
  }
  members_[0].postings.seek(target);
  uint32_t c = target;
  for (const auto& m : members_) c = std::max(c, m.postings.doc());
  if (align(c) == kTerminated) return kTerminated;
  if (phrase_match()) return doc();
  return advance();
}

SeekDangerResult PhraseScorer::seek_danger(uint32_t target) {
  if (target >= kTerminated) return {false, target};
  const uint32_t d = seek(target);
  return {d == target, d};
}

uint32_t PhraseScorer::size_hint() const {
  std::vector<uint32_t> hints;
  for (const auto& m : members_) hints.push_back(m.postings.size_hint());
  const uint64_t e = intersection_size_hint(hints, norms_.num_docs());
  return static_cast<uint32_t>(e / (10 * members_.size()));
}

uint64_t PhraseScorer::cost() const {
  std::vector<uint32_t> hints;
  for (const auto& m : members_) hints.push_back(m.postings.size_hint());
  return uint64_t{intersection_size_hint(hints, norms_.num_docs())} * 10 * members_.size();
}

float PhraseScorer::score() {
  if (!bm25_) return 1.0f;
  return bm25_->score(norms_.fieldnorm_id(doc()), phrase_count_);
}

// ---------------------------------------------------------------- phrase weight and query

Result<std::optional<std::unique_ptr<PhraseScorer>>, TindrelError> PhraseWeight::phrase_scorer(
    const SegmentReader& reader, float boost) const {
  std::optional<Bm25Weight> bm;
  if (bm25_) bm = boost == 1.0f ? *bm25_ : bm25_->boosted(boost);
  FieldNormReader norms = TRY(norms_of(reader, terms_[0].second.field(), bm25_.has_value()));
  std::vector<std::pair<uint32_t, SegmentPostings>> postings;
  for (const auto& [o, t] : terms_) {
    auto inv = TRY(reader.inverted_index(t.field()));
    auto info = TRY(inv->get_term_info(t));
    if (!info) return std::optional<std::unique_ptr<PhraseScorer>>();
    postings.emplace_back(
        o, TRY(inv->read_postings_from_terminfo(*info, IndexRecordOption::WithFreqsAndPositions)));
  }
  return std::optional<std::unique_ptr<PhraseScorer>>(std::make_unique<PhraseScorer>(
      std::move(postings), std::move(bm), std::move(norms), slop_, 0));
}

Result<std::unique_ptr<Scorer>, TindrelError> PhraseWeight::scorer(const SegmentReader& reader,
                                                                   float boost) const {
  auto s = TRY(phrase_scorer(reader, boost));
  if (!s) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::move(*s));
}

Result<Explanation, TindrelError> PhraseWeight::explain(const SegmentReader& reader,
                                                        uint32_t doc) const {
  auto s = TRY(phrase_scorer(reader, 1.0f));
  if (!s || (*s)->seek(doc) != doc) return err(TindrelError::invalid_argument(no_match_text(doc)));
  PhraseScorer& p = **s;
  Explanation e{p.score(), "Phrase Scorer", {}};
  if (bm25_) e.details.push_back(bm25_->explain(p.fieldnorm_id(), p.phrase_count()));
  return e;
}

PhraseQuery PhraseQuery::new_with_offset_and_slop(std::vector<std::pair<uint32_t, Term>> terms,
                                                  uint32_t slop) {
  if (terms.size() < 2) fatal("A phrase query is required to have strictly more than one term.");
  std::stable_sort(terms.begin(), terms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const Field f = terms[0].second.field();
  for (const auto& [o, t] : terms) {
    if (t.field() != f) fatal("All terms from a phrase query must belong to the same field");
  }
  PhraseQuery q;
  q.field_ = f;
  q.terms_ = std::move(terms);
  q.slop_ = slop;
  return q;
}

PhraseQuery PhraseQuery::create(std::vector<Term> terms) {
  std::vector<std::pair<uint32_t, Term>> pairs;
  for (uint32_t i = 0; i < terms.size(); ++i) pairs.emplace_back(i, std::move(terms[i]));
  return new_with_offset_and_slop(std::move(pairs), 0);
}

std::vector<Term> PhraseQuery::phrase_terms() const {
  std::vector<Term> out;
  for (const auto& [o, t] : terms_) out.push_back(t);
  return out;
}

Result<std::unique_ptr<Weight>, TindrelError> PhraseQuery::weight(EnableScoring scoring) const {
  TRY(check_positions(scoring.schema(), field_));
  std::optional<Bm25Weight> bm;
  if (scoring.is_scoring_enabled())
    bm = TRY(Bm25Weight::for_terms(*scoring.statistics(), phrase_terms()));
  return std::unique_ptr<Weight>(std::make_unique<PhraseWeight>(terms_, std::move(bm), slop_));
}

std::string PhraseQuery::debug() const {
  return "PhraseQuery { field: " + std::to_string(field_) +
         ", phrase_terms: " + pairs_debug(terms_) + ", slop: " + std::to_string(slop_) + " }";
}

// ---------------------------------------------------------------- phrase prefix

PhrasePrefixScorer::PhrasePrefixScorer(std::optional<std::pair<SegmentPostings, uint32_t>> one,
                                       std::unique_ptr<PhraseScorer> many,
                                       std::vector<SegmentPostings> expansions,
                                       uint32_t expansion_shift)
    : many_(std::move(many)),
      expansions_(std::move(expansions)),
      expansion_shift_(expansion_shift) {
  if (one) {
    one_.emplace(std::move(one->first));
    term_shift_ = one->second;
  }
  term_positions_.reserve(100);
  buffer_.reserve(100);
  if (doc() != kTerminated && !matches_prefix()) advance();
}

uint32_t PhrasePrefixScorer::doc() const { return one_ ? one_->doc() : many_->doc(); }

bool PhrasePrefixScorer::matches_prefix() {
  const uint32_t d = doc();
  std::vector<uint32_t>* l;
  if (one_) {
    if (term_positions_.empty())
      (void)one_->append_positions_with_offset(term_shift_, term_positions_);
    l = &term_positions_;
  } else {
    l = &many_->exact_end_positions();
  }
  uint32_t count = 0;
  for (auto& e : expansions_) {
    if (e.doc() > d) continue;
    if (e.doc() < d) e.seek(d);
    if (e.doc() != d) continue;
    buffer_.clear();
    (void)e.append_positions_with_offset(expansion_shift_, buffer_);
    count += intersection_count(*l, buffer_);
  }
  pair_count_ = count;
  return count != 0;
}

uint32_t PhrasePrefixScorer::advance() {
  for (;;) {
    if (one_) {
      term_positions_.clear();
      one_->advance();
    } else {
      many_->advance();
    }
    if (doc() == kTerminated) return kTerminated;
    if (matches_prefix()) return doc();
  }
}

uint32_t PhrasePrefixScorer::seek(uint32_t target) {
  if (doc() >= target) return doc();
  if (one_) {
    term_positions_.clear();
    one_->seek(target);
  } else {
    many_->seek(target);
  }
  if (doc() == kTerminated) return kTerminated;
  if (matches_prefix()) return doc();
  return advance();
}

SeekDangerResult PhrasePrefixScorer::seek_danger(uint32_t target) {
  if (target >= kTerminated) return {false, target};
  const uint32_t d = seek(target);
  return {d == target, d};
}

uint32_t PhrasePrefixScorer::size_hint() const {
  return one_ ? one_->size_hint() : many_->size_hint();
}

float PhrasePrefixScorer::score() {
  if (one_) return term_positions_.empty() ? 0.0f : 1.0f;
  return many_->score();
}

Result<std::optional<std::unique_ptr<PhrasePrefixScorer>>, TindrelError>
PhrasePrefixWeight::phrase_scorer(const SegmentReader& reader, float boost) const {
  using Out = std::optional<std::unique_ptr<PhrasePrefixScorer>>;
  std::optional<Bm25Weight> bm;
  if (bm25_) bm = boost == 1.0f ? *bm25_ : bm25_->boosted(boost);
  FieldNormReader norms = TRY(norms_of(reader, terms_[0].second.field(), bm25_.has_value()));
  std::vector<std::pair<uint32_t, SegmentPostings>> kept;
  for (const auto& [o, t] : terms_) {
    auto inv = TRY(reader.inverted_index(t.field()));
    auto info = TRY(inv->get_term_info(t));
    if (!info) return Out();
    kept.emplace_back(
        o, TRY(inv->read_postings_from_terminfo(*info, IndexRecordOption::WithFreqsAndPositions)));
  }
  const Term& prefix = prefix_.second;
  auto inv = TRY(reader.inverted_index(prefix.field()));
  const auto bytes = prefix.value_bytes();
  const auto succ = prefix_successor(bytes);
  TermStreamer st = inv->terms().stream(Bound::included(bytes),
                                        succ ? Bound::excluded(*succ) : Bound::unbounded());
  std::vector<SegmentPostings> expansions;
  while (st.advance()) {
    if (expansions.size() >= max_expansions_) break;
    expansions.push_back(TRY(
        inv->read_postings_from_terminfo(st.value(), IndexRecordOption::WithFreqsAndPositions)));
  }
  if (st.error()) return err(TindrelError(*st.error()));
  const uint32_t p = prefix_.first;
  uint32_t max = p;
  for (const auto& [o, ps] : kept) max = std::max(max, o);
  if (kept.empty()) fatal("PhrasePrefixScorer must have at least two terms");
  std::unique_ptr<PhrasePrefixScorer> s;
  if (kept.size() == 1) {
    const uint32_t shift = p - kept[0].first;
    s = std::make_unique<PhrasePrefixScorer>(
        std::make_optional(std::make_pair(std::move(kept[0].second), shift)), nullptr,
        std::move(expansions), max - p);
  } else {
    auto many =
        std::make_unique<PhraseScorer>(std::move(kept), std::move(bm), std::move(norms), 0, 1);
    s = std::make_unique<PhrasePrefixScorer>(std::nullopt, std::move(many), std::move(expansions),
                                             max - p);
  }
  return Out(std::move(s));
}

Result<std::unique_ptr<Scorer>, TindrelError> PhrasePrefixWeight::scorer(
    const SegmentReader& reader, float boost) const {
  auto s = TRY(phrase_scorer(reader, boost));
  if (!s) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::move(*s));
}

Result<Explanation, TindrelError> PhrasePrefixWeight::explain(const SegmentReader& reader,
                                                              uint32_t doc) const {
  auto s = TRY(phrase_scorer(reader, 1.0f));
  if (!s || (*s)->seek(doc) != doc) return err(TindrelError::invalid_argument(no_match_text(doc)));
  Explanation e{(*s)->score(), "Phrase Prefix Scorer", {}};
  if (bm25_) {
    FieldNormReader norms = TRY(norms_of(reader, terms_[0].second.field(), true));
    e.details.push_back(bm25_->explain(norms.fieldnorm_id(doc), (*s)->pair_count()));
  }
  return e;
}

PhrasePrefixQuery PhrasePrefixQuery::new_with_offset(std::vector<std::pair<uint32_t, Term>> terms) {
  if (terms.empty()) fatal("A phrase prefix query is required to have at least one term.");
  std::stable_sort(terms.begin(), terms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const Field f = terms[0].second.field();
  for (const auto& [o, t] : terms) {
    if (t.field() != f) fatal("All terms from a phrase query must belong to the same field");
  }
  PhrasePrefixQuery q;
  q.field_ = f;
  q.prefix_ = std::move(terms.back());
  terms.pop_back();
  q.terms_ = std::move(terms);
  return q;
}

std::vector<Term> PhrasePrefixQuery::phrase_terms() const {
  std::vector<Term> out;
  for (const auto& [o, t] : terms_) out.push_back(t);
  return out;
}

Result<std::unique_ptr<Weight>, TindrelError> PhrasePrefixQuery::weight(
    EnableScoring scoring) const {
  if (terms_.empty()) {
    const auto bytes = prefix_.second.value_bytes();
    const auto succ = prefix_successor(bytes);
    return std::unique_ptr<Weight>(std::make_unique<InvertedIndexRangeWeight>(
        field_, Bound::included(bytes), succ ? Bound::excluded(*succ) : Bound::unbounded(),
        uint64_t{max_expansions_}));
  }
  TRY(check_positions(scoring.schema(), field_));
  std::optional<Bm25Weight> bm;
  if (scoring.is_scoring_enabled())
    bm = TRY(Bm25Weight::for_terms(*scoring.statistics(), phrase_terms()));
  return std::unique_ptr<Weight>(
      std::make_unique<PhrasePrefixWeight>(terms_, prefix_, std::move(bm), max_expansions_));
}

std::string PhrasePrefixQuery::debug() const {
  return "PhrasePrefixQuery { field: " + std::to_string(field_) +
         ", phrase_terms: " + pairs_debug(terms_) + ", prefix: (" + std::to_string(prefix_.first) +
         ", " + prefix_.second.debug() + "), max_expansions: " + std::to_string(max_expansions_) +
         " }";
}

}  // namespace ombry::fulltext
