#include <gtest/gtest.h>

#include "fulltext/index_merger.h"
#include "fulltext/ram_directory.h"
#include "fulltext/searcher.h"
#include "fulltext/segment_writer.h"
#include "fulltext/term_query.h"

namespace ombry::fulltext {
namespace {

constexpr Field kId = 0, kBody = 1, kDate = 3;  // field 2: a title without norms

Schema corpus_schema() {
  SchemaBuilder b;
  (void)b.add_field(*FieldEntry::create(
      "id", FieldType::numeric(FieldType::Kind::I64, {true, false, true, true})));
  TextOptions body;
  body.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  (void)b.add_field(*FieldEntry::create("body", FieldType::text(body)));
  TextOptions title;
  title.indexing = TextFieldIndexing{IndexRecordOption::Basic, false, "default"};
  (void)b.add_field(*FieldEntry::create("title", FieldType::text(title)));
  DateOptions date;
  date.indexed = true;
  (void)b.add_field(*FieldEntry::create("date", FieldType::date(date)));
  return b.build();
}

CompactDoc doc_of(int64_t id, std::vector<std::string> body) {
  CompactDoc d;
  d.add_i64(kId, id);
  for (auto& t : body) d.add_text(kBody, t);
  return d;
}

struct Corpus {
  RamDirectory ram;
  Index index = IndexBuilder().schema(corpus_schema()).create(ram.box_clone()).value();
  std::vector<SegmentMeta> metas;

