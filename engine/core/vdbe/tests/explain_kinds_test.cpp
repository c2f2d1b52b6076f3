// EXPLAIN rows of the schema-change, maintenance, hash-join, sequence and
// virtual-table kinds, against their catalogue rows: operands, p4 and the
// filled comment templates.
#include <gtest/gtest.h>

#include "engine/core/vdbe/explain.h"

namespace qorda_core::vdbe {
namespace {

TEST(Explain, RowsOfTheRemainingKinds) {
  PreparedProgram p;
  struct Case {
    Insn insn;
    std::int64_t p1, p2, p3;
    std::string p4;
    std::int64_t p5;
    std::string comment;
  };
  auto hash = std::make_shared<HashBuildData>();
  hash->cursor_id = 2, hash->key_start_reg = 4, hash->num_keys = 2, hash->hash_table_id = 7;
  hash->mem_budget = 1024, hash->payload_start_reg = 10, hash->num_payload = 3;
  const BranchOffset to9 = BranchOffset::offset(9);
  const Case cases[] = {
      {insn::ZeroOrNull{1, 2, 3}, 1, 3, 2, "", 0, "((r[1]=NULL)|(r[2]=NULL)) ? r[3]=NULL : r[3]=0"},
      {insn::ClearBtree{0, 5}, 5, 0, 0, "", 0, "root=5 iDb=0"},
      {insn::Destroy{0, 6, 3, 0}, 6, 3, 0, "", 0, "root iDb=0 former_root=3 is_temp=0"},
      {insn::DropTable{0, 0, 0, "t"}, 0, 0, 0, "t", 0, "DROP TABLE t"},
      {insn::DropView{1, "v"}, 1, 0, 0, "v", 0, "DROP VIEW v"},
      {insn::RenameTable{0, "a", "b"}, 0, 0, 0, "", 0, "rename_table(a, b)"},
      {insn::DropColumn{0, "t", 2}, 0, 0, 0, "", 0, "drop_column(t, 2)"},
      {insn::JournalMode{0, 4, std::string("wal")}, 0, 4, 0, "wal", 0,
       "r[4]=journal_mode(db[0],'wal')"},
      {insn::JournalMode{0, 4, std::nullopt}, 0, 4, 0, "", 0, "r[4]=journal_mode(db[0])"},
      {insn::MaxPgcnt{0, 2, 100}, 0, 2, 100, "", 0, "r[2]=max_page_count(db[0],100)"},
      {insn::IntegrityCk{0, 10, {1, 2}, {}, 3, {}}, 10, 0, 0, "", 0,
       "db=0 roots=[1, 2] dropped_roots=[] message_register=3"},
      {insn::Savepoint{SavepointOp::Begin, "s1"}, 0, 0, 0, "s1", 0, "op=Begin, name=s1"},
      {insn::FkIfZero{true, to9}, 9, 1, 0, "", 0, ""},
      {insn::RowSetTest{1, to9, 3, 7}, 1, 9, 3, "7", 0, ""},
      {insn::VUpdate{1, 3, 5, 2}, 1, 3, 5, "", 2, "args=r[5..7]"},
      {insn::VCreate{2, 3, std::nullopt}, 3, 2, 0, "", 0, "table=3, module=2"},
      {insn::Filter{1, to9, 4, 2}, 1, 9, 4, "", 2, "if !bloom_filter(r[4..6]) goto 9"},
      {insn::FilterAdd{1, 4, 2}, 1, 4, 2, "", 0, "bloom_filter_add(r[4..6])"},
      {insn::HashBuild{hash}, 2, 4, 2, "r=[7] budget=1024 payload=r[10]..r[12]", 0, ""},
      {insn::HashProbe{7, 4, 2, 8, to9, std::nullopt, 0, std::nullopt}, 7, 4, 2, "r[8]=9", 0, ""},
      {insn::HashScanUnmatched{7, 8, to9, 10, 2}, 7, 8, 9, "", 0,
       "hash_table_id=7 payload=r[10]..r[11]"},
      {insn::HashGraceNextProbe{7, 4, 2, 11, to9}, 7, 4, 9, "", 0,
       "hash_table_id=7 keys=r[4]..r[5] probe_rowid_dest=r[11]"},
      {insn::AddSequence{0, "s", 1, 1, 1, 10, false}, 0, 0, 0, "s", 0, "ADD SEQUENCE s"},
      {insn::SetSequenceCurrval{3, 4}, 0, 3, 4, "", 0, "currval(r[3]) = r[4]"},
      {insn::SequenceCommitInnerTx{0, 2, 3, 4}, 0, 2, 3, "4", 0,
       "commit inner tx; r[4] = 0=Ok | 1=ConflictRetry"},
      {insn::InitCdcVersion{"qorda_cdc", CdcVersion::V2, "full"}, 0, 0, 0, "qorda_cdc=v2", 0,
       "ensure qorda_cdc_version(qorda_cdc, v2); set cdc=full"},
      {insn::Vacuum{0}, 0, 0, 0, "", 0, "db=0"},
      {insn::VacuumInto{"main", "/x.db"}, 0, 0, 0, "/x.db", 0, "schema=main, dest=/x.db"},
      {insn::PageCount{0, 3}, 0, 3, 0, "", 0, ""},
  };
  for (const auto& c : cases) {
    ExplainRow r = insn_to_row_with_comment(p, c.insn, std::nullopt);
    EXPECT_EQ(r.p1, c.p1) << insn_debug(c.insn);
    EXPECT_EQ(r.p2, c.p2) << insn_debug(c.insn);
    EXPECT_EQ(r.p3, c.p3) << insn_debug(c.insn);
    EXPECT_EQ(r.p4.display(), c.p4) << insn_debug(c.insn);
    EXPECT_EQ(r.p5, c.p5) << insn_debug(c.insn);
    EXPECT_EQ(r.comment, c.comment) << insn_debug(c.insn);
  }
  // Vacuum and the sequence kinds carry NULL, not the empty text, in p4.
  EXPECT_TRUE(insn_to_row_with_comment(p, insn::Vacuum{0}, std::nullopt).p4.is_null());
  EXPECT_TRUE(
      insn_to_row_with_comment(p, insn::SetSequenceCurrval{3, 4}, std::nullopt).p4.is_null());
  EXPECT_EQ(insn_to_row_with_comment(p, insn::PageCount{0, 3}, std::nullopt).opcode, "Pagecount");
}

}  // namespace
}  // namespace qorda_core::vdbe
