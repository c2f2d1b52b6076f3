// `QueryParser`: turns the text of a full-text match into a query over a
// schema. The grammar gives a user tree; words are resolved against the
// default fields (or the field they name), tokenized with each field's
// analyzer and typed by the field; the logical tree is simplified and
// converted into term (or fuzzy term), phrase, phrase-prefix, boolean,
// range, term-set, regular-expression and all-documents queries. Every leaf is converted and every
// problem collected; the first one in text order is the error returned. A parser is not changed by
// parsing and may serve many queries.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "fulltext/query.h"
#include "fulltext/query_grammar.h"
#include "fulltext/schema.h"
#include "fulltext/tokenizer.h"

namespace ombry::fulltext {

struct QueryParserError {
  enum class Kind : uint8_t {
    SyntaxError,
    UnsupportedQuery,
    FieldDoesNotExist,
    ExpectedInteger,
    ExpectedBase64,
    ExpectedFloat,
    ExpectedBool,
    OnlyExcludingTerms,
    NoDefaultField,
    FieldNotIndexed,
    FieldWithoutPositions,
    PhraseTooShortForPrefix,
    UnknownTokenizer,
    InvalidDateFormat,
    MalformedFacet,
    MalformedIp,
  };
  Kind kind;
  std::string message;  // the display form
  // SyntaxError: the byte offset in the query where it stops parsing.
  std::optional<std::size_t> offset;
  const std::string& display() const { return message; }
};

class QueryParser {
 public:
  QueryParser(Schema schema, std::vector<Field> default_fields, TokenizerManager tokenizers)
      : schema_(std::move(schema)),
        default_fields_(std::move(default_fields)),
        tokenizers_(std::move(tokenizers)) {}

  // Replaces an earlier boost of the same field.
  void set_field_boost(Field field, float boost) { boosts_[field] = boost; }

  // Single terms of `field` become fuzzy queries within `distance` edits;
  // `prefix` matches any term that begins within that distance. Replaces
  // an earlier setting of the same field.
  void set_field_fuzzy(Field field, bool prefix, uint8_t distance, bool transposition_cost_one) {
    fuzzy_[field] = FuzzySetting{distance, transposition_cost_one, prefix};
  }
  // Clause members without an operator must match (instead of may).
  void set_conjunction_by_default() { conjunction_default_ = true; }
  // Accepts "field:/pattern/" leaves on text fields.
  void set_allow_regexes() { allow_regexes_ = true; }

  Result<std::unique_ptr<Query>, QueryParserError> parse_query(std::string_view text) const;

  struct Impl;

 private:
  Schema schema_;
  std::vector<Field> default_fields_;
  TokenizerManager tokenizers_;
  struct FuzzySetting {
    uint8_t distance;
    bool transposition_cost_one;
    bool prefix;
  };

  std::map<Field, float> boosts_;
  std::map<Field, FuzzySetting> fuzzy_;
  bool conjunction_default_ = false;
  bool allow_regexes_ = false;
};

}  // namespace ombry::fulltext
