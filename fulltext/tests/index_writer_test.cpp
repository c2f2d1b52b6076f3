#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fulltext/index_writer.h"
#include "fulltext/ram_directory.h"
#include "fulltext/searcher.h"
#include "fulltext/term_query.h"

namespace ombry::fulltext {
namespace {

constexpr Field kRowId = 0, kBody = 1;

Schema row_schema() {
  SchemaBuilder b;
  (void)b.add_field(*FieldEntry::create(
      "rowid", FieldType::numeric(FieldType::Kind::I64, {true, false, true, true})));
  TextOptions body;
  body.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  (void)b.add_field(*FieldEntry::create("body", FieldType::text(body)));
  return b.build();
}

CompactDoc row(int64_t id, std::string_view text) {
  CompactDoc d;
  d.add_i64(kRowId, id);
  d.add_text(kBody, text);
  return d;
}

// A storage directory whose writes of one file kind fail, to prove that a
// failed commit leaves the previous "meta.json" in force.
class FailingDirectory final : public Directory {
 public:
  explicit FailingDirectory(std::shared_ptr<RamDirectory> ram, std::shared_ptr<std::string> failing)
      : ram_(std::move(ram)), failing_(std::move(failing)) {}
  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<FailingDirectory>(ram_, failing_);
  }
  std::string debug() const override { return "FailingDirectory"; }
  std::string identity() const override { return ram_->identity(); }
  Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& p) const override {
    return ram_->get_file_handle(p);
  }
  Result<void, DeleteError> delete_file(const std::string& p) const override {
    return ram_->delete_file(p);
  }
  Result<bool, OpenReadError> exists(const std::string& p) const override {
    return ram_->exists(p);
  }
  Result<std::unique_ptr<WriteHandle>, OpenWriteError> open_write(
      const std::string& p) const override {
    if (hit(p)) return err(OpenWriteError::io(IoError::other("injected failure"), p));
    return ram_->open_write(p);
  }
  Result<std::vector<uint8_t>, OpenReadError> atomic_read(const std::string& p) const override {
    return ram_->atomic_read(p);
  }
  Result<void, IoError> atomic_write(const std::string& p,
                                     std::span<const uint8_t> data) const override {
    if (hit(p)) return err(IoError::other("injected failure"));
    return ram_->atomic_write(p, data);
  }
  Result<void, IoError> sync_directory() const override { return {}; }
  Result<WatchHandle, TindrelError> watch(WatchCallback cb) const override {
    return ram_->watch(std::move(cb));
  }

 private:
  bool hit(const std::string& p) const {
    return !failing_->empty() && p.size() >= failing_->size() &&
           p.compare(p.size() - failing_->size(), failing_->size(), *failing_) == 0;
  }
  std::shared_ptr<RamDirectory> ram_;
  std::shared_ptr<std::string> failing_;
};