  SegmentMeta add_segment(std::vector<CompactDoc> docs) {
    Segment seg = index.new_segment();
    auto w = SegmentWriter::for_segment(1 << 24, seg).value();
    Opstamp op = 0;
    for (auto& d : docs) EXPECT_TRUE(w->add_document({op++, std::move(d)}).ok());
    const uint32_t n = w->max_doc();
    auto stamps = std::move(*w).finalize();
    EXPECT_TRUE(stamps.ok()) << stamps.error().display();
    metas.push_back(seg.with_max_doc(n).meta());
    return metas.back();
  }
  void commit() {
    IndexMeta m;
    m.schema = index.schema();
    m.segments = metas;
    ASSERT_TRUE(save_metas(m, index.directory()).ok());
  }
  std::shared_ptr<SegmentReader> reader(const SegmentMeta& m,
                                        std::optional<ReadOnlyBitSet> custom = std::nullopt) {
    auto r = SegmentReader::open(index.segment(m), std::move(custom));
    EXPECT_TRUE(r.ok()) << r.error().display();
    return *r;
  }
};

std::vector<uint32_t> docs_of(const SegmentReader& r, const Term& t) {
  auto p = r.inverted_index(t.field()).value()->read_postings(t, IndexRecordOption::Basic).value();
  std::vector<uint32_t> out;
  if (!p) return out;
  for (; p->doc() != kTerminated; p->advance()) out.push_back(p->doc());
  return out;
}

TEST(SegmentWriter, TermTableCapacityFollowsTheBudget) {
  const std::vector<std::pair<uint64_t, std::optional<size_t>>> cases = {
      {24578, std::nullopt},
      {24579, 1024},
      {49154, 1024},
      {49155, 2048},
      {12582914, 262144},
      {12582915, 524288},
      {uint64_t{1} << 40, 524288},
  };
  for (const auto& [budget, want] : cases) EXPECT_EQ(term_table_capacity(budget), want) << budget;
  Corpus c;
  auto w = SegmentWriter::for_segment(24578, c.index.new_segment());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(),
            "An invalid argument was passed: 'per thread memory budget (=24578) is too small. "
            "Raise the memory budget or lower the number of threads.'");
}

TEST(SegmentWriter, ValuesOfAFieldRunOnWithAGapAndNormsCountTokens) {
  Corpus c;
  std::vector<CompactDoc> docs;
  docs.push_back(doc_of(7, {"a b", "c"}));
  CompactDoc no_body;
  no_body.add_i64(kId, 8);
  docs.push_back(std::move(no_body));
  auto meta = c.add_segment(std::move(docs));
  auto r = c.reader(meta);
  auto inv = r->inverted_index(kBody).value();
  auto p = inv->read_postings(Term::from_field_text(kBody, "c"),
                              IndexRecordOption::WithFreqsAndPositions)
               .value();
  ASSERT_TRUE(p.has_value());
  std::vector<uint32_t> pos;
  ASSERT_TRUE(p->append_positions_with_offset(0, pos).ok());
  EXPECT_EQ(pos, std::vector<uint32_t>{3});
  EXPECT_EQ(inv->total_num_tokens(), 3u);
  auto norms = r->get_fieldnorms_reader(kBody).value();
  EXPECT_EQ(norms.fieldnorm(0), 3u);
  EXPECT_EQ(norms.fieldnorm(1), 0u);  // the document without the field
  EXPECT_EQ(docs_of(*r, Term::from_field_i64(kId, 8)), std::vector<uint32_t>{1});
}

TEST(SegmentWriter, WrongValueKindsAndDates) {
  Corpus c;
  Segment seg = c.index.new_segment();
  auto w = SegmentWriter::for_segment(1 << 20, seg).value();
  CompactDoc bad;
  bad.add_value(kDate, OwnedValue{uint64_t{3}});
  auto r = w->add_document({0, std::move(bad)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Schema error: 'Expected a Date for field \"date\"'");

  // A non-text value in a text field is skipped, not an error.
  Corpus d;
  CompactDoc odd;
  odd.add_value(kBody, OwnedValue{uint64_t{3}});
  odd.add_value(kDate, OwnedValue{DateTime{1700000000}});
  CompactDoc before;
  before.add_value(kDate, OwnedValue{DateTime{-1500000000}});
  std::vector<CompactDoc> docs;
  docs.push_back(std::move(odd));
  docs.push_back(std::move(before));
  auto meta = d.add_segment(std::move(docs));
  auto rd = d.reader(meta);
  EXPECT_EQ(rd->inverted_index(kBody).value()->total_num_tokens(), 0u);
  EXPECT_EQ(docs_of(*rd, Term::from_field_date_for_search(kDate, DateTime{1000000000})),
            std::vector<uint32_t>{0});
  EXPECT_EQ(docs_of(*rd, Term::from_field_date_for_search(kDate, DateTime{-1000000000})),
            std::vector<uint32_t>{1});
}

TEST(SegmentReader, FieldReadersAreCachedAndUnindexedFieldsAreEmpty) {
  SchemaBuilder b;
  (void)b.add_field(*FieldEntry::create("plain", FieldType::text({})));
  TextOptions pos;
  pos.indexing = TextFieldIndexing{IndexRecordOption::WithFreqsAndPositions, false, "default"};
  (void)b.add_field(*FieldEntry::create("unused", FieldType::text(pos)));
  (void)b.add_field(*FieldEntry::create("used", FieldType::text(pos)));
  RamDirectory ram;
  auto index = IndexBuilder().schema(b.build()).create(ram.box_clone()).value();
  Segment seg = index.new_segment();
  auto w = SegmentWriter::for_segment(1 << 20, seg).value();
  CompactDoc d;
  d.add_text(0, "x");
  d.add_text(2, "y");
  ASSERT_TRUE(w->add_document({0, std::move(d)}).ok());
  ASSERT_TRUE(std::move(*w).finalize().ok());
  auto r = SegmentReader::open(seg.with_max_doc(1)).value();
  EXPECT_EQ(r->num_docs(), 1u);
  EXPECT_FALSE(r->has_deletes());
  auto a = r->inverted_index(0).value(), a2 = r->inverted_index(0).value();
  EXPECT_NE(a.get(), a2.get());
  EXPECT_EQ(a->terms().num_terms(), 0u);
  auto u = r->inverted_index(1).value();
  EXPECT_EQ(u->record_option(), IndexRecordOption::WithFreqsAndPositions);
  EXPECT_EQ(u->total_num_tokens(), 0u);
  auto x = r->inverted_index(2).value(), x2 = r->inverted_index(2).value();
  EXPECT_EQ(x.get(), x2.get());
  auto norms = r->get_fieldnorms_reader(2);
  ASSERT_FALSE(norms.ok());
  EXPECT_EQ(norms.error().display(),
            "Schema error: 'Field norm not found for field \"used\". Was the field set to "
            "record norm during indexing?'");
}

TEST(SegmentReader, CustomAliveSetsRestrictTheLiveDocuments) {
  Corpus c;
  auto meta = c.add_segment({doc_of(1, {"a"}), doc_of(2, {"a"}), doc_of(3, {"a"})});
  BitSet keep(3);
  keep.insert(0);
  keep.insert(2);
  auto set = ReadOnlyBitSet::open(OwnedBytes::from_vec(keep.serialize())).value();
  auto r = c.reader(meta, set);
  EXPECT_EQ(r->num_docs(), 2u);
  EXPECT_TRUE(r->is_deleted(1));
  EXPECT_FALSE(r->is_deleted(2));
}

TEST(SegmentReader, DamagedDeleteFilesAreCorruptionOfThatFile) {
  auto bytes_of = [](uint32_t bound, std::vector<uint64_t> words) {
    std::vector<uint8_t> b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(bound >> (8 * i)));
    for (uint64_t w : words)
      for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return OwnedBytes::from_vec(b);
  };
  struct Case {
    OwnedBytes bytes;
    bool ok;
    uint32_t live;
  };
  std::vector<Case> cases = {
      {bytes_of(70, {~0ull, 0x3Full}), true, 70},
      {bytes_of(70, {~0ull, 0x7Full}), false, 0},  // bit 70 set
      {bytes_of(70, {~0ull}), false, 0},           // too few words
      {bytes_of(64, {~0ull, 0}), false, 0},        // too many words
      {bytes_of(69, {~0ull, 0x1Full}), false, 0},  // another bound
      {OwnedBytes::from_vec({1, 2}), false, 0},
  };
  for (auto& c : cases) {
    auto r = open_alive_bitset(c.bytes, 70, "s.7.del");
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->len(), c.live);
    } else {
      EXPECT_EQ(r.error().kind(), TindrelError::Kind::DataCorruption);
      EXPECT_NE(r.error().display().find("s.7.del"), std::string::npos);
    }
  }
}

