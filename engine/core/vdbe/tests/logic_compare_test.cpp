#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/types/compare.h"
#include "engine/core/vdbe/execute/logic_insn.h"
#include "engine/core/vdbe/execute/record_insn.h"

namespace qorda_core::vdbe {
namespace {

using types::CollationSeq;
using types::Value;
using types::ValueRef;
using Op = insn::CmpOp;

const auto I = Value::integer;
Value T(const char* s) { return Value::text(s); }

constexpr std::uint32_t kTarget = 100;

struct CmpCase {
  Op op;
  Value a, b;
  std::uint64_t flags;
  std::optional<CollationSeq> coll;
  bool jumps;
  Value a_after, b_after;  // register contents afterwards
};

TEST(Comparison, JumpsConversionsAndWriteBack) {
  const Value N = Value::null();
  const std::uint64_t JIN = CmpInsFlags::JUMP_IF_NULL, NEQ = CmpInsFlags::NULL_EQ;
  const auto nocase = CollationSeq::nocase();
  const auto rtrim = CollationSeq::rtrim();
  const CmpCase cases[] = {
      {Op::Eq, N, N, 0, {}, false, N, N},
      {Op::Eq, N, N, NEQ, {}, true, N, N},
      {Op::Eq, N, N, JIN, {}, true, N, N},
      {Op::Eq, N, I(1), NEQ, {}, false, N, I(1)},
      {Op::Eq, N, I(1), JIN | NEQ, {}, false, N, I(1)},
      {Op::Ne, N, I(1), NEQ, {}, true, N, I(1)},
      {Op::Ne, N, N, NEQ, {}, false, N, N},
      {Op::Ne, N, I(1), 0, {}, false, N, I(1)},
      {Op::Lt, N, I(1), 0, {}, false, N, I(1)},
      {Op::Lt, N, I(1), NEQ, {}, false, N, I(1)},
      {Op::Lt, N, I(1), JIN, {}, true, N, I(1)},
      {Op::Eq, T("12"), I(12), 0x43, {}, true, I(12), I(12)},
      {Op::Eq, T("12"), I(12), 0, {}, false, T("12"), I(12)},
      {Op::Lt, T("9"), I(10), 0x42, {}, false, T("9"), T("10")},
      {Op::Lt, T("9"), I(10), 0x43, {}, true, I(9), I(10)},
      {Op::Eq, T("12abc"), I(12), 0x43, {}, false, T("12abc"), I(12)},
      {Op::Lt, T("abc"), T("ABD"), 0, nocase, true, T("abc"), T("ABD")},
      {Op::Lt, T("abc"), T("ABD"), 0, {}, false, T("abc"), T("ABD")},
      {Op::Eq, T("a"), T("a  "), 0, rtrim, true, T("a"), T("a  ")},
      {Op::Eq, T("a"), T("a  "), 0, nocase, false, T("a"), T("a  ")},
      {Op::Gt, I(2), I(10), 0x42, {}, false, I(2), I(10)},  // integers: no conversion
      {Op::Ge, Value::from_f64(2.0), I(2), 0, {}, true, Value::from_f64(2.0), I(2)},
      {Op::Le, Value::blob({1}), T("z"), 0, {}, false, Value::blob({1}), T("z")},
      {Op::Ne,
       T("1.0"),
       Value::from_f64(1.0),
       0x45,
       {},
       false,
       Value::from_f64(1.0),
       Value::from_f64(1.0)},
      {Op::Eq, T("1.0"), Value::from_f64(1.0), 0x41, {}, false, T("1.0"), Value::from_f64(1.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.debug() + " vs " + c.b.debug() + " flags " + std::to_string(c.flags));
    ProgramState state(2);
    state.registers[0].set_value(c.a);
    state.registers[1].set_value(c.b);
    insn::Comparison ins{c.op, 0, 1, BranchOffset::offset(kTarget), CmpInsFlags{c.flags}, c.coll};
    ASSERT_TRUE(op_comparison(state, ins).ok());
    EXPECT_EQ(state.pc, c.jumps ? kTarget : 1u);
    EXPECT_EQ(state.registers[0].value().debug(), c.a_after.debug());
    EXPECT_EQ(state.registers[1].value().debug(), c.b_after.debug());
  }
}

TEST(Comparison, UnresolvedLabelIsInternal) {
  ProgramState state(2);
  insn::Comparison ins{Op::Eq, 0, 1, BranchOffset::label(7), {}, {}};
  auto r = op_comparison(state, ins);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Internal error: Unresolved label: Label(7)");
}

class Collations : public CollationLookup {
 public:
  explicit Collations(std::uint32_t id) : id_(id) {}
  VResult<std::shared_ptr<const ExternalCollation>> get_external_collation(
      CollationSeq c) const override {
    if (c.custom_id() != id_) {
      return ombry::err(VarloError::parse("no such collation sequence: " + c.name()));
    }
    auto ext = std::make_shared<ExternalCollation>();
    // Orders by length, then not at all.
    ext->compare = [](void*, const char*, std::size_t al, const char*, std::size_t bl) {
      return static_cast<std::int32_t>(al) - static_cast<std::int32_t>(bl);
    };
    return std::shared_ptr<const ExternalCollation>(ext);
  }

 private:
  std::uint32_t id_;
};

TEST(Comparison, CustomCollationThroughConnection) {
  const auto id = types::CustomCollationNames::global().intern("by_length");
  const auto unknown = types::CustomCollationNames::global().intern("nowhere");
  Collations conn(id);
  ProgramState state(2);
  state.collations = &conn;
  state.registers[0].set_value(T("zz"));
  state.registers[1].set_value(T("aaa"));
  insn::Comparison lt{Op::Lt, 0, 1, BranchOffset::offset(9), {}, CollationSeq::custom(id)};
  ASSERT_TRUE(op_comparison(state, lt).ok());
  EXPECT_EQ(state.pc, 9u);

  state.registers[0].set_value(T("12"));
  insn::Comparison missing{
      Op::Eq, 0, 1, BranchOffset::offset(9), CmpInsFlags{0x42}, CollationSeq::custom(unknown)};
  state.registers[1].set_value(I(12));
  auto r = op_comparison(state, missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Parse error: no such collation sequence: nowhere");
  // Nothing written back on failure.
  EXPECT_EQ(state.registers[1].value().debug(), I(12).debug());
}

VResult<std::strong_ordering> by_first_byte(std::span<const std::uint8_t> a,
                                            std::span<const std::uint8_t> b) {
  if (a.empty() || b.empty()) return ombry::err(VarloError::internal("not an array"));
  return b[0] <=> a[0];  // reversed, so the array path is visible
}

TEST(Comparison, ArrayCompareFlag) {
  ProgramState state(2);
  state.compare_arrays = by_first_byte;
  state.registers[0].set_value(Value::blob({1}));
  state.registers[1].set_value(Value::blob({2}));
  const CmpInsFlags arr{CmpInsFlags::ARRAY_COMPARE};
  ASSERT_TRUE(op_comparison(state, {Op::Gt, 0, 1, BranchOffset::offset(5), arr, {}}).ok());
  EXPECT_EQ(state.pc, 5u);
  // Not arrays: the error is dropped and the blobs compare as bytes.
  state.pc = 0;
  state.registers[0].set_value(Value::blob({}));
  ASSERT_TRUE(op_comparison(state, {Op::Lt, 0, 1, BranchOffset::offset(5), arr, {}}).ok());
  EXPECT_EQ(state.pc, 5u);
}

TEST(Logic, ThreeValuedTables) {
  const Value t = I(1), f = I(0), n = Value::null();
  struct Case {
    Value a, b, and_, or_;
  };
  const Case cases[] = {
      {t, t, I(1), I(1)}, {t, f, I(0), I(1)}, {t, n, n, I(1)},
      {f, t, I(0), I(1)}, {f, f, I(0), I(0)}, {f, n, I(0), n},
      {n, t, n, I(1)},    {n, f, I(0), n},    {n, n, n, n},
  };
  for (const auto& c : cases) {
    ProgramState state(3);
    state.registers[0].set_value(c.a);
    state.registers[1].set_value(c.b);
    ASSERT_TRUE(op_and(state, {0, 1, 2}).ok());
    EXPECT_EQ(state.registers[2].value().debug(), c.and_.debug());
    ASSERT_TRUE(op_or(state, {0, 1, 2}).ok());
    EXPECT_EQ(state.registers[2].value().debug(), c.or_.debug());
  }
  struct NotCase {
    Value v, want;
  };
  const NotCase nots[] = {
      {T("0.0"), I(1)}, {Value::from_f64(-0.0), I(1)}, {T("1abc"), I(0)}, {T("abc"), I(1)},
      {n, n},           {Value::from_f64(0.5), I(0)}};
  for (const auto& c : nots) {
    ProgramState state(1);
    state.registers[0].set_value(c.v);
    ASSERT_TRUE(op_not(state, {0, 0}).ok());
    EXPECT_EQ(state.registers[0].value().debug(), c.want.debug());
  }
}

TEST(CollSeqInsn, SetsCurrentCollationAndRegister) {
  ProgramState state(1);
  state.registers[0].set_value(T("x"));
  ASSERT_TRUE(op_coll_seq(state, {std::nullopt, CollationSeq::nocase()}).ok());
  EXPECT_EQ(state.current_collation, CollationSeq::nocase());
  EXPECT_TRUE(state.registers[0].value().is_text());
  ASSERT_TRUE(op_coll_seq(state, {0, CollationSeq::rtrim()}).ok());
  EXPECT_EQ(state.registers[0].value().debug(), I(0).debug());
  EXPECT_EQ(state.current_collation, CollationSeq::rtrim());
  EXPECT_EQ(CmpInsFlags{0x193}.debug(), "CmpInsFlags(403)");
}

TEST(MakeRecordInsn, AppliesAffinitiesAndNestsRecords) {
  ProgramState state(5);
  state.registers[0].set_value(T("12"));
  state.registers[1].set_value(I(3));
  state.registers[2].set_record(*types::ImmutableRecord::from_values({ValueRef::integer(0)}));
  auto bad = op_make_record(state, {0, 3, 4, std::nullopt, std::string("CB")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(),
            "Internal error: MakeRecord: the length of affinity string (2) does not match the "
            "count (3)");
  EXPECT_TRUE(state.registers[0].value().is_text());

  ASSERT_TRUE(op_make_record(state, {0, 3, 4, std::string("idx"), std::string("CBA")}).ok());
  EXPECT_EQ(state.registers[0].value().debug(), I(12).debug());
  EXPECT_EQ(state.registers[1].value().as_text().value(), "3");
  ASSERT_TRUE(state.registers[4].is_record());
  // 12 (type 1), "3" (type 15), the inner record 02 08 as a blob (type 16).
  const auto payload = state.registers[4].record().get_payload();
  EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.end()),
            (std::vector<std::uint8_t>{0x04, 0x01, 0x0f, 0x10, 0x0c, '3', 0x02, 0x08}));
  EXPECT_EQ(state.pc, 1u);

  state.registers[3] = Register(types::ImmutableRecord());
  EXPECT_EQ(op_make_record(state, {2, 2, 4, {}, {}}).error().kind(),
            VarloError::Kind::InternalError);
}

TEST(CompareInsn, OverlapAndPendingResult) {
  ProgramState state(4);
  state.registers[0].set_value(T("A"));
  state.registers[1].set_value(I(1));
  state.registers[2].set_value(T("a"));
  state.registers[3].set_value(I(2));
  std::vector<types::KeyInfo> ki = {
      {types::SortOrder::Asc, CollationSeq::nocase(), {}},
      {types::SortOrder::Desc, CollationSeq::binary(), {}},
  };
  ASSERT_TRUE(op_compare(state, {0, 2, 2, ki}).ok());
  EXPECT_EQ(state.last_compare, std::strong_ordering::greater);
  auto overlap = op_compare(state, {0, 1, 2, ki});
  ASSERT_FALSE(overlap.ok());
  EXPECT_EQ(overlap.error().to_string(), "Internal error: Compare registers overlap");
  ki.pop_back();
  ASSERT_TRUE(op_compare(state, {0, 2, 1, ki}).ok());
  EXPECT_EQ(state.last_compare, std::strong_ordering::equal);
}

TEST(RegisterKeys, GenericComparisonFromRegisters) {
  auto rec = types::ImmutableRecord::from_values({ValueRef::integer(5), ValueRef::text("b")});
  std::vector<Register> key(2);
  key[0].set_value(I(5));
  key[1].set_value(T("a"));
  const std::vector<types::KeyInfo> ki(2);
  auto r = compare_records_generic_registers(rec->get_payload(), key, ki, 0,
                                             std::strong_ordering::equal);
  EXPECT_EQ(*r, std::strong_ordering::greater);
}

}  // namespace
}  // namespace qorda_core::vdbe
