// The sequence instructions run as instructions: a hand-built program on a
// real connection, its registers filled by the program itself, and what the
// result register, the catalogue and the connection's currval hold after.
#include <gtest/gtest.h>

#include "engine/core/connection/connection.h"
#include "engine/core/schema/schema.h"
#include "engine/core/vdbe/builder.h"
#include "engine/core/vdbe/program_state.h"
#include "engine/sdk/rsapi/connection.h"
#include "engine/sdk/rsapi/database.h"
#include "engine/sdk/tests/sql_engines.h"

namespace qorda_sdk::testing {
namespace {

using namespace qorda_sdk::rsapi;
namespace vdbe = qorda_core::vdbe;
namespace insn = qorda_core::vdbe::insn;

struct SeqInsnFixture {
  std::shared_ptr<QordaDatabase> db;
  std::shared_ptr<QordaConnection> conn;
  std::shared_ptr<qorda_core::Connection> core;

  explicit SeqInsnFixture(const std::string& name) {
    QordaDatabaseConfig c;
    c.path = fresh_dir(name) + "/t.db";
    db = QordaDatabase::create(std::move(c));
    EXPECT_TRUE(db->open().ok());
    conn = db->connect().value();
    core = conn->engine_connection();
  }
  // Runs `body`, then copies register `out` into a result row; the row's
  // one value, or the error text.
  std::string run(const std::function<void(vdbe::ProgramBuilder&)>& body, std::size_t out) {
    const auto cat = core->schema(0);
    vdbe::ProgramBuilder b(vdbe::QueryMode::Normal);
    b.prologue();
    b.txn_mode = vdbe::TransactionMode::Write;
    b.begin_write_on_database(0, cat->schema_version);
    b.alloc_registers(out + 1);
    body(b);
    b.emit_insn(insn::ResultRow{out, 1});
    EXPECT_TRUE(b.epilogue(cat->schema_version).ok());
    auto p = vdbe::ProgramBuilder::build(std::move(b), core->vm_port(), false, "test program");
    EXPECT_TRUE(p.ok());
    vdbe::ProgramState state(p.value().prepared->max_registers, p.value().prepared->cursor_count());
    std::string got = "no row";
    while (true) {
      auto r = p.value().step(state, core->pager(), vdbe::QueryMode::Normal);
      if (!r.ok()) return r.error().to_string();
      if (r.value() == vdbe::StepResult::Done) return got;
      if (r.value() == vdbe::StepResult::Row) {
        auto v = state.value_at(out);
        got = v.ok() ? v.value().to_owned().display() : "bad register";
      }
      if (r.value() == vdbe::StepResult::IO) EXPECT_TRUE(core->pager()->io().step().ok());
    }
  }
};

// Registers: 1 name, 2 value, 3 is_called, 4 was_empty, 5 result.
struct ComputeNextCase {
  const char* what;
  const char* name;
  std::int64_t value;
  std::int64_t is_called;
  std::int64_t was_empty;
  std::string want;
};

TEST(SequenceInsn, ComputeNextAppliesIncrementBoundsAndCycle) {
  SeqInsnFixture f("seq_insn_next");
  for (const char* sql : {"CREATE SEQUENCE up", "CREATE SEQUENCE five INCREMENT 5 MAXVALUE 12",
                          "CREATE SEQUENCE fivec INCREMENT 5 MAXVALUE 12 CYCLE",
                          "CREATE SEQUENCE downc INCREMENT -1 MINVALUE -3 MAXVALUE -1 CYCLE",
                          "CREATE SEQUENCE s START 40"}) {
    ASSERT_TRUE(f.core->execute(sql).ok()) << sql;
  }
  const ComputeNextCase cases[] = {
      {"fresh row: its own value", "up", 1, 0, 0, "1"},
      {"called row: one step on", "up", 1, 1, 0, "2"},
      {"past the maximum", "five", 10, 1, 0,
       "Database is full: nextval: reached maximum value of sequence \"five\""},
      {"past the maximum, cycling", "fivec", 10, 1, 0, "1"},
      {"past the minimum, cycling", "downc", -3, 1, 0, "-1"},
      {"the addition overflows", "up", INT64_MAX, 1, 0,
       "Database is full: nextval: reached maximum value of sequence \"up\""},
      {"an empty table gives the start whatever the row says", "s", 999, 1, 1, "40"},
      {"a database prefix and letter case", "main.S", 7, 1, 0, "8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.run(
                  [&](vdbe::ProgramBuilder& b) {
                    b.emit_insn(insn::String8{c.name, 1});
                    b.emit_insn(insn::Integer{c.value, 2});
                    b.emit_insn(insn::Integer{c.is_called, 3});
                    b.emit_insn(insn::Integer{c.was_empty, 4});
                    b.emit_insn(insn::SequenceComputeNext{0, 1, 2, 3, 4, 5});
                  },
                  5),
              c.want)
        << c.what;
  }
}

TEST(SequenceInsn, OperandsOfTheWrongKindAreRefused) {
  SeqInsnFixture f("seq_insn_kinds");
  ASSERT_TRUE(f.core->execute("CREATE SEQUENCE s").ok());
  const std::pair<std::function<void(vdbe::ProgramBuilder&)>, std::string> cases[] = {
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::Integer{1, 1});
         b.emit_insn(insn::SequenceComputeNext{0, 1, 2, 3, 4, 5});
       },
       "Parse error: SequenceComputeNext: seq_name_reg must be text"},
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::String8{"nosuch", 1});
         b.emit_insn(insn::SequenceComputeNext{0, 1, 2, 3, 4, 5});
       },
       "Parse error: sequence \"nosuch\" does not exist"},
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::String8{"s", 1});
         b.emit_insn(insn::String8{"x", 2});
         b.emit_insn(insn::SequenceComputeNext{0, 1, 2, 3, 4, 5});
       },
       "Internal error: SequenceComputeNext: in_value_reg must be integer"},
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::Integer{1, 1});
         b.emit_insn(insn::SetSequenceCurrval{1, 2});
       },
       "Parse error: SetSequenceCurrval: seq_name_reg must be text"},
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::String8{"s", 1});
         b.emit_insn(insn::SetSequenceCurrval{1, 2});
       },
       "Internal error: SetSequenceCurrval: value_reg must be integer"},
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::AddSequence{0, "bad", 1, 0, 1, 10, false});
       },
       "Parse error: INCREMENT must not be zero"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(f.run(body, 5), want);
  // None of the refused programs left a sequence or a currval behind.
  EXPECT_EQ(f.core->schema(0)->get_sequence("bad"), nullptr);
  EXPECT_FALSE(f.core->get_sequence_currval("s"));
}

