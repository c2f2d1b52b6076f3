// The index-method instructions and the cursor instructions on an
// index-method slot, over a probe method that records what the engine asks
// of it: the cursor is made once by the attachment, a pending answer runs
// the same instruction again, a read-only database is refused before any
// cursor exists, an empty result jumps, and commit calls every cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/io/memory.h"
#include "engine/core/schema/index.h"
#include "engine/core/schema/index_method.h"
#include "engine/core/storage/pager.h"
#include "engine/core/types/compare.h"
#include "engine/core/vdbe/execute/index_method_insn.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/core/vdbe/index_method_cursor.h"
#include "engine/core/vdbe/program_state.h"
#include "engine/core/vdbe/tests/stub_port.h"

namespace qorda_core::vdbe {
namespace {

struct IdxmProbeLog {
  int inits = 0;
  std::vector<std::string> calls;
  // How many more times each operation answers pending I/O first.
  int pending = 0;
  bool query_finds = true;
  std::vector<std::vector<types::Value>> values;
};
IdxmProbeLog idxm_probe_log;

template <class T>
VResult<io::IOResult<T>> idxm_probe_answer(const std::string& call, T done) {
  idxm_probe_log.calls.push_back(call);
  if (idxm_probe_log.pending > 0) {
    --idxm_probe_log.pending;
    return io::IOResult<T>(io::IOCompletions::Single(io::Completion()));
  }
  return io::IOResult<T>(std::move(done));
}

VResult<io::IOResult<void>> idxm_probe_void(const std::string& call) {
  idxm_probe_log.calls.push_back(call);
  if (idxm_probe_log.pending > 0) {
    --idxm_probe_log.pending;
    return io::IOResult<void>(io::IOCompletions::Single(io::Completion()));
  }
  return io::IOResult<void>::Done();
}

class IdxmProbeCursor final : public IndexMethodCursor {
 public:
  VResult<io::IOResult<void>> create(ConnectionPort&, std::size_t) override {
    return idxm_probe_void("create");
  }
  VResult<io::IOResult<void>> destroy(ConnectionPort&, std::size_t) override {
    return idxm_probe_void("destroy");
  }
  VResult<io::IOResult<void>> open_read(ConnectionPort&, std::size_t) override {
    return idxm_probe_void("open_read");
  }
  VResult<io::IOResult<void>> open_write(ConnectionPort&, std::size_t) override {
    return idxm_probe_void("open_write");
  }
  VResult<io::IOResult<void>> insert(std::span<const types::Value> v) override {
    idxm_probe_log.values.emplace_back(v.begin(), v.end());
    return idxm_probe_void("insert");
  }
  VResult<io::IOResult<void>> remove(std::span<const types::Value> v) override {
    idxm_probe_log.values.emplace_back(v.begin(), v.end());
    return idxm_probe_void("remove");
  }
  VResult<io::IOResult<bool>> query_start(std::span<const types::Value> v) override {
    idxm_probe_log.values.emplace_back(v.begin(), v.end());
    rows_ = idxm_probe_log.query_finds ? 2 : 0;
    return idxm_probe_answer("query_start", rows_ > 0);
  }
  VResult<io::IOResult<bool>> query_next() override {
    if (rows_ > 0) --rows_;
    return idxm_probe_answer("query_next", rows_ > 0);
  }
  VResult<io::IOResult<types::Value>> query_column(std::size_t c) override {
    return idxm_probe_answer("query_column",
                             types::Value::integer(static_cast<std::int64_t>(c) * 100));
  }
  VResult<io::IOResult<std::optional<std::int64_t>>> query_rowid() override {
    return idxm_probe_answer("query_rowid", std::optional<std::int64_t>(40 + rows_));
  }
  VResult<io::IOResult<void>> pre_commit() override { return idxm_probe_void("pre_commit"); }
  VResult<io::IOResult<void>> optimize(ConnectionPort&, std::size_t) override {
    return idxm_probe_void("optimize");
  }
  std::optional<std::pair<double, std::uint64_t>> estimate_cost(std::size_t, double) override {
    return std::nullopt;
  }

