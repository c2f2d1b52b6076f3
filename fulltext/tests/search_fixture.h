// A small index for query tests: a row id (fast, indexed i64), a body text
// field with positions, a title text field with frequencies only, and a
// fast, indexed u64 number, and the same number as a fast field that is
// not indexed (rank). Every commit closes one segment (no merges).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fulltext/index_writer.h"
#include "fulltext/ram_directory.h"
#include "fulltext/searcher.h"

namespace ombry::fulltext::testing {

inline constexpr Field kRow = 0, kBody = 1, kTitle = 2, kNum = 3, kRank = 4;

Schema search_schema();

class TestIndex {
 public:
  TestIndex();
  void add(int64_t row, std::string_view body, std::string_view title = "", uint64_t num = 0);
  void remove(int64_t row);
  void commit();
  Searcher searcher() const;
  void use_pool(size_t threads);
  const Index& index() const { return index_; }
  // The row id of a hit.
  static int64_t row_of(const Searcher& s, DocAddress a);
  // Every (row, score) of a search, best first.
  std::vector<std::pair<int64_t, float>> search(const Query& q, size_t limit) const;
  // The rows a query matches (via count and a full collection).
  std::vector<int64_t> rows(const Query& q) const;

 private:
  Index index_;
  std::unique_ptr<IndexWriter> writer_;
  // The reader of the last commit, opened on first use: opening one costs
  // more than most queries on an index this small.
  mutable std::optional<Searcher> searcher_;
};

}  // namespace ombry::fulltext::testing
