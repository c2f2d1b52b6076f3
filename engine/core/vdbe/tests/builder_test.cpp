// The instruction table, the program builder (labels, frame, hoisting,
// read-only tracking, parameters) and the EXPLAIN rows, against the texts
// and numbers the instruction set fixes.
#include <gtest/gtest.h>

#include "engine/core/vdbe/builder.h"
#include "engine/core/vdbe/explain.h"

namespace qorda_core::vdbe {
namespace {

// The operands of an instruction the test knows the kind of; a wrong kind
// fails the test instead of reading the wrong struct.
template <class K>
const K& insn_ref(const Insn& i) {
  const K* k = insn_as<K>(i);
  if (k == nullptr) {
    ADD_FAILURE() << "expected " << insn_name(InsnKind(K::kOrdinal)) << ", got " << insn_name(i);
    static const K kEmpty{};
    return kEmpty;
  }
  return *k;
}

// Copies, moves and assignments between kinds keep the operands whole (owned
// text and shared references included) and leave no double ownership.
TEST(Insn, CopyMoveAndAssignAcrossKinds) {
  Insn halt(insn::Halt{1, "boom", std::nullopt, std::nullopt});
  Insn copy(halt);
  ASSERT_NE(insn_as<insn::Halt>(copy), nullptr);
  EXPECT_EQ(insn_as<insn::Halt>(copy)->description, "boom");
  EXPECT_EQ(insn_as<insn::Halt>(halt)->description, "boom");

  Insn moved(std::move(copy));
  EXPECT_EQ(insn_as<insn::Halt>(moved)->description, "boom");

  Insn other(insn::Integer{5, 1});
  other = halt;
  EXPECT_EQ(insn_kind(other), InsnKind::Halt);
  EXPECT_EQ(insn_debug(other), insn_debug(halt));
  other = Insn(insn::Integer{7, 2});
  EXPECT_EQ(insn_debug(other), "Integer { value: 7, dest: 2 }");
  EXPECT_EQ(insn_as<insn::Halt>(other), nullptr);
  const Insn& same = other;
  other = same;
  EXPECT_EQ(insn_debug(other), "Integer { value: 7, dest: 2 }");

  std::vector<Insn> grown;
  for (int n = 0; n < 100; ++n) grown.emplace_back(insn::String8{"text " + std::to_string(n), 1});
  EXPECT_EQ(insn_debug(grown[99]), "String8 { value: \"text 99\", dest: 1 }");
}

TEST(Insn, OrdinalsNamesAndDebugForms) {
  EXPECT_EQ(Insn(insn::Init{}).index(), 0u);
  EXPECT_EQ(Insn(insn::Goto{}).index(), 68u);
  EXPECT_EQ(Insn(insn::InitCdcVersion{}).index(), 203u);
  EXPECT_EQ(insn_opcode_name(InsnKind::PageCount), "Pagecount");
  EXPECT_EQ(insn_opcode_name(InsnKind::HashGraceLoadPartition), "HashGraceLoadPart");
  EXPECT_EQ(insn_opcode_name(InsnKind::HashGraceAdvancePartition), "HashGraceAdvPart");
  EXPECT_EQ(insn_handler_name(InsnKind::Init), "op_goto");
  EXPECT_EQ(insn_handler_name(InsnKind::IntegrityCk), "op_integrity_check");
  EXPECT_EQ(insn_debug(insn::Integer{5, 1}), "Integer { value: 5, dest: 1 }");
  EXPECT_EQ(insn_debug(insn::Noop{}), "Noop");
  EXPECT_EQ(insn_debug(insn::Column{1, 2, 3, types::Value::integer(7)}),
            "Column { cursor_id: 1, column: 2, dest: 3, default: Some(Numeric(Integer(7))) }");
  EXPECT_EQ(static_cast<int>(Cookie::SchemaVersion), 1);
  EXPECT_EQ(static_cast<int>(Cookie::ApplicationId), 8);
}

TEST(Insn, OperandForms) {
  EXPECT_EQ(BranchOffset::placeholder().to_debug_int(), 2147483647);
  EXPECT_EQ(BranchOffset::offset(7).to_debug_int(), 7);
  EXPECT_EQ(BranchOffset::label(3).to_debug_int(), 3);
  EXPECT_EQ(BranchOffset::label(3).as_offset().error().to_string(),
            "Internal error: internal error: entered unreachable code: Unresolved label: 3");
  EXPECT_EQ(to_u16(65535).value(), 65535);
  EXPECT_EQ(to_u16(65536).error().to_string(), "Internal error: value exceeds u16::MAX");
  EXPECT_EQ(CmpInsFlags{0x41}.affinity(), Affinity::Kind::Blob);
  EXPECT_EQ(CmpInsFlags{0x44}.affinity(), Affinity::Kind::Integer);
}

TEST(Builder, LabelsDesignateTheInstructionAfterTheirPlace) {
  ProgramBuilder b(QueryMode::Normal);
  for (int i = 0; i < 5; ++i) b.emit_insn(insn::Noop{});
  BranchOffset l = b.allocate_label();
  ASSERT_TRUE(b.preassign_label_to_next_insn(l).ok());
  b.emit_insn(insn::Goto{l});
  ASSERT_TRUE(b.resolve_labels().ok());
  EXPECT_EQ(insn_ref<insn::Goto>(b.insns().back().first).target_pc, BranchOffset::offset(5));

  ProgramBuilder u(QueryMode::Normal);
  BranchOffset never = u.allocate_label();
  u.emit_insn(insn::Goto{never});
  EXPECT_EQ(u.resolve_labels().error().to_string(),
            "Corrupt database: Reference to undefined or unresolved label in Goto: 0");
  EXPECT_EQ(u.preassign_label_to_next_insn(BranchOffset::offset(2)).error().to_string(),
            "Internal error: internal error: entered unreachable code: "
            "preassign_label_to_next_insn requires a Label, got Offset(2)");
}

TEST(Builder, FrameTransactionsAndHoistedConstants) {
  ProgramBuilder b(QueryMode::Normal);
  b.prologue();
  b.emit_insn(insn::Noop{});  // body 1
  const std::size_t span = b.constant_span_start();
  b.emit_insn(insn::Integer{42, 1});  // constant, hoisted
  ASSERT_TRUE(b.constant_span_end(span).ok());
  b.emit_insn(insn::ResultRow{1, 1});  // body 2
  b.begin_read_on_database(0, 0);
  b.begin_write_on_database(2, 9);
  ASSERT_TRUE(b.epilogue(5).ok());
  auto p = ProgramBuilder::build_prepared_program(std::move(b), {}, false, "x").value();
  std::vector<std::string> kinds;
  for (const auto& [i, e] : p.insns) kinds.emplace_back(insn_name(i));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Init", "Noop", "ResultRow", "Halt", "Transaction",
                                             "Transaction", "Integer", "Goto"}));
  EXPECT_EQ(insn_ref<insn::Init>(p.insns[0].first).target_pc, BranchOffset::offset(4));
  const auto& t2 = insn_ref<insn::Transaction>(p.insns[4].first);
  EXPECT_EQ(t2.db, 2u);
  EXPECT_EQ(t2.tx_mode, TransactionMode::Write);
  EXPECT_EQ(t2.schema_cookie, 9u);
  const auto& t0 = insn_ref<insn::Transaction>(p.insns[5].first);
  EXPECT_EQ(t0.db, 0u);
  EXPECT_EQ(t0.tx_mode, TransactionMode::Read);
  EXPECT_EQ(t0.schema_cookie, 5u);
  EXPECT_EQ(insn_ref<insn::Goto>(p.insns[7].first).target_pc, BranchOffset::offset(1));
  EXPECT_FALSE(p.readonly);  // the Write transaction clears it
}