struct Fixture {
  std::shared_ptr<RamDirectory> ram = std::make_shared<RamDirectory>();
  std::shared_ptr<std::string> failing = std::make_shared<std::string>();
  Index index = IndexBuilder()
                    .schema(row_schema())
                    .create(std::make_unique<FailingDirectory>(ram, failing))
                    .value();
  std::unique_ptr<IndexWriter> open_writer(WriterOptions o = {}) {
    auto w = IndexWriter::open(index, o);
    EXPECT_TRUE(w.ok()) << w.error().display();
    (*w)->set_merge_policy(std::make_shared<NoMergePolicy>());
    return std::move(*w);
  }
  std::vector<int64_t> search(const std::string& word, size_t limit = 100) {
    auto reader = IndexReaderBuilder(index).reload_policy(ReloadMode::Manual).try_into().value();
    Searcher s = reader.searcher();
    TermQuery q(Term::from_field_text(kBody, word), IndexRecordOption::WithFreqs);
    std::vector<int64_t> out;
    const auto hits = s.search(q, TopDocs::with_limit(limit)).value();
    for (const auto& [score, addr] : hits) {
      // The row id is the one term of its field in the document: find it by postings.
      const SegmentReader& r = s.segment_reader(addr.segment_ord);
      auto inv = r.inverted_index(kRowId).value();
      auto st = inv->terms().stream();
      while (st.advance()) {
        auto p = inv->read_postings_from_terminfo(st.value(), IndexRecordOption::Basic).value();
        if (p.seek(addr.doc_id) == addr.doc_id) {
          uint64_t v = 0;
          for (uint8_t b : st.key()) v = (v << 8) | b;
          out.push_back(u64_to_i64(v));
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(IndexWriter, AddCommitSearchDeleteCommitMerge) {
  Fixture f;
  auto w = f.open_writer();
  for (int64_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(w->add_document(row(i, i % 2 ? "odd common" : "even common")).ok());
  }
  ASSERT_TRUE(w->commit().ok());
  for (int64_t i = 20; i < 30; ++i) ASSERT_TRUE(w->add_document(row(i, "late common")).ok());
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(f.index.searchable_segment_ids()->size(), 2u);
  EXPECT_EQ(f.search("common").size(), 30u);
  EXPECT_EQ(f.search("odd"), (std::vector<int64_t>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));

  ASSERT_TRUE(w->delete_by_term(Term::from_field_i64(kRowId, 3)).ok());
  ASSERT_TRUE(w->delete_by_term(Term::from_field_i64(kRowId, 25)).ok());
  // A document added after its delete survives it.
  ASSERT_TRUE(w->add_document(row(3, "odd again")).ok());
  ASSERT_TRUE(w->commit().ok());
  EXPECT_EQ(f.search("odd"), (std::vector<int64_t>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));
  EXPECT_EQ(f.search("again"), (std::vector<int64_t>{3}));
  EXPECT_EQ(f.search("late").size(), 9u);
  {
    // Held metas keep their files alive: this one is let go before the merge.
    auto meta = f.index.load_metas().value();
    uint32_t deleted = 0;
    for (const auto& m : meta.segments) deleted += m.num_deleted_docs();
    EXPECT_EQ(deleted, 2u);
  }

  auto ids = f.index.searchable_segment_ids().value();
  ASSERT_EQ(ids.size(), 3u);
  auto merged = w->merge(ids);
  ASSERT_TRUE(merged.ok()) << merged.error().display();
  ASSERT_TRUE(merged->has_value());
  EXPECT_EQ((*merged)->max_doc(), 29u);
  {
    auto after = f.index.load_metas().value();
    ASSERT_EQ(after.segments.size(), 1u);
    EXPECT_EQ(after.segments[0].num_deleted_docs(), 0u);
  }
  EXPECT_EQ(f.search("common").size(), 28u);
  EXPECT_EQ(f.search("odd"), (std::vector<int64_t>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));
  {
    // The "rowid" fast column follows the merged numbering, without the deleted rows.
    auto s = IndexReaderBuilder(f.index).reload_policy(ReloadMode::Manual).try_into()->searcher();
    ASSERT_EQ(s.segment_readers().size(), 1u);
    const SegmentReader& r = *s.segment_readers()[0];
    auto col = r.fast_fields().i64("rowid");
    ASSERT_TRUE(col.ok()) << col.error().display();
    std::vector<int64_t> rows;
    for (uint32_t d = 0; d < r.max_doc(); ++d) {
      for (int64_t v : col->values_for_doc(d)) rows.push_back(v);
    }
    std::sort(rows.begin(), rows.end());
    std::vector<int64_t> want;
    for (int64_t i = 0; i < 30; ++i)
      if (i != 25) want.push_back(i);  // 3 was deleted, then added again
    EXPECT_EQ(rows, want);
  }
  ASSERT_TRUE(w->commit().ok());
  // Files of the merged-away segments are collected.
  for (const auto& id : ids) {
    EXPECT_FALSE(f.ram->exists(id.uuid_string() + ".idx").value());
  }
}

TEST(IndexWriter, MergedSegmentEqualsReindexingItsLiveRows) {
  Fixture f;
  auto w = f.open_writer();
  std::vector<std::string> texts;
  for (int64_t i = 0; i < 300; ++i) {
    texts.push_back("w" + std::to_string(i % 7) + " w" + std::to_string(i % 11) + " shared");
  }
  for (int64_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(w->add_document(row(i, texts[i])).ok());
    if (i % 100 == 99) ASSERT_TRUE(w->commit().ok());
  }
  for (int64_t i = 0; i < 300; i += 13)
    ASSERT_TRUE(w->delete_by_term(Term::from_field_i64(kRowId, i)).ok());
  ASSERT_TRUE(w->commit().ok());
  ASSERT_TRUE(w->merge(f.index.searchable_segment_ids().value()).ok());

  Fixture g;
  auto w2 = g.open_writer();
  for (int64_t i = 0; i < 300; ++i)
    if (i % 13 != 0) ASSERT_TRUE(w2->add_document(row(i, texts[i])).ok());
  ASSERT_TRUE(w2->commit().ok());
  for (std::string word : {"w0", "w3", "w10", "shared", "absent"}) {
    EXPECT_EQ(f.search(word, 1000), g.search(word, 1000)) << word;
  }
  // Same statistics, so the same scores for the same rows.
  auto r1 = f.index.reader().value().searcher(), r2 = g.index.reader().value().searcher();
  TermQuery q(Term::from_field_text(kBody, "w3"), IndexRecordOption::WithFreqs);
  auto h1 = r1.search(q, TopDocs::with_limit(5)).value(),
       h2 = r2.search(q, TopDocs::with_limit(5)).value();
  ASSERT_EQ(h1.size(), h2.size());
  for (size_t i = 0; i < h1.size(); ++i) EXPECT_FLOAT_EQ(h1[i].first, h2[i].first);
}

TEST(IndexWriter, AFailedWriteAtAnyFileKeepsThePreviousCommit) {
  for (std::string ext :
       {".store", ".fast", ".fieldnorm", ".term", ".idx", ".pos", ".del", "meta.json"}) {
    Fixture f;
    {
      auto w = f.open_writer();
      ASSERT_TRUE(w->add_document(row(1, "kept")).ok());
      ASSERT_TRUE(w->commit().ok());
    }
    const auto before = f.ram->atomic_read("meta.json").value();
    auto w = f.open_writer();
    *f.failing = ext;
    (void)w->add_document(row(2, "lost"));
    (void)w->delete_by_term(Term::from_field_i64(kRowId, 1));
    auto c = w->commit();
    EXPECT_FALSE(c.ok()) << ext;
    EXPECT_EQ(f.ram->atomic_read("meta.json").value(), before) << ext;
    *f.failing = "";
    EXPECT_EQ(f.search("kept"), std::vector<int64_t>{1}) << ext;
    // A writer whose commit failed refuses documents instead of losing them later.
    auto again = w->add_document(row(3, "x"));
    ASSERT_FALSE(again.ok()) << ext;
    EXPECT_EQ(again.error().kind(), TindrelError::Kind::ErrorInThread);
  }
}

TEST(IndexWriter, OpstampsLocksOptionsAndRefusedDeletes) {
  Fixture f;
  IndexMeta m = f.index.load_metas().value();
  m.opstamp = 7;
  ASSERT_TRUE(save_metas(m, f.index.directory()).ok());
  {
    auto w = f.open_writer();
    EXPECT_EQ(w->add_document(row(1, "a")).value(), 7u);
    EXPECT_EQ(w->add_document(row(2, "a")).value(), 8u);
    EXPECT_EQ(w->delete_by_term(Term::from_field_i64(kRowId, 2)).value(), 9u);
    const Opstamp c = w->commit().value();
    EXPECT_GT(c, 9u);
    EXPECT_EQ(f.index.load_metas()->opstamp, c);
    auto second = IndexWriter::open(f.index);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), TindrelError::Kind::LockFailure);
    // A term of a field that cannot be queried is refused, not silently dropped.
    SchemaBuilder b;
    auto bad = w->delete_by_term(Term::from_field_text(kBody + 5, "x"));
    EXPECT_FALSE(bad.ok());
  }
  EXPECT_TRUE(IndexWriter::open(f.index).ok());
  for (uint64_t budget : {uint64_t{0}, uint64_t{1000000}}) {
    WriterOptions o;
    o.memory_budget_per_thread = budget;
    auto r = IndexWriter::open(f.index, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TindrelError::Kind::InvalidArgument);
  }
}

TEST(IndexWriter, AWorkerErrorKillsTheWriterAndTheCommitReportsIt) {
  Fixture f;
  auto w = f.open_writer();
  CompactDoc bad;
  bad.add_value(kRowId, OwnedValue{uint64_t{1}});
  ASSERT_TRUE(w->add_document(std::move(bad)).ok());
  // The worker dies on that document; soon the writer refuses documents.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !w->add_document(row(1, "x")).ok();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(refused);
  auto c = w->commit();
  ASSERT_FALSE(c.ok());
  // The fast-field writer sees the value first and refuses it.
  EXPECT_EQ(c.error().kind(), TindrelError::Kind::InvalidArgument);
  EXPECT_NE(c.error().display().find("rowid"), std::string::npos);
  auto later = w->add_document(row(2, "y"));
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error().display().find("An index writer was killed.. A worker thread"),
            std::string::npos);
}

TEST(IndexWriter, DroppingTheWriterDiscardsUncommittedDocuments) {
  Fixture f;
  {
    auto w = f.open_writer();
    ASSERT_TRUE(w->add_document(row(1, "kept")).ok());
    ASSERT_TRUE(w->commit().ok());
    ASSERT_TRUE(w->add_document(row(2, "dropped")).ok());
  }
  EXPECT_EQ(f.search("kept"), std::vector<int64_t>{1});
  EXPECT_TRUE(f.search("dropped").empty());
}

TEST(SegmentUpdater, KilledUpdaterRefusesTasksAndCommits) {
  Fixture f;
  auto stamps = std::make_shared<OpstampCounter>(0);
  DeleteQueue q;
  auto u = SegmentUpdater::create(f.index, stamps, q.cursor(), 1).value();
  EXPECT_TRUE(std::move(u.schedule_commit(1, std::nullopt)).wait().ok());
  u.mark_killed();
  auto r = std::move(u.schedule_commit(2, std::nullopt)).wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().find("Segment updater killed") != std::string::npos, true);
  EXPECT_EQ(f.index.load_metas()->opstamp, 1u);
}

TEST(IndexWriter, ConcurrentAddsCommitsAndSearches) {
  Fixture f;
  auto w = f.open_writer();
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::thread searcher([&] {
    auto reader = IndexReaderBuilder(f.index).reload_policy(ReloadMode::Manual).try_into().value();
    TermQuery q(Term::from_field_text(kBody, "word"), IndexRecordOption::WithFreqs);
    while (!stop) {
      if (reader.reload().ok()) {
        auto hits = reader.searcher().search(q, TopDocs::with_limit(10));
        EXPECT_TRUE(hits.ok());
        ++searches;
      }
    }
  });
  std::vector<std::thread> adders;
  std::atomic<int64_t> next{0};
  for (int t = 0; t < 3; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(w->add_document(row(next++, "word")).ok());
    });
  }
  for (auto& a : adders) a.join();
  ASSERT_TRUE(w->commit().ok());
  stop = true;
  searcher.join();
  EXPECT_EQ(f.search("word", 1000).size(), 300u);
  EXPECT_GT(searches.load(), 0);
}

}  // namespace
}  // namespace ombry::fulltext