TEST(TopN, SelectionKeepsTheBestAndReportsTheCut) {
  TopNComputer<uint32_t> top(3, 100);
  const float scores[] = {1.0f, 5.0f, 3.0f, 4.0f, 2.0f, 6.0f, 0.5f};
  for (uint32_t d = 0; d < 7; ++d) top.push(scores[d], d);
  EXPECT_EQ(top.threshold(), std::optional<float>(3.0f));
  auto best = std::move(top).into_sorted();
  ASSERT_EQ(best.size(), 3u);
  EXPECT_EQ(best[0].doc, 5u);
  EXPECT_EQ(best[1].doc, 1u);
  EXPECT_EQ(best[2].doc, 3u);

  TopNComputer<uint32_t> ties(1, 10);
  ties.push(2.0f, 7);
  ties.push(2.0f, 4);
  ties.push(std::nanf(""), 0);
  EXPECT_EQ(std::move(ties).into_sorted()[0].doc, 4u);
}

TEST(Searcher, MergeRanksByScoreThenAddress) {
  std::vector<std::vector<ScoredAddress>> lists = {{{1.0f, {0, 5}}, {3.0f, {0, 1}}},
                                                   {{3.0f, {1, 0}}}};
  auto two = merge_segment_top_k(lists, 0, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].second, (DocAddress{0, 1}));
  EXPECT_EQ(two[1].second, (DocAddress{1, 0}));
  auto second = merge_segment_top_k(lists, 1, 2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].second, (DocAddress{1, 0}));
  EXPECT_TRUE(merge_segment_top_k(lists, 2, 2).empty());
  // A NaN score ranks below every number.
  auto nan = merge_segment_top_k({{{std::nanf(""), {0, 0}}, {0.5f, {0, 9}}}}, 0, 1);
  EXPECT_EQ(nan[0].second, (DocAddress{0, 9}));
}

TEST(Searcher, TermSearchAcrossSegmentsWithStatistics) {
  Corpus c;
  c.add_segment(
      {doc_of(1, {"apple banana"}), doc_of(2, {"apple apple apple"}), doc_of(3, {"cherry"})});
  c.add_segment({doc_of(4, {"apple"}), doc_of(5, {"banana cherry apple pie pie pie"})});
  c.commit();
  auto reader = c.index.reader().value();
  Searcher s = reader.searcher();
  EXPECT_EQ(s.segment_readers().size(), 2u);
  EXPECT_EQ(s.total_num_docs().value(), 5u);
  const Term apple = Term::from_field_text(kBody, "apple");
  EXPECT_EQ(s.doc_freq(apple).value(), 4u);
  EXPECT_EQ(s.doc_freq(Term::from_field_text(kBody, "nothing")).value(), 0u);
  EXPECT_EQ(s.total_num_tokens(kBody).value(), 2u + 3 + 1 + 1 + 6);
  TermQuery q(apple, IndexRecordOption::WithFreqs);
  auto hits = s.search(q, TopDocs::with_limit(10)).value();
  ASSERT_EQ(hits.size(), 4u);
  // The three-fold apple first, the long document last.
  EXPECT_EQ(hits[0].second, (DocAddress{0, 1}));
  EXPECT_EQ(hits[3].second, (DocAddress{1, 1}));
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].first, hits[i].first);
  // The score is BM25 over the whole searcher's statistics.
  auto bm25 = Bm25Weight::for_one_term(4, 5, 13.0f / 5).value();
  EXPECT_FLOAT_EQ(hits[0].first, bm25.score(fieldnorm_to_id(3), 3));
  EXPECT_EQ(q.count(s).value(), 4u);
  auto top1 = s.search(q, TopDocs{1, 1}).value();
  ASSERT_EQ(top1.size(), 1u);
  EXPECT_EQ(top1[0].second, hits[1].second);
  auto e = q.explain(s, hits[0].second).value();
  EXPECT_FLOAT_EQ(e.value, hits[0].first);
  auto miss = q.explain(s, DocAddress{0, 2});
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().display(),
            "An invalid argument was passed: 'Document #(2) does not match'");
}

