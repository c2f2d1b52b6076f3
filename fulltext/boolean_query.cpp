#include "fulltext/boolean_query.h"

#include <algorithm>

#include "fulltext/segment_reader.h"

namespace ombry::fulltext {

std::string_view occur_name(Occur o) {
  switch (o) {
    case Occur::Should:
      return "Should";
    case Occur::Must:
      return "Must";
    case Occur::MustNot:
      return "MustNot";
  }
  return "Should";
}

namespace {

using Scorers = std::vector<std::unique_ptr<Scorer>>;
using Specialized = BooleanWeight::Specialized;

bool is_all(const Scorer& s) { return dynamic_cast<const AllScorer*>(&s) != nullptr; }
bool is_empty(const Scorer& s) { return dynamic_cast<const EmptyScorer*>(&s) != nullptr; }

struct Removed {
  size_t all = 0;
  size_t empty = 0;
};

Removed remove_all_and_empty(Scorers& list) {
  Removed r;
  Scorers kept;
  for (auto& s : list) {
    if (is_all(*s)) {
      ++r.all;
    } else if (is_empty(*s)) {
      ++r.empty;
    } else {
      kept.push_back(std::move(s));
    }
  }
  list = std::move(kept);
  return r;
}

Specialized empty_result() { return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>()); }

std::unique_ptr<Scorer> into_box(Specialized s, Combiner c, uint32_t num_docs) {
  if (auto* g = std::get_if<std::unique_ptr<Scorer>>(&s)) return std::move(*g);
  return TermUnionScorer::build(std::move(std::get<std::vector<std::unique_ptr<TermScorer>>>(s)), c,
                                num_docs);
}

std::optional<std::unique_ptr<Scorer>> effective_must(Scorers must, size_t num_all,
                                                      uint32_t max_doc, uint32_t num_docs) {
  if (!must.empty()) return intersect_scorers(std::move(must), num_docs);
  if (num_all > 0) return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(max_doc));
  return std::nullopt;
}

Specialized scorer_union(Scorers list, Combiner c, uint32_t num_docs) {
  if (list.size() == 1) return std::move(list[0]);
  const bool all_terms = std::all_of(list.begin(), list.end(), [](const auto& s) {
    return dynamic_cast<const TermScorer*>(s.get()) != nullptr;
  });
  if (all_terms) {
    const bool freqs = std::all_of(list.begin(), list.end(), [](const auto& s) {
      return static_cast<TermScorer*>(s.get())->reads_freqs();
    });
    if (freqs) {
      std::vector<std::unique_ptr<TermScorer>> terms;
      for (auto& s : list) terms.emplace_back(static_cast<TermScorer*>(s.release()));
      return terms;
    }
  }
  return std::unique_ptr<Scorer>(BufferedUnionScorer::build(std::move(list), c, num_docs));
}

}  // namespace

