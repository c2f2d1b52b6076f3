#include "fulltext/range_query.h"

#include <algorithm>
#include <cmath>

#include "fulltext/scorers.h"
#include "fulltext/segment_reader.h"

namespace ombry::fulltext {

namespace {

using columnar::ColumnType;
using columnar::u128;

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

Bound bytes_bound(TermBound::Kind kind, std::span<const uint8_t> v) {
  switch (kind) {
    case TermBound::Kind::Unbounded:
      return Bound::unbounded();
    case TermBound::Kind::Included:
      return Bound::included(v);
    case TermBound::Kind::Excluded:
      return Bound::excluded(v);
  }
  return Bound::unbounded();
}

bool field_is_fast(const FieldType& t) { return t.kind() == FieldType::Kind::Facet || t.is_fast(); }

uint64_t load_be64(std::span<const uint8_t> v) {
  uint64_t x = 0;
  for (uint8_t c : v) x = (x << 8) | c;
  return x;
}

// Doc ids of a column whose value lies in [lo, hi], scanned in windows
// that double from 128 up to 100,000 doc ids; a seek jump resets it.
template <class T>
class RangeDocSet final : public DocSet {
 public:
  RangeDocSet(columnar::Column<T> col, T lo, T hi, uint32_t num_docs, bool exhausted)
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
    // A target at or before the current doc moves nothing, not even the
    // window or the remembered target.
    if (doc() >= target) return doc();
    if (!last_seek_ || target - *last_seek_ >= 128) window_ = 128;
    for (;;) {
      while (pos_ < buf_.size() && buf_[pos_] < target) ++pos_;
      // A used-up buffer is not the end: the rest of the column may hold
      // the target's successor.
      if (pos_ < buf_.size() || next_ >= num_docs_) break;
      // Rows before the target are never scanned.
      if (next_ < target) next_ = target;
      fetch_block();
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
  columnar::Column<T> col_;
  T lo_, hi_;
  uint32_t next_ = 0;
  uint32_t window_ = 128;
  uint32_t num_docs_;
};

using ScorerResult = Result<std::unique_ptr<Scorer>, TindrelError>;

std::unique_ptr<Scorer> empty_scorer() { return std::make_unique<EmptyScorer>(); }

std::unique_ptr<Scorer> boosted(std::unique_ptr<DocSet> d, float boost) {
  return std::make_unique<ConstScorer>(std::move(d), boost);
}

// A bound already mapped into a column's order-preserving u64 space.
struct U64Bound {
  TermBound::Kind kind = TermBound::Kind::Unbounded;
  uint64_t value = 0;
};

// A mapped bound, or the knowledge that no value of the column satisfies
// the bound as written.
struct Mapped {
  bool nothing = false;
  U64Bound bound;
  static Mapped none() { return {true, {}}; }
  static Mapped open() { return {}; }
  static Mapped of(TermBound::Kind k, uint64_t v) { return {false, {k, v}}; }
};

std::unique_ptr<Scorer> search_on_u64_ff(columnar::Column<uint64_t> column, U64Bound lo,
                                         U64Bound hi, float boost, uint32_t max_doc) {
  using BK = TermBound::Kind;
  const uint64_t cmin = column.values->min_value();
  const uint64_t cmax = column.values->max_value();
  uint64_t low = cmin, high = cmax;
  if (lo.kind == BK::Excluded) {
    if (lo.value == UINT64_MAX) return empty_scorer();
    low = lo.value + 1;
  } else if (lo.kind == BK::Included) {
    low = lo.value;
  }
  low = std::max(low, cmin);
  if (hi.kind == BK::Excluded) {
    if (hi.value == 0) return empty_scorer();
    high = hi.value - 1;
  } else if (hi.kind == BK::Included) {
    high = hi.value;
  }
  if (low > high) return empty_scorer();
  const bool full = column.index.cardinality() == columnar::Cardinality::Full;
  if (low <= cmin && high >= cmax && full) {
    auto all = std::make_unique<AllScorer>(column.values->num_vals());
    if (boost == 1.0f) return std::unique_ptr<Scorer>(std::move(all));
    return std::unique_ptr<Scorer>(std::make_unique<BoostScorer>(std::move(all), boost));
  }
  const bool outside = low > cmax || high < cmin;
  return boosted(
      std::make_unique<RangeDocSet<uint64_t>>(std::move(column), low, high, max_doc, outside),
      boost);
}

Result<Mapped, TindrelError> numeric_bound(const TermBound& b) {
  if (b.kind == TermBound::Kind::Unbounded) return Mapped::open();
  const Term& t = *b.term;
  const Type ty = t.typ();
  const auto v = t.value_bytes();
  if ((ty != Type::U64 && ty != Type::I64 && ty != Type::F64 && ty != Type::Date) ||
      v.size() != 8) {
    return err(TindrelError::invalid_argument("Expected term with u64, i64, f64 or date, but got " +
                                              t.debug()));
  }
  return Mapped::of(b.kind, load_be64(v));
}

// Term ordinals of a dictionary-encoded column between two byte bounds.
ScorerResult search_on_dictionary(const columnar::BytesColumn& column, const Bound& lower,
                                  const Bound& upper, float boost, uint32_t max_doc) {
  auto ords = column.dictionary->term_bounds_to_ord(lower, upper);
  if (!ords.ok()) return err(TindrelError(std::move(ords).error()));
  auto to_u64 = [](const sstable::OrdBound& o) {
    switch (o.kind) {
      case sstable::OrdBound::Kind::Unbounded:
        return U64Bound{};
      case sstable::OrdBound::Kind::Included:
        return U64Bound{TermBound::Kind::Included, o.ordinal};
      case sstable::OrdBound::Kind::Excluded:
        return U64Bound{TermBound::Kind::Excluded, o.ordinal};
    }
    return U64Bound{};
  };
  return search_on_u64_ff(column.ordinal_column, to_u64(ords->first), to_u64(ords->second), boost,
                          max_doc);
}

std::unique_ptr<Scorer> search_on_ip(const columnar::Column<IpV6>& column, const TermBound& lower,
                                     const TermBound& upper, float boost, uint32_t max_doc) {
  using BK = TermBound::Kind;
  // The caller has checked that each present bound holds 16 address bytes.
  auto addr = [](const TermBound& b) {
    u128 x = 0;
    if (b.kind != BK::Unbounded)
      for (uint8_t c : b.term->value_bytes()) x = (x << 8) | c;
    return x;
  };
  const u128 lo_addr = addr(lower);
  const u128 hi_addr = addr(upper);
  const u128 cmin = columnar::ip_to_u128(column.values->min_value());
  const u128 cmax = columnar::ip_to_u128(column.values->max_value());
  const u128 top = ~u128{0};
  u128 low = cmin, high = cmax;
  if (lower.kind == BK::Included) low = lo_addr;
  if (lower.kind == BK::Excluded) {
    if (lo_addr == top) return empty_scorer();
    low = lo_addr + 1;
  }
  if (upper.kind == BK::Included) high = hi_addr;
  if (upper.kind == BK::Excluded) {
    if (hi_addr == 0) return empty_scorer();
    high = hi_addr - 1;
  }
  if (low > high) return empty_scorer();
  const bool outside = low > cmax || high < cmin;
  return boosted(
      std::make_unique<RangeDocSet<IpV6>>(column, columnar::ip_from_u128(low),
                                          columnar::ip_from_u128(high), max_doc, outside),
      boost);
}

// The value of a JSON term: the type code after the path, and its bytes.
std::optional<std::pair<Type, std::span<const uint8_t>>> json_value(const Term& t) {
  const auto b = t.serialized_value_bytes();
  for (size_t i = 1; i < b.size(); ++i) {
    if (b[i] != 0) continue;
    if (i + 1 >= b.size()) return std::nullopt;
    auto ty = type_from_code(b[i + 1]);
    if (!ty) return std::nullopt;
    return std::pair(*ty, b.subspan(i + 2));
  }
  return std::nullopt;
}

// The name under which the fast fields resolve a JSON term's column: the
// field name, then each path segment with its dots escaped, so that the
// path splits back into the very segments the term holds.
std::string json_column_name(const Schema& schema, const Term& t) {
  std::string out = schema.entry(t.field()).name;
  const auto b = t.serialized_value_bytes();
  out.push_back('.');
  for (size_t i = 1; i < b.size() && b[i] != 0; ++i) {
    const char c = static_cast<char>(b[i]);
    if (c == '\x01') {
      out.push_back('.');
    } else {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

enum class NumKind : uint8_t { I64, U64, F64 };

// One JSON numeric bound, converted to a column of another numeric kind so
// that it admits exactly the column values that satisfy it as written.
Mapped convert_numeric(TermBound::Kind kind, bool is_lower, Type ty, uint64_t raw, NumKind col) {
  using BK = TermBound::Kind;
  if (kind == BK::Unbounded) return Mapped::open();
  const bool upper = !is_lower;
  switch (col) {
    case NumKind::F64: {
      double f = 0;
      if (ty == Type::F64) return Mapped::of(kind, raw);
      if (ty == Type::I64) f = static_cast<double>(u64_to_i64(raw));
      if (ty == Type::U64) f = static_cast<double>(raw);
      return Mapped::of(kind, f64_to_u64(f));
    }
    case NumKind::I64:
      if (ty == Type::I64) return Mapped::of(kind, raw);
      if (ty == Type::U64) {
        if (raw > static_cast<uint64_t>(INT64_MAX)) return upper ? Mapped::open() : Mapped::none();
        return Mapped::of(kind, i64_to_u64(static_cast<int64_t>(raw)));
      }
      break;
    case NumKind::U64:
      if (ty == Type::U64) return Mapped::of(kind, raw);
      if (ty == Type::I64) {
        const int64_t v = u64_to_i64(raw);
        if (is_lower) return v < 0 ? Mapped::open() : Mapped::of(kind, static_cast<uint64_t>(v));
        if (v < 0 || (v == 0 && kind == BK::Excluded)) return Mapped::none();
        return Mapped::of(kind, static_cast<uint64_t>(v));
      }
      break;
  }
  // An f64 bound on an integer column.
  const double f = u64_to_f64(raw);
  if (std::isnan(f)) return Mapped::none();
  const double min = col == NumKind::I64 ? -9223372036854775808.0 : 0.0;
  const double above = col == NumKind::I64 ? 9223372036854775808.0 : 18446744073709551616.0;
  if (f >= above) return upper ? Mapped::open() : Mapped::none();
  if (f < min) return upper ? Mapped::none() : Mapped::open();
  double whole = f;
  BK k = kind;
  if (std::trunc(f) != f) {
    whole = is_lower ? std::ceil(f) : std::floor(f);
    k = BK::Included;
    // ceil/floor may step outside the kind (-0.5 on an unsigned column
    // floors to -1): nothing then lies below it.
    if (whole < min) return Mapped::none();
  }
  if (col == NumKind::I64) return Mapped::of(k, i64_to_u64(static_cast<int64_t>(whole)));
  return Mapped::of(k, static_cast<uint64_t>(whole));
}

ScorerResult search_on_json(const SegmentReader& reader, const TermBound& lower,
                            const TermBound& upper, float boost) {
  const uint32_t max_doc = reader.max_doc();
  const Term& t = lower.term ? *lower.term : *upper.term;
  const std::string name = json_column_name(reader.schema(), t);
  const auto unsupported = [] {
    return err(
        TindrelError::invalid_argument("unsupported value bytes type in json term value_bytes " +
                                       std::string(type_name(Type::Json))));
  };
  auto lv = lower.term ? json_value(*lower.term) : std::nullopt;
  auto uv = upper.term ? json_value(*upper.term) : std::nullopt;
  if ((lower.term && !lv) || (upper.term && !uv)) return unsupported();
  enum class Group : uint8_t { Number, Date, Str, Other };
  auto group = [](Type ty) {
    switch (ty) {
      case Type::I64:
      case Type::U64:
      case Type::F64:
        return Group::Number;
      case Type::Date:
        return Group::Date;
      case Type::Str:
        return Group::Str;
      default:
        return Group::Other;
    }
  };
  const Group g = group(lv ? lv->first : uv->first);
  if (g == Group::Other) return unsupported();
  if (lv && uv && group(uv->first) != g) {
    return err(
        TindrelError::invalid_argument("Range bounds on a json path must be of one value type"));
  }
  auto raw_u64 = [](const auto& v) -> Result<uint64_t, TindrelError> {
    if (v->second.size() != 8) {
      return err(TindrelError::invalid_argument("damaged json term value"));
    }
    return load_be64(v->second);
  };
  switch (g) {
    case Group::Str: {
      auto col = TRY(reader.fast_fields().str(name));
      if (!col) return empty_scorer();
      return search_on_dictionary(
          *col, lv ? bytes_bound(lower.kind, lv->second) : Bound::unbounded(),
          uv ? bytes_bound(upper.kind, uv->second) : Bound::unbounded(), boost, max_doc);
    }
    case Group::Date: {
      auto col = TRY(reader.fast_fields().u64_lenient_for_type(
          std::vector<ColumnType>{ColumnType::DateTime}, name));
      if (!col) return empty_scorer();
      U64Bound lo, hi;
      if (lv) lo = {lower.kind, TRY(raw_u64(lv))};
      if (uv) hi = {upper.kind, TRY(raw_u64(uv))};
      return search_on_u64_ff(std::move(col->first), lo, hi, boost, max_doc);
    }
    case Group::Number: {
      auto col = TRY(reader.fast_fields().u64_lenient_for_type(
          std::vector<ColumnType>{ColumnType::F64, ColumnType::I64, ColumnType::U64}, name));
      if (!col) return empty_scorer();
      const NumKind kind = col->second == ColumnType::F64   ? NumKind::F64
                           : col->second == ColumnType::I64 ? NumKind::I64
                                                            : NumKind::U64;
      Mapped lo, hi;
      if (lv) lo = convert_numeric(lower.kind, true, lv->first, TRY(raw_u64(lv)), kind);
      if (uv) hi = convert_numeric(upper.kind, false, uv->first, TRY(raw_u64(uv)), kind);
      if (lo.nothing || hi.nothing) return empty_scorer();
      return search_on_u64_ff(std::move(col->first), lo.bound, hi.bound, boost, max_doc);
    }
    case Group::Other:
      break;
  }
  return unsupported();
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
  if (lower_.kind == TermBound::Kind::Unbounded && upper_.kind == TermBound::Kind::Unbounded) {
    return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(max_doc));
  }
  const Term& t = lower_.term ? *lower_.term : *upper_.term;
  const FieldEntry& e = reader.schema().entry(t.field());
  const FastFieldReaders& ff = reader.fast_fields();
  switch (e.field_type.kind()) {
    case FieldType::Kind::Str:
    case FieldType::Kind::Bytes: {
      auto col =
          e.field_type.kind() == FieldType::Kind::Str ? TRY(ff.str(e.name)) : TRY(ff.bytes(e.name));
      if (!col) return empty_scorer();
      return search_on_dictionary(*col, key_bound(lower_), key_bound(upper_), boost, max_doc);
    }
    case FieldType::Kind::U64:
    case FieldType::Kind::I64:
    case FieldType::Kind::F64:
    case FieldType::Kind::Bool:
    case FieldType::Kind::Date: {
      const Mapped lo = TRY(numeric_bound(lower_));
      const Mapped hi = TRY(numeric_bound(upper_));
      auto col = TRY(
          ff.u64_lenient_for_type(std::vector<ColumnType>{ColumnType::U64, ColumnType::I64,
                                                          ColumnType::F64, ColumnType::DateTime},
                                  e.name));
      if (!col) return empty_scorer();
      return search_on_u64_ff(std::move(col->first), lo.bound, hi.bound, boost, max_doc);
    }
    case FieldType::Kind::IpAddr: {
      // Bad bounds are refused even where the segment holds no column.
      for (const TermBound* b : {&lower_, &upper_}) {
        if (b->term && (b->term->typ() != Type::IpAddr || b->term->value_bytes().size() != 16))
          return err(TindrelError::invalid_argument("Expected ip address"));
      }
      auto col = TRY(ff.column_opt<IpV6>(e.name));
      if (!col) return empty_scorer();
      return search_on_ip(*col, lower_, upper_, boost, max_doc);
    }
    case FieldType::Kind::JsonObject:
      return search_on_json(reader, lower_, upper_, boost);
    case FieldType::Kind::Facet:
      break;
  }
  // Facet terms are sent to the inverted index when the weight is chosen.
  return err(TindrelError::invalid_argument("RangeQuery on facets uses the inverted index"));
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