TEST(TermQuery, RefusesUnindexedFieldsAndMatchesEveryDocWithoutScores) {
  Corpus c;
  c.add_segment({doc_of(1, {"same"}), doc_of(2, {"same"})});
  c.commit();
  auto s = c.index.reader().value().searcher();
  const Schema& schema = s.schema();
  TermQuery every(Term::from_field_text(kBody, "same"), IndexRecordOption::Basic);
  auto w = every.specialized_weight(EnableScoring::disabled_from_schema(schema)).value();
  auto o = w.specialized_scorer(s.segment_reader(0), 1.0f).value();
  EXPECT_EQ(o.kind, TermWeight::Outcome::Kind::EveryDoc);
  EXPECT_EQ(o.max_doc, 2u);
  SchemaBuilder b;
  (void)b.add_field(*FieldEntry::create("s", FieldType::text({})));
  const Schema plain = b.build();
  TermQuery q(Term::from_field_text(0, "x"), IndexRecordOption::Basic);
  auto r = q.weight(EnableScoring::disabled_from_schema(plain));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Schema error: 'Field \"s\" is not indexed.'");
  EXPECT_EQ(q.debug().substr(0, 10), "TermQuery(");
}

TEST(IndexReader, GenerationsAreIndependentAndReloadsMoveOn) {
  Corpus c;
  auto reader = IndexReaderBuilder(c.index).reload_policy(ReloadMode::Manual).try_into().value();
  Searcher empty = reader.searcher();
  EXPECT_EQ(empty.generation().generation_id, 0u);
  EXPECT_TRUE(empty.segment_readers().empty());
  TermQuery q(Term::from_field_text(kBody, "a"), IndexRecordOption::Basic);
  EXPECT_TRUE(empty.search(q, TopDocs::with_limit(3)).value().empty());
  c.add_segment({doc_of(1, {"a"})});
  c.commit();
  ASSERT_TRUE(reader.reload().ok());
  Searcher one = reader.searcher();
  EXPECT_EQ(one.generation().generation_id, 1u);
  EXPECT_EQ(one.search(q, TopDocs::with_limit(3)).value().size(), 1u);
  EXPECT_TRUE(empty.search(q, TopDocs::with_limit(3)).value().empty());
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_EQ(reader.searcher().generation().generation_id, 2u);
  // On commit the directory's notification reloads by itself.
  auto watching = c.index.reader().value();
  const uint64_t before = watching.searcher().generation().generation_id;
  c.commit();
  EXPECT_EQ(watching.searcher().generation().generation_id, before + 1);
  // A reload that cannot open a segment keeps the current generation.
  ASSERT_TRUE(c.ram.delete_file(c.metas[0].relative_path(SegmentComponent::Terms)).ok());
  EXPECT_FALSE(reader.reload().ok());
  EXPECT_EQ(reader.searcher().generation().generation_id, 2u);
}

class CountingWarmer final : public Warmer {
 public:
  explicit CountingWarmer(bool fail = false) : fail_(fail) {}
  Result<void, TindrelError> warm(const Searcher&) override {
    ++warmed;
    if (fail_) return err(TindrelError::internal_error("warm failed"));
    return {};
  }
  void garbage_collect(
      const std::vector<std::shared_ptr<const SearcherGeneration>>& live) override {
    last_live = live.size();
    ++collected;
  }
  std::atomic<int> warmed{0}, collected{0};
  std::atomic<size_t> last_live{0};

