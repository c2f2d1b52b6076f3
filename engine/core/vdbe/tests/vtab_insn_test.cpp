// The virtual-table instructions over a probe module that records what the
// engine asks of it: a filter that finds nothing jumps, a null row reads
// NULL without the module, writes to a read-only module are refused before
// any argument is read (a written row counts as a change), the rowid of a
// module row, begin runs once per transaction, and destroying a
// table that was never created fails.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "engine/core/schema/virtual_table.h"
#include "engine/core/storage/pager.h"
#include "engine/core/vdbe/handlers.h"
#include "engine/core/vdbe/program_state.h"
#include "engine/core/vdbe/tests/stub_port.h"
#include "engine/core/vdbe/vtab_cursor.h"

namespace qorda_core::vdbe {
namespace {

namespace ext = qorda_ext::types;

// What the probe module saw; reset by each test.
struct VtabProbeLog {
  int opens = 0, closes = 0, begins = 0, commits = 0, destroys = 0, column_calls = 0;
  std::int32_t last_idx_num = 0;
  std::string last_idx_str;
  std::vector<std::int64_t> last_args;
  ext::ResultCode filter_code = ext::ResultCode::OK;
  ext::ResultCode update_code = ext::ResultCode::OK;
  std::int64_t update_rowid = 0;
};
VtabProbeLog vtab_probe_log;

struct VtabProbeCursor {
  std::int64_t row = 0;
};
char vtab_probe_table = 0;

ext::VTabCreateResult vtab_probe_create(const ext::Value*, std::int32_t) {
  const char* text = "CREATE TABLE x(a INTEGER, b INTEGER HIDDEN)";
  ext::VTabCreateResult r;
  r.schema = new char[std::strlen(text) + 1];
  std::memcpy(r.schema, text, std::strlen(text) + 1);
  r.table = &vtab_probe_table;
  return r;
}
void* vtab_probe_open(void*, void*) {
  ++vtab_probe_log.opens;
  return new VtabProbeCursor;
}
ext::ResultCode vtab_probe_close(void* c) {
  ++vtab_probe_log.closes;
  delete static_cast<VtabProbeCursor*>(c);
  return ext::ResultCode::Error;  // a failing close is only logged
}
ext::ResultCode vtab_probe_filter(void* c, std::int32_t argc, const ext::Value* argv,
                                  const char* idx_str, std::int32_t idx_num) {
  vtab_probe_log.last_idx_num = idx_num;
  vtab_probe_log.last_idx_str = idx_str ? idx_str : "<none>";
  vtab_probe_log.last_args.clear();
  for (std::int32_t i = 0; i < argc; ++i) {
    vtab_probe_log.last_args.push_back(argv[i].to_integer().value_or(-1));
  }
  static_cast<VtabProbeCursor*>(c)->row = 1;
  return vtab_probe_log.filter_code;
}
ext::Value vtab_probe_column(void* c, std::uint32_t) {
  ++vtab_probe_log.column_calls;
  return ext::Value::from_integer(static_cast<VtabProbeCursor*>(c)->row * 10);
}
ext::ResultCode vtab_probe_next(void* c) {
  auto* k = static_cast<VtabProbeCursor*>(c);
  return ++k->row <= 2 ? ext::ResultCode::OK : ext::ResultCode::EOF_;
}
// Rowid 0 on the first row: a module's way of giving no rowid.
std::int64_t vtab_probe_rowid(void* c) { return static_cast<VtabProbeCursor*>(c)->row - 1; }
ext::ResultCode vtab_probe_update(void*, std::int32_t, const ext::Value*, std::int64_t* rowid) {
  *rowid = vtab_probe_log.update_rowid;
  return vtab_probe_log.update_code;
}
ext::ResultCode vtab_probe_destroy(void*) {
  ++vtab_probe_log.destroys;
  return ext::ResultCode::OK;
}
ext::ResultCode vtab_probe_begin(void*) {
  ++vtab_probe_log.begins;
  return ext::ResultCode::OK;
}
ext::ResultCode vtab_probe_commit(void*) {
  ++vtab_probe_log.commits;
  return ext::ResultCode::OK;
}

std::shared_ptr<const ext::VTabModuleImpl> vtab_probe_module(bool readonly) {
  auto m = std::make_shared<ext::VTabModuleImpl>();
  m->name = "probe";
  m->readonly = readonly;
  m->create = &vtab_probe_create;
  m->open = vtab::erase_callback(&vtab_probe_open);
  m->close = vtab::erase_callback(&vtab_probe_close);
  m->filter = vtab::erase_callback(&vtab_probe_filter);
  m->column = vtab::erase_callback(&vtab_probe_column);
  m->next = vtab::erase_callback(&vtab_probe_next);
  m->update = vtab::erase_callback(&vtab_probe_update);
  m->rowid = vtab::erase_callback(&vtab_probe_rowid);
  m->destroy = vtab::erase_callback(&vtab_probe_destroy);
  m->begin = vtab::erase_callback(&vtab_probe_begin);
  m->commit = vtab::erase_callback(&vtab_probe_commit);
  m->rollback = vtab::erase_callback(&vtab_probe_commit);
  return m;
}

class VtabPort final : public test_support::StubPort {
 public:
  std::int64_t last_insert_rowid() const override { return last_rowid; }
  void set_last_insert_rowid(std::int64_t r) override { last_rowid = r; }

