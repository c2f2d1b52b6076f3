#include <gtest/gtest.h>

#include "fulltext/index_meta.h"
#include "fulltext/ram_directory.h"

namespace ombry::fulltext {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Schema one_field_schema() {
  SchemaBuilder b;
  (void)b.add_field(
      *FieldEntry::create("rowid", FieldType::numeric(FieldType::Kind::I64, {true, true, true})));
  return b.build();
}

TEST(IndexMeta, NewIndexFileIsPinned) {
  RamDirectory dir;
  ASSERT_TRUE(save_new_metas(one_field_schema(), IndexSettings{}, dir).ok());
  auto text = *dir.atomic_read("meta.json");
  EXPECT_EQ(std::string(text.begin(), text.end()), R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
    {
      "name": "rowid",
      "type": "i64",
      "options": {
        "indexed": true,
        "fieldnorms": true,
        "fast": true,
        "stored": false
      }
    }
  ],
  "opstamp": 0
}
)");
  SegmentMetaInventory inv;
  auto meta = load_metas(dir, inv);
  ASSERT_TRUE(meta.ok()) << meta.error().display();
  EXPECT_EQ(meta->index_settings, IndexSettings{});
  EXPECT_TRUE(meta->segments.empty());
  EXPECT_EQ(meta->schema.num_fields(), 1u);
}

TEST(IndexMeta, SegmentsRoundTripWithDeletesAndPayload) {
  RamDirectory dir;
  SegmentMetaInventory inv;
  auto id = *SegmentId::parse("0123456789abcdef0123456789abcdef");
  IndexMeta meta;
  meta.index_settings.docstore_compress_dedicated_thread = false;
  meta.segments.push_back(inv.new_segment_meta(id, 10).with_delete_meta(3, 42));
  meta.schema = one_field_schema();
  meta.opstamp = 77;
  meta.payload = "p";
  ASSERT_TRUE(save_metas(meta, dir).ok());
  auto text = *dir.atomic_read("meta.json");
  std::string s(text.begin(), text.end());
  EXPECT_NE(s.find("\"segment_id\": \"01234567-89ab-cdef-0123-456789abcdef\""), std::string::npos);
  EXPECT_NE(s.find("\"docstore_compress_dedicated_thread\": false"), std::string::npos);
  SegmentMetaInventory inv2;
  auto back = load_metas(dir, inv2).value();
  ASSERT_EQ(back.segments.size(), 1u);
  const auto& seg = back.segments[0];
  EXPECT_EQ(seg.id(), id);
  EXPECT_EQ(seg.num_docs(), 7u);
  EXPECT_EQ(back.opstamp, 77u);
  EXPECT_EQ(back.payload, "p");
  EXPECT_FALSE(back.index_settings.docstore_compress_dedicated_thread);
  EXPECT_EQ(
      seg.list_files(),
      (std::set<std::string>{
          "0123456789abcdef0123456789abcdef.idx", "0123456789abcdef0123456789abcdef.pos",
          "0123456789abcdef0123456789abcdef.fast", "0123456789abcdef0123456789abcdef.fieldnorm",
          "0123456789abcdef0123456789abcdef.term", "0123456789abcdef0123456789abcdef.store",
          "0123456789abcdef0123456789abcdef.42.del"}));
  EXPECT_EQ(inv2.new_segment_meta(id, 0).relative_path(SegmentComponent::Delete),
            "0123456789abcdef0123456789abcdef.0.del");
  EXPECT_EQ(seg.inner().debug(),
            "InnerSegmentMeta { segment_id: Seg(\"01234567\"), max_doc: 10, deletes: "
            "Some(DeleteMeta { num_deleted_docs: 3, opstamp: 42 }) }");
}

TEST(IndexMeta, DefaultsAndFailures) {
  RamDirectory dir;
  SegmentMetaInventory inv;
  auto load_text = [&](std::string_view t) {
    (void)dir.atomic_write("meta.json", bytes_of(t));
    return load_metas(dir, inv);
  };
  auto minimal = load_text(
      R"({"segments":[{"segment_id":"{01234567-89ab-cdef-0123-456789abcdef}","max_doc":5}],"schema":[],"opstamp":3,"extra":1})");
  ASSERT_TRUE(minimal.ok()) << minimal.error().display();
  EXPECT_EQ(minimal->index_settings, IndexSettings{});
  EXPECT_FALSE(minimal->segments[0].deletes().has_value());
  EXPECT_TRUE(
      load_text(
          R"([[{"segment_id":"urn:uuid:01234567-89ab-cdef-0123-456789abcdef","max_doc":5,"deletes":null}],{},[],3])")
          .ok());
  struct Case {
    std::string text;
    std::string needle;
  } cases[] = {
      {R"({"segments":[],"schema":[]})", "missing field `opstamp`"},
      {R"({"segments":[],"schema":[],"opstamp":1} {})", ""},
      {R"({"segments":[],"schema":[],"opstamp":1,"index_settings":{"docstore_compression":"zstd"}})",
       "unsupported variant `zstd`"},
      {R"({"segments":[{"segment_id":"xyz","max_doc":1}],"schema":[],"opstamp":1})",
       "UUID parsing failed"},
      {R"({"segments":[{"segment_id":"01234567-89ab-cdef-0123-456789abcdef","max_doc":1,"deletes":{"num_deleted_docs":5,"opstamp":1}}],"schema":[],"opstamp":1})",
       "exceeds max_doc"},
      {"\xff", ""},
  };
  for (const auto& c : cases) {
    auto r = load_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), TindrelError::Kind::DataCorruption) << c.text;
    EXPECT_NE(r.error().display().find(c.needle), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(load_text("\xff").error().display(),
            "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not "
            "contain valid utf8 file..'");
  RamDirectory empty;
  EXPECT_EQ(load_metas(empty, inv).error().display(),
            "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'");
}

TEST(SegmentMetaInventory, ListsOnlyHeldRecords) {
  SegmentMetaInventory inv;
  auto a = inv.new_segment_meta(SegmentId::generate_random(), 0);
  {
    auto b = inv.new_segment_meta(SegmentId::generate_random(), 3);
    EXPECT_EQ(inv.all().size(), 2u);
  }
  auto all = inv.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id(), a.id());
  auto a10 = a.with_max_doc(10);
  EXPECT_EQ(a10.max_doc(), 10u);
  EXPECT_EQ(inv.all().size(), 2u);
  EXPECT_EQ(a.id().hyphenated().size(), 36u);
  EXPECT_EQ((a.id().bytes()[6] >> 4), 4);  // version 4
  EXPECT_DEATH((void)a10.with_delete_meta(11, 1),
               "There cannot be more deleted docs than there are docs.");
}

}  // namespace
}  // namespace ombry::fulltext
