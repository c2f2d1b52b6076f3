#include "fulltext/range_query.h"

#include <algorithm>

#include "fulltext/scorers.h"
#include "fulltext/segment_reader.h"

namespace ombry::fulltext {

namespace {

Bound key_bound(const TermBound& b) {
  switch (b.kind) {
    case TermBound::Kind::Unbounded:
      return Bound::unbounded();
    case TermBound::Kind::Included:
      return Bound::included(b.term->value_bytes());
    case TermBound::Kind::Excluded:
      return Bound::excluded(b.term->value_bytes());
  }
  return Bound::unbounded();
}

bool field_is_fast(const FieldType& t) { return t.kind() == FieldType::Kind::Facet || t.is_fast(); }

// Doc ids of a u64 column whose value lies in [lo, hi], scanned in windows
// that double from 128 up to 100,000 doc ids; a seek jump resets it.
class RangeDocSet final : public DocSet {
 public:
  RangeDocSet(columnar::Column<uint64_t> col, uint64_t lo, uint64_t hi, uint32_t num_docs,
              bool exhausted)
      : col_(std::move(col)), lo_(lo), hi_(hi), num_docs_(num_docs) {
    buf_.reserve(32);
    next_ = exhausted ? kTerminated : 0;
    fetch_block();
  }
  uint32_t doc() const override { return pos_ < buf_.size() ? buf_[pos_] : kTerminated; }
  uint32_t advance() override {
    if (pos_ < buf_.size()) ++pos_;
    if (pos_ >= buf_.size()) fetch_block();
    return doc();
  }
  uint32_t seek(uint32_t target) override {
    if (!last_seek_ || target - *last_seek_ >= 128) window_ = 128;
    while (doc() < target) {
      if (pos_ < buf_.size()) {
        ++pos_;
        continue;
      }
      // Rows before the target are never scanned.
      if (next_ < target) next_ = target;
      fetch_block();
      if (pos_ >= buf_.size()) break;
    }
    last_seek_ = target;
    return doc();
  }
  uint32_t size_hint() const override { return num_docs_ / 10; }
  uint64_t cost() const override { return static_cast<uint64_t>(num_docs_ * 0.8); }

