// Queries that select a field's terms by a rule: within an edit distance
// (`FuzzyTermQuery`), matched by a regular expression (`RegexQuery`), or
// listed explicitly (`TermSetQuery`). Each walks the term dictionary with
// a byte automaton, gathers the documents of every accepted term into a
// bit set and scores them all with the boost. Automata are immutable and
// shared by reference count between a query, its weights and their tasks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "fulltext/fst.h"
#include "fulltext/query.h"
#include "fulltext/regex_automaton.h"

namespace ombry::fulltext {

class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(Field field, std::shared_ptr<const Automaton> automaton,
                  std::optional<std::vector<uint8_t>> path_prefix = std::nullopt)
      : field_(field), automaton_(std::move(automaton)), path_prefix_(std::move(path_prefix)) {}
  Result<std::unique_ptr<Scorer>, TindrelError> scorer(const SegmentReader& reader,
                                                       float boost) const override;
  Result<Explanation, TindrelError> explain(const SegmentReader& reader,
                                            uint32_t doc) const override;

 private:
  Field field_;
  std::shared_ptr<const Automaton> automaton_;
  std::optional<std::vector<uint8_t>> path_prefix_;
};

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(Term term, uint8_t distance, bool transposition_cost_one, bool prefix = false)
      : term_(std::move(term)),
        distance_(distance),
        transposition_(transposition_cost_one),
        prefix_(prefix) {}
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<FuzzyTermQuery>(*this);
  }
  Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring scoring) const override;
  std::string debug() const override;

 private:
  Term term_;
  uint8_t distance_;
  bool transposition_;
  bool prefix_;
};

class RegexQuery final : public Query {
 public:
  RegexQuery(std::shared_ptr<const Regex> regex, Field field)
      : regex_(std::move(regex)), field_(field) {}
  // Compiles `pattern` with the query parser's size limit.
  static Result<RegexQuery, TindrelError> from_pattern(const std::string& pattern, Field field);
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RegexQuery>(*this); }
  Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring) const override {
    return std::unique_ptr<Weight>(std::make_unique<AutomatonWeight>(field_, regex_));
  }
  std::string debug() const override;

 private:
  std::shared_ptr<const Regex> regex_;
  Field field_;
};

class TermSetQuery final : public Query {
 public:
  // Terms may belong to several fields; each field's list is sorted and
  // freed of duplicates here.
  explicit TermSetQuery(std::vector<Term> terms);
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<TermSetQuery>(*this);
  }
  Result<std::unique_ptr<Weight>, TindrelError> weight(EnableScoring scoring) const override;
  void query_terms(const std::function<void(const Term&, bool)>& v) const override {
    for (const auto& [f, ts] : terms_)
      for (const auto& t : ts) v(t, false);
  }
  std::string debug() const override;

 private:
  std::map<Field, std::vector<Term>> terms_;
};

}  // namespace ombry::fulltext
