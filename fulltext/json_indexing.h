// Turning a JSON field's value into terms: every leaf becomes terms keyed
// by its path (segments joined by 0x01) so queries can ask for a value at a
// path. Text leaves are tokenized with positions that run on per path
// across one document's values of the field; numbers are coerced to one
// canonical type so 1 and 1.0 give one term. The writer state is reused for
// every value and belongs to the indexing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fulltext/document.h"
#include "fulltext/postings_writer.h"
#include "fulltext/term.h"

namespace ombry::fulltext {

class JsonPathWriter {
 public:
  explicit JsonPathWriter(bool expand_dots = false) : expand_dots_(expand_dots) {}
  void set_expand_dots(bool on) { expand_dots_ = on; }
  void push(std::string_view segment);
  void pop();
  void clear() {
    path_.clear();
    indices_.clear();
  }
  void set_end() { path_.push_back('\0'); }
  const std::string& as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> indices_;
  bool expand_dots_;
};

class IndexingPositionsPerPath {
 public:
  IndexingPosition& get_position_from_id(uint32_t id) { return positions_[id]; }
  void clear() { positions_.clear(); }

 private:
  std::unordered_map<uint32_t, IndexingPosition> positions_;
};

// Indexes one JSON value of `doc`. `term` holds the field prefix, `path` the
// value's path; the context numbers the paths.
void index_json_value(uint32_t doc, const OwnedValue& value, TextAnalyzer& analyzer,
                      IndexingTerm& term, JsonPathWriter& path, PostingsWriter& postings,
                      IndexingContext& ctx, IndexingPositionsPerPath& positions);

// `term` is a JSON term ending with its end-of-path byte. A copy with the
// value of `text` appended when it reads as an RFC 3339 date-time (whole
// seconds when `truncate_date`), a number or exactly "true"/"false".
std::optional<Term> convert_to_fast_value_and_append_to_json_term(const Term& term,
                                                                  std::string_view text,
                                                                  bool truncate_date);

// A signed, unsigned or float number as the engine reads one from text.
struct NumberText {
  enum class Kind : uint8_t { I64, U64, F64 } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};
std::optional<NumberText> parse_number_text(std::string_view text);
// Nanoseconds since the epoch of an RFC 3339 date-time with offset.
std::optional<int64_t> parse_rfc3339(std::string_view text);

}  // namespace ombry::fulltext