TEST(SequenceInsn, InnerTransactionWithoutAMultiVersionStoreRunsDirect) {
  SeqInsnFixture f("seq_insn_inner");
  // Path 0 and an empty saved transaction; the commit reports status 0.
  EXPECT_EQ(f.run(
                [](vdbe::ProgramBuilder& b) {
                  b.emit_insn(insn::SequenceBeginInnerTx{0, 5, 2});
                },
                5),
            "0");
  EXPECT_EQ(f.run(
                [](vdbe::ProgramBuilder& b) {
                  b.emit_insn(insn::SequenceBeginInnerTx{0, 1, 2});
                  b.emit_insn(insn::Integer{9, 5});
                  b.emit_insn(insn::SequenceCommitInnerTx{0, 1, 2, 5});
                },
                5),
            "0");
}

TEST(SequenceInsn, InnerTransactionOperandsAreCheckedInOrder) {
  SeqInsnFixture f("seq_insn_inner_operands");
  using Body = std::function<void(vdbe::ProgramBuilder&)>;
  // A saved outer transaction: id 7, then a mode tag.
  auto saved = [](std::uint8_t tag) { return vdbe::Bytes{7, 0, 0, 0, 0, 0, 0, 0, tag}; };
  const std::pair<Body, std::string> cases[] = {
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::String8{"x", 1});
         b.emit_insn(insn::SequenceCommitInnerTx{0, 1, 2, 5});
       },
       "Internal error: SequenceCommitInnerTx: path_kind_reg must be integer"},
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::Integer{1, 1});
         b.emit_insn(insn::SequenceCommitInnerTx{0, 1, 2, 5});
       },
       "Internal error: SequenceCommitInnerTx: no MV store for db but path was Wrapped"},
      // An empty saved transaction registers nothing, whatever the operands.
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::Blob{{}, 2});
         b.emit_insn(insn::SequenceRegisterAllocation{0, 3, 4, 2});
         b.emit_insn(insn::Integer{1, 5});
       },
       "1"},
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::Blob{vdbe::Bytes{7, 0, 0, 0, 0}, 2});
         b.emit_insn(insn::SequenceRegisterAllocation{0, 3, 4, 2});
       },
       "Internal error: invalid mode tag in saved outer mv_tx"},
      {[&](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::Blob{saved(3), 2});
         b.emit_insn(insn::SequenceRegisterAllocation{0, 3, 4, 2});
       },
       "Internal error: invalid mode tag in saved outer mv_tx"},
      {[&](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::Blob{saved(1), 2});
         b.emit_insn(insn::Integer{1, 3});
         b.emit_insn(insn::SequenceRegisterAllocation{0, 3, 4, 2});
       },
       "Parse error: SequenceRegisterAllocation: seq_name_reg must be text"},
      {[&](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::Blob{saved(2), 2});
         b.emit_insn(insn::String8{"s", 3});
         b.emit_insn(insn::SequenceRegisterAllocation{0, 3, 4, 2});
       },
       "Internal error: SequenceRegisterAllocation: value_reg must be integer"},
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::Integer{1, 3});
         b.emit_insn(insn::SequenceTrackAllocation{0, 3, 4});
       },
       "Parse error: SequenceTrackAllocation: seq_name_reg must be text"},
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::String8{"s", 3});
         b.emit_insn(insn::SequenceTrackAllocation{0, 3, 4});
       },
       "Internal error: SequenceTrackAllocation: value_reg must be integer"},
      // Without a store nothing is tracked, so the sequence is not looked up.
      {[](vdbe::ProgramBuilder& b) {
         b.emit_insn(insn::String8{"main.nosuch", 3});
         b.emit_insn(insn::Integer{41, 4});
         b.emit_insn(insn::SequenceTrackAllocation{0, 3, 4});
         b.emit_insn(insn::Integer{1, 5});
       },
       "1"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(f.run(body, 5), want);
}

TEST(SequenceInsn, DropOfAnAbsentSequenceOnlyClearsItsCurrval) {
  SeqInsnFixture f("seq_insn_drop");
  f.core->set_sequence_currval("Gone", 5);
  ASSERT_EQ(f.core->get_sequence_currval("GONE"), std::optional<std::int64_t>(5));
  EXPECT_EQ(f.run(
                [](vdbe::ProgramBuilder& b) {
                  b.emit_insn(insn::DropSequence{0, "gone"});
                  b.emit_insn(insn::Integer{1, 5});
                },
                5),
            "1");
  EXPECT_FALSE(f.core->get_sequence_currval("gone"));
}

}  // namespace
}  // namespace qorda_sdk::testing
