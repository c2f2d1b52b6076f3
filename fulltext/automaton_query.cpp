#include "fulltext/automaton_query.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "fulltext/boolean_query.h"
#include "fulltext/levenshtein.h"
#include "fulltext/phrase_query.h"
#include "fulltext/scorers.h"
#include "fulltext/segment_reader.h"

namespace ombry::fulltext {

namespace {

// The keys of an in-memory FST image; dead is every bit set.
class SetDfa final : public Automaton {
 public:
  explicit SetDfa(Fst fst) : fst_(std::move(fst)) {}
  static constexpr State kDead = ~State{0};
  State start() const override { return fst_.root_addr(); }
  State accept(State s, uint8_t b) const override {
    if (s == kDead) return kDead;
    auto node = fst_.node(s);
    if (!node) return kDead;
    auto i = node->find_input(fst_.bytes().data(), b);
    if (!i) return kDead;
    const auto t = node->transition(fst_.bytes().data(), *i);
    return t.addr == UINT64_MAX ? kDead : t.addr;
  }
  bool is_match(State s) const override {
    if (s == kDead) return false;
    auto node = fst_.node(s);
    return node && node->is_final;
  }
  bool is_alive(State s) const override { return s != kDead; }

 private:
  Fst fst_;
};

bool field_indexed(const FieldType& t) {
  return t.kind() == FieldType::Kind::Facet || t.is_indexed();
}

}  // namespace

Result<std::unique_ptr<Scorer>, TindrelError> AutomatonWeight::scorer(const SegmentReader& reader,
                                                                      float boost) const {
  DocBitSet bits(reader.max_doc());
  auto inv = TRY(reader.inverted_index(field_));
  Bound lo, hi;
  if (path_prefix_) {
    lo = Bound::included(*path_prefix_);
    if (auto s = prefix_successor(*path_prefix_)) hi = Bound::excluded(*s);
  }
  TermStreamer st = inv->terms().stream(lo, hi, automaton_.get());
  while (st.advance()) {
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
  return std::unique_ptr<Scorer>(
      std::make_unique<ConstScorer>(std::make_unique<BitSetDocSet>(std::move(bits)), boost));
}

Result<Explanation, TindrelError> AutomatonWeight::explain(const SegmentReader& reader,
                                                           uint32_t doc) const {
  auto s = TRY(scorer(reader, 1.0f));
  if (s->seek(doc) != doc) return err(TindrelError::invalid_argument("Document does not exist"));
  return Explanation{1.0f, "AutomatonScorer", {}};
}

// ---------------------------------------------------------------- fuzzy

Result<std::unique_ptr<Weight>, TindrelError> FuzzyTermQuery::weight(EnableScoring) const {
  if (distance_ >= 3) {
    return err(TindrelError::invalid_argument("Levenshtein distance of " +
                                              std::to_string(distance_) +
                                              " is not allowed. Choose a value less than 3"));
  }
  const auto v = term_.value_bytes();
  std::string text(v.begin(), v.end());
  std::optional<std::vector<uint8_t>> path_prefix;
  std::u32string scratch;
  if (term_.typ() == Type::Str) {
    if (!decode_utf8(text, scratch)) {
      return err(TindrelError::invalid_argument("The fuzzy term query requires a string term."));
    }
  } else if (term_.typ() == Type::Json) {
    const auto zero = std::find(v.begin(), v.end(), uint8_t{0});
    if (zero != v.end()) {
      if (zero + 1 == v.end()) {
        return err(TindrelError::invalid_argument(
            "The fuzzy term query requires a string path type for a json term."));
      }
      const uint8_t code = *(zero + 1);
      if (code != static_cast<uint8_t>(Type::Str)) {
        auto t = type_from_code(code);
        return err(TindrelError::invalid_argument(
            "The fuzzy term query requires a string path type for a json term. Found " +
            std::string(t ? type_name(*t) : "unknown")));
      }
      path_prefix.emplace(v.begin(), zero + 1);
    }
    if (!decode_utf8(text, scratch)) {
      return err(TindrelError::invalid_argument(
          "Failed to convert json term value bytes to utf8 string."));
    }
  } else {
    return err(TindrelError::invalid_argument("The fuzzy term query requires a string term."));
  }
  auto dfa = LevenshteinDfa::build(text, distance_, transposition_, prefix_);
  if (!dfa.ok()) return err(TindrelError::invalid_argument(dfa.error()));
  auto shared = std::make_shared<const LevenshteinDfa>(std::move(dfa).value());
  return std::unique_ptr<Weight>(
      std::make_unique<AutomatonWeight>(term_.field(), std::move(shared), std::move(path_prefix)));
}

std::string FuzzyTermQuery::debug() const {
  auto b = [](bool x) { return x ? std::string("true") : std::string("false"); };
  return "FuzzyTermQuery { term: " + term_.debug() + ", distance: " + std::to_string(distance_) +
         ", transposition_cost_one: " + b(transposition_) + ", prefix: " + b(prefix_) + " }";
}

// ---------------------------------------------------------------- regex

Result<RegexQuery, TindrelError> RegexQuery::from_pattern(const std::string& pattern, Field field) {
  auto re = Regex::with_size_limit(10485760, pattern);
  if (!re.ok()) return err(TindrelError::invalid_argument(re.error()));
  return RegexQuery(std::move(re).value(), field);
}

std::string RegexQuery::debug() const {
  return "RegexQuery { regex: Regex(" + debug_quote(regex_->pattern()) +
         "), field: " + std::to_string(field_) + " }";
}

// ---------------------------------------------------------------- term set

TermSetQuery::TermSetQuery(std::vector<Term> terms) {
  for (auto& t : terms) terms_[t.field()].push_back(std::move(t));
  for (auto& [f, ts] : terms_) {
    std::sort(ts.begin(), ts.end());
    ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
  }
}

Result<std::unique_ptr<Weight>, TindrelError> TermSetQuery::weight(EnableScoring scoring) const {
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> clauses;
  for (const auto& [field, ts] : terms_) {
    const FieldEntry& e = scoring.schema().entry(field);
    if (!field_indexed(e.field_type)) {
      return err(TindrelError::schema_error("Field " + debug_quote(e.name) + " is not indexed."));
    }
    std::vector<std::pair<std::string, uint64_t>> keys;
    for (const auto& t : ts) {
      const auto v = t.value_bytes();
      std::string k(v.begin(), v.end());
      // Terms that differ only in their type code share a key.
      if (!keys.empty() && keys.back().first == k) continue;
      keys.emplace_back(std::move(k), 0);
    }
    std::sort(keys.begin(), keys.end());
    auto image = build_fst(keys);
    if (!image.ok()) return err(TindrelError(image.error().to_io()));
    auto fst = Fst::open(OwnedBytes::from_vec(std::move(image).value()));
    if (!fst.ok()) return err(TindrelError(fst.error().to_io()));
    clauses.emplace_back(
        Occur::Should,
        std::make_unique<AutomatonWeight>(field, std::make_shared<SetDfa>(std::move(fst).value())));
  }
  return std::unique_ptr<Weight>(
      std::make_unique<BooleanWeight>(std::move(clauses), 1, false, Combiner::DoNothing));
}

std::string TermSetQuery::debug() const {
  std::string s = "TermSetQuery { terms_map: {";
  bool first = true;
  for (const auto& [f, ts] : terms_) {
    if (!first) s += ", ";
    first = false;
    s += "Field(" + std::to_string(f) + "): [";
    for (size_t i = 0; i < ts.size(); ++i) {
      if (i) s += ", ";
      s += ts[i].debug();
    }
    s += "]";
  }
  return s + "} }";
}

}  // namespace ombry::fulltext