TEST(Builder, ReadOnlyTrackingAndParameters) {
  ProgramBuilder b(QueryMode::Normal);
  b.emit_insn(insn::Transaction{0, TransactionMode::Read, 0});
  EXPECT_TRUE(b.flags.readonly);
  b.emit_insn(insn::MaxPgcnt{0, 1, 0});
  EXPECT_TRUE(b.flags.readonly);
  b.emit_insn(insn::OpenWrite{0, RegisterOrLiteral::literal(2), 0});
  b.emit_insn(insn::Noop{});
  EXPECT_FALSE(b.flags.readonly);

  ProgramBuilder p(QueryMode::Normal);
  EXPECT_EQ(p.register_variable(std::nullopt, 3), 3u);
  EXPECT_EQ(p.register_variable(std::string(":a"), 3), 3u);
  EXPECT_EQ(p.register_variable(std::string(":b"), 3), 3u);
  ASSERT_EQ(p.parameters().list.size(), 1u);
  EXPECT_EQ(*p.parameters().list[0].name, ":a");
  EXPECT_EQ(p.parameters().next_index, 4u);
  EXPECT_EQ(p.alloc_register(), 1u);
  EXPECT_EQ(p.alloc_hash_table_id().value(), 1073741824u);
}

TEST(Builder, CursorKeys) {
  ProgramBuilder b(QueryMode::Normal);
  CursorKey t3 = CursorKey::table({3});
  CursorKey t3b{{3}, nullptr, true};
  EXPECT_EQ(b.alloc_cursor_id_keyed(t3, CursorType::sorter()).value(), 0u);
  EXPECT_EQ(b.alloc_cursor_id_keyed(t3b, CursorType::sorter()).value(), 1u);
  EXPECT_EQ(b.alloc_cursor_id_keyed(t3, CursorType::sorter()).error().to_string(),
            "Internal error: duplicate cursor key");
  EXPECT_EQ(b.alloc_cursor_id_keyed_if_not_exists(t3, CursorType::sorter()), 0u);
  b.cursor_overrides[3] = 1;
  EXPECT_EQ(b.resolve_cursor_id_safe(t3), 1u);
  b.cursor_overrides.clear();
  EXPECT_EQ(b.resolve_cursor_id_safe(t3), 0u);
  EXPECT_EQ(CursorType::sorter().get_explain_description(), "");
}