Result<Specialized, TindrelError> BooleanWeight::complex_scorer(const SegmentReader& reader,
                                                                float boost, Combiner c) const {
  Scorers must, should, must_not;
  for (const auto& [occur, w] : clauses_) {
    auto s = TRY(w->scorer(reader, boost));
    (occur == Occur::Must     ? must
     : occur == Occur::Should ? should
                              : must_not)
        .push_back(std::move(s));
  }
  const uint32_t max_doc = reader.max_doc();
  const uint32_t num_docs = reader.num_docs();
  const Removed rm = remove_all_and_empty(must);
  if (rm.empty > 0) return empty_result();
  const Removed rs = remove_all_and_empty(should);
  const Removed rn = remove_all_and_empty(must_not);
  if (rn.all > 0) return empty_result();
  const size_t m = minimum_ > rs.all ? minimum_ - rs.all : 0;
  if (m > should.size()) return empty_result();

  std::optional<Specialized> positive;
  if (m == 0 && should.empty()) {
    auto e = effective_must(std::move(must), rm.all + rs.all, max_doc, num_docs);
    if (!e) return empty_result();
    positive = std::move(*e);
  } else if (m == 0) {
    Specialized u = scorer_union(std::move(should), c, num_docs);
    auto e = effective_must(std::move(must), rm.all, max_doc, num_docs);
    if (!e) {
      if (rs.all == 0) {
        positive = std::move(u);
      } else if (scoring_ && c == Combiner::Sum) {
        Scorers pair;
        pair.push_back(into_box(std::move(u), c, num_docs));
        pair.push_back(std::make_unique<AllScorer>(max_doc));
        positive =
            std::unique_ptr<Scorer>(BufferedUnionScorer::build(std::move(pair), c, num_docs));
      } else {
        positive = std::unique_ptr<Scorer>(std::make_unique<AllScorer>(max_doc));
      }
    } else if (c == Combiner::DoNothing) {
      positive = std::move(*e);  // optional clauses cannot change the match set
    } else {
      positive = std::unique_ptr<Scorer>(std::make_unique<RequiredOptionalScorer>(
          std::move(*e), into_box(std::move(u), c, num_docs), c));
    }
  } else if (m != 1 && m == should.size()) {
    for (auto& s : should) must.push_back(std::move(s));
    auto e = effective_must(std::move(must), rm.all + rs.all, max_doc, num_docs);
    if (!e) return empty_result();
    positive = std::move(*e);
  } else {
    // At least m of the optional clauses must match, besides the required.
    auto optional_part = [&]() -> Specialized {
      if (m == 1) return scorer_union(std::move(should), c, num_docs);
      if (should.size() == 1) return std::move(should[0]);
      return std::unique_ptr<Scorer>(std::make_unique<Disjunction>(std::move(should), c, m));
    };
    Specialized required_should = optional_part();
    auto e = effective_must(std::move(must), rm.all, max_doc, num_docs);
    if (!e) {
      positive = std::move(required_should);
    } else {
      Scorers pair;
      pair.push_back(std::move(*e));
      pair.push_back(into_box(std::move(required_should), c, num_docs));
      positive = intersect_scorers(std::move(pair), num_docs);
    }
  }
  if (must_not.empty()) return std::move(*positive);
  return std::unique_ptr<Scorer>(
      std::make_unique<Exclude>(into_box(std::move(*positive), c, num_docs), std::move(must_not)));
}

Result<std::unique_ptr<Scorer>, TindrelError> BooleanWeight::scorer(const SegmentReader& reader,
                                                                    float boost) const {
  if (clauses_.empty()) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  const Combiner c = scoring_ ? combiner_ : Combiner::DoNothing;
  if (clauses_.size() == 1) {
    const auto& [occur, w] = clauses_[0];
    // A lone Should clause cannot satisfy a minimum of two or more.
    if (occur == Occur::MustNot || (occur == Occur::Should && minimum_ > 1)) {
      return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    }
    return w->scorer(reader, boost);
  }
  auto s = TRY(complex_scorer(reader, boost, c));
  return into_box(std::move(s), c, reader.num_docs());
}

Result<Explanation, TindrelError> BooleanWeight::explain(const SegmentReader& reader,
                                                         uint32_t doc) const {
  auto s = TRY(scorer(reader, 1.0f));
  if (s->seek(doc) != doc) return err(TindrelError::invalid_argument(no_match_text(doc)));
  if (!scoring_) return Explanation{1.0f, "BooleanQuery with no scoring", {}};
  Explanation e{s->score(), "BooleanClause. sum of ...", {}};
  for (const auto& [occur, w] : clauses_) {
    if (occur == Occur::MustNot) continue;
    auto d = w->explain(reader, doc);
    if (d.ok()) e.details.push_back(std::move(d).value());
  }
  return e;
}

Result<void, TindrelError> BooleanWeight::for_each_pruning(
    float threshold, const SegmentReader& reader,
    const std::function<float(uint32_t, float)>& cb) const {
  const Combiner c = scoring_ ? combiner_ : Combiner::DoNothing;
  std::unique_ptr<Scorer> s;
  if (clauses_.size() <= 1) {
    s = TRY(scorer(reader, 1.0f));
  } else {
    auto spec = TRY(complex_scorer(reader, 1.0f, c));
    if (auto* terms = std::get_if<std::vector<std::unique_ptr<TermScorer>>>(&spec)) {
      return block_wand(std::move(*terms), threshold, cb);
    }
    s = std::move(std::get<std::unique_ptr<Scorer>>(spec));
  }
  for (uint32_t d = s->doc(); d != kTerminated; d = s->advance()) {
    const float score = s->score();
    if (score > threshold) threshold = cb(d, score);
  }
  return {};
}

std::unique_ptr<Query> BooleanQuery::box_clone() const {
  std::vector<std::pair<Occur, std::unique_ptr<Query>>> c;
  for (const auto& [o, q] : clauses_) c.emplace_back(o, q->box_clone());
  return std::make_unique<BooleanQuery>(std::move(c), minimum_);
}