 private:
  int rows_ = 0;
};

class IdxmProbeAttachment final : public schema::IndexMethodAttachment {
 public:
  std::string debug() const override { return "IdxmProbeAttachment"; }
  schema::IndexMethodDefinition definition() const override {
    schema::IndexMethodDefinition d;
    d.method_name = "probe";
    d.index_name = "pi";
    d.patterns = &patterns_;
    return d;
  }
  VResult<std::unique_ptr<IndexMethodCursor>> init() const override {
    ++idxm_probe_log.inits;
    return std::unique_ptr<IndexMethodCursor>(std::make_unique<IdxmProbeCursor>());
  }

 private:
  std::vector<qorda_parser::ast::Select> patterns_;
};

class IdxmPort final : public test_support::StubPort {
 public:
  bool read_only() const override { return readonly; }

  bool readonly = false;
};

// An index-method slot 0 over the probe, and registers to work in.
struct IdxmRig {
  IdxmRig() {
    idxm_probe_log = IdxmProbeLog{};
    auto index = std::make_shared<schema::Index>();
    index->name = "pi";
    index->table_name = "t";
    index->index_method = std::make_shared<IdxmProbeAttachment>();
    auto prepared = std::make_shared<PreparedProgram>();
    prepared->cursor_ref.push_back({std::nullopt, CursorType::btree_index(index)});
    program = std::make_unique<Program>(prepared, port);
  }
  // Runs one instruction at pc 0: the error text, if any; `io` tells
  // whether it asked to be run again.
  std::optional<std::string> run(const Insn& insn, bool* io = nullptr) {
    state.pc = 0;
    auto r = insn_handler(insn_kind(insn))(*program, state, insn, nullptr);
    if (!r.ok()) return r.error().to_string();
    if (io) *io = r.value().kind == InsnFunctionStepResult::Kind::IO;
    return std::nullopt;
  }
  std::shared_ptr<IdxmPort> port = std::make_shared<IdxmPort>();
  std::unique_ptr<Program> program;
  ProgramState state{8, 1};
};

TEST(IndexMethodInsn, SlotKindFollowsTheMethodDefinition) {
  IdxmRig rig;
  EXPECT_EQ(rig.program->prepared->cursor_ref[0].second.kind, CursorType::Kind::IndexMethod);
  auto plain = std::make_shared<schema::Index>();
  EXPECT_EQ(CursorType::btree_index(plain).kind, CursorType::Kind::BTreeIndex);
}

TEST(IndexMethodInsn, StorageInstructionsMakeTheCursorOnceAndResume) {
  struct Case {
    Insn insn;
    const char* call;
  };
  const Case cases[] = {
      {insn::IndexMethodCreate{0, 0}, "create"},
      {insn::IndexMethodDestroy{0, 0}, "destroy"},
      {insn::IndexMethodOptimize{0, 0}, "optimize"},
  };
  for (const auto& c : cases) {
    IdxmRig rig;
    idxm_probe_log.pending = 2;
    bool io = false;
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(rig.run(c.insn, &io), std::nullopt) << c.call;
      EXPECT_TRUE(io) << c.call;
      EXPECT_EQ(rig.state.pc, 0u) << c.call;
    }
    ASSERT_EQ(rig.run(c.insn, &io), std::nullopt) << c.call;
    EXPECT_FALSE(io) << c.call;
    EXPECT_EQ(rig.state.pc, 1u) << c.call;
    EXPECT_EQ(idxm_probe_log.inits, 1) << c.call;
    EXPECT_EQ(idxm_probe_log.calls, (std::vector<std::string>(3, c.call))) << c.call;
  }
}

TEST(IndexMethodInsn, ReadOnlyDatabaseIsRefusedBeforeAnyCursor) {
  IdxmRig rig;
  rig.port->readonly = true;
  EXPECT_EQ(rig.run(insn::IndexMethodCreate{0, 0}), "Error: Resource is read-only");
  EXPECT_EQ(idxm_probe_log.inits, 0);
  EXPECT_TRUE(idxm_probe_log.calls.empty());
}

TEST(IndexMethodInsn, QueryJumpsWhenEmptyAndRowsAreReadThroughTheCursor) {
  IdxmRig rig;
  // The query never opens the cursor itself.
  EXPECT_EQ(rig.run(insn::IndexMethodQuery{0, 0, 0, 0, BranchOffset::offset(7)}),
            "Internal error: cursor should exist");
  ASSERT_EQ(rig.run(insn::OpenRead{0, 0, 0}), std::nullopt);
  rig.state.reg(2).value()->set_value(types::Value::integer(1));
  rig.state.reg(3).value()->set_value(types::Value::text("q"));
  ASSERT_EQ(rig.run(insn::IndexMethodQuery{0, 0, 2, 2, BranchOffset::offset(7)}), std::nullopt);
  EXPECT_EQ(rig.state.pc, 1u);
  ASSERT_EQ(idxm_probe_log.values.size(), 1u);
  EXPECT_EQ(idxm_probe_log.values[0],
            (std::vector<types::Value>{types::Value::integer(1), types::Value::text("q")}));
  ASSERT_EQ(rig.run(insn::Column{0, 3, 5, std::nullopt}), std::nullopt);
  EXPECT_EQ(rig.state.reg(5).value()->value().as_integer(), 300);
  ASSERT_EQ(rig.run(insn::RowId{0, 6}), std::nullopt);
  EXPECT_EQ(rig.state.reg(6).value()->value().as_integer(), 42);
  ASSERT_EQ(rig.run(insn::Next{0, BranchOffset::offset(4)}), std::nullopt);
  EXPECT_EQ(rig.state.pc, 4u);  // one more row
  ASSERT_EQ(rig.run(insn::Next{0, BranchOffset::offset(4)}), std::nullopt);
  EXPECT_EQ(rig.state.pc, 1u);  // the end falls through
  // No arguments at all, and an empty result jumps.
  idxm_probe_log.query_finds = false;
  ASSERT_EQ(rig.run(insn::IndexMethodQuery{0, 0, 0, 0, BranchOffset::offset(7)}), std::nullopt);
  EXPECT_EQ(rig.state.pc, 7u);
  EXPECT_TRUE(idxm_probe_log.values.back().empty());
  EXPECT_EQ(idxm_probe_log.inits, 1);
}

TEST(IndexMethodInsn, WritesNeedUnpackedValuesAndCommitReachesTheCursor) {
  IdxmRig rig;
  ASSERT_EQ(rig.run(insn::OpenWrite{0, RegisterOrLiteral::literal(0), 0}), std::nullopt);
  rig.state.reg(1).value()->set_value(types::Value::text("a"));
  rig.state.reg(2).value()->set_value(types::Value::integer(9));
  EXPECT_EQ(rig.run(insn::IdxInsert{0, 1, std::nullopt, std::nullopt, IdxInsertFlags{}}),
            "Internal error: IndexMethod must receive unpacked values");
  ASSERT_EQ(rig.run(insn::IdxInsert{0, 1, 1, 2, IdxInsertFlags{}}), std::nullopt);
  ASSERT_EQ(rig.run(insn::IdxDelete{1, 2, 0, false}), std::nullopt);
  const std::vector<types::Value> key{types::Value::text("a"), types::Value::integer(9)};
  EXPECT_EQ(idxm_probe_log.values, (std::vector<std::vector<types::Value>>{key, key}));
  // Close keeps the cursor: commit still calls it, through pending I/O.
  ASSERT_EQ(rig.run(insn::Close{0}), std::nullopt);
  io::MemoryIO mem;
  idxm_probe_log.calls.clear();
  idxm_probe_log.pending = 1;
  ASSERT_TRUE(index_method_pre_commit_all(rig.state, mem).ok());
  EXPECT_EQ(idxm_probe_log.calls, (std::vector<std::string>{"pre_commit", "pre_commit"}));
}

}  // namespace
}  // namespace qorda_core::vdbe
