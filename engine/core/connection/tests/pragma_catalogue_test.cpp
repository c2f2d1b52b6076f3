// The pragma catalogue: which pragmas have an entry, their columns, and the
// table-valued functions derived from the flags.
#include <gtest/gtest.h>

#include "engine/core/connection/pragma_catalogue.h"

namespace qorda_core {
namespace {

using qorda_parser::ast::PragmaName;

TEST(PragmaCatalogue, EntriesAndColumns) {
  for (PragmaName n : {PragmaName::FullColumnNames, PragmaName::ShortColumnNames,
                       PragmaName::LegacyFileFormat, PragmaName::EmptyResultCallbacks}) {
    EXPECT_FALSE(pragma_for(n).has_value()) << qorda_parser::ast::pragma_name_text(n);
  }
  struct Case {
    PragmaName name;
    std::uint8_t flags;
    std::vector<std::string_view> columns;
  };
  const Case cases[] = {
      {PragmaName::ApplicationId, 0x14, {"application_id"}},
      {PragmaName::CacheSize, 0x95, {"cache_size"}},
      {PragmaName::IntegrityCheck, 0x19, {"message"}},
      {PragmaName::IAmADummy, 0x14, {"require_where"}},
      {PragmaName::TableInfo, 0x61, {"cid", "name", "type", "notnull", "dflt_value", "pk"}},
      {PragmaName::WalCheckpoint, 0x01, {"busy", "log", "checkpointed"}},
      {PragmaName::ListTypes, 0x10, {"type", "parent", "encode", "decode", "default", "operators"}},
      {PragmaName::VdbeTrace, 0x14, {"vdbe_trace"}},
  };
  for (const auto& c : cases) {
    auto e = pragma_for(c.name);
    ASSERT_TRUE(e) << qorda_parser::ast::pragma_name_text(c.name);
    EXPECT_EQ(e->flags, c.flags);
    EXPECT_EQ(std::vector<std::string_view>(e->columns.begin(), e->columns.end()), c.columns);
  }
}

TEST(PragmaCatalogue, TableFunctions) {
  const auto fns = pragma_table_functions();
  auto find = [&](std::string_view n) -> const PragmaTableFunction* {
    for (const auto& f : fns) {
      if (f.name == n) return &f;
    }
    return nullptr;
  };
  // No function for wal_checkpoint (flags 0x01) or the four without an
  // entry; every other pragma has one.
  for (auto n : {"wal_checkpoint", "full_column_names", "short_column_names", "legacy_file_format",
                 "empty_result_callbacks"}) {
    EXPECT_EQ(find(n), nullptr) << n;
  }
  EXPECT_EQ(fns.size(), 50u - 5u);
  const auto* ti = find("table_info");
  ASSERT_NE(ti, nullptr);
  EXPECT_EQ(ti->declaration,
            "CREATE TABLE x(\"cid\", \"name\", \"type\", \"notnull\", \"dflt_value\", \"pk\", arg "
            "HIDDEN, schema HIDDEN)");
  EXPECT_EQ(ti->visible_columns, 6u);
  EXPECT_EQ(ti->hidden_columns, 2u);
  const auto* tl = find("table_list");
  ASSERT_NE(tl, nullptr);
  EXPECT_TRUE(tl->has_arg);
  EXPECT_EQ(tl->hidden_columns, 1u);
  EXPECT_TRUE(tl->declaration.ends_with(", arg HIDDEN)"));
  const auto* ps = find("page_size");
  ASSERT_NE(ps, nullptr);
  EXPECT_FALSE(ps->has_arg);
  EXPECT_EQ(ps->declaration, "CREATE TABLE x(\"page_size\", schema HIDDEN)");
  const auto* dl = find("database_list");
  ASSERT_NE(dl, nullptr);
  EXPECT_EQ(dl->hidden_columns, 0u);
  EXPECT_NE(find("foreign_key_list")->declaration.find("\"table\""), std::string::npos);
  EXPECT_NE(find("list_types")->declaration.find("\"default\""), std::string::npos);
}

}  // namespace
}  // namespace qorda_core
