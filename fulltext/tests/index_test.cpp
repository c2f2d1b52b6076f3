#include <gtest/gtest.h>

#include "fulltext/bm25.h"
#include "fulltext/doc_store.h"
#include "fulltext/document.h"
#include "fulltext/fieldnorm.h"
#include "fulltext/index.h"
#include "fulltext/ram_directory.h"
#include "fulltext/term.h"

namespace ombry::fulltext {
namespace {

Schema one_text_field() {
  SchemaBuilder b;
  TextOptions o;
  o.indexing = TextFieldIndexing{};
  o.stored = true;
  (void)b.add_field(*FieldEntry::create("body", FieldType::text(o)));
  return b.build();
}

TEST(Index, BuilderRefusesAMissingSchema) {
  IndexBuilder b;
  auto v = b.validate();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().display(), "An invalid argument was passed: 'no schema passed'");
  auto s = b.get_expect_schema();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), TindrelError::Kind::IndexBuilderMissingArgument);
  EXPECT_NE(s.error().display().find("schema"), std::string::npos);
  RamDirectory ram;
  EXPECT_FALSE(b.create(ram.box_clone()).ok());
  EXPECT_FALSE(ram.exists("meta.json").value());
}

TEST(Index, NewIndexHasNoSegmentsAndEveryCopySeesNewMetas) {
  RamDirectory ram;
  auto index = IndexBuilder().schema(one_text_field()).create(ram.box_clone()).value();
  EXPECT_TRUE(index.searchable_segments()->empty());
  EXPECT_TRUE(index.searchable_segment_ids()->empty());
  Segment a = index.new_segment(), b = index.new_segment();
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.meta().max_doc(), 0u);
  EXPECT_EQ(a.with_max_doc(7).meta().max_doc(), 7u);

  // A reopened copy reads "meta.json" again on every call.
  auto other = Index::open(ram.box_clone()).value();
  IndexMeta meta;
  meta.schema = index.schema();
  meta.segments.push_back(a.with_max_doc(3).meta());
  meta.opstamp = 4;
  ASSERT_TRUE(save_metas(meta, index.directory()).ok());
  auto ids = other.searchable_segment_ids().value();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], a.id());
  EXPECT_EQ(other.searchable_segments().value()[0].meta().max_doc(), 3u);
}

TEST(Index, OpenOfAStorageWithoutMetasFails) {
  RamDirectory ram;
  auto r = Index::open(ram.box_clone());
  ASSERT_FALSE(r.ok());
}

TEST(Index, SegmentFilesAreFootedAndCollectedWhenNoMetaHoldsThem) {
  RamDirectory ram;
  auto index = IndexBuilder().schema(one_text_field()).create(ram.box_clone()).value();
  std::string kept, dropped;
  {
    Segment dead = index.new_segment();
    dropped = dead.meta().relative_path(SegmentComponent::Store);
    ASSERT_TRUE(terminate(dead.open_write(SegmentComponent::Store).value()).ok());
  }
  Segment live = index.new_segment();
  kept = live.meta().relative_path(SegmentComponent::Store);
  auto w = live.open_write(SegmentComponent::Store).value();
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(w->write_all(bytes).ok());
  ASSERT_TRUE(terminate(std::move(w)).ok());
  EXPECT_EQ(live.open_read(SegmentComponent::Store)->read_bytes()->to_vec(),
            std::vector<uint8_t>({1, 2, 3}));
  auto gc = garbage_collect_files(index).value();
  EXPECT_EQ(gc.deleted_files, std::vector<std::string>{dropped});
  EXPECT_TRUE(ram.exists(kept).value());
  EXPECT_TRUE(ram.exists("meta.json").value());
}

class FixedStats final : public Bm25StatisticsProvider {
 public:
  Result<uint64_t, TindrelError> total_num_tokens(Field) const override { return uint64_t{40}; }
  Result<uint64_t, TindrelError> total_num_docs() const override { return uint64_t{10}; }
  Result<uint64_t, TindrelError> doc_freq(const Term& t) const override {
    if (t.serialized_value_bytes().back() == 'x') return err(TindrelError::internal_error("boom"));
    return uint64_t{t.serialized_value_bytes().size()};
  }
};

TEST(Bm25ForTerms, UsesTheProvidersStatistics) {
  FixedStats stats;
  const Term a = Term::from_field_text(0, "ab");   // df 3
  const Term b = Term::from_field_text(0, "abc");  // df 4
  auto one = Bm25Weight::for_terms(stats, {a}).value();
  auto direct = Bm25Weight::for_one_term(3, 10, 4.0f).value();
  EXPECT_EQ(one.score(5, 2), direct.score(5, 2));
  ASSERT_TRUE(one.idf_explanation().has_value());
  EXPECT_EQ(one.idf_explanation()->details.size(), 2u);
  auto two = Bm25Weight::for_terms(stats, {a, b}).value();
  EXPECT_FLOAT_EQ(two.scaled_idf(), (Bm25Weight::idf(3, 10) + Bm25Weight::idf(4, 10)) * 2.2f);
  EXPECT_EQ(two.idf_explanation()->description, "idf");
  auto bad = Bm25Weight::for_terms(stats, {a, Term::from_field_text(0, "x")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), TindrelError::Kind::InternalError);
}

TEST(FieldNormsWriter, ForSchemaRecordsOnlyFieldsWithNorms) {
  SchemaBuilder b;
  TextOptions with, without;
  with.indexing = TextFieldIndexing{};
  without.indexing = TextFieldIndexing{IndexRecordOption::Basic, false, "default"};
  (void)b.add_field(*FieldEntry::create("a", FieldType::text(with)));
  (void)b.add_field(*FieldEntry::create("b", FieldType::text(without)));
  (void)b.add_field(
      *FieldEntry::create("c", FieldType::numeric(FieldType::Kind::I64, {true, true})));
  (void)b.add_field(*FieldEntry::create("d", FieldType::facet({})));
  JsonObjectOptions j;
  j.indexing = TextFieldIndexing{};
  (void)b.add_field(*FieldEntry::create("e", FieldType::json_object(j)));
  auto w = FieldNormsWriter::for_schema(b.build());
  EXPECT_EQ(w.fields_with_fieldnorm(), (std::vector<Field>{0, 2}));
}

TEST(StoreWriter, StoreDocumentWritesTheStoredFieldsOnly) {
  SchemaBuilder b;
  TextOptions stored;
  stored.stored = true;
  (void)b.add_field(*FieldEntry::create("s", FieldType::text(stored)));
  (void)b.add_field(*FieldEntry::create("n", FieldType::text({})));
  const Schema schema = b.build();
  std::vector<uint8_t> file;
  auto w = StoreWriter::create(std::make_unique<VecWriter>(file), Compressor::None, 16384, false)
               .value();
  CompactDoc doc;
  doc.add_text(0, "kept");
  doc.add_text(1, "dropped");
  ASSERT_TRUE(w->store_document(doc, schema).ok());
  ASSERT_TRUE(w->close().ok());
  auto r = StoreReader::open(FileSlice::from_vec(file), 1).value();
  auto it = r->iter_raw();
  auto first = it.next();
  ASSERT_TRUE(first.has_value() && first->ok());
  std::vector<uint8_t> want;
  ASSERT_TRUE(serialize_document(doc, schema, want).ok());
  EXPECT_EQ((*first)->to_vec(), want);
  EXPECT_FALSE(it.next().has_value());
}

}  // namespace
}  // namespace ombry::fulltext
