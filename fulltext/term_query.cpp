#include "fulltext/term_query.h"

#include "fulltext/range_query.h"
#include "fulltext/segment_reader.h"

namespace ombry::fulltext {

namespace {

bool field_is_indexed(const FieldType& t) {
  return t.kind() == FieldType::Kind::Facet || t.is_indexed();
}

}  // namespace

Result<TermWeight, TindrelError> TermQuery::specialized_weight(EnableScoring scoring) const {
  const Schema& schema = scoring.schema();
  if (term_.field() >= schema.num_fields()) {
    return err(TindrelError::internal_error("term of a field outside the schema"));
  }
  const FieldEntry& e = schema.entry(term_.field());
  if (!field_is_indexed(e.field_type)) {
    return err(TindrelError::schema_error("Field " + debug_quote(e.name) + " is not indexed."));
  }
  if (scoring.is_scoring_enabled()) {
    auto bm25 = TRY(Bm25Weight::for_terms(*scoring.statistics(), {term_}));
    return TermWeight(term_, std::move(bm25), true, option_);
  }
  auto bm25 = Bm25Weight::create(Explanation{1.0f, "<no score>", {}}, 1.0f);
  return TermWeight(term_, std::move(bm25), false, IndexRecordOption::Basic);
}

// A field that is not indexed can still answer an unscored term through
// its fast-field column: the range of the one value.
Result<std::unique_ptr<Weight>, TindrelError> TermQuery::weight(EnableScoring scoring) const {
  const Schema& schema = scoring.schema();
  if (term_.field() < schema.num_fields()) {
    const FieldType& t = schema.entry(term_.field()).field_type;
    if (!field_is_indexed(t) && t.is_fast() && !scoring.is_scoring_enabled() &&
        term_.typ() != Type::Facet) {
      return RangeQuery(term_.field(), TermBound::included(term_), TermBound::included(term_))
          .weight(scoring);
    }
  }
  return std::unique_ptr<Weight>(std::make_unique<TermWeight>(TRY(specialized_weight(scoring))));
}

Result<TermWeight::Outcome, TindrelError> TermWeight::specialized_scorer(
    const SegmentReader& reader, float boost) const {
  auto inverted = TRY(reader.inverted_index(term_.field()));
  auto info = TRY(inverted->get_term_info(term_));
  if (!info) return Outcome{Outcome::Kind::Absent, nullptr, 0};
  if (!scoring_ && info->doc_freq == reader.max_doc()) {
    return Outcome{Outcome::Kind::EveryDoc, nullptr, reader.max_doc()};
  }
  SegmentPostings postings = TRY(inverted->read_postings_from_terminfo(*info, option_));
  std::optional<FieldNormReader> norms;
  if (scoring_) {
    if (auto r = reader.fieldnorm_readers().get_field(term_.field())) norms = TRY(std::move(*r));
  }
  if (norms && norms->num_docs() != 0) {
    // The average the postings serializer chose block maxima with.
    postings.block_postings().set_segment_average(static_cast<float>(inverted->total_num_tokens()) /
                                                  static_cast<float>(norms->num_docs()));
  }
  if (!norms) norms = FieldNormReader::constant(reader.max_doc(), 1);
  Bm25Weight bm25 = boost == 1.0f ? bm25_ : bm25_.boosted(boost);
  return Outcome{
      Outcome::Kind::Matched,
      std::make_unique<TermScorer>(std::move(postings), std::move(*norms), std::move(bm25)), 0};
}

Result<std::unique_ptr<Scorer>, TindrelError> TermWeight::scorer(const SegmentReader& reader,
                                                                 float boost) const {
  Outcome o = TRY(specialized_scorer(reader, boost));
  switch (o.kind) {
    case Outcome::Kind::Matched:
      return std::unique_ptr<Scorer>(std::move(o.scorer));
    case Outcome::Kind::Absent:
      return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
    case Outcome::Kind::EveryDoc:
      return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(o.max_doc));
  }
  return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
}

Result<void, TindrelError> TermWeight::damage_of(const Scorer& s) const {
  if (const auto* t = dynamic_cast<const TermScorer*>(&s); t && t->damaged()) {
    return err(TindrelError(
        IoError::invalid_data("damaged postings for " + term_.debug() + " in the segment")));
  }
  return {};
}

Result<Explanation, TindrelError> TermWeight::explain(const SegmentReader& reader,
                                                      uint32_t doc) const {
  Outcome o = TRY(specialized_scorer(reader, 1.0f));
  auto no_match = [&] {
    return TindrelError::invalid_argument("Document #(" + std::to_string(doc) + ") does not match");
  };
  if (o.kind == Outcome::Kind::Absent) return err(no_match());
  if (o.kind == Outcome::Kind::EveryDoc) {
    if (doc >= o.max_doc) return err(no_match());
    return Explanation{1.0f, "AllQuery", {}};
  }
  if (o.scorer->seek(doc) != doc) return err(no_match());
  return o.scorer->explain();
}

Result<uint32_t, TindrelError> TermWeight::count(const SegmentReader& reader) const {
  auto s = TRY(scorer(reader, 1.0f));
  const uint32_t n =
      reader.alive_bitset() ? s->count(*reader.alive_bitset()) : s->count_including_deleted();
  TRY(damage_of(*s));
  return n;
}

Result<void, TindrelError> TermWeight::for_each(
    const SegmentReader& reader, const std::function<void(uint32_t, float)>& cb) const {
  auto s = TRY(scorer(reader, 1.0f));
  for (uint32_t d = s->doc(); d != kTerminated; d = s->advance()) cb(d, s->score());
  return damage_of(*s);
}

Result<void, TindrelError> TermWeight::for_each_no_score(
    const SegmentReader& reader, const std::function<void(std::span<const uint32_t>)>& cb) const {
  auto s = TRY(scorer(reader, 1.0f));
  DocBlock block;
  for (;;) {
    const size_t n = s->fill_buffer(block);
    TRY(damage_of(*s));
    cb(std::span<const uint32_t>(block.data(), n));
    if (n < block.size()) break;
  }
  return {};
}

// Whole blocks whose bound does not beat the threshold are skipped
// through the skip data, without decoding them.
Result<void, TindrelError> TermWeight::for_each_pruning(
    float threshold, const SegmentReader& reader,
    const std::function<float(uint32_t, float)>& cb) const {
  Outcome o = TRY(specialized_scorer(reader, 1.0f));
  if (o.kind == Outcome::Kind::Absent) return {};
  if (o.kind == Outcome::Kind::EveryDoc) {
    return err(TindrelError::invalid_argument(
        "for each pruning should only be called if scoring is enabled"));
  }
  TermScorer& s = *o.scorer;
  uint32_t d = s.doc();
  while (d != kTerminated) {
    while (s.block_max_score() < threshold) {
      const uint32_t last = s.last_doc_in_block();
      if (last >= kTerminated) return damage_of(s);
      d = last + 1;
      s.shallow_seek(d);
    }
    d = s.seek(d);
    if (d == kTerminated) break;
    for (;;) {
      const float score = s.score();
      if (score > threshold) threshold = cb(d, score);
      if (d == s.last_doc_in_block()) break;
      d = s.advance();
      if (d == kTerminated) return damage_of(s);
    }
    d = d + 1;
    s.shallow_seek(d);
  }
  return damage_of(s);
}

}  // namespace ombry::fulltext
