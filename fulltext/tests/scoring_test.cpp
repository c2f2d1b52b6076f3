#include <gtest/gtest.h>

#include <cmath>

#include "fulltext/bm25.h"
#include "fulltext/fieldnorm.h"
#include "fulltext/write.h"

namespace ombry::fulltext {
namespace {

TEST(FieldNorm, LengthToIdTable) {
  struct Case {
    uint32_t len;
    uint8_t id;
  } cases[] = {{0, 0},
               {40, 40},
               {41, 40},
               {42, 41},
               {43, 41},
               {56, 48},
               {59, 48},
               {60, 49},
               {32791, 127},
               {32792, 128},
               {1879048216u, 254},
               {2013265943u, 254},
               {2013265944u, 255},
               {0xffffffffu, 255}};
  for (const auto& c : cases) EXPECT_EQ(fieldnorm_to_id(c.len), c.id) << c.len;
  for (uint32_t i = 0; i <= 40; ++i) EXPECT_EQ(fieldnorm_to_id(i), i);
  for (int id = 0; id < 256; ++id) {
    uint32_t l = id_to_fieldnorm(static_cast<uint8_t>(id));
    EXPECT_EQ(fieldnorm_to_id(l), id);
    if (id < 255) {
      EXPECT_LT(l, id_to_fieldnorm(static_cast<uint8_t>(id + 1)));
    }
  }
}

TEST(FieldNorm, WriterPadsAndSerializesOneSectionPerRecordingField) {
  FieldNormsWriter w({true, false, true});
  w.record(0, 0, 5);
  w.record(3, 0, 100);
  w.record(1, 2, 41);
  w.record(0, 1, 7);  // not recording: ignored
  w.record(0, 9, 7);  // beyond the fields: ignored
  w.fill_up_to(5);
  EXPECT_EQ(*w.bytes(0), (std::vector<uint8_t>{5, 0, 0, fieldnorm_to_id(100), 0}));
  EXPECT_EQ(w.fields_with_fieldnorm(), (std::vector<Field>{0, 2}));
  std::vector<uint8_t> out;
  ASSERT_TRUE(w.serialize(CompositeWrite(std::make_unique<VecWriter>(out))).ok());
  auto readers = FieldNormReaders::open(FileSlice::from_vec(out));
  ASSERT_TRUE(readers.ok());
  EXPECT_FALSE(readers->get_field(1).has_value());
  auto r2 = std::move(*readers->get_field(2)).value();
  EXPECT_EQ(r2.num_docs(), 5u);
  EXPECT_EQ(r2.fieldnorm_id(1), 40);
  EXPECT_EQ(r2.fieldnorm(1), 40u);
  EXPECT_EQ(r2.fieldnorm_id(99), 0);
  auto c = FieldNormReader::constant(10, 3);
  EXPECT_EQ(c.fieldnorm(7), 3u);
  EXPECT_DEATH(w.record(3, 0, 1), "Cannot register a given fieldnorm twice");
}

TEST(Bm25, IdfAndTable) {
  auto w = *Bm25Weight::for_one_term(0, 0, 1.0f);
  EXPECT_FLOAT_EQ(w.idf_explanation()->value, std::log(2.0f));
  EXPECT_NEAR(w.scaled_idf(), 1.5249, 1e-4);
  EXPECT_FLOAT_EQ(w.length_norm(0), 0.3f);
  EXPECT_FLOAT_EQ(w.length_norm(1), 1.2f);
  EXPECT_FLOAT_EQ(Bm25Weight::idf(10, 10), std::log(1.0f + 0.5f / 10.5f));
  EXPECT_EQ(w.score(5, 0), 0.0f);
  auto bad = Bm25Weight::for_one_term(11, 10, 1.0f);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Internal error: '10 >= 11'");
}

TEST(Bm25, ScoresBoostsAndExplanations) {
  auto w = *Bm25Weight::for_one_term(3, 100, 12.5f);
  for (uint8_t id : {0, 7, 40, 200}) {
    for (uint32_t tf : {1u, 2u, 9u}) {
      EXPECT_EQ(w.explain(id, tf).value, w.score(id, tf));
      EXPECT_EQ(w.boosted(1.0f).score(id, tf), w.score(id, tf));
      EXPECT_FLOAT_EQ(w.boosted(2.0f).score(id, tf), 2 * w.score(id, tf));
      EXPECT_LE(w.score(id, tf), w.max_score());
    }
  }
  EXPECT_FLOAT_EQ(w.boosted(2.0f).max_score(), 2 * w.max_score());
  auto e = w.explain(7, 2);
  EXPECT_EQ(e.description, "TermQuery, product of...");
  ASSERT_EQ(e.details.size(), 3u);
  EXPECT_EQ(e.details[0].description, "(K1+1)");
  EXPECT_EQ(e.details[1].details.size(), 2u);
  EXPECT_EQ(e.details[2].details[3].value, 7.0f);
  auto quiet = *Bm25Weight::for_one_term_without_explain(3, 100, 12.5f);
  EXPECT_EQ(quiet.score(7, 2), w.score(7, 2));
  EXPECT_EQ(quiet.explain(7, 2).details.size(), 2u);
  auto two = *Bm25Weight::for_doc_freqs({3, 5}, 100, 12.5f);
  EXPECT_FLOAT_EQ(two.idf_explanation()->value, Bm25Weight::idf(3, 100) + Bm25Weight::idf(5, 100));
  EXPECT_EQ(two.idf_explanation()->description, "idf");
  EXPECT_TRUE(two.idf_explanation()->details.empty());
}

}  // namespace
}  // namespace ombry::fulltext
