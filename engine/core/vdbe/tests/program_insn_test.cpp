// The Program instruction running a trigger body as a nested run: the run
// is kept and reused by the next firing, the trigger is pushed and popped
// around every body, and an interrupt inside the body interrupts the
// caller instead of leaving a resumable half-run trigger behind.
#include <gtest/gtest.h>

#include "engine/core/schema/schema.h"
#include "engine/core/storage/pager.h"
#include "engine/core/vdbe/builder.h"
#include "engine/core/vdbe/program_state.h"
#include "engine/core/vdbe/tests/stub_port.h"

namespace qorda_core::vdbe {
namespace {

class TriggerPort final : public test_support::StubPort {
 public:
  // Interrupts the first check made while a trigger body runs, when armed.
  bool should_interrupt_for_progress(std::uint64_t) override {
    return interrupt_in_trigger && depth > 0;
  }
  std::int64_t changes() const override { return changes_; }
  void set_changes(std::int64_t n) override { changes_ = n; }
  std::int64_t last_insert_rowid() const override { return last_rowid; }
  void set_last_insert_rowid(std::int64_t r) override { last_rowid = r; }
  void start_trigger_execution(std::shared_ptr<const schema::Trigger>) override {
    ++depth;
    ++started;
  }
  void end_trigger_execution() override { --depth; }

  bool interrupt_in_trigger = false;
  int depth = 0;
  int started = 0;
  std::int64_t changes_ = 0;
  std::int64_t last_rowid = 0;
};

// A trigger body that ends at once.
std::shared_ptr<const PreparedProgram> trigger_body() {
  auto trigger = std::make_shared<schema::Trigger>();
  trigger->name = "tr";
  ProgramBuilder b(QueryMode::Normal, {}, trigger, true);
  b.emit_insn(insn::Halt{0, "", std::nullopt, std::nullopt});
  auto p = ProgramBuilder::build_prepared_program(std::move(b), PrepareContext{}, false, "");
  EXPECT_TRUE(p.ok()) << p.error().to_string();
  return std::make_shared<const PreparedProgram>(std::move(p).value());
}

// Fires the body twice, then returns a row.
Program caller(const std::shared_ptr<TriggerPort>& port) {
  ProgramBuilder b(QueryMode::Normal);
  const std::size_t r = b.alloc_register();
  b.emit_insn(insn::Integer{7, r});
  const BranchOffset ignored = b.allocate_label();
  const Subprogram sub = Subprogram::prepared(trigger_body());
  b.emit_insn(insn::Program{RegisterList{r}, sub, ignored});
  b.emit_insn(insn::Program{RegisterList{r}, sub, ignored});
  EXPECT_TRUE(b.preassign_label_to_next_insn(ignored).ok());
  b.emit_insn(insn::ResultRow{r, 1});
  b.emit_insn(insn::Halt{0, "", std::nullopt, std::nullopt});
  auto p = ProgramBuilder::build(std::move(b), port, false, "");
  EXPECT_TRUE(p.ok()) << p.error().to_string();
  return std::move(p).value();
}

TEST(ProgramInsn, EachFiringRunsTheBodyWithThePoppedTriggerAndRestoredCounters) {
  auto port = std::make_shared<TriggerPort>();
  port->last_rowid = 41;
  port->changes_ = 3;
  Program program = caller(port);
  ProgramState state(program.prepared->max_registers, program.prepared->cursor_count());
  auto r = program.step(state, nullptr, QueryMode::Normal);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, StepResult::Row);
  EXPECT_EQ(port->started, 2);
  EXPECT_EQ(port->depth, 0);
  EXPECT_EQ(port->last_rowid, 41);
  EXPECT_EQ(port->changes_, 3);
  // One nested run per Program instruction, kept for its next firing.
  EXPECT_EQ(state.subprogram_statements.size(), 2u);
  EXPECT_EQ(state.active_op_state.kind, ActiveOpState::Kind::None);
}

TEST(ProgramInsn, AnInterruptInsideTheBodyInterruptsTheCaller) {
  auto port = std::make_shared<TriggerPort>();
  port->interrupt_in_trigger = true;
  Program program = caller(port);
  ProgramState state(program.prepared->max_registers, program.prepared->cursor_count());
  auto r = program.step(state, nullptr, QueryMode::Normal);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, StepResult::Interrupt);
  // The trigger was popped and nothing waits to be resumed.
  EXPECT_EQ(port->started, 1);
  EXPECT_EQ(port->depth, 0);
  EXPECT_EQ(state.active_op_state.kind, ActiveOpState::Kind::None);
  EXPECT_TRUE(state.subprogram_statements.empty());
}

}  // namespace
}  // namespace qorda_core::vdbe