Result<std::unique_ptr<Weight>, TindrelError> BooleanQuery::weight(EnableScoring scoring) const {
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> ws;
  for (const auto& [o, q] : clauses_) ws.emplace_back(o, TRY(q->weight(scoring)));
  return std::unique_ptr<Weight>(
      std::make_unique<BooleanWeight>(std::move(ws), minimum_, scoring.is_scoring_enabled()));
}

std::string BooleanQuery::debug() const {
  std::string s = "BooleanQuery { subqueries: [";
  for (size_t i = 0; i < clauses_.size(); ++i) {
    if (i) s += ", ";
    s += "(";
    s += occur_name(clauses_[i].first);
    s += ", " + clauses_[i].second->debug() + ")";
  }
  s += "], minimum_number_should_match: " + std::to_string(minimum_) + " }";
  return s;
}

// ---------------------------------------------------------------- block-max WAND

namespace {

struct Wand {
  TermScorer* scorer;
  float max_score;
};

void restore_order(std::vector<Wand>& list, size_t i) {
  while (i + 1 < list.size() && list[i + 1].scorer->doc() < list[i].scorer->doc()) {
    std::swap(list[i], list[i + 1]);
    ++i;
  }
}

void sort_by_doc(std::vector<Wand>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Wand& a, const Wand& b) { return a.scorer->doc() < b.scorer->doc(); });
}

}  // namespace

Result<void, TindrelError> block_wand(std::vector<std::unique_ptr<TermScorer>> scorers,
                                      float threshold,
                                      const std::function<float(uint32_t, float)>& cb) {
  auto damage = [&]() -> Result<void, TindrelError> {
    for (const auto& s : scorers) {
      if (s->damaged()) {
        return err(TindrelError(IoError::invalid_data("damaged postings in the segment")));
      }
    }
    return {};
  };
  if (scorers.empty()) return {};
  std::vector<Wand> list;
  for (auto& s : scorers) list.push_back({s.get(), s->max_score()});
  if (list.size() > 1) sort_by_doc(list);
  for (;;) {
    // 1. The pivot: the first position where the running sum of estimates
    // beats the threshold.
    float sum = 0;
    size_t pivot = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      sum += list[i].max_score;
      if (sum > threshold) {
        pivot = i;
        break;
      }
    }
    if (pivot == list.size()) break;
    const uint32_t pivot_doc = list[pivot].scorer->doc();
    if (pivot_doc == kTerminated) break;
    size_t group_end = pivot + 1;
    while (group_end < list.size() && list[group_end].scorer->doc() == pivot_doc) ++group_end;
    // 2. The block check, from skip data only.
    float block_sum = 0;
    for (size_t i = 0; i < group_end; ++i) {
      list[i].scorer->shallow_seek(pivot_doc);
      block_sum += list[i].scorer->block_max_score();
    }
    if (!(block_sum > threshold)) {
      size_t chosen = 0;
      for (size_t i = 1; i < group_end; ++i)
        if (!(list[chosen].max_score > list[i].max_score)) chosen = i;
      uint64_t target = kTerminated;
      for (size_t i = 0; i < group_end; ++i)
        target = std::min<uint64_t>(target, uint64_t{list[i].scorer->last_doc_in_block()} + 1);
      for (size_t i = group_end; i < list.size(); ++i)
        target = std::min<uint64_t>(target, list[i].scorer->doc());
      if (target > kTerminated) target = kTerminated;
      list[chosen].scorer->seek(static_cast<uint32_t>(target));
      restore_order(list, chosen);
      continue;
    }
    // 3. Align the scorers before the pivot on the pivot doc.
    bool restart = false;
    for (size_t k = pivot; k-- > 0;) {
      const uint32_t d = list[k].scorer->seek(pivot_doc);
      if (d == pivot_doc) continue;
      if (d == kTerminated) {
        list[k] = list.back();
        list.pop_back();
      }
      if (k < list.size()) restore_order(list, k);
      restart = true;
      break;
    }
    if (restart) {
      if (list.empty()) break;
      continue;
    }
    // 4. Score the pivot doc.
    float score = 0;
    for (size_t i = 0; i < group_end; ++i) score += list[i].scorer->score();
    if (score > threshold) threshold = cb(pivot_doc, score);
    for (size_t i = 0; i < group_end; ++i) list[i].scorer->advance();
    size_t i = 0;
    while (i < list.size()) {
      if (list[i].scorer->doc() == kTerminated) {
        list[i] = list.back();
        list.pop_back();
      } else {
        ++i;
      }
    }
    if (list.empty()) break;
    if (list.size() > 1) sort_by_doc(list);
  }
  return damage();
}

}  // namespace ombry::fulltext