 private:
  void fetch_block() {
    if (next_ >= num_docs_ || pos_ < buf_.size()) return;
    for (;;) {
      const uint32_t end =
          static_cast<uint32_t>(std::min<uint64_t>(uint64_t{next_} + window_, num_docs_));
      std::optional<uint32_t> last;
      if (!buf_.empty()) last = buf_.back();
      buf_.clear();
      pos_ = 0;
      const auto rows = col_.index.docid_range_to_rowids(next_, end);
      col_.values->get_row_ids_for_value_range(lo_, hi_, rows.start, rows.end, buf_);
      col_.index.select_batch_in_place(next_, buf_);
      if (last) {
        while (pos_ < buf_.size() && buf_[pos_] == *last) ++pos_;
      }
      const bool reached = uint64_t{next_} + window_ >= num_docs_;
      next_ = end;
      if (reached) return;
      window_ = std::min<uint32_t>(window_ * 2, 100000);
      if (pos_ < buf_.size()) return;
    }
  }
  std::vector<uint32_t> buf_;
  size_t pos_ = 0;
  std::optional<uint32_t> last_seek_;
  columnar::Column<uint64_t> col_;
  uint64_t lo_, hi_;
  uint32_t next_ = 0;
  uint32_t window_ = 128;
  uint32_t num_docs_;
};

std::unique_ptr<Scorer> boosted(std::unique_ptr<DocSet> d, float boost) {
  return std::make_unique<ConstScorer>(std::move(d), boost);
}

Result<std::optional<uint64_t>, TindrelError> bound_u64(const TermBound& b) {
  if (b.kind == TermBound::Kind::Unbounded) return std::optional<uint64_t>();
  const Term& t = *b.term;
  const Type ty = t.typ();
  const auto v = t.value_bytes();
  if ((ty != Type::U64 && ty != Type::I64 && ty != Type::F64 && ty != Type::Date) ||
      v.size() != 8) {
    return err(TindrelError::invalid_argument("Expected term with u64, i64, f64 or date, but got " +
                                              t.debug()));
  }
  uint64_t x = 0;
  for (uint8_t c : v) x = (x << 8) | c;
  return std::optional<uint64_t>(x);
}

}  // namespace

Result<std::unique_ptr<Scorer>, TindrelError> InvertedIndexRangeWeight::scorer(
    const SegmentReader& reader, float boost) const {
  DocBitSet bits(reader.max_doc());
  auto inv = TRY(reader.inverted_index(field_));
  TermStreamer st = inv->terms().stream(lower_, upper_);
  uint64_t n = 0;
  while (st.advance()) {
    if (limit_ && n >= *limit_) break;
    ++n;
    auto block = TRY(inv->read_block_postings_from_terminfo(st.value(), IndexRecordOption::Basic));
    for (;;) {
      const auto docs = block.docs();
      if (docs.empty()) break;
      for (uint32_t d : docs) bits.insert(d);
      if (block.damaged()) break;
      block.advance();
    }
    if (block.damaged()) {
      return err(TindrelError(IoError::invalid_data("damaged postings in the segment")));
    }
  }
  if (st.error()) return err(TindrelError(*st.error()));
  return boosted(std::make_unique<BitSetDocSet>(std::move(bits)), boost);
}

Result<Explanation, TindrelError> InvertedIndexRangeWeight::explain(const SegmentReader& reader,
                                                                    uint32_t doc) const {
  auto s = TRY(scorer(reader, 1.0f));
  if (s->seek(doc) != doc) return err(TindrelError::invalid_argument(no_match_text(doc)));
  return Explanation{1.0f, "RangeQuery", {}};
}

Result<std::unique_ptr<Scorer>, TindrelError> FastFieldRangeWeight::scorer(
    const SegmentReader& reader, float boost) const {
  const uint32_t max_doc = reader.max_doc();
  auto empty = [] { return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>()); };
  if (lower_.kind == TermBound::Kind::Unbounded && upper_.kind == TermBound::Kind::Unbounded) {
    return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(max_doc));
  }
  const Term& t = lower_.term ? *lower_.term : *upper_.term;
  const FieldEntry& e = reader.schema().entry(t.field());
  const auto kind = e.field_type.kind();
  if (kind != FieldType::Kind::U64 && kind != FieldType::Kind::I64 &&
      kind != FieldType::Kind::F64 && kind != FieldType::Kind::Date) {
    if (kind == FieldType::Kind::Bool) {
      return err(TindrelError::invalid_argument(
          "Expected term with u64, i64, f64 or date, but got " + t.debug()));
    }
    return err(TindrelError::invalid_argument(
        "RangeQuery on this field type is only supported over the inverted index"));
  }
  auto lo = TRY(bound_u64(lower_));
  auto hi = TRY(bound_u64(upper_));
  using CT = columnar::ColumnType;
  auto col = TRY(reader.fast_fields().u64_lenient_for_type(
      std::vector<CT>{CT::U64, CT::I64, CT::F64, CT::DateTime}, e.name));
  if (!col) return empty();
  columnar::Column<uint64_t> column = std::move(col->first);
  const uint64_t cmin = column.values->min_value();
  const uint64_t cmax = column.values->max_value();
  uint64_t low = cmin, high = cmax;
  if (lo) {
    if (lower_.kind == TermBound::Kind::Excluded) {
      if (*lo == UINT64_MAX) return empty();
      low = *lo + 1;
    } else {
      low = *lo;
    }
  }
  low = std::max(low, cmin);
  if (hi) {
    if (upper_.kind == TermBound::Kind::Excluded) {
      if (*hi == 0) return empty();
      high = *hi - 1;
    } else {
      high = *hi;
    }
  }
  if (low > high) return empty();
  const bool full = column.index.cardinality() == columnar::Cardinality::Full;
  if (low <= cmin && high >= cmax && full) {
    auto all = std::make_unique<AllScorer>(column.values->num_vals());
    if (boost == 1.0f) return std::unique_ptr<Scorer>(std::move(all));
    return std::unique_ptr<Scorer>(std::make_unique<BoostScorer>(std::move(all), boost));
  }
  const bool outside = low > cmax || high < cmin;
  return boosted(std::make_unique<RangeDocSet>(std::move(column), low, high, max_doc, outside),
                 boost);
}

Result<Explanation, TindrelError> FastFieldRangeWeight::explain(const SegmentReader& reader,
                                                                uint32_t doc) const {
  auto s = TRY(scorer(reader, 1.0f));
  if (s->seek(doc) != doc) return err(TindrelError::invalid_argument(no_match_text(doc)));
  return Explanation{s->score(), "Const", {}};
}

Result<std::unique_ptr<Weight>, TindrelError> RangeQuery::weight(EnableScoring scoring) const {
  const Field f = lower_.term ? lower_.term->field() : upper_.term ? upper_.term->field() : field_;
  const FieldEntry& e = scoring.schema().entry(f);
  const bool facet = (lower_.term && lower_.term->typ() == Type::Facet) ||
                     (upper_.term && upper_.term->typ() == Type::Facet);
  if (field_is_fast(e.field_type) && !facet) {
    return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(lower_, upper_));
  }
  if (e.field_type.kind() == FieldType::Kind::JsonObject) {
    return err(TindrelError::invalid_argument(
        "RangeQuery on JSON is only supported for fast fields currently"));
  }
  return std::unique_ptr<Weight>(std::make_unique<InvertedIndexRangeWeight>(
      f, key_bound(lower_), key_bound(upper_), std::nullopt));
}

std::string RangeQuery::debug() const {
  auto b = [](const TermBound& x) -> std::string {
    switch (x.kind) {
      case TermBound::Kind::Unbounded:
        return "Unbounded";
      case TermBound::Kind::Included:
        return "Included(" + x.term->debug() + ")";
      case TermBound::Kind::Excluded:
        return "Excluded(" + x.term->debug() + ")";
    }
    return "Unbounded";
  };
  return "RangeQuery { bounds: BoundsRange { lower_bound: " + b(lower_) +
         ", upper_bound: " + b(upper_) + " } }";
}

}  // namespace ombry::fulltext
