#include "fulltext/tests/search_fixture.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "fulltext/columnar_column.h"
#include "fulltext/segment_reader.h"

namespace ombry::fulltext::testing {

Schema search_schema() {
  SchemaBuilder b;
  (void)b.add_field(*FieldEntry::create(
      "rowid", FieldType::numeric(FieldType::Kind::I64, {true, false, true, true})));
  TextOptions body;
  body.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  (void)b.add_field(*FieldEntry::create("body", FieldType::text(body)));
  TextOptions title;
  title.indexing = TextFieldIndexing{IndexRecordOption::WithFreqs, true, "default"};
  (void)b.add_field(*FieldEntry::create("title", FieldType::text(title)));
  (void)b.add_field(*FieldEntry::create(
      "num", FieldType::numeric(FieldType::Kind::U64, {true, false, true, false})));
  (void)b.add_field(*FieldEntry::create(
      "rank", FieldType::numeric(FieldType::Kind::U64, {false, false, true, false})));
  return b.build();
}

TestIndex::TestIndex()
    : index_(
          IndexBuilder().schema(search_schema()).create(std::make_unique<RamDirectory>()).value()) {
  writer_ = std::move(IndexWriter::open(index_, WriterOptions{}).value());
  writer_->set_merge_policy(std::make_shared<NoMergePolicy>());
}

void TestIndex::add(int64_t row, std::string_view body, std::string_view title, uint64_t num) {
  CompactDoc d;
  d.add_i64(kRow, row);
  d.add_text(kBody, body);
  if (!title.empty()) d.add_text(kTitle, title);
  d.add_value(kNum, OwnedValue{num});
  d.add_value(kRank, OwnedValue{num});
  if (!writer_->add_document(std::move(d)).ok()) fatal("test document refused");
}

void TestIndex::remove(int64_t row) {
  if (!writer_->delete_by_term(Term::from_field_i64(kRow, row)).ok()) fatal("test delete refused");
}

void TestIndex::commit() {
  if (!writer_->commit().ok()) fatal("test commit failed");
  searcher_.reset();
}

void TestIndex::use_pool(size_t threads) {
  index_.set_executor(Executor::multi_thread(threads, "search-").value());
  searcher_.reset();
}

Searcher TestIndex::searcher() const {
  if (!searcher_) {
    searcher_ =
        IndexReaderBuilder(index_).reload_policy(ReloadMode::Manual).try_into().value().searcher();
  }
  return *searcher_;
}

namespace {

int64_t row_in(const columnar::Column<int64_t>& rowids, uint32_t doc) {
  for (int64_t v : rowids.values_for_doc(doc)) return v;
  fatal("hit without a row id");
}

// The row id columns of a searcher's segments, each opened once for all
// the hits of a search.
class RowIds {
 public:
  explicit RowIds(const Searcher& s) : s_(s), columns_(s.segment_readers().size()) {}
  int64_t of(DocAddress a) {
    auto& col = columns_.at(a.segment_ord);
    if (!col) col = s_.segment_reader(a.segment_ord).fast_fields().i64("rowid").value();
    return row_in(*col, a.doc_id);
  }

 private:
  const Searcher& s_;
  std::vector<std::optional<columnar::Column<int64_t>>> columns_;
};

}  // namespace

int64_t TestIndex::row_of(const Searcher& s, DocAddress a) {
  return row_in(s.segment_reader(a.segment_ord).fast_fields().i64("rowid").value(), a.doc_id);
}

std::vector<std::pair<int64_t, float>> TestIndex::search(const Query& q, size_t limit) const {
  Searcher s = searcher();
  auto hits = s.search(q, TopDocs::with_limit(limit));
  if (!hits.ok()) fatal("search failed: " + hits.error().display());
  RowIds rowids(s);
  std::vector<std::pair<int64_t, float>> out;
  for (const auto& [score, addr] : *hits) out.emplace_back(rowids.of(addr), score);
  return out;
}

std::vector<int64_t> TestIndex::rows(const Query& q) const {
  Searcher s = searcher();
  auto w = q.weight(EnableScoring::disabled_from_schema(s.schema()));
  if (!w.ok()) fatal("weight failed: " + w.error().display());
  RowIds rowids(s);
  std::vector<int64_t> out;
  for (uint32_t ord = 0; ord < s.segment_readers().size(); ++ord) {
    const SegmentReader& r = *s.segment_readers()[ord];
    auto res = (*w)->for_each_no_score(r, [&](std::span<const uint32_t> docs) {
      for (uint32_t d : docs)
        if (!r.is_deleted(d)) out.push_back(rowids.of(DocAddress{ord, d}));
    });
    if (!res.ok()) fatal("walk failed: " + res.error().display());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ombry::fulltext::testing