TEST(Explain, RowsOfTheCatalogue) {
  PreparedProgram p;
  struct Case {
    Insn insn;
    std::int64_t p1, p2, p3;
    std::string p4, comment;
  };
  const Case cases[] = {
      {insn::Add{1, 2, 3}, 1, 2, 3, "", "r[3]=r[1]+r[2]"},
      {insn::ShiftLeft{1, 2, 3}, 2, 1, 3, "", "r[3]=r[1] << r[2]"},
      {insn::Init{BranchOffset::offset(12)}, 0, 12, 0, "", "Start at 12"},
      {insn::Init{BranchOffset::placeholder()}, 0, 2147483647, 0, "", "Start at 2147483647"},
      {insn::Null{4, 6}, 0, 4, 6, "", "r[4..6]=NULL"},
      {insn::Null{4, std::nullopt}, 0, 4, 0, "", "r[4]=NULL"},
      {insn::BeginSubrtn{4, 6}, 4, 6, 0, "", "r[4..6]=NULL"},
      {insn::ResultRow{5, 1}, 5, 1, 0, "", "output=r[5]"},
      {insn::ResultRow{5, 3}, 5, 3, 0, "", "output=r[5..7]"},
      {insn::Move{1, 5, 2}, 1, 5, 2, "", "r[5..6]=r[1..2]"},
      {insn::Affinity{1, 3, "DBC"}, 1, 3, 0, "", "r[1..4] = D, B, C"},
      {insn::OffsetLimit{1, 2, 3}, 1, 2, 3, "",
       "if r[1]>0 then r[2]=r[1]+max(0,r[3]) else r[2]=(-1)"},
      {insn::IsTrue{1, 2, true, false}, 1, 2, 1, "", "r[2] = IsTrue(r[1], null=1, invert=0)"},
      {insn::Halt{0, "", ResolveType::Abort, std::nullopt}, 0, 2, 0, "", ""},
      {insn::Halt{0, "", ResolveType::Replace, std::nullopt}, 0, 5, 0, "", ""},
  };
  for (const auto& c : cases) {
    ExplainRow r = insn_to_row_with_comment(p, c.insn, std::nullopt);
    EXPECT_EQ(r.p1, c.p1) << insn_debug(c.insn);
    EXPECT_EQ(r.p2, c.p2) << insn_debug(c.insn);
    EXPECT_EQ(r.p3, c.p3) << insn_debug(c.insn);
    EXPECT_EQ(r.p4.display(), c.p4) << insn_debug(c.insn);
    EXPECT_EQ(r.comment, c.comment) << insn_debug(c.insn);
  }
  EXPECT_EQ(insn_to_row_with_comment(p, insn::Integer{5, 1}, "loop").comment, "r[1]=5; loop");
  EXPECT_EQ(insn_to_row_with_comment(p, insn::Goto{BranchOffset::offset(1)}, "x").comment, "; x");
}

}  // namespace
}  // namespace qorda_core::vdbe