 private:
  bool fail_;
};

TEST(Warming, WarmersRunInOrderStopAtTheFirstErrorAndSeeDeadGenerations) {
  Corpus c;
  auto a = std::make_shared<CountingWarmer>(), b = std::make_shared<CountingWarmer>(true),
       d = std::make_shared<CountingWarmer>();
  auto fails = IndexReaderBuilder(c.index).warmers({a, b, d}).try_into();
  ASSERT_FALSE(fails.ok());
  EXPECT_EQ(a->warmed, 1);
  EXPECT_EQ(b->warmed, 1);
  EXPECT_EQ(d->warmed, 0);

  auto reader = IndexReaderBuilder(c.index).warmers({a, d}).try_into().value();
  {
    Searcher held = reader.searcher();
    ASSERT_TRUE(reader.reload().ok());
  }
  // Generation 0 died with `held`: a collection hands the warmers the live one.
  for (int i = 0; i < 40 && a->collected == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(a->collected, 1);
  EXPECT_EQ(a->last_live, 1u);
}

TEST(Warming, ReadersWithoutWarmersStartNoThread) {
  Corpus c;
  auto inv = std::make_shared<GenerationInventory>();
  auto state = std::make_shared<WarmingState>(std::vector<std::weak_ptr<Warmer>>{}, 1, inv);
  auto reader = c.index.reader().value();
  ASSERT_TRUE(state->warm_new_searcher_generation(reader.searcher()).ok());
  EXPECT_FALSE(state->gc_thread_started());
  EXPECT_EQ(state->num_warmed_generations(), 0u);
}

}  // namespace
}  // namespace ombry::fulltext

namespace ombry::fulltext {
namespace {

TEST(IndexMerger, SurvivorsKeepTheirOrderAndDeadTermsVanish) {
  Corpus c;
  auto a = c.add_segment(
      {doc_of(10, {"x gone"}), doc_of(11, {"x"}), doc_of(12, {"y"}), doc_of(13, {"x y"})});
  auto b = c.add_segment({doc_of(20, {"y"}), doc_of(21, {"x"})});
  BitSet keep(4);
  for (uint32_t d : {0u, 2u, 3u}) keep.insert(d);
  std::vector<std::optional<ReadOnlyBitSet>> alive;
  alive.push_back(ReadOnlyBitSet::open(OwnedBytes::from_vec(keep.serialize())).value());
  alive.push_back(std::nullopt);
  auto merger = IndexMerger::open(c.index.schema(), {c.index.segment(a), c.index.segment(b)},
                                  std::move(alive))
                    .value();
  EXPECT_EQ(merger.max_doc(), 5u);
  Segment out = c.index.new_segment();
  ASSERT_EQ(merger.write(SegmentSerializer::for_segment(out).value()).value(), 5u);
  auto r = c.reader(out.with_max_doc(5).meta());
  // Old (0,0), (0,2), (0,3), (1,0), (1,1) become 0..4.
  EXPECT_EQ(docs_of(*r, Term::from_field_i64(kId, 13)), std::vector<uint32_t>{2});
  EXPECT_EQ(docs_of(*r, Term::from_field_i64(kId, 20)), std::vector<uint32_t>{3});
  EXPECT_EQ(docs_of(*r, Term::from_field_text(kBody, "x")), (std::vector<uint32_t>{0, 2, 4}));
  EXPECT_EQ(docs_of(*r, Term::from_field_i64(kId, 11)), std::vector<uint32_t>{});
  auto inv = r->inverted_index(kBody).value();
  EXPECT_EQ(inv->doc_freq(Term::from_field_text(kBody, "y")).value(), 3u);
  // Terms of the deleted document alone (its row id) leave the dictionary.
  EXPECT_EQ(inv->doc_freq(Term::from_field_text(kBody, "gone")).value(), 1u);
  EXPECT_FALSE(
      r->inverted_index(kId).value()->get_term_info(Term::from_field_i64(kId, 11))->has_value());
  // Field norms and stored documents follow the new numbering.
  EXPECT_EQ(r->get_fieldnorms_reader(kBody).value().fieldnorm(2), 2u);
  auto store = StoreReader::open(r->store_file(), 1).value();
  size_t n = 0;
  auto it = store->iter_raw();
  while (auto d = it.next()) n += d->ok();
  EXPECT_EQ(n, 5u);
}

}  // namespace
}  // namespace ombry::fulltext