  const vtab::VTabModuleRegistry* vtab_modules() const override { return &modules; }
  void enter_created_vtab(std::shared_ptr<const schema::VirtualTable> t) override {
    created[t->name] = std::move(t);
  }
  std::shared_ptr<const schema::VirtualTable> remove_created_vtab(std::string_view n) override {
    auto it = created.find(std::string(n));
    if (it == created.end()) return nullptr;
    auto t = it->second;
    created.erase(it);
    return t;
  }
  bool add_vtab_transaction(std::shared_ptr<const schema::VirtualTable> t) override {
    return txn.emplace(t->vtab_id, std::move(t)).second;
  }
  std::vector<std::shared_ptr<const schema::VirtualTable>> take_vtab_transactions() override {
    std::vector<std::shared_ptr<const schema::VirtualTable>> out;
    for (auto& [id, t] : txn) out.push_back(t);
    txn.clear();
    return out;
  }

  std::int64_t last_rowid = 0;
  vtab::VTabModuleRegistry modules;
  std::map<std::string, std::shared_ptr<const schema::VirtualTable>> created;
  std::map<std::uint64_t, std::shared_ptr<const schema::VirtualTable>> txn;
};

// One probe table in cursor slot 0, and registers to work in.
struct VtabRig {
  explicit VtabRig(bool readonly = false) {
    vtab_probe_log = VtabProbeLog{};
    port->modules.register_module(
        "probe", vtab::VTabImpl{vtab_probe_module(readonly), ext::VTabKind::VirtualTable});
    auto made = schema::VirtualTable::table("p", "probe", {}, port->modules);
    EXPECT_TRUE(made.ok());
    table = made.value();
    auto prepared = std::make_shared<PreparedProgram>();
    prepared->cursor_ref.push_back({std::nullopt, CursorType::virtual_table(table)});
    program = std::make_unique<Program>(prepared, port);
  }
  // Runs one instruction at pc 0; the error text, if any.
  std::optional<std::string> run(const Insn& insn) {
    state.pc = 0;
    auto r = insn_handler(insn_kind(insn))(*program, state, insn, nullptr);
    if (!r.ok()) return r.error().to_string();
    return std::nullopt;
  }
  std::shared_ptr<VtabPort> port = std::make_shared<VtabPort>();
  std::shared_ptr<const schema::VirtualTable> table;
  std::unique_ptr<Program> program;
  ProgramState state{8, 1};
};

TEST(VtabInsn, FilterColumnNextWalkTheModuleAndJumpWhenEmpty) {
  VtabRig rig;
  ASSERT_EQ(rig.run(insn::VOpen{0}), std::nullopt);
  EXPECT_EQ(vtab_probe_log.opens, 1);
  ASSERT_TRUE(rig.state.reg(0).value()->get_value().ok());
  rig.state.reg(0).value()->set_value(types::Value::integer(7));
  rig.state.reg(1).value()->set_value(types::Value::text("3"));
  ASSERT_EQ(rig.run(insn::VFilter{0, BranchOffset::offset(9), 1, 0, 1, 3}), std::nullopt);
  EXPECT_EQ(rig.state.pc, 1u);
  EXPECT_EQ(vtab_probe_log.last_args, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(vtab_probe_log.last_idx_str, "3");
  EXPECT_EQ(vtab_probe_log.last_idx_num, 3);
  ASSERT_EQ(rig.run(insn::VColumn{0, 0, 2}), std::nullopt);
  EXPECT_EQ(rig.state.reg(2).value()->value().as_integer(), 10);
  ASSERT_EQ(rig.run(insn::VNext{0, BranchOffset::offset(5)}), std::nullopt);
  EXPECT_EQ(rig.state.pc, 5u);
  ASSERT_EQ(rig.run(insn::VNext{0, BranchOffset::offset(5)}), std::nullopt);
  EXPECT_EQ(rig.state.pc, 1u);  // the end falls through

  vtab_probe_log.filter_code = ext::ResultCode::EOF_;
  ASSERT_EQ(rig.run(insn::VFilter{0, BranchOffset::offset(9), 0, 0, std::nullopt, 0}),
            std::nullopt);
  EXPECT_EQ(rig.state.pc, 9u);
  EXPECT_EQ(vtab_probe_log.last_idx_str, "<none>");
  vtab_probe_log.filter_code = ext::ResultCode::NotFound;
  EXPECT_EQ(rig.run(insn::VFilter{0, BranchOffset::offset(9), 0, 0, std::nullopt, 0}),
            "Extension error: Not Found");
  EXPECT_EQ(rig.state.pc, 0u);
}

TEST(VtabInsn, NullRowReadsNullUntilTheCursorMoves) {
  VtabRig rig;
  ASSERT_EQ(rig.run(insn::VOpen{0}), std::nullopt);
  ASSERT_EQ(rig.run(insn::VFilter{0, BranchOffset::offset(9), 0, 0, std::nullopt, 0}),
            std::nullopt);
  ASSERT_EQ(rig.run(insn::NullRow{0}), std::nullopt);
  const int calls = vtab_probe_log.column_calls;
  ASSERT_EQ(rig.run(insn::VColumn{0, 0, 2}), std::nullopt);
  EXPECT_TRUE(rig.state.reg(2).value()->value().is_null());
  EXPECT_EQ(vtab_probe_log.column_calls, calls);
  ASSERT_EQ(rig.run(insn::VNext{0, BranchOffset::offset(5)}), std::nullopt);
  ASSERT_EQ(rig.run(insn::VColumn{0, 0, 2}), std::nullopt);
  EXPECT_EQ(rig.state.reg(2).value()->value().as_integer(), 20);
}

TEST(VtabInsn, RowIdAsksTheModuleAndReadsZeroAsNull) {
  VtabRig rig;
  ASSERT_EQ(rig.run(insn::VOpen{0}), std::nullopt);
  ASSERT_EQ(rig.run(insn::VFilter{0, BranchOffset::offset(9), 0, 0, std::nullopt, 0}),
            std::nullopt);
  rig.state.reg(3).value()->set_value(types::Value::integer(99));
  ASSERT_EQ(rig.run(insn::RowId{0, 3}), std::nullopt);
  EXPECT_TRUE(rig.state.reg(3).value()->value().is_null());
  ASSERT_EQ(rig.run(insn::VNext{0, BranchOffset::offset(5)}), std::nullopt);
  ASSERT_EQ(rig.run(insn::RowId{0, 3}), std::nullopt);
  EXPECT_EQ(rig.state.reg(3).value()->value().as_integer(), 1);
  ASSERT_EQ(rig.run(insn::NullRow{0}), std::nullopt);
  ASSERT_EQ(rig.run(insn::RowId{0, 3}), std::nullopt);
  EXPECT_TRUE(rig.state.reg(3).value()->value().is_null());
}

TEST(VtabInsn, SlotReleaseClosesTheModuleCursorDespiteAFailingClose) {
  VtabRig rig;
  ASSERT_EQ(rig.run(insn::VOpen{0}), std::nullopt);
  ASSERT_EQ(rig.run(insn::VOpen{0}), std::nullopt);  // the first cursor goes
  EXPECT_EQ(vtab_probe_log.closes, 1);
  rig.state.cursors[0].reset();
  EXPECT_EQ(vtab_probe_log.closes, 2);
}

TEST(VtabInsn, UpdateChecksReadOnlyFirstThenTheArgumentCount) {
  struct UpdateCase {
    const char* name;
    bool readonly;
    std::size_t arg_count;
    ext::ResultCode code;
    std::uint16_t conflict;
    std::optional<std::string> error;
    std::int64_t last_rowid;
    std::int64_t changes;
  };
  const UpdateCase cases[] = {
      {"read only", true, 1, ext::ResultCode::OK, 5, "Error: Resource is read-only", 0, 0},
      {"one argument", false, 1, ext::ResultCode::OK, 5,
       "Internal error: VUpdate: arg_count must be at least 2 (rowid and insert_rowid)", 0, 0},
      {"rowid kept under conflict 5", false, 3, ext::ResultCode::RowID, 5, std::nullopt, 42, 1},
      {"rowid ignored otherwise", false, 3, ext::ResultCode::RowID, 0, std::nullopt, 0, 1},
      {"a change without rowid", false, 2, ext::ResultCode::OK, 0, std::nullopt, 0, 1},
      {"module failure", false, 2, ext::ResultCode::ConstraintViolation, 5,
       "Extension error: Virtual table update failed: Extension error: Constraint Violation", 0, 0},
  };
  for (const auto& c : cases) {
    VtabRig rig(c.readonly);
    vtab_probe_log.update_code = c.code;
    vtab_probe_log.update_rowid = 42;
    EXPECT_EQ(rig.run(insn::VUpdate{0, c.arg_count, 0, c.conflict}), c.error) << c.name;
    EXPECT_EQ(rig.port->last_rowid, c.last_rowid) << c.name;
    // Each row the module wrote is one change of the statement.
    EXPECT_EQ(rig.state.n_change.load(), c.changes) << c.name;
  }
}

TEST(VtabInsn, BeginRunsOncePerTransactionAndTheEndCommits) {
  VtabRig rig;
  ASSERT_EQ(rig.run(insn::VOpen{0}), std::nullopt);
  ASSERT_EQ(rig.run(insn::VBegin{0}), std::nullopt);
  ASSERT_EQ(rig.run(insn::VBegin{0}), std::nullopt);
  EXPECT_EQ(vtab_probe_log.begins, 1);
  ASSERT_TRUE(end_vtab_transactions(*rig.port, true).ok());
  EXPECT_EQ(vtab_probe_log.commits, 1);
  ASSERT_EQ(rig.run(insn::VBegin{0}), std::nullopt);
  EXPECT_EQ(vtab_probe_log.begins, 2);
}

TEST(VtabInsn, CreateEntersTheTableAndDestroyRemovesIt) {
  VtabRig rig;
  rig.state.reg(0).value()->set_value(types::Value::text("probe"));
  rig.state.reg(1).value()->set_value(types::Value::text("made"));
  ASSERT_EQ(rig.run(insn::VCreate{0, 1, std::nullopt}), std::nullopt);
  ASSERT_TRUE(rig.port->created.contains("made"));
  EXPECT_EQ(rig.port->created.at("made")->columns.size(), 2u);
  EXPECT_GT(rig.port->created.at("made")->vtab_id, rig.table->vtab_id);
  ASSERT_EQ(rig.run(insn::VDestroy{"made", 0}), std::nullopt);
  EXPECT_EQ(vtab_probe_log.destroys, 1);
  EXPECT_EQ(rig.run(insn::VDestroy{"made", 0}),
            "Internal error: Could not find Virtual Table to Destroy");
  rig.state.reg(0).value()->set_value(types::Value::text("Probe"));
  EXPECT_EQ(rig.run(insn::VCreate{0, 1, std::nullopt}),
            "Extension error: Virtual table module not found: Probe");
}

}  // namespace
}  // namespace qorda_core::vdbe
