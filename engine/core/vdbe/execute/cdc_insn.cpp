// The handler of InitCdcVersion: turning change capture on makes sure the
// capture table and the version table exist and reads back which layout
// the capture table has, by running five ordinary statements one after the
// other on the program's own connection. The resulting setting waits in the
// run state until the statement ends (the halt hands it on).
#include <string>

#include "common/quote.h"
#include "engine/core/vdbe/connection_port.h"
#include "engine/core/vdbe/handlers.h"

namespace qorda_core::vdbe {

namespace {

using Step = VResult<InsnFunctionStepResult>;

// The phases, each running one statement.
constexpr std::uint32_t kCdcPhaseProbe = 0;
constexpr std::uint32_t kCdcPhaseCreateTable = 1;
constexpr std::uint32_t kCdcPhaseCreateVersionTable = 2;
constexpr std::uint32_t kCdcPhaseRecordVersion = 3;
constexpr std::uint32_t kCdcPhaseReadVersion = 4;

// A text inside single quotes.
std::string cdc_quoted(std::string_view s) { return ombry::quote::sql(s, '\''); }

std::string cdc_phase_sql(std::uint32_t phase, const insn::InitCdcVersion& k, bool existed) {
  const std::string version_table(kCdcVersionTable);
  switch (phase) {
    case kCdcPhaseProbe:
      return "SELECT 1 FROM sqlite_schema WHERE type='table' AND name=" +
             cdc_quoted(k.cdc_table_name);
    case kCdcPhaseCreateTable:
      if (k.version == CdcVersion::V1) {
        return "CREATE TABLE IF NOT EXISTS " + k.cdc_table_name +
               " (change_id INTEGER PRIMARY KEY AUTOINCREMENT, change_time INTEGER, "
               "change_type INTEGER, table_name TEXT, id, before BLOB, after BLOB, updates BLOB)";
      }
      return "CREATE TABLE IF NOT EXISTS " + k.cdc_table_name +
             " (change_id INTEGER PRIMARY KEY AUTOINCREMENT, change_time INTEGER, "
             "change_txn_id INTEGER, change_type INTEGER, table_name TEXT, id, before BLOB, "
             "after BLOB, updates BLOB)";
    case kCdcPhaseCreateVersionTable:
      return "CREATE TABLE IF NOT EXISTS " + version_table +
             " (table_name TEXT PRIMARY KEY, version TEXT NOT NULL)";
    case kCdcPhaseRecordVersion: {
      // A capture table made before versions were recorded has the first
      // layout.
      const std::string_view text = existed ? "v1" : cdc_version_text(k.version);
      return "INSERT OR IGNORE INTO " + version_table + " (table_name, version) VALUES (" +
             cdc_quoted(k.cdc_table_name) + ", " + cdc_quoted(text) + ")";
    }
    default:
      return "SELECT version FROM " + version_table +
             " WHERE table_name = " + cdc_quoted(k.cdc_table_name);
  }
}

// The version read in the last phase, kept in the slot's `b`: 0 none.
std::optional<CdcVersion> cdc_version_read(std::int64_t b) {
  if (b == 1) return CdcVersion::V1;
  if (b == 2) return CdcVersion::V2;
  return std::nullopt;
}

Step cdc_fail(ProgramState& state, VarloError e) {
  state.active_op_state.clear();
  return ombry::err(std::move(e));
}

}  // namespace

Step op_init_cdc_version(const Program& program, ProgramState& state, const Insn& i,
                         const std::shared_ptr<storage::Pager>&) {
  const auto* k = TRY(insn_of<insn::InitCdcVersion>(i));
  if (!program.connection) return ombry::err(VarloError::internal("no connection"));
  ConnectionPort& conn = *program.connection;
  if (state.active_op_state.kind != ActiveOpState::Kind::InitCdcVersion) {
    // Another instruction's state here is a broken invariant.
    TRY(state.active_op_state.get(ActiveOpState::Kind::InitCdcVersion));
    state.active_op_state.clear();
    auto parsed = TRY(CaptureDataChangesInfo::parse(k->cdc_mode, std::nullopt));
    if (!parsed) {
      state.pending_cdc_info.emplace(std::nullopt);
      return advance(state);
    }
    // Capture already on: the tables are there; the layout stays.
    if (auto current = conn.capture_data_changes_info()) {
      state.pending_cdc_info.emplace(
          TRY(CaptureDataChangesInfo::parse(k->cdc_mode, current->version)));
      return advance(state);
    }
    auto first = TRY(conn.prepare_nested_statement(cdc_phase_sql(kCdcPhaseProbe, *k, false)));
    ActiveOpState* slot = TRY(state.active_op_state.get(ActiveOpState::Kind::InitCdcVersion));
    slot->statement = std::move(first);
    slot->step = kCdcPhaseProbe;
    slot->a = 0;
    slot->b = 0;
  }
  ActiveOpState& slot = state.active_op_state;
  for (;;) {
    auto stepped = slot.statement->step();
    if (!stepped.ok()) return cdc_fail(state, std::move(stepped).error());
    switch (stepped.value()) {
      case NestedStatement::Step::IO:
        if (auto io = slot.statement->take_pending_io()) {
          return InsnFunctionStepResult::wait(std::move(*io));
        }
        return InsnFunctionStepResult::yield_io();
      case NestedStatement::Step::Interrupt:
        return cdc_fail(state, VarloError::interrupt());
      case NestedStatement::Step::Busy:
        return cdc_fail(state, VarloError::busy());
      case NestedStatement::Step::Row:
        if (slot.step == kCdcPhaseProbe) {
          slot.a = 1;
        } else if (slot.step == kCdcPhaseReadVersion) {
          const types::Value v = slot.statement->column(0);
          if (v.is_text()) {
            const std::string text(v.as_ref().text_view());
            if (text == "v1") {
              slot.b = 1;
            } else if (text == "v2") {
              slot.b = 2;
            } else {
              return cdc_fail(state, VarloError::internal("unexpected CDC version: " + text));
            }
          }
        } else {
          return cdc_fail(state, VarloError::internal("CDC statement returned a row in phase " +
                                                      std::to_string(slot.step)));
        }
        continue;
      case NestedStatement::Step::Done:
        break;
    }
    if (slot.step == kCdcPhaseReadVersion) {
      const CdcVersion version = cdc_version_read(slot.b).value_or(k->version);
      auto parsed = CaptureDataChangesInfo::parse(k->cdc_mode, version);
      if (!parsed.ok()) return cdc_fail(state, std::move(parsed).error());
      state.active_op_state.clear();
      state.pending_cdc_info.emplace(std::move(parsed).value());
      return advance(state);
    }
    const std::uint32_t next = slot.step + 1;
    // The finished statement goes before the next one is compiled.
    slot.statement.reset();
    auto prepared = conn.prepare_nested_statement(cdc_phase_sql(next, *k, slot.a != 0));
    if (!prepared.ok()) return cdc_fail(state, std::move(prepared).error());
    slot.statement = std::move(prepared).value();
    slot.step = next;
  }
}

}  // namespace qorda_core::vdbe
