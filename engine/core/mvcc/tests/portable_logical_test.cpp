// The portable change block: names refused and accepted, the string
// table, the object map and metadata as protobuf bytes, and schema rows.
#include <gtest/gtest.h>

#include "engine/core/mvcc/log/portable_logical.h"
#include "engine/core/mvcc/tests/store_support.h"

namespace qorda_core::mvcc {
namespace {

TEST(PortableLogical, WhichNamesAndRowsTakePart) {
  struct Case {
    const char* name;
    bool portable;
  };
  for (const Case& c :
       {Case{"t", true}, Case{"sqlite_sequence", false}, Case{"__qorda_internal_mvcc_meta", false},
        Case{"qorda_cdc", false}, Case{"qorda_cdc_version", false}, Case{"qorda_sync_x", false},
        Case{"qorda_cdcx", true}, Case{"qorda_cdc_versions", true}, Case{"SQLITE_x", true}}) {
    EXPECT_EQ(is_portable_logical_name(c.name), c.portable) << c.name;
  }
  struct Row {
    const char* type;
    bool portable;
  };
  for (const Row& r : {Row{"TABLE", true}, Row{"index", true}, Row{"View", true},
                       Row{"trigger", true}, Row{"table ", false}, Row{"virtual", false}}) {
    EXPECT_EQ(is_portable_schema_row(PortableSchemaRow{r.type, "t", 2}), r.portable) << r.type;
  }
  EXPECT_FALSE(is_portable_schema_row(PortableSchemaRow{"table", "sqlite_stat1", 2}));
}

TEST(PortableLogical, BlockBytes) {
  EXPECT_TRUE(PortableLogicalBuilder().finish().empty());
  PortableLogicalBuilder b;
  EXPECT_EQ(b.intern_string("a"), 0u);
  EXPECT_EQ(b.intern_string("b"), 1u);
  EXPECT_EQ(b.intern_string("a"), 0u);
  EXPECT_TRUE(b.add_object_map(-1, "b"));
  EXPECT_FALSE(b.add_object_map(-1, "c"));  // the id is mapped already
  EXPECT_TRUE(b.add_object_map(-2, "b"));   // the name is interned once
  EXPECT_FALSE(b.add_object_map(-3, "sqlite_sequence"));
  b.add_metadata("a", "v");
  b.add_metadata("a", "v");  // added again
  const std::vector<std::uint8_t> want = {
      0x62, 1, 'a',  0x62, 1,    'b', 0x62, 1, 'v',  // strings
      0x6A, 4, 0x08, 1,    0x10, 1,                  // -1 -> "b"
      0x6A, 4, 0x08, 3,    0x10, 1,                  // -2 -> "b"
      0x72, 4, 0x08, 0,    0x10, 2,                  // "a" = "v"
      0x72, 4, 0x08, 0,    0x10, 2,
  };
  EXPECT_EQ(std::move(b).finish(), want);
}

TEST(PortableLogical, SchemaRowsFromRecords) {
  using types::Value;
  auto ok = portable_schema_row_from_record(testing::schema_record("table", "t", -4));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), (PortableSchemaRow{"table", "t", -4}));
  struct Case {
    std::vector<std::uint8_t> record;
    const char* error;
  };
  const std::vector<Case> cases = {
      {testing::record_of(
           {Value::text("table"), Value::text("t"), Value::text("t"), Value::integer(2)}),
       "sqlite_schema record must have at least 5 columns, got 4"},
      {testing::record_of({Value::text("table"), Value::integer(1), Value::text("t"),
                           Value::integer(2), Value::text("")}),
       "sqlite_schema.name must be text in sqlite_schema record, got"},
      {testing::record_of({Value::text("table"), Value::text("t"), Value::text("t"),
                           Value::text("2"), Value::text("")}),
       "sqlite_schema.rootpage must be integer in sqlite_schema record, got"},
  };
  for (const auto& c : cases) {
    auto r = portable_schema_row_from_record(c.record);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().kind(), VarloError::Kind::Corrupt);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace qorda_core::mvcc
